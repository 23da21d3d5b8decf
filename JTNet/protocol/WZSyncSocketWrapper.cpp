/*
 * Carries the private protocol over one blocking TCP or UDP socket. Requests are composed by
 * codec_ into out_ and sent through Transmit, and answers come back through the same codec, whose
 * mode sets the protection. SendAndRecvMsg ties this together: it may send a probe first, runs the
 * two SRP-6a steps in Login when they are needed, and then sends the real request under the agreed
 * keys. Media frames take separate paths, in packs or in envelopes, and the envelope paths use the
 * keys that Login leaves in codec_.
 */
#include "WZSyncSocketWrapper.h"

#include "EnvelopeOpener.h"

#include "le_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace wznet {

namespace {

constexpr size_t kSecretPart = 72;
constexpr size_t kBigSecretPart = 512;
constexpr int kLoginAttempts = 3;

// Lets the codec pull exact byte counts from the socket. It keeps only a reference, so it must not
// outlive the socket; RecvMsg makes one per call.
class SocketReader : public ByteReader {
 public:
  explicit SocketReader(SyncSocket& s) : s_(s) {}
  bool read_exact(uint8_t* p, size_t n) override { return s_.Recv(p, n); }

 private:
  SyncSocket& s_;
};

// Text of at most `n` bytes at `p`, ending at its NUL or at the end of the bytes.
std::string bounded_text(const uint8_t* p, size_t n) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

}  // namespace

WZSyncSocketWrapper::WZSyncSocketWrapper(SyncLoginSource* conn, const char* tag)
    : SyncSocket(tag), conn_(conn) {}

// The length counts the NUL: "abc" becomes 4, the three letters and a zero, 8 bytes in all.
void WZSyncSocketWrapper::put_login_text(std::vector<uint8_t>& out, const std::string& t) {
  uint8_t len[4];
  store_le32(len, static_cast<uint32_t>(t.size() + 1));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), t.begin(), t.end());
  out.push_back(0);
}

// A type listed here makes SendAndRecvMsg send a zeroed probe before the real body.
bool WZSyncSocketWrapper::is_sensitive(uint16_t main) {
  static const uint16_t kSensitive[] = {
      kMainLoginRequest,   kMainLoginVariant1,  kMainLoginVariant3,  kMainLoginVariant4,
      kMainLoginVariant6,  kMainLoginVariant7,  kMainLoginVariant8,  kMainLoginVariant11,
      kMainLoginVariant12, kMainLoginVariant13, kMainLoginVariant14};
  return std::find(std::begin(kSensitive), std::end(kSensitive), main) != std::end(kSensitive);
}

