/*
 * Pumps bytes between a TCP service and whichever outlet is currently set. start() connects, and
 * bytes given to to_service() before that finishes wait in out_, which write() empties one entry
 * at a time. read() keeps one receive outstanding, frames what arrives and passes it to the
 * outlet, stopping when the outlet holds too much until drained() restarts it. closed_ makes late
 * callbacks return without acting.
 */
#include "P2pV1Link.h"

#include <boost/asio/write.hpp>

#include "../Log.h"
#include "v1/common/session_p2p_util.h"

namespace devsim {

using boost::asio::ip::tcp;

P2pV1Link::P2pV1Link(boost::asio::io_context& io, tcp::endpoint service, Log& log)
    : s_(io), service_(std::move(service)), log_(log) {}

void P2pV1Link::start() {
  auto self = shared_from_this();
  s_.async_connect(service_, [self](const boost::system::error_code& ec) {
    if (self->closed_) return;
    if (ec) return self->fail("connect");
    boost::system::error_code ignored;
    self->s_.set_option(tcp::no_delay(true), ignored);
    self->connected_ = true;
    self->write();
    self->read();
  });
}

// Closes before telling the outlet, so an outlet that calls close() in return finds nothing left
// to do, and a second failure is not reported.
void P2pV1Link::fail(const char* what) {
  if (closed_) return;
  log_.info("p2pv1: service %s:%u %s ended", service_.address().to_string().c_str(), service_.port(), what);
  close();
  if (auto o = outlet_.lock()) o->service_closed();
}

void P2pV1Link::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  s_.close(ec);
  out_.clear();
}

void P2pV1Link::set_outlet(std::weak_ptr<P2pV1Outlet> outlet) {
  outlet_ = std::move(outlet);
  // The previous outlet may no longer call drained(), so a paused read resumes here; if the new
  // outlet is full too, the next send() pauses it again.
  if (paused_) drained();
}

void P2pV1Link::to_service(const uint8_t* p, size_t n) {
  if (closed_ || n == 0) return;
  if (out_bytes_ + n > kToServiceCap) return fail("backlog");
  out_.emplace_back(p, p + n);
  out_bytes_ += n;
  write();
}

void P2pV1Link::write() {
  if (!connected_ || writing_ || out_.empty() || closed_) return;
  writing_ = true;
  auto self = shared_from_this();
  // The buffer points into out_.front(), so that entry stays queued until the handler runs;
  // appending to a deque does not move it.
  boost::asio::async_write(s_, boost::asio::buffer(out_.front()), [self](const boost::system::error_code& ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->fail("write");
    self->out_bytes_ -= self->out_.front().size();
    self->out_.pop_front();
    self->write();
  });
}

void P2pV1Link::read() {
  if (reading_ || closed_) return;
  reading_ = true;
  auto self = shared_from_this();
  s_.async_read_some(boost::asio::buffer(buf_), [self](const boost::system::error_code& ec, size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (ec) return self->fail(ec == boost::asio::error::eof ? "closed" : "read");
    // One copy: the answer goes out framed as one type-1 message.
    std::vector<uint8_t> msg(wz_p2p_v1::net_info::kHeadSize + n);
    wz_p2p_v1::net_info::encode(msg.data(), wz_p2p_v1::net_type::data, static_cast<uint32_t>(n));
    std::copy(self->buf_.begin(), self->buf_.begin() + static_cast<long>(n), msg.begin() + 5);
    auto o = self->outlet_.lock();
    if (!o) return self->fail("outlet gone");
    if (o->send(std::move(msg)) > kHighMark) {
      self->paused_ = true;
      return;
    }
    self->read();
  });
}

void P2pV1Link::drained() {
  if (!paused_ || closed_) return;
  paused_ = false;
  read();
}

}  // namespace devsim
