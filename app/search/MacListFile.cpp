#include "MacListFile.h"

#include "AsideFile.h"
#include "MacListScanner.h"
#include "RegularFile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kCopyChunk = 256 * 1024;

std::optional<quint64> macValue(const QString& mac)
{
    MacListScanner::Digits digits;
    for (const QChar c : mac)
        if (!digits.take(c.unicode()))
            return std::nullopt;
    return digits.value();
}

QByteArray macText(quint64 mac)
{
    QByteArray text;
    for (int shift = 40; shift >= 0; shift -= 8) {
        if (!text.isEmpty())
            text += ':';
        text += QByteArray::number((mac >> shift) & 0xff, 16).rightJustified(2, '0').toUpper();
    }
    return text;
}

// One add's hold on the list against every other process that adds to it. The lock is taken on
// the list's folder: the list itself is replaced by a rename, so a lock on its file would guard an
// old copy, while the folder stays the one every tool reaches the list through.
class MacListFolderLock {
public:
    enum class State { Held, Busy, Unsupported };

    MacListFolderLock(const QString& folder, int waitMs)
    {
        fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            state_ = State::Unsupported;
            return;
        }
        // Another tool holds it for one add (about a second for a list at its size cap): asked
        // again, a little later each time, until the wait is over.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                state_ = State::Held;
                return;
            }
            if (errno != EWOULDBLOCK) {
                state_ = State::Unsupported;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                state_ = State::Busy;
                return;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    ~MacListFolderLock()
    {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    MacListFolderLock(const MacListFolderLock&) = delete;
    MacListFolderLock& operator=(const MacListFolderLock&) = delete;

    State state() const { return state_; }

private:
    int fd_ = -1;
    State state_ = State::Unsupported;
};

// The file a path names with the links of its last part followed; the path itself when they
// cannot be (its read then says why).
QString realList(const QString& path)
{
    std::string target;
    struct stat st {};
    bool exists = false;
    if (path.isEmpty() || hl::aside_file::follow(QFile::encodeName(path).toStdString(), target, st, exists) != 0)
        return path;
    return QFile::decodeName(QByteArray::fromStdString(target));
}

}  // namespace

QString MacListFile::path()
{
    const QString temp = qEnvironmentVariable("TEMP");
    if (temp.isEmpty())
        return {};
    return QDir(temp).filePath(QStringLiteral("INIT/Macaddress.txt"));
}

QString MacListFile::normalise(const QString& mac)
{
    const auto value = macValue(mac);
    return value ? QString::fromLatin1(macText(*value)) : QString();
}

MacListFile::Result MacListFile::add(const QStringList& macs)
{
    return addTo(path(), macs);
}

MacListFile::Result MacListFile::addTo(const QString& named, const QStringList& macs, int lockWaitMs)
{
    // Two rewrites at once would each start from the file the other replaces: one at a time in
    // this process, and under the folder's lock against the others.
    static std::mutex serial;
    std::lock_guard<std::mutex> hold(serial);

    // The list itself, its links followed: tools that reach it through other names take the lock
    // of one folder, and what is read is what is replaced.
    const QString file = realList(named);
    if (file.isEmpty() || !QFileInfo(QFileInfo(file).path()).isDir())
        return Result::NoFolder;
    std::vector<quint64> wanted;
    for (const QString& mac : macs)
        if (const auto value = macValue(mac))
            wanted.push_back(*value);

    const MacListFolderLock lock(QFileInfo(file).path(), lockWaitMs);
    if (lock.state() == MacListFolderLock::State::Busy) {
        qWarning() << "MAC list not written: another add held it too long:" << file;
        return Result::WriteFailed;
    }
    if (lock.state() == MacListFolderLock::State::Unsupported)
        qWarning() << "MAC list: its folder cannot be locked, adds of other tools are not kept apart:" << file;

    QFile in;
    switch (RegularFile::openRead(file, in)) {
    case RegularFile::Status::Ok:
        // Rewriting from a partial read would drop the lines not read.
        if (in.size() > kMaxFileBytes)
            return Result::WriteFailed;
        break;
    case RegularFile::Status::Missing:
        break;
    case RegularFile::Status::NotRegular:
        return Result::NotRegularFile;
    default:
        return Result::WriteFailed;
    }

    // First only which addresses the file holds: an add that finds them all writes nothing, so a
    // list in a folder that takes no new file is no failure then.
    MacListScanner scanner(wanted);
    qint64 total = 0;
    QByteArray chunk(int(kCopyChunk), Qt::Uninitialized);
    if (in.isOpen()) {
        for (;;) {
            const qint64 n = in.read(chunk.data(), kCopyChunk);
            if (n < 0 || (total += n) > kMaxFileBytes)
                return Result::WriteFailed;
            if (n == 0)
                break;
            scanner.feed(chunk.constData(), n);
            if (!scanner.isText())
                return Result::NotText;
        }
    }
    if (!scanner.finish())
        return Result::NotText;
    const std::vector<quint64> missing = scanner.missing();
    if (missing.empty())
        return Result::Written;

    // Then the old bytes go through as they are, and the new lines follow.
    AsideFile out(file);
    switch (out.open()) {
    case RegularFile::Status::Ok: break;
    case RegularFile::Status::NotRegular: return Result::NotRegularFile;
    default: return Result::WriteFailed;
    }
    if (in.isOpen()) {
        if (!in.seek(0))
            return Result::WriteFailed;
        qint64 copied = 0;
        for (;;) {
            const qint64 n = in.read(chunk.data(), kCopyChunk);
            if (n < 0 || (copied += n) > total)
                return Result::WriteFailed;
            if (n == 0)
                break;
            if (!out.write(chunk.constData(), n))
                return Result::WriteFailed;
        }
        // Changed under the lock by something else than a tool: what was scanned is not what would
        // be kept.
        if (copied != total)
            return Result::WriteFailed;
    }
    std::vector<QByteArray> lines;
    for (quint64 mac : missing)
        lines.push_back(macText(mac));
    if (!out.write(scanner.appendix(lines)) || !out.commit())
        return Result::WriteFailed;
    return Result::Written;
}
