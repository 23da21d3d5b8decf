// A v0 pseudo-TCP engine as a node of the simulated pipe (tests/DAD2OVezaror/v1/ptcp/sim): it
// arms its clock the way its channel does (NotifyClock at expiry, then clock_check for the next
// timeout, OnClockChanged re-arms) and streams position-dependent test bytes.
#pragma once

#include <v0/ptcp/PseudoTcp.h>

#include <memory>
#include <optional>
#include <vector>

#include "sim/PtcpSim.h"

namespace ptcpsim {

class V0Node : public Node, public StreamEnd, public wz_ptcp_v0::IPseudoTcpNotify {
 public:
  struct Written {
    uint64_t at;
    bool is_syn;
    std::vector<uint8_t> bytes;
  };

  // MTU 1400: the punch session's usual one.
  V0Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1400);

  wz_ptcp_v0::PseudoTcp& tcp() { return *tcp_; }
  // Connect, then arm the clock (as the channel does); a passive node's clock starts with the
  // first segment it is given (as the multiplexer starts it).
  int connect();
  // Streams `total` bytes of stream_byte() once open, in pieces of at most `piece` bytes.
  void start_sending(uint64_t total, uint32_t piece = 0);
  // Reads (and checks) whatever arrives while on.
  void set_reading(bool on) { reading_ = on; }
  void set_record(bool on) { record_ = on; }
  std::vector<Written>& written() { return written_; }

  int readable_events() const { return readable_; }

  void pump_send();
  void pump_recv();
  void up_clock();

  // Node
  void deliver(const uint8_t* data, size_t len) override;
  std::optional<uint64_t> deadline() const override { return deadline_; }
  void on_deadline(uint64_t now) override;

  // IPseudoTcpNotify
  void OnTcpOpened() override;
  void OnTcpReadable() override;
  void OnTcpWritable() override;
  void OnTcpClosed() override;
  void OnClockChanged() override;
  WriteResult TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) override;

 private:
  VirtualClock& clock_;
  Pipe& pipe_;
  int side_;
  std::unique_ptr<wz_ptcp_v0::PseudoTcp> tcp_;
  std::optional<uint64_t> deadline_;
  bool clock_started_ = false;
  bool reading_ = true;
  bool record_ = false;
  uint32_t piece_ = 0;
  int readable_ = 0;
  std::vector<Written> written_;
};

}  // namespace ptcpsim
