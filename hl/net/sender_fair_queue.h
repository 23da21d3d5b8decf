// Datagrams that wait for a costly step (a parse), each sender's in its own line: the sender whose
// steps have cost least so far goes next, so a sender of costly datagrams holds up no other
// sender's by more than the one step under way. A sender that comes late starts level with the
// others (the cost of the last step begun), not ahead of all that came before it.
//
// The bytes held have a cap; past it the newest datagram of the sender holding the most goes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "hl/net/sender_address.h"
#include "hl/net/sender_quota.h"

namespace hl {

// Not thread-safe: one owner.
class sender_fair_queue {
 public:
  using cost = std::chrono::nanoseconds;
  struct item {
    sender_address from;
    std::string data;
  };

  explicit sender_fair_queue(size_t max_bytes, size_t max_senders = sender_quota::kTotal)
      : max_bytes_(max_bytes), max_senders_(max_senders) {}
  sender_fair_queue(const sender_fair_queue&) = delete;
  sender_fair_queue& operator=(const sender_fair_queue&) = delete;

  // Queues `data` behind what its sender queued before. Returns the datagrams dropped to stay
  // within the cap: this one when its sender would hold the most, else the newest of the sender
  // that holds the most (as many as it takes); this one also when the table of senders is full.
  size_t push(const sender_address& from, std::string data) {
    purge_idle();
    auto it = senders_.find(from);
    if (it == senders_.end()) {
      if (senders_.size() >= max_senders_ || data.size() > max_bytes_) return 1;
      it = senders_.emplace(from, sender()).first;
      it->second.from = from;
      it->second.tag = virtual_;
    }
    sender& s = it->second;
    size_t dropped = 0;
    while (bytes_ + data.size() > max_bytes_) {
      sender* most = held_.empty() ? nullptr : held_.rbegin()->second;
      if (!most || most == &s || s.bytes + data.size() >= most->bytes) {
        if (s.waiting.empty() && s.tag <= virtual_) forget(s);
        return dropped + 1;
      }
      drop_newest(*most);
      ++dropped;
    }
    if (s.waiting.empty()) {
      idle_.erase(key(s));
      s.tag = std::max(s.tag, virtual_);
      s.seq = next_seq_++;
      ready_.insert(key(s));
    }
    set_bytes(s, s.bytes + data.size());
    s.waiting.push_back(std::move(data));
    return dropped;
  }

  bool empty() const { return ready_.empty(); }
  size_t bytes() const { return bytes_; }

  // The oldest datagram of the sender charged least (of two charged alike, the one waiting
  // longer); nothing when none waits.
  std::optional<item> pop() {
    purge_idle();
    if (ready_.empty()) return std::nullopt;
    sender& s = *std::get<2>(*ready_.begin());
    ready_.erase(ready_.begin());
    virtual_ = std::max(virtual_, s.tag);
    item out{s.from, std::move(s.waiting.front())};
    s.waiting.pop_front();
    set_bytes(s, s.bytes - out.data.size());
    s.seq = next_seq_++;
    (s.waiting.empty() ? idle_ : ready_).insert(key(s));
    return out;
  }

  // Adds what a step on a datagram of `from` cost to what that sender is charged.
  void charge(const sender_address& from, cost c) {
    const auto it = senders_.find(from);
    if (it == senders_.end()) return;  // forgotten: it was charged no more than the others
    sender& s = it->second;
    auto& line = s.waiting.empty() ? idle_ : ready_;
    line.erase(key(s));
    s.tag += c;
    line.insert(key(s));
  }

 private:
  struct sender {
    sender_address from;
    std::deque<std::string> waiting;
    size_t bytes = 0;
    cost tag{0};       // what its steps cost, counted from where it joined
    uint64_t seq = 0;  // orders senders charged alike
  };
  using order = std::tuple<cost, uint64_t, sender*>;
  static order key(sender& s) { return {s.tag, s.seq, &s}; }

  void set_bytes(sender& s, size_t n) {
    if (s.bytes != 0) held_.erase({s.bytes, &s});
    bytes_ = bytes_ - s.bytes + n;
    s.bytes = n;
    if (n != 0) held_.insert({n, &s});
  }
  void drop_newest(sender& s) {
    set_bytes(s, s.bytes - s.waiting.back().size());
    s.waiting.pop_back();
    if (s.waiting.empty()) {
      ready_.erase(key(s));
      idle_.insert(key(s));
    }
  }
  void forget(sender& s) {
    idle_.erase(key(s));
    senders_.erase(s.from);
  }
  // A sender with nothing waiting and charged no more than the others would start level with
  // them anyway: its entry goes.
  void purge_idle() {
    while (!idle_.empty() && std::get<0>(*idle_.begin()) <= virtual_) forget(*std::get<2>(*idle_.begin()));
  }

  const size_t max_bytes_;
  const size_t max_senders_;
  size_t bytes_ = 0;
  cost virtual_{0};  // the charge of the sender whose turn came last
  uint64_t next_seq_ = 0;
  std::unordered_map<sender_address, sender, sender_address_hash> senders_;
  std::set<order> ready_;  // senders with datagrams waiting
  std::set<order> idle_;   // senders with none, charged more than the others
  std::set<std::pair<size_t, sender*>> held_;  // senders with datagrams waiting, by the bytes they hold
};

}  // namespace hl
