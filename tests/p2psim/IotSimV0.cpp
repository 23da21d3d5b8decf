/*
 * Runs a TLS server that speaks length-prefixed protobuf frames, answers clients' config,
 * heartbeat, presence, relay and punch requests, and forwards relay and punch details to
 * registered devices. Clients and devices connect alike; a register frame is what makes a
 * connection a device. Each Conn reads one frame at a time and passes it to IotSimV0::handle,
 * which records it and picks the answer by target and type. The state shared between connections
 * is guarded by mutex_, while a Conn's own queue has no lock and belongs to the thread running
 * io_. Setters therefore post to io_, and getters return copies.
 */
#include "IotSimV0.h"

#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <iot.pb.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>

namespace p2psim {

using tcp = boost::asio::ip::tcp;

namespace {
// 1 MiB. A header announcing more closes the connection before a buffer of that size is allocated.
constexpr uint32_t kMaxBody = 1 << 20;
}

// Layout: one byte 1, the header length in two bytes, low byte first, then the header and the
// body. A 300-byte header (0x012C) gives 0x2C, 0x01. An index of 0 or more travels as four bytes
// in via, low byte first, so 258 becomes 02 01 00 00; a negative one adds no via entry.
std::string iot_v0_frame(const std::string &to, uint32_t type, const std::string &body, int64_t index) {
  iot::header h;
  if (index >= 0) {
    std::string e(4, '\0');
    for (int i = 0; i < 4; ++i) e[i] = static_cast<char>((static_cast<uint32_t>(index) >> (8 * i)) & 0xFF);
    h.add_via(e);
  }
  h.set_to(to);
  h.set_type(type);
  h.set_body_length(static_cast<uint32_t>(body.size()));
  const std::string head = h.SerializeAsString();
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(head.size() & 0xFF));
  out.push_back(static_cast<char>(head.size() >> 8));
  return out + head + body;
}

// Pending handlers hold a shared_ptr to their Conn, so it outlives its removal from conns_ until
// the last one has run. The simulator is held by reference and must outlive them all.
class IotSimV0::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(IotSimV0 &sim, tcp::socket s) : sim_(sim), stream_(std::move(s), sim.tls_) {
    boost::system::error_code ec;
    // Taken now because a closed socket can no longer tell its peer; if the peer has already gone,
    // the error is swallowed and the endpoint stays at its default.
    peer_ = stream_.next_layer().remote_endpoint(ec);
  }
  void start() {
    stream_.async_handshake(boost::asio::ssl::stream_base::server, [self = shared_from_this()](auto ec) {
      if (ec) return self->close();
      self->read_head();
    });
  }
  // Only one async_write may run on the stream at a time. A size of 1 means nothing was in flight,
  // so this call starts writing; later frames wait and write() sends them in order. The front
  // string stays queued until its write is done, since the buffer points into it.
  void send(std::string frame) {
    out_.push_back(std::move(frame));
    if (out_.size() == 1) write();
  }
  // A failing read and a failing write can both end up here, so the second call must do nothing.
  // It reaches IotSimV0::closed, which locks mutex_, so it must not be called with that mutex
  // held.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
    sim_.closed(shared_from_this());
  }
  tcp::endpoint peer_;
  // Empty until this connection registers as a device.
  std::string device_id;
  std::set<std::string> subscribed;

 private:
  void read_head() {
    head_.resize(3);
    boost::asio::async_read(stream_, boost::asio::buffer(head_), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->close();
      // Low byte first: 0x2C, 0x01 reads as 300. A zero length is refused, as a frame needs a
      // header to name its target.
      const size_t n = static_cast<uint8_t>(self->head_[1]) | (static_cast<uint8_t>(self->head_[2]) << 8);
      if (n == 0) return self->close();
      self->header_.resize(n);
      boost::asio::async_read(self->stream_, boost::asio::buffer(self->header_), [self](auto ec2, size_t) {
        if (ec2) return self->close();
        iot::header h;
        if (!h.ParseFromString(self->header_) || h.body_length() > kMaxBody) return self->close();
        self->frame_ = IotV0Frame{};
        self->frame_.to = h.to();
        self->frame_.type = h.type();
        if (h.via_size() > 0 && h.via(0).size() >= 4) {
          const auto *p = reinterpret_cast<const uint8_t *>(h.via(0).data());
          self->frame_.has_index = true;
          // The top byte is widened to unsigned first, because shifting a value of 128 or more by
          // 24 would overflow int.
          self->frame_.index = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        }
        self->frame_.raw = self->head_ + self->header_;
        self->frame_.body.resize(h.body_length());
        // Without a body there is nothing to wait for, so the frame goes out at once.
        if (h.body_length() == 0) return self->dispatch();
        boost::asio::async_read(self->stream_, boost::asio::buffer(self->frame_.body), [self](auto ec3, size_t) {
          if (ec3) return self->close();
          self->dispatch();
        });
      });
    });
  }
  void dispatch() {
    frame_.raw += frame_.body;
    sim_.handle(shared_from_this(), std::move(frame_));
    // The next read starts only after handle has returned, so a connection's frames are handled in
    // order and one frame_ is enough.
    if (!closed_) read_head();
  }
  void write() {
    boost::asio::async_write(stream_, boost::asio::buffer(out_.front()), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->close();
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }

  IotSimV0 &sim_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  std::string head_, header_;
  IotV0Frame frame_;
  std::deque<std::string> out_;
  bool closed_ = false;
};

