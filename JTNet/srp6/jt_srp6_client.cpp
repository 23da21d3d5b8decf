/*
 * Client side of an SRP-6a login over the 1024-bit group with SHA-1, ending in key material for
 * the session. The calls have a fixed order: init_user_password makes the secret a and the public
 * A, get_A hands A out, get_M1 takes the server's B and salt and yields the proof M1, and
 * authenticated compares the server's M2. Only that last step fills the key and IV, which the
 * getters then release. Each earlier step clears what later ones had produced, so a repeated or
 * failed attempt cannot reuse old results.
 */
#include "jt_srp6_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The 1024-bit group of RFC 5054, generator 2.
const char kGroup1024N[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496"
    "EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8E"
    "F4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA"
    "9AFD5138FE8376435B9FC61D2FC0EB06E3";

constexpr size_t kSecretBytes = 32;
constexpr size_t kSha1 = 20;

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

BnPtr bn_new() { return BnPtr(BN_new()); }

// BN_hex2bn accepts a leading minus and stops at the first foreign character, so the text is
// checked beforehand. Numbers parsed through bn_from_hex are therefore never negative.
bool valid_hex(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

BnPtr bn_from_hex(const std::string& s) {
  if (!valid_hex(s)) return nullptr;
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, s.c_str()) != static_cast<int>(s.size())) {
    BN_clear_free(raw);
    return nullptr;
  }
  return BnPtr(raw);
}

// Gives the shortest big-endian form: 2 becomes the single byte 02, and zero becomes an empty
// vector.
std::vector<uint8_t> bn_bytes(const BIGNUM* v) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  return out;
}

// v as big-endian bytes left-padded to the byte length of N; empty when v is not below N.
std::vector<uint8_t> bn_pad(const BIGNUM* v, const BIGNUM* N) {
  const int len = BN_num_bytes(N);
  // An empty vector can serve as the failure mark because a successful result has the length of N,
  // which is at least one byte.
  if (BN_cmp(v, N) >= 0 || BN_is_negative(v)) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  if (BN_bn2binpad(v, out.data(), len) != len) return {};
  return out;
}

// Chains digest updates and remembers the first failure in ok_. Later calls then skip OpenSSL,
// including when the context could not be allocated, so checking finish() is enough. An object
// yields one digest.
class Sha {
 public:
  explicit Sha(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  Sha& add(const void* p, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1;
    return *this;
  }
  Sha& add(const std::vector<uint8_t>& v) { return add(v.data(), v.size()); }
  bool finish(uint8_t* out) {
    unsigned n = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &n) == 1;
  }

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

BnPtr sha1_bn(Sha& h) {
  uint8_t d[kSha1];
  if (!h.finish(d)) return nullptr;
  return BnPtr(BN_bin2bn(d, kSha1, nullptr));
}

// k = H(PAD(N) | PAD(g)).
BnPtr calc_k(const BIGNUM* N, const BIGNUM* g) {
  // N already has its full length, 128 bytes for this group, so only g needs padding: 127 zero
  // bytes and then 02.
  std::vector<uint8_t> pn = bn_bytes(N), pg = bn_pad(g, N);
  if (pg.empty()) return nullptr;
  Sha h(EVP_sha1());
  h.add(pn).add(pg);
  return sha1_bn(h);
}

// u = H(PAD(A) | PAD(B)).
BnPtr calc_u(const BIGNUM* A, const BIGNUM* B, const BIGNUM* N) {
  std::vector<uint8_t> pa = bn_pad(A, N), pb = bn_pad(B, N);
  if (pa.empty() || pb.empty()) return nullptr;
  Sha h(EVP_sha1());
  h.add(pa).add(pb);
  return sha1_bn(h);
}

// x = H(s | H(I ":" p)), s as its minimal bytes.
BnPtr calc_x(const BIGNUM* s, const std::string& I, const std::string& p) {
  uint8_t inner[kSha1];
  Sha h1(EVP_sha1());
  h1.add(I.data(), I.size()).add(":", 1).add(p.data(), p.size());
  if (!h1.finish(inner)) return nullptr;
  Sha h2(EVP_sha1());
  // The salt loses leading zero bytes here but is padded to the length of N in SRC_Calc_M1. Both
  // sides must hash the same forms or the proofs will differ.
  h2.add(bn_bytes(s)).add(inner, sizeof inner);
  return sha1_bn(h2);
}

}  // namespace

