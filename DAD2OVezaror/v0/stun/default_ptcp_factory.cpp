// The punch session's multiplexer: the pseudo-TCP v0 engine's ptcp_io behind the ptcp_mux seam.
#include "v0/ptcp/ptcp_io.h"
#include "v0/stun/client_manager_stun.h"

namespace wz_p2p {

namespace {

// Adapts ptcp_io to the ptcp_mux interface: it converts the callbacks' arguments on the way out
// and narrows sizes and results where the two differ in width.
class engine_mux : public ptcp_mux {
 public:
  engine_mux(boost::asio::io_context& io, uint16_t mtu, send_fn send, notify_fn notify)
      : io_(std::make_shared<wz_ptcp_v0::ptcp_io>(
            io, mtu,
            [send = std::move(send)](const hl::shared_buffer& seg, wz_ptcp_v0::send_complete_type done, bool syn) {
              // The raw pointer does not keep seg alive, so a receiver that sends later has to
              // copy the bytes.
              send(reinterpret_cast<const uint8_t*>(seg.data()), seg.size(), std::move(done), syn);
            },
            [notify = std::move(notify)](uint32_t conv, wz_ptcp_v0::ptcp_state s) {
              notify(conv, static_cast<int>(s));
            },
            false, 0)) {}
  int new_ptcp(uint32_t conv) override {
    const int64_t r = io_->new_ptcp(conv);
    // The engine answers in 64 bits. A negative result or one above INT32_MAX, such as 2147483648,
    // becomes -1 instead of wrapping.
    return r < 0 || r > INT32_MAX ? -1 : static_cast<int>(r);
  }
  int connect(uint32_t conv) override { return io_->connect(conv); }
  int send(uint32_t conv, const uint8_t* d, size_t n) override {
    // Refused rather than cast, since 4294967297 would turn into a send of 1 byte.
    return n > UINT32_MAX ? -1 : io_->send(conv, d, static_cast<uint32_t>(n));
  }
  int get_data(uint32_t conv, uint8_t* out, size_t n) override {
    // A read may be shorter than the buffer, so an oversized length is capped, not refused.
    return io_->get_data(conv, out, static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
  }
  int close_ptcp(uint32_t conv, bool force) override { return io_->close_ptcp(conv, force); }
  void notify_packet(const std::vector<segment>& s) override { io_->notify_packet(s); }
  void stop(bool force) override { io_->stop(force); }

 private:
  std::shared_ptr<wz_ptcp_v0::ptcp_io> io_;
};

}  // namespace

ptcp_mux_factory default_ptcp_factory() {
  return [](boost::asio::io_context& io, uint16_t mtu, ptcp_mux::send_fn send, ptcp_mux::notify_fn notify) {
    return std::static_pointer_cast<ptcp_mux>(std::make_shared<engine_mux>(io, mtu, std::move(send), std::move(notify)));
  };
}

}  // namespace wz_p2p
