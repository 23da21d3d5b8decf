// "echo": the smallest protocol, and the example to copy. Every device listens on its own
// address, UDP port echo.port (default 7007), and answers a datagram with "<serial> <datagram>".
// Honours drop, duplicate, delay and wrong-source.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>

#include "../Protocol.h"

namespace devsim {
namespace {

using boost::asio::ip::udp;

// Runs one receive loop per device socket: receive waits for a datagram, answer replies, and
// receive is armed again.
class EchoProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    ctx_ = &ctx;
    const auto port = static_cast<uint16_t>(ctx.options.settingInt("echo.port", 7007));
    for (const auto& d : ctx.devices.snapshot()) {
      auto s = std::make_shared<Socket>(ctx.io);
      boost::system::error_code ec;
      s->sock.open(udp::v4(), ec);
      // Binding to the device's own address lets all devices share one port and makes replies come
      // from that address. The host must already hold the address, or start fails.
      if (!ec) s->sock.bind({boost::asio::ip::make_address_v4(d.ipv4), port}, ec);
      if (ec) {
        ctx.log.info("echo: bind %s:%u: %s", d.net.ip.c_str(), port, ec.message().c_str());
        return false;
      }
      s->index = d.index;
      sockets_.push_back(s);
      receive(s);
    }
    return true;
  }

  void stop() override {
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      // Closing ends the pending receive with an error, so its handler returns without arming
      // another. The handler's shared_ptr keeps the Socket alive until then.
      s->sock.close(ec);
    }
    sockets_.clear();
  }

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& io) : sock(io) {}
    udp::socket sock;
    uint32_t index = 0;
    std::array<char, 1500> buf{};
    udp::endpoint from;
  };

  void receive(const std::shared_ptr<Socket>& s) {
    s->sock.async_receive_from(boost::asio::buffer(s->buf), s->from,
                               [this, s](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return;
                                 answer(s, std::string(s->buf.data(), n));
                                 // Armed only after answer has returned, because buf and from are
                                 // reused by the next datagram.
                                 receive(s);
                               });
  }

  void answer(const std::shared_ptr<Socket>& s, const std::string& in) {
    const Misbehaviour& m = ctx_->misbehaviour;
    if (m.applies(Fault::Drop, s->index)) return;
    auto dev = ctx_->devices.get(s->index);
    if (!dev) return;
    auto reply = std::make_shared<std::string>(dev->serial + " " + in);
    const int copies = m.applies(Fault::Duplicate, s->index) ? 2 : 1;
    // The wrong source is the neighbouring device's socket.
    auto via = s;
    // With three sockets, index 2 replies through (2 + 1) % 3 = 0. A lone socket has no neighbour,
    // so the fault changes nothing.
    if (m.applies(Fault::WrongSource, s->index) && sockets_.size() > 1)
      via = sockets_[(s->index + 1) % sockets_.size()];
    // Copied, since a delayed send may run after the next datagram has overwritten from.
    auto to = s->from;
    auto send = [via, reply, to, copies] {
      for (int i = 0; i < copies; ++i) {
        boost::system::error_code ec;
        via->sock.send_to(boost::asio::buffer(*reply), to, 0, ec);
      }
    };
    // The delay holds back the whole reply, so duplicates leave together afterwards; a delayMs of
    // 0 sends at once.
    if (m.applies(Fault::Delay, s->index) && m.delayMs) {
      auto t = std::make_shared<boost::asio::steady_timer>(ctx_->io,
                                                           std::chrono::milliseconds(m.delayMs));
      // The handler holds its own timer, which would otherwise be destroyed on return and cancel
      // the wait.
      t->async_wait([t, send](const boost::system::error_code& ec) {
        if (!ec) send();
      });
    } else {
      send();
    }
  }

  Context* ctx_ = nullptr;
  std::vector<std::shared_ptr<Socket>> sockets_;
};

}  // namespace

DEVSIM_PROTOCOL(EchoProtocol, "echo", "UDP echo per device (example protocol)")

}  // namespace devsim
