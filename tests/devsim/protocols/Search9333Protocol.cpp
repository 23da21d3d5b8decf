/*
 * Simulates many devices behind one UDP socket, sending each reply from the address of the device
 * it speaks for. start() opens the socket and arms receive(), which drains datagrams into
 * handle(); from there searches, modifies and broadcast-tool requests branch off, and their
 * replies all leave through sendFrom(), where faults, rate limit and jitter apply. The device
 * table in the context is shared: a modify changes it, and later replies are built from the new
 * values. stop() closes the socket and removes the addresses that modifies added.
 */
#include "Search9333.h"

#include <msg_types.h>

#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "../AddressSetup.h"
#include "../SendFrom.h"

namespace devsim {

namespace {

using boost::asio::ip::udp;
using wznet::kMainBroadcastTool;
using wznet::kMainModify;
using wznet::kMainModifyOld;
using wznet::kSearchMainByType;

// Little-endian whatever the host: 9333 (0x2475) is stored as 75 24.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Bounded copy of a text into a fixed field, always NUL-terminated.
void putText(uint8_t* field, size_t width, const std::string& s) {
  // Writes no NUL itself: the terminator is the zero already in the field, so callers must pass a
  // zeroed field, and width must be at least 1.
  const size_t n = std::min(s.size(), width - 1);
  std::memcpy(field, s.data(), n);
}
std::string getText(const uint8_t* field, size_t width) {
  // A field filled to its last byte has no NUL; the whole width is then the text.
  const void* nul = std::memchr(field, 0, width);
  return std::string(reinterpret_cast<const char*>(field),
                     nul ? static_cast<const uint8_t*>(nul) - field : width);
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Puts the 16-byte head before the body. Bytes 0 and 1 stay zero, which handle() would read as "no
// head extension". A 452-byte record becomes a 468-byte datagram.
std::vector<uint8_t> message(uint16_t ack, uint16_t main, uint32_t seq, const uint8_t* body,
                             size_t len) {
  std::vector<uint8_t> m(16 + len);
  put16(&m[2], ack);
  put16(&m[4], main);
  put16(&m[6], 0);
  put32(&m[8], static_cast<uint32_t>(len));
  put32(&m[12], seq);
  if (len) std::memcpy(&m[16], body, len);
  return m;
}

}  // namespace

// Fills a zeroed record at fixed offsets. Bytes not written below stay zero, and putText() relies
// on that for its terminators.
std::vector<uint8_t> Search9333Protocol::searchRecord(const Device& d, bool longForm) {
  std::vector<uint8_t> r(longForm ? 632 : 452, 0);
  uint8_t* p = r.data();
  putText(p + 0, 16, d.net.ip);
  putText(p + 16, 36, d.name);
  putText(p + 52, 16, d.net.mask);
  putText(p + 68, 16, d.net.gateway);
  putText(p + 84, 16, d.net.dns1);
  putText(p + 100, 16, d.net.dns2);
  put32(p + 116, d.mediaPort);
  put32(p + 120, d.webPort);
  // 0 stands for DHCP here, as it does in the mode byte that handleModify() reads.
  put32(p + 124, d.net.dhcp ? 0 : 2);
  putText(p + 128, 28, d.model);
  put64(p + 156, 0x1000u + static_cast<uint64_t>(d.category));
  putText(p + 164, 36, d.software);
  put32(p + 200, d.index + 1);
  putText(p + 204, 36, d.name);
  putText(p + 240, 36, d.macText());
  put32(p + 276, d.channels);
  p[280] = 1;
  p[281] = 0;
  putText(p + 282, 38, "P2P" + d.serial);
  putText(p + 320, 32, d.manufacturer);
  put16(p + 352, d.rtspPort);
  p[354] = static_cast<uint8_t>(d.category == 1 ? d.channels : 0);
  const time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0, so February 2024 (124 and 1) is sent as 2024 and
  // 2.
  put16(p + 356, static_cast<uint16_t>(t.tm_year + 1900));
  p[358] = static_cast<uint8_t>(t.tm_mon + 1);
  p[359] = static_cast<uint8_t>(t.tm_mday);
  p[360] = static_cast<uint8_t>(t.tm_hour);
  p[361] = static_cast<uint8_t>(t.tm_min);
  p[362] = static_cast<uint8_t>(t.tm_sec);
  p[364] = d.activated ? 0 : 1;
  p[365] = 1;
  p[366] = 1;
  p[367] = 1;
  putText(p + 368, 16, "1.0");
  put32(p + 384, 443);
  p[388] = 1;
  put32(p + 392, d.channels);
  putText(p + 396, 32, d.serial);
  in6_addr a6{};
  // An empty or unparsable IPv6 text leaves these 16 bytes zero.
  if (!d.net.ip6.empty() && inet_pton(AF_INET6, d.net.ip6.c_str(), &a6) == 1)
    std::memcpy(p + 428, &a6, 16);
  if (longForm) {
    // Tail of the long form; a client of the 452-byte record never reads it.
    putText(p + 452, 64, "ID" + d.serial);
    putText(p + 516, 64, "KEY" + d.serial);
    putText(p + 580, 48, d.net.ip6);
    put32(p + 628, d.channels);
  }
  return r;
}

bool Search9333Protocol::start(Context& ctx) {
  ctx_ = &ctx;
  port_ = static_cast<uint16_t>(ctx.options.settingInt("search9333.port", 9333));
  if (!Selector::parse(ctx.options.setting("search9333.long", "%2+1"), &longForm_)) {
    ctx.log.info("search9333: bad search9333.long selector");
    return false;
  }
  if (!Selector::parse(ctx.options.setting("search9333.broadcast-answer", "none"), &broadcastAnswer_)) {
    ctx.log.info("search9333: bad search9333.broadcast-answer selector");
    return false;
  }
  iface_ = ctx.options.iface.empty() ? AddressSetup::defaultInterface() : ctx.options.iface;
  // Negative settings are raised to 0, which switches the limit off; sendFrom() divides by rate_
  // only when it is non-zero.
  rate_ = static_cast<uint32_t>(std::max(0L, ctx.options.settingInt("search9333.rate", 0)));
  jitterMs_ = static_cast<int>(std::max(0L, ctx.options.settingInt("search9333.jitter-ms", 0)));
  oneAddress_ = ctx.options.settingInt("search9333.one-address", 0) != 0;
  // A fixed seed makes the jitter sequence repeatable for the same order of replies.
  rng_.seed(static_cast<unsigned>(ctx.options.seed));
  sock_ = std::make_unique<udp::socket>(ctx.io);
  boost::system::error_code ec;
  sock_->open(udp::v4(), ec);
  // Each step runs only while ec is clear, so the first failure is the one logged. Address reuse
  // has to be set before bind() to have an effect.
  if (!ec) sock_->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) sock_->set_option(boost::asio::socket_base::broadcast(true), ec);
  if (!ec) {
    const int on = 1;
    // Makes recvmsg() report each datagram's destination address. On a wildcard socket this is how
    // handle() learns which device was addressed.
    if (setsockopt(sock_->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) sock_->bind(udp::endpoint(udp::v4(), port_), ec);
  if (!ec) {
    // A broadcast search is answered by every device in one go.
    const int big = 8 << 20;
    // The FORCE options need CAP_NET_ADMIN. Their results are ignored, so without it the socket
    // keeps its normal buffer sizes.
    setsockopt(sock_->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(sock_->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  if (ec) {
    ctx.log.info("search9333: socket on port %u: %s", port_, ec.message().c_str());
    return false;
  }
  // With port 0 the kernel picks the port; port() must report that one.
  port_ = sock_->local_endpoint(ec).port();
  receive();
  return true;
}

// Closing cancels the pending wait, whose handler then returns without re-arming. addedAddresses_
// fills only after start() has set ctx_, so the loop never uses a null context.
void Search9333Protocol::stop() {
  if (sock_) {
    boost::system::error_code ec;
    sock_->close(ec);
  }
  for (const auto& ip : addedAddresses_) {
    const std::string cmd = "ip addr del " + ip + "/" + std::to_string(ctx_->options.prefix) +
                            " dev " + iface_ + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ctx_->log.debug("search9333: %s failed", cmd.c_str());
  }
  addedAddresses_.clear();
}

void Search9333Protocol::receive() {
  // Waits for readability only. The read itself goes through recvmsg(), because asio's own receive
  // calls do not hand over the control data.
  sock_->async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    for (;;) {
      sockaddr_in from{};
      iovec iov{buf_.data(), buf_.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      // One wake-up drains the queue: with MSG_DONTWAIT an empty socket returns -1 and ends the
      // loop instead of blocking the io thread.
      const ssize_t n = recvmsg(sock_->native_handle(), &mh, MSG_DONTWAIT);
      if (n < 0) break;
      uint32_t dst = 0;
      // dst stays 0 if no packet info arrives; otherwise it is in host byte order, the form
      // compared with a device's ipv4.
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          dst = ntohl(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr);
      if (mh.msg_flags & MSG_TRUNC) continue;  // larger than any request we know
      const udp::endpoint sender(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                 ntohs(from.sin_port));
      handle(buf_.data(), static_cast<size_t>(n), dst, sender);
    }
    // async_wait() fires once, so it is armed again after each drain.
    receive();
  });
}

void Search9333Protocol::handle(const uint8_t* data, size_t len, uint32_t dstHost,
                                const udp::endpoint& from) {
  if (len < 16) return;
  // The first byte, less its two low bits, is the length of a head extension: 0x05 gives 4, and
  // the body then starts at offset 20.
  const size_t ext = data[0] & 0xFCu;
  if (len < 16 + ext) return;
  const uint16_t main = get16(data + 4);
  const uint16_t sub = get16(data + 6);
  const uint32_t size = get32(data + 8);
  const uint32_t seq = get32(data + 12);
  const uint8_t* body = data + 16 + ext;
  // The smaller of what arrived and what the head declares, so the length checks below cover both.
  // A 760-byte datagram declaring 100 counts as 100 and fails the 744 check.
  const size_t bodyLen = std::min<size_t>(len - 16 - ext, size);
  if (sub != 0) return;

  // A destination that is no device's address counts as a broadcast.
  const auto addressed = ctx_->devices.findByIp(dstHost);

  if (std::find(std::begin(kSearchMainByType), std::end(kSearchMainByType), main) !=
      std::end(kSearchMainByType)) {
    if (bodyLen < 744) return;
    if (addressed) {
      if (auto d = ctx_->devices.get(*addressed)) answerSearch(*d, main, seq, from);
    } else if ((dstHost & 0xFFu) == 0xFFu) {
      for (const auto& d : ctx_->devices.snapshot()) answerSearch(d, main, seq, from);
    }
    return;
  }
  if (main == kMainBroadcastTool) {
    // The broadcast tool's Wi-Fi record: every device answers a broadcast with its identity.
    if (bodyLen < 76 || (dstHost & 0xFFu) != 0xFFu) return;
    for (const auto& d : ctx_->devices.snapshot()) {
      uint8_t rec[96] = {};
      put32(rec, 96);
      put32(rec + 4, htonl(d.ipv4));
      std::memcpy(rec + 8, d.mac.data(), 6);
      putText(rec + 24, 36, d.model);
      putText(rec + 60, 36, d.software);
      sendFrom(d.index, d.ipv4, message(0, main, seq, rec, sizeof rec), from);
    }
    ctx_->log.debug("search9333: Wi-Fi record for \"%s\"", getText(body + 4, 36).c_str());
    return;
  }
  // These minimum lengths cover every fixed offset handleModify() reads (up to byte 224 in this
  // layout, up to byte 111 in the old one), so it does no length checks of its own.
  if (main == kMainModify && bodyLen >= 744) handleModify(body, bodyLen, false, main, seq, dstHost, from);
  if (main == kMainModifyOld && bodyLen >= 116) handleModify(body, bodyLen, true, main, seq, dstHost, from);
}

void Search9333Protocol::answerSearch(const Device& d, uint16_t main, uint32_t seq,
                                      const udp::endpoint& to) {
  auto rec = searchRecord(d, longForm_.contains(d.index));
  const auto dest = broadcastAnswer_.contains(d.index)
                        ? udp::endpoint(boost::asio::ip::address_v4::broadcast(), to.port())
                        : to;
  uint32_t src = d.ipv4;
  if (oneAddress_) {
    src = ctx_->options.baseIp;
    std::fill(rec.begin(), rec.begin() + 16, 0);
    putText(rec.data(), 16, ipv4Text(src));
  }
  sendFrom(d.index, src, message(0, main, seq, rec.data(), rec.size()), dest);
}

// Finds the device by MAC, checks the credentials, answers, and only then changes the device
// table. An unknown MAC or a unicast to the wrong address gets no answer at all; wrong credentials
// get ack 1.
void Search9333Protocol::handleModify(const uint8_t* body, size_t, bool oldLayout, uint16_t main,
                                      uint32_t seq, uint32_t dstHost, const udp::endpoint& to) {
  // Field offsets of the two layouts.
  const std::string mac = lower(oldLayout ? getText(body + 80, 32) : getText(body + 168, 32));
  const std::string user = oldLayout ? getText(body + 16, 10) : getText(body + 16, 64);
  const std::string password = oldLayout ? getText(body + 26, 14) : getText(body + 80, 64);
  // Four 4-byte addresses in a row, so the new one is at +4, the mask at +8 and the gateway at +12
  // in both layouts.
  const uint8_t* addrs = body + (oldLayout ? 40 : 144);  // current, new, mask, gateway
  std::optional<size_t> index;
  // The request's MAC was lowered, so macText() must be lower case to match. If two devices share
  // a MAC, the last one wins.
  for (const auto& d : ctx_->devices.snapshot())
    if (d.macText() == mac) index = d.index;
  if (!index) return;
  auto dev = ctx_->devices.get(*index);
  if (!dev) return;
  // A unicast request must reach the device it names.
  if ((dstHost & 0xFFu) != 0xFFu && dstHost != dev->ipv4) return;

  const bool accepted = user == dev->user && password == dev->password;
  uint8_t answer[16] = {};
  std::memcpy(answer, body, 16);  // the check text
  // The source address is taken before the update below, so even a delayed answer leaves from the
  // address the device had when asked.
  sendFrom(dev->index, dev->ipv4, message(accepted ? 0 : 1, main, seq, answer, sizeof answer), to);
  if (!accepted) {
    ctx_->log.info("search9333: device %zu refused a modify (credentials)", *index);
    return;
  }

  // Starting from a copy keeps settings the request does not carry, such as ip6.
  NetSettings net = dev->net;
  net.ip = dotted(addrs + 4);
  net.mask = dotted(addrs + 8);
  net.gateway = dotted(addrs + 12);
  uint8_t dns[8];
  if (oldLayout) {
    put32(dns, get32(body + 56));
    put32(dns + 4, get32(body + 60));
  } else {
    std::memcpy(dns, body + 160, 8);
  }
  net.dns1 = dotted(dns);
  net.dns2 = dotted(dns + 4);
  const uint8_t mode = oldLayout ? body[68] : body[224];
  net.dhcp = mode == 0;
  // The old layout has 16-bit ports, the other one 32-bit fields that are narrowed when stored. A
  // port of 0 keeps the current one.
  const uint32_t media = oldLayout ? get16(body + 64) : get32(body + 216);
  const uint32_t web = oldLayout ? get16(body + 66) : get32(body + 220);
  uint32_t newHost = 0;
  parseIpv4(net.ip, &newHost);
  const bool moved = newHost != 0 && newHost != dev->ipv4;
  ctx_->devices.update(*index, [&](Device& d) {
    d.net = net;
    if (newHost) d.ipv4 = newHost;
    if (media) d.mediaPort = static_cast<uint16_t>(media);
    if (web) d.webPort = static_cast<uint16_t>(web);
  });
  ctx_->log.info("search9333: device %zu now %s (%s)", *index, net.ip.c_str(),
                 net.dhcp ? "dhcp" : "static");
  // The host must own the new address before requests sent to it can arrive.
  if (moved) addAddress(net.ip);
}

// Does nothing when adding is switched off or no interface is known. Only successful additions are
// recorded, so stop() deletes just what was added here.
void Search9333Protocol::addAddress(const std::string& ip) {
  if (!ctx_->options.addAddresses || iface_.empty()) return;
  const std::string cmd = "ip addr add " + ip + "/" + std::to_string(ctx_->options.prefix) +
                          " dev " + iface_ + " 2>/dev/null";
  if (std::system(cmd.c_str()) == 0)
    addedAddresses_.push_back(ip);
  else
    ctx_->log.info("search9333: could not add %s", ip.c_str());
}

void Search9333Protocol::sendFrom(uint32_t index, uint32_t srcHost, std::vector<uint8_t> msg,
                                  const udp::endpoint& to) {
  const Misbehaviour& m = ctx_->misbehaviour;
  // Returns before the rate queue, so a dropped reply uses up no slot.
  if (m.applies(Fault::Drop, index)) return;
  if (m.applies(Fault::WrongKey, index) && msg.size() >= 16) put32(&msg[12], get32(&msg[12]) + 1);
  if (m.applies(Fault::WrongSource, index)) {
    const auto all = ctx_->devices.snapshot();
    // Takes the next device and wraps round: of three devices, index 2 borrows the address of
    // index 0. A single device keeps its own.
    if (all.size() > 1) srcHost = all[(index + 1) % all.size()].ipv4;
  }
  const int copies = m.applies(Fault::Duplicate, index) ? 2 : 1;
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(msg));
  auto send = [this, data, srcHost, to, copies] {
    // A delayed send can run after stop(), when the socket is already closed.
    if (!sock_ || !sock_->is_open()) return;
    for (int i = 0; i < copies; ++i)
      if (!sendFromV4(sock_->native_handle(), data->data(), data->size(), srcHost,
                      to.address().to_v4().to_uint(), to.port()))
        ctx_->log.debug("search9333: send from %s failed: %s", ipv4Text(srcHost).c_str(),
                        std::strerror(errno));
  };
  std::chrono::steady_clock::duration wait{};
  if (rate_) {
    // The request waits its turn in the queue in front of the devices.
    const auto now = std::chrono::steady_clock::now();
    const auto departure = std::max(now, nextDeparture_);
    // Each reply takes one slot, duplicates included. At rate 4, three replies made at once leave
    // after 0, 250 and 500 ms. Taking the later of now and nextDeparture_ means idle time earns no
    // burst.
    nextDeparture_ = departure + std::chrono::nanoseconds(1000000000 / rate_);
    wait += departure - now;
  }
  // Drawn in microseconds for a finer spread: a setting of 20 gives 0 to 20000.
  if (jitterMs_) wait += std::chrono::microseconds(std::uniform_int_distribution<int>(0, jitterMs_ * 1000)(rng_));
  if (m.applies(Fault::Delay, index)) wait += std::chrono::milliseconds(m.delayMs);
  if (wait > std::chrono::steady_clock::duration::zero()) {
    auto t = std::make_shared<boost::asio::steady_timer>(ctx_->io, wait);
    // Capturing t keeps the timer alive until it fires.
    t->async_wait([t, send](const boost::system::error_code& ec) {
      if (!ec) send();
    });
  } else {
    send();
  }
}

DEVSIM_PROTOCOL(Search9333Protocol, "search9333",
                "UDP search replies and broadcast network modify on port 9333")

}  // namespace devsim
