#include "nvc_cancel.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

thread_local std::shared_ptr<nvc_cancel> t_scope_cancel;

}  // namespace

void nvc_cancel::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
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
