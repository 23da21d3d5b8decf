/*
 * Turns bytes fed in pieces of whatever size into 16-bit units, units into lines, and strikes each
 * line that reads as one address off the set still unseen. The first three bytes are held back
 * until they tell the encoding. finish() has to come after the last feed and before missing() or
 * appendix(): it closes a last line without a break and settles the break that appended lines use.
 */
#include "MacListScanner.h"

#include <QChar>

#include <algorithm>

bool MacListScanner::Digits::take(char16_t c)
{
    int digit = -1;
    if (c >= '0' && c <= '9')
        digit = c - '0';
    else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
    else
        return c == ':' || c == '-' || c == '.';
    // Past twelve digits the count alone says "no address"; the value stops changing.
    if (++count_ <= 12)
        value_ = (value_ << 4) | quint64(digit);
    return true;
}

std::optional<quint64> MacListScanner::Digits::value() const
{
    if (count_ != 12)
        return std::nullopt;
    return value_;
}

MacListScanner::MacListScanner(const std::vector<quint64>& wanted)
{
    // insert() reports a repeat, so wanted_ keeps the given order with each address once, while
    // unseen_ shrinks as lines are read.
    for (quint64 mac : wanted)
        if (unseen_.insert(mac).second)
            wanted_.push_back(mac);
}

void MacListScanner::feed(const char* data, qint64 size)
{
    if (notText_ || size <= 0)
        return;
    if (encoding_ == Encoding::Unknown) {
        const qint64 take = std::min<qint64>(size, 3 - head_.size());
        head_.append(data, int(take));
        data += take;
        size -= take;
        if (head_.size() < 3)
            return;
        decide();
    }
    bytes(data, size);
}

void MacListScanner::decide()
{
    const QByteArray head = head_;
    head_.clear();
    int skip = 0;
    if (head.startsWith("\xEF\xBB\xBF")) {
        encoding_ = Encoding::Bytes;
        skip = 3;
    } else if (head.startsWith("\xFF\xFE")) {
        encoding_ = Encoding::Utf16LE;
        skip = 2;
    } else if (head.startsWith("\xFE\xFF")) {
        encoding_ = Encoding::Utf16BE;
        skip = 2;
    } else {
        encoding_ = Encoding::Bytes;
    }
    // In UTF-16 the third byte is already text: it waits in oddByte_ for its other half.
    bytes(head.constData() + skip, head.size() - skip);
}

void MacListScanner::bytes(const char* data, qint64 size)
{
    const auto* p = reinterpret_cast<const uchar*>(data);
    if (encoding_ == Encoding::Bytes) {
        for (qint64 i = 0; i < size && !notText_; ++i)
            unit(p[i]);
        return;
    }
    const bool le = encoding_ == Encoding::Utf16LE;
    for (qint64 i = 0; i < size && !notText_; ++i) {
        if (oddByte_ < 0) {
            oddByte_ = p[i];
            continue;
        }
        // Bytes 41 00 in little-endian order and 00 41 in big-endian order both give 0x0041.
        const uchar first = uchar(oddByte_), second = p[i];
        oddByte_ = -1;
        unit(le ? char16_t(first | (second << 8)) : char16_t((first << 8) | second));
    }
}

void MacListScanner::unit(char16_t u)
{
    if (u == 0) {
        notText_ = true;
        return;
    }
    // Whether a '\r' stands alone or opens "\r\n" shows only at the unit after it. The first break
    // found is kept.
    if (lineBreak_.isEmpty() && previous_ == '\r')
        lineBreak_ = u == '\n' ? QByteArray("\r\n") : QByteArray("\r");
    if (u == '\n' || u == '\r') {
        if (lineBreak_.isEmpty() && u == '\n')
            lineBreak_ = "\n";
        // The '\n' of a "\r\n" ends an empty line, which has no digits and strikes nothing off.
        endLine();
    } else if (QChar(u).isSpace()) {
        // Space before the first character counts for nothing; after it, any further character
        // spoils the line.
        spaceAfter_ = lineStarted_;
    } else {
        if (spaceAfter_ || !digits_.take(u))
            lineBad_ = true;
        lineStarted_ = true;
    }
    previous_ = u;
    anyUnit_ = true;
}

void MacListScanner::endLine()
{
    if (!lineBad_)
        if (const auto mac = digits_.value())
            unseen_.erase(*mac);
    digits_.clear();
    lineStarted_ = spaceAfter_ = lineBad_ = false;
}

bool MacListScanner::finish()
{
    // Fewer than three bytes in all never got feed() as far as decide().
    if (encoding_ == Encoding::Unknown)
        decide();
    if (oddByte_ >= 0)
        notText_ = true;
    if (notText_)
        return false;
    if (lineBreak_.isEmpty() && previous_ == '\r')
        lineBreak_ = "\r";
    endLine();
    return true;
}

std::vector<quint64> MacListScanner::missing() const
{
    std::vector<quint64> out;
    for (quint64 mac : wanted_)
        if (unseen_.count(mac))
            out.push_back(mac);
    return out;
}

void MacListScanner::encode(QByteArray& out, const QByteArray& ascii) const
{
    for (const char c : ascii) {
        if (encoding_ == Encoding::Utf16LE)
            out.append(c).append('\0');
        else if (encoding_ == Encoding::Utf16BE)
            out.append('\0').append(c);
        else
            out.append(c);
    }
}

QByteArray MacListScanner::appendix(const std::vector<QByteArray>& asciiLines) const
{
    const QByteArray lineBreak = lineBreak_.isEmpty() ? QByteArray("\n") : lineBreak_;
    QByteArray out;
    // An empty list has no line to end, so the first address starts at once.
    if (anyUnit_ && previous_ != '\n' && previous_ != '\r')
        encode(out, lineBreak);
    for (const QByteArray& line : asciiLines) {
        encode(out, line);
        encode(out, lineBreak);
    }
    return out;
}
