/*
 * Adapts hl::aside_file to Qt by translating paths, status codes and error texts. Calls go open(),
 * write(), then commit(), and replace() runs all three for content already in memory.
 */
#include "AsideFile.h"

#include <QFile>

AsideFile::AsideFile(const QString& path) : file_(QFile::encodeName(path).toStdString())
{
}

RegularFile::Status AsideFile::open()
{
    switch (file_.open()) {
    case hl::aside_file::status::ok: return RegularFile::Status::Ok;
    // Remembered because errorString() describes this refusal with RegularFile's text instead of a
    // system error number.
    case hl::aside_file::status::not_regular: notRegular_ = true; return RegularFile::Status::NotRegular;
    case hl::aside_file::status::open_failed: break;
    }
    return RegularFile::Status::OpenFailed;
}

bool AsideFile::write(const char* data, qint64 size)
{
    // A negative size is refused first, since the cast to size_t would turn it into a huge length.
    return size >= 0 && file_.write(data, size_t(size));
}

QString AsideFile::handlePath() const
{
    return file_.fd() >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(file_.fd()) : QString();
}

QString AsideFile::errorString() const
{
    if (notRegular_)
        return QString::fromLatin1(RegularFile::describe(RegularFile::Status::NotRegular));
    return file_.error() != 0 ? qt_error_string(file_.error()) : QString();
}

bool AsideFile::replace(const QString& path, const QByteArray& content, QString* error)
{
    AsideFile out(path);
    const bool ok = out.open() == RegularFile::Status::Ok && out.write(content) && out.commit();
    if (!ok && error)
        *error = out.errorString();
    return ok;
}
