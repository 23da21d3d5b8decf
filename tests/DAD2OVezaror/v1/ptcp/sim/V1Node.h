// A v1 pseudo-TCP engine as a simulator node: it re-arms its clock when the engine asks, except
// while the tick that will re-arm it anyway runs.
#pragma once

#include <PseudoTcp.h>

#include <utility>
#include <vector>

#include "EngineNode.h"

namespace ptcpsim {

class V1Node : public EngineNode<wz_ptcp::PseudoTcp, wz_ptcp::IPseudoTcpNotify> {
 public:
  V1Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1492);

  // Every datagram this node emitted, when recording.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& written() { return written_; }
  static const std::vector<uint8_t>& bytes_of(const std::pair<uint64_t, std::vector<uint8_t>>& w) { return w.second; }

  // IPseudoTcpNotify
  void OnTcpReadReady() override { pump_recv(); }
  void OnTcpWriteReady() override { pump_send(); }
  void OnTcpRearmClock(uint32_t) override { rearm_unless_ticking(); }
  wz_ptcp::write_result TcpWritePacket(const hl::shared_buffer& d) override;

 private:
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> written_;
};

}  // namespace ptcpsim
