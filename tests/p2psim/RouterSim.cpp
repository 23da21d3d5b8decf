/*
 * Plays a router that takes framed JSON requests over TLS or plain TCP and answers them from the
 * scripted options. A Connection collects chunks in in_, parse() cuts out whole frames, and
 * handle() records each one and queues the replies that write() sends in order. Pending handlers
 * keep a Connection alive; when none is left it is destroyed and its socket closes. The count of
 * open connections is shared by pointer, so a late destructor can still lower it.
 */
#include "RouterSim.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <deque>
#include <fstream>
#include <iostream>

namespace p2psim {

using tcp = boost::asio::ip::tcp;

namespace {

// The first two bytes stay zero, then come the JSON length in two bytes and the body length in
// four, low byte first: lengths 300 and 5 give 2C 01 05 00 00 00.
std::string head_bytes(uint16_t json_len, uint32_t body_len) {
  std::string h(8, '\0');
  h[2] = static_cast<char>(json_len & 0xFF);
  h[3] = static_cast<char>(json_len >> 8);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((body_len >> (8 * i)) & 0xFF);
  return h;
}

std::string compact(const Json::Value &v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

std::string frame(const Json::Value &head, const std::string &body) {
  const std::string h = compact(head);
  // The head's length field has 16 bits, so the compact JSON head must stay below 65536 bytes.
  return head_bytes(static_cast<uint16_t>(h.size()), static_cast<uint32_t>(body.size())) + h + body;
}

}  // namespace

class RouterSim::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket moves into exactly one of tls_ and plain_, and every later read or write picks the
  // stream by testing tls_. The count rises here, so connections still waiting for the delay or
  // the handshake are included.
  Connection(RouterSim &sim, tcp::socket sock) : sim_(sim), open_(sim.open_) {
    ++*open_;
    if (sim.tls_)
      tls_ = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(std::move(sock), *sim.tls_);
    else
      plain_ = std::make_unique<tcp::socket>(std::move(sock));
  }

  ~Connection() { --*open_; }

