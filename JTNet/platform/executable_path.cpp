/*
 * Reads the /proc/self/exe link into a growing buffer and gives nullopt when the link cannot be
 * read or still fills 1 MiB.
 */
#include "platform/executable_path.h"

#include <climits>
#include <unistd.h>
#include <vector>

namespace jt_platform {

std::optional<std::string> executable_path()
{
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::nullopt;
        // readlink cuts silently and adds no zero, so only a result shorter than the buffer is
        // known to be whole.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= 1u << 20)
            return std::nullopt;
        buf.resize(buf.size() * 2);  // truncated: try a larger buffer
    }
}

}  // namespace jt_platform
