// OpenSSL frees its state in an exit handler of its own, registered when it is first set up. A
// pool whose threads use OpenSSL sets it up before it starts them: the handler then runs after the
// pool's destructor has joined them (run first, it would leave them on a library torn down and
// their per-thread state never freed).
#pragma once

#include <openssl/crypto.h>

namespace hl {

inline void set_up_tls_library() {
  // An option not yet done is needed: with none the call returns at once and registers nothing.
  // The configuration is loaded here too: loaded by a thread's first digest or cipher instead, it
  // leaves that thread an error state of its own, never freed when the thread ends.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

}  // namespace hl