IotSimV0::IotSimV0(boost::asio::io_context &io, IotV0Options opts)
    : io_(io), opts_(std::move(opts)), tls_(boost::asio::ssl::context::tls_server), acceptor_(io) {}

IotSimV0::~IotSimV0() = default;

// Each step runs only if the one before it succeeded, and the first error returns false.
// Connections are taken only while the caller runs io_.
bool IotSimV0::start() {
  boost::system::error_code ec;
  tls_.use_certificate_chain_file(opts_.cert, ec);
  if (!ec) tls_.use_private_key_file(opts_.key, boost::asio::ssl::context::pem, ec);
  if (ec) return false;
  const tcp::endpoint ep(boost::asio::ip::make_address(opts_.listen, ec), opts_.port);
  if (ec) return false;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) return false;
  accept();
  return true;
}

// Each accepted socket arms the next accept; an error ends the loop. The count goes up before the
// TLS handshake, so connections that fail it are included.
void IotSimV0::accept() {
  acceptor_.async_accept([this](const boost::system::error_code &ec, tcp::socket s) {
    if (ec) return;
    auto c = std::make_shared<Conn>(*this, std::move(s));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.push_back(c);
      ++connections_;
    }
    c->start();
    accept();
  });
}

// A live device connection wins over the configured table, and an id found in neither is offline.
// Reads shared maps, so the caller must hold mutex_.
bool IotSimV0::is_online(const std::string &id) const {
  auto d = devices_.find(id);
  if (d != devices_.end() && !d->second.expired()) return true;
  auto f = opts_.online.find(id);
  return f != opts_.online.end() && f->second;
}

