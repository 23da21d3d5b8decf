/*
 * Runs a page's operation over a set of device records and decides when the run is over. work_
 * holds the devices that still owe an end, run_ those the summary counts, and ended_ those of run_
 * that have reported. start() fills the lists and queues the work, updateTableView() takes each
 * device from open to ended, and the check timer ends devices that went quiet. Either the posted
 * done event or an idle timer tick switches busy off. The lists carry no lock, so calls have to
 * stay on the GUI thread.
 */
#include "OperationPageController.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>

OperationPageController::OperationPageController(PageSetup setup, CheckBoxTableModel* model, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), model_(model)
{
    timer_.setInterval(setup_.checkIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &OperationPageController::checkWorkDeviceList);
}

// Walks both lists because a run without fillsRunList puts its devices in work_ only. A record
// found in both is passed over the second time, its pointer being null by then, and a pointer to
// another page is left alone.
OperationPageController::~OperationPageController()
{
    // Records outlive the page only when the window closes; they must not call back into it.
    for (DeviceInfo* d : run_ + work_)
        if (d && setup_.pagePointer && d->*setup_.pagePointer == this)
            d->*setup_.pagePointer = nullptr;
}

bool OperationPageController::start(const QList<DeviceInfo*>& checked, const PageOperation& op)
{
    work_.clear();
    if (checked.isEmpty())
        return false;
    op_ = op;
    work_ = checked;
    if (op.fillsRunList) {
        run_ = checked;
        ended_.clear();
    }
    // Matters when fillsRunList is false: the old run list stays, and its devices that take part
    // again count as running until their next end.
    for (DeviceInfo* d : checked)
        ended_.remove(d);
    started_.start();
    if (op.switchesBusy)
        setBusy(true);
    // The loops use a copy, since slots of rowChanged run inside the first one and could change
    // work_.
    const QList<DeviceInfo*> devices = work_;
    for (DeviceInfo* d : devices) {
        // A record can take part in many runs; the unique connection keeps it to one forgetRecord
        // call when it is destroyed.
        connect(d, &QObject::destroyed, this, &OperationPageController::forgetRecord, Qt::UniqueConnection);
        // PAGE_CURRENT, the default slot, fails this range test, so such a page writes no status
        // of its own.
        if (setup_.statusSlot > DeviceInfo::PAGE_CURRENT && setup_.statusSlot < DeviceInfo::PAGE_COUNT)
            d->pageStatus[setup_.statusSlot] = 4;
        if (setup_.pagePointer && !(d->*setup_.pagePointer))
            d->*setup_.pagePointer = this;
        d->beginOperationRun();
        if (op.prepare)
            op.prepare(*d);
        if (model_)
            model_->refreshDevice(d);
        emit rowChanged(d, false);
    }
    // Queuing waits until every record is prepared, so no work item starts while other rows are
    // still being set up.
    int queued = 0;
    for (DeviceInfo* d : devices) {
        if (op.work) {
            d->queueWork(op.work, op.priority);
            ++queued;
        }
    }
    if (op.usesCheckTimer)
        timer_.start(setup_.checkIntervalMs);
    emit summaryChanged();
    if (queued == 0) {
        work_.clear();
        setBusy(false);
        return false;
    }
    return true;
}

void OperationPageController::updateTableView(DeviceInfo* record, bool finished)
{
    if (!finished) {
        if (model_)
            model_->refreshDevice(record);
        emit rowChanged(record, false);
        emit summaryChanged();
        return;
    }
    // removeOne succeeds only for a device's first end in a run, so a repeated report cannot copy
    // a later record status into the page's slot.
    if (work_.removeOne(record))
        takeRecordStatus(record);
    if (run_.contains(record))
        ended_.insert(record, true);
    const bool empty = work_.isEmpty();
    if (model_)
        model_->refreshDevice(record);
    emit rowChanged(record, true);
    emit summaryChanged();
    // Posting, rather than calling setBusy(false), lets the current report and its slots finish
    // first. With three devices, the first two ends leave work_ filled and the third one posts.
    if (empty && setup_.doneEvent)
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(setup_.doneEvent)));
}

void OperationPageController::customEvent(QEvent* event)
{
    if (setup_.doneEvent && static_cast<int>(event->type()) == setup_.doneEvent)
        setBusy(false);
}

