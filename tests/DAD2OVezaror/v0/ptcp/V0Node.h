// A v0 pseudo-TCP engine as a node of the simulated pipe (tests/DAD2OVezaror/v1/ptcp/sim): as its
// channel does, it re-arms its clock when the engine says the clock changed, starts a passive
// engine's clock with the first segment, and reads only while established.
#pragma once

#include <v0/ptcp/PseudoTcp.h>

#include <vector>

#include "sim/EngineNode.h"

namespace ptcpsim {

class V0Node : public EngineNode<wz_ptcp_v0::PseudoTcp, wz_ptcp_v0::IPseudoTcpNotify> {
 public:
  struct Written {
    uint64_t at;
    bool is_syn;
    std::vector<uint8_t> bytes;
  };

  // MTU 1400: the punch session's usual one.
  V0Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1400);

  // Connect, then arm the clock (as the channel does); a passive node's clock starts with the
  // first segment it is given (as the multiplexer starts it).
  int connect();
  std::vector<Written>& written() { return written_; }
  static const std::vector<uint8_t>& bytes_of(const Written& w) { return w.bytes; }
  int readable_events() const { return readable_; }

  void up_clock() override;
  void deliver(const uint8_t* data, size_t len) override;

  // IPseudoTcpNotify
  void OnTcpReadable() override;
  void OnTcpWritable() override;
  void OnClockChanged() override;
  WriteResult TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) override;

 private:
  bool may_read() const override;

  bool clock_started_ = false;
  int readable_ = 0;
  std::vector<Written> written_;
};

}  // namespace ptcpsim
