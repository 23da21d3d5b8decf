// A zero-copy ("0cp") v1 engine as a simulator node: it hands over ready packet buffers and
// sends the batches the engine passes back. Receiving works as in the 1cp node.
#pragma once

#include <PseudoTcp.h>

#include <algorithm>
#include <memory>

#include "EngineNode.h"

namespace ptcpsim {

class ZcNode : public EngineNode<wz_ptcp::PseudoTcp, wz_ptcp::IPseudoTcpNotify> {
 public:
  ZcNode(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1492)
      : EngineNode(clock, pipe, side) {
    tcp_ = std::make_unique<wz_ptcp::PseudoTcp>(this, conv, [&clock] { return clock.now32(); }, true);
    tcp_->set_mtu(mtu);
    tcp_->updateMss();
  }
  int nodata() const { return nodata_; }
  size_t largest_batch() const { return largest_batch_; }
  size_t batches() const { return batches_; }

  // Hands the engine ready packets, eight to a batch, while its ring takes more.
  void pump_send() override {
    if (tcp_->state() != wz_ptcp::PseudoTcp::TCP_ESTABLISHED) return;
    while (sent_ < total_ && tcp_->buffered_len() <= wz_ptcp::PseudoTcp::kZeroCopyWritable) {
      wz_ptcp::packet_batch batch;
      for (int i = 0; i < 8 && sent_ < total_; ++i) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total_ - sent_, tcp_->mss()));
        auto p = std::make_shared<wz_ptcp::packet_t>(std::vector<uint8_t>(24 + n), static_cast<uint16_t>(24 + n));
        for (uint32_t k = 0; k < n; ++k) p->first[24 + k] = stream_byte(sent_ + k);
        sent_ += n;
        batch.push_back(p);
      }
      if (tcp_->SendPackets(batch) < 0) return;
    }
  }

  void OnTcpReadReady() override {}
  void OnTcpWriteReady() override { pump_send(); }
  void OnTcpNoData() override {
    ++nodata_;
    pump_send();
  }
  void OnTcpRearmClock(uint32_t) override { rearm_unless_ticking(); }
  wz_ptcp::write_result TcpWritePacket(const hl::shared_buffer&) override { return wz_ptcp::WR_FAILED; }
  wz_ptcp::write_result TcpWritePacket(const wz_ptcp::packet_batch& packets, bool) override {
    ++batches_;
    largest_batch_ = std::max(largest_batch_, packets.size());
    for (const auto& p : packets) emit(p->first.data(), p->second);
    return wz_ptcp::WR_OK;
  }

 private:
  int nodata_ = 0;
  size_t largest_batch_ = 0, batches_ = 0;
};

}  // namespace ptcpsim