void OperationPageController::forgetRecord(QObject* gone)
{
    // Called from ~QObject: records are matched by address, never touched.
    const auto same = [gone](DeviceInfo* d) { return static_cast<QObject*>(d) == gone; };
    work_.erase(std::remove_if(work_.begin(), work_.end(), same), work_.end());
    run_.erase(std::remove_if(run_.begin(), run_.end(), same), run_.end());
    // erase() returns the next valid iterator; stepping on from the erased one would be undefined.
    for (auto it = ended_.begin(); it != ended_.end();)
        it = same(it.key()) ? ended_.erase(it) : std::next(it);
}

void OperationPageController::takeRecordStatus(DeviceInfo* record)
{
    const int slot = setup_.statusSlot;
    if (op_.reportsInRecordStatus && slot > DeviceInfo::PAGE_CURRENT && slot < DeviceInfo::PAGE_COUNT)
        record->pageStatus[slot] = record->status.load();
}

bool OperationPageController::deviceActive(DeviceInfo* record) const
{
    return record->inUse();
}

void OperationPageController::stopDevice(DeviceInfo* record)
{
    // First the run's Stop, which every later step of the device reads, then whatever the
    // operation has running.
    record->stopOperationRun(op_.failureStatus);
    if (op_.cancel)
        op_.cancel(*record);
}

// The status is written before the final report, because updateTableView may copy it to the page's
// slot and summary() reads it while the signals are handled.
void OperationPageController::endDevice(DeviceInfo* record, int status)
{
    stopDevice(record);
    record->status = status;
    if (setup_.statusSlot > DeviceInfo::PAGE_CURRENT && setup_.statusSlot < DeviceInfo::PAGE_COUNT)
        record->pageStatus[setup_.statusSlot] = status;
    updateTableView(record, true);
}

void OperationPageController::checkWorkDeviceList()
{
    // With deadlineMs 5000, a tick at 5000 ms is still in time and one at 5001 ms is overdue.
    const bool overdue = op_.deadlineMs > 0 && started_.isValid() && started_.elapsed() > op_.deadlineMs;
    bool anyActive = false;
    for (DeviceInfo* d : QList<DeviceInfo*>(run_)) {
        const bool active = deviceActive(d);
        if (work_.contains(d) && (!active || overdue)) {
            // Never reported its end (a start that gave nothing, a silent device): it ends here,
            // with a failure, rather than keeping its row busy.
            endDevice(d, op_.failureStatus);
            // A device ended here does not count as active, so if it was the last one, busy ends
            // in this same tick.
            continue;
        }
        anyActive = anyActive || active;
    }
    if (!anyActive) {
        setBusy(false);
        timer_.stop();
    }
}

void OperationPageController::stop()
{
    // Every run's Stop first, in one go, then whatever the operation has running.
    const QList<DeviceInfo*> running = work_;
    DeviceInfo::stopOperationRuns(running, op_.failureStatus);
    if (op_.cancel)
        for (DeviceInfo* d : running)
            op_.cancel(*d);
    // The cancelled devices report their ends as usual; the check timer ends any that cannot.
    if (!timer_.isActive() && !work_.isEmpty())
        timer_.start(setup_.checkIntervalMs);
}

// Five devices, of which two ended in a success status, one in an unknown status and one in
// another, give done 2, unknown 1, failed 1, running 1. A status in both lists counts as done,
// since that list is asked first.
OperationPageController::Summary OperationPageController::summary() const
{
    Summary s;
    for (DeviceInfo* d : run_) {
        if (!ended_.value(d, false)) {
            ++s.running;
            continue;
        }
        const int value = (setup_.statusSlot > DeviceInfo::PAGE_CURRENT && setup_.statusSlot < DeviceInfo::PAGE_COUNT)
                              ? d->pageStatus[setup_.statusSlot].load()
                              : d->status.load();
        if (op_.successStatuses.contains(value))
            ++s.done;
        else if (op_.unknownStatuses.contains(value))
            ++s.unknown;
        else
            ++s.failed;
    }
    return s;
}

void OperationPageController::setBusy(bool busy)
{
    // The done event and a timer tick can both end the same run; the second finds nothing to
    // change and emits nothing.
    if (busy_ == busy)
        return;
    busy_ = busy;
    emit busyChanged(busy);
}
