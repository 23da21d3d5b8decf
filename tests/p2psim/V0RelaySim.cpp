/*
 * Each accepted socket becomes a Conn that collects bytes until its opening frame is complete,
 * then registers under a key with the sim. registered() either joins it to a live waiter from the
 * opposite map or files it there to wait. After that each Conn's read handler writes straight to
 * its peer. The sim and the peers hold only weak pointers; the pending read and write handlers
 * keep a Conn alive. Nothing is locked, so all of it relies on one I/O thread.
 */
#include "V0RelaySim.h"

#include <boost/asio/write.hpp>

#include <client_turn.pb.h>

#include <deque>

namespace p2psim {
namespace {
using tcp = boost::asio::ip::tcp;
constexpr uint8_t kTurnUp = 5, kTurnDown = 6;

std::string frame(uint8_t type, const std::string& msg) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(msg.size() & 0xFF));
  f.push_back(static_cast<char>(msg.size() >> 8));
  return f + msg;
}
}  // namespace

class V0RelaySim::Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Reading can't begin in the constructor, because shared_from_this() needs the owning shared_ptr
  // to exist; start() is called after make_shared.
  Conn(V0RelaySim& sim, tcp::socket s) : sim_(sim), s_(std::move(s)) {}
  void start() { read(); }
  void write(std::string b) {
    if (b.empty() || closed_) return;
    out_.push_back(std::move(b));
    // A size of one means no write is in flight. Otherwise the running flush() picks up the new
    // entry when its own is done, so writes never overlap. The front stays queued until then
    // because the buffer points into it.
    if (out_.size() == 1) flush();
  }
  void close() {
    if (closed_) return;
    // Set before the peer is closed: the peer closes this side in turn, and the flag ends that
    // recursion.
    closed_ = true;
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
    if (auto p = peer_.lock()) p->close();
  }
  void pair_with(const std::shared_ptr<Conn>& p) {
    peer_ = p;
    client_turn::Turn2Client m;
    // Touching the field marks it as present, which is all this message carries.
    m.mutable_pair();
    write(frame(kTurnDown, m.SerializeAsString()));
    // Bytes that came behind the opening go on at once.
    if (!in_.empty()) p->write(std::exchange(in_, {}));
  }

 private:
  void flush() {
    auto self = shared_from_this();
    boost::asio::async_write(s_, boost::asio::buffer(out_.front()), [self](const boost::system::error_code& ec, size_t) {
      if (ec) return self->close();
      self->out_.pop_front();
      if (!self->out_.empty()) self->flush();
    });
  }
  void read() {
    auto self = shared_from_this();
    s_.async_read_some(boost::asio::buffer(tmp_), [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return self->close();
      if (auto p = self->peer_.lock()) {
        p->write(std::string(self->tmp_.data(), n));
      } else {
        self->in_.append(self->tmp_.data(), n);
        // Once registered but not yet paired, further bytes just gather in in_ until pair_with()
        // passes them on.
        if (!self->registered_ && !self->opening()) return self->close();
      }
      self->read();
    });
  }
  // Reads the opening frame once it is complete; false for anything that is not one.
  bool opening() {
    // True here means "not complete yet": the connection stays open and the next read tries again.
    if (in_.size() < 3) return true;
    const uint8_t type = static_cast<uint8_t>(in_[0]);
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign into the length.
    const size_t n = static_cast<uint8_t>(in_[1]) | static_cast<size_t>(static_cast<uint8_t>(in_[2])) << 8;
    if (n == 0 || (type != kTurnUp && type != V0RelaySim::kDeviceRegister)) return ++sim_.refused_, false;
    if (in_.size() < 3 + n) return true;
    client_turn::Client2Turn m;
    if (!m.ParseFromArray(in_.data() + 3, static_cast<int>(n)) || !m.has_pair()) return ++sim_.refused_, false;
    if (type == kTurnUp) sim_.client_openings_.push_back(in_.substr(0, 3 + n));
    // Only the opening is removed, and before registering, since pair_with() forwards whatever is
    // left in in_.
    in_.erase(0, 3 + n);
    registered_ = true;
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" give different
    // keys.
    sim_.registered(shared_from_this(), type != kTurnUp, m.pair().p2pid() + '\0' + m.pair().uuid());
    return true;
  }

  V0RelaySim& sim_;
  tcp::socket s_;
  std::vector<char> tmp_ = std::vector<char>(65536);
  std::string in_;
  std::deque<std::string> out_;
  std::weak_ptr<Conn> peer_;
  bool registered_ = false;
  bool closed_ = false;
};

V0RelaySim::V0RelaySim(boost::asio::io_context& io, const boost::asio::ip::address& bind, uint16_t port)
    : acceptor_(io, tcp::endpoint(bind, port)) {
  accept();
}

V0RelaySim::~V0RelaySim() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& w : conns_)
    if (auto c = w.lock()) c->close();
}

void V0RelaySim::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
    if (ec) return;
    auto c = std::make_shared<Conn>(*this, std::move(s));
    conns_.push_back(c);
    c->start();
    accept();
  });
}

void V0RelaySim::registered(const std::shared_ptr<Conn>& c, bool device, const std::string& key) {
  auto& others = device ? clients_ : devices_;
  // Waiters whose connection is gone are erased on the way. The live one found leaves the map
  // before pairing, so a third connection with the same key has to wait for a new partner.
  for (auto it = others.find(key); it != others.end() && it->first == key; it = others.erase(it)) {
    if (auto o = it->second.lock()) {
      others.erase(it);
      c->pair_with(o);
      o->pair_with(c);
      ++pairs_;
      return;
    }
  }
  (device ? devices_ : clients_).emplace(key, c);
}

}  // namespace p2psim
