// Small file systems for tests of a full or read-only disk: a tmpfs of a few KiB mounted on a
// fresh folder in the test program's own mount namespace (OwnMountNamespace.cpp), which no other
// process sees and which ends with the program. Without root there is no namespace, and ok() is
// false.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace jttest {

// True when the program runs in a mount namespace of its own (made before main, while it had one
// thread); mounts made then stay inside it.
bool ownMountNamespace();

class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes)
    {
        if (!ownMountNamespace()) {
            error_ = QStringLiteral("no mount namespace of our own (root needed)");
            return;
        }
        path_ = base_.filePath(QStringLiteral("disk"));
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        if (!QDir().mkpath(path_) ||
            ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData()) != 0) {
            error_ = QStringLiteral("mount: %1").arg(qt_error_string(errno));
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    QString error() const { return error_; }
    QString path() const { return path_; }
    QString filePath(const QString& name) const { return QDir(path_).filePath(name); }

    qint64 freeBytes() const
    {
        struct statvfs st {};
        if (::statvfs(QFile::encodeName(path_).constData(), &st) != 0)
            return -1;
        return qint64(st.f_bavail) * qint64(st.f_frsize);
    }
    // Takes all but about `bytes` of the free room (a file of whole pages, which entries() does
    // not list).
    bool leaveFree(qint64 bytes)
    {
        const qint64 take = freeBytes() - bytes;
        if (take <= 0)
            return take == 0;
        const int fd = ::open(QFile::encodeName(filePath(kFiller)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        struct stat st {};
        const bool ok = ::fstat(fd, &st) == 0 && ::posix_fallocate(fd, st.st_size, take) == 0;
        ::close(fd);
        return ok;
    }
    bool removeFiller() { return QFile::remove(filePath(kFiller)); }
    bool makeReadOnly()
    {
        return ::mount(nullptr, QFile::encodeName(path_).constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }
    // The names in the disk's top folder, the filler aside.
    QStringList entries() const
    {
        QStringList names = QDir(path_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                  QDir::Name);
        names.removeAll(QString::fromLatin1(kFiller));
        return names;
    }

private:
    static constexpr char kFiller[] = ".filler";
    QTemporaryDir base_;
    QString path_;
    QString error_;
    bool mounted_ = false;
};

}  // namespace jttest
