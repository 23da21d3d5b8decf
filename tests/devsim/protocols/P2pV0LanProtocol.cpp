// "p2pv0lan": the LAN side of a v0 P2P device. Answers the P2P library's multicast search
// (marker 0x22 0xBB on 239.255.255.250:9555; the other multicast protocol's datagrams begin
// 0x11 0xAA) for every device whose serial number hashes to the request's digest: the reply is
// a DecReply naming the device's address and its web port as "http", sealed with AES-256-GCM
// under HKDF-SHA256(salt, serial, key label), sent from the device's own address.
//
// Settings: p2pv0lan.port (9555), p2pv0lan.form (b64 | raw), p2pv0lan.key-label (the library's
// default label), p2pv0lan.ip (the address named in the reply; default: the device's own, "-"
// for an empty one, which the client reads as the sender's).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>

#include "../Protocol.h"
#include "../SendFrom.h"
#include "multicast_iot.pb.h"
#include "v0/multicast/multicast_codec.h"

namespace devsim {
namespace {

using boost::asio::ip::udp;
namespace v0mc = wz_p2p::multicast;

class P2pV0LanProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    ctx_ = &ctx;
    port_ = static_cast<uint16_t>(ctx.options.settingInt("p2pv0lan.port", v0mc::kPort));
    raw_ = ctx.options.setting("p2pv0lan.form", "b64") == "raw";
    label_ = ctx.options.setting("p2pv0lan.key-label", v0mc::settings().key_label());
    ipText_ = ctx.options.setting("p2pv0lan.ip", "");
    boost::system::error_code ec;
    sock_ = std::make_unique<udp::socket>(ctx.io);
    sock_->open(udp::v4(), ec);
    if (!ec) sock_->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) sock_->bind({udp::v4(), port_}, ec);
    if (ec) {
      ctx.log.info("p2pv0lan: bind 0.0.0.0:%u: %s", port_, ec.message().c_str());
      return false;
    }
    ip_mreqn m{};
    inet_pton(AF_INET, v0mc::kGroup, &m.imr_multiaddr);
    m.imr_ifindex = ctx.options.iface.empty() ? 0 : static_cast<int>(if_nametoindex(ctx.options.iface.c_str()));
    if (setsockopt(sock_->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      ctx.log.info("p2pv0lan: cannot join %s", v0mc::kGroup);
      return false;
    }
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
      handle(n);
      receive();
    });
  }

  void handle(size_t n) {
    if (n < 2 || buf_[0] != v0mc::kMarker0 || buf_[1] != v0mc::kMarker1) return;
    multicast_iot::MulticastIot m;
    if (!m.ParseFromArray(buf_.data() + 2, static_cast<int>(n - 2)) || !m.has_request()) return;
    const auto& req = m.request();
    if (req.salt().size() != 32 || req.hash_iot().size() != 32 || m.search_id_size() < 1 ||
        m.search_id(0).size() != 4)
      return;
    uint32_t index = 0;
    for (int i = 3; i >= 0; --i) index = index << 8 | static_cast<uint8_t>(m.search_id(0)[static_cast<size_t>(i)]);
    v0mc::digest salt;
    std::copy(req.salt().begin(), req.salt().end(), salt.begin());
    for (const auto& d : ctx_->devices.snapshot()) {
      unsigned char h[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(d.serial.data()), d.serial.size(), h);
      if (req.hash_iot() != std::string(reinterpret_cast<char*>(h), sizeof h)) continue;
      multicast_iot::DecReply r;
      auto* dev = r.add_device();
      dev->set_ip(ipText_.empty() ? ipv4Text(d.ipv4) : ipText_ == "-" ? std::string() : ipText_);
      auto* pp = dev->add_protocol_port();
      pp->set_protocol("http");
      pp->set_port(d.webPort);
      std::array<uint8_t, 32> key;
      if (!v0mc::derive_key(d.serial, salt, label_, key)) continue;
      const std::string sealed = v0mc::seal_payload(r.SerializeAsString(), key, !raw_);
      if (sealed.empty()) continue;
      const auto dgram = v0mc::pack_reply(index, req.hash_iot(), sealed);
      if (dgram.empty() || !from_.address().is_v4()) continue;
      sendFromV4(sock_->native_handle(), dgram.data(), dgram.size(), d.ipv4, from_.address().to_v4().to_uint(),
                 from_.port());
      ctx_->log.info("p2pv0lan: device %u answered search %u", d.index, index);
    }
  }

  Context* ctx_ = nullptr;
  uint16_t port_ = v0mc::kPort;
  bool raw_ = false;
  std::string label_, ipText_;
  std::unique_ptr<udp::socket> sock_;
  std::array<uint8_t, 65536> buf_{};
  udp::endpoint from_;
};

}  // namespace

DEVSIM_PROTOCOL(P2pV0LanProtocol, "p2pv0lan", "v0 P2P LAN multicast search reply (UDP 9555, sealed)")

}  // namespace devsim
