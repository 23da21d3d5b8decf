#include "resolver_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace wz {

namespace {

// glibc's bounds (RES_MAXRETRANS, RES_MAXRETRY) and the most servers it asks (MAXNS).
constexpr int kMostSeconds = 30;
constexpr int kMostAttempts = 5;
constexpr int kMostServers = 3;

bool word_starts_with(const char* at, const char* word) { return std::strncmp(at, word, std::strlen(word)) == 0; }

// The time glibc gives server i of n for one try.
int glibc_server_seconds(int timeout, int i, int n)
{
    if (timeout <= 0)
        return 1;
    const long long s = (static_cast<long long>(timeout) << i) / (i > 0 ? n : 1);
    return s <= 0 ? 1 : static_cast<int>(s);
}

}  // namespace

void apply_resolver_words(const std::string& words, resolver_options& o)
{
    const char* cp = words.c_str();
    while (*cp) {
        while (*cp == ' ' || *cp == '\t')
            ++cp;
        if (word_starts_with(cp, "timeout:")) {
            o.timeout = std::min(std::atoi(cp + 8), kMostSeconds);
        } else if (word_starts_with(cp, "attempts:")) {
            o.attempts = std::min(std::atoi(cp + 9), kMostAttempts);
        } else if (word_starts_with(cp, "single-request-reopen")) {
            o.single_request_reopen = true;
        } else if (word_starts_with(cp, "single-request")) {
            o.single_request = true;
        }
        // Every other word (ndots:, rotate, ...) is c-ares's own to read, or changes no timing.
        while (*cp && *cp != ' ' && *cp != '\t')
            ++cp;
    }
}

resolver_options parse_resolver_options(const std::string& conf, const char* env)
{
    resolver_options o;
    std::istringstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        // "options" at the start of the line, then a blank; comments start with ';' or '#'.
        if (line.size() > 7 && line.compare(0, 7, "options") == 0 && (line[7] == ' ' || line[7] == '\t'))
            apply_resolver_words(line.substr(8), o);
    }
    if (env)
        apply_resolver_words(env, o);
    return o;
}

resolver_options system_resolver_options()
{
    std::ifstream in("/etc/resolv.conf");
    std::stringstream text;
    text << in.rdbuf();
    return parse_resolver_options(text.str(), std::getenv("RES_OPTIONS"));
}

std::chrono::milliseconds lookup_budget::one_family(std::chrono::milliseconds delay) const
{
    return (together ? first_try : std::chrono::milliseconds(0)) + rounds_after * (delay + first_try);
}

lookup_budget budget_for(const resolver_options& o, int servers)
{
    using std::chrono::seconds;
    lookup_budget b;
    const int n = std::clamp(servers, 1, kMostServers);
    b.ask = o.attempts > 0;
    b.first_try = seconds(glibc_server_seconds(o.timeout, 0, n));
    // c-ares doubles its wait each round: two more tries than glibc's keep it asking past the
    // longest budget below.
    b.tries = std::max(o.attempts, 1) + 2;
    int round = 0;
    for (int i = 0; i < n; ++i)
        round += glibc_server_seconds(o.timeout, i, n);
    b.silent = seconds(static_cast<long long>(std::max(o.attempts, 0)) * round);
    const bool single = o.single_request || o.single_request_reopen;
    b.together = !single;
    b.rounds_after = o.single_request_reopen ? 1 : 2;
    return b;
}

}  // namespace wz
