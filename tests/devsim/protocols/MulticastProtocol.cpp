// "multicast": the device side of the encrypted multicast discovery protocol. Listens on UDP 9555
// (multicast.port) for the groups 239.255.255.250 and ff02::fff3 on the device interface and
// answers searches, activations, the two update exchanges and authorised operations, every
// device from its own IPv4 address (IPv6 requests are answered from the interface's address).
//
// Settings: multicast.port, multicast.spread (0: answer at once instead of within the request's
// delay), multicast.reply-key (1: also put the key field in the reply), multicast.ipv6 (0: IPv4
// only), multicast.activate_fail (a device selector: their activation answers a check error),
// multicast.oem_ids (manufacturer ids, comma-separated, that every device answers a filtered
// search for besides its own manufacturer, as a device sold under several makers' ids does);
// an activation takes only a first password the family's rule allows (PasswordRule.h);
// multicast.one-address (1: every device answers a search from the first device's address and
// names it as its own, as a batch of new devices on their factory default address does).
// A device the table marks "down" (restarting after a flash) answers nothing. Faults: drop, duplicate, delay, wrong-marker, short-blob, corrupt-blob, wrong-source,
// wrong-key, oversized.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "../Protocol.h"
#include "../Selector.h"
#include "../SendFrom.h"
#include "MulticastProtocol.pb.h"
#include "PasswordRule.h"
#include "Sealing.h"

namespace devsim {
namespace {

using boost::asio::ip::udp;
namespace mc = ::multicast;

// Requests a device remembers with their answers, for copies that arrive late.
constexpr size_t kRememberedRequests = 8;

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

class MulticastProtocol : public Protocol {
 public:
  bool start(Context& ctx) override {
    ctx_ = &ctx;
    rng_.seed(static_cast<unsigned>(ctx.options.seed));
    port_ = static_cast<uint16_t>(ctx.options.settingInt("multicast.port", 9555));
    spread_ = ctx.options.settingInt("multicast.spread", 1) != 0;
    replyKey_ = ctx.options.settingInt("multicast.reply-key", 0) != 0;
    oneAddress_ = ctx.options.settingInt("multicast.one-address", 0) != 0;
    if (!Selector::parse(ctx.options.setting("multicast.activate_fail", "none"), &activateFail_)) return false;
    rule_ = PasswordRule::fromOptions(ctx.options);
    std::istringstream ids(ctx.options.setting("multicast.oem_ids"));
    for (std::string id; std::getline(ids, id, ',');)
      if (!id.empty()) oemIds_.insert(id);
    for (const auto& d : ctx.devices.snapshot()) {
      State s;
      if (!s.keys.generate()) return false;
      s.devId = d.serial;
      byId_[s.devId] = d.index;
      states_.push_back(std::move(s));
    }
    const unsigned ifindex = ctx.options.iface.empty() ? 0 : if_nametoindex(ctx.options.iface.c_str());
    if (!open4(ifindex)) return false;
    if (ctx.options.settingInt("multicast.ipv6", 1) != 0 && !open6(ifindex))
      ctx.log.info("multicast: no IPv6 socket; answering IPv4 only");
    return true;
  }

  void stop() override {
    boost::system::error_code ec;
    if (sock4_) sock4_->close(ec);
    if (sock6_) sock6_->close(ec);
  }

 private:
  struct State {
    mc::KeyPair keys;
    std::string devId;
    std::string salt;  // offered in the last "need auth" answer
    std::string cachedPeer, cachedSearch;  // last sealed search answer and whom it was for
    // The same request arrives once per socket of the requester, and a late copy of one
    // exchange may come after the next exchange's request: every copy gets the answer the
    // first one got (one salt, one change). The last few requests are remembered.
    std::deque<std::pair<std::string, std::string>> answered;  // request blob, sealed answer
  };
  struct Rx {
    std::array<uint8_t, 65536> buf{};
    udp::endpoint from;
  };

  bool open4(unsigned ifindex) {
    boost::system::error_code ec;
    sock4_ = std::make_unique<udp::socket>(ctx_->io);
    sock4_->open(udp::v4(), ec);
    if (!ec) sock4_->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) sock4_->bind({udp::v4(), port_}, ec);
    if (ec) {
      ctx_->log.info("multicast: bind 0.0.0.0:%u: %s", port_, ec.message().c_str());
      return false;
    }
    ip_mreqn m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(sock4_->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      ctx_->log.info("multicast: cannot join 239.255.255.250");
      return false;
    }
    const int big = 4 << 20;
    setsockopt(sock4_->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    receive(sock4_.get(), false);
    return true;
  }

