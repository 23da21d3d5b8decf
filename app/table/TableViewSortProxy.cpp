#include "TableViewSortProxy.h"

#include <algorithm>
#include <cstring>

TableViewSortProxy::TableViewSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

namespace {

// Rank of a cell value in the sort order: numbers, texts, other kinds, no value. Cells of one
// column may mix kinds (a port column that shows "N/A" for 0), so kinds are ordered among
// themselves to keep the comparison a strict weak ordering.
int kindRank(const QVariant& v)
{
    if (!v.isValid())
        return 3;
    switch (v.type()) {
    case QVariant::Int:
        return 0;
    case QVariant::String:
        return 1;
    default:
        return 2;
    }
}

}  // namespace

bool TableViewSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const QAbstractItemModel* src = sourceModel();
    if (!src)
        return false;
    const QVariant l = src->data(left, Qt::DisplayRole);
    const QVariant r = src->data(right, Qt::DisplayRole);
    const int lk = kindRank(l);
    const int rk = kindRank(r);
    if (lk != rk)
        return lk < rk;
    switch (lk) {
    case 0:
        return l.toInt() < r.toInt();
    case 1:
        return compareIPAddress(l.toString(), r.toString());
    default:
        return false;  // bools and the like keep the previous order
    }
}

std::optional<uint32_t> parseIPv4(const QString& text)
{
    char buf[256];
    QStringToChar(text, buf, sizeof buf);
    // A text cut by the copy, or holding a NUL, is not an address.
    if (static_cast<int>(std::strlen(buf)) != text.size())
        return std::nullopt;
    uint32_t value = 0;
    uint32_t octet = 0;
    int octets = 0;
    bool inOctet = false;
    bool leadingZero = false;
    for (const char* p = buf; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            if (!inOctet) {
                if (++octets > 4)
                    return std::nullopt;
                inOctet = true;
                octet = 0;
                leadingZero = (c == '0');
            } else if (leadingZero) {
                return std::nullopt;
            }
            octet = octet * 10 + static_cast<uint32_t>(c - '0');
            if (octet > 255)
                return std::nullopt;
        } else if (c == '.') {
            if (!inOctet || octets >= 4)
                return std::nullopt;
            value = (value << 8) | octet;
            inOctet = false;
        } else {
            return std::nullopt;
        }
    }
    if (octets != 4 || !inOctet)
        return std::nullopt;
    return (value << 8) | octet;
}

bool compareIPAddress(const QString& a, const QString& b)
{
    const std::optional<uint32_t> va = parseIPv4(a);
    const std::optional<uint32_t> vb = parseIPv4(b);
    if (va.has_value() != vb.has_value())
        return va.has_value();
    if (va)
        return *va < *vb;
    const int c = a.localeAwareCompare(b);
    if (c != 0)
        return c < 0;
    // Collation may call different texts equal; fall back to code units so only equal texts tie.
    return a < b;
}

char* QStringToChar(const QString& text, char* buffer, int capacity)
{
    if (!buffer || capacity <= 0)
        return buffer;
    const QByteArray bytes = text.toLatin1();
    const int n = std::min(bytes.size(), capacity - 1);
    std::memcpy(buffer, bytes.constData(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return buffer;
}
