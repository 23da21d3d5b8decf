// A firmware file read once, read-only, and shared: every device of a run that upgrades from the
// same file (same path, size and modification time) gets the same bytes in memory, and they are
// freed when the last upload holding them ends.
#pragma once

#include <QByteArray>
#include <QString>

class QFile;

#include <memory>

class FirmwareImage {
public:
    // Largest image we hold in memory.
    static constexpr qint64 kMaxSize = 1ll << 30;
    // The file's bytes; null when it cannot be opened or read whole, or is larger than kMaxSize.
    static std::shared_ptr<const QByteArray> load(const QString& path);
    // The first size bytes of an open file; null when fewer can be read.
    static std::shared_ptr<const QByteArray> readExactly(QFile& file, qint64 size);
};
