/*
 * Runs a v0 PseudoTcp engine as one end of a simulated pipe, on the pipe's virtual time. Received
 * segments enter through deliver; the engine's callbacks then pump data, re-arm the deadline and
 * emit segments, recording them first if asked. The clock is started once, by connect or by the
 * first delivered segment, whichever comes first.
 */
#include "V0Node.h"

namespace ptcpsim {

V0Node::V0Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv, uint32_t mtu) : EngineNode(clock, pipe, side) {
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

bool V0Node::may_read() const { return tcp_->state() == wz_ptcp_v0::PseudoTcp::TCP_ESTABLISHED; }

void V0Node::deliver(const uint8_t* data, size_t len) {
  EngineNode::deliver(data, len);
  // As the multiplexer does for a passively opened channel: its clock runs from the first segment.
  if (!clock_started_) {
    clock_started_ = true;
    up_clock();
  }
}

void V0Node::up_clock() {
  // A closed node must leave no deadline behind, even when the engine reports a clock change
  // afterwards.
  if (closed_) {
    deadline_.reset();
    return;
  }
  EngineNode::up_clock();
}

void V0Node::OnTcpReadable() {
  ++readable_;
  pump_recv();
}
void V0Node::OnTcpWritable() { pump_send(); }
void V0Node::OnClockChanged() { up_clock(); }

wz_ptcp_v0::IPseudoTcpNotify::WriteResult V0Node::TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) {
  const auto* p = reinterpret_cast<const uint8_t*>(segment.data());
  if (record_) written_.push_back(Written{clock_.now(), is_syn, std::vector<uint8_t>(p, p + segment.size())});
  emit(p, segment.size());
  return WR_SUCCESS;
}

}  // namespace ptcpsim