std::string wz_bn_to_hex(const BIGNUM* v) {
  char* t = BN_bn2hex(v);
  if (!t) return {};
  std::string s(t);
  // The text may hold the shared secret, so OpenSSL's copy is wiped before it is freed; the extra
  // byte is the terminator.
  OPENSSL_clear_free(t, s.size() + 1);
  return s;
}

// Computes M1 = H((H(N) xor H(g)) | H(I) | PAD(s) | PAD(A) | PAD(B) | PAD(S)). Padding demands
// that s, A, B and S all lie below N; otherwise the result is null.
BnPtr SRC_Calc_M1(const BIGNUM* N, const BIGNUM* g, const std::string& I, const BIGNUM* s,
                  const BIGNUM* A, const BIGNUM* B, const BIGNUM* S) {
  if (!N || !g || !s || !A || !B || !S) return nullptr;
  std::vector<uint8_t> ps = bn_pad(s, N), pa = bn_pad(A, N), pb = bn_pad(B, N), pS = bn_pad(S, N);
  if (ps.empty() || pa.empty() || pb.empty() || pS.empty()) return nullptr;
  uint8_t hn[kSha1], hg[kSha1], hi[kSha1];
  Sha a(EVP_sha1()), b(EVP_sha1()), c(EVP_sha1());
  // Here g is hashed as its single byte 02, unlike in calc_k, where it is padded.
  if (!a.add(bn_bytes(N)).finish(hn) || !b.add(bn_bytes(g)).finish(hg) ||
      !c.add(I.data(), I.size()).finish(hi))
    return nullptr;
  for (size_t i = 0; i < kSha1; ++i) hn[i] ^= hg[i];
  Sha m(EVP_sha1());
  m.add(hn, kSha1).add(hi, kSha1).add(ps).add(pa).add(pb).add(pS);
  OPENSSL_cleanse(pS.data(), pS.size());
  return sha1_bn(m);
}

// Computes H(PAD(A) | PAD(M1) | PAD(S)). M1 is a 20-byte digest, so it is widened to the 128 bytes
// of N before hashing.
BnPtr SRC_Calc_M2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S) {
  if (!N || !A || !M1 || !S) return nullptr;
  std::vector<uint8_t> pa = bn_pad(A, N), pm = bn_pad(M1, N), pS = bn_pad(S, N);
  if (pa.empty() || pm.empty() || pS.empty()) return nullptr;
  Sha m(EVP_sha1());
  m.add(pa).add(pm).add(pS);
  OPENSSL_cleanse(pS.data(), pS.size());
  return sha1_bn(m);
}

// Writes upper-case digits and a terminator. 32 bytes need cap 65: (65 - 1) / 2 is 32, which just
// passes. When the arguments are refused, text is left untouched.
void wz_hex_to_string(const uint8_t* bytes, size_t n, char* text, size_t cap) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!bytes || !text || n == 0 || cap == 0 || n > (cap - 1) / 2) return;  // needs 2n < cap
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  text[2 * n] = '\0';
}

