#include "io_context_pool.h"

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
