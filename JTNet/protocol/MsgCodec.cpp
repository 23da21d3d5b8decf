/*
 * Builds and seals outgoing messages and reads and opens incoming ones. compose lays out block,
 * inner head and body in one buffer, seals them in place according to mode_ and puts the outer
 * head in front. On the way in, recv_msg and take_datagram share read_raw; an envelope then goes
 * through open_gcm or open_ofb to move_inner, which leaves the inner message in the buffer as if
 * it had come alone. The frame functions at the end take keys, mode and numbers as arguments and
 * need no codec object.
 */
#include "MsgCodec.h"

#include "srp6/jt_srp6_client.h"
#include "le_bytes.h"

#include <hl/crypto/crypto.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace wznet {

namespace {

constexpr size_t kDigestHashedTail = 144;  // block bytes from here on are hashed
constexpr size_t kDigestTextAt = 8;
// The text field covers block bytes 8 to 136, inside the stretch 8 to 143 that the digest leaves
// out, so storing the text does not change what is hashed.
constexpr size_t kDigestTextMax = 129;
// Sizes the stack buffer of scramble_head_and_ext, so no extension passed there may be longer.
constexpr size_t kMaxExt = 252;

// Bytes 12 to 15 and those from 28 on are not written, so the caller has to pass zeroed memory.
void put_envelope_block(uint8_t* blk, uint32_t seq, uint32_t protected_len, uint32_t mode) {
  store_le32(blk, kEnvelopeBlockSize);
  store_le32(blk + 4, seq);
  store_le32(blk + 8, protected_len);
  std::memcpy(blk + 16, kEnvelopeTag, sizeof kEnvelopeTag);
  store_le32(blk + 24, mode);
}

void envelope_head(uint8_t out[kMsgHeadSize], size_t size, uint32_t seq) {
  MsgHeadWrap h;
  h.main = kMainEnvelope;
  h.size = static_cast<uint32_t>(size);
  h.seq = seq;
  h.encode(out);
}

// Upper-case SHA-1 text over block bytes 0..7, block bytes 144..blockLen-1 and the inner message.
bool digest_text(const uint8_t* blk, size_t blockLen, const uint8_t* inner, size_t innerLen,
                 char text[41]) {
  // blockLen must be at least 144, or the subtraction below wraps; open_ofb checks this before
  // calling. The 20 hash bytes become 40 characters and a zero, hence text[41].
  uint8_t d[20];
  unsigned n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), blk, 8) != 1 ||
      EVP_DigestUpdate(ctx.get(), blk + kDigestHashedTail, blockLen - kDigestHashedTail) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner, innerLen) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d, &n) != 1)
    return false;
  wz_hex_to_string(d, sizeof d, text, 41);
  return true;
}

// Through the kept contexts; a key set without MsgCodec::set_keys has none.
size_t gcm_seal(const EnvelopeKeys& k, uint8_t* p, size_t n, size_t cap,
                std::initializer_list<hl::crypto::AadPiece> aad) {
  if (k.gcm_ctx.keyed()) return k.gcm_ctx.encrypt(p, n, p, cap, aad);
  return hl::crypto::aes256_gcm_encrypt(k.gcm, sizeof k.gcm, p, n, p, cap, aad);
}

size_t gcm_open(const EnvelopeKeys& k, uint8_t* p, size_t n,
                std::initializer_list<hl::crypto::AadPiece> aad) {
  if (k.gcm_ctx.keyed()) return k.gcm_ctx.decrypt(p, n, p, n, aad);
  return hl::crypto::aes256_gcm_decrypt(k.gcm, sizeof k.gcm, p, n, p, n, aad);
}

// Head and extension are transformed as one continuous run although they lie in different memory,
// so they are joined in a scratch buffer and split again. The first two head bytes stay plain: the
// receiver needs the protection bits before it can unscramble anything.
void scramble_head_and_ext(uint8_t* head, uint8_t* ext, size_t extLen, ScrambleFn fn) {
  uint8_t scratch[kMsgHeadSize - 2 + kMaxExt];
  std::memcpy(scratch, head + 2, kMsgHeadSize - 2);
  if (extLen) std::memcpy(scratch + kMsgHeadSize - 2, ext, extLen);
  const size_t n = kMsgHeadSize - 2 + extLen;
  fn(scratch, n);
  std::memcpy(head + 2, scratch, kMsgHeadSize - 2);
  if (extLen) std::memcpy(ext, scratch + kMsgHeadSize - 2, extLen);
}