// Turns digit pairs into bytes, so "A1b2" gives A1 B2. Once the arguments pass, all cap bytes are
// cleared first, leaving zeros after a short text; a bad digit clears the whole output again.
int wz_string_to_hex(const char* text, size_t length, uint8_t* bytes, size_t cap) {
  if (!text || !bytes || length == 0 || length % 2 || cap == 0 || cap < length / 2) return 0;
  std::memset(bytes, 0, cap);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < length / 2; ++i) {
    const int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      std::memset(bytes, 0, cap);
      return 0;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

namespace wznet {

// The key is the secret's hex text converted to bytes, and the IV is the same text reversed digit
// by digit: "A1B2" gives a key starting A1 B2 and an IV starting 2B 1A. Shorter secrets leave
// zeros at the end of both areas.
bool srp6_derive_keys(const std::string& s_hex, uint8_t key[kSrpKeyArea], uint8_t iv[kSrpKeyArea]) {
  std::memset(key, 0, kSrpKeyArea);
  std::memset(iv, 0, kSrpKeyArea);
  // An odd text would convert to nothing and leave all-zero keys behind a successful login.
  if (s_hex.empty() || s_hex.size() % 2 || s_hex.size() / 2 > kSrpKeyArea) return false;
  std::string rev(s_hex.rbegin(), s_hex.rend());
  wz_string_to_hex(s_hex.data(), s_hex.size(), key, kSrpKeyArea);
  wz_string_to_hex(rev.data(), rev.size(), iv, kSrpKeyArea);
  OPENSSL_cleanse(rev.data(), rev.size());
  return true;
}

// The identity is the SHA-256 of the user name as 64 upper-case hex digits; it comes back empty if
// hashing fails.
std::string srp6_identity(const std::string& user) {
  uint8_t d[32];
  char text[65];
  Sha h(EVP_sha256());
  if (!h.add(user.data(), user.size()).finish(d)) return {};
  wz_hex_to_string(d, sizeof d, text, sizeof text);
  return text;
}

}  // namespace wznet

// An injected generator replaces OpenSSL's RAND_bytes and must likewise return true only when all
// n bytes have been filled.
wz_srp6_client::wz_srp6_client(RandomFn random) : random_(std::move(random)) {
  if (!random_)
    random_ = [](uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; };
}

wz_srp6_client::~wz_srp6_client() {
  wipe_keys();
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(S_hex_.data(), S_hex_.size());
}

void wz_srp6_client::wipe_keys() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  authed_ = false;
}

// Starts a new login and drops all results of the previous one before checking the arguments, so a
// refused call also ends the old login. Only the group name "1024" is accepted, and an empty
// password is allowed while a null one is not.
bool wz_srp6_client::init_user_password(const std::string& identity, const std::string* password,
                                        const char* group) {
  wipe_keys();
  a_.reset();
  A_.reset();
  S_.reset();
  u_.reset();
  x_.reset();
  A_hex_.clear();
  M1_hex_.clear();
  M2_hex_.clear();
  OPENSSL_cleanse(S_hex_.data(), S_hex_.size());
  S_hex_.clear();
  if (identity.empty() || !password || !group || std::strcmp(group, "1024") != 0) return false;
  N_ = bn_from_hex(kGroup1024N);
  g_ = bn_new();
  if (!N_ || !g_ || BN_set_word(g_.get(), 2) != 1) return false;
  identity_ = identity;
  OPENSSL_cleanse(password_.data(), password_.size());
  password_ = *password;

  uint8_t secret[kSecretBytes];
  // If this fails, A_ is still null from the reset above, and get_M1 refuses to go on.
  if (!random_(secret, sizeof secret)) return false;
  a_.reset(BN_bin2bn(secret, sizeof secret, nullptr));
  OPENSSL_cleanse(secret, sizeof secret);
  BnCtx ctx(BN_CTX_new());
  A_ = bn_new();
  if (!a_ || !ctx || !A_ || BN_mod_exp(A_.get(), g_.get(), a_.get(), N_.get(), ctx.get()) != 1) {
    A_.reset();
    return false;
  }
  A_hex_ = wz_bn_to_hex(A_.get());
  return !A_hex_.empty();
}

bool wz_srp6_client::get_A(std::string& out) const {
  if (A_hex_.empty()) return false;
  out = A_hex_;
  return true;
}

