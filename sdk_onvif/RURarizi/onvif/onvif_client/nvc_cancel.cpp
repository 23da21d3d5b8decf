/*
 * Lets one thread end the waits and socket calls of others. A cancel sets a flag, shuts down the
 * registered sockets and wakes the registered waiters under one mutex, so whoever registers either
 * sees the flag or is reached by the cancel. A thread-local pointer holds the innermost scope's
 * cancel; a scope puts the outer one back when it ends.
 */
#include "nvc_cancel.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

thread_local std::shared_ptr<nvc_cancel> t_scope_cancel;

}  // namespace

void nvc_cancel::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  // Shut down, not closed: the number stays taken until its owner closes it.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  for (waiter *w : waiters_) {
    std::lock_guard<std::mutex> wl(w->mu);
    w->woken = true;
    w->cv.notify_all();
  }
}

bool nvc_cancel::add(waiter *w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return false;
  waiters_.insert(w);
  return true;
}

void nvc_cancel::remove(waiter *w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(w);
}

bool nvc_cancel::wait_until(const std::shared_ptr<nvc_cancel> &a, const std::shared_ptr<nvc_cancel> &b,
                            std::chrono::steady_clock::time_point until) {
  waiter w;
  const bool in_a = !a || a->add(&w);
  const bool in_b = in_a && (!b || b->add(&w));
  bool woken = !in_a || !in_b;
  if (!woken) {
    // Released before remove() locks the list: cancel() locks the list first, then the waiter, and
    // the reverse order could deadlock.
    std::unique_lock<std::mutex> wl(w.mu);
    woken = w.cv.wait_until(wl, until, [&w] { return w.woken; });
  }
  // Taken off both lists before `w` goes: a cancel under way holds the list's lock while it wakes.
  if (a && in_a) a->remove(&w);
  if (b && in_b) b->remove(&w);
  return !woken;
}

void nvc_cancel::opened(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.insert(fd);
  if (cancelled_) ::shutdown(fd, SHUT_RDWR);
}

void nvc_cancel::close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

void nvc_cancel::forget(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
}

nvc_cancel_scope::nvc_cancel_scope(std::shared_ptr<nvc_cancel> cancel) : outer_(std::move(t_scope_cancel)) {
  t_scope_cancel = std::move(cancel);
}

nvc_cancel_scope::~nvc_cancel_scope() { t_scope_cancel = std::move(outer_); }

std::shared_ptr<nvc_cancel> nvc_cancel_scope::current() { return t_scope_cancel; }
