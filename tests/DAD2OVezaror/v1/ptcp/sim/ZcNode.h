// A zero-copy ("0cp") v1 engine as a simulator node: it hands over ready packet buffers and
// sends the batches the engine passes back. Receiving works as in the 1cp node.
#pragma once

#include <PseudoTcp.h>

#include <memory>
#include <optional>

#include "PtcpSim.h"

namespace ptcpsim {

class ZcNode : public Node, public StreamEnd, public wz_ptcp::IPseudoTcpNotify {
 public:
  ZcNode(VirtualClock& clock, Pipe& pipe, int side, uint32_t conv = 7, uint32_t mtu = 1492)
      : clock_(clock), pipe_(pipe), side_(side) {
    tcp_ = std::make_unique<wz_ptcp::PseudoTcp>(this, conv, [&clock] { return clock.now32(); }, true);
    tcp_->set_mtu(mtu);
    tcp_->updateMss();
  }
  wz_ptcp::PseudoTcp& tcp() { return *tcp_; }
  void start_sending(uint64_t total) {
    total_ = total;
    pump_send();
  }
  int nodata() const { return nodata_; }
  size_t largest_batch() const { return largest_batch_; }
  size_t batches() const { return batches_; }

  void pump_send() {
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

  void deliver(const uint8_t* data, size_t len) override { tcp_->NotifyPacket(data, len); }
  std::optional<uint64_t> deadline() const override { return deadline_; }
  void on_deadline(uint64_t now) override {
    deadline_.reset();
    if (closed_) return;
    in_clock_ = true;
    tcp_->NotifyClock(static_cast<uint32_t>(now));
    up_clock();
    in_clock_ = false;
  }
  void up_clock() {
    int32_t delay = 0;
    tcp_->clock_check(clock_.now32(), delay);
    deadline_ = deadline_after(clock_.now(), delay);
  }

  void OnTcpOpened() override {
    up_clock();
    pump_send();
  }
  void OnTcpReadReady() override {}
  void OnTcpWriteReady() override { pump_send(); }
  void OnTcpNoData() override {
    ++nodata_;
    pump_send();
  }
  void OnTcpClosed() override {
    ++closed_;
    deadline_.reset();
  }
  void OnTcpRearmClock(uint32_t) override {
    if (!in_clock_ && !closed_) up_clock();
  }
  wz_ptcp::write_result TcpWritePacket(const hl::shared_buffer&) override { return wz_ptcp::WR_FAILED; }
  wz_ptcp::write_result TcpWritePacket(const wz_ptcp::packet_batch& packets, bool) override {
    ++batches_;
    largest_batch_ = std::max(largest_batch_, packets.size());
    for (const auto& p : packets) pipe_.send(side_, p->first.data(), p->second);
    return wz_ptcp::WR_OK;
  }

 private:
  VirtualClock& clock_;
  Pipe& pipe_;
  int side_;
  std::unique_ptr<wz_ptcp::PseudoTcp> tcp_;
  std::optional<uint64_t> deadline_;
  bool in_clock_ = false;
  int nodata_ = 0;
  size_t largest_batch_ = 0, batches_ = 0;
};

}  // namespace ptcpsim
