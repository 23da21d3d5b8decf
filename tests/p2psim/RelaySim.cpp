/*
 * Pairs TCP connections that present the same 64-bit random, then relays framed messages between
 * them. Each Conn gathers bytes in in_, and consume() cuts them into messages of a type byte, a
 * four-byte length (low byte first) and a body. Until a Conn has a peer, handle() acts on the two
 * registering messages and hands the random to registered(), which links both sides by weak
 * pointers. Nothing here is locked, so all handlers must run one at a time.
 */
#include "RelaySim.h"

#include <boost/asio/write.hpp>
#include <deque>

namespace p2psim {
namespace {
using tcp = boost::asio::ip::tcp;
// Reads n bytes, lowest first: 02 01 gives 258. n may be at most 8.
uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
}  // namespace

class RelaySim::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(RelaySim &sim, tcp::socket s) : sim_(sim), s_(std::move(s)) {}
  void start() { read(); }
  void write(std::vector<uint8_t> b) {
    // Two async_write calls must not overlap on one socket, so a size of 1 means nothing was in
    // flight and sending has to be started. A deque keeps the front element in place while others
    // are pushed, which the running write relies on.
    out_.push_back(std::move(b));
    if (out_.size() == 1)
      flush();
  }
  // The peer ended: what is still queued for this side goes out first, then it closes too.
  void close_after_flush() {
    // An empty queue means no write is running whose handler could do the closing later.
    if (out_.empty())
      return close();
    closing_ = true;
  }
  void close() {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }
  std::weak_ptr<Conn> peer;
  bool device = false;
  bool tell_pairing = false;  // a device that wants the client's verify request on pairing
  uint16_t flags = 0;
  std::vector<uint8_t> verify;

 private:
  void flush() {
    auto self = shared_from_this();
    boost::asio::async_write(s_, boost::asio::buffer(out_.front()), [self](const boost::system::error_code &ec, size_t) {
      if (ec)
        return;
      self->out_.pop_front();
      if (!self->out_.empty())
        self->flush();
      else if (self->closing_)
        self->close();
    });
  }
  void read() {
    auto self = shared_from_this();
    s_.async_read_some(boost::asio::buffer(tmp_), [self](const boost::system::error_code &ec, size_t n) {
      if (ec) {
        if (auto p = self->peer.lock())
          p->close_after_flush();
        return;
      }
      self->in_.insert(self->in_.end(), self->tmp_.begin(), self->tmp_.begin() + n);
      self->consume();
      self->read();
    });
  }
  void consume() {
    auto p = peer.lock();
    if (p && device) {
      // A paired device's whole messages go to the client as they are, in one write; a partial
      // one waits, so a reply of the relay's own (heartbeat, end) never lands inside a message.
      size_t whole = 0;
      while (in_.size() - whole >= 5) {
        // With 12 bytes buffered, a first message of length 2 takes 7; a second of length 3 needs
        // 8 but has 5, so 7 bytes are forwarded and 5 wait. The 64-bit sum cannot wrap for a
        // length near the 32-bit limit.
        const uint64_t total = le(in_.data() + whole + 1, 4) + 5;
        if (total >= 16777216) {
          close();
          return;
        }
        if (in_.size() - whole < total)
          break;
        whole += static_cast<size_t>(total);
      }
      if (whole == 0)
        return;
      p->write(std::vector<uint8_t>(in_.begin(), in_.begin() + static_cast<long>(whole)));
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(whole));
      return;
    }
    while (in_.size() >= 5) {
      const uint64_t total = le(in_.data() + 1, 4) + 5;
      if (total >= 16777216) {
        close();
        return;
      }
      if (in_.size() < total)
        return;
      std::vector<uint8_t> msg(in_.begin(), in_.begin() + static_cast<long>(total));
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
      handle(std::move(msg));
      // The message just handled may have paired this device. What is left in in_ must then take
      // the batching path above, which a fresh consume() chooses.
      if (device && peer.lock()) {
        consume();
        return;
      }
    }
  }
  void handle(std::vector<uint8_t> msg) {
    const uint8_t type = msg[0];
    auto p = peer.lock();
    if (!p) {
      // The random fills bytes 14 to 21, hence the minimum of 22. The whole message is kept
      // because registered() may pass it on to the device.
      if (type == 101 && msg.size() >= 22 && msg[5] == 67) {
        verify = msg;
        sim_.registered(shared_from_this(), false, le(msg.data() + 14, 8));
      } else if (type == RelaySim::kDeviceRegister && msg.size() >= 15) {
        flags = static_cast<uint16_t>(le(msg.data() + 13, 2));
        // The options byte may be absent; a 15-byte registration asks for no notice.
        tell_pairing = msg.size() >= 16 && (msg[15] & 1) != 0;
        sim_.registered(shared_from_this(), true, le(msg.data() + 5, 8));
      }
      return;
    }
    // Just clients get here, since consume() forwards a paired device's messages without calling
    // handle().
    if (type == 100) {
      write({100, 0, 0, 0, 0});
    } else if (type == 11) {
      ++sim_.end_requests_;
      write({13, 0, 0, 0, 0});
    } else {
      p->write(std::move(msg));
    }
  }

  RelaySim &sim_;
  tcp::socket s_;
  std::vector<uint8_t> tmp_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> in_;
  std::deque<std::vector<uint8_t>> out_;
  bool closing_ = false;
};

RelaySim::RelaySim(boost::asio::io_context &io, const boost::asio::ip::address &bind, uint16_t port)
    : io_(io), acceptor_(io, tcp::endpoint(bind, port)) {
  accept();
}

RelaySim::~RelaySim() {
  boost::system::error_code ec;
  // Closing the sockets makes pending operations finish with an error, so their handlers start
  // nothing new.
  acceptor_.close(ec);
  for (auto &c : conns_) c->close();
}

void RelaySim::accept() {
  acceptor_.async_accept([this](const boost::system::error_code &ec, tcp::socket s) {
    if (ec)
      return;
    auto c = std::make_shared<Conn>(*this, std::move(s));
    conns_.push_back(c);
    c->start();
    accept();
  });
}

void RelaySim::registered(const std::shared_ptr<Conn> &c, bool device, uint64_t random) {
  c->device = device;
  (device ? devices_ : clients_)[random] = c;
  // Looking up the side that has not come yet leaves an empty weak pointer, whose lock() is null.
  // Either side may therefore register first; once paired, both entries go and the random can be
  // used again.
  auto cl = clients_[random].lock();
  auto dv = devices_[random].lock();
  if (!cl || !dv)
    return;
  clients_.erase(random);
  devices_.erase(random);
  cl->peer = dv;
  dv->peer = cl;
  ++pairs_;
  // The flags go low byte first, so 0x0102 is sent as 02 01. This is queued before the device's
  // consume() can run again, so the client gets it ahead of relayed data.
  cl->write({102, 2, 0, 0, 0, static_cast<uint8_t>(dv->flags & 0xFF), static_cast<uint8_t>(dv->flags >> 8)});
  if (dv->tell_pairing)
    dv->write(cl->verify);
}

}  // namespace p2psim
