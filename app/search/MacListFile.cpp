#include "MacListFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

QString MacListFile::path()
{
    const QString temp = qEnvironmentVariable("TEMP");
    if (temp.isEmpty())
        return {};
    return QDir(temp).filePath(QStringLiteral("INIT/Macaddress.txt"));
}

QString MacListFile::normalise(const QString& mac)
{
    // ASCII only: other scripts' digits would turn into '?' when the line is written as Latin-1.
    QString hex;
    for (const QChar c : mac) {
        const char16_t u = c.unicode();
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F'))
            hex.append(c);
        else if (u >= 'a' && u <= 'f')
            hex.append(QChar(u - 'a' + 'A'));
        else if (u != ':' && u != '-' && u != '.')
            return {};
    }
    if (hex.size() != 12)
        return {};
    QStringList bytes;
    for (int i = 0; i < 12; i += 2)
        bytes.append(hex.mid(i, 2));
    return bytes.join(QLatin1Char(':'));
}

MacListFile::Result MacListFile::add(const QStringList& macs)
{
    const QString file = path();
    if (file.isEmpty() || !QFileInfo(QFileInfo(file).path()).isDir())
        return Result::NoFolder;

    QStringList lines;
    QSet<QString> known;
    QFile in(file);
    if (in.exists()) {
        // Rewriting from a partial read would drop the lines not read.
        if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileBytes)
            return Result::WriteFailed;
        const QByteArray text = in.readAll();
        if (text.size() != in.size())
            return Result::WriteFailed;
        for (const QByteArray& raw : text.split('\n')) {
            const QString line = QString::fromLatin1(raw).trimmed();
            if (line.isEmpty())
                continue;
            lines.append(line);
            const QString key = normalise(line);
            known.insert(key.isEmpty() ? line : key);
        }
    }
    for (const QString& mac : macs) {
        const QString n = normalise(mac);
        if (n.isEmpty() || known.contains(n))
            continue;
        known.insert(n);
        lines.append(n);
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return Result::WriteFailed;
    for (const QString& line : lines)
        out.write(line.toLatin1() + '\n');
    return out.commit() ? Result::Written : Result::WriteFailed;
}
