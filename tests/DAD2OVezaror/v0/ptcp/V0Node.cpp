#include "V0Node.h"

#include <algorithm>

namespace ptcpsim {

V0Node::V0Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv, uint32_t mtu)
    : clock_(clock), pipe_(pipe), side_(side) {
  tcp_ = std::make_unique<wz_ptcp_v0::PseudoTcp>(this, conv, [&clock] { return clock.now32(); });
  tcp_->set_mtu_advise(mtu);
  tcp_->applyMtu();
}

int V0Node::connect() {
  const int r = tcp_->Connect();
  clock_started_ = true;
  up_clock();
  return r;
}

void V0Node::start_sending(uint64_t total, uint32_t piece) {
  total_ = total;
  piece_ = piece;
  pump_send();
}

void V0Node::pump_send() {
  if (tcp_->state() != wz_ptcp_v0::PseudoTcp::TCP_ESTABLISHED) return;
  std::vector<uint8_t> buf(tcp_->mss());
  while (sent_ < total_) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total_ - sent_, tcp_->mss()));
    if (piece_ != 0) n = std::min(n, piece_);
    for (uint32_t i = 0; i < n; ++i) buf[i] = stream_byte(sent_ + i);
    const int r = tcp_->Send(buf.data(), n);
    if (r <= 0) {
      tcp_->set_write_enable();
      return;
    }
    sent_ += static_cast<uint64_t>(r);
  }
}

void V0Node::pump_recv() {
  if (!reading_ || tcp_->state() != wz_ptcp_v0::PseudoTcp::TCP_ESTABLISHED) return;
  uint8_t buf[8192];
  for (;;) {
    const int r = tcp_->Recv(buf, sizeof buf);
    if (r <= 0) return;
    arrived(buf, static_cast<size_t>(r));
  }
}

void V0Node::deliver(const uint8_t* data, size_t len) {
  (void)tcp_->NotifyPacket(data, len);
  // As the multiplexer does for a passively opened channel: its clock runs from the first segment.
  if (!clock_started_) {
    clock_started_ = true;
    up_clock();
  }
}

void V0Node::up_clock() {
  if (closed_) {
    deadline_.reset();
    return;
  }
  int32_t timeout = 0;
  (void)tcp_->clock_check(clock_.now32(), timeout);
  deadline_ = deadline_after(clock_.now(), timeout);
}

void V0Node::on_deadline(uint64_t now) {
  deadline_.reset();
  if (closed_) return;
  tcp_->NotifyClock(static_cast<uint32_t>(now));
  up_clock();
}

void V0Node::OnTcpOpened() {
  ++opened_;
  up_clock();
  pump_send();
}
void V0Node::OnTcpReadable() {
  ++readable_;
  pump_recv();
}
void V0Node::OnTcpWritable() { pump_send(); }
void V0Node::OnTcpClosed() {
  ++closed_;
  deadline_.reset();
}
void V0Node::OnClockChanged() { up_clock(); }

wz_ptcp_v0::IPseudoTcpNotify::WriteResult V0Node::TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) {
  const auto* p = reinterpret_cast<const uint8_t*>(segment.data());
  if (record_) written_.push_back(Written{clock_.now(), is_syn, std::vector<uint8_t>(p, p + segment.size())});
  pipe_.send(side_, p, segment.size());
  return WR_SUCCESS;
}

}  // namespace ptcpsim
