#include "v1/common/io_context.h"

#include "shared/log.h"

namespace wz_p2p_v1 {

void io_context::sync_post(const std::function<void()> &f, const char *fun, int line) {
  P2P_LOG(tag::none, info, "[this:{}] <sync_post> begin, fun:{}, line:{}", static_cast<const void *>(this), fun,
          line);
  if (!run_and_wait(f))
    f();
  P2P_LOG(tag::none, info, "[this:{}] <sync_post> end, fun:{}, line:{}", static_cast<const void *>(this), fun,
          line);
}

bool io_context::run_and_wait(std::function<void()> f) {
  if (running_in_this_thread()) {
    f();
    return true;
  }
  if (ctx.stopped())
    return false;
  // 0 queued, 1 taken by the thread, 2 given up by the caller: exactly one side wins.
  struct step {
    std::atomic<int> state{0};
    std::promise<void> done;
  };
  auto st = std::make_shared<step>();
  auto fut = st->done.get_future();
  post([st, f = std::move(f)] {
    int queued = 0;
    if (!st->state.compare_exchange_strong(queued, 1))
      return;
    f();
    st->done.set_value();
  });
  if (await(fut))
    return true;
  int queued = 0;
  if (st->state.compare_exchange_strong(queued, 2))
    return false;
  fut.wait();  // the thread took it before it ended: it has run
  return true;
}

}  // namespace wz_p2p_v1
