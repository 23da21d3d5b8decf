/*
 * Simulates a device that clients reach over UDP or through a relay. One socket takes in datagrams
 * and handle() answers them by type, creating a peer for an endpoint at its first data message. A
 * periodic tick does the timed work: registering, sending heartbeats, dropping silent peers and
 * keeping one unpaired relay link open. Both paths get their service links from make_link(). The
 * object must be owned by a shared_ptr before start(), and stop() is what ends the receive and
 * timer loops that keep it alive.
 */
#include "P2pV1Device.h"

#include <arpa/inet.h>

#include "../Log.h"
#include "P2pV1Link.h"
#include "P2pV1Peer.h"
#include "P2pV1Relay.h"
#include "StunSim.h"
#include "v1/stun/stun_msg.h"

namespace devsim {

namespace sm = wz_p2p_v1::stun_msg;
using boost::asio::ip::tcp;

namespace {
// Deadlines are checked only on a tick, so each may run about this much late.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kHeartbeatEvery = std::chrono::seconds(1);
constexpr size_t kMaxPeers = 4096;  // endpoints remembered; syns from more are answered only
}  // namespace

P2pV1Device::P2pV1Device(boost::asio::io_context& io, Log& log, boost::asio::ip::address_v4 self, P2pV1Settings s)
    : io_(io), log_(log), self_(self), s_(std::move(s)), sock_(io), timer_(io) {}

P2pV1Device::~P2pV1Device() = default;

bool P2pV1Device::start() {
  boost::system::error_code ec;
  sock_.open(udp::v4(), ec);
  if (!ec) sock_.bind(udp::endpoint(self_, 0), ec);
  if (ec) {
    log_.info("p2pv1: bind %s: %s", self_.to_string().c_str(), ec.message().c_str());
    return false;
  }
  started_ = clock::now();
  // Dated one interval back, so the first registration is due as soon as stun_delay has passed.
  last_register_ = started_ - s_.register_every;
  last_heartbeat_ = started_;
  receive();
  tick();
  return true;
}

void P2pV1Device::stop() {
  // Set before the socket closes, so a handler already queued neither handles its datagram nor
  // starts another receive.
  stopped_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  timer_.cancel();
  for (auto& [ep, e] : peers_)
    if (e.peer) e.peer->stop();
  peers_.clear();
  for (auto& r : relays_) r->stop();
  relays_.clear();
}

void P2pV1Device::send_to(std::vector<uint8_t>&& d, const udp::endpoint& to) {
  boost::system::error_code ec;
  // The error is dropped on purpose of the call's form: a failed send counts as a lost datagram.
  sock_.send_to(boost::asio::buffer(d), to, 0, ec);
}

void P2pV1Device::receive() {
  auto self = shared_from_this();
  sock_.async_receive_from(boost::asio::buffer(buf_), from_, [self](const boost::system::error_code& ec, size_t n) {
    // Other errors, such as a refusal reported for an earlier send, do not stop the loop. The next
    // receive starts after handle() returns, because buf_ and from_ are shared by all datagrams.
    if (self->stopped_ || ec == boost::asio::error::operation_aborted) return;
    if (!ec) self->handle(n);
    self->receive();
  });
}

void P2pV1Device::handle(size_t n) {
  const uint8_t* p = buf_.data();
  sm::head h;
  // A stray or short datagram is dropped; it never ends anything.
  if (sm::inspect(p, n, h) != sm::check::ok || !from_.address().is_v4()) return;
  const auto now = clock::now();
  switch (h.type) {
    case wz_p2p_v1::stun_type::candidate: {
      const auto c = sm::read_candidate(p, n);
      if (!c) return;
      // Opens this NAT towards the client's endpoint as the server saw it.
      send_to(sm::null_msg(), udp::endpoint(boost::asio::ip::address_v4(ntohl(c->cand.addr)), c->cand.port));
      send_to(sm::candidate_ack(s_.random), from_);
      return;
    }
    case wz_p2p_v1::stun_type::syn: {
      const auto f = sm::read_syn(p, n);
      if (!f) return;
      send_to(sm::synack(f->fd, f->dst, s_.protocols), from_);
      // A full table still refreshes endpoints it knows. The entry has no peer yet; the first data
      // message creates that.
      if (peers_.size() < kMaxPeers || peers_.count(from_)) peers_[from_].last_seen = now;
      return;
    }
    case wz_p2p_v1::stun_type::heartbeat: {
      auto it = peers_.find(from_);
      if (it != peers_.end()) it->second.last_seen = now;
      return;
    }
    case wz_p2p_v1::stun_type::data: {
      auto it = peers_.find(from_);
      // Data is accepted without an earlier syn, as long as the table has room.
      if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) return;
        it = peers_.emplace(from_, PeerEntry{}).first;
      }
      PeerEntry& e = it->second;
      e.last_seen = now;
      if (!e.peer) {
        // The hooks live in a peer that this device owns, so a strong pointer here would form a
        // cycle and neither would be freed.
        std::weak_ptr<P2pV1Device> weak = shared_from_this();
        // Copied because from_ is overwritten by the next datagram.
        const udp::endpoint to = from_;
        P2pV1Peer::Hooks hooks;
        hooks.send = [weak, to](std::vector<uint8_t>&& d) {
          if (auto me = weak.lock()) me->send_to(std::move(d), to);
        };
        hooks.make_link = [weak](uint16_t protocol) {
          auto me = weak.lock();
          return me ? me->make_link(protocol) : nullptr;
        };
        hooks.take_relay_link = [weak]() {
          auto me = weak.lock();
          return me ? me->take_relay_link() : nullptr;
        };
        e.peer = std::make_shared<P2pV1Peer>(io_, log_, s_.mtu, std::move(hooks));
        e.peer->start();
        log_.info("p2pv1: punched path from %s:%u", from_.address().to_string().c_str(), from_.port());
      }
      // A message with just the header still creates or refreshes the peer but carries no segment.
      if (n > sm::kHeadSize) e.peer->segment(p + sm::kHeadSize, n - sm::kHeadSize);
      return;
    }
    default:
      return;
  }
}