// UDP ignores the chunking, since a message must stay one datagram. On TCP, 2500 bytes with a
// chunk of 1000 go out as 1000, 1000 and 500, with a pause after each of the first two only.
bool WZSyncSocketWrapper::Transmit(const uint8_t* p, size_t n, size_t chunk, int pause_ms) {
  if (!tcp_) return SendTo(p, n);
  if (chunk && pause_ms > 0) {
    while (n > chunk) {
      if (!Send(p, chunk)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      p += chunk;
      n -= chunk;
    }
  }
  return Send(p, n);
}

bool WZSyncSocketWrapper::SendMsg(const MsgHeadWrap& head, const uint8_t* body, bool announce,
                                  size_t chunk, int pause_ms, bool relay,
                                  const char* relay_text) {
  // out_ is also the buffer of SendFrameV1, so a composed message has to be sent before the next
  // one is built.
  if (!codec_.compose(out_, head, body, first_send_, announce, relay, relay_text)) return false;
  return Transmit(out_.data(), out_.size(), chunk, pause_ms);
}

bool WZSyncSocketWrapper::RecvMsg(MsgBuf& m, bool* enc_frames) {
  if (tcp_) {
    SocketReader in(*this);
    return codec_.recv_msg(in, m, enc_frames);
  }
  datagram_.resize(kMsgInlineSize);
  // Goes in as the room in the buffer and comes back as the size of the datagram.
  size_t len = datagram_.size();
  if (!RecvFrom(datagram_.data(), len)) return false;
  return codec_.take_datagram(datagram_.data(), len, m, enc_frames);
}

bool WZSyncSocketWrapper::Exchange(const MsgHeadWrap& head, const uint8_t* body, MsgBuf& answer,
                                   bool relay, const char* relay_text, bool* enc_frames) {
  return SendMsg(head, body, false, 0, 0, relay, relay_text) && RecvMsg(answer, enc_frames);
}

bool WZSyncSocketWrapper::SendAndRecvMsg(const MsgHeadWrap& head, const uint8_t* body,
                                         MsgBuf& answer, bool login_allowed, bool relay,
                                         const char* relay_text, bool* enc_frames) {
  // Read before anything is received, so that followAnswer judges by the state at entry. The first
  // answer on a socket shows whether the device scrambles, and the codec follows it; the paths
  // through Login skip this, as it would undo the envelope mode.
  const bool wasFirstRecv = first_recv_;
  auto followAnswer = [&] {
    if (wasFirstRecv) codec_.set_mode(answer.head.prot_bits() ? kModeScrambled : kModePlain);
  };
  if (login_allowed && conn_) {
    if (is_sensitive(head.main)) {
      // The probe carries the request with its secret part zeroed; the real body goes only
      // after a login, or never when the device serves the probe as it is.
      std::vector<uint8_t> probe(body, body + (body ? head.size : 0));
      // The secret part is at the front of the body: 512 bytes for kSubBigSecret, else 72. A
      // shorter body is zeroed whole.
      const size_t secret = head.sub == kSubBigSecret ? kBigSecretPart : kSecretPart;
      std::fill(probe.begin(), probe.begin() + std::min(secret, probe.size()), 0);
      MsgHeadWrap ph = head;
      ph.size = static_cast<uint32_t>(probe.size());
      if (!SendMsg(ph, probe.data(), true, 0, 0, relay, relay_text) ||
          !RecvMsg(answer, enc_frames))
        return false;
      // Any other code means the device has dealt with the probe itself, so its answer is the
      // final one, refusals included.
      if (answer.head.ack != kAckLoginRequired) {
        followAnswer();
        return true;
      }
      codec_.set_mode(kModePlain);
      if (answer.head.size < 8) return false;
      // Taken out now because Login receives its own answers into the same buffer. The offered
      // mode is the second u32 of the body, hence the check for 8 bytes.
      const int offered = static_cast<int>(load_le32(answer.body() + 4));
      return Login(offered, answer) && Exchange(head, body, answer, false, nullptr, enc_frames);
    }
    // A protection mode known from before saves the probe: the login comes first and the request
    // is sent once, already in an envelope.
    const int remembered = conn_->remembered_protection_mode();
    if (remembered == kModeOfb || remembered == kModeGcm) {
      return Login(remembered, answer) &&
             Exchange(head, body, answer, false, nullptr, enc_frames);
    }
  }
  if (!Exchange(head, body, answer, relay, relay_text, enc_frames)) return false;
  followAnswer();
  return true;
}

bool WZSyncSocketWrapper::LoginStep(uint16_t sub, const std::vector<uint8_t>& body,
                                    MsgBuf& answer) {
  MsgHeadWrap h;  // flags 0: the steps are never scrambled
  h.main = kMainLogin;
  h.sub = sub;
  h.size = static_cast<uint32_t>(body.size());
  if (!SendMsg(h, body.data()) || !RecvMsg(answer)) return false;
  // Codes 11 and 12 are turned into 10004 and 10005, so the caller can tell a refused login step
  // from a plain refusal of its request.
  if (answer.head.ack == kAckOk) return true;
  if (answer.head.ack == kAckWrongUser) answer.head.ack = kAckLoginDenied11;
  if (answer.head.ack == kAckWrongPassword) answer.head.ack = kAckLoginDenied12;
  return false;
}

// Proves the password to the device and checks the device's proof in return, then switches the
// codec to `mode`. Until that point the codec has no new keys, so a failed login leaves it without
// the requested envelope. The last step's answer stays in `answer` for the caller to read the
// refusal code.
bool WZSyncSocketWrapper::Login(int mode, MsgBuf& answer) {
  // Only the envelope modes follow a login; anything else would send the request unprotected.
  if (!conn_ || (mode != kModeOfb && mode != kModeGcm)) return false;
  // The steps are never scrambled: the scramble differs between device families (and a fresh
  // socket starts in scrambled mode). A socket already in an envelope mode keeps it, as the
  // device expects a repeated login inside the protection it has.
  if (codec_.mode() == kModeScrambled) codec_.set_mode(kModePlain);
  const std::string identity = srp6_identity(conn_->login_user());
  std::string password = conn_->login_password();
  bool ok = false;
  // Only an odd_secret result uses up a further attempt; every other failure leaves the loop at
  // once.
  for (int attempt = 0; attempt < kLoginAttempts && !ok; ++attempt) {
    std::string A, M1;
    if (identity.empty() || !srp_.init_user_password(identity, &password, "1024") ||
        !srp_.get_A(A))
      break;
    std::vector<uint8_t> step1;
    uint8_t total[4];
    // The total counts itself, both length words and both NULs: 4 + (4 + 1) + (4 + 1) = 14 besides
    // the texts. With 256 characters of A and 32 of identity it is 302.
    store_le32(total, static_cast<uint32_t>(A.size() + identity.size() + 14));
    step1.insert(step1.end(), total, total + 4);
    put_login_text(step1, A);
    put_login_text(step1, identity);
    if (!LoginStep(kSubLoginA, step1, answer)) break;

    // u32, u32 n, B text (n bytes), u32, salt text
    const uint8_t* b = answer.body();
    const size_t size = answer.head.size;
    if (size < 8) break;
    const size_t n = load_le32(b + 4);
    // n comes from the device, so it is held against the body first; only then can size - 8 - n
    // not wrap. For a body of 300 and n = 257, 35 bytes remain: a u32 and at most 31 bytes of salt
    // text.
    if (n > size - 8 || size - 8 - n < 4) break;
    const std::string Bhex = bounded_text(b + 8, n);
    const std::string salt = bounded_text(b + 8 + n + 4, size - 8 - n - 4);

    const auto r = srp_.get_M1(Bhex, salt, M1);
    if (r == wz_srp6_client::M1Result::odd_secret) continue;  // start over with a fresh a
    if (r != wz_srp6_client::M1Result::ok) break;

    std::vector<uint8_t> step2;
    // Here the total covers itself, one length word and one NUL: 9 bytes besides M1.
    store_le32(total, static_cast<uint32_t>(M1.size() + 9));
    step2.insert(step2.end(), total, total + 4);
    put_login_text(step2, M1);
    if (!LoginStep(kSubLoginM1, step2, answer)) break;
    if (answer.head.size < 8) break;
    const std::string M2 = bounded_text(answer.body() + 8, answer.head.size - 8);
    // A device that doesn't know the password's verifier fails here. The code is set locally
    // because the device itself answered kAckOk.
    if (!srp_.authenticated(M2)) {
      answer.head.ack = kAckBadServerProof;
      break;
    }
    ok = true;
  }
  // Every way out of the loop ends here, so the local copy of the password is wiped after success
  // and failure alike.
  OPENSSL_cleanse(password.data(), password.size());
  if (!ok) return false;
  const uint8_t *key = nullptr, *iv = nullptr;
  size_t keyLen = 0, ivLen = 0;
  srp_.get_key_iv(key, keyLen, iv, ivLen);
  // The keys go in before the mode, so that the codec is never in an envelope mode without them.
  // Both key arguments are the one session key.
  codec_.set_keys(key, key, iv);
  codec_.set_mode(mode);
  srp_.set_mode(mode);
  return true;
}

bool WZSyncSocketWrapper::SendFrame(const uint8_t* frame, size_t len) {
  if (!tcp_ || !frame || len < kFrameHeadSize) return false;
  // The length in the frame head decides how much is sent; bytes of `len` beyond it are left out,
  // and a frame longer than `len` is refused.
  const size_t total = size_t{jt_frame_size(frame)} + kFrameHeadSize;
  if (total > len) return false;
  // Rounded up, so one byte over two full payloads makes three packs, the last with a single byte.
  // The count has to fit the 16-bit pack_num.
  const size_t packs = (total + kPackMaxPayload - 1) / kPackMaxPayload;
  if (packs > 0xFFFF) return false;
  PackHead ph;
  ph.pack_num = static_cast<uint16_t>(packs);
  ph.frame_no = jt_frame_no(frame);
  uint8_t pack[kPackHeadSize + kPackMaxPayload];
  for (size_t i = 0, off = 0; i < packs; ++i, off += kPackMaxPayload) {
    const size_t n = std::min(kPackMaxPayload, total - off);
    ph.pack_no = static_cast<uint16_t>(i);
    ph.pack_size = static_cast<uint16_t>(n);
    ph.encode(pack);
    std::memcpy(pack + kPackHeadSize, frame + off, n);
    if (!Send(pack, kPackHeadSize + n)) return false;
  }
  return true;
}

bool WZSyncSocketWrapper::RecvPack(PackBuf& p) {
  if (tcp_) {
    if (!Recv(p.data, kPackHeadSize)) return false;
    p.head = PackHead::decode(p.data);
    const size_t ext = p.head.ext_len();
    // The payload size is checked before the payload is read into the fixed buffer. After a
    // failure here the stream no longer stands at the start of a pack.
    if (!Recv(p.data + kPackHeadSize, ext) || p.head.pack_size > kPackMaxPayload ||
        !Recv(p.data + kPackHeadSize + ext, p.head.pack_size))
      return false;
  } else {
    size_t len = kPackBufSize;
    if (!RecvFrom(p.data, len) || len < kPackHeadSize) return false;
    p.head = PackHead::decode(p.data);
    // A datagram holds exactly one pack, so its size must match the head to the byte.
    if (p.head.pack_size > kPackMaxPayload ||
        len != kPackHeadSize + p.head.ext_len() + p.head.pack_size)
      return false;
  }
  if (!pack_is_valid(p.head)) {
    std::printf("***Invalid pack PackType:%d, PackNum:%d, PackNo:%d, PackSize:%d***\n",
                p.head.pack_type, p.head.pack_num, p.head.pack_no, p.head.pack_size);
    return false;
  }
  return true;
}

bool WZSyncSocketWrapper::SendFrameV1(const uint8_t* frame, size_t len, bool encrypt) {
  if (!codec_.compose_frame_v1(out_, frame, len, encrypt)) return false;
  return tcp_ ? Send(out_.data(), out_.size()) : SendTo(out_.data(), out_.size());
}

bool WZSyncSocketWrapper::RecvFrameV1(FrameBuf& fb, MsgHeadWrap* inner, uint32_t* enc_len) {
  // Cleared first, so the caller finds 0 when the call fails early.
  if (enc_len) *enc_len = 0;
  uint8_t hb[kMsgHeadSize];
  if (!Recv(hb, sizeof hb)) return false;
  const MsgHeadWrap h = MsgHeadWrap::decode(hb);
  // The size limit comes before any allocation, as the length is the sender's word.
  if (h.main != kMainEnvelope || h.size > kFrameV1MaxSize) return false;
  // Opened where it was received when it came in one piece; copied out otherwise.
  fb.borrowed = RecvInPlace(h.size);
  fb.borrowed_len = fb.borrowed ? h.size : 0;
  if (!fb.borrowed) {
    // The buffer only grows and is reused by later frames. When the allocation fails the capacity
    // drops to 0, or the next call would take the null pointer for a usable buffer.
    if (fb.capacity < h.size) {
      fb.data.reset(new (std::nothrow) uint8_t[h.size]);
      fb.capacity = fb.data ? h.size : 0;
      if (!fb.data) return false;
    }
    if (!Recv(fb.data.get(), h.size)) return false;
  }
  uint16_t innerMain = 0;
  if (!open_frame_v1(hb, fb, &codec_.keys(), &innerMain, enc_len)) return false;
  if (inner) inner->main = innerMain;
  return true;
}

bool WZSyncSocketWrapper::StartEnvelopeReadAhead(size_t chunk, size_t chunks) {
  // Deciphering ahead needs GCM mode and valid keys, so a login has to come before this call;
  // otherwise the bytes are just read ahead as they are.
  if (codec_.mode() != kModeGcm || !codec_.keys().valid) return StartReadAhead(chunk, chunks);
  std::shared_ptr<EnvelopeOpener> opener;
  try {
    opener = std::make_shared<EnvelopeOpener>(codec_.keys());
  } catch (...) {
    return false;
  }
  // The callback shares ownership of the opener, which therefore lives as long as the callback is
  // kept.
  return StartReadAhead(chunk, chunks, [opener](uint8_t* p, size_t n) { opener->Feed(p, n); });
}

// Joins both pieces so they leave in a single Send; a null piece is skipped.
bool WZSyncSocketWrapper::SendRaw(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (!tcp_) return false;
  std::vector<uint8_t> all;
  all.reserve(an + bn);
  if (a) all.insert(all.end(), a, a + an);
  if (b) all.insert(all.end(), b, b + bn);
  return Send(all.data(), all.size());
}

}  // namespace wznet
