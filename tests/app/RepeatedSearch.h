// A search repeated until its result holds the devices a test needs.
#pragma once

#include <chrono>
#include <functional>

namespace jttest {

// Runs `search` (true when it ended) until `found` holds after one, to a deadline with room:
// devsim answers from the same machine, and on a loaded one its answers may miss a search's short
// window, as a real device's would not. Tests whose subject is not the search itself use it
// wherever they need every device of a search. False when a search did not end or none found it
// in time.
inline bool searchUntil(const std::function<bool()>& search, const std::function<bool()>& found,
                        std::chrono::milliseconds deadline = std::chrono::seconds(90))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    do {
        if (!search())
            return false;
        if (found())
            return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace jttest
