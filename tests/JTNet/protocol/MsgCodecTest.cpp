// Composing and taking apart messages in every protection mode, and the bounds on what a peer
// may announce.
#include <MsgCodec.h>
#include <le_bytes.h>

#include <hl/crypto/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace wznet;

namespace msg_codec_test {

namespace {

// Sends messages through one codec, reads the bytes back through another or inspects them
// directly, and checks both the round trip and the refusals. A Pair holds the two codecs, the
// composed bytes and the receive buffer. Tests usually call send, take a copy with wire, perhaps
// alter it, and hand it to recv. Where a sender would not produce the wanted envelope,
// gcm_envelope and inner_msg build one by hand from the same key bytes, or a test decrypts,
// patches and encrypts again. State carries over between calls on a Pair, and several tests rely
// on that to see what a failure or an earlier message leaves behind.
struct Keys {
  uint8_t key[1024];
  uint8_t iv[1024];
  Keys(uint8_t seed = 1) {
    for (int i = 0; i < 1024; ++i) {
      key[i] = static_cast<uint8_t>(seed * 7 + i);
      iv[i] = static_cast<uint8_t>(seed * 13 + 3 * i);
    }
  }
};

// The ack field is left at its default. The size is whatever the caller says, so a test can
// announce a length its body does not have.
MsgHeadWrap head(uint16_t main, uint32_t size, uint8_t flags = 0) {
  MsgHeadWrap h;
  h.flags = flags;
  h.main = main;
  h.sub = 7;
  h.size = size;
  h.seq = 42;
  return h;
}

// The values start 5, 36, 67 and repeat only after 256 bytes, because 31 is odd, so a body shifted
// by a few bytes does not compare equal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 5);
  return v;
}

// A pair of codecs in the same mode with the same keys: one sends, one receives.
struct Pair {
  MsgCodec tx, rx;
  SendBuffer out;
  // The buffer lives on the heap because it embeds the inline area, which takes bodies of up to
  // 102400 bytes.
  std::unique_ptr<MsgBuf> m = std::make_unique<MsgBuf>();
  explicit Pair(int mode, const Keys& k = Keys()) {
    for (MsgCodec* c : {&tx, &rx}) {
      c->set_mode(mode);
      // Both codecs get identical keys, so whatever tx seals rx can open. The plain and scrambled
      // modes run without keys.
      if (mode == kModeGcm || mode == kModeOfb) c->set_keys(k.key, k.key, k.iv);
    }
  }
  bool send(const MsgHeadWrap& h, const std::vector<uint8_t>& body) {
    // The first false says this is not the first message. A first send would take its mode from
    // the protection bits and override the one the constructor set.
    return tx.compose(out, h, body.data(), false, false, false, nullptr);
  }
  // Returns a copy, so a test can damage it while out stays intact. The next send replaces the
  // contents of out.
  std::vector<uint8_t> wire() const { return {out.data(), out.data() + out.size()}; }
  bool recv(const std::vector<uint8_t>& w, bool* enc = nullptr) {
    MemReader in(w.data(), w.size());
    return rx.recv_msg(in, *m, enc);
  }
  std::vector<uint8_t> body() const { return {m->body(), m->body() + m->head.size}; }
};

}  // namespace

class ModeRoundTrip : public ::testing::TestWithParam<int> {};

