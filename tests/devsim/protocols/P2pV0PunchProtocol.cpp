// "p2pv0punch": the punching side of a v0 P2P device (the first device of the table). It
// announces the punch uuid to the v0 STUN server (p2psim's StunV0Sim, sim-only frame 0xD2), and
// once the server names the client's endpoint it sends Nulls there (frame 15) to open its own
// NAT; every Syn (frame 13) with the uuid is answered with a SynAck listing the device's
// protocols, heart beats are answered. Pseudo-TCP v0 segments from the peer (frame 14, after an
// optional PtcpSyn) feed a v0 multiplexer; each channel the client opens starts with a type-0
// Protocol frame and is then bridged to the device's web port over TCP; segments go back as
// frame 16.
//
// Settings: p2pv0punch.stun (IPv4:port of the STUN server; the protocol stays off without it),
// p2pv0punch.uuid, p2pv0punch.protocols ("http", comma separated), p2pv0punch.null_ms (200).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <client_device.pb.h>
#include <client_stun.pb.h>

#include <deque>
#include <map>
#include <memory>
#include <sstream>

#include "../Protocol.h"
#include "v0/ptcp/ptcp_io.h"

namespace devsim {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using wz_ptcp_v0::ptcp_state;

// Layout: type byte, the length of first as 16 bits little endian, first, second. A first of 300
// bytes gives the length bytes 0x2C 0x01. second carries no length here, so it runs to the end of
// the datagram, and first must stay below 65536 bytes.
std::string frame(uint8_t type, const std::string& first, const std::string& second) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(first.size() & 0xFF));
  f.push_back(static_cast<char>(first.size() >> 8));
  return f + first + second;
}

// One channel bridged to the device's web port.
struct Bridge : std::enable_shared_from_this<Bridge> {
  uint32_t conv = 0;
  std::string head;          // channel bytes until the Protocol frame is complete
  bool protocol_read = false;
  // Null until the Protocol frame has been read and connect_web() runs, so closing code checks it.
  std::unique_ptr<tcp::socket> sock;
  bool tcp_connected = false;
  std::string to_tcp;        // channel bytes waiting for the TCP connection
  bool tcp_writing = false;
  // Chunks from the web port in order. The front one stays here while channel_busy is set; an
  // empty string marks the end of the response.
  std::deque<std::string> to_channel;
  bool channel_busy = false;  // a buffer is with the multiplexer until WRITEABLE
  bool closed = false;
  std::array<char, 16384> rbuf{};
};

