/*
 * Loads a firmware image into memory and hands the same bytes to later callers for as long as
 * somebody still holds them. load keys a table of weak pointers by absolute path, size and
 * modification time, so a file whose size or time changed is read again. The table itself keeps no
 * image alive; the callers' shared pointers do.
 */
#include "FirmwareImage.h"

#include "RegularFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace {

using Key = std::tuple<QString, qint64, qint64>;

std::mutex g_lock;
std::map<Key, std::weak_ptr<const QByteArray>>& cache()
{
    // Allocated once and never deleted, so no static destructor can remove the table while a late
    // thread still uses it at exit.
    static auto* images = new std::map<Key, std::weak_ptr<const QByteArray>>;
    return *images;
}

}  // namespace

std::shared_ptr<const QByteArray> FirmwareImage::load(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return nullptr;
    const Key key{info.absoluteFilePath(), info.size(), info.lastModified().toMSecsSinceEpoch()};
    // Held across the read: devices of one run that start together wait for the first reader
    // rather than each reading the file.
    std::lock_guard<std::mutex> lock(g_lock);
    auto& images = cache();
    for (auto it = images.begin(); it != images.end();)
        it = it->second.expired() ? images.erase(it) : std::next(it);
    // operator[] leaves an empty entry for a new key; if the read then fails, the next call's
    // sweep removes it as expired.
    if (auto held = images[key].lock())
        return held;
    QFile file;
    if (RegularFile::openRead(path, file) != RegularFile::Status::Ok)
        return nullptr;
    const qint64 size = file.size();
    if (size < 0 || size > kMaxSize)
        return nullptr;
    auto image = readExactly(file, size);
    if (image)
        images[key] = image;
    return image;
}

std::shared_ptr<const QByteArray> FirmwareImage::readExactly(QFile& file, qint64 size)
{
    if (size < 0 || size > std::numeric_limits<int>::max())
        return nullptr;
    auto bytes = std::make_shared<QByteArray>();
    bytes->resize(static_cast<int>(size));
    qint64 got = 0;
    // QFile::read may return less than asked, so the loop goes on until size is reached; 0 or -1
    // before that discards the partial buffer.
    while (got < size) {
        const qint64 n = file.read(bytes->data() + got, size - got);
        if (n <= 0)
            return nullptr;
        got += n;
    }
    return bytes;
}
