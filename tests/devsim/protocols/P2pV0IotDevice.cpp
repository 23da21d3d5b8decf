/*
 * Keeps one device online at a v0 IoT server. V0IotDeviceEnd owns the TLS context, the retry timer
 * and the counters, and makes a Link for each connection attempt. A Link resolves, connects and
 * handshakes in a chain of completions, registers, and then runs a read loop, a write queue and a
 * heart beat timer. An error in the chain, a read or a write leads to Link::end(), which tells the
 * owner once, and the owner's ended() schedules the next connect().
 */
#include "P2pV0IotDevice.h"

#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <iot.pb.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <deque>

#include "v0/proto/message_head.h"

namespace devsim {

using tcp = boost::asio::ip::tcp;

namespace {
constexpr uint32_t kDevRegister = 1;
constexpr uint32_t kDevCandidate = 2;

// Packs a header, with a body when one is given. A packing failure comes back as an empty string,
// which Link::send() drops.
std::string frame(const std::string& to, uint32_t type, const google::protobuf::MessageLite* body) {
  iot::header h;
  h.set_to(to);
  h.set_type(type);
  std::string out;
  const int r = body ? wz_p2p::packer_msg(out, wz_p2p::kFrameIot, h, *body)
                     : wz_p2p::packer_msg(out, wz_p2p::kFrameIot, &h, nullptr);
  return r == 0 ? out : std::string();
}
}  // namespace

// One connection, used once. Each completion handler captures a shared pointer to the link, so it
// outlives the owner's link_.reset() until its last handler has run.
class V0IotDeviceEnd::Link : public std::enable_shared_from_this<Link> {
 public:
  // Holds the owner weakly: a stopped owner may go while completions of the link are pending.
  explicit Link(V0IotDeviceEnd& owner)
      : owner_(owner.weak_from_this()), config_(owner.config_), resolver_(owner.io_), stream_(owner.io_, owner.tls_),
        beat_(owner.io_) {}
  void start() {
    // The SNI name goes into the client's first handshake message, so it has to be set before
    // async_handshake.
    SSL_set_tlsext_host_name(stream_.native_handle(), config_.host.c_str());
    stream_.set_verify_callback(boost::asio::ssl::host_name_verification(config_.host));
    resolver_.async_resolve(config_.host, std::to_string(config_.port),
                            [self = shared_from_this()](auto ec, tcp::resolver::results_type r) {
                              // The error alone isn't enough: a step may already have completed
                              // successfully when close() runs, and done_ then stops the chain.
                              if (ec || self->done_) return self->end();
                              boost::asio::async_connect(self->stream_.next_layer(), r, [self](auto ec2, auto) {
                                if (ec2 || self->done_) return self->end();
                                self->stream_.async_handshake(boost::asio::ssl::stream_base::client,
                                                              [self](auto ec3) {
                                                                if (ec3 || self->done_) return self->end();
                                                                self->registered();
                                                              });
                              });
                            });
  }
  // Called by the owner's stop() and by end(), possibly twice or before the socket is connected;
  // the error_code overloads keep that from throwing.
  void close() {
    done_ = true;
    boost::system::error_code ignored;
    beat_.cancel();
    resolver_.cancel();
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
  }

