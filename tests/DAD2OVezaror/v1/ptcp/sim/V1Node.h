// A v1 pseudo-TCP engine as a simulator node: it arms its clock the way its channel does
// (NotifyClock at expiry, then clock_check for the next delay) and streams test bytes.
#pragma once

#include <PseudoTcp.h>

#include <memory>
#include <optional>
#include <vector>

#include "PtcpSim.h"

namespace ptcpsim {

class V1Node : public Node, public StreamEnd, public wz_ptcp::IPseudoTcpNotify {
 public:
  V1Node(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1492);

  wz_ptcp::PseudoTcp& tcp() { return *tcp_; }
  // Streams `total` bytes of stream_byte() once open and writable.
  void start_sending(uint64_t total);
  // Reads whatever arrives and checks it against stream_byte(); `keep` also stores it.
  void set_reading(bool on) { reading_ = on; }

  // Every datagram this node emitted, when recording.
  void set_record(bool on) { record_ = on; }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& written() { return written_; }

  void pump_send();
  void pump_recv();

  // Node
  void deliver(const uint8_t* data, size_t len) override;
  std::optional<uint64_t> deadline() const override { return deadline_; }
  void on_deadline(uint64_t now) override;

  // IPseudoTcpNotify
  void OnTcpOpened() override;
  void OnTcpReadReady() override;
  void OnTcpWriteReady() override;
  void OnTcpClosed() override;
  void OnTcpRearmClock(uint32_t) override;
  wz_ptcp::write_result TcpWritePacket(const hl::shared_buffer& d) override;

  void up_clock();

 private:
  VirtualClock& clock_;
  Pipe& pipe_;
  int side_;
  std::unique_ptr<wz_ptcp::PseudoTcp> tcp_;
  std::optional<uint64_t> deadline_;
  bool in_clock_ = false;
  bool reading_ = true;
  bool record_ = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> written_;
};

}  // namespace ptcpsim
