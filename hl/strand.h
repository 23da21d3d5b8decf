// hl::strand and its callback holder.
#pragma once

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <utility>

namespace hl {

class strand {
 public:
  // A shared, possibly empty holder of a callable; copies share the callable. Tag only tells
  // holders of the same signature apart.
  template <typename Signature, typename Tag = void>
  class callback;
};

template <typename R, typename... Args, typename Tag>
class strand::callback<R(Args...), Tag> {
 public:
  using function_type = boost::function<R(Args...)>;

  callback() = default;
  template <typename F>
  callback(F f) {  // NOLINT: implicit, like boost::function
    function_type fn(std::move(f));
    if (!fn.empty()) fn_ = boost::make_shared<function_type>(std::move(fn));
  }

  bool empty() const { return !fn_; }
  explicit operator bool() const { return !empty(); }
  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }

 private:
  boost::shared_ptr<function_type> fn_;
};

}  // namespace hl
