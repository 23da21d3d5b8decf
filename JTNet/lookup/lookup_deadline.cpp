#include "lookup_deadline.h"

#include <algorithm>
#include <optional>

namespace wz {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kIsAnswer = 0x8000;
constexpr uint16_t kTruncated = 0x0200;
constexpr uint16_t kCodeMask = 0x000F;
constexpr uint16_t kNoError = 0;
constexpr uint16_t kNoSuchName = 3;

struct dns_head {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    std::string name;  // lower case, labels joined by '.'
};

uint16_t dns_be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The header and the first question of a DNS message; nothing when it has none or is cut short.
std::optional<dns_head> read_dns_head(const unsigned char* p, std::size_t n)
{
    if (n < 12 || dns_be16(p + 4) == 0)
        return std::nullopt;
    dns_head h;
    h.id = dns_be16(p);
    h.flags = dns_be16(p + 2);
    std::size_t at = 12;
    while (at < n && p[at] != 0) {
        const std::size_t len = p[at];
        // A question's name is never compressed; a label holds at most 63 bytes.
        if (len > 63 || at + 1 + len >= n || h.name.size() + len + 1 > 255)
            return std::nullopt;
        if (!h.name.empty())
            h.name += '.';
        for (std::size_t i = 0; i < len; ++i) {
            const char c = static_cast<char>(p[at + 1 + i]);
            h.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at += 1 + len;
    }
    if (at + 5 > n)
        return std::nullopt;
    h.type = dns_be16(p + at + 1);
    return h;
}

}  // namespace

lookup_deadline::family* lookup_deadline::family_of(uint16_t type)
{
    return type == kTypeA ? &a_ : type == kTypeAAAA ? &aaaa_ : nullptr;
}

void lookup_deadline::on_sent(const unsigned char* p, std::size_t n, clock::time_point now) noexcept
{
    try {
        sent(p, n, now);
    } catch (...) {
        // Not noted: the name keeps the time it had.
    }
}

void lookup_deadline::on_read(const unsigned char* p, std::size_t n, clock::time_point now) noexcept
{
    try {
        read(p, n, now);
    } catch (...) {
    }
}

void lookup_deadline::sent(const unsigned char* p, std::size_t n, clock::time_point now)
{
    const auto h = read_dns_head(p, n);
    if (!h || (h->flags & kIsAnswer))
        return;
    if (!family_of(h->type))
        return;
    if (h->name != name_ || name_.empty()) {
        // The next name of the search list, or the first: its own budget.
        name_ = h->name;
        start_ = now;
        a_ = family{};
        aaaa_ = family{};
    }
    family& f = *family_of(h->type);
    f.sent = true;
    f.id = h->id;
    f.last_sent = now;
}

void lookup_deadline::read(const unsigned char* p, std::size_t n, clock::time_point now)
{
    const auto h = read_dns_head(p, n);
    if (!h || !(h->flags & kIsAnswer) || h->name != name_)
        return;
    family* f = family_of(h->type);
    if (!f || !f->sent || f->id != h->id || f->answered)
        return;
    // A truncated answer goes on over TCP, and a failing server is left for the next: neither
    // has answered yet.
    const uint16_t code = h->flags & kCodeMask;
    if ((h->flags & kTruncated) || (code != kNoError && code != kNoSuchName))
        return;
    f->answered = true;
    f->answered_at = now;
}

lookup_deadline::clock::time_point lookup_deadline::deadline() const
{
    if (name_.empty())
        return clock::time_point::max();
    const auto silent = start_ + budget_.silent;
    // Both asked, exactly one answered: the silent one has glibc's retries, no more.
    if (a_.sent && aaaa_.sent && a_.answered != aaaa_.answered) {
        const family& got = a_.answered ? a_ : aaaa_;
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(got.answered_at - got.last_sent);
        return got.last_sent + budget_.one_family(std::max(delay, std::chrono::milliseconds(0)));
    }
    return silent;
}

}  // namespace wz