// The whole frame (as its head says) within `len` and an envelope, and a key for `encrypt`.
bool frame_v1_sealable(const uint8_t* frame, size_t len, bool encrypt, int mode,
                       const EnvelopeKeys& keys) {
  if (!frame || len < kFrameHeadSize) return false;
  // Widened to size_t first, so that a huge size in the frame head does not wrap when the head
  // length is added.
  const size_t total = size_t{jt_frame_size(frame)} + kFrameHeadSize;
  // The cipher overhead is charged to clear frames too, so the size limit does not depend on
  // `encrypt`.
  if (total > len ||
      total > kFrameV1MaxSize - kMsgHeadSize - kEnvelopeBlockSize - kMsgHeadSize - kGcmOverhead)
    return false;
  return !encrypt || (mode == kModeGcm && keys.valid);
}

}  // namespace

// One counter serves the whole process and may be used from several threads; the first number is
// 1.
uint32_t next_frame_seq() {
  static std::atomic<uint32_t> counter{0};
  return ++counter;
}

// All or nothing: a request longer than the rest consumes no bytes.
bool MemReader::read_exact(uint8_t* out, size_t n) {
  if (n > left_) return false;
  if (n) std::memcpy(out, p_, n);
  p_ += n;
  left_ -= n;
  return true;
}

EnvelopeKeys::~EnvelopeKeys() { wipe(); }

// The cipher context is not shared but keyed anew from the copied key, so each copy can work on
// its own thread. If that keying fails, gcm_seal and gcm_open fall back to the one-shot calls.
EnvelopeKeys& EnvelopeKeys::operator=(const EnvelopeKeys& o) {
  if (this == &o) return *this;
  std::memcpy(gcm, o.gcm, sizeof gcm);
  std::memcpy(ofb_key, o.ofb_key, sizeof ofb_key);
  std::memcpy(ofb_iv, o.ofb_iv, sizeof ofb_iv);
  valid = o.valid;
  gcm_ctx.clear();
  if (o.gcm_ctx.keyed()) (void)gcm_ctx.set_key(gcm);
  return *this;
}

void EnvelopeKeys::wipe() {
  // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(gcm, sizeof gcm);
  OPENSSL_cleanse(ofb_key, sizeof ofb_key);
  OPENSSL_cleanse(ofb_iv, sizeof ofb_iv);
  gcm_ctx.clear();
  valid = false;
}

void MsgCodec::set_keys(const uint8_t gcm[32], const uint8_t ofb_key[16], const uint8_t ofb_iv[16]) {
  std::memcpy(keys_.gcm, gcm, sizeof keys_.gcm);
  std::memcpy(keys_.ofb_key, ofb_key, sizeof keys_.ofb_key);
  std::memcpy(keys_.ofb_iv, ofb_iv, sizeof keys_.ofb_iv);
  keys_.valid = true;
  // Without contexts every envelope keys its own (slower, same bytes).
  (void)keys_.gcm_ctx.set_key(keys_.gcm);
}

