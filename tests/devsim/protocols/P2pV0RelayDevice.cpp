/*
 * Plays a device at a relay: a link registers, waits to be paired, answers the client's Syn and
 * then bridges bytes between the relay and a local TCP service. Relay input gathers in one buffer,
 * from which whole frames are cut and run through a small state machine; after a matching Ack the
 * framing stops and raw bytes pass through one write queue per socket. The owner holds weak
 * references to its links, while pending handlers keep a link alive and the link keeps its owner
 * alive. Nothing is locked, so calls belong on the thread that runs the io_context.
 */
#include "P2pV0RelayDevice.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <client_turn.pb.h>

#include <deque>

namespace devsim {

namespace {
using tcp = boost::asio::ip::tcp;
constexpr uint8_t kTurnUp = 5, kTurnDown = 6, kRegister = 0xD5;

// Writes a type byte, a 16-bit length with the low byte first and the payload, the layout
// consume() cuts. A 300-byte message gets the length bytes 2C 01. The length field ends at 65535,
// so msg must not be longer.
std::string frame(uint8_t type, const std::string& msg) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(msg.size() & 0xFF));
  f.push_back(static_cast<char>(msg.size() >> 8));
  return f + msg;
}
}  // namespace

// One registration at the relay and, once paired and acknowledged, the connection to the service.
class V0RelayDeviceEnd::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<V0RelayDeviceEnd> owner, tcp::endpoint relay, std::string uuid, bool keep)
      : owner_(*owner),
        hold_(std::move(owner)),
        at_(std::move(relay)),
        uuid_(std::move(uuid)),
        keep_(keep),
        relay_(owner_.io_),
        service_(owner_.io_),
        retry_(owner_.io_) {}

  void connect() {
    boost::system::error_code ec;
    // Each attempt needs a new socket, as retry() has closed the previous one.
    relay_ = tcp::socket(owner_.io_);
    relay_.open(at_.protocol(), ec);
    // Port 0 lets the system choose the source port, so several links can share the device's
    // address.
    if (!ec && !owner_.config_.local.is_unspecified()) relay_.bind({owner_.config_.local, 0}, ec);
    auto self = shared_from_this();
    relay_.async_connect(at_, [self](const boost::system::error_code& e) {
      if (self->closed_) return;
      if (e) return self->retry();
      client_turn::Client2Turn m;
      m.mutable_pair()->set_p2pid(self->owner_.config_.id);
      m.mutable_pair()->set_uuid(self->uuid_);
      self->to_relay(frame(kRegister, m.SerializeAsString()));
      self->read_relay();
    });
  }

  void close() {
    // Several pending handlers may end the link one after another, so repeated calls must do
    // nothing. Closing the sockets completes those handlers, which then release their references
    // to the link.
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    retry_.cancel();
    relay_.close(ec);
    service_.close(ec);
  }

 private:
  enum class State { waiting_pair, waiting_syn, waiting_ack, piping };

  void retry() {
    boost::system::error_code ec;
    relay_.close(ec);
    retry_.expires_after(std::chrono::milliseconds(200));
    auto self = shared_from_this();
    retry_.async_wait([self](const boost::system::error_code& e) {
      if (!e && !self->closed_) self->connect();
    });
  }

  void read_relay() {
    auto self = shared_from_this();
    relay_.async_read_some(boost::asio::buffer(buf_), [self](const boost::system::error_code& ec, size_t n) {
      if (ec) {
        // A registration the relay dropped before pairing is made again.
        if (self->state_ == State::waiting_pair && !self->closed_) return self->retry();
        return self->end_after_flush();
      }
      self->in_.append(self->buf_.data(), n);
      if (!self->consume()) return self->close();
      self->read_relay();
    });
  }

  // Cuts frames until the Ack; false ends the link.
  bool consume() {
    // TCP keeps no message borders, so one read may bring part of a frame or several frames. The
    // state is checked again after each frame because the Ack ends the framing.
    while (state_ != State::piping) {
      if (in_.size() < 3) return true;
      const size_t n = static_cast<uint8_t>(in_[1]) | static_cast<size_t>(static_cast<uint8_t>(in_[2])) << 8;
      // A zero length ends the link, while a frame still incomplete waits for more input. After 05
      // 2C 01, n is 300 and nothing is cut until 303 bytes are there.
      if (n == 0 || in_.size() < 3 + n) return n != 0;
      const std::string f = in_.substr(0, 3 + n);
      in_.erase(0, 3 + n);
      if (!handle(f)) return false;
    }
    // Bytes that arrived behind the Ack in the same read already belong to the service. Once
    // piping, the loop is skipped and each read goes straight through here.
    if (!in_.empty()) to_service(std::exchange(in_, {}));
    return true;
  }

  bool handle(const std::string& f) {
    const uint8_t type = static_cast<uint8_t>(f[0]);
    if (state_ == State::waiting_pair) {
      client_turn::Turn2Client m;
      if (type != kTurnDown || !m.ParseFromArray(f.data() + 3, static_cast<int>(f.size() - 3)) || !m.has_pair())
        return false;
      // The state moves on before the owner is told, so a later read error ends this link instead
      // of registering it again.
      state_ = State::waiting_syn;
      owner_.paired(at_, uuid_, keep_);
      return true;
    }
    // Recorded before parsing, so a frame that ends the link is kept too.
    owner_.record_.frames.push_back(f);
    client_turn::Client2Turn m;
    if (type != kTurnUp || !m.ParseFromArray(f.data() + 3, static_cast<int>(f.size() - 3))) return false;
    // Also accepted in waiting_ack, so a repeated Syn is counted and answered again.
    if (m.has_syn()) {
      ++owner_.record_.syns;
      client_turn::Turn2Client r;
      for (const auto& s : owner_.config_.services) r.mutable_syn_ack()->add_support_protocol(s.first);
      // Touching the field marks it as present, so the client gets an empty SynAck. Without it the
      // message would serialize to nothing and the frame would have length zero.
      if (owner_.config_.services.empty()) r.mutable_syn_ack();
      to_relay(frame(kTurnDown, r.SerializeAsString()));
      state_ = State::waiting_ack;
      return true;
    }
    // An Ack that comes before the Syn fails this test and is ignored, leaving the link open.
    if (m.has_ack() && state_ == State::waiting_ack) {
      owner_.record_.acks.push_back(m.ack().protocol());
      for (const auto& s : owner_.config_.services)
        if (s.first == m.ack().protocol()) {
          state_ = State::piping;
          open_service(s.second);
          return true;
        }
      return false;
    }
    return true;  // anything else before the Ack is ignored
  }

  void open_service(const tcp::endpoint& ep) {
    auto self = shared_from_this();
    service_.async_connect(ep, [self](const boost::system::error_code& ec) {
      if (ec) return self->close();
      self->service_up_ = true;
      // Client bytes that came during the connect go out first and in order; later ones are queued
      // behind them.
      for (auto& b : self->pending_service_) self->write(self->service_, self->service_out_, std::move(b));
      self->pending_service_.clear();
      self->read_service();
    });
  }

  void read_service() {
    auto self = shared_from_this();
    service_.async_read_some(boost::asio::buffer(sbuf_), [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return self->end_after_flush();
      self->to_relay(std::string(self->sbuf_.data(), n));
      self->read_service();
    });
  }

  // One side has ended: what is queued for the other still goes out, then both close.
  void end_after_flush() {
    ending_ = true;
    if (relay_out_.empty() && service_out_.empty()) close();
  }

  void to_relay(std::string b) { write(relay_, relay_out_, std::move(b)); }
  void to_service(std::string b) {
    if (!service_up_) return pending_service_.push_back(std::move(b));
    write(service_, service_out_, std::move(b));
  }

  // At most one async_write runs per socket, since overlapping ones could mix their bytes. A queue
  // that grows to one entry had no write under way, so it starts one; otherwise the completion
  // handler of flush() takes the next entry.
  void write(tcp::socket& s, std::deque<std::string>& q, std::string b) {
    if (closed_ || b.empty()) return;
    q.push_back(std::move(b));
    if (q.size() == 1) flush(s, q);
  }
  void flush(tcp::socket& s, std::deque<std::string>& q) {
    auto self = shared_from_this();
    // The front string must stay in the queue until the write completes, because the buffer only
    // points at it. Appending to a deque leaves that reference valid, and self keeps both s and q
    // alive.
    boost::asio::async_write(s, boost::asio::buffer(q.front()),
                             [self, &s, &q](const boost::system::error_code& ec, size_t) {
                               if (ec) return self->close();
                               q.pop_front();
                               if (!q.empty()) return self->flush(s, q);
                               if (self->ending_ && self->relay_out_.empty() && self->service_out_.empty())
                                 self->close();
                             });
  }

  // Declared before hold_ so that the constructor dereferences the pointer before moving it away.
  V0RelayDeviceEnd& owner_;
  std::shared_ptr<V0RelayDeviceEnd> hold_;
  tcp::endpoint at_;
  std::string uuid_;
  bool keep_;
  tcp::socket relay_, service_;
  boost::asio::steady_timer retry_;
  State state_ = State::waiting_pair;
  bool closed_ = false;
  bool service_up_ = false;
  bool ending_ = false;
  std::vector<char> buf_ = std::vector<char>(65536), sbuf_ = std::vector<char>(65536);
  std::string in_;
  std::deque<std::string> relay_out_, service_out_;
  std::vector<std::string> pending_service_;
};

