// OpenSSL 3.0 marks its SRP functions deprecated; they stay available and are used here only
// (the build defines OPENSSL_SUPPRESS_DEPRECATED for this file alone).
#include "SrpServer.h"

#include <openssl/rand.h>
#include <openssl/srp.h>

namespace devsim {

namespace {
// Looked up once. The group belongs to OpenSSL and is not freed here; set_user() fails if it is
// null.
const SRP_gN* group() {
  static const SRP_gN* gN = SRP_get_default_gN("1024");
  return gN;
}
// BN_bn2hex() allocates the text, hence the OPENSSL_free(). A failure gives an empty string, which
// the callers report as false.
std::string to_hex(const BIGNUM* v) {
  char* t = BN_bn2hex(v);
  std::string s = t ? t : "";
  OPENSSL_free(t);
  return s;
}
}  // namespace

SrpServer::SrpServer() = default;

SrpServer::~SrpServer() {
  reset_exchange();
  BN_clear_free(s_);
  BN_clear_free(v_);
}

// Drops one exchange but keeps salt and verifier, so a user can be challenged repeatedly. The
// pointers are nulled because the next reset or the destructor frees them again.
void SrpServer::reset_exchange() {
  BN_clear_free(b_);
  BN_free(A_);
  BN_free(B_);
  BN_clear_free(S_);
  b_ = A_ = B_ = S_ = nullptr;
}

const BIGNUM* SrpServer::N() const { return group() ? group()->N : nullptr; }
const BIGNUM* SrpServer::g() const { return group() ? group()->g : nullptr; }

bool SrpServer::set_user(const std::string& identity, const std::string& password) {
  if (!group()) return false;
  BN_clear_free(s_);
  BN_clear_free(v_);
  // A null salt makes SRP_create_verifier_BN() generate a random one.
  s_ = v_ = nullptr;
  identity_ = identity;
  return SRP_create_verifier_BN(identity.c_str(), password.c_str(), &s_, &v_, group()->N,
                                group()->g) == 1;
}

bool SrpServer::challenge(const std::string& A_hex, std::string& B_hex, std::string& salt_hex,
                          bool zero_secret) {
  reset_exchange();
  zero_secret_ = zero_secret;
  // Needs a prior set_user(). An A that is a multiple of N is refused, because it would force S to
  // 0 whatever the password.
  if (!v_ || !s_ || BN_hex2bn(&A_, A_hex.c_str()) == 0 || !SRP_Verify_A_mod_N(A_, group()->N))
    return false;
  unsigned char rnd[32];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return false;
  b_ = BN_bin2bn(rnd, sizeof rnd, nullptr);
  if (zero_secret) {
    // B = k*v + g^0 - 1 = k*v.
    BIGNUM* zero = BN_new();
    BN_zero(zero);
    BIGNUM* kv1 = SRP_Calc_B(zero, group()->N, group()->g, v_);
    BN_free(zero);
    if (!kv1) return false;
    B_ = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    const bool ok = B_ && ctx && BN_mod_sub(B_, kv1, BN_value_one(), group()->N, ctx) == 1;
    BN_CTX_free(ctx);
    BN_free(kv1);
    if (!ok) return false;
  } else {
    B_ = SRP_Calc_B(b_, group()->N, group()->g, v_);
  }
  if (!B_) return false;
  B_hex = to_hex(B_);
  salt_hex = to_hex(s_);
  return !B_hex.empty() && !salt_hex.empty();
}

bool SrpServer::premaster(std::string& S_hex) {
  if (!A_ || !B_) return false;
  BN_clear_free(S_);
  S_ = nullptr;
  // With B = k*v the client's base, B - k*g^x, is 0, so both sides reach S = 0. to_hex() gives "0"
  // for it, which is not empty.
  if (zero_secret_) {
    S_ = BN_new();
    if (!S_) return false;
    BN_zero(S_);
  } else {
    // u is a hash of A and B, so both sides must use the same pair to reach the same S.
    BIGNUM* u = SRP_Calc_u(A_, B_, group()->N);
    if (!u) return false;
    S_ = SRP_Calc_server_key(A_, v_, u, b_, group()->N);
    BN_clear_free(u);
  }
  if (!S_) return false;
  S_hex = to_hex(S_);
  return !S_hex.empty();
}

}  // namespace devsim
