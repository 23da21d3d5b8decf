// When a lookup's current name has had the time glibc would give it. It sees the datagrams c-ares
// sends and reads (through the lookup's socket functions): the A and AAAA queries of a name, and
// the answers to them. Nothing answered: the name ends when every try of every server is over.
// One family answered and the other silent (routers that drop AAAA queries): it ends when glibc's
// retries for the silent one would be over, with what was found; before, c-ares held such an
// answer for its own tries, 75 s. Each name of the search list starts afresh.
//
// Pure: time comes in with the datagrams, so it is tested with hand-made ones.
#pragma once

#include "resolver_options.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wz {

class lookup_deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit lookup_deadline(const lookup_budget& budget) : budget_(budget) {}

    // A datagram sent to a name server, or read from one, at now. Anything that is not a query
    // for A or AAAA, or not the answer to one sent for the current name, is passed over. Called
    // from c-ares's socket functions: nothing is thrown.
    void on_sent(const unsigned char* p, std::size_t n, clock::time_point now) noexcept;
    void on_read(const unsigned char* p, std::size_t n, clock::time_point now) noexcept;

    // max() before the first query.
    clock::time_point deadline() const;

private:
    struct family {
        bool sent = false;
        bool answered = false;
        uint16_t id = 0;
        clock::time_point last_sent{};
        clock::time_point answered_at{};
    };

    void sent(const unsigned char* p, std::size_t n, clock::time_point now);
    void read(const unsigned char* p, std::size_t n, clock::time_point now);
    family* family_of(uint16_t type);

    lookup_budget budget_;
    std::string name_;  // lower case
    clock::time_point start_{};
    family a_, aaaa_;
};

}  // namespace wz
