#pragma once

#include <QString>
#include <QStringList>

// The MAC list "Macaddress.txt" in the folder "INIT" under the directory named by TEMP: one MAC
// address a line, bytes joined by ':'. Lines already in the file are kept and not repeated.
class MacListFile {
public:
    enum class Result { Written, NoFolder, WriteFailed };

    // The file's path; empty when TEMP is not set.
    static QString path();
    // A file larger than this is not read, and so not rewritten.
    static constexpr qint64 kMaxFileBytes = 64 << 20;

    // Adds the addresses (separators ':', '-' or '.'; twelve ASCII hex digits each, others are
    // skipped). The file is written only when its folder exists, and replaced whole so a failure
    // leaves it intact.
    // An existing file that cannot be read whole is left as it is (WriteFailed).
    static Result add(const QStringList& macs);
    // "AA:BB:CC:DD:EE:FF" for a MAC text of twelve ASCII hex digits, else empty.
    static QString normalise(const QString& mac);
};