// One UDP socket carries everything: registration at the STUN server, punching and the pseudo-TCP
// segments. tick() drives what the device sends unasked, handle() sorts what arrives, and the
// multiplexer reports channel states to on_channel(), which moves bytes between a channel and its
// Bridge. Channel data goes read_channel(), to_tcp, flush_tcp(); web data goes read_tcp(),
// to_channel, writable().
class P2pV0PunchProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    ctx_ = &ctx;
    const std::string stun = ctx.options.setting("p2pv0punch.stun", "");
    uuid_ = ctx.options.setting("p2pv0punch.uuid", "");
    null_ms_ = ctx.options.settingInt("p2pv0punch.null_ms", 200);
    std::stringstream ps(ctx.options.setting("p2pv0punch.protocols", "http"));
    for (std::string p; std::getline(ps, p, ',');) protocols_.push_back(p);
    const auto colon = stun.rfind(':');
    boost::system::error_code ec;
    if (stun.empty() || colon == std::string::npos) {
      ctx.log.info("p2pv0punch: no p2pv0punch.stun setting");
      return false;
    }
    // A bad address only sets ec here; it is checked together with the device lookup below, before
    // ec is used again.
    stun_ = udp::endpoint(boost::asio::ip::make_address_v4(stun.substr(0, colon), ec),
                          static_cast<uint16_t>(std::atoi(stun.c_str() + colon + 1)));
    auto dev = ctx.devices.get(0);
    if (ec || !dev) {
      ctx.log.info("p2pv0punch: bad stun address or no device");
      return false;
    }
    device_ip_ = boost::asio::ip::address_v4(dev->ipv4);
    web_port_ = dev->webPort;
    sock_ = std::make_unique<udp::socket>(ctx.io);
    sock_->open(udp::v4(), ec);
    // Port 0 lets the system choose. The STUN server and the client are both reached from this one
    // socket, so the NAT mapping the server sees belongs to the socket that punches.
    if (!ec) sock_->bind({ctx.options.addAddresses ? device_ip_ : boost::asio::ip::address_v4::any(), 0}, ec);
    if (ec) {
      ctx.log.info("p2pv0punch: bind: %s", ec.message().c_str());
      return false;
    }
    mux_ = std::make_shared<wz_ptcp_v0::ptcp_io>(
        ctx.io, 1400,
        [this](const hl::shared_buffer& seg, wz_ptcp_v0::send_complete_type done, bool) {
          // first is empty, so the segment follows the bytes 16, 0, 0. Before a peer is known the
          // segment is dropped but still reported as sent below.
          if (peer_.port() != 0 && seg.size() > 0) send(frame(16, "", std::string(seg.data(), seg.size())), peer_);
          // Posted rather than called, so that the multiplexer isn't entered again from inside its
          // own send callback.
          if (done) boost::asio::post(ctx_->io, [done] { done(true); });
        },
        [this](uint32_t conv, ptcp_state s) { on_channel(conv, s); }, false, 0);
    timer_ = std::make_unique<boost::asio::steady_timer>(ctx.io);
    receive();
    tick();
    return true;
  }

  void stop() override {
    stopped_ = true;
    boost::system::error_code ec;
    if (timer_) timer_->cancel();
    // Only the sockets are closed here: close_bridge() would erase from bridges_ during this loop.
    for (auto& [c, b] : bridges_)
      if (b->sock) b->sock->close(ec);
    if (mux_) mux_->stop(true);
    if (sock_) sock_->close(ec);
  }

 private:
  // Errors are dropped. A lost registration or Null is made up for by the next tick().
  void send(const std::string& bytes, const udp::endpoint& to) {
    boost::system::error_code ec;
    sock_->send_to(boost::asio::buffer(bytes), to, 0, ec);
  }

  std::string device_frame(const client_device::Device2Client& body) {
    client_device::Header h;
    h.set_uuid(uuid_);
    const std::string b = body.SerializeAsString();
    h.set_body_length(static_cast<uint32_t>(b.size()));
    return frame(15, h.SerializeAsString(), b);
  }

  // Runs every null_ms_ in three phases: while client_ has port 0 it registers the uuid at the
  // STUN server, then it sends Nulls to the client, and once acked_ is set it sends nothing,
  // though the timer goes on.
  void tick() {
    if (stopped_) return;
    if (client_.port() == 0) {
      client_stun::Client2Stun reg;
      reg.mutable_candidate()->set_uuid(uuid_);
      client_stun::Header h;
      const std::string b = reg.SerializeAsString();
      h.set_body_length(static_cast<uint32_t>(b.size()));
      send(frame(0xD2, h.SerializeAsString(), b), stun_);
    } else if (!acked_) {
      client_device::Device2Client n;
      n.mutable_null()->set_ip(client_.address().to_string());
      send(device_frame(n), client_);
    }
    timer_->expires_after(std::chrono::milliseconds(null_ms_));
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }

  void receive() {
    sock_->async_receive_from(boost::asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
      // An aborted receive or a stopped protocol ends the loop; other errors only skip this
      // datagram.
      if (ec == boost::asio::error::operation_aborted || stopped_) return;
      if (!ec) handle(n);
      receive();
    });
  }

  void handle(size_t n) {
    if (n < 3) return;
    const uint8_t* p = buf_.data();
    const size_t first = p[1] | (p[2] << 8);
    // n is at least 3 here, so the subtraction can't wrap. For n = 20 and length bytes 5, 0, first
    // is 5, rest starts at offset 8 and rest_len is 12.
    if (n - 3 < first) return;
    const uint8_t* rest = p + 3 + first;
    size_t rest_len = n - 3 - first;
    if (p[0] == 14) {
      // peer_ stays unset until the first valid Syn, so segments that arrive earlier are ignored.
      // The optional first part has been stepped over through rest.
      if (from_ != peer_) return;
      mux_->notify_packet({{rest, rest_len}});
      return;
    }
    if (p[0] == 10 && from_ == stun_) {
      client_stun::Header h;
      // The header is optional in this frame: without one the whole rest is the body, with one
      // body_length gives its size and must fit in the datagram.
      if (first && (!h.ParseFromArray(p + 3, static_cast<int>(first)) || h.body_length() > rest_len)) return;
      client_stun::Stun2Client s;
      if (!s.ParseFromArray(rest, static_cast<int>(first ? h.body_length() : rest_len))) return;
      if (!s.has_candidate() || s.candidate().uuid() != uuid_ || s.candidate().endpoint_size() < 1) return;
      const std::string& e = s.candidate().endpoint(0);
      // Four address bytes in network order, then the port little endian: 0x50, 0x1F is port 8016.
      // Setting client_ moves tick() on from registering to Nulls.
      if (e.size() != 6) return;
      const auto* b = reinterpret_cast<const uint8_t*>(e.data());
      client_ = udp::endpoint(boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}),
                              static_cast<uint16_t>(b[4] | (b[5] << 8)));
      ctx_->log.info("p2pv0punch: client at %s:%u", client_.address().to_string().c_str(), client_.port());
      return;
    }
    // Unlike the STUN frame, this one must have a header, because the header carries the uuid that
    // is checked next.
    if (p[0] != 13 || first == 0) return;
    client_device::Header h;
    if (!h.ParseFromArray(p + 3, static_cast<int>(first)) || h.body_length() > rest_len || h.uuid() != uuid_) return;
    client_device::Client2Device c;
    if (!c.ParseFromArray(rest, static_cast<int>(h.body_length()))) return;
    if (c.has_syn()) {
      client_device::Device2Client a;
      for (const auto& pr : protocols_) a.mutable_syn_ack()->add_support_protocol(pr);
      // The first Syn with the right uuid fixes the peer from then on. Its source is taken rather
      // than client_, as a NAT may use another port towards this device. A repeated Syn from the
      // peer gets another SynAck, which covers a lost one.
      if (peer_.port() == 0) peer_ = from_;
      if (from_ == peer_) send(device_frame(a), from_);
    } else if (c.has_ack() && from_ == peer_) {
      if (!acked_) ctx_->log.info("p2pv0punch: punched, peer %s:%u", peer_.address().to_string().c_str(), peer_.port());
      acked_ = true;
    } else if (c.has_heartbeat() && from_ == peer_) {
      client_device::Device2Client hb;
      hb.mutable_heartbeat();
      send(device_frame(hb), from_);
    }
  }

  // ---- channels ----

  void on_channel(uint32_t conv, ptcp_state s) {
    // The first report for a conv creates its bridge. A closing report for an unknown conv is
    // ignored, so one that comes after close_bridge() has erased the entry doesn't create a new
    // bridge.
    auto it = bridges_.find(conv);
    if (it == bridges_.end()) {
      if (s == ptcp_state::CLOSING || s == ptcp_state::CLOSED) return;
      auto b = std::make_shared<Bridge>();
      b->conv = conv;
      it = bridges_.emplace(conv, b).first;
    }
    // A copy of the pointer, not a reference into the map: close_bridge() may erase the entry
    // while the calls below still use the bridge.
    auto b = it->second;
    switch (s) {
      case ptcp_state::READABLE:
      case ptcp_state::READWRITE:
        read_channel(b);
        if (s == ptcp_state::READWRITE) writable(b);
        break;
      case ptcp_state::OPENED:
      case ptcp_state::WRITEABLE:
        writable(b);
        break;
      case ptcp_state::CLOSING:
      case ptcp_state::CLOSED:
        close_bridge(b, false);
        break;
      default:
        break;
    }
  }

  // Drains the channel until get_data() has nothing more. The Protocol frame may arrive in pieces
  // or together with payload: with 40 bytes in head and len 12, the frame takes 15 and the other
  // 25 become the start of to_tcp. The protocol's name is only logged; the bridge goes to the web
  // port whatever it says.
  void read_channel(const std::shared_ptr<Bridge>& b) {
    char tmp[8192];
    for (int n; (n = mux_->get_data(b->conv, reinterpret_cast<uint8_t*>(tmp), sizeof tmp)) > 0;) {
      if (!b->protocol_read) {
        b->head.append(tmp, static_cast<size_t>(n));
        if (b->head.size() < 3) continue;
        const size_t len = static_cast<uint8_t>(b->head[1]) | (static_cast<uint8_t>(b->head[2]) << 8);
        if (b->head[0] != 0) return close_bridge(b, true);
        if (b->head.size() < 3 + len) continue;
        client_device::Client2Device c;
        if (!c.ParseFromArray(b->head.data() + 3, static_cast<int>(len)) || !c.has_protocol())
          return close_bridge(b, true);
        ctx_->log.info("p2pv0punch: channel %u for %s", b->conv, c.protocol().protocol().c_str());
        b->protocol_read = true;
        b->to_tcp = b->head.substr(3 + len);
        connect_web(b);
      } else {
        b->to_tcp.append(tmp, static_cast<size_t>(n));
      }
    }
    flush_tcp(b);
  }

  // Channel bytes that arrive during the connect gather in to_tcp, and the handler flushes them.
  // The captured b keeps the bridge alive if it is closed meanwhile.
  void connect_web(const std::shared_ptr<Bridge>& b) {
    b->sock = std::make_unique<tcp::socket>(ctx_->io);
    b->sock->async_connect({device_ip_, web_port_}, [this, b](const boost::system::error_code& ec) {
      if (ec || b->closed) return close_bridge(b, true);
      b->tcp_connected = true;
      flush_tcp(b);
      read_tcp(b);
    });
  }

  void flush_tcp(const std::shared_ptr<Bridge>& b) {
    if (!b->tcp_connected || b->tcp_writing || b->to_tcp.empty() || b->closed) return;
    b->tcp_writing = true;
    // The bytes move into a string the handler owns, so to_tcp can grow during the write without
    // touching the buffer in use. The handler calls flush_tcp() again for what was added.
    auto data = std::make_shared<std::string>(std::move(b->to_tcp));
    b->to_tcp.clear();
    boost::asio::async_write(*b->sock, boost::asio::buffer(*data),
                             [this, b, data](const boost::system::error_code& ec, size_t) {
                               b->tcp_writing = false;
                               if (ec) return close_bridge(b, true);
                               flush_tcp(b);
                             });
  }

  void read_tcp(const std::shared_ptr<Bridge>& b) {
    b->sock->async_read_some(boost::asio::buffer(b->rbuf), [this, b](const boost::system::error_code& ec, size_t n) {
      if (b->closed) return;
      // Any read error counts as the end of the response. The mark can't be confused with data,
      // since a successful read into a non-empty buffer brings at least one byte.
      if (ec) {
        // The web server ended the response: close the channel once what it sent has left.
        b->to_channel.emplace_back();
        return writable(b, false);
      }
      b->to_channel.emplace_back(b->rbuf.data(), n);
      writable(b, false);
      read_tcp(b);
    });
  }

  // The channel can take the next buffer (from_mux: a WRITEABLE/OPENED report).
  void writable(const std::shared_ptr<Bridge>& b, bool from_mux = true) {
    // A report from the multiplexer means it is done with the front chunk. For chunks A, B and the
    // end mark: A is sent and the bridge is busy; the next report drops A and sends B; the one
    // after drops B, finds the mark and closes the channel.
    if (from_mux && b->channel_busy) {
      b->channel_busy = false;
      b->to_channel.pop_front();
    }
    if (b->channel_busy || b->to_channel.empty() || b->closed) return;
    if (b->to_channel.front().empty()) return close_bridge(b, true);  // the end mark
    const auto& front = b->to_channel.front();
    const int r = mux_->send(b->conv, reinterpret_cast<const uint8_t*>(front.data()), static_cast<uint32_t>(front.size()));
    if (r < 0) return;  // not writable yet: the next WRITEABLE report retries
    b->channel_busy = true;
  }

  // close_channel is false when the multiplexer itself reported the close. The caller must hold
  // its own shared pointer, as the erase drops the map's.
  void close_bridge(const std::shared_ptr<Bridge>& b, bool close_channel) {
    if (b->closed) return;
    // Set before the socket is closed: its aborted handlers come back here or test closed, and
    // find nothing left to do.
    b->closed = true;
    boost::system::error_code ec;
    if (b->sock) b->sock->close(ec);
    if (close_channel) mux_->close_ptcp(b->conv, false);
    bridges_.erase(b->conv);
  }

  Context* ctx_ = nullptr;
  std::string uuid_;
  int null_ms_ = 200;
  std::vector<std::string> protocols_;
  // Port 0 means not known yet. stun_ comes from the settings, client_ is what the STUN server
  // named, and peer_ is where the first valid Syn came from.
  udp::endpoint stun_, client_, peer_;
  boost::asio::ip::address_v4 device_ip_;
  uint16_t web_port_ = 80;
  std::unique_ptr<udp::socket> sock_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::array<uint8_t, 65536> buf_{};
  // Sender of the datagram in buf_; both hold until receive() is armed again, which is why
  // handle() runs first.
  udp::endpoint from_;
  bool acked_ = false;
  bool stopped_ = false;
  std::shared_ptr<wz_ptcp_v0::ptcp_io> mux_;
  // Open bridges by conv; an entry goes when its bridge closes.
  std::map<uint32_t, std::shared_ptr<Bridge>> bridges_;
};

}  // namespace

DEVSIM_PROTOCOL(P2pV0PunchProtocol, "p2pv0punch", "v0 P2P punching device end with pseudo-TCP channels to the web port")

}  // namespace devsim
