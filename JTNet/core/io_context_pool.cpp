#include "io_context_pool.h"

#include <openssl/crypto.h>

namespace wz {

void run_polling_first(io_context& ctx)
{
    using clock = std::chrono::steady_clock;
    constexpr std::chrono::microseconds kPoll{100};
    while (ctx.run_one() > 0) {
        auto until = clock::now() + kPoll;
        while (!ctx.stopped()) {
            if (ctx.poll_one() > 0)
                until = clock::now() + kPoll;
            else if (clock::now() >= until)
                break;
        }
    }
}

void set_up_tls_library_before_pool()
{
    // Any option not yet done makes OpenSSL register its clean-up; none would be a no-op.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace wz

int wz_net_init(void*)
{
    wz::net_context_pool::instance().start();
    return 0;
}

int wz_net_uninit(void*)
{
    wz::net_context_pool::instance().stop();
    return 0;
}
