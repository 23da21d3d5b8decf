// The small file systems of tests/diskbed with Qt strings, for the tool's tests of a full or
// read-only disk.
#pragma once

#include "diskbed/SmallDisk.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace jttest {

class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes) : disk_(bytes) {}

    bool ok() const { return disk_.ok(); }
    QString error() const { return QString::fromStdString(disk_.error()); }
    QString path() const { return QFile::decodeName(disk_.path().c_str()); }
    QString filePath(const QString& name) const
    {
        return QFile::decodeName(disk_.filePath(QFile::encodeName(name).toStdString()).c_str());
    }
    qint64 freeBytes() const { return disk_.freeBytes(); }
    bool leaveFree(qint64 bytes) { return disk_.leaveFree(bytes); }
    bool removeFiller() { return disk_.removeFiller(); }
    bool makeReadOnly() { return disk_.makeReadOnly(); }
    QStringList entries() const
    {
        QStringList names;
        for (const std::string& name : disk_.entries())
            names << QFile::decodeName(name.c_str());
        return names;
    }

private:
    diskbed::SmallDisk disk_;
};

}  // namespace jttest
