#pragma once

#include <QString>
#include <QStringList>

// The MAC list "Macaddress.txt" in the folder "INIT" under the directory named by TEMP: one MAC
// address a line, bytes joined by ':'. What the file holds is kept byte for byte; an address is
// appended when no line holds it yet, in the file's own encoding and line break.
class MacListFile {
public:
    enum class Result {
        Written,         // every address is in the file now
        NoFolder,        // TEMP or its folder INIT is missing: nothing written
        WriteFailed,     // the file could not be read whole or replaced: left as it was
        NotText,         // the file is no lines of text (a NUL byte, UTF-16 without a byte-order mark)
        NotRegularFile,  // the path names a FIFO, a device or a folder: not opened
    };

    // The file's path; empty when TEMP is not set.
    static QString path();
    // A file larger than this is not read, and so not rewritten.
    static constexpr qint64 kMaxFileBytes = 64 << 20;
    // How long an add waits while another holds the list (an add at the size cap takes about a
    // second); past it the add fails and writes nothing.
    static constexpr int kLockWaitMs = 10000;

    // Adds the addresses (separators ':', '-' or '.'; twelve ASCII hex digits each, others are
    // skipped). The file is written only when its folder exists and an address is missing from
    // it, and replaced whole so a failure leaves it intact. Reads the file once to find the
    // addresses and once more to copy it when one is missing, keeping none of it in memory but
    // the addresses asked for. Calls are served one at a time, across processes too (a lock on
    // the folder of the list itself, whatever links lead to it).
    static Result add(const QStringList& macs);
    // The same for the list at `file` (the path() of when the add was asked for).
    static Result addTo(const QString& file, const QStringList& macs, int lockWaitMs = kLockWaitMs);
    // "AA:BB:CC:DD:EE:FF" for a MAC text of twelve ASCII hex digits, else empty.
    static QString normalise(const QString& mac);
};