V0RelayDeviceEnd::V0RelayDeviceEnd(boost::asio::io_context& io, Config c) : io_(io), config_(std::move(c)) {}

void V0RelayDeviceEnd::start() {
  if (config_.relay.port() == 0) return;
  for (int i = 0; i < config_.idle; ++i) add_relay(config_.relay, config_.uuid, true);
}

void V0RelayDeviceEnd::stop() {
  // Set first, so that a pairing reported later cannot add a link again.
  stopped_ = true;
  for (auto& w : links_)
    if (auto l = w.lock()) l->close();
  links_.clear();
}

// Needs the object to be owned by a shared_ptr already, because the link takes shared ownership of
// it.
void V0RelayDeviceEnd::add_relay(const tcp::endpoint& relay, const std::string& uuid, bool keep) {
  if (stopped_) return;
  // Links that have ended are dropped from the list first.
  std::vector<std::weak_ptr<Link>> live;
  for (auto& w : links_)
    if (!w.expired()) live.push_back(w);
  links_ = std::move(live);
  auto l = std::make_shared<Link>(shared_from_this(), relay, uuid, keep);
  links_.push_back(l);
  l->connect();
}

void V0RelayDeviceEnd::on_turn_info(const iot_turn::TurnInfo& info) {
  for (const auto& s : info.server_list()) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(s.ip(), ec);
    // The range is checked before the cast to 16 bits, which would turn 70000 into port 4464.
    if (ec || s.port() == 0 || s.port() > 65535) continue;
    add_relay(tcp::endpoint(a, static_cast<uint16_t>(s.port())), info.uuid(), false);
  }
}

namespace {
// Built on first use. The map shares ownership, so an end stays alive until setRelayEndOf() is
// called with null for its index.
std::map<uint32_t, std::shared_ptr<V0RelayDeviceEnd>>& relay_ends() {
  static std::map<uint32_t, std::shared_ptr<V0RelayDeviceEnd>> ends;
  return ends;
}
}  // namespace

std::shared_ptr<V0RelayDeviceEnd> relayEndOf(uint32_t index) {
  auto it = relay_ends().find(index);
  return it == relay_ends().end() ? nullptr : it->second;
}

void setRelayEndOf(uint32_t index, std::shared_ptr<V0RelayDeviceEnd> end) {
  if (end)
    relay_ends()[index] = std::move(end);
  else
    relay_ends().erase(index);
}

void V0RelayDeviceEnd::paired(const tcp::endpoint& relay, const std::string& uuid, bool keep) {
  ++record_.pairs;
  // Keeps the number of waiting registrations steady: with idle at 2, a pairing leaves one and
  // this adds the second.
  if (keep) add_relay(relay, uuid, true);  // the next client finds a registration waiting
}

}  // namespace devsim
