// The AES-256-GCM, X25519 and HKDF helpers against the published test vectors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hl/crypto/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks one-shot key agreement, key derivation and sealing helpers byte for byte against fixed
// vectors, then the keyed cipher object against the one-shot decrypt and across a fork. Expected
// values are kept as hex text and turned into bytes by a small decoder, two digits per byte, so
// "0b0c" gives 0x0b, 0x0c and an odd last digit is dropped. The helpers write into buffers the
// caller has already sized, so each output vector is allocated before its call. The vector tests
// share no state, while the last two depend on the order of calls on a kept cipher object.
Bytes hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Works from a raw scalar multiplication up to a full exchange, so a failure in the first check
// points at the arithmetic rather than at key handling.
TEST(Crypto, X25519MatchesRfc7748) {
  // RFC 7748 5.2, first vector: scalar multiplication of an arbitrary u-coordinate.
  Bytes out(32);
  // This scalar is not clamped, so the helper has to clamp it to match: the first byte a5 becomes
  // a0 and the last byte c4 becomes 44. The temporary vectors live until the call returns, which
  // is long enough for their data pointers.
  ASSERT_TRUE(hl::crypto::x25519_shared(
      hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(),
      hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c").data(), out.data()));
  EXPECT_EQ(out, hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  // RFC 7748 6.1: both public keys and the shared secret.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alicePub(32), bobPub(32), k1(32), k2(32);
  ASSERT_TRUE(hl::crypto::x25519_public(alice.data(), alicePub.data()));
  ASSERT_TRUE(hl::crypto::x25519_public(bob.data(), bobPub.data()));
  EXPECT_EQ(alicePub, hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bobPub, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own private key with the other's public key. Swapping the arguments
  // would break the match with the vector.
  ASSERT_TRUE(hl::crypto::x25519_shared(alice.data(), bobPub.data(), k1.data()));
  ASSERT_TRUE(hl::crypto::x25519_shared(bob.data(), alicePub.data(), k2.data()));
  EXPECT_EQ(k1, hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(k1, k2);

  // A low-order peer key (all zero) gives an all-zero secret, which is refused.
  Bytes zero(32, 0);
  // Only the return value is checked here; what is left in the output buffer is not relied on.
  EXPECT_FALSE(hl::crypto::x25519_shared(alice.data(), zero.data(), out.data()));

  // Fresh pairs agree with each other.
  Bytes p1(32), q1(32), p2(32), q2(32);
  // The private key is written first and the public key second, as the cross-over in the next two
  // agreements shows.
  ASSERT_TRUE(hl::crypto::x25519_generate(p1.data(), q1.data()));
  ASSERT_TRUE(hl::crypto::x25519_generate(p2.data(), q2.data()));
  ASSERT_TRUE(hl::crypto::x25519_shared(p1.data(), q2.data(), k1.data()));
  ASSERT_TRUE(hl::crypto::x25519_shared(p2.data(), q1.data(), k2.data()));
  EXPECT_EQ(k1, k2);
}

// Runs extract and expand together and then each alone, so a mismatch can be placed in one step.
TEST(Crypto, HkdfMatchesRfc5869) {
  // Both cases use this same input key of 22 bytes of 0x0b, so it stays out of the table.
  const Bytes ikm(22, 0x0b);
  struct Case {
    std::string salt, info, prk, okm;
  };
  const Case cases[] = {
      // Test case 1 and test case 3 (no salt, no info), SHA-256, L = 42.
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const Bytes salt = hex(c.salt), info = hex(c.info), prk = hex(c.prk), okm = hex(c.okm);
    // 42 bytes need two 32-byte SHA-256 blocks with the second cut to 10 bytes, so both the
    // chaining between blocks and the truncation are exercised.
    Bytes out(42);
    ASSERT_TRUE(hl::crypto::hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                        info.size(), out.data(), out.size()));
    EXPECT_EQ(out, okm);
    // The expand step alone over the vector's PRK gives the same OKM.
    Bytes out2(42);
    ASSERT_TRUE(hl::crypto::hkdf_sha256_expand(prk.data(), prk.size(), info.data(), info.size(),
                                               out2.data(), out2.size()));
    EXPECT_EQ(out2, okm);
    // The extract step alone gives the vector's PRK.
    Bytes prk2(32);
    ASSERT_TRUE(hl::crypto::hkdf_sha256_extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk2.data()));
    EXPECT_EQ(prk2, prk);
  }
}

// Seals and opens each vector with the IV and tag passed separately, unlike the envelope form used
// further down.
TEST(Crypto, AesGcmMatchesTheGcmTestVectors) {
  struct Case {
    std::string key, iv, aad, pt, ct, tag;
  };
  // The last two cases share key and IV. GCM encrypts in counter mode, so a shorter plaintext
  // gives a prefix of the same ciphertext: 120 hex digits are 60 bytes, three full blocks and a
  // partial one of 12. The tag also covers the length and the extra data, so it differs.
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
      "38c5f61e6393ba7a0abcc9f662898015ad";
  const Case cases[] = {
      // Test cases 13 to 16 of the GCM specification (256-bit keys).
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", "", p15, c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", p15.substr(0, 120),
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), pt = hex(c.pt), ct = hex(c.ct),
                tag = hex(c.tag);
    Bytes outCt(pt.size()), outTag(16), outPt(ct.size());
    ASSERT_TRUE(hl::crypto::aes256_gcm_seal(key.data(), iv.data(), iv.size(), aad.data(), aad.size(),
                                            pt.data(), pt.size(), outCt.data(), outTag.data()));
    EXPECT_EQ(outCt, ct);
    EXPECT_EQ(outTag, tag);
    ASSERT_TRUE(hl::crypto::aes256_gcm_open(key.data(), iv.data(), iv.size(), aad.data(), aad.size(),
                                            ct.data(), ct.size(), tag.data(), outPt.data()));
    EXPECT_EQ(outPt, pt);
    // A single flipped tag bit must make the open fail even though key, IV and ciphertext are all
    // right.
    Bytes badTag = tag;
    badTag[0] ^= 1;
    EXPECT_FALSE(hl::crypto::aes256_gcm_open(key.data(), iv.data(), iv.size(), aad.data(), aad.size(),
                                             ct.data(), ct.size(), badTag.data(), outPt.data()));
  }
}

// The kept contexts give the same bytes as the one-off form, message after message, a failed
// open included, and a copy of the key in another object opens what the first sealed.
TEST(Crypto, KeptGcmContextsAgreeWithTheOneOffForm) {
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  hl::crypto::Aes256Gcm tx, rx;
  ASSERT_TRUE(tx.set_key(key.data()));
  ASSERT_TRUE(rx.set_key(key.data()));
  const uint8_t aad1[] = {1, 2, 3}, aad2[] = {4, 5};
  // The sizes sit around the 16-byte AES block: empty, one byte, one below, exact, one above, then
  // many blocks.
  for (size_t n : {0, 1, 15, 16, 17, 1000, 5000}) {
    Bytes pt(n);
    // Adding n makes the messages differ between sizes as well as between positions; for n = 1000
    // the first bytes are 232 and 239 after wrapping at 256.
    for (size_t i = 0; i < n; ++i) pt[i] = static_cast<uint8_t>(i * 7 + n);
    Bytes env(n + hl::crypto::kGcmOverhead);
    ASSERT_EQ(tx.encrypt(pt.data(), n, env.data(), env.size(), {{aad1, 3}, {aad2, 2}}), env.size());
    // The spare byte keeps the buffer non-empty when n is 0.
    Bytes out(n + 1);
    // Opens with the raw key what the kept context sealed, giving the extra data in the same two
    // pieces.
    EXPECT_EQ(hl::crypto::aes256_gcm_decrypt(key.data(), 32, env.data(), env.size(), out.data(),
                                             out.size(), {{aad1, 3}, {aad2, 2}}),
              n ? n : 0);
    Bytes bad = env;
    bad[bad.size() - 1] ^= 1;
    // The damaged envelope goes first on purpose: the same context must then open the good one, so
    // a refusal may leave nothing behind that spoils the next message.
    EXPECT_EQ(rx.decrypt(bad.data(), bad.size(), out.data(), out.size(), {{aad1, 3}, {aad2, 2}}), 0u);
    EXPECT_EQ(rx.decrypt(env.data(), env.size(), out.data(), out.size(), {{aad1, 3}, {aad2, 2}}),
              n ? n : 0);
    out.resize(n);
    EXPECT_EQ(out, pt) << n;
  }
  hl::crypto::Aes256Gcm unkeyed;
  Bytes buf(64);
  // Encrypting before a key is set is refused with 0 rather than run with some default key.
  EXPECT_EQ(unkeyed.encrypt(buf.data(), 16, buf.data(), buf.size(), {}), 0u);
}

// IVs drawn before a fork are not handed out again in the child.
TEST(Crypto, ForkedChildDrawsIvsOfItsOwn) {
  const Bytes key(32, 9);
  hl::crypto::Aes256Gcm gcm;
  ASSERT_TRUE(gcm.set_key(key.data()));
  Bytes buf(16 + hl::crypto::kGcmOverhead);
  // Must come before the fork, so that the child inherits a context that has already drawn IVs.
  ASSERT_NE(gcm.encrypt(buf.data(), 16, buf.data(), buf.size(), {}), 0u);  // the batch is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child makes no gtest assertions and leaves through _exit, so it neither reports results
  // nor runs the parent's exit handlers. Its outcome travels only through the pipe and the exit
  // status.
  if (pid == 0) {
    Bytes c(buf.size());
    const bool ok = gcm.encrypt(c.data(), 16, c.data(), c.size(), {}) != 0;
    // The envelope holds the ciphertext first and the IV right after it, so 16 bytes of plaintext
    // put the IV at offset 16.
    const ssize_t w = ok ? write(fds[1], c.data() + 16, hl::crypto::kGcmIvSize) : -1;
    _exit(w == static_cast<ssize_t>(hl::crypto::kGcmIvSize) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives the read end of
  // file instead of blocking it forever.
  close(fds[1]);
  Bytes parentIv(buf.size());
  // This is the parent's first message after the fork, drawn from the same inherited state as the
  // child's. Had the child gone on with that state unchanged, both would carry the same IV, and
  // under one key GCM must never repeat an IV.
  ASSERT_NE(gcm.encrypt(parentIv.data(), 16, parentIv.data(), parentIv.size(), {}), 0u);
  Bytes childIv(hl::crypto::kGcmIvSize);
  EXPECT_EQ(read(fds[0], childIv.data(), childIv.size()), static_cast<ssize_t>(childIv.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(childIv, Bytes(parentIv.begin() + 16, parentIv.begin() + 16 + hl::crypto::kGcmIvSize));
}

}  // namespace