bool MsgCodec::compose(SendBuffer& out, const MsgHeadWrap& head, const uint8_t* body,
                       bool first_send, bool announce, bool relay, const char* relay_text) {
  const size_t bodyLen = head.size;
  if (bodyLen > kMsgMaxBody || (bodyLen && !body)) return false;
  MsgHeadWrap h = head;
  h.flags &= 0x03;  // what we send carries no extension
  const bool announceNow = first_send && announce;
  // The capability block counts in the head's size but not in bodyLen or L. That holds because an
  // announcement needs first_send, which sets plain or scrambled mode, so the envelope branches
  // never meet the extra block.
  if (announceNow) h.size += kCapabilityBlockSize;
  if (first_send) mode_ = h.prot_bits() ? kModeScrambled : kModePlain;
  const bool envelope = mode_ == kModeOfb || mode_ == kModeGcm;
  if (envelope && !keys_.valid) return false;
  // The inner head of an envelope carries no protection bits, since the envelope does that work;
  // with the extension bits already gone, the flags are 0.
  if (envelope) h.flags &= 0xFC;

  // The number is used up even when sealing fails further down.
  const uint32_t n = ++env_seq_;
  const size_t L = kMsgHeadSize + bodyLen;
  out.reset();
  if (mode_ == kModeGcm) {
    put_envelope_block(out.append_zeros(kEnvelopeBlockSize), n,
                       static_cast<uint32_t>(L + kGcmOverhead), kModeGcm);
  } else if (mode_ == kModeOfb) {
    uint8_t* blk = out.append_zeros(kDigestBlockSize);
    store_le32(blk, kDigestBlockSize);
    store_le32(blk + 4, n);
  }
  const size_t headAt = out.size();
  h.encode(out.append_zeros(kMsgHeadSize));
  out.append(body, bodyLen);
  if (announceNow) {
    uint8_t* cap = out.append_zeros(kCapabilityBlockSize);
    store_le32(cap, kCapabilityBlockSize);
    std::memcpy(cap + 4, "KOPR", 4);
    store_le32(cap + 8, 7);
  }

  uint8_t eh[kMsgHeadSize];
  switch (mode_) {
    case kModeGcm: {
      // Sealing happens in place, so the room for the overhead must exist before gcm_seal runs.
      out.append_zeros(kGcmOverhead);
      // The outer head is built before sealing because it is authenticated together with the
      // block; open_gcm feeds in the same bytes, so neither can change after this.
      envelope_head(eh, kEnvelopeBlockSize + L + kGcmOverhead, n);
      uint8_t* inner = out.data() + kEnvelopeBlockSize;
      const size_t sealed = gcm_seal(keys_, inner, L, L + kGcmOverhead,
                                     {{eh, kMsgHeadSize}, {out.data(), kEnvelopeBlockSize}});
      if (sealed != L + kGcmOverhead || !out.prepend(eh, kMsgHeadSize)) return false;
      break;
    }
    case kModeOfb: {
      uint8_t* blk = out.data();
      char text[41];
      // The digest covers clear bytes, so it is taken and stored before the cipher runs over block
      // and message together. The outer head is added afterwards and stays readable.
      if (!digest_text(blk, kDigestBlockSize, blk + kDigestBlockSize, L, text)) return false;
      std::memcpy(blk + kDigestTextAt, text, sizeof text);
      if (!hl::crypto::aes128_ofb_crypt(keys_.ofb_key, keys_.ofb_iv, blk, kDigestBlockSize + L))
        return false;
      envelope_head(eh, kDigestBlockSize + L, n);
      if (!out.prepend(eh, kMsgHeadSize)) return false;
      break;
    }
    case kModeScrambled: {
      // Head and body are scrambled as two separate runs, the way read_raw undoes them. h.size
      // rather than bodyLen takes in the capability block.
      uint8_t* hp = out.data() + headAt;
      scramble_(hp + 2, kMsgHeadSize - 2);
      if (h.size) scramble_(hp + kMsgHeadSize, h.size);
      break;
    }
    default:
      break;
  }

  // The prefix goes in front last, outside scrambling. Its length counts the closing zero: for
  // "abc" the field holds 4 and the prefix is 16 bytes.
  if (relay && first_send && relay_text && *relay_text) {
    const size_t len = strnlen(relay_text, kRelayMaxText + 1);
    if (len <= kRelayMaxText) {  // a longer text is dropped; the message goes without it
      uint8_t prefix[12 + kRelayMaxText + 1];
      std::memcpy(prefix, "WZP2PMSG", 8);
      store_le32(prefix + 8, static_cast<uint32_t>(len + 1));
      std::memcpy(prefix + 12, relay_text, len);
      prefix[12 + len] = '\0';
      if (!out.prepend(prefix, 12 + len + 1)) return false;
    }
  }
  return true;
}

