// SRP-6a client of the private-protocol login (RFC 5054 group arithmetic, SHA-1), over BIGNUM
// and EVP digests. Keys for the protected modes are derived from the premaster secret S.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// M1 = H((H(N) xor H(g)) | H(I) | PAD(s) | PAD(A) | PAD(B) | PAD(S)); none when an input is not
// below N.
BnPtr SRC_Calc_M1(const BIGNUM* N, const BIGNUM* g, const std::string& I, const BIGNUM* s,
                  const BIGNUM* A, const BIGNUM* B, const BIGNUM* S);
// M2 = H(PAD(A) | PAD(M1) | PAD(S)).
BnPtr SRC_Calc_M2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S);

// 2n upper-case hexadecimal digits and a NUL; does nothing unless 2n < cap and all are given.
void wz_hex_to_string(const uint8_t* bytes, size_t n, char* text, size_t cap);
// length/2 byte pairs (either case) after zeroing the output; nothing for an odd or zero length,
// null pointers or a short output. Returns 0.
int wz_string_to_hex(const char* text, size_t length, uint8_t* bytes, size_t cap);

// Upper-case hexadecimal text of a big number as the big-number library prints it.
std::string wz_bn_to_hex(const BIGNUM* v);

namespace wznet {

// Key and IV areas of a session: both sides derive them the same way from S's text.
constexpr size_t kSrpKeyArea = 1024;
// False (areas zeroed) when the text is empty or has an odd number of digits.
[[nodiscard]] bool srp6_derive_keys(const std::string& s_hex, uint8_t key[kSrpKeyArea],
                                    uint8_t iv[kSrpKeyArea]);

// Upper-case hexadecimal SHA-256 of the user name: the login identity.
std::string srp6_identity(const std::string& user);

}  // namespace wznet

class wz_srp6_client {
 public:
  // Source of the secret a; RAND_bytes unless a test fixes it.
  using RandomFn = std::function<bool(uint8_t* out, size_t n)>;

  enum class M1Result { ok, failed, odd_secret };

  explicit wz_srp6_client(RandomFn random = {});
  ~wz_srp6_client();
  wz_srp6_client(const wz_srp6_client&) = delete;
  wz_srp6_client& operator=(const wz_srp6_client&) = delete;

  [[nodiscard]] bool init_user_password(const std::string& identity, const std::string* password,
                                        const char* group);
  [[nodiscard]] bool get_A(std::string& out) const;
  // odd_secret: S's text has an odd number of digits; the caller starts over with a fresh a.
  [[nodiscard]] M1Result get_M1(const std::string& B_hex, const std::string& salt_hex,
                                std::string& M1_out);
  [[nodiscard]] bool authenticated(const std::string& M2_hex);
  bool is_authenticated() const { return authed_; }

  void set_mode(int mode) { mode_ = mode; }
  int mode() const { return mode_; }
  // Key area; its length is 32 in mode 4, else 1024. Null before authentication.
  const uint8_t* get_key(size_t& len) const;
  void get_key_iv(const uint8_t*& key, size_t& key_len, const uint8_t*& iv, size_t& iv_len) const;

  // For the known-answer checks.
  const BIGNUM* A() const { return A_.get(); }
  const BIGNUM* S() const { return S_.get(); }
  const BIGNUM* u() const { return u_.get(); }
  const BIGNUM* x() const { return x_.get(); }

 private:
  void wipe_keys();

  RandomFn random_;
  BnPtr N_, g_, a_, A_, S_, u_, x_;
  std::string identity_, password_;
  std::string A_hex_, M1_hex_, M2_hex_, S_hex_;
  int mode_ = 0;
  bool authed_ = false;
  uint8_t key_[wznet::kSrpKeyArea] = {};
  uint8_t iv_[wznet::kSrpKeyArea] = {};
};
