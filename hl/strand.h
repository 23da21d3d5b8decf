// hl::strand: two process-wide worker pools (the CPU backend with two threads, the global backend
// with one), strands on them, a handler wrapper that moves a call into its strand, and the
// callback holder that always queues.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "hl/crypto/tls_library.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace hl {

class strand {
 public:
  struct __cpu_tag {
    static constexpr int threads = 2;
  };
  struct __global_tag {
    static constexpr int threads = 1;
  };

  template <typename Tag>
  class __backend;
  template <typename Tag, typename Unused = void>
  class basic;
  template <typename Handler, typename Strand>
  class __bind_t;

  // A shared, possibly empty holder of a callable; copies share the callable. Tag only tells
  // holders of the same signature apart. Made from a __bind_t it always queues to that strand.
  template <typename Signature, typename Tag = void>
  class callback;

  // Wraps handler for strand s (always_post clear).
  template <typename Strand, typename Handler>
  static __bind_t<std::decay_t<Handler>, Strand> wrap(const Strand& s, Handler&& handler) {
    return __bind_t<std::decay_t<Handler>, Strand>(std::forward<Handler>(handler), s);
  }
};

template <typename Tag>
class strand::__backend {
 public:
  static boost::asio::io_context& get_io_context() {
    static __backend s_backend;
    return *s_backend.context_;
  }

  static void* thread_fun(void* arg) {
    auto* self = static_cast<__backend*>(arg);
    // A handler's exception must not end a backend thread: report it and keep serving.
    for (;;) {
      try {
        self->context_->run();
        return nullptr;
      } catch (const std::exception& e) {
        std::printf("[hl] handler raised: %s\n", e.what());
      } catch (...) {
        std::printf("[hl] handler raised an unknown exception\n");
      }
    }
  }

 private:
  __backend() : context_(new boost::asio::io_context()), work_(context_->get_executor()) {
    hl::set_up_tls_library();  // before the threads: its exit clean-up runs after they are joined
    for (int i = 0; i < Tag::threads; ++i) {
      pthread_t t;
      if (pthread_create(&t, nullptr, &__backend::thread_fun, this) != 0) {
        std::printf("[hl] pthread_create return NULL\n");
        break;
      }
      threads_.push_back(t);
    }
  }

  // The threads are stopped and joined (a stuck handler gets two seconds); the context itself
  // is kept, so handlers still queued, and objects they hold, never outlive it.
  ~__backend() {
    work_.reset();
    context_->stop();
    for (pthread_t t : threads_) {
      if (pthread_equal(t, pthread_self())) {
        pthread_detach(t);
        continue;
      }
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 2;
      if (pthread_timedjoin_np(t, nullptr, &until) != 0) pthread_detach(t);
    }
  }

  boost::asio::io_context* context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<pthread_t> threads_;
};

// What the strands of both backends share: an executor to queue on.
template <typename Executor>
class __strand_base {
 public:
  using executor_type = Executor;

  executor_type get_executor() const { return impl_; }
  bool running_in_this_thread() const { return impl_.running_in_this_thread(); }
  template <typename F>
  void post(F&& f) const {
    boost::asio::post(impl_, std::forward<F>(f));
  }
  template <typename F>
  void dispatch(F&& f) const {
    boost::asio::dispatch(impl_, std::forward<F>(f));
  }

 protected:
  explicit __strand_base(Executor e) : impl_(std::move(e)) {}

 private:
  Executor impl_;
};

// One serial queue on the CPU backend; every default-constructed one is a strand of its own.
template <typename Unused>
class strand::basic<strand::__cpu_tag, Unused>
    : public __strand_base<boost::asio::strand<boost::asio::io_context::executor_type>> {
 public:
  basic() : __strand_base(boost::asio::make_strand(__backend<__cpu_tag>::get_io_context())) {}
  boost::asio::io_context& context() const { return __backend<__cpu_tag>::get_io_context(); }
};

// The global backend has one thread, so all its strands are in effect the same one.
template <typename Unused>
class strand::basic<strand::__global_tag, Unused> : public __strand_base<boost::asio::io_context::executor_type> {
 public:
  basic() : __strand_base(__backend<__global_tag>::get_io_context().get_executor()) {}
  boost::asio::io_context& context() const { return __backend<__global_tag>::get_io_context(); }
};

// Calling it runs handler inside strand: at once when already there (unless always_post),
// otherwise queued with copies of the arguments. It never waits for the handler.
template <typename Handler, typename Strand>
class strand::__bind_t {
 public:
  __bind_t(Handler h, Strand s) : handler(std::move(h)), strand(std::move(s)) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    if (!always_post && strand.running_in_this_thread()) {
      handler(std::forward<Args>(args)...);
      return;
    }
    auto queued = [h = handler, bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
      std::apply(h, std::move(bound));
    };
    if (always_post)
      strand.post(std::move(queued));
    else
      strand.dispatch(std::move(queued));
  }

  Handler handler;
  Strand strand;
  bool always_post = false;
};

template <typename R, typename... Args, typename Tag>
class strand::callback<R(Args...), Tag> {
 public:
  using function_type = boost::function<R(Args...)>;

  callback() = default;
  template <typename H, typename S>
  callback(__bind_t<H, S> bound) {  // NOLINT: implicit, like boost::function
    static_assert(std::is_void<R>::value, "a queued call has no result");
    bound.always_post = true;
    fn_ = boost::make_shared<function_type>(std::move(bound));
  }
  template <typename F>
  callback(F f) {  // NOLINT: implicit, like boost::function
    function_type fn(std::move(f));
    if (!fn.empty()) fn_ = boost::make_shared<function_type>(std::move(fn));
  }

  bool empty() const { return !fn_; }
  explicit operator bool() const { return !empty(); }
  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  void reset() { fn_.reset(); }
  // The shared function itself, for holders typed as boost::shared_ptr<boost::function<...>>.
  const boost::shared_ptr<function_type>& function() const { return fn_; }

 private:
  boost::shared_ptr<function_type> fn_;
};

}  // namespace hl