bool MsgCodec::read_raw(ByteReader& in, MsgBuf& m) {
  uint8_t hb[kMsgHeadSize];
  if (!in.read_exact(hb, sizeof hb)) return false;
  const bool scrambled = (hb[0] & 0x03) == kProtScrambled;
  MsgHeadWrap probe;
  if (scrambled) {
    // Only a copy is unscrambled here, to learn the sizes. hb stays as received because head and
    // extension are later undone as one run, once the extension has arrived.
    uint8_t copy[kMsgHeadSize];
    std::memcpy(copy, hb, sizeof copy);
    unscramble_(copy + 2, kMsgHeadSize - 2);
    probe = MsgHeadWrap::decode(copy);
  } else {
    probe = MsgHeadWrap::decode(hb);
  }
  const size_t ext = probe.ext_len();
  const size_t size = probe.size;
  // Marked before the read, so that even a partly read extension is wiped by the next clear().
  m.mark_used(ext);
  if (!in.read_exact(m.ext(), ext)) return false;
  if (size > kMsgMaxBody) {
    std::printf("**************Msgbuf is not big enough, and data is too big(%zu), type:%d, "
                "sub type:%d, size:%u, seq:%u\n",
                size, probe.main, probe.sub, probe.size, probe.seq);
    return false;
  }
  m.head = MsgHeadWrap::decode(hb);  // body() needs only the plain flags byte
  // Asked before allocating, so a reader that knows it is too short costs no block of up to 16
  // MiB.
  if (!in.can_supply(size)) return false;
  // The extension stays inline and only the body moves to the heap. With a 4-byte extension, a
  // body of 102396 bytes still fits inline and one of 102397 does not.
  if (ext + size > kMsgInlineSize && !m.attach_heap(size)) return false;
  if (!m.heap) m.mark_used(ext + size);
  if (!in.read_exact(m.body(), size)) return false;
  if (scrambled) {
    scramble_head_and_ext(hb, m.ext(), ext, unscramble_);
    m.head = MsgHeadWrap::decode(hb);
    if (size) unscramble_(m.body(), size);
  }
  return true;
}

// enc_frames is written only when a GCM envelope opens, so the caller should set its default
// beforehand.
bool MsgCodec::recv_msg(ByteReader& in, MsgBuf& m, bool* enc_frames) {
  m.clear();
  if (!read_raw(in, m)) return false;
  if (m.head.main != kMainEnvelope) return true;
  return open_envelope(m, enc_frames);
}

// Takes at most 102400 bytes; whatever follows the first message in the datagram is ignored.
bool MsgCodec::take_datagram(const uint8_t* d, size_t n, MsgBuf& m, bool* enc_frames) {
  m.clear();
  if (!d || n > kMsgInlineSize) return false;
  MemReader in(d, n);
  if (!read_raw(in, m)) return false;
  if (m.head.main != kMainEnvelope) return true;
  return open_envelope(m, enc_frames);
}

bool MsgCodec::open_envelope(MsgBuf& m, bool* enc_frames) {
  if (mode_ == kModeGcm) return open_gcm(m, enc_frames);
  if (mode_ == kModeOfb) return open_ofb(m);
  return true;  // plain and scrambled sockets hand the envelope on as it is
}

bool MsgCodec::open_gcm(MsgBuf& m, bool* enc_frames) {
  const size_t size = m.head.size;
  uint8_t* body = m.body();
  bool ok = keys_.valid && size >= kEnvelopeBlockSize;
  size_t B = 0, P = 0;
  if (ok) {
    B = load_le32(body);
    P = load_le32(body + 8);
    // B is compared with size first so that size - B cannot wrap. In a 200-byte body with B = 48,
    // P may be at most 152.
    ok = B < size && P > kGcmOverhead && P <= size - B;
  }
  // Read now because move_inner may overwrite the block, but passed on only after the tag, which
  // covers the block, has matched.
  const bool encFlag = ok && body[28] != 0;
  if (ok) {
    uint8_t hb[kMsgHeadSize];
    m.head.encode(hb);
    ok = gcm_open(keys_, body + B, P,
                  {{hb, kMsgHeadSize}, {m.ext(), m.head.ext_len()}, {body, kEnvelopeBlockSize}}) ==
         P - kGcmOverhead;
  }
  if (!ok) {
    std::printf("======aes256 msg decrypt failed\n");
    return false;
  }
  if (!move_inner(m, B, P - kGcmOverhead)) return false;
  if (enc_frames) *enc_frames = encFlag;
  return true;
}

