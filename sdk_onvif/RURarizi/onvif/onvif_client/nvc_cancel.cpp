#include "nvc_cancel.h"

#include <sys/socket.h>
#include <unistd.h>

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
