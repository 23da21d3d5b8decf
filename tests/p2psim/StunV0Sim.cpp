/*
 * Serves one UDP datagram at a time: receive() fills the single buf_ and from_ pair, handle()
 * works on them to the end, and only then is the next receive armed, so the two are never
 * overwritten while in use. handle() takes the envelope apart and files the sender under its uuid
 * as client or device. Once both maps hold the uuid, pair() tells each end about the other. Send
 * errors go into a local error code and are dropped, so a failed reply doesn't stop the server.
 */
#include "StunV0Sim.h"

#include <client_stun.pb.h>

namespace p2psim {
namespace {
using udp = boost::asio::ip::udp;

// [type][u16 size of first, little-endian][first][second]
std::string frame(uint8_t type, const std::string &first, const std::string &second) {
  std::string f;
  f.push_back(static_cast<char>(type));
  // Only the first part has its length in the envelope, low byte first: 300 bytes give 0x2C, 0x01.
  // The second part runs to the end of the datagram.
  f.push_back(static_cast<char>(first.size() & 0xFF));
  f.push_back(static_cast<char>(first.size() >> 8));
  return f + first + second;
}

std::string with_header(uint8_t type, const std::string &body) {
  client_stun::Header h;
  h.set_body_length(static_cast<uint32_t>(body.size()));
  return frame(type, h.SerializeAsString(), body);
}
}  // namespace

StunV0Sim::StunV0Sim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port)
    : socket_(io, udp::endpoint(bind, port)) {
  receive();
}

std::string StunV0Sim::last_token() const { return last_token_; }

std::string StunV0Sim::endpoint_bytes(const udp::endpoint &e) {
  // to_v4() throws for an address that isn't IPv4; handle() drops such senders before their
  // endpoint is stored. Port 3478 (0x0D96) becomes 0x96, 0x0D.
  const auto a = e.address().to_v4().to_bytes();
  std::string s(a.begin(), a.end());
  s.push_back(static_cast<char>(e.port() & 0xFF));
  s.push_back(static_cast<char>(e.port() >> 8));
  return s;
}

void StunV0Sim::receive() {
  socket_.async_receive_from(boost::asio::buffer(buf_), from_, [this](const boost::system::error_code &ec, size_t n) {
    // An aborted receive means the socket is being closed, so the handler must return without
    // touching this or arming another. After other errors receiving goes on.
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) handle(n);
    receive();
  });
}

void StunV0Sim::handle(size_t n) {
  if (n < 3 || !from_.address().is_v4()) return;
  const uint8_t *p = buf_.data();
  const size_t first = p[1] | (p[2] << 8);
  // n is at least 3 here, so the subtraction can't wrap.
  if (n - 3 < first) return;
  const uint8_t *body = p + 3 + first;
  size_t body_len = n - 3 - first;
  if (first != 0) {
    client_stun::Header h;
    // A body length below what is left cuts off trailing bytes; one above it drops the datagram.
    if (!h.ParseFromArray(p + 3, static_cast<int>(first)) || h.body_length() > body_len) return;
    body_len = h.body_length();
  }
  if (p[0] == 9) {
    client_stun::Client2Stun req;
    if (req.ParseFromArray(body, static_cast<int>(body_len)) && req.has_candidate()) {
      ++requests_;
      last_token_ = req.candidate().stun_data();
      const std::string uuid = req.candidate().uuid();
      clients_[uuid] = from_;
      // The client's endpoint is stored first, so pair() uses its newest one. Each repeated
      // request sends both candidates again, and no Ack.
      if (devices_.count(uuid)) return pair(uuid);
      client_stun::Stun2Client ack;
      ack.mutable_ack()->set_uuid(uuid);
      ack.mutable_ack()->set_ok(true);
      boost::system::error_code ec;
      socket_.send_to(boost::asio::buffer(with_header(10, ack.SerializeAsString())), from_, 0, ec);
      return;
    }
    client_stun::Stun2Client ack;
    if (ack.ParseFromArray(body, static_cast<int>(body_len)) && ack.has_ack()) ++acks_;
  } else if (p[0] == kDeviceRegister) {
    client_stun::Client2Stun reg;
    if (!reg.ParseFromArray(body, static_cast<int>(body_len)) || !reg.has_candidate()) return;
    const std::string uuid = reg.candidate().uuid();
    // A repeat from the same endpoint stays silent, while a changed endpoint pairs again.
    const bool known = devices_.count(uuid) && devices_[uuid] == from_;
    devices_[uuid] = from_;
    if (!known) pair(uuid);
  }
}

void StunV0Sim::send_candidate(const std::string &uuid, const udp::endpoint &about, const udp::endpoint &to) {
  client_stun::Stun2Client c;
  c.mutable_candidate()->set_uuid(uuid);
  c.mutable_candidate()->add_endpoint(endpoint_bytes(about));
  boost::system::error_code ec;
  socket_.send_to(boost::asio::buffer(with_header(10, c.SerializeAsString())), to, 0, ec);
}

void StunV0Sim::pair(const std::string &uuid) {
  auto c = clients_.find(uuid);
  auto d = devices_.find(uuid);
  if (c == clients_.end() || d == devices_.end()) return;
  send_candidate(uuid, d->second, c->second);
  send_candidate(uuid, c->second, d->second);
}

}  // namespace p2psim
