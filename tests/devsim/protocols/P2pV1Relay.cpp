/*
 * Registers one TCP connection at the relay and carries one application connection over it.
 * start() queues the registration, connects, then starts writing and reading; read() splits the
 * stream into frames for handle(), which creates the link when the protocol message comes and
 * feeds it data. The link's answers return through send(). take_link() hands the link to another
 * outlet but link_ stays set, so bytes from the relay still reach the service, and end() then
 * leaves the link open.
 */
#include "P2pV1Relay.h"

#include <boost/asio/write.hpp>

#include "../Log.h"
#include "RelaySim.h"
#include "v1/common/session_p2p_util.h"
#include "v1/turn/turn_msg.h"

namespace devsim {

using boost::asio::ip::tcp;
namespace tm = wz_p2p_v1::turn_msg;

P2pV1Relay::P2pV1Relay(boost::asio::io_context& io, Log& log, tcp::endpoint relay, boost::asio::ip::address bind,
                       uint64_t random, uint16_t protocols, Hooks hooks)
    : s_(io), wait_(io), log_(log), relay_(std::move(relay)), bind_(std::move(bind)), random_(random),
      protocols_(protocols), hooks_(std::move(hooks)) {}

void P2pV1Relay::start() {
  boost::system::error_code ec;
  s_.open(tcp::v4(), ec);
  // Port 0 lets the system choose the port while the source address stays the given one.
  if (!ec) s_.bind(tcp::endpoint(bind_, 0), ec);
  if (ec) return end("bind");
  s_.set_option(tcp::no_delay(true), ec);
  // The register message: u64 random, u16 protocol bits, 1 = tell this link of its pairing.
  std::vector<uint8_t> reg{p2psim::RelaySim::kDeviceRegister, 11, 0, 0, 0};
  // Both numbers go out low byte first: protocol bits 0x15 become 15 00. With the flag the body is
  // 8 + 2 + 1 = 11 bytes, the length in the head.
  for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(random_ >> (8 * i)));
  reg.push_back(static_cast<uint8_t>(protocols_ & 0xFF));
  reg.push_back(static_cast<uint8_t>(protocols_ >> 8));
  reg.push_back(1);
  out_.push_back(std::move(reg));
  auto self = shared_from_this();
  s_.async_connect(relay_, [self](const boost::system::error_code& e) {
    if (self->ended_) return;
    if (e) return self->end("connect");
    self->write();
    self->read();
  });
}

void P2pV1Relay::stop() { end("stop"); }

void P2pV1Relay::end(const char* why) {
  if (ended_) return;
  ended_ = true;
  if (paired_) log_.info("p2pv1: relay link ended (%s)", why);
  boost::system::error_code ec;
  s_.close(ec);
  wait_.cancel();
  out_.clear();
  if (link_ && !given_away_) link_->close();
  link_.reset();
}

std::shared_ptr<P2pV1Link> P2pV1Relay::take_link() {
  if (!carrying()) return nullptr;
  given_away_ = true;
  return link_;
}

size_t P2pV1Relay::send(std::vector<uint8_t>&& msg) {
  if (ended_ || given_away_) return 0;
  out_bytes_ += msg.size();
  out_.push_back(std::move(msg));
  write();
  return out_bytes_;
}

void P2pV1Relay::service_closed() {
  closing_ = true;
  if (out_.empty() && !writing_) end("service closed");
}

void P2pV1Relay::write() {
  if (writing_ || out_.empty() || ended_) return;
  writing_ = true;
  auto self = shared_from_this();
  boost::asio::async_write(s_, boost::asio::buffer(out_.front()), [self](const boost::system::error_code& ec, size_t n) {
    self->writing_ = false;
    if (self->ended_) return;
    if (ec) return self->end("write");
    // The 16-byte registration is queued without being counted in out_bytes_, so the subtraction
    // is capped to keep the unsigned counter from wrapping below zero.
    self->out_bytes_ -= std::min(self->out_bytes_, n);
    self->out_.pop_front();
    if (self->out_bytes_ < P2pV1Link::kLowMark && self->link_ && !self->given_away_) self->link_->drained();
    if (self->out_.empty() && self->closing_) return self->end("service closed");
    self->write();
  });
}

void P2pV1Relay::read() {
  auto self = shared_from_this();
  s_.async_read_some(boost::asio::buffer(buf_), [self](const boost::system::error_code& ec, size_t n) {
    if (self->ended_) return;
    if (ec) return self->end(ec == boost::asio::error::eof ? "closed by the relay" : "read");
    self->in_.insert(self->in_.end(), self->buf_.begin(), self->buf_.begin() + static_cast<long>(n));
    size_t off = 0;
    for (;;) {
      size_t total = 0;
      const auto f = tm::next_frame(self->in_.data() + off, self->in_.size() - off, total);
      if (f == tm::frame::too_big) return self->end("message too big");
      if (f == tm::frame::need_more) break;
      self->handle(self->in_.data() + off, total);
      // handle() can end this object, for example when no service fits the protocol.
      if (self->ended_) return;
      off += total;
    }
    // What is left is an incomplete frame, kept at the front of in_ for the next read to complete.
    self->in_.erase(self->in_.begin(), self->in_.begin() + static_cast<long>(off));
    self->read_or_wait();
  });
}

void P2pV1Relay::read_or_wait() {
  if (ended_) return;
  // While the service lags nothing is read, so TCP slows the relay down; busy() is polled every 2
  // ms because the link does not announce that its queue shrank.
  if (!link_ || !link_->busy()) return read();
  wait_.expires_after(std::chrono::milliseconds(2));
  auto self = shared_from_this();
  wait_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->read_or_wait();
  });
}

void P2pV1Relay::handle(const uint8_t* msg, size_t len) {
  const uint8_t* body = msg + tm::kHeadSize;
  const size_t n = len - tm::kHeadSize;
  switch (msg[0]) {
    case wz_p2p_v1::turn_type::verify_req:
      if (!paired_) {
        paired_ = true;
        if (hooks_.paired) hooks_.paired();
      }
      return;
    case wz_p2p_v1::turn_type::protocol: {
      // A second protocol message is ignored, so the link stays tied to its first service. The
      // bits come low byte first: 04 00 is 4.
      if (link_ || n < 2) return;
      const uint16_t protocol = static_cast<uint16_t>(body[0] | (body[1] << 8));
      link_ = hooks_.make_link ? hooks_.make_link(protocol) : nullptr;
      if (!link_) return end("no service for the protocol");
      link_->set_outlet(weak_from_this());
      link_->start();
      return;
    }
    case wz_p2p_v1::turn_type::data:
      // Also after a take-over: what the client sent before its switch still arrives here.
      if (link_) link_->to_service(body, n);
      return;
    default:
      return;
  }
}

}  // namespace devsim
