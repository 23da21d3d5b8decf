// libFuzzer target: the message, envelope and frame-envelope parsers fed with peer bytes.
//
// Byte 0 picks the path and the socket's mode; for the envelope paths the harness seals the rest
// with the session keys itself, so the fuzzer reaches the parsing behind a valid tag or digest.
#include <MsgCodec.h>
#include <le_bytes.h>
#include <srp6/jt_srp6_client.h>

#include <hl/crypto/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace wznet;

namespace {

uint8_t g_key[1024], g_iv[1024];

MsgCodec codec_for(int mode) {
  MsgCodec c;
  c.set_mode(mode);
  c.set_keys(g_key, g_key, g_iv);
  return c;
}

std::vector<uint8_t> envelope_head(size_t size) {
  std::vector<uint8_t> h(kMsgHeadSize);
  MsgHeadWrap eh;
  eh.main = kMainEnvelope;
  eh.size = static_cast<uint32_t>(size);
  eh.seq = 1;
  eh.encode(h.data());
  return h;
}

// data = block (272) + inner plaintext; the inner part is sealed behind the block.
std::vector<uint8_t> seal_gcm(const uint8_t* d, size_t n) {
  if (n < kEnvelopeBlockSize) return {};
  const size_t inner = n - kEnvelopeBlockSize;
  std::vector<uint8_t> w = envelope_head(n + kGcmOverhead);
  w.insert(w.end(), d, d + n);
  w.resize(w.size() + kGcmOverhead);
  uint8_t* blk = w.data() + kMsgHeadSize;
  uint8_t* in = blk + kEnvelopeBlockSize;
  if (hl::crypto::aes256_gcm_encrypt(g_key, 32, in, inner, in, inner + kGcmOverhead,
                                     {{w.data(), kMsgHeadSize}, {blk, kEnvelopeBlockSize}}) == 0)
    return {};
  return w;
}

// data = block (400) + inner; the digest text is made right, then everything is encrypted.
std::vector<uint8_t> seal_ofb(const uint8_t* d, size_t n) {
  if (n < kDigestBlockSize) return {};
  std::vector<uint8_t> body(d, d + n);
  const size_t B = load_le32(body.data());
  if (B >= 144 && B <= n) {
    uint8_t md[20];
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, body.data(), 8);
    EVP_DigestUpdate(ctx, body.data() + 144, B - 144);
    if (n - B >= kMsgHeadSize) {
      const MsgHeadWrap ih = MsgHeadWrap::decode(body.data() + B);
      const size_t innerLen = kMsgHeadSize + ih.ext_len() + ih.size;
      if (innerLen <= n - B) EVP_DigestUpdate(ctx, body.data() + B, innerLen);
    }
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    char text[41];
    wz_hex_to_string(md, sizeof md, text, sizeof text);
    std::memcpy(body.data() + 8, text, sizeof text);
  }
  if (!hl::crypto::aes128_ofb_crypt(g_key, g_iv, body.data(), body.size())) return {};
  std::vector<uint8_t> w = envelope_head(n);
  w.insert(w.end(), body.begin(), body.end());
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int i = 0; i < 1024; ++i) {
    g_key[i] = static_cast<uint8_t>(i * 7 + 1);
    g_iv[i] = static_cast<uint8_t>(i * 3 + 9);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kModes[4] = {kModePlain, kModeScrambled, kModeOfb, kModeGcm};
  const uint8_t sel = data[0];
  const int mode = kModes[(sel >> 2) & 3];
  ++data;
  --size;
  static auto m = std::make_unique<MsgBuf>();
  bool enc = false;
  switch (sel & 3) {
    case 0: {  // a raw stream of messages
      MsgCodec c = codec_for(mode);
      MemReader in(data, size);
      for (int i = 0; i < 8 && c.recv_msg(in, *m, &enc); ++i) {
      }
      break;
    }
    case 1: {  // one datagram
      MsgCodec c = codec_for(mode);
      (void)c.take_datagram(data, size, *m, &enc);
      break;
    }
    case 2: {  // a sealed envelope
      const bool gcm = (sel & 4) != 0;
      const auto w = gcm ? seal_gcm(data, size) : seal_ofb(data, size);
      if (w.empty()) break;
      MsgCodec c = codec_for(gcm ? kModeGcm : kModeOfb);
      MemReader in(w.data(), w.size());
      (void)c.recv_msg(in, *m, &enc);
      break;
    }
    case 3: {  // a frame envelope, sealed or clear
      const bool sealed = (sel & 4) != 0;
      std::vector<uint8_t> w;
      if (sealed) {
        w = seal_gcm(data, size);
      } else {
        w = envelope_head(size);
        w.insert(w.end(), data, data + size);
      }
      if (w.size() < kMsgHeadSize) break;
      FrameBuf fb;
      fb.capacity = w.size() - kMsgHeadSize;
      fb.data.reset(new uint8_t[fb.capacity + 1]);
      std::memcpy(fb.data.get(), w.data() + kMsgHeadSize, fb.capacity);
      MsgCodec c = codec_for(kModeGcm);
      uint16_t innerMain = 0;
      uint32_t encLen = 0;
      if (open_frame_v1(w.data(), fb, &c.keys(), &innerMain, &encLen)) {
        // Touch the whole frame the parser vouched for.
        volatile uint8_t x = 0;
        for (size_t i = 0; i < fb.frame_len; ++i) x = x ^ fb.frame()[i];
        (void)x;
      }
      break;
    }
  }
  return 0;
}
