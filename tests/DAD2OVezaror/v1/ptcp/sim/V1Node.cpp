#include "V1Node.h"

#include <algorithm>

namespace ptcpsim {

V1Node::V1Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv, uint32_t mtu)
    : clock_(clock), pipe_(pipe), side_(side) {
  tcp_ = std::make_unique<wz_ptcp::PseudoTcp>(this, conv, [&clock] { return clock.now32(); });
  tcp_->set_mtu(mtu);
  tcp_->updateMss();
}

void V1Node::start_sending(uint64_t total) {
  total_ = total;
  pump_send();
}

void V1Node::pump_send() {
  if (tcp_->state() != wz_ptcp::PseudoTcp::TCP_ESTABLISHED) return;
  uint8_t buf[65536];
  while (sent_ < total_) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total_ - sent_, tcp_->mss()));
    for (uint32_t i = 0; i < n; ++i) buf[i] = stream_byte(sent_ + i);
    const int r = tcp_->Send(buf, n);
    if (r <= 0) {
      tcp_->set_write_enable();
      return;
    }
    sent_ += static_cast<uint64_t>(r);
  }
}

void V1Node::pump_recv() {
  if (!reading_) return;
  uint8_t buf[8192];
  for (;;) {
    const int r = tcp_->Recv(buf, sizeof buf);
    if (r <= 0) return;
    arrived(buf, static_cast<size_t>(r));
  }
}

void V1Node::deliver(const uint8_t* data, size_t len) {
  tcp_->NotifyPacket(data, len);
}

void V1Node::up_clock() {
  int32_t delay = 0;
  tcp_->clock_check(clock_.now32(), delay);
  deadline_ = deadline_after(clock_.now(), delay);
}

void V1Node::on_deadline(uint64_t now) {
  deadline_.reset();
  if (closed_) return;
  in_clock_ = true;
  tcp_->NotifyClock(static_cast<uint32_t>(now));
  up_clock();
  in_clock_ = false;
}

void V1Node::OnTcpOpened() {
  ++opened_;
  up_clock();
  pump_send();
}
void V1Node::OnTcpReadReady() { pump_recv(); }
void V1Node::OnTcpWriteReady() { pump_send(); }
void V1Node::OnTcpClosed() {
  ++closed_;
  deadline_.reset();
}
void V1Node::OnTcpRearmClock(uint32_t) {
  if (!in_clock_ && !closed_) up_clock();
}
wz_ptcp::write_result V1Node::TcpWritePacket(const hl::shared_buffer& d) {
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  if (record_) written_.emplace_back(clock_.now(), std::vector<uint8_t>(p, p + d.size()));
  pipe_.send(side_, p, d.size());
  return wz_ptcp::WR_OK;
}

}  // namespace ptcpsim