void P2pV1Device::tick() {
  if (stopped_) return;
  const auto now = clock::now();
  if (!s_.stun.empty() && now - started_ >= s_.stun_delay && now - last_register_ >= s_.register_every) {
    last_register_ = now;
    std::vector<uint8_t> reg{p2psim::StunSim::kDeviceRegister, 8, 0, 0, 0};
    // Appends the value low byte first: 0x0102 gives 02 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) reg.push_back(static_cast<uint8_t>(s_.random >> (8 * i)));
    for (const auto& ep : s_.stun) send_to(std::vector<uint8_t>(reg), ep);
  }
  const bool beat = now - last_heartbeat_ >= kHeartbeatEvery;
  if (beat) last_heartbeat_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Entries made by a syn alone expire here too, though they get no heartbeat.
    if (now - it->second.last_seen > s_.peer_timeout) {
      if (it->second.peer) it->second.peer->stop();
      it = peers_.erase(it);
      continue;
    }
    if (beat && it->second.peer) send_to(sm::heartbeat(), it->first);
    ++it;
  }
  // Ended links go first; one that ended unpaired would otherwise count as waiting below and block
  // its replacement.
  relays_.remove_if([](const std::shared_ptr<P2pV1Relay>& r) { return r->ended(); });
  if (s_.relay && now - started_ >= s_.relay_delay &&
      std::none_of(relays_.begin(), relays_.end(), [](const auto& r) { return !r->paired(); }))
    open_relay_link();
  timer_.expires_after(kTick);
  auto self = shared_from_this();
  timer_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->tick();
  });
}

void P2pV1Device::open_relay_link() {
  std::weak_ptr<P2pV1Device> weak = shared_from_this();
  P2pV1Relay::Hooks hooks;
  // A paired link: the next client needs a fresh registration at once.
  hooks.paired = [weak] {
    // Registers again without waiting for a tick, which then finds an unpaired link and adds none.
    if (auto me = weak.lock(); me && !me->stopped_) me->open_relay_link();
  };
  hooks.make_link = [weak](uint16_t protocol) {
    auto me = weak.lock();
    return me ? me->make_link(protocol) : nullptr;
  };
  auto r = std::make_shared<P2pV1Relay>(io_, log_, *s_.relay, self_, s_.random, s_.protocols, std::move(hooks));
  relays_.push_back(r);
  r->start();
}

std::shared_ptr<P2pV1Link> P2pV1Device::make_link(uint16_t protocol) {
  auto it = s_.services.find(protocol);
  // The protocol needs both a configured service and a bit in the offered mask. With a mask of 3,
  // protocol 4 gives 4 & 3 = 0 and is refused with null.
  if (it == s_.services.end() || (protocol & s_.protocols) == 0) {
    log_.info("p2pv1: no service for protocol %u", protocol);
    return nullptr;
  }
  return std::make_shared<P2pV1Link>(io_, it->second, log_);
}

std::shared_ptr<P2pV1Link> P2pV1Device::take_relay_link() {
  // Links are appended, so the oldest one that is carrying is chosen; null means none is.
  for (auto& r : relays_)
    if (r->carrying()) return r->take_link();
  return nullptr;
}

}  // namespace devsim
