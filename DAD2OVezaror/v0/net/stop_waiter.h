// What a v0 socket base's calls from other threads need: the slow-call log's bracket around a
// step posted to the I/O thread, and the wait of a synchronous stop.
#pragma once

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "shared/waiters.h"
#include "v0/common/io_service.h"
#include "v0/common/timeout_log.h"

namespace wz_p2p {

// Runs f between the slow-call log's add and remove under name.
template <class F>
void bracketed(const char* name, const void* obj, F&& f) {
  static std::atomic<uint32_t> calls{0};
  const uint32_t id = ++calls;
  timeout_log::instance().add(id, name, __LINE__, obj);
  f();
  timeout_log::instance().remove(id, name, __LINE__);
}

// A stop_sync: posts `stop` to the I/O thread with a waiter filed first, and sleeps until the
// end of that stop, or of the stop already under way, settles `waiters` (several threads may stop
// one object at once: the end wakes each of them). When the thread has ended, or ends before the
// stop runs, nothing could wake it: the end of the thread does.
template <class Stop>
void post_stop_and_wait(io_service& service, wz_p2p_v1::waiter_list& waiters, const void* obj, Stop stop) {
  auto w = std::make_shared<wz_p2p_v1::waiter>();
  service.end_waiters().add(w);
  boost::asio::post(service.context(), [&waiters, w, obj, stop = std::move(stop)] {
    bracketed("stop_sync", obj, [&] {
      waiters.add(w);
      stop();
    });
  });
  (void)w->wait();
  service.end_waiters().remove(w);
}

}  // namespace wz_p2p
