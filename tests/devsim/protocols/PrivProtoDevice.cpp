/*
 * Runs a blocking TCP server with one acceptor thread and one worker thread per connection. Each
 * worker drives a DeviceSession, which reads a message, answers it and carries on until a receive
 * or a handler fails. Sensitive requests are turned away until the two login steps have succeeded
 * on that same connection; after them the codec works with the derived keys and the offered mode.
 * Sessions report bodies and login flags back to the device under its mutex and count through
 * atomics. stop() wakes and joins all threads, so the device outlives its sessions.
 */
#include "PrivProtoDevice.h"

#include "SrpServer.h"

#include <MsgCodec.h>
#include <WZSyncSocketWrapper.h>
#include <srp6/jt_srp6_client.h>
#include <le_bytes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace devsim {

using namespace wznet;

namespace {

constexpr size_t kMaxConnections = 8;

// Reads a length-prefixed text at `off`; false when it does not lie inside the body.
bool take_text(const uint8_t* b, size_t size, size_t& off, std::string& out) {
  // `size < 4` is tested first because `size - 4` would wrap around. With size 10 and off 4 the
  // length is read, off becomes 8, and only a text of 1 or 2 bytes is accepted.
  if (size < 4 || off > size - 4) return false;
  const size_t n = load_le32(b + off);
  off += 4;
  if (n == 0 || n > size - off) return false;
  // The text ends at its first NUL, if it has one, but `off` moves past all n bytes, so padding
  // does not shift the next field.
  out.assign(reinterpret_cast<const char*>(b + off), strnlen(reinterpret_cast<const char*>(b + off), n));
  off += n;
  return true;
}

// Another family's scramble: the bytes in reverse order (its own inverse).
void reverse_scramble(uint8_t* p, size_t n) {
  if (p && n) std::reverse(p, p + n);
}

// One accepted connection, device side.
class DeviceSession {
 public:
  DeviceSession(const PrivProtoConfig& cfg,
                std::function<void(const uint8_t*, size_t)> record,
                std::function<void(uint8_t)> record_login,
                std::atomic<int>& logins, std::atomic<int>& challenges)
      : cfg_(cfg), record_(std::move(record)), record_login_(std::move(record_login)),
        logins_(logins), challenges_(challenges), sock_(nullptr, "devsim") {}

  void run(int fd) {
    sock_.Adopt(fd, true, "devsim-peer");
    if (cfg_.foreign_scramble) sock_.codec().set_scramble(reverse_scramble, reverse_scramble);
    if (!srp_.set_user(srp6_identity(cfg_.user), cfg_.password)) return;
    auto m = std::make_unique<MsgBuf>();
    while (sock_.RecvMsg(*m)) {
      if (!handle(*m)) break;
    }
  }

 private:
  // Echoes main, sub and seq of the request, so the answer can be matched to it. A false return
  // ends the connection. Login steps and the login demand pass `faultable` false, which saves the
  // configured fault for the first echoed request.
  bool answer(const MsgHeadWrap& req, uint16_t ack, const std::vector<uint8_t>& body,
              bool faultable) {
    MsgHeadWrap h;
    h.flags = req.prot_bits() == kProtScrambled ? kProtScrambled : 0;
    h.ack = ack;
    h.main = req.main;
    h.sub = req.sub;
    h.size = static_cast<uint32_t>(body.size());
    h.seq = req.seq;
    // wrong_m2 and zero_secret take effect inside login(), so here they count as no fault.
    if (!faultable || fault_used_ || cfg_.fault == PrivFault::none ||
        cfg_.fault == PrivFault::wrong_m2 || cfg_.fault == PrivFault::zero_secret)
      return sock_.SendMsg(h, body.data());
    // One fault per connection: later answers go out intact.
    fault_used_ = true;
    SendBuffer out;
    // The answer is composed into a buffer rather than sent, so the cases below can damage or cut
    // the finished bytes.
    if (!sock_.codec().compose(out, h, body.data(), sock_.first_send(), false, false, nullptr))
      return false;
    switch (cfg_.fault) {
      case PrivFault::tamper_tag:
        out.data()[out.size() - 1] ^= 0x01;
        return sock_.Send(out.data(), out.size());
      case PrivFault::truncate:
        (void)sock_.Send(out.data(), std::min<size_t>(10, out.size()));
        return false;
      // The whole head and half of what follows it: with 100 bytes after the head, 50 of them are
      // sent.
      case PrivFault::close_mid:
        (void)sock_.Send(out.data(), std::min(out.size(), kMsgHeadSize + (out.size() - kMsgHeadSize) / 2));
        return false;
      case PrivFault::oversize: {
        uint8_t hb[kMsgHeadSize];
        MsgHeadWrap big = h;
        big.flags = 0;
        // In the GCM and OFB modes the forged head carries the envelope's main instead of the
        // request's. Its size is one above the limit, and the composed answer follows as body
        // bytes.
        big.main = sock_.mode() == kModeGcm || sock_.mode() == kModeOfb ? kMainEnvelope : h.main;
        big.size = static_cast<uint32_t>(kMsgMaxBody + 1);
        big.encode(hb);
        (void)sock_.Send(hb, sizeof hb);
        (void)sock_.Send(out.data(), out.size());
        return false;
      }
      default:
        return sock_.Send(out.data(), out.size());
    }
  }