bool MsgCodec::open_ofb(MsgBuf& m) {
  const size_t size = m.head.size;
  uint8_t* body = m.body();
  if (!keys_.valid || !hl::crypto::aes128_ofb_crypt(keys_.ofb_key, keys_.ofb_iv, body, size))
    return false;
  const size_t B = size >= 4 ? load_le32(body) : 0;
  // B comes from the deciphered data. The lower bound keeps digest_text's subtraction from
  // wrapping, and the last test leaves room for the inner head that is decoded next.
  if (B < kDigestHashedTail || B > size || size - B < kMsgHeadSize) {
    std::printf("======digest block error, size:%u, type:%d, sub type:%d, seq:%u\n", m.head.size,
                m.head.main, m.head.sub, m.head.seq);
    return false;
  }
  const MsgHeadWrap ih = MsgHeadWrap::decode(body + B);
  // The digest runs over the inner message's own length, so bytes after it do not matter.
  const size_t innerLen = kMsgHeadSize + ih.ext_len() + ih.size;
  if (innerLen > size - B) {
    std::printf("======srp receive device msghead error\n");
    return false;
  }
  char text[41];
  if (!digest_text(body, B, body + B, innerLen, text)) return false;
  const char* got = reinterpret_cast<const char*>(body + kDigestTextAt);
  if (strncmp(text, got, kDigestTextMax) != 0) return false;
  return move_inner(m, B, size - B);
}

// Moves the inner message to where ext() and body() will look for it. `src` is computed while
// m.head is still the outer head, because body() depends on its extension length; for the same
// reason the head is replaced last.
bool MsgCodec::move_inner(MsgBuf& m, size_t at, size_t avail) {
  uint8_t* src = m.body() + at;
  if (avail < kMsgHeadSize) {
    std::printf("======srp receive device msghead error\n");
    return false;
  }
  const MsgHeadWrap ih = MsgHeadWrap::decode(src);
  const size_t iext = ih.ext_len();
  if (kMsgHeadSize + iext + size_t{ih.size} > avail) {
    std::printf("======srp receive device msghead error\n");
    return false;
  }
  // With the outer body on the heap, the inner extension may reach further into the inline area
  // than anything marked so far.
  m.mark_used(iext);
  // The extension has to move before the body: inline, the body's destination can overlap the
  // place the extension is read from. The ranges may overlap themselves, hence memmove.
  std::memmove(m.inline_area.data(), src + kMsgHeadSize, iext);
  uint8_t* dst = m.heap ? m.heap.get() : m.inline_area.data() + iext;
  std::memmove(dst, src + kMsgHeadSize + iext, ih.size);
  m.head = ih;
  return true;
}

bool MsgCodec::frame_v1_fits(const uint8_t* frame, size_t len, bool encrypt) const {
  return frame_v1_sealable(frame, len, encrypt, mode_, keys_);
}

bool MsgCodec::compose_frame_v1(SendBuffer& out, const uint8_t* frame, size_t len, bool encrypt) {
  // Checked before any number is taken, so a refused frame leaves no gap in either sequence.
  if (!frame_v1_fits(frame, len, encrypt)) return false;
  const uint32_t seq = next_frame_seq();
  return seal_frame_v1(out, keys_, mode_, reserve_envelope(), seq, frame, len, encrypt);
}