void IotSimV0::handle(const std::shared_ptr<Conn> &c, IotV0Frame &&f) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before any matching, so frames that no branch below recognises show up in frames()
  // too.
  frames_.push_back(f);
  if (f.to == "iot" && f.type == client_iot::HELLO) {
    ++hellos_;
    client_iot::Client2Iot::Hello hello;
    (void)hello.ParseFromString(f.body);
    // An expected sid of 0 turns the check off. With 7 expected, a client sending 3 is told 7,
    // while one sending 7 gets no reply.
    if (opts_.expect_sid != 0 && hello.sid() != opts_.expect_sid) {
      client_iot::Iot2Client::Hello want;
      want.set_sid(opts_.expect_sid);
      c->send(iot_v0_frame("iot", client_iot::HELLO, want.SerializeAsString()));
    }
  } else if (f.to == "iot" && f.type == client_iot::CONFIG) {
    client_iot::Iot2Client::Config config;
    config.set_turn_after_punch_time(opts_.turn_after_punch);
    c->send(iot_v0_frame("iot", client_iot::CONFIG, config.SerializeAsString()));
  } else if (f.to == "iot" && f.type == client_iot::HEARTBEAT) {
    c->send(iot_v0_frame("iot", client_iot::HEARTBEAT, {}));
  } else if (f.to == "iot" && f.type == client_iot::DEV_ONLINE_LIST) {
    client_iot::Client2Iot::DevOnlineList ask;
    (void)ask.ParseFromString(f.body);
    client_iot::Iot2Client::DevOnlineList answer;
    for (const auto &id : ask.iotid()) {
      if (is_online(id))
        answer.add_online(id);
      else
        answer.add_offline(id);
    }
    // Ids are only added, so a later request extends the subscription and does not replace it.
    for (const auto &id : ask.notify_iotid()) c->subscribed.insert(id);
    c->send(iot_v0_frame("iot", client_iot::DEV_ONLINE_LIST, answer.SerializeAsString(), f.index));
  } else if (f.to == "turn" && f.type == iot_turn::Client2Iot::TURN_REQ) {
    iot_turn::Client2Iot::TurnReq ask;
    if (!ask.ParseFromString(f.body)) return;
    iot_turn::TurnInfo info = opts_.turn;
    // The counter is shared with punch requests: if this gives turn-1, the next generated punch id
    // is punch-2.
    if (info.uuid().empty()) info.set_uuid("turn-" + std::to_string(++uuid_counter_));
    c->send(iot_v0_frame("turn", iot_turn::Iot2Client::TURN_INFO, info.SerializeAsString(), f.index));
    auto d = devices_.find(ask.iotid());
    // devices_ holds weak pointers, so a device whose connection is gone yields null and is
    // skipped.
    if (auto dev = d == devices_.end() ? nullptr : d->second.lock())
      dev->send(iot_v0_frame("turn", iot_turn::Iot2Client::TURN_INFO, info.SerializeAsString()));
  } else if (f.to == "punch" && f.type == iot_punch::Client2Iot::PUNCH_REQ) {
    iot_punch::Client2Iot::PunchReq ask;
    if (!ask.ParseFromString(f.body)) return;
    iot_punch::PunchRep rep = opts_.punch;
    if (rep.uuid().empty()) rep.set_uuid("punch-" + std::to_string(++uuid_counter_));
    if (auto dc = device_cands_.find(ask.iotid()); dc != device_cands_.end())
      for (const auto &e : dc->second.endpoint()) *rep.mutable_cand()->add_endpoint() = e;
    c->send(iot_v0_frame("punch", iot_punch::Iot2Client::PUNCH_REP, rep.SerializeAsString(), f.index));
    // Copied by value, so stamping the uuid leaves the configured candidates unchanged. Each goes
    // out as its own frame after the reply.
    for (auto cand : opts_.cands) {
      cand.set_uuid(rep.uuid());
      c->send(iot_v0_frame("punch", iot_punch::Iot2Client::CAND_REP, cand.SerializeAsString(), f.index));
    }
    auto d = devices_.find(ask.iotid());
    if (auto dev = d == devices_.end() ? nullptr : d->second.lock()) {
      // The device learns the client's candidates: what it sent, and its address as seen here.
      iot_punch::PunchRep to_dev = rep;
      // The copy keeps the uuid, so both sides share one punch id, but the device's own candidates
      // must go before the client's are filled in.
      to_dev.clear_cand();
      for (const auto &e : ask.cand().endpoint()) *to_dev.mutable_cand()->add_endpoint() = e;
      if (ask.cand().endpoint_size() > 0) {
        auto *seen = to_dev.mutable_cand()->add_endpoint();
        seen->set_ip(c->peer_.address().to_string());
        // The address comes from the TLS connection but the port from the client's first endpoint:
        // if that lists port 5000, the device is told 5000 and not the connection's port.
        seen->set_port(ask.cand().endpoint(0).port());
      }
      dev->send(iot_v0_frame("punch", iot_punch::Iot2Client::PUNCH_REP, to_dev.SerializeAsString()));
    }
  } else if (f.to == "punch" && f.type == 2 /* PUNCH_STATE */) {
    iot_punch::PunchState s;
    if (s.ParseFromString(f.body)) punch_states_.push_back(s);
  } else if (f.to == "turn" && f.type == 1 /* TURN_LOG */) {
    iot_turn::ReportLog r;
    if (r.ParseFromString(f.body)) turn_logs_.push_back(r);
  } else if (f.to == "dev" && f.type == kDevRegister) {
    client_iot::Client2Iot::DevInfo info;
    if (info.ParseFromString(f.body) && info.iotid_size() > 0) {
      c->device_id = info.iotid(0);
      // The latest registration takes over the id.
      devices_[c->device_id] = c;
      // push_state locks mutex_ itself, and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      push_state(info.iotid(0), true);
    }
  } else if (f.to == "dev" && f.type == kDevCandidate) {
    iot_punch::Candidate cand;
    // Ignored until the connection has registered. A new candidate replaces the old one, and it is
    // kept after the device disconnects.
    if (!c->device_id.empty() && cand.ParseFromString(f.body)) device_cands_[c->device_id] = cand;
  }
}

