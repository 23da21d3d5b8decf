// The work of an operation page, without its widgets: one controller per page, configured by a
// PageSetup (what the page is) and a PageOperation per button (what a run does).
//
// A run: start() takes the checked devices, prepares each record (status slot 4, the page as the
// record's page, the operation's arguments), refreshes its row and queues the operation's work
// item on the pool. Records report through updateTableView (DeviceRowView) on the GUI thread;
// `finished` ends a device's entry. The run ends (busyChanged(false)) when every device has
// ended, or when the check timer finds that no device of the run is still in use.
//
// No row stays busy: at each check-timer tick a device of the run that is no longer in use (no
// queued work, no session, no upload) but never reported its end, or whose end is overdue
// (PageOperation::deadlineMs), is cancelled and ends with PageOperation::failureStatus. stop()
// cancels every running device and ends the run the same way: the record's run is stopped
// (DeviceInfo::stopOperationRun), so no further request of it is sent on either road and a device
// still logging in (or still queued) ends with failureStatus instead of starting its operation;
// then PageOperation::cancel stops what the operation has running (an upload).
//
//   OperationPageController c(setup, model);
//   PageOperation op;  op.work = &DeviceInfo::doUpgradeWork;  op.prepare = [&](DeviceInfo& d) {...};
//   c.start(model->getCheckedDevices(), op);     // false: nothing checked or nothing queued
//
// GUI thread only.
#pragma once

#include "CheckBoxTableModel.h"
#include "DeviceInfo.h"
#include "DeviceRowView.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

struct PageSetup {
    int statusSlot = DeviceInfo::PAGE_CURRENT;           // the record's status slot of this page
    DeviceRowView* DeviceInfo::*pagePointer = nullptr;   // the record's pointer to this page
    int doneEvent = 0;                                   // posted to the page when the work list empties
    int checkIntervalMs = 1000;
};

struct PageOperation {
    WorkFn work = nullptr;              // queued once per device
    bool priority = false;
    bool usesCheckTimer = true;
    bool fillsRunList = true;
    bool switchesBusy = true;
    std::function<void(DeviceInfo&)> prepare;  // stores the operation's arguments in the record
    std::function<void(DeviceInfo&)> cancel;   // stops the device's operation (Stop, overdue)
    int failureStatus = 9;              // status of a device that never reports its end
    // A device still running this long after the start is cancelled (0: no limit).
    qint64 deadlineMs = 0;
    // The record's status values that count as a success in the summary, and those whose outcome
    // is not known (neither done nor failed).
    QList<int> successStatuses;
    QList<int> unknownStatuses;
    // The operation answers in the record's status only, with no page status of its own (the
    // factory defaults, which more than one page runs): each row ends with it.
    bool reportsInRecordStatus = false;
};

class OperationPageController : public QObject, public DeviceRowView {
    Q_OBJECT
public:
    OperationPageController(PageSetup setup, CheckBoxTableModel* model, QObject* parent = nullptr);
    ~OperationPageController() override;

    // Starts a run on `checked`; false when the list is empty or nothing could be queued.
    bool start(const QList<DeviceInfo*>& checked, const PageOperation& op);
    // Cancels every device still running; each ends with its own status (a device that had not
    // begun its operation: failureStatus).
    void stop();
    bool busy() const { return busy_; }
    // The work list is empty (the frame's done test).
    bool isDone() const { return work_.isEmpty(); }
    QList<DeviceInfo*> workList() const { return work_; }
    QList<DeviceInfo*> runList() const { return run_; }
    // The record's status slot this page shows, the statuses the last run counts as done, and the
    // status of its devices that were stopped or never reported.
    int statusSlot() const { return setup_.statusSlot; }
    QList<int> successStatuses() const { return op_.successStatuses; }
    int failureStatus() const { return op_.failureStatus; }

    struct Summary {
        int done = 0, failed = 0, unknown = 0, running = 0;
    };
    Summary summary() const;

    void updateTableView(DeviceInfo* record, bool finished) override;
    // The check-timer tick (public for tests that step it).
    void checkWorkDeviceList();
    QTimer& checkTimer() { return timer_; }

signals:
    void busyChanged(bool busy);
    void rowChanged(DeviceInfo* record, bool finished);
    void summaryChanged();

protected:
    void customEvent(QEvent* event) override;

private slots:
    void forgetRecord(QObject* gone);

private:
    void setBusy(bool busy);
    // Stops the device's run: nothing more of it is sent, and a device still logging in ends
    // with failureStatus when its login does.
    void stopDevice(DeviceInfo* record);
    void endDevice(DeviceInfo* record, int status);
    // At a device's end, the record's status into the page's slot (reportsInRecordStatus).
    void takeRecordStatus(DeviceInfo* record);
    bool deviceActive(DeviceInfo* record) const;

    PageSetup setup_;
    CheckBoxTableModel* model_;
    PageOperation op_;
    QList<DeviceInfo*> work_;
    QList<DeviceInfo*> run_;
    QHash<DeviceInfo*, bool> ended_;   // run devices that reported their end
    QTimer timer_;
    QElapsedTimer started_;
    bool busy_ = false;
};
