/*
 * Checks, opens and reads regular files, reporting each outcome as a status. The path check comes
 * first, then the open and a second check on the descriptor, and only then does the QFile take it
 * over. Reading goes on in chunks until a read returns nothing, so the reported size is never
 * relied on.
 */
#include "RegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kReadChunk = 64 * 1024;

RegularFile::Status openForReading(const QString& path, QFile& file)
{
    // Checked before the open so that a device is never opened at all.
    const RegularFile::Status found = RegularFile::probe(path);
    if (found != RegularFile::Status::Ok)
        return found;
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking and checked again: the path may have been swapped for a FIFO since.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // open(2) gives ENXIO for a socket, for example, which is no regular file.
    if (fd < 0)
        return errno == ENXIO ? RegularFile::Status::NotRegular
            : errno == ENOENT ? RegularFile::Status::Missing : RegularFile::Status::OpenFailed;
    struct stat st {};
    // fstat looks at what was really opened, so a later change of the path cannot alter the
    // answer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return RegularFile::Status::NotRegular;
    }
    // Non-blocking mode was needed for the open alone; the other flags are kept. Until the QFile
    // takes the descriptor, each failure must close it here.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return RegularFile::Status::OpenFailed;
    }
    return RegularFile::Status::Ok;
}

}  // namespace

RegularFile::Status RegularFile::probe(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (native.isEmpty())
        return Status::Missing;
    // ENOTDIR means a parent in the path is not a folder, as in "a.txt/b" where a.txt is a file.
    // Links are followed.
    if (::stat(native.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::OpenFailed;
    return S_ISREG(st.st_mode) ? Status::Ok : Status::NotRegular;
}

RegularFile::Status RegularFile::openRead(const QString& path, QFile& file)
{
    return openForReading(path, file);
}

RegularFile::Status RegularFile::readRest(QFile& file, qint64 maxBytes, QByteArray& out)
{
    out.clear();
    const qint64 hint = file.size() - file.pos();
    // One byte past the limit tells a file that does not fit.
    const qint64 limit = std::min<qint64>(maxBytes, std::numeric_limits<int>::max() - kReadChunk - 1) + 1;
    // The size is only a hint for the first allocation: a reported 0 reserves 1 byte, and the loop
    // grows the buffer as needed.
    out.reserve(int(std::clamp<qint64>(hint + 1, 1, limit)));
    qint64 have = 0;
    for (;;) {
        const qint64 want = std::min(kReadChunk, limit - have);
        out.resize(int(have + want));
        const qint64 n = file.read(out.data() + have, want);
        if (n < 0) {
            out.clear();
            return Status::ReadFailed;
        }
        have += n;
        out.resize(int(have));
        // With maxBytes 100 the limit is 101: a 150-byte file reaches 101 and is refused, while a
        // 100-byte file stops at 100 and the next read returns 0.
        if (have > maxBytes) {
            out.clear();
            return Status::TooLarge;
        }
        if (n == 0)
            return Status::Ok;
    }
}

RegularFile::Status RegularFile::readAll(const QString& path, qint64 maxBytes, QByteArray& out)
{
    out.clear();
    QFile file;
    const Status opened = openRead(path, file);
    if (opened != Status::Ok)
        return opened;
    return readRest(file, maxBytes, out);
}

const char* RegularFile::describe(Status status)
{
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Missing: return "missing";
    case Status::NotRegular: return "not a regular file";
    case Status::OpenFailed: return "cannot be opened";
    case Status::ReadFailed: return "a read failed";
    case Status::TooLarge: return "too large";
    }
    return "unknown";
}