  bool open6(unsigned ifindex) {
    boost::system::error_code ec;
    sock6_ = std::make_unique<udp::socket>(ctx_->io);
    sock6_->open(udp::v6(), ec);
    if (!ec) sock6_->set_option(boost::asio::ip::v6_only(true), ec);
    if (!ec) sock6_->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) sock6_->bind({udp::v6(), port_}, ec);
    if (ec) return false;
    ipv6_mreq m{};
    inet_pton(AF_INET6, "ff02::fff3", &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = ifindex;
    if (setsockopt(sock6_->native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0)
      return false;
    receive(sock6_.get(), true);
    return true;
  }

  void receive(udp::socket* s, bool v6) {
    auto rx = std::make_shared<Rx>();
    s->async_receive_from(boost::asio::buffer(rx->buf), rx->from,
                          [this, s, v6, rx](const boost::system::error_code& ec, size_t n) {
                            if (ec) return;
                            handle(rx->buf.data(), n, rx->from, v6);
                            receive(s, v6);
                          });
  }

  void handle(const uint8_t* data, size_t n, const udp::endpoint& from, bool v6) {
    if (n < 2 || data[0] != 0x11 || data[1] != 0xAA) return;
    mc::Multicast m;
    if (!m.ParseFromArray(data + 2, static_cast<int>(n - 2))) return;
    auto peer = mc::keyFromField(m.pub_key());
    if (!peer) return;
    if (m.has_search()) {
      onSearch(m.search(), *peer, m.pub_key(), from, v6);
    } else if (m.has_request()) {
      for (const auto& p : m.request().packs()) {
        auto it = byId_.find(p.dev_id());
        if (it == byId_.end()) continue;
        onRequest(it->second, p.enc_data(), *peer, m.request().delay(), from, v6);
      }
    }
  }

  void onSearch(const mc::Multicast::SearchDeviceRequest& req, const mc::Key32& peer,
                const std::string& peerField, const udp::endpoint& from, bool v6) {
    for (const auto& d : ctx_->devices.snapshot()) {
      const auto down = d.extra.find("down");
      if (down != d.extra.end() && down->second == "1") continue;
      if (req.manufactures_size() > 0) {
        bool listed = false;
        for (const auto& mf : req.manufactures())
          listed = listed || mf == d.manufacturer || oemIds_.count(mf) > 0;
        if (!listed) continue;
      }
      State& s = states_[d.index];
      if (s.cachedPeer != peerField) {
        mc::DecReply r;
        r.set_dev_id(s.devId);
        fillInfo(d, r.mutable_search()->mutable_dev_info());
        if (oneAddress_) r.mutable_search()->mutable_dev_info()->set_wired_ip(ipv4Text(ctx_->options.baseIp));
        auto blob = mc::seal(s.keys.priv(), peer, r.SerializeAsString());
        if (!blob) continue;
        s.cachedPeer = peerField;
        s.cachedSearch = *blob;
      }
      answer(d.index, s.cachedSearch, r_delay(req.delay()), from, v6, oneAddress_);
    }
  }

  void onRequest(uint32_t index, const std::string& blob, const mc::Key32& peer, uint32_t delay,
                 const udp::endpoint& from, bool v6) {
    State& s = states_[index];
    for (const auto& [request, sealed] : s.answered) {
      if (request == blob) {
        answer(index, sealed, r_delay(delay), from, v6);
        return;
      }
    }
    mc::Key32 key{};
    if (!mc::deriveKeys(s.keys.priv(), peer, &key, nullptr)) return;
    auto plain = mc::openWithKey(key, blob);
    mc::DecRequest req;
    if (!plain || !req.ParseFromString(*plain)) return;  // not for us: a real device stays silent
    mc::DecReply r;
    r.set_dev_id(s.devId);
    switch (req.msg_case()) {
      case mc::DecRequest::kSetPwd:
        r.mutable_set_pwd()->set_error_code(activate(index, req.set_pwd()));
        break;
      case mc::DecRequest::kUpdate: {
        auto* u = r.mutable_update();
        u->set_error_code(static_cast<mc::DecReply_UpdateInfo_ErrorCode>(
            authorise(index, req.update().username(), req.update().pwd_hash(), req.update().salt(),
                      u->mutable_salt())));
        if (u->error_code() == 0) apply(index, req.update());
        break;
      }
      case mc::DecRequest::kAuthOp: {
        const auto& a = req.auth_op();
        auto* o = r.mutable_auth_op();
        o->set_error_code(static_cast<mc::DecReply_AuthOperate_ErrorCode>(
            authorise(index, a.username(), a.pwd_hash(), a.salt(), o->mutable_salt())));
        if (o->error_code() == 0) {
          if (a.has_get_ro_param()) {
            auto d = ctx_->devices.get(index);
            o->set_ro_param("serial=" + d->serial + ";model=" + d->model);
          } else {
            ctx_->devices.update(index, [](Device& d) {
              d.activated = false;
              d.password.clear();
            });
            o->set_load_default(true);
          }
        }
        break;
      }
      default:
        return;
    }
    auto sealed = mc::seal(s.keys.priv(), peer, r.SerializeAsString());
    if (!sealed) return;
    s.answered.emplace_back(blob, *sealed);
    if (s.answered.size() > kRememberedRequests) s.answered.pop_front();
    answer(index, *sealed, r_delay(delay), from, v6);
  }

  mc::DecReply_SetPassword_ErrorCode activate(uint32_t index, const mc::DecRequest::SetPassword& p) {
    auto code = mc::DecReply_SetPassword_ErrorCode_NO_ERROR;
    if (activateFail_.contains(index)) return mc::DecReply_SetPassword_ErrorCode_CHECK_ERROR;
    ctx_->devices.update(index, [&](Device& d) {
      if (d.activated)
        code = mc::DecReply_SetPassword_ErrorCode_ACTIVATED;
      else if (!rule_.allows(p.password(), d.user))
        code = mc::DecReply_SetPassword_ErrorCode_RULE_NOT_MET;
      else {
        d.activated = true;
        d.password = p.password();
      }
    });
    return code;
  }

  // Update and authorised operation: the first exchange (no salt, or a stale one) is answered
  // "need auth" with a fresh per-device salt; the second must carry SHA-256(password + salt).
  int authorise(uint32_t index, const std::string& user, const std::string& hash,
                const std::string& salt, std::string* saltOut) {
    State& s = states_[index];
    auto d = ctx_->devices.get(index);
    if (!d->activated) return 1;  // NO_SUPPORT
    if (salt.empty() || salt != s.salt) {
      s.salt.resize(16);
      for (auto& c : s.salt) c = static_cast<char>(rng_());
      *saltOut = s.salt;
      return 3;  // AUTH_FAILED: "need auth"
    }
    s.salt.clear();
    if (user != d->user || hash != sha256(d->password + salt)) return 2;  // CHECK_ERROR
    return 0;
  }

  void apply(uint32_t index, const mc::DecRequest::UpdateInfo& u) {
    const mc::DeviceInfo& v = u.dst_dev_info();
    ctx_->devices.update(index, [&](Device& d) {
      for (uint32_t id : u.ids()) {
        switch (id) {
          case 1: d.model = v.dev_type(); break;
          case 3: d.name = v.dev_name(); break;
          case 6: d.manufacturer = v.manufacture(); break;
          case 14: d.net.ip = v.wired_ip(); break;
          case 15: d.net.mask = v.wired_mask(); break;
          case 16: d.net.gateway = v.wired_gw(); break;
          case 17: d.net.dns1 = v.wired_dns1(); break;
          case 18: d.net.dns2 = v.wired_dns2(); break;
          case 19: d.webPort = static_cast<uint16_t>(v.web_port()); break;
          case 21: d.net.dhcp = v.dhcp(); break;
          case 25: d.net.ip6 = v.ip6_link_local(); break;
          case 100: d.mediaPort = static_cast<uint16_t>(v.media_port()); break;
          default: d.extra["multicast.field" + std::to_string(id)] = "set"; break;
        }
      }
    });
    states_[index].cachedPeer.clear();
  }

  static void fillInfo(const Device& d, mc::DeviceInfo* i) {
    i->set_dev_type(d.model);
    i->set_software_version(d.software);
    i->set_dev_name(d.name);
    i->set_mac(d.macText());
    i->set_phyname("eth0");
    i->set_manufacture(d.manufacturer);
    i->set_p2pid("P2P" + d.serial);
    i->set_channel_num(d.channels);
    i->set_category(static_cast<mc::DevCategory>(d.category));
    i->set_activated(d.activated);
    i->set_wired_ip(d.net.ip);
    i->set_wired_mask(d.net.mask);
    i->set_wired_gw(d.net.gateway);
    i->set_wired_dns1(d.net.dns1);
    i->set_wired_dns2(d.net.dns2);
    i->set_web_port(d.webPort);
    i->set_dhcp(d.net.dhcp);
    i->set_wired_connect(true);
    i->set_ip6_link_local(d.net.ip6);
    i->set_sys_channel_num(d.channels);
    i->set_sn(d.serial);
    i->set_product_code(d.model);
    i->set_dev_data("2026-01-01");
    i->set_media_port(d.mediaPort);
    i->set_rtsp_port(d.rtspPort);
  }

  uint32_t r_delay(uint32_t requested) {
    if (!spread_ || requested == 0) return 0;
    return std::uniform_int_distribution<uint32_t>(0, std::min<uint32_t>(requested, 5000))(rng_);
  }

  // Frames and sends one answer, applying the device's faults; from the first device's address
  // when `fromFirst`.
  void answer(uint32_t index, std::string blob, uint32_t delayMs, const udp::endpoint& to,
              bool v6, bool fromFirst = false) {
    const Misbehaviour& mb = ctx_->misbehaviour;
    if (mb.applies(Fault::Drop, index)) return;
    State& s = states_[index];
    if (mb.applies(Fault::WrongKey, index)) {
      mc::KeyPair other;
      if (other.generate()) {
        // Sealed for a key the requester does not hold (another request's).
        auto k = mc::keyFromField(other.field());
        mc::DecReply r;
        r.set_dev_id(s.devId);
        auto b = k ? mc::seal(s.keys.priv(), *k, r.SerializeAsString()) : std::nullopt;
        if (b) blob = *b;
      }
    }
    if (mb.applies(Fault::ShortBlob, index)) blob.resize(std::min<size_t>(blob.size(), 20));
    if (mb.applies(Fault::CorruptBlob, index) && blob.size() > 1) blob[1] = static_cast<char>(blob[1] ^ 0x5a);
    mc::Multicast m;
    m.set_pub_key(s.keys.field());
    m.mutable_reply()->set_enc_data(blob);
    if (replyKey_) m.mutable_reply()->set_pub_key(s.keys.field());
    if (mb.applies(Fault::Oversized, index)) m.add_extra_data(std::string(1400, 'x'));
    std::string dgram("\x11\xaa", 2);
    if (mb.applies(Fault::WrongMarker, index)) dgram[1] = static_cast<char>(0xab);
    m.AppendToString(&dgram);

    uint32_t src = 0;
    if (auto d = ctx_->devices.get(index)) src = fromFirst ? ctx_->options.baseIp : d->ipv4;
    if (mb.applies(Fault::WrongSource, index)) src = ctx_->options.baseIp + ctx_->options.deviceCount;
    const int copies = mb.applies(Fault::Duplicate, index) ? 2 : 1;
    if (mb.applies(Fault::Delay, index)) delayMs += mb.delayMs;
    auto data = std::make_shared<std::string>(std::move(dgram));
    auto send = [this, data, to, v6, src, copies] {
      for (int i = 0; i < copies; ++i) sendFrom(*data, to, v6, src);
    };
    if (delayMs == 0) {
      send();
      return;
    }
    auto t = std::make_shared<boost::asio::steady_timer>(ctx_->io, std::chrono::milliseconds(delayMs));
    t->async_wait([t, send](const boost::system::error_code& ec) {
      if (!ec) send();
    });
  }

  // Sends from the device's own IPv4 address (IP_PKTINFO), or from the interface over IPv6.
  void sendFrom(const std::string& data, const udp::endpoint& to, bool v6, uint32_t src) {
    if (v6) {
      boost::system::error_code ec;
      sock6_->send_to(boost::asio::buffer(data), to, 0, ec);
      return;
    }
    if (!sendFromV4(sock4_->native_handle(), data.data(), data.size(), src,
                    to.address().to_v4().to_uint(), to.port()))
      ctx_->log.debug("multicast: send failed: %s", std::strerror(errno));
  }

  Context* ctx_ = nullptr;
  uint16_t port_ = 9555;
  bool spread_ = true;
  Selector activateFail_;  // devices whose activation answers a check error
  PasswordRule rule_;  // first passwords that break it are refused (rule not met)
  std::set<std::string> oemIds_;  // further manufacturer ids the devices answer for
  bool replyKey_ = false;
  bool oneAddress_ = false;
  std::mt19937 rng_;
  std::vector<State> states_;
  std::map<std::string, uint32_t> byId_;
  std::unique_ptr<udp::socket> sock4_, sock6_;
};

}  // namespace

DEVSIM_PROTOCOL(MulticastProtocol, "multicast", "encrypted multicast discovery (UDP 9555)")

}  // namespace devsim
