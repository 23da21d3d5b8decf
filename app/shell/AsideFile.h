// Writes a file in place of the one a user or a settings file names: hl::aside_file with Qt's
// names and error texts. The bytes go to a new file beside it, which takes the name by one rename
// only once every byte is written and on the disk. A failed or cancelled write leaves the old file
// whole and nothing new behind. A symbolic link stays a link and its target is replaced; the old
// file's mode is kept. A path that names anything but a regular file (or nothing) is refused
// before anything is made.
//
//   AsideFile out(path);
//   if (out.open() != RegularFile::Status::Ok || !out.write(bytes) || !out.commit()) ... out.errorString();
#pragma once

#include "RegularFile.h"

#include "hl/file/aside_file.h"

#include <QByteArray>
#include <QString>

class AsideFile {
public:
    explicit AsideFile(const QString& path);
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    // Ok, NotRegular (the path names a FIFO, a device or a folder) or OpenFailed.
    RegularFile::Status open();
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    // A path naming the new file while it is open, for a library that opens the path it is given
    // itself (for writing; it must neither create nor rename it). Empty when not open.
    QString handlePath() const;
    // Flushes, syncs and renames; false, the old file whole, when any of it failed.
    bool commit() { return file_.commit(); }
    // Drops the new file.
    void cancel() { file_.cancel(); }
    QString errorString() const;

    // The whole of `content` in place of `path`; false with `error` set when it is not there.
    static bool replace(const QString& path, const QByteArray& content, QString* error = nullptr);

private:
    hl::aside_file file_;
    bool notRegular_ = false;
};
