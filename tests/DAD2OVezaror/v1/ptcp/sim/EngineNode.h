// What a pseudo-TCP engine of either version does as a node of the simulated pipe: it arms its
// clock the way its channel does (NotifyClock at expiry, then clock_check for the next delay),
// puts its segments into the pipe, and writes and checks position-dependent test bytes. Each
// version's node adds its notify interface and what its own channel does differently.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "PtcpSim.h"

namespace ptcpsim {

template <class Tcp, class Notify>
class EngineNode : public Node, public StreamEnd, public Notify {
 public:
  Tcp& tcp() { return *tcp_; }
  // Streams `total` bytes of stream_byte() once open, in pieces of at most `piece` bytes (0: a
  // segment's worth each).
  void start_sending(uint64_t total, uint32_t piece = 0) {
    total_ = total;
    piece_ = piece;
    pump_send();
  }
  // Reads (and checks) whatever arrives while on.
  void set_reading(bool on) { reading_ = on; }
  // Keeps every datagram this node emits while on.
  void set_record(bool on) { record_ = on; }

  virtual void pump_send() {
    if (tcp_->state() != Tcp::TCP_ESTABLISHED) return;
    std::vector<uint8_t> buf;
    while (sent_ < total_) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total_ - sent_, tcp_->mss()));
      if (piece_ != 0) n = std::min(n, piece_);
      if (buf.size() < n) buf.resize(n);
      for (uint32_t i = 0; i < n; ++i) buf[i] = stream_byte(sent_ + i);
      const int r = tcp_->Send(buf.data(), n);
      if (r <= 0) {
        tcp_->set_write_enable();
        return;
      }
      sent_ += static_cast<uint64_t>(r);
    }
  }
  void pump_recv() {
    if (!reading_ || !may_read()) return;
    uint8_t buf[8192];
    for (;;) {
      const int r = tcp_->Recv(buf, sizeof buf);
      if (r <= 0) return;
      arrived(buf, static_cast<size_t>(r));
    }
  }
  // One read of at most `max` bytes, checked like the rest; what Recv returned.
  int read_once(uint32_t max) {
    std::vector<uint8_t> buf(max);
    const int r = tcp_->Recv(buf.data(), max);
    if (r > 0) arrived(buf.data(), static_cast<size_t>(r));
    return r;
  }
  virtual void up_clock() {
    int32_t delay = 0;
    (void)tcp_->clock_check(clock_.now32(), delay);
    deadline_ = deadline_after(clock_.now(), delay);
  }

  // Node
  void deliver(const uint8_t* data, size_t len) override { (void)tcp_->NotifyPacket(data, len); }
  std::optional<uint64_t> deadline() const override { return deadline_; }
  void on_deadline(uint64_t now) override {
    deadline_.reset();
    if (closed_) return;
    in_clock_ = true;
    tcp_->NotifyClock(static_cast<uint32_t>(now));
    up_clock();
    in_clock_ = false;
  }

  // The notify calls both versions share.
  void OnTcpOpened() override {
    ++opened_;
    up_clock();
    pump_send();
  }
  void OnTcpClosed() override {
    ++closed_;
    deadline_.reset();
  }

 protected:
  EngineNode(VirtualClock& clock, Pipe& pipe, int side) : clock_(clock), pipe_(pipe), side_(side) {}

  // Whether the engine may be read now (beyond the node's own switch).
  virtual bool may_read() const { return true; }
  // The engine asks for its clock again: not while it is being ticked (the tick re-arms after)
  // nor once closed.
  void rearm_unless_ticking() {
    if (!in_clock_ && !closed_) up_clock();
  }
  void emit(const uint8_t* p, size_t n) { pipe_.send(side_, p, n); }

  VirtualClock& clock_;
  std::unique_ptr<Tcp> tcp_;
  std::optional<uint64_t> deadline_;
  bool reading_ = true;
  bool record_ = false;

 private:
  Pipe& pipe_;
  int side_;
  bool in_clock_ = false;
  uint32_t piece_ = 0;
};

}  // namespace ptcpsim
