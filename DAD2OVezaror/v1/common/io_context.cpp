#include "v1/common/io_context.h"

#include "v1/common/log.h"

namespace wz_p2p_v1 {

void io_context::sync_post(const std::function<void()> &f, const char *fun, int line) {
  P2P_LOG(tag::none, info, "[this:{}] <sync_post> begin, fun:{}, line:{}", static_cast<const void *>(this), fun,
          line);
  if (running_in_this_thread()) {
    f();
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    post([f, done] {
      f();
      done->set_value();
    });
    fut.wait();
  }
  P2P_LOG(tag::none, info, "[this:{}] <sync_post> end, fun:{}, line:{}", static_cast<const void *>(this), fun,
          line);
}

}  // namespace wz_p2p_v1
