/*
 * Runs each add on a pool of one thread and queues its result back to the writer's own thread,
 * where pending_ is counted down and finished() goes out.
 */
#include "MacListWriter.h"

MacListWriter::MacListWriter(QObject* parent) : QObject(parent)
{
    pool_.setMaxThreadCount(1);
}

MacListWriter::~MacListWriter()
{
    pool_.waitForDone();
}

void MacListWriter::add(const QStringList& macs)
{
    ++pending_;
    const QString file = MacListFile::path();
    pool_.start([this, file, macs] {
        const MacListFile::Result result = MacListFile::addTo(file, macs);
        QMetaObject::invokeMethod(
            this,
            [this, result, file] {
                --pending_;
                emit finished(result, file);
            },
            Qt::QueuedConnection);
    });
}
