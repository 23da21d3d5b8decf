/*
 * Counts through the host addresses of a subnet, for one next address or for a whole run. Texts
 * become 32-bit numbers with the first octet on top, Cycle works out the range the last octet may
 * move in, and both callers repeat its step() until the address is not reserved.
 */
#include "ModifyIPPlan.h"

#include "TableViewSortProxy.h"

#include <optional>

namespace {

QString formatIPv4(uint32_t v)
{
    return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 0xff).arg((v >> 8) & 0xff).arg(v & 0xff);
}

// A mask is valid when its ones are contiguous from the top.
std::optional<uint32_t> parseMask(const QString& text)
{
    const std::optional<uint32_t> m = parseIPv4(text);
    if (!m)
        return std::nullopt;
    const uint32_t inv = ~*m;
    if ((inv & (inv + 1)) != 0)
        return std::nullopt;
    return m;
}

// The range the last part counts in: the last octet, narrowed to the subnet for masks longer
// than 24 bits. Network and broadcast are reserved only where the subnet has them (/30 and wider).
struct Cycle {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t network = 0;
    uint32_t broadcast = 0;
    bool reserved = false;

    Cycle(uint32_t addr, uint32_t mask)
    {
        const uint32_t subnetSize = ~mask + 1;  // 0 for /0
        size = (subnetSize != 0 && subnetSize < 256) ? subnetSize : 256;
        // With a /26 and a last octet of 70, size is 64 and base ends in 64; step() goes from 127
        // back to 64.
        base = addr & ~(size - 1);
        network = addr & mask;
        broadcast = network | ~mask;
        reserved = subnetSize == 0 || subnetSize >= 4;
    }
    bool isReserved(uint32_t a) const { return reserved && (a == network || a == broadcast); }
    uint32_t step(uint32_t a) const { return base | ((a + 1) & (size - 1)); }
    uint32_t hosts() const
    {
        uint32_t n = size;
        if (reserved) {
            // In a /16 the network address lies only in the block ending in 0.x, which has 255
            // hosts; a middle block has all 256.
            n -= (network >= base && network < base + size) ? 1 : 0;
            n -= (broadcast >= base && broadcast < base + size) ? 1 : 0;
        }
        return n;
    }
};

}  // namespace

QString nextIPAddress(const QString& address, const QString& mask)
{
    const std::optional<uint32_t> a = parseIPv4(address);
    const std::optional<uint32_t> m = parseMask(mask);
    if (!a || !m)
        return {};
    const Cycle cycle(*a, *m);
    uint32_t next = cycle.step(*a);
    while (cycle.isReserved(next) && next != *a)
        next = cycle.step(next);
    // Back at the start, as in a /32, whose range has one address.
    if (next == *a)
        return {};
    return formatIPv4(next);
}

ModifyIPPlan::Result ModifyIPPlan::plan(const QString& address, const QString& mask, int count)
{
    addresses_.clear();
    if (count <= 0)
        return Result::Ok;
    if (address.isEmpty()) {
        for (int i = 0; i < count; ++i)
            addresses_.append(QString());
        return Result::Ok;
    }
    const std::optional<uint32_t> a = parseIPv4(address);
    if (!a)
        return Result::BadAddress;
    const std::optional<uint32_t> m = parseMask(mask);
    if (!m)
        return Result::BadMask;
    const Cycle cycle(*a, *m);
    if (cycle.isReserved(*a))
        return Result::ReservedAddress;
    // Keeps the walk below from coming round to the start address and handing it out twice.
    if (static_cast<uint32_t>(count) > cycle.hosts())
        return Result::TooManyDevices;
    uint32_t cur = *a;
    addresses_.append(formatIPv4(cur));
    for (int i = 1; i < count; ++i) {
        cur = cycle.step(cur);
        while (cycle.isReserved(cur))
            cur = cycle.step(cur);
        addresses_.append(formatIPv4(cur));
    }
    return Result::Ok;
}
