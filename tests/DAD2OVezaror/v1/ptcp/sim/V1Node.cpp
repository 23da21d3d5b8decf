/*
 * Builds the engine on the simulator's virtual clock and passes each datagram it writes to emit,
 * first keeping a copy stamped with the virtual time when recording is on.
 */
#include "V1Node.h"

namespace ptcpsim {

V1Node::V1Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv, uint32_t mtu) : EngineNode(clock, pipe, side) {
  tcp_ = std::make_unique<wz_ptcp::PseudoTcp>(this, conv, [&clock] { return clock.now32(); });
  tcp_->set_mtu(mtu);
  tcp_->updateMss();
}

wz_ptcp::write_result V1Node::TcpWritePacket(const hl::shared_buffer& d) {
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  if (record_) written_.emplace_back(clock_.now(), std::vector<uint8_t>(p, p + d.size()));
  emit(p, d.size());
  return wz_ptcp::WR_OK;
}

}  // namespace ptcpsim
