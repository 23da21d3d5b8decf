/*
 * Interposes setsockopt and either refuses a call or forwards it, according to a filter in atomics
 * that the constructor sets and calling threads read. That filter is process-wide, so keep only
 * one instance alive at a time.
 */
#include "RefusedSocketOption.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> gRefusing{false};
std::atomic<int> gLevel{0};
std::atomic<int> gName{0};
std::atomic<size_t> gRefusals{0};

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

SetSockOpt systemSetsockopt() {
  // RTLD_NEXT skips this program's own setsockopt, which would otherwise call itself without end.
  static const SetSockOpt next = reinterpret_cast<SetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
  return next;
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) noexcept {
  if (gRefusing && level == gLevel && name == gName) {
    ++gRefusals;
    errno = ENOPROTOOPT;
    return -1;
  }
  const SetSockOpt next = systemSetsockopt();
  // A failed lookup reports ENOSYS, distinct from the refusal's ENOPROTOOPT.
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, level, name, value, len);
}

namespace discovery_test {

RefusedSocketOption::RefusedSocketOption(int level, int name) {
  systemSetsockopt();  // looked up before the first refusal, outside any search thread
  gLevel = level;
  gName = name;
  gRefusals = 0;
  // Set last, so a thread that sees true also sees the new level and name.
  gRefusing = true;
}

RefusedSocketOption::~RefusedSocketOption() { gRefusing = false; }

size_t RefusedSocketOption::refusals() const { return gRefusals; }

}  // namespace discovery_test
