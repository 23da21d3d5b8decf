// Device side of the SRP-6a login, through OpenSSL's SRP functions (the one place that uses them).
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <string>

namespace devsim {

class SrpServer {
 public:
  SrpServer();
  ~SrpServer();
  SrpServer(const SrpServer&) = delete;
  SrpServer& operator=(const SrpServer&) = delete;

  // Salt and verifier of identity and password in the 1024-bit group.
  [[nodiscard]] bool set_user(const std::string& identity, const std::string& password);
  // Takes the client's A, draws b and gives B and the salt. With `zero_secret` B is k*v, which
  // drives the client's premaster secret to 0 (a hostile device).
  [[nodiscard]] bool challenge(const std::string& A_hex, std::string& B_hex, std::string& salt_hex,
                               bool zero_secret = false);
  // The premaster secret S of the current challenge.
  [[nodiscard]] bool premaster(std::string& S_hex);

  const BIGNUM* N() const;
  const BIGNUM* g() const;
  const BIGNUM* A() const { return A_; }
  const BIGNUM* B() const { return B_; }
  const BIGNUM* salt() const { return s_; }
  const BIGNUM* S() const { return S_; }
  const std::string& identity() const { return identity_; }

 private:
  void reset_exchange();

  std::string identity_;
  BIGNUM* s_ = nullptr;
  BIGNUM* v_ = nullptr;
  BIGNUM* b_ = nullptr;
  BIGNUM* A_ = nullptr;
  BIGNUM* B_ = nullptr;
  BIGNUM* S_ = nullptr;
  bool zero_secret_ = false;
};

}  // namespace devsim
