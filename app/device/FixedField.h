// Texts of the fixed NUL-terminated char fields of the device records.
#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstring>

// The Latin-1 text of a field, read no further than the field.
template <size_t N>
QString fixedText(const char (&field)[N])
{
    return QString::fromLatin1(field, static_cast<int>(strnlen(field, N)));
}

// The UTF-8 text of a field (names the devices report), read no further than the field.
template <size_t N>
QString fieldText(const char (&field)[N])
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, N)));
}

// Copies text into a fixed field, at most N-1 bytes and a NUL; the rest zeroed.
template <size_t N>
void setFixedText(char (&field)[N], const QByteArray& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.constData(), std::min<size_t>(static_cast<size_t>(text.size()), N - 1));
}
