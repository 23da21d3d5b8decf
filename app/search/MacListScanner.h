#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <unordered_set>
#include <vector>

// Reads a MAC list as its bytes stream past and keeps nothing of them: only its encoding (UTF-8 or
// UTF-16 by a byte-order mark, else single bytes), its first line break, whether its last line is
// ended, and which of the wanted addresses its lines hold. A line counts as an address when,
// white space around it aside, it is twelve hex digits and separators (':', '-', '.').
class MacListScanner {
public:
    // The twelve hex digits of one address, taken one character at a time.
    class Digits {
    public:
        // False for a character that is neither a hex digit nor a separator.
        bool take(char16_t c);
        std::optional<quint64> value() const;
        void clear() { *this = Digits(); }

    private:
        quint64 value_ = 0;
        int count_ = 0;
    };

    explicit MacListScanner(const std::vector<quint64>& wanted);

    void feed(const char* data, qint64 size);
    // After the last byte. False when the content is no lines of text: a NUL character, or half
    // a UTF-16 character at the end.
    bool finish();
    // False as soon as a NUL has been seen.
    bool isText() const { return !notText_; }
    // The wanted addresses no line holds, in the order given, each once.
    std::vector<quint64> missing() const;
    // What appending these lines takes: a line break first when the last line has none, then
    // each line and a line break, all in the file's encoding and with its line break.
    QByteArray appendix(const std::vector<QByteArray>& asciiLines) const;

private:
    enum class Encoding { Unknown, Bytes, Utf16LE, Utf16BE };
    void decide();
    void bytes(const char* data, qint64 size);
    void unit(char16_t u);
    void endLine();
    void encode(QByteArray& out, const QByteArray& ascii) const;

    std::vector<quint64> wanted_;
    std::unordered_set<quint64> unseen_;
    Encoding encoding_ = Encoding::Unknown;
    QByteArray head_;      // the first bytes, until the byte-order mark is known
    int oddByte_ = -1;     // the first byte of a UTF-16 character split between two feeds
    QByteArray lineBreak_;
    char16_t previous_ = 0;
    bool anyUnit_ = false;
    bool notText_ = false;
    // The line being read.
    Digits digits_;
    bool lineStarted_ = false;
    bool spaceAfter_ = false;
    bool lineBad_ = false;
};
