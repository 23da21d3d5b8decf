#pragma once

#include <QSortFilterProxyModel>
#include <QString>
#include <cstdint>
#include <optional>

// Sort and filter proxy of every device table: address columns sort by address value, number
// columns by number; filtering is Qt's standard key-column/regular-expression filter.
class TableViewSortProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TableViewSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// Dotted IPv4 text in the strict form (four decimal parts, each 0..255, no leading zeros, nothing
// else) as its 32-bit value, first part most significant.
std::optional<uint32_t> parseIPv4(const QString& text);

// The address order of the tool. A strict weak ordering over all texts: addresses that parse come
// first, by value; the others follow, by text.
bool compareIPAddress(const QString& a, const QString& b);

// Copies the Latin-1 form of text, NUL-terminated and cut to capacity - 1 bytes, into buffer.
char* QStringToChar(const QString& text, char* buffer, int capacity);
