/*
 * Pairs an eventfd, for threads in poll, with an atomic flag for those that only look.
 */
#include "wake_signal.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wz {

wake_signal::wake_signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wake_signal::~wake_signal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void wake_signal::raise()
{
    raised_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

void wake_signal::clear()
{
    // One read empties the counter, however many raises it holds; the non-blocking descriptor
    // returns at once when there were none.
    uint64_t v = 0;
    if (fd_ >= 0)
        (void)!::read(fd_, &v, sizeof v);
    raised_.store(false, std::memory_order_release);
}

}  // namespace wz