// The sizes cover an empty body, a tiny one, a middling one and one too large for the inline area.
// In the enveloped modes the expected head is the inner one, with sub 7 and seq 42, not the
// envelope's own.
TEST_P(ModeRoundTrip, MessageArrivesWithItsHeadAndBody) {
  Pair p(GetParam());
  for (size_t n : {size_t{0}, size_t{1}, size_t{3000}, size_t{150000}}) {
    const auto body = pattern(n);
    // The scrambled mode needs matching protection bits: the receiver decides from them whether to
    // undo the scramble, and a head without them is read as it stands.
    const uint8_t flags = GetParam() == kModeScrambled ? kProtScrambled : 0;
    ASSERT_TRUE(p.send(head(600, static_cast<uint32_t>(n), flags), body)) << n;
    ASSERT_TRUE(p.recv(p.wire())) << n;
    EXPECT_EQ(p.m->head.main, 600);
    EXPECT_EQ(p.m->head.sub, 7);
    EXPECT_EQ(p.m->head.seq, 42u);
    EXPECT_EQ(p.m->head.prot_bits(), flags);
    EXPECT_EQ(p.body(), body) << n;
    EXPECT_EQ(p.m->heap != nullptr, n > kMsgInlineSize);
  }
}
// The buffer is cleared only as far as earlier messages wrote, so nothing of a big message may
// survive behind a small one that follows it.
TEST_P(ModeRoundTrip, ASmallMessageAfterABigOneLeavesNothingOfIt) {
  Pair p(GetParam());
  const uint8_t flags = GetParam() == kModeScrambled ? kProtScrambled : 0;
  for (size_t n : {size_t{90000}, size_t{5}}) {
    const auto body = pattern(n);
    ASSERT_TRUE(p.send(head(600, static_cast<uint32_t>(n), flags), body)) << n;
    ASSERT_TRUE(p.recv(p.wire())) << n;
    EXPECT_EQ(p.body(), body) << n;
  }
  // This reference stays good for the later count too, since the Pair keeps one MsgBuf throughout.
  const auto& a = p.m->inline_area;
  // For 5 bytes the envelope body is 272 + 16 + 5 + 28 = 321 bytes in GCM mode and 400 + 16 + 5 =
  // 421 in OFB mode. The 90000-byte message wrote far past 2048, so a nonzero byte found there is
  // a leftover.
  const size_t wireEnd = 2048;  // beyond the small message's envelope in every mode
  EXPECT_EQ(std::count(a.begin() + wireEnd, a.end(), 0), static_cast<long>(a.size() - wireEnd));
  // A heap message drops its block and leaves the inline area clean as well.
  const auto big = pattern(kMsgInlineSize + 10);
  ASSERT_TRUE(p.send(head(600, static_cast<uint32_t>(big.size()), flags), big));
  ASSERT_TRUE(p.recv(p.wire()));
  EXPECT_EQ(p.body(), big);
  const auto small = pattern(3);
  ASSERT_TRUE(p.send(head(600, 3, flags), small));
  ASSERT_TRUE(p.recv(p.wire()));
  EXPECT_EQ(p.m->heap, nullptr);
  EXPECT_EQ(p.body(), small);
  EXPECT_EQ(std::count(a.begin() + wireEnd, a.end(), 0), static_cast<long>(a.size() - wireEnd));
}

INSTANTIATE_TEST_SUITE_P(AllModes, ModeRoundTrip,
                         ::testing::Values(kModePlain, kModeScrambled, kModeOfb, kModeGcm));

// A new codec starts out scrambled. The third call has protection bits 0 as the first one did, but
// is not marked as a first send, so the mode stays.
TEST(MsgCodec, FirstSendTakesTheModeFromTheProtectionBits) {
  MsgCodec c;
  SendBuffer out;
  EXPECT_EQ(c.mode(), kModeScrambled);
  ASSERT_TRUE(c.compose(out, head(1, 0), nullptr, true, false, false, nullptr));
  EXPECT_EQ(c.mode(), kModePlain);
  ASSERT_TRUE(c.compose(out, head(1, 0, kProtScrambled), nullptr, true, false, false, nullptr));
  EXPECT_EQ(c.mode(), kModeScrambled);
  ASSERT_TRUE(c.compose(out, head(1, 0), nullptr, false, false, false, nullptr));
  EXPECT_EQ(c.mode(), kModeScrambled);  // only the first send decides
}