  void start() {
    if (sim_.opts_.accept_delay_ms <= 0) {
      serve();
      return;
    }
    delay_ = std::make_unique<boost::asio::steady_timer>(sim_.io_, std::chrono::milliseconds(sim_.opts_.accept_delay_ms));
    delay_->async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
      if (!ec) self->serve();
    });
  }

 private:
  void serve() {
    if (tls_)
      tls_->async_handshake(boost::asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code &ec) {
                              if (!ec) self->read();
                            });
    else
      read();
  }

  template <typename F>
  void read_some(F f) {
    auto b = boost::asio::buffer(chunk_);
    if (tls_)
      tls_->async_read_some(b, f);
    else
      plain_->async_read_some(b, f);
  }

  void read() {
    read_some([self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
      if (ec) return;
      self->in_.append(self->chunk_, n);
      // On false no new read is started. Replies already queued still go out, because the write
      // handler holds its own reference.
      if (!self->parse()) return;
      self->read();
    });
  }

  // Handles every whole frame; false when the connection is to end.
  bool parse() {
    while (in_.size() >= 8) {
      const auto *p = reinterpret_cast<const unsigned char *>(in_.data());
      const size_t json_len = p[2] | (p[3] << 8);
      // The top byte is widened first, since shifting a value of 128 or more by 24 would overflow
      // an int. Lengths 300 and 5 make a total of 313.
      const size_t body_len = p[4] | (p[5] << 8) | (p[6] << 16) | (size_t(p[7]) << 24);
      const size_t total = 8 + json_len + body_len;
      if (total > 0xFFFFFF) return false;
      // A partial frame stays in in_ until the next chunk completes it.
      if (in_.size() < total) return true;
      const std::string head = in_.substr(8, json_len), body = in_.substr(8 + json_len, body_len);
      in_.erase(0, total);
      if (!handle(head, body)) return false;
    }
    return true;
  }

  bool handle(const std::string &head_text, const std::string &body) {
    // A bare 8-byte head is a heartbeat and is answered with the same empty frame.
    if (head_text.empty() && body.empty()) {
      sim_.record("heartbeat");
      send(head_bytes(0, 0));
      return true;
    }
    Json::Value head;
    Json::Reader().parse(head_text, head);
    // isObject() comes first because jsoncpp throws on access by name to a value such as an array.
    // A head that is no object gives an empty msg and sequence 0.
    const std::string msg = head.isObject() ? head.get("msg", "").asString() : "";
    uint32_t seq = 0;
    if (head.isObject() && head["via"].isArray() && !head["via"].empty() && head["via"][0].isUInt())
      seq = head["via"][0].asUInt();
    const std::string did = head.isObject() ? head.get("did", "").asString() : "";
    Json::Value b;
    Json::Reader().parse(body, b);
    sim_.record(msg + " seq=" + std::to_string(seq) + " did=" + did + " body=" + compact(b));
    if (msg == "/usr/sub_dev_state") {
      Json::Value states(Json::arrayValue);
      for (const auto &id : b["did"]) {
        auto it = sim_.opts_.online.find(id.asString());
        // Ids without a scripted state are left out, and when none is known nothing is pushed.
        // With just "a" set to 1, asking for "a" and "b" yields one entry, for "a".
        if (it == sim_.opts_.online.end()) continue;
        Json::Value e;
        e["did"] = id.asString();
        e["online"] = it->second;
        states.append(e);
      }
      Json::Value h;
      h["msg"] = "/usr/sub_dev_state";
      h["act"] = "req";
      h["ret"] = "ok";
      if (!states.empty()) send(frame(h, compact(states)));
      return true;
    }
    // Heartbeats and subscriptions have returned by now, so they are answered normally whatever
    // the fault is.
    const std::string &fault = sim_.opts_.fault;
    if (fault == "drop") return false;
    if (fault == "no_reply") return true;
    if (fault == "oversize") {
      // The announced total is 8 + 0xFFFFF8 = 0x1000000, one more than the limit parse() applies.
      // The head goes out without any body.
      send(head_bytes(0, 0xFFFFFF - 8 + 1));
      return true;
    }
    Json::Value h;
    h["msg"] = msg;
    h["act"] = "rsp";
    h["ret"] = "ok";
    // The client's sequence comes back in "via"; under "wrong_seq" a request with 7 is answered
    // with 1007.
    h["via"].append(fault == "wrong_seq" ? seq + 1000 : seq);
    std::string reply = "{}";
    if (msg == "/iot/p2p/punch") reply = sim_.opts_.punch_body;
    if (msg == "/iot/p2p/relay") reply = sim_.opts_.relay_body;
    send(frame(h, reply));
    // It reuses the head, "via" included, so both replies name the same request, and the queue
    // keeps them in order.
    if (msg == "/iot/p2p/punch") send(frame(h, sim_.opts_.punch_second));  // the punch's second reply
    return true;
  }

  void send(std::string bytes) {
    out_.push_back(std::move(bytes));
    // One write runs at a time; a size of 1 means none was running. The front string is the
    // write's buffer and is popped when that write has ended.
    if (out_.size() == 1) write();
  }

  void write() {
    auto done = [self = shared_from_this()](const boost::system::error_code &ec, size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    };
    auto b = boost::asio::buffer(out_.front());
    if (tls_)
      boost::asio::async_write(*tls_, b, done);
    else
      boost::asio::async_write(*plain_, b, done);
  }

  RouterSim &sim_;
  std::shared_ptr<std::atomic<int>> open_;
  std::unique_ptr<boost::asio::steady_timer> delay_;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls_;
  std::unique_ptr<tcp::socket> plain_;
  char chunk_[16384];
  std::string in_;
  std::deque<std::string> out_;
};

RouterSim::RouterSim(boost::asio::io_context &io, RouterOptions opts)
    : io_(io), opts_(std::move(opts)), acceptor_(io) {}

RouterSim::~RouterSim() = default;

bool RouterSim::start() {
  boost::system::error_code ec;
  // With either file missing from the options tls_ stays null, and every connection then speaks
  // plain TCP.
  if (!opts_.cert.empty() && !opts_.key.empty()) {
    tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(opts_.cert, ec);
    if (!ec) tls_->use_private_key_file(opts_.key, boost::asio::ssl::context::pem, ec);
    if (ec) return false;
  }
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

uint16_t RouterSim::port() const {
  boost::system::error_code ec;
  // The error_code overload does not throw: without an open acceptor it gives a default endpoint,
  // so the port is 0.
  return acceptor_.local_endpoint(ec).port();
}

void RouterSim::accept() {
  acceptor_.async_accept([this](const boost::system::error_code &ec, tcp::socket sock) {
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(sock))->start();
    accept();
  });
}

void RouterSim::record(const std::string &line) {
  if (opts_.record.empty()) return;
  std::lock_guard<std::mutex> lock(record_mutex_);
  // The file is opened for each line and closed at once, which flushes the line so that a reader
  // sees it straight away.
  std::ofstream(opts_.record, std::ios::app) << line << "\n";
}

}  // namespace p2psim
