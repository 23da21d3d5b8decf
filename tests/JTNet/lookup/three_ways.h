// One name looked up three ways at once, in a test child's namespace (see silent_resolver.h):
// getaddrinfo on a thread of its own, and ours on a caller's thread (lookup_host) and on an I/O
// context of the pool (async_host_lookup); and the check that ours found what getaddrinfo found,
// as it failed when it failed, in its time.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

namespace lookupways {

struct Outcome {
    bool ended = false;  // not given up
    double seconds = 0;
    std::string result;  // "found", or the failure as Asio's resolver names it
    std::set<std::string> addresses;
};

struct Ways {
    Outcome system, caller, io;
};

// Looks the names up at once, ours on the pool's context `context` (the pool started); ours still
// running give_up after getaddrinfo has ended are given up.
Ways look_up(const std::string& system_name, const std::string& caller_name, const std::string& io_name, size_t context,
             std::chrono::milliseconds give_up);

// "found [addresses] seconds", or the failure instead of "found".
std::string describe(const Outcome& o);

// Ours ended with getaddrinfo's result and addresses, within `within` seconds of it.
void expect_as_getaddrinfo(const Outcome& system, const Outcome& ours, double within);

}  // namespace lookupways
