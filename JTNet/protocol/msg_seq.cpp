/*
 * Draws numbers from one atomic counter, so concurrent callers don't share one before it wraps.
 */
#include "msg_seq.h"

#include <atomic>

namespace wznet {

uint32_t next_msg_seq()
{
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1) + 1;
}

}  // namespace wznet