TEST(MsgCodec, ScrambledModeLeavesTheFlagsBytePlainAndSkipsAnEmptyBody) {
  Pair p(kModeScrambled);
  ASSERT_TRUE(p.send(head(600, 0, kProtScrambled), {}));
  auto w = p.wire();
  ASSERT_EQ(w.size(), 16u);
  uint8_t plain[16];
  head(600, 0, kProtScrambled).encode(plain);
  EXPECT_EQ(w[0], plain[0]);
  EXPECT_EQ(w[1], plain[1]);
  // Only bytes 2 to 15 are scrambled, as one run of 14. The first two stay readable because the
  // receiver needs the protection bits before it can undo the rest.
  msg_head_encode(plain + 2, 14);
  EXPECT_EQ(0, memcmp(w.data(), plain, 16));
}

TEST(MsgCodec, ProtectionBitsOneOrThreeAreScrambledButNotUnscrambled) {
  for (uint8_t bits : {uint8_t{1}, uint8_t{3}}) {
    Pair p(kModeScrambled);
    ASSERT_TRUE(p.send(head(600, 0, bits), {}));
    const bool ok = p.recv(p.wire());
    // The receiver takes the scrambled bytes at face value. Either the garbled size asks for a
    // body that is not there and the receive fails, or it succeeds with a wrong message number, so
    // both outcomes are accepted.
    EXPECT_TRUE(!ok || p.m->head.main != 600) << int(bits);
  }
}

TEST(MsgCodec, EnvelopeReachesAPlainSocketUnopened) {
  Pair p(kModeGcm);
  ASSERT_TRUE(p.send(head(600, 10), pattern(10)));
  for (int mode : {kModePlain, kModeScrambled}) {
    // Only the receiver changes mode. The scrambled one also delivers the envelope as it is,
    // because an envelope's flags are 0 and so ask for no unscrambling.
    p.rx.set_mode(mode);
    ASSERT_TRUE(p.recv(p.wire()));
    EXPECT_EQ(p.m->head.main, kMainEnvelope);
    // The envelope's size covers the block, the inner head, the body, and the IV and tag: 272 + 16
    // + 10 + 28 = 326.
    EXPECT_EQ(p.m->head.size, 272u + 16 + 10 + 28);
  }
}

TEST(MsgCodec, GcmEnvelopeLayoutAndCounter) {
  Pair p(kModeGcm);
  for (uint32_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(p.send(head(600, 5), pattern(5)));
    const auto w = p.wire();
    const MsgHeadWrap eh = MsgHeadWrap::decode(w.data());
    EXPECT_EQ(eh.main, kMainEnvelope);
    // The envelope's number is the codec's own count, starting at 1 and repeated in the block at
    // offset 4. It is independent of the inner head, which carries 42 both times.
    EXPECT_EQ(eh.seq, n);
    EXPECT_EQ(eh.flags, 0);
    const uint8_t* blk = w.data() + 16;
    EXPECT_EQ(load_le32(blk), 272u);
    EXPECT_EQ(load_le32(blk + 4), n);
    // The protected length counts the inner head, the body, the 12-byte IV and the 16-byte tag: 16
    // + 5 + 28 = 49.
    EXPECT_EQ(load_le32(blk + 8), 16u + 5 + 28);
    EXPECT_EQ(0, memcmp(blk + 16, "KOPRV1  ", 8));
    EXPECT_EQ(load_le32(blk + 24), 4u);
  }
}

TEST(MsgCodec, AnyFlippedBitOfAGcmEnvelopeFailsTheReceive) {
  Pair p(kModeGcm);
  ASSERT_TRUE(p.send(head(600, 40), pattern(40)));
  const auto w = p.wire();
  // head seq (AAD), block (AAD), ciphertext, IV, tag
  for (size_t at : {size_t{12}, size_t{16 + 40}, size_t{16 + 272 + 3}, w.size() - 20, w.size() - 1}) {
    auto bad = w;
    bad[at] ^= 0x40;
    EXPECT_FALSE(p.recv(bad)) << at;
  }
  Pair other(kModeGcm, Keys(9));
  EXPECT_FALSE(other.recv(w));
}

