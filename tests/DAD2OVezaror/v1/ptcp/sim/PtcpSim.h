// An in-process datagram path for pseudo-TCP engines: a virtual clock and a seeded two-way
// pipe that delays, drops, reorders and duplicates. Nodes are engines wrapped to take datagrams
// and report their next clock deadline; the loop jumps from event to event, so minutes of
// protocol time pass in milliseconds. Any engine (v1 or v0, or libnice's) plugs in as a Node.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace ptcpsim {

class VirtualClock {
 public:
  explicit VirtualClock(uint64_t start_ms = 1000000) : now_(start_ms) {}
  uint64_t now() const { return now_; }
  uint32_t now32() const { return static_cast<uint32_t>(now_); }
  void advance_to(uint64_t t) {
    if (t > now_) now_ = t;
  }

 private:
  uint64_t now_;
};

struct PipeConfig {
  uint32_t one_way_ms = 25;     // propagation delay each way
  double loss = 0.0;            // probability a datagram is dropped
  double reorder = 0.0;         // probability a datagram is held back by reorder_extra_ms
  uint32_t reorder_extra_ms = 15;
  double duplicate = 0.0;       // probability a datagram is delivered twice
  uint64_t seed = 1;
  uint64_t bytes_per_ms = 0;    // link rate each way; 0 = unlimited
};

// A path that loses, reorders and duplicates with these probabilities, drawn from `seed`.
inline PipeConfig lossy(double loss, double reorder, double duplicate, uint64_t seed) {
  PipeConfig c;
  c.loss = loss;
  c.reorder = reorder;
  c.duplicate = duplicate;
  c.seed = seed;
  return c;
}

class Pipe {
 public:
  Pipe(VirtualClock& clock, PipeConfig cfg);
  // Datagram sent by side `from` (0 or 1) now.
  void send(int from, const uint8_t* data, size_t len);
  std::optional<uint64_t> next_time() const;
  // Pops the earliest datagram due at or before `now`.
  bool pop_due(uint64_t now, int& to, std::vector<uint8_t>& data);
  // Drops everything side `from` sends while set.
  void set_mute(int from, bool mute) { mute_[from] = mute; }
  // Sees every datagram a side sends, before loss or muting (traces).
  using tap_fn = std::function<void(int from, uint64_t at, const uint8_t* data, size_t len)>;
  void set_tap(tap_fn tap) { tap_ = std::move(tap); }
  uint64_t sent(int from) const { return sent_[from]; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Item {
    uint64_t due;
    uint64_t order;
    int to;
    std::vector<uint8_t> data;
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  void schedule(int to, uint64_t due, const uint8_t* data, size_t len);

  VirtualClock& clock_;
  PipeConfig cfg_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  uint64_t order_ = 0;
  uint64_t link_free_[2] = {0, 0};
  bool mute_[2] = {false, false};
  uint64_t sent_[2] = {0, 0};
  uint64_t dropped_ = 0;
  tap_fn tap_;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual void deliver(const uint8_t* data, size_t len) = 0;
  virtual std::optional<uint64_t> deadline() const = 0;
  virtual void on_deadline(uint64_t now) = 0;
};

class Sim {
 public:
  Sim(VirtualClock& clock, Pipe& pipe) : clock_(clock), pipe_(pipe) {}
  void attach(int side, Node* node) { nodes_[side] = node; }
  // Runs events until `done` holds or the clock would pass `until`; true when `done` held.
  bool run(const std::function<bool()>& done, uint64_t until);
  uint64_t events() const { return events_; }

 private:
  VirtualClock& clock_;
  Pipe& pipe_;
  Node* nodes_[2] = {nullptr, nullptr};
  uint64_t events_ = 0;
};

// Byte i of a test stream: position-dependent, so a lost, doubled or misplaced byte shows.
inline uint8_t stream_byte(uint64_t i, uint32_t salt = 0) {
  uint64_t x = (i + salt) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(x >> 56);
}

// The next deadline of a node from its engine's clock delay: at once when negative, none when 0.
inline std::optional<uint64_t> deadline_after(uint64_t now, int32_t delay) {
  if (delay < 0) return now;
  if (delay == 0) return std::nullopt;
  return now + static_cast<uint64_t>(delay);
}

// One end of a test stream, whatever its engine: what it sent of stream_byte(), what arrived
// and how much of that was wrong, and the open and close events it saw.
class StreamEnd {
 public:
  uint64_t sent() const { return sent_; }
  uint64_t received() const { return received_; }
  uint64_t mismatches() const { return mismatches_; }
  int opened() const { return opened_; }
  int closed() const { return closed_; }

 protected:
  // Checks n bytes that arrived against the stream.
  void arrived(const uint8_t* buf, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != stream_byte(received_ + i)) ++mismatches_;
    received_ += n;
  }

  uint64_t total_ = 0, sent_ = 0, received_ = 0, mismatches_ = 0;
  int opened_ = 0, closed_ = 0;
};

}  // namespace ptcpsim