void IotSimV0::closed(const std::shared_ptr<Conn> &c) {
  std::string gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = c->device_id.empty() ? devices_.end() : devices_.find(c->device_id);
    // If a device reconnects before its old connection closes, the entry already points to the new
    // one; the old one must then neither erase it nor announce the device offline.
    if (d != devices_.end() && d->second.lock() == c) {
      devices_.erase(d);
      gone = c->device_id;
    }
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  }
  if (!gone.empty()) push_state(gone, false);
}

// Receivers are collected under the lock and served after it is released. Callers must not hold
// mutex_.
void IotSimV0::push_state(const std::string &id, bool online) {
  client_iot::Iot2Client::DevOnlineList change;
  if (online)
    change.add_online(id);
  else
    change.add_offline(id);
  const std::string frame = iot_v0_frame("iot", client_iot::DEV_ONLINE_LIST, change.SerializeAsString());
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &c : conns_)
      if (c->subscribed.count(id)) to.push_back(c);
  }
  for (auto &c : to) c->send(frame);
}

// Returns before the change is made; posting it keeps the sends on the io_ thread.
void IotSimV0::set_online(const std::string &id, bool online) {
  boost::asio::post(io_, [this, id, online] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opts_.online[id] = online;
    }
    push_state(id, online);
  });
}

// Affects HELLO frames handled after the posted change; clients already greeted are not told.
void IotSimV0::set_expect_sid(uint32_t sid) {
  boost::asio::post(io_, [this, sid] {
    std::lock_guard<std::mutex> lock(mutex_);
    opts_.expect_sid = sid;
  });
}

void IotSimV0::drop_all() {
  boost::asio::post(io_, [this] {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Works on a copy, because close() locks mutex_ and erases from conns_. The acceptor stays
      // open, so clients can connect again.
      all = conns_;
    }
    for (auto &c : all) c->close();
  });
}

std::vector<IotV0Frame> IotSimV0::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// Holds only the reports that parsed; the raw frames of the others are still in frames().
std::vector<iot_punch::PunchState> IotSimV0::punch_states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return punch_states_;
}

std::vector<iot_turn::ReportLog> IotSimV0::turn_logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return turn_logs_;
}

// Counts connections accepted so far, not those open now.
int IotSimV0::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int IotSimV0::hellos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hellos_;
}

}  // namespace p2psim