  bool handle(MsgBuf& m) {
    const MsgHeadWrap req = m.head;
    const uint8_t* b = m.body();
    const size_t size = req.size;
    if (req.main == kMainLogin) return login(req, b, size);
    // The refusal is 8 bytes with the offered mode in the last four, little-endian: mode 4 gives
    // 00 00 00 00 04 00 00 00. The connection stays open for the login.
    if (WZSyncSocketWrapper::is_sensitive(req.main) && !logged_in_) {
      record_(b, size);
      std::vector<uint8_t> body(8, 0);
      store_le32(body.data() + 4, static_cast<uint32_t>(cfg_.offered_mode));
      return answer(req, kAckLoginRequired, body, false);
    }
    record_(b, size);
    std::vector<uint8_t> echo(b, b + size);
    if (!answer(req, kAckOk, echo, true)) return false;
    // The acknowledgement goes out first; the frame is then read from the same connection before
    // the next message.
    if (req.main == kMainFrameEchoPacks) return echo_frame_packs();
    if (req.main == kMainFrameEchoV1) return echo_frame_v1();
    return true;
  }

  // Two steps on one connection: A is answered with B and the salt, M1 with M2. Both read srp_, so
  // the state made by the first step serves the second. Request texts start at offset 4, after the
  // leading length word.
  bool login(const MsgHeadWrap& req, const uint8_t* b, size_t size) {
    record_login_(req.flags);
    if (req.sub == kSubLoginA) {
      size_t off = 4;
      std::string A, I, Bhex, salt;
      if (!take_text(b, size, off, A) || !take_text(b, size, off, I) || I != srp_.identity())
        return answer(req, kAckWrongPassword, {}, false);
      // Counted before the challenge is computed, so a rejected A is included, but an unreadable
      // request or a wrong identity is not.
      ++challenges_;
      if (!srp_.challenge(A, Bhex, salt, cfg_.fault == PrivFault::zero_secret))
        return answer(req, kAckWrongPassword, {}, false);
      // Four bytes are reserved for the total length, which is known only after both texts are
      // appended and which includes these four.
      std::vector<uint8_t> body(4, 0);
      WZSyncSocketWrapper::put_login_text(body, Bhex);
      WZSyncSocketWrapper::put_login_text(body, salt);
      store_le32(body.data(), static_cast<uint32_t>(body.size()));
      return answer(req, kAckOk, body, false);
    }
    if (req.sub == kSubLoginM1) {
      size_t off = 4;
      std::string M1text, S;
      if (!take_text(b, size, off, M1text) || !srp_.premaster(S)) return answer(req, kAckWrongUser, {}, false);
      BnPtr expect = SRC_Calc_M1(srp_.N(), srp_.g(), srp_.identity(), srp_.salt(), srp_.A(),
                                 srp_.B(), srp_.S());
      BnPtr M1(BN_new());
      // BN_hex2bn takes a pointer to a raw pointer, so ownership leaves the smart pointer for the
      // call and is taken back right after, whether parsing worked or not.
      BIGNUM* raw = M1.release();
      const bool parsed = BN_hex2bn(&raw, M1text.c_str()) > 0;
      M1.reset(raw);
      if (!expect || !parsed || BN_cmp(expect.get(), M1.get()) != 0)
        return answer(req, kAckWrongUser, {}, false);
      BnPtr M2 = SRC_Calc_M2(srp_.N(), srp_.A(), M1.get(), srp_.S());
      std::string M2text = M2 ? wz_bn_to_hex(M2.get()) : "";
      // Swapping the first digit for 'A', or for 'B' if it already is 'A', is sure to change the
      // text while keeping it valid hex.
      if (cfg_.fault == PrivFault::wrong_m2 && !M2text.empty())
        M2text[0] = M2text[0] == 'A' ? 'B' : 'A';
      std::vector<uint8_t> body(4, 0);
      WZSyncSocketWrapper::put_login_text(body, M2text);
      store_le32(body.data(), static_cast<uint32_t>(body.size()));
      // M2 must leave before the codec changes: it is sent under the protection of the login, and
      // the new keys and mode apply from the next message on.
      if (!answer(req, kAckOk, body, false)) return false;
      uint8_t key[kSrpKeyArea], iv[kSrpKeyArea];
      if (!srp6_derive_keys(S, key, iv)) return false;
      sock_.codec().set_keys(key, key, iv);
      sock_.codec().set_mode(cfg_.offered_mode);
      logged_in_ = true;
      ++logins_;
      return true;
    }
    return answer(req, kAckWrongPassword, {}, false);
  }

