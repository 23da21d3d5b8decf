#include "AsideFile.h"

#include <cerrno>
#include <unistd.h>

AsideFile::AsideFile(const QString& path) : file_(path)
{
    // Never the old file opened in place, whatever the folder allows.
    file_.setDirectWriteFallback(false);
}

AsideFile::~AsideFile()
{
    cancel();
}

bool AsideFile::fail(const QString& why)
{
    if (!failed_)
        error_ = why;
    failed_ = true;
    return false;
}

RegularFile::Status AsideFile::open()
{
    // Checked first so that a FIFO, a device or a folder is never replaced by a file.
    const RegularFile::Status found = RegularFile::probe(file_.fileName());
    if (found != RegularFile::Status::Ok && found != RegularFile::Status::Missing) {
        fail(QString::fromLatin1(RegularFile::describe(found)));
        return found;
    }
    if (!file_.open(QIODevice::WriteOnly)) {
        fail(file_.errorString());
        return RegularFile::Status::OpenFailed;
    }
    return RegularFile::Status::Ok;
}

bool AsideFile::write(const char* data, qint64 size)
{
    if (failed_ || !file_.isOpen())
        return fail(QStringLiteral("not open"));
    if (size > 0 && file_.write(data, size) != size)
        return fail(file_.errorString());
    return true;
}

QString AsideFile::handlePath() const
{
    const int fd = file_.isOpen() ? file_.handle() : -1;
    return fd >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(fd) : QString();
}

bool AsideFile::commit()
{
    if (!file_.isOpen())
        return fail(QStringLiteral("not open"));
    if (failed_) {
        cancel();
        return false;
    }
    // QSaveFile's own commit neither sees a failed last flush nor a failed sync; a full disk or a
    // share shows itself in one of them.
    if (!file_.flush()) {
        fail(file_.errorString());
        cancel();
        return false;
    }
    if (::fsync(file_.handle()) != 0 && errno != EINVAL) {
        fail(qt_error_string(errno));
        cancel();
        return false;
    }
    if (!file_.commit())
        return fail(file_.errorString());
    return true;
}

void AsideFile::cancel()
{
    if (!file_.isOpen())
        return;
    // A commit after the cancel removes the new file and renames nothing.
    file_.cancelWriting();
    (void)file_.commit();
}

bool AsideFile::replace(const QString& path, const QByteArray& content, QString* error)
{
    AsideFile out(path);
    const bool ok = out.open() == RegularFile::Status::Ok && out.write(content) && out.commit();
    if (!ok && error)
        *error = out.errorString();
    return ok;
}