bool seal_frame_v1(SendBuffer& out, const EnvelopeKeys& keys, int mode, uint32_t envelope,
                   uint32_t frame_seq, const uint8_t* frame, size_t len, bool encrypt) {
  if (!frame_v1_sealable(frame, len, encrypt, mode, keys)) return false;
  // The length comes from the frame's head, so bytes of `len` beyond it are not sent.
  const size_t total = size_t{jt_frame_size(frame)} + kFrameHeadSize;
  MsgHeadWrap ih;
  ih.size = static_cast<uint32_t>(total);
  ih.seq = frame_seq;
  const size_t L = kMsgHeadSize + total;
  out.reset();
  // A protected length of 0 tells open_frame_v1 that the body is clear.
  put_envelope_block(out.append_zeros(kEnvelopeBlockSize), envelope,
                     encrypt ? static_cast<uint32_t>(L + kGcmOverhead) : 0,
                     static_cast<uint32_t>(mode));
  ih.encode(out.append_zeros(kMsgHeadSize));
  out.append(frame, total);
  uint8_t eh[kMsgHeadSize];
  if (encrypt) {
    out.append_zeros(kGcmOverhead);
    envelope_head(eh, kEnvelopeBlockSize + L + kGcmOverhead, envelope);
    uint8_t* inner = out.data() + kEnvelopeBlockSize;
    if (gcm_seal(keys, inner, L, L + kGcmOverhead,
                 {{eh, kMsgHeadSize}, {out.data(), kEnvelopeBlockSize}}) != L + kGcmOverhead)
      return false;
  } else {
    envelope_head(eh, kEnvelopeBlockSize + L, envelope);
  }
  return out.prepend(eh, kMsgHeadSize);
}

// Works in place and authenticates just the outer head and the block, the same pieces
// seal_frame_v1 passes. A false result after the cipher has run leaves the body's bytes unusable.
bool open_envelope_sealed(const uint8_t head[kMsgHeadSize], uint8_t* body, size_t size,
                          const EnvelopeKeys& keys) {
  if (!keys.valid || size < kEnvelopeBlockSize) return false;
  const size_t B = load_le32(body);
  const size_t P = load_le32(body + 8);
  if (B >= size || P <= kGcmOverhead || P > size - B) return false;
  return gcm_open(keys, body + B, P, {{head, kMsgHeadSize}, {body, kEnvelopeBlockSize}}) ==
         P - kGcmOverhead;
}

bool open_frame_v1(const uint8_t head[kMsgHeadSize], FrameBuf& fb, const EnvelopeKeys* keys,
                   uint16_t* inner_main, uint32_t* enc_len) {
  if (enc_len) *enc_len = 0;
  const MsgHeadWrap h = MsgHeadWrap::decode(head);
  const size_t size = h.size;
  uint8_t* data = fb.bytes();
  const size_t capacity = fb.borrowed ? fb.borrowed_len : fb.capacity;
  // The 12-byte minimum covers the two words read next, at offsets 0 and 8.
  if (h.main != kMainEnvelope || !data || size > capacity || size < 12) return false;
  const size_t B = load_le32(data);
  const size_t P = load_le32(data + 8);
  if (B >= size) return false;
  size_t avail = size - B;
  // P is 0 for a frame sent clear and for one EnvelopeOpener has already opened. In the second
  // case avail still counts the overhead bytes at the end, which is harmless because the frame's
  // own head gives its length.
  if (P) {
    // Reported before opening, so the caller learns the sealed length even when opening fails.
    if (enc_len) *enc_len = static_cast<uint32_t>(P);
    if (!keys || !open_envelope_sealed(head, data, size, *keys)) {
      std::printf("======aes256 frame decrypt failed\n");
      return false;
    }
    avail = P - kGcmOverhead;
  }
  // Keeps the frame head read below in bounds and the later subtraction from wrapping.
  if (avail < kMsgHeadSize + kFrameHeadSize) return false;
  if (inner_main) *inner_main = MsgHeadWrap::decode(data + B).main;
  const size_t frameLen = size_t{jt_frame_size(data + B + kMsgHeadSize)} + kFrameHeadSize;
  if (frameLen > avail - kMsgHeadSize) return false;
  // The frame is not moved; offset and length point at it inside the buffer, past the block and
  // inner head.
  fb.frame_offset = B + kMsgHeadSize;
  fb.frame_len = frameLen;
  return true;
}

}  // namespace wznet