  bool echo_frame_packs() {
    PackBuf p;
    std::vector<uint8_t> frame;
    size_t expected = 0;
    for (size_t i = 0;; ++i) {
      // Packs must arrive in order from 0 and agree on the total. With pack_num 3, packs 0, 1 and
      // 2 are joined and the loop ends at i = 2; a gap or a changed total drops the connection.
      if (!sock_.RecvPack(p) || p.head.pack_type != 0 || p.head.pack_no != i) return false;
      if (i == 0) expected = p.head.pack_num;
      if (p.head.pack_num != expected) return false;
      frame.insert(frame.end(), p.payload(), p.payload() + p.head.pack_size);
      if (i + 1 == expected) break;
    }
    return sock_.SendFrame(frame.data(), frame.size());
  }

  bool echo_frame_v1() {
    FrameBuf fb;
    uint32_t encLen = 0;
    if (!sock_.RecvFrameV1(fb, nullptr, &encLen)) return false;
    // A non-zero encLen from the receive sets the last argument, so the reply follows the form in
    // which the frame came.
    return sock_.SendFrameV1(fb.frame(), fb.frame_len, encLen != 0);
  }

  // A reference is enough, as are those to the counters: the device joins its workers before its
  // members are destroyed.
  const PrivProtoConfig& cfg_;
  std::function<void(const uint8_t*, size_t)> record_;
  std::function<void(uint8_t)> record_login_;
  std::atomic<int>& logins_;
  std::atomic<int>& challenges_;
  WZSyncSocketWrapper sock_;
  SrpServer srp_;
  bool logged_in_ = false;
  bool fault_used_ = false;
};

}  // namespace

PrivProtoDevice::PrivProtoDevice(PrivProtoConfig cfg) : cfg_(std::move(cfg)) {}

PrivProtoDevice::~PrivProtoDevice() { stop(); }

bool PrivProtoDevice::start(const char* host, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted; a host name such as "localhost" fails here, before a
  // socket exists.
  if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof sin;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    ::close(listen_fd_);
    // Back to -1, so that a later stop() does nothing.
    listen_fd_ = -1;
    return false;
  }
  // Read back from the socket because a requested port 0 lets the system choose. It is set before
  // the acceptor thread starts.
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void PrivProtoDevice::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_ || errno != EINTR) break;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    // The descriptor and its thread are added under one lock, so stop() finds both or neither.
    // Finished threads stay in workers_ until stop() joins them.
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void PrivProtoDevice::serve(int fd) {
  DeviceSession s(cfg_, [this](const uint8_t* p, size_t n) { record(p, n); },
                  [this](uint8_t flags) { record_login(flags); }, logins_, challenges_);
  s.run(fd);  // the session's socket closes the descriptor
  std::lock_guard<std::mutex> lock(mu_);
  // `s` is destroyed after this erase, so by the time its destructor runs stop() can no longer
  // pick this descriptor from conns_.
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
}

void PrivProtoDevice::record(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  bodies_.emplace_back(p, p + n);
}

void PrivProtoDevice::record_login(uint8_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  login_flags_.push_back(flags);
}

std::vector<uint8_t> PrivProtoDevice::login_flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return login_flags_;
}

std::vector<std::vector<uint8_t>> PrivProtoDevice::received_bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

void PrivProtoDevice::stop() {
  if (listen_fd_ < 0) return;
  // Set before the shutdown wakes accept(), so the loop sees the flag and leaves.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // With the acceptor joined, no new worker can appear while the lists are taken below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since serve() and record() need mu_
    // to finish; joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

}  // namespace devsim
