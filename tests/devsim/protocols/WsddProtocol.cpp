// "wsdd": WS-Discovery answers of every device from one socket, for searches of many devices
// (the "onvif" protocol runs a full SOAP device, with threads, per device; use one or the other).
// Listens on UDP 3702 (wsdd.port) for 239.255.255.250 on the device interface and answers each
// IPv4 Probe with one ProbeMatches per device, sent from the device's own address.
//
// The answers are written here by hand, not by gSOAP, so the client's parser is checked against
// text it did not make itself.
//
// Settings:
//   wsdd.spread-ms=N    each device answers at a random moment within N ms (default 0: at once)
//   wsdd.lose-first=N   the first N Probe datagrams are lost on the way (not answered, not seen)
//   wsdd.http-port=N    port in the advertised service address (default 80)
//   wsdd.one-address=1  every device answers from the first device's address and advertises it,
//                       as a batch of new devices on their factory default address does
//   wsdd.every-copy=1   every copy of a Probe is answered (a fresh answer each time), as devices
//                       that keep no memory of probes do
//   wsdd.escape-names=1 the name scope percent-encodes what a URI does not carry as it is (a
//                       space, letters outside ASCII), as devices whose names have them do
// A Probe repeated with the same MessageID is otherwise answered once, as SOAP-over-UDP asks of
// receivers.
// Faults: drop (never answer), duplicate (answer twice), delay (add --delay-ms), short-blob (send
// the answer cut in half first), corrupt-blob (send a datagram of garbage first), wrong-key
// (answer with a RelatesTo of another probe).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "../Protocol.h"
#include "../SendFrom.h"

namespace devsim {
namespace {

using boost::asio::ip::udp;

// Text between the first "<...MessageID...>" and its closing tag, any prefix.
std::string messageId(const std::string& xml) {
  const size_t tag = xml.find("MessageID");
  if (tag == std::string::npos) return {};
  const size_t open = xml.find('>', tag);
  if (open == std::string::npos) return {};
  const size_t close = xml.find('<', open);
  if (close == std::string::npos) return {};
  std::string id = xml.substr(open + 1, close - open - 1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(0, 1);
  return id;
}

// RFC 3986: every byte but the unreserved characters as %XX.
std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char e[4];
      std::snprintf(e, sizeof e, "%%%02X", c);
      out += e;
    }
  }
  return out;
}

bool isProbe(const std::string& xml) {
  const size_t p = xml.find(":Probe");
  return p != std::string::npos && xml.compare(p, 13, ":ProbeMatches") != 0 &&
         xml.find("Envelope") != std::string::npos;
}

class WsddProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    ctx_ = &ctx;
    rng_.seed(static_cast<unsigned>(ctx.options.seed));
    port_ = static_cast<uint16_t>(ctx.options.settingInt("wsdd.port", 3702));
    spreadMs_ = static_cast<int>(ctx.options.settingInt("wsdd.spread-ms", 0));
    loseFirst_ = static_cast<int>(ctx.options.settingInt("wsdd.lose-first", 0));
    httpPort_ = static_cast<int>(ctx.options.settingInt("wsdd.http-port", 80));
    oneAddress_ = ctx.options.settingInt("wsdd.one-address", 0) != 0;
    everyCopy_ = ctx.options.settingInt("wsdd.every-copy", 0) != 0;
    escapeNames_ = ctx.options.settingInt("wsdd.escape-names", 0) != 0;
    sock_ = std::make_unique<udp::socket>(ctx.io);
    boost::system::error_code ec;
    sock_->open(udp::v4(), ec);
    if (!ec) sock_->set_option(udp::socket::reuse_address(true), ec);
    const int one = 1;
    if (!ec) setsockopt(sock_->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (!ec) sock_->bind({udp::v4(), port_}, ec);
    if (ec) {
      ctx.log.info("wsdd: bind 0.0.0.0:%u: %s", port_, ec.message().c_str());
      return false;
    }
    ip_mreqn m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_ifindex = ctx.options.iface.empty() ? 0 : static_cast<int>(if_nametoindex(ctx.options.iface.c_str()));
    if (setsockopt(sock_->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      ctx.log.info("wsdd: cannot join 239.255.255.250: %s", std::strerror(errno));
      return false;
    }
    // Only probes of our own link: another bed's group traffic is not ours to answer.
    const int off = 0;
    setsockopt(sock_->native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    // A thousand answers leave in one go.
    const int big = 8 << 20;
    setsockopt(sock_->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    receive();
    return true;
  }

  void stop() override {
    boost::system::error_code ec;
    if (sock_) sock_->close(ec);
  }

 private:
  void receive() {
    sock_->async_receive_from(boost::asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      handle(std::string(buf_.data(), n));
      receive();
    });
  }

  void handle(const std::string& xml) {
    if (!isProbe(xml)) return;
    const std::string id = messageId(xml);
    if (id.empty()) return;
    if (loseFirst_ > 0) {
      --loseFirst_;
      ctx_->log.debug("wsdd: probe %s lost on the way", id.c_str());
      return;
    }
    if (seen_.insert(id).second) {
      seenOrder_.push_back(id);
      if (seenOrder_.size() > 256) {
        seen_.erase(seenOrder_.front());
        seenOrder_.pop_front();
      }
    } else if (!everyCopy_) {
      return;  // a repeated copy of a probe already answered
    }
    const uint32_t to = from_.address().to_v4().to_uint();
    const uint16_t toPort = from_.port();
    std::uniform_int_distribution<int> spread(0, std::max(0, spreadMs_));
    for (const auto& d : ctx_->devices.snapshot()) answer(d, id, to, toPort, spreadMs_ > 0 ? spread(rng_) : 0);
  }

  std::string matches(const Device& d, const std::string& relatesTo) {
    std::string mac12;
    for (uint8_t b : d.mac) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      mac12 += h;
    }
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "urn:uuid:%08x-0000-4000-8000-%012llx", static_cast<unsigned>(++counter_),
                  static_cast<unsigned long long>(d.index));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<env:Header><a:MessageID>" + std::string(uuid) + "</a:MessageID>"
           "<a:RelatesTo>" + relatesTo + "</a:RelatesTo>"
           "<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>"
           "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>"
           "</env:Header><env:Body><d:ProbeMatches><d:ProbeMatch>"
           "<a:EndpointReference><a:Address>urn:uuid:4d454930-0000-1000-8000-" + mac12 +
           "</a:Address></a:EndpointReference>"
           "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
           "<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" +
           (escapeNames_ ? percentEncoded(d.name) : d.name) +
           " onvif://www.onvif.org/hardware/" + d.model + " onvif://www.onvif.org/manufacturer/JTDevsim</d:Scopes>"
           "<d:XAddrs>http://" + (oneAddress_ ? ipv4Text(ctx_->options.baseIp) : d.net.ip) + ":" +
           std::to_string(httpPort_) + "/onvif/device_service</d:XAddrs>"
           "<d:MetadataVersion>1</d:MetadataVersion>"
           "</d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>";
  }

  void answer(const Device& d, const std::string& relatesTo, uint32_t to, uint16_t toPort, int delayMs) {
    const Misbehaviour& mb = ctx_->misbehaviour;
    if (mb.applies(Fault::Drop, d.index)) return;
    auto out = std::make_shared<std::vector<std::string>>();
    const std::string good = matches(d, mb.applies(Fault::WrongKey, d.index) ? relatesTo + "-other" : relatesTo);
    if (mb.applies(Fault::ShortBlob, d.index)) out->push_back(good.substr(0, good.size() / 2));
    if (mb.applies(Fault::CorruptBlob, d.index)) out->push_back(std::string(300, '\x7f') + "<env:Envelope");
    out->push_back(good);
    if (mb.applies(Fault::Duplicate, d.index)) out->push_back(good);
    if (mb.applies(Fault::Delay, d.index)) delayMs += static_cast<int>(mb.delayMs);
    const uint32_t src = oneAddress_ ? ctx_->options.baseIp : d.ipv4;
    auto send = [this, out, src, to, toPort] {
      if (!sock_ || !sock_->is_open()) return;
      for (const auto& dgram : *out)
        if (!sendFromV4(sock_->native_handle(), dgram.data(), dgram.size(), src, to, toPort))
          ctx_->log.debug("wsdd: send from %s failed: %s", ipv4Text(src).c_str(), std::strerror(errno));
    };
    if (delayMs <= 0) {
      send();
      return;
    }
    auto t = std::make_shared<boost::asio::steady_timer>(ctx_->io, std::chrono::milliseconds(delayMs));
    t->async_wait([t, send](const boost::system::error_code& ec) {
      if (!ec) send();
    });
  }

  Context* ctx_ = nullptr;
  std::unique_ptr<udp::socket> sock_;
  std::array<char, 65536> buf_{};
  udp::endpoint from_;
  uint16_t port_ = 3702;
  int spreadMs_ = 0;
  int loseFirst_ = 0;
  int httpPort_ = 80;
  bool oneAddress_ = false;
  bool everyCopy_ = false;
  bool escapeNames_ = false;
  unsigned counter_ = 0;
  std::mt19937 rng_;
  std::set<std::string> seen_;
  std::deque<std::string> seenOrder_;
};

}  // namespace

DEVSIM_PROTOCOL(WsddProtocol, "wsdd", "WS-Discovery answers of every device from one socket (UDP 3702)")

}  // namespace devsim
