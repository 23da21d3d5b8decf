// Opens files whose path a user or a settings file names. open(2) on a FIFO waits for the other
// end for ever, and a device or a folder is no file to read or rewrite, so only regular files are
// opened: the path is checked, opened without blocking and checked again on the descriptor.
// Files are written through AsideFile, never opened for writing in place.
#pragma once

#include <QByteArray>
#include <QString>

class QFile;

class RegularFile {
public:
    enum class Status { Ok, Missing, NotRegular, OpenFailed, ReadFailed, TooLarge };

    // What the path names now, without opening it: Ok for a regular file.
    static Status probe(const QString& path);
    // Opens `file` (closed, no name needed) for reading.
    static Status openRead(const QString& path, QFile& file);
    // The whole file, read to its end rather than to the size stat gives (files under /proc say
    // 0); TooLarge past maxBytes, ReadFailed when a read fails.
    static Status readAll(const QString& path, qint64 maxBytes, QByteArray& out);
    // Reads the rest of an open file the same way.
    static Status readRest(QFile& file, qint64 maxBytes, QByteArray& out);

    // For logs: what the status means.
    static const char* describe(Status status);
};
