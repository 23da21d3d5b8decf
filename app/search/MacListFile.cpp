#include "MacListFile.h"

#include "MacListScanner.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <mutex>
#include <optional>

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

MacListFile::Result MacListFile::addTo(const QString& file, const QStringList& macs)
{
    // Two rewrites at once would each start from the file the other replaces.
    static std::mutex serial;
    std::lock_guard<std::mutex> hold(serial);

    if (file.isEmpty() || !QFileInfo(QFileInfo(file).path()).isDir())
        return Result::NoFolder;
    std::vector<quint64> wanted;
    for (const QString& mac : macs)
        if (const auto value = macValue(mac))
            wanted.push_back(*value);

    MacListScanner scanner(wanted);
    QSaveFile out(file);
    QFile in;
    switch (RegularFile::openRead(file, in)) {
    case RegularFile::Status::Ok:
        // Rewriting from a partial read would drop the lines not read.
        if (in.size() > kMaxFileBytes || !out.open(QIODevice::WriteOnly))
            return Result::WriteFailed;
        break;
    case RegularFile::Status::Missing:
        if (!out.open(QIODevice::WriteOnly))
            return Result::WriteFailed;
        break;
    case RegularFile::Status::NotRegular:
        return Result::NotRegularFile;
    default:
        return Result::WriteFailed;
    }

    // The old bytes go through as they are; the scanner only notes which addresses they hold.
    if (in.isOpen()) {
        QByteArray chunk(int(kCopyChunk), Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            const qint64 n = in.read(chunk.data(), kCopyChunk);
            if (n < 0 || (total += n) > kMaxFileBytes)
                return Result::WriteFailed;
            if (n == 0)
                break;
            scanner.feed(chunk.constData(), n);
            if (!scanner.isText())
                return Result::NotText;
            if (out.write(chunk.constData(), n) != n)
                return Result::WriteFailed;
        }
    }
    if (!scanner.finish())
        return Result::NotText;
    const std::vector<quint64> missing = scanner.missing();
    if (missing.empty())
        return Result::Written;
    std::vector<QByteArray> lines;
    for (quint64 mac : missing)
        lines.push_back(macText(mac));
    const QByteArray tail = scanner.appendix(lines);
    if (out.write(tail) != tail.size() || !out.commit())
        return Result::WriteFailed;
    return Result::Written;
}