 private:
  // The registration is queued before the candidate, and the queue keeps that order on the wire.
  void registered() {
    client_iot::Client2Iot::DevInfo info;
    info.add_iotid(config_.id);
    send(frame("dev", kDevRegister, &info));
    if (config_.candidate.endpoint_size() > 0) send(frame("dev", kDevCandidate, &config_.candidate));
    if (auto o = owner_.lock()) ++o->record_.connects;
    arm_beat();
    read();
  }
  // The timer is one-shot, so each beat arms the next. It doesn't wait for the server's answer;
  // dispatch() only counts answers.
  void arm_beat() {
    beat_.expires_after(config_.heart_beat);
    beat_.async_wait([self = shared_from_this()](auto ec) {
      if (ec || self->done_) return;
      self->send(frame("iot", client_iot::HEARTBEAT, nullptr));
      self->arm_beat();
    });
  }
  void send(std::string f) {
    if (f.empty()) return;
    out_.push_back(std::move(f));
    // A size of 1 means the queue was empty and no write is running. With more, the running
    // write's handler sends this frame in its turn, so two async_writes never overlap on the
    // stream.
    if (out_.size() == 1) write();
  }
  void write() {
    boost::asio::async_write(stream_, boost::asio::buffer(out_.front()), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->end();
      // The frame is popped only now because the write used its bytes in place; push_back on a
      // deque leaves the front element where it is.
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }
  void read() {
    // Erasing consumed bytes shrinks in_, so room is added when less than 4096 bytes are free:
    // with used_ at 100 and a size of 4000, it grows to 65636.
    if (in_.size() - used_ < 4096) in_.resize(used_ + 65536);
    stream_.async_read_some(boost::asio::buffer(&in_[used_], in_.size() - used_),
                            [self = shared_from_this()](auto ec, size_t n) {
                              if (ec || self->done_) return self->end();
                              self->used_ += n;
                              size_t consumed = 0;
                              const int r = self->reader_.unpack(reinterpret_cast<const uint8_t*>(self->in_.data()),
                                                                 self->used_, &consumed,
                                                                 [self](const auto& h, const uint8_t* b, size_t len) {
                                                                   return self->dispatch(h, b, len);
                                                                 });
                              if (r != 0) return self->end();
                              // Bytes the reader didn't consume move to the front, and the next
                              // read appends to them at used_.
                              self->in_.erase(0, consumed);
                              self->used_ -= consumed;
                              self->read();
                            });
  }
  // Routes by the header's "to" and type together; other frames are ignored. body points into in_,
  // so it is parsed here, before read() erases the consumed bytes.
  int dispatch(const wz_p2p::wz_iot_header& h, const uint8_t* body, size_t len) {
    if (h.to == "iot" && h.type == client_iot::HEARTBEAT) {
      if (auto o = owner_.lock()) ++o->record_.heart_beats;
    } else if (h.to == "punch" && h.type == iot_punch::Iot2Client::PUNCH_REP) {
      iot_punch::PunchRep rep;
      if (!rep.ParseFromArray(body, static_cast<int>(len))) return -1;
      if (auto o = owner_.lock()) ++o->record_.punches;
      if (config_.on_punch) config_.on_punch(std::move(rep));
    } else if (h.to == "turn" && h.type == iot_turn::Iot2Client::TURN_INFO) {
      iot_turn::TurnInfo info;
      if (!info.ParseFromArray(body, static_cast<int>(len))) return -1;
      if (auto o = owner_.lock()) ++o->record_.turns;
      if (config_.on_turn) config_.on_turn(std::move(info));
    }
    return 0;
  }
  void end() {
    // A read and a write can both fail for one connection; the owner must hear of it once.
    if (ended_) return;
    ended_ = true;
    close();
    if (auto o = owner_.lock()) o->ended();
  }

  std::weak_ptr<V0IotDeviceEnd> owner_;
  V0IotDeviceEnd::Config config_;
  tcp::resolver resolver_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  boost::asio::steady_timer beat_;
  std::deque<std::string> out_;
  std::string in_;
  // Bytes of in_ that hold received data; the rest of in_ is free room.
  size_t used_ = 0;
  wz_p2p::iot_unpacker reader_;
  bool done_ = false;
  bool ended_ = false;
};

V0IotDeviceEnd::V0IotDeviceEnd(boost::asio::io_context& io, Config c)
    : io_(io), config_(std::move(c)), tls_(boost::asio::ssl::context::tls_client), retry_(io) {
  boost::system::error_code ec;
  tls_.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (!config_.ca_file.empty())
    tls_.load_verify_file(config_.ca_file, ec);
  else
    tls_.set_default_verify_paths(ec);
}

V0IotDeviceEnd::~V0IotDeviceEnd() = default;

// The object must be held by a shared_ptr: Link takes a weak pointer to it and ended() calls
// shared_from_this().
void V0IotDeviceEnd::start() {
  stopped_ = false;
  connect();
}

void V0IotDeviceEnd::connect() {
  if (stopped_) return;
  // A fresh Link for each attempt, since an SSL stream can't be relied on for a second session.
  link_ = std::make_shared<Link>(*this);
  link_->start();
}

void V0IotDeviceEnd::ended() {
  if (stopped_) return;
  retry_.expires_after(std::chrono::milliseconds(500));
  retry_.async_wait([self = shared_from_this()](auto ec) {
    if (!ec) self->connect();
  });
}

void V0IotDeviceEnd::stop() {
  // Set before the cancel: a retry handler that is already queued still runs without an error, and
  // connect() then returns at once.
  stopped_ = true;
  retry_.cancel();
  if (link_) link_->close();
  link_.reset();
}

}  // namespace devsim
