/*
 * Creates v0 sessions through a pluggable factory and files them under serial numbers. Creation
 * and filing are separate: make_session() returns an initialised session that is tracked in made_
 * for shutdown, and add() then gives it the serial by which find() and take() reach it. One mutex
 * guards the hooks and the serial map.
 */
#include "v0/common/p2p_session_wrapper.h"

#include "v0/common/net_log.h"

namespace wz_p2p {

p2p_session_wrapper &p2p_session_wrapper::instance() {
  static p2p_session_wrapper wrapper;
  return wrapper;
}

p2p_session_wrapper::p2p_session_wrapper() {
  P2P_LOG0(tag::v0, info, "[this:{}] <p2p_session_wrapper> create", static_cast<const void *>(this));
}

void p2p_session_wrapper::set_factory(factory f) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(f);
}

bool p2p_session_wrapper::set_factory_if_empty(factory f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (factory_)
    return false;
  factory_ = std::move(f);
  return true;
}

void p2p_session_wrapper::set_managers(managers m) {
  std::lock_guard<std::mutex> lock(mutex_);
  managers_ = std::move(m);
}

int p2p_session_wrapper::start() {
  std::function<int()> f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hook is copied under the lock and called after it is released, so it may call back into
    // this object without deadlock.
    f = managers_.start;
  }
  return f ? f() : jt_p2p_success;
}

int p2p_session_wrapper::stop() {
  std::function<int()> f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f = managers_.stop;
  }
  if (f)
    f();
  return jt_p2p_success;
}

void p2p_session_wrapper::end_sessions(int code) {
  // This leaves sessions_ alone, so a filed session can still be found and taken after it was
  // ended.
  for (auto &s : made_.take_all()) s->end(code);
}

std::shared_ptr<p2p_session> p2p_session_wrapper::make_session(uint64_t run) {
  factory f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f = factory_;
  }
  if (!f)
    return nullptr;
  auto s = f();
  // The order matters: a session whose init failed is not tracked in made_.
  if (!s || s->init(nullptr) != 0 || !made_.add(s, run))
    return nullptr;
  return s;
}

uint32_t p2p_session_wrapper::add(std::shared_ptr<p2p_session> s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Incremented before use from 1, so the first serial is 2.
  const uint32_t serial = ++serial_;
  sessions_[serial] = std::move(s);
  return serial;
}

std::shared_ptr<p2p_session> p2p_session_wrapper::find(uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(serial);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<p2p_session> p2p_session_wrapper::take(uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(serial);
  if (it == sessions_.end())
    return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

}  // namespace wz_p2p
