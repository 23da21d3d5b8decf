// The stub resolver's settings as glibc reads them, and the time glibc then gives one name. c-ares
// 1.18 reads neither "timeout:" nor "attempts:" (nor RES_OPTIONS), and its waits double from try
// to try: left to itself, a silent name server held a lookup 75 s where getaddrinfo gives up
// after 10. The lookup reads them here and ends each name's queries when glibc would.
//
// Reading: every "options" line of resolv.conf in order, then RES_OPTIONS; each word matched by
// its start, as glibc matches it, numbers read as atoi reads them and cut to glibc's bounds.
#pragma once

#include <chrono>
#include <string>

namespace wz {

struct resolver_options {
    int timeout = 5;   // seconds, the first name server's for one try (at most 30)
    int attempts = 2;  // rounds over the name servers (at most 5; none asks nothing)
    // A and AAAA one after the other instead of together; also on a new socket each time.
    bool single_request = false;
    bool single_request_reopen = false;
};

// words: what follows "options" on a line, or RES_OPTIONS.
void apply_resolver_words(const std::string& words, resolver_options& o);
// A resolv.conf's text, then env (RES_OPTIONS; null when unset).
resolver_options parse_resolver_options(const std::string& conf, const char* env);
// /etc/resolv.conf and RES_OPTIONS now.
resolver_options system_resolver_options();

// The time glibc gives the A and AAAA queries of one name with `servers` name servers (it asks
// the first three).
struct lookup_budget {
    bool ask = true;  // attempts > 0: glibc sends nothing otherwise
    // The first server's time for one try, and tries enough that c-ares, whose waits double, is
    // still waiting when the budget ends the name.
    std::chrono::milliseconds first_try{5000};
    int tries = 4;
    // No answer at all: every try of every server.
    std::chrono::milliseconds silent{10000};
    // One family answered, the other silent. glibc waits out the try (when it sent both
    // together), then asks again for both one after the other, rounds_after times, each round
    // the answered family's delay and a try's time.
    bool together = true;
    int rounds_after = 2;
    std::chrono::milliseconds one_family(std::chrono::milliseconds delay) const;
};

lookup_budget budget_for(const resolver_options& o, int servers);

}  // namespace wz