// Builds a GCM envelope by hand: block of `blockLen` bytes (first 272 are the AAD), inner message.
std::vector<uint8_t> gcm_envelope(const Keys& k, uint32_t blockLen, const std::vector<uint8_t>& inner,
                                  uint32_t protLen = 0) {
  std::vector<uint8_t> body(std::max<size_t>(blockLen, 272), 0);
  store_le32(body.data(), blockLen);
  store_le32(body.data() + 8, protLen ? protLen : static_cast<uint32_t>(inner.size() + 28));
  body.resize(blockLen + inner.size() + 28);
  MsgHeadWrap eh;
  eh.main = kMainEnvelope;
  // The size has to be final before the head is encoded, since the encoded head is part of the
  // authenticated data. The block's lengths are stored before encryption for the same reason.
  eh.size = static_cast<uint32_t>(body.size());
  uint8_t hb[16];
  eh.encode(hb);
  std::vector<uint8_t> blk(body.begin(), body.begin() + 272);
  EXPECT_EQ(inner.size() + 28,
            hl::crypto::aes256_gcm_encrypt(k.key, 32, inner.data(), inner.size(),
                                           body.data() + blockLen, inner.size() + 28,
                                           {{hb, 16}, {blk.data(), 272}}));
  std::vector<uint8_t> w(16 + body.size());
  memcpy(w.data(), hb, 16);
  std::copy(body.begin(), body.end(), w.begin() + 16);
  return w;
}