// Can be called again with a new B and salt for the same A. M1_out is written only on success, and
// any other result leaves M2_hex_ empty, so authenticated() then refuses whatever it is given.
wz_srp6_client::M1Result wz_srp6_client::get_M1(const std::string& B_hex,
                                                const std::string& salt_hex,
                                                std::string& M1_out) {
  S_.reset();
  u_.reset();
  x_.reset();
  M1_hex_.clear();
  M2_hex_.clear();
  OPENSSL_cleanse(S_hex_.data(), S_hex_.size());
  S_hex_.clear();
  wipe_keys();
  if (!A_) return M1Result::failed;
  BnPtr B = bn_from_hex(B_hex), s = bn_from_hex(salt_hex);
  BnCtx ctx(BN_CTX_new());
  if (!B || !s || !ctx) return M1Result::failed;
  // B must be a non-zero residue below N, else S would not depend on the password.
  if (BN_is_zero(B.get()) || BN_cmp(B.get(), N_.get()) >= 0 || BN_cmp(s.get(), N_.get()) >= 0)
    return M1Result::failed;
  u_ = calc_u(A_.get(), B.get(), N_.get());
  x_ = calc_x(s.get(), identity_, password_);
  BnPtr k = calc_k(N_.get(), g_.get());
  // A zero u would remove x, and with it the password, from the exponent.
  if (!u_ || !x_ || !k || BN_is_zero(u_.get())) return M1Result::failed;

  // S = (B - k * g^x) ^ (a + u * x) mod N
  BnPtr gx = bn_new(), kgx = bn_new(), base = bn_new(), ux = bn_new(), e = bn_new();
  // The base is reduced modulo N at each step, and BN_mod_sub keeps it non-negative when B is
  // smaller than k * g^x. The exponent a + u * x stays a full integer, since exponents do not
  // reduce modulo N.
  S_ = bn_new();
  if (!gx || !kgx || !base || !ux || !e || !S_ ||
      BN_mod_exp(gx.get(), g_.get(), x_.get(), N_.get(), ctx.get()) != 1 ||
      BN_mod_mul(kgx.get(), k.get(), gx.get(), N_.get(), ctx.get()) != 1 ||
      BN_mod_sub(base.get(), B.get(), kgx.get(), N_.get(), ctx.get()) != 1 ||
      BN_mul(ux.get(), u_.get(), x_.get(), ctx.get()) != 1 ||
      BN_add(e.get(), a_.get(), ux.get()) != 1 ||
      BN_mod_exp(S_.get(), base.get(), e.get(), N_.get(), ctx.get()) != 1) {
    S_.reset();
    return M1Result::failed;
  }
  S_hex_ = wz_bn_to_hex(S_.get());
  if (S_hex_.empty()) return M1Result::failed;
  // srp6_derive_keys needs whole digit pairs, so an odd text is reported under its own result
  // before any proof is made.
  if (S_hex_.size() % 2) return M1Result::odd_secret;

  BnPtr M1 = SRC_Calc_M1(N_.get(), g_.get(), identity_, s.get(), A_.get(), B.get(), S_.get());
  if (!M1) return M1Result::failed;
  BnPtr M2 = SRC_Calc_M2(N_.get(), A_.get(), M1.get(), S_.get());
  if (!M2) return M1Result::failed;
  M1_hex_ = wz_bn_to_hex(M1.get());
  M2_hex_ = wz_bn_to_hex(M2.get());
  if (M1_hex_.empty() || M2_hex_.empty()) return M1Result::failed;
  M1_out = M1_hex_;
  return M1Result::ok;
}

// Old keys go first, so a failed check leaves none behind. The text must match M2_hex_ exactly,
// including its upper-case digits. Lengths are compared beforehand because CRYPTO_memcmp reads the
// same count from both sides; its running time does not depend on where they differ.
bool wz_srp6_client::authenticated(const std::string& M2_hex) {
  wipe_keys();
  if (M2_hex_.empty() || M2_hex.size() != M2_hex_.size() ||
      CRYPTO_memcmp(M2_hex.data(), M2_hex_.data(), M2_hex_.size()) != 0)
    return false;
  if (!wznet::srp6_derive_keys(S_hex_, key_, iv_)) return false;
  authed_ = true;
  return true;
}

// len is set even when null is returned before authentication, so callers must test the pointer.
// The pointer refers to a member and its bytes are wiped by the next init_user_password, get_M1 or
// authenticated call.
const uint8_t* wz_srp6_client::get_key(size_t& len) const {
  len = mode_ == 4 ? 32 : wznet::kSrpKeyArea;
  return authed_ ? key_ : nullptr;
}

// Both lengths cover the whole key area regardless of mode_, unlike the length from get_key.
void wz_srp6_client::get_key_iv(const uint8_t*& key, size_t& key_len, const uint8_t*& iv,
                                size_t& iv_len) const {
  key = authed_ ? key_ : nullptr;
  iv = authed_ ? iv_ : nullptr;
  key_len = iv_len = wznet::kSrpKeyArea;
}
