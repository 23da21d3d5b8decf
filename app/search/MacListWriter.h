#pragma once

#include "MacListFile.h"

#include <QObject>
#include <QStringList>
#include <QThreadPool>

// Adds addresses to the MAC list off the GUI thread: a list near its size cap takes a while to
// read and copy. Runs one add after the other, in the order asked, and reports each result on
// the writer's own thread.
class MacListWriter : public QObject {
    Q_OBJECT
public:
    explicit MacListWriter(QObject* parent = nullptr);
    // Waits for the add that runs, so that none reports to a writer that is gone.
    ~MacListWriter() override;

    void add(const QStringList& macs);
    // True while an add is queued or running.
    bool busy() const { return pending_ > 0; }

signals:
    // The list's path as it was when the add was asked for.
    void finished(MacListFile::Result result, const QString& file);

private:
    QThreadPool pool_;
    int pending_ = 0;  // writer's thread only
};