// claim goes into the head unchecked against the body, which lets a caller build an inner message
// that lies about its length.
std::vector<uint8_t> inner_msg(uint16_t main, const std::vector<uint8_t>& body, uint32_t claim) {
  std::vector<uint8_t> v(16);
  MsgHeadWrap h = head(main, claim);
  h.encode(v.data());
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

TEST(MsgCodec, GcmBlockLengthMovesTheProtectedDataAndIsBounded) {
  Keys k;
  Pair p(kModeGcm, k);
  const auto body = pattern(33);
  ASSERT_TRUE(p.recv(gcm_envelope(k, 300, inner_msg(77, body, 33))));
  EXPECT_EQ(p.m->head.main, 77);
  EXPECT_EQ(p.body(), body);

  auto w = gcm_envelope(k, 272, inner_msg(77, body, 33));
  // Reads the size field of the envelope head, here 272 + 16 + 33 + 28 = 349. The cases below
  // place their lengths relative to this end.
  const uint32_t size = load_le32(w.data() + 8);
  // A protLen of 0 leaves the stored value alone. Protected length 349 behind a 272-byte block
  // would end at 621, far past 349, and 28 has room for the IV and tag but no ciphertext.
  struct Case { const char* what; uint32_t blockLen; uint32_t protLen; } cases[] = {
      {"block length at the end", size, 0},
      {"block length past the end", size + 100, 0},
      {"protected length past the end", 272, size},
      {"protected length shorter than IV and tag", 272, 28},
  };
  for (const auto& c : cases) {
    auto bad = w;
    store_le32(bad.data() + 16, c.blockLen);
    if (c.protLen) store_le32(bad.data() + 16 + 8, c.protLen);
    EXPECT_FALSE(p.recv(bad)) << c.what;
  }
}

TEST(MsgCodec, InnerMessageMustFitWhatWasDecrypted) {
  Keys k;
  Pair p(kModeGcm, k);
  // These envelopes are sealed with the right key, so decryption succeeds and it is the inner
  // length that must be refused. Here the head claims 11 bytes and 10 follow.
  EXPECT_FALSE(p.recv(gcm_envelope(k, 272, inner_msg(77, pattern(10), 11))));
  // Adding the 16-byte head to this claim in 32 bits would wrap to 15 and look small enough, so
  // the check must not overflow.
  EXPECT_FALSE(p.recv(gcm_envelope(k, 272, inner_msg(77, pattern(10), 0xFFFFFFFF))));
  EXPECT_FALSE(p.recv(gcm_envelope(k, 272, std::vector<uint8_t>(15, 0))));  // not even a head
  // The same codec still opens a correct envelope after three refusals.
  ASSERT_TRUE(p.recv(gcm_envelope(k, 272, inner_msg(77, pattern(10), 10))));
}

TEST(MsgCodec, OfbDigestMustMatchInUpperCase) {
  Keys k;
  Pair p(kModeOfb, k);
  ASSERT_TRUE(p.send(head(600, 20), pattern(20)));
  auto w = p.wire();
  // Open the envelope by hand, check the digest text, lower its case, close it again.
  std::vector<uint8_t> body(w.begin() + 16, w.end());
  // OFB XORs the data with a keystream, so the same call with the same key and IV both opens and
  // closes the body.
  ASSERT_TRUE(hl::crypto::aes128_ofb_crypt(k.key, k.iv, body.data(), body.size()));
  EXPECT_EQ(load_le32(body.data()), 400u);
  // Building the string stops at the first zero byte, so a length of 40 also shows that the digest
  // text is terminated at offset 48.
  const std::string text(reinterpret_cast<const char*>(body.data() + 8));
  ASSERT_EQ(text.size(), 40u);
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  for (size_t i = 8; i < 48; ++i) body[i] = static_cast<uint8_t>(tolower(body[i]));
  ASSERT_TRUE(hl::crypto::aes128_ofb_crypt(k.key, k.iv, body.data(), body.size()));
  std::copy(body.begin(), body.end(), w.begin() + 16);
  EXPECT_FALSE(p.recv(w));
}

TEST(MsgCodec, OfbBlockLengthOutsideTheBodyFails) {
  Keys k;
  Pair p(kModeOfb, k);
  ASSERT_TRUE(p.send(head(600, 20), pattern(20)));
  const auto w = p.wire();
  // The body is 400 + 16 + 20 = 436 bytes. 100 lies inside it but is not the sender's 400, 437 is
  // one past the end, and 0xFFFFFFF0 plus a 16-byte head would wrap to 0 in 32 bits.
  for (uint32_t blockLen : {uint32_t{100}, uint32_t{436 + 1}, uint32_t{0xFFFFFFF0}}) {
    std::vector<uint8_t> body(w.begin() + 16, w.end());
    ASSERT_TRUE(hl::crypto::aes128_ofb_crypt(k.key, k.iv, body.data(), body.size()));
    store_le32(body.data(), blockLen);
    ASSERT_TRUE(hl::crypto::aes128_ofb_crypt(k.key, k.iv, body.data(), body.size()));
    auto bad = w;
    std::copy(body.begin(), body.end(), bad.begin() + 16);
    EXPECT_FALSE(p.recv(bad)) << blockLen;
  }
}

TEST(MsgCodec, BodySizeDecidesInlineOrHeapAndTheLimitIsSixteenMebibytes) {
  // Both limits are inclusive: 102400 bytes still fit inline, and 16777216 is the largest body
  // accepted.
  struct Case { uint32_t size; bool ok; bool heap; } cases[] = {
      {102400, true, false}, {102401, true, true}, {16777216, true, true}, {16777217, false, false}};
  Pair p(kModePlain);
  for (const auto& c : cases) {
    // The refused case gets only a head, so its large body need not be allocated here.
    std::vector<uint8_t> w(16 + (c.ok ? c.size : 0), 0xAB);
    head(600, c.size).encode(w.data());
    EXPECT_EQ(p.recv(w), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(p.m->heap != nullptr, c.heap) << c.size;
    }
  }
  // A refused body is not read: only the head was taken off the stream.
  std::vector<uint8_t> w(16 + 100, 0);
  head(600, 16777217).encode(w.data());
  MemReader in(w.data(), w.size());
  EXPECT_FALSE(p.rx.recv_msg(in, *p.m, nullptr));
  EXPECT_EQ(in.left(), 100u);
}

TEST(MsgCodec, ShortInputFailsAtEveryCut) {
  Pair p(kModeGcm);
  ASSERT_TRUE(p.send(head(600, 64), pattern(64)));
  const auto w = p.wire();
  // The whole message is 396 bytes and the last cut is 392, so the cuts fall in the head, the
  // block, the ciphertext and the trailing IV and tag.
  for (size_t cut = 0; cut < w.size(); cut += 7)
    EXPECT_FALSE(p.recv(std::vector<uint8_t>(w.begin(), w.begin() + cut))) << cut;
}

TEST(MsgCodec, RelayPrefixGoesOnlyWithTheFirstMessageAndAShortText) {
  MsgCodec c;
  SendBuffer out;
  const std::string t67(67, 'r'), t68(68, 'r');
  ASSERT_TRUE(c.compose(out, head(1, 0), nullptr, true, false, true, t67.c_str()));
  // The prefix is an 8-byte mark, a 4-byte length and the text with its terminator: 12 + 67 + 1 =
  // 80 bytes before the 16-byte head.
  ASSERT_EQ(out.size(), 12u + 68 + 16);
  EXPECT_EQ(0, memcmp(out.data(), "WZP2PMSG", 8));
  EXPECT_EQ(load_le32(out.data() + 8), 68u);
  EXPECT_EQ(out.data()[12 + 67], 0);
  ASSERT_TRUE(c.compose(out, head(1, 0), nullptr, true, false, true, t68.c_str()));
  // With its terminator this text needs 69 bytes, so the prefix is dropped and the message still
  // goes out. The size of 16 also shows that compose starts the buffer afresh.
  EXPECT_EQ(out.size(), 16u);
  ASSERT_TRUE(c.compose(out, head(1, 0), nullptr, false, false, true, t67.c_str()));
  EXPECT_EQ(out.size(), 16u);
}

TEST(MsgCodec, AnnounceAddsTheCapabilityBlockToTheFirstMessageOnly) {
  MsgCodec c;
  SendBuffer out;
  const auto body = pattern(30);
  ASSERT_TRUE(c.compose(out, head(31, 30), body.data(), true, true, false, nullptr));
  ASSERT_EQ(out.size(), 16u + 30 + 272);
  // The head can be decoded directly because protection bits 0 on a first send select the plain
  // mode. Its size counts the added block: 30 + 272 = 302.
  EXPECT_EQ(MsgHeadWrap::decode(out.data()).size, 302u);
  const uint8_t* cap = out.data() + 46;
  EXPECT_EQ(load_le32(cap), 272u);
  EXPECT_EQ(0, memcmp(cap + 4, "KOPR", 4));
  EXPECT_EQ(load_le32(cap + 8), 7u);
  ASSERT_TRUE(c.compose(out, head(31, 30), body.data(), false, true, false, nullptr));
  EXPECT_EQ(out.size(), 46u);
}

TEST(MsgCodec, DatagramIsTakenApartLikeAStreamMessage) {
  Pair p(kModeScrambled);
  const auto body = pattern(500);
  ASSERT_TRUE(p.send(head(600, 500, kProtScrambled), body));
  ASSERT_TRUE(p.rx.take_datagram(p.out.data(), p.out.size(), *p.m, nullptr));
  EXPECT_EQ(p.body(), body);
  // One byte short of the full 516 must fail, as a datagram has no later bytes to complete it.
  EXPECT_FALSE(p.rx.take_datagram(p.out.data(), p.out.size() - 1, *p.m, nullptr));
}

// One pair of kept cipher contexts serves every envelope of a socket: each gets a fresh IV, and
// an envelope that fails to open leaves the contexts fit for the next.
TEST(MsgCodec, KeptGcmContextsSealEveryEnvelopeWithItsOwnIv) {
  Pair p(kModeGcm);
  std::vector<std::vector<uint8_t>> ivs;
  for (int i = 0; i < 200; ++i) {  // more than two batches of IVs
    const auto body = pattern(100 + i);
    ASSERT_TRUE(p.send(head(600, static_cast<uint32_t>(body.size())), body));
    auto w = p.wire();
    // The IV is recorded before any damage, so refused envelopes count towards the uniqueness
    // check too.
    ivs.emplace_back(w.end() - 28, w.end() - 16);
    if (i % 7 == 3) {
      // The middle moves as bodies grow: at i = 3 it is offset 217, in the block, and at i = 199
      // it is 315, in the ciphertext.
      w[w.size() / 2] ^= 0x10;
      EXPECT_FALSE(p.recv(w)) << i;
      continue;
    }
    ASSERT_TRUE(p.recv(w)) << i;
    EXPECT_EQ(p.body(), body) << i;
  }
  std::sort(ivs.begin(), ivs.end());
  // Sorting puts equal IVs side by side, so finding no equal neighbours means all 200 differ.
  EXPECT_EQ(std::adjacent_find(ivs.begin(), ivs.end()), ivs.end());
  // A codec keyed anew opens with the new key only.
  Keys other(9);
  p.rx.set_keys(other.key, other.key, other.iv);
  const auto body = pattern(10);
  ASSERT_TRUE(p.send(head(600, 10), body));
  EXPECT_FALSE(p.recv(p.wire()));
  p.tx.set_keys(other.key, other.key, other.iv);
  ASSERT_TRUE(p.send(head(600, 10), body));
  ASSERT_TRUE(p.recv(p.wire()));
  EXPECT_EQ(p.body(), body);
}

TEST(MsgCodec, GcmKeyIsNeededToSend) {
  MsgCodec c;
  SendBuffer out;
  c.set_mode(kModeGcm);
  // Without a key compose must fail rather than send the message unprotected.
  EXPECT_FALSE(c.compose(out, head(1, 0), nullptr, false, false, false, nullptr));
}

TEST(FrameV1, ClearAndEncryptedFramesOpenAndAreBounded) {
  Keys k;
  MsgCodec c;
  c.set_mode(kModeGcm);
  c.set_keys(k.key, k.key, k.iv);
  std::vector<uint8_t> frame = pattern(40 + 1000);
  frame[0] = 'W';
  // The frame has a 40-byte head whose field at offset 12 holds the length of the data behind it,
  // here 1000.
  store_le32(frame.data() + 12, 1000);
  for (bool enc : {false, true}) {
    SendBuffer out;
    ASSERT_TRUE(c.compose_frame_v1(out, frame.data(), frame.size(), enc));
    FrameBuf fb;
    fb.capacity = out.size() - 16;
    fb.data.reset(new uint8_t[fb.capacity]);
    memcpy(fb.data.get(), out.data() + 16, fb.capacity);
    // Both results start with values that are wrong for either case, so the checks below prove
    // that the call wrote them.
    uint16_t innerMain = 1;
    uint32_t encLen = 7;
    ASSERT_TRUE(open_frame_v1(out.data(), fb, &c.keys(), &innerMain, &encLen)) << enc;
    EXPECT_EQ(innerMain, 0);
    // For an encrypted frame this is 16 + 1040 + 28 = 1084. Zero reports a clear one.
    EXPECT_EQ(encLen, enc ? 16u + 1040 + 28 : 0u);
    ASSERT_EQ(fb.frame_len, frame.size());
    EXPECT_EQ(0, memcmp(fb.frame(), frame.data(), frame.size()));
    // A frame head that claims more than the envelope holds is refused.
    store_le32(fb.data.get() + 272 + 16 + 12, 5000);
    if (!enc) {
      EXPECT_FALSE(open_frame_v1(out.data(), fb, &c.keys(), nullptr, nullptr));
    }
  }
  MsgCodec plain;
  plain.set_mode(kModeScrambled);
  SendBuffer out;
  EXPECT_FALSE(plain.compose_frame_v1(out, frame.data(), frame.size(), true));
  EXPECT_FALSE(c.compose_frame_v1(out, frame.data(), frame.size() - 1, false));  // short frame
}
}  // namespace msg_codec_test
