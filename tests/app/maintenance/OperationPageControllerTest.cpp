// The operation page frame's run bookkeeping without devices: starting, row reports, the done
// event, the check timer, Stop and the summary, with work items that the test plays.
#include "DeviceEventTypes.h"
#include "DeviceRoads.h"
#include "OperationPageController.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Work items run at once on the calling thread (no pool): the test decides what they do.
std::vector<void*> g_queued;
bool queueNow(WorkFn fn, void* arg, bool)
{
    g_queued.push_back(arg);
    fn(arg);
    return true;
}

// Runs the event loop until `done` holds, at most `limitMs` (ample on a loaded machine); whether
// it held.
template <typename F>
bool eventsUntil(F done, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_queued.clear();
        DeviceRoads roads = DeviceRoads::defaults();
        roads.addWork = &queueNow;
        previous_ = DeviceRoads::install(roads);
        for (int i = 0; i < 3; ++i)
            records_.push_back(std::make_unique<DeviceInfo>());
        setup_.statusSlot = DeviceInfo::PAGE_UPGRADE;
        setup_.pagePointer = &DeviceInfo::upgradePage;
        setup_.doneEvent = DeviceEventType::WorkListEmpty2;
        setup_.checkIntervalMs = 50;
    }
    void TearDown() override { DeviceRoads::install(previous_); }

    QList<DeviceInfo*> all() const
    {
        QList<DeviceInfo*> l;
        for (const auto& r : records_)
            l.append(r.get());
        return l;
    }

    PageOperation op(int failure = 7)
    {
        PageOperation o;
        o.work = +[](void*) {};  // nothing reports: the test plays the records
        o.failureStatus = failure;
        o.successStatuses = {8};
        o.prepare = [this](DeviceInfo&) { ++prepared_; };
        o.cancel = [this](DeviceInfo&) { ++cancelled_; };
        return o;
    }

    DeviceRoads previous_;
    std::vector<std::unique_ptr<DeviceInfo>> records_;
    PageSetup setup_;
    int prepared_ = 0, cancelled_ = 0;
};

TEST_F(ControllerTest, NothingCheckedStartsNothing)
{
    OperationPageController c(setup_, nullptr);
    QSignalSpy busy(&c, &OperationPageController::busyChanged);
    EXPECT_FALSE(c.start({}, op()));
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(busy.count(), 0);
    EXPECT_TRUE(g_queued.empty());
}

TEST_F(ControllerTest, ARunPreparesQueuesAndEndsOnTheLastReport)
{
    OperationPageController c(setup_, nullptr);
    QSignalSpy busy(&c, &OperationPageController::busyChanged);
    // Devices that stay in use (a queued item each) keep the check timer from ending the run.
    for (auto& r : records_)
        r->loginActive = true;
    ASSERT_TRUE(c.start(all(), op()));
    EXPECT_TRUE(c.busy());
    EXPECT_EQ(prepared_, 3);
    EXPECT_EQ(g_queued.size(), 3u);
    for (auto& r : records_) {
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), 4);
        EXPECT_EQ(r->upgradePage, &c) << "the page is stored in the record";
    }
    records_[0]->pageStatus[DeviceInfo::PAGE_UPGRADE] = 8;
    c.updateTableView(records_[0].get(), true);
    records_[1]->pageStatus[DeviceInfo::PAGE_UPGRADE] = 7;
    c.updateTableView(records_[1].get(), true);
    c.updateTableView(records_[2].get(), false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.busy());
    auto s = c.summary();
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.running, 1);
    records_[2]->pageStatus[DeviceInfo::PAGE_UPGRADE] = 8;
    c.updateTableView(records_[2].get(), true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(c.busy()) << "the done event ends the run";
    EXPECT_TRUE(c.isDone());
    // A later end (another page's operation on the same record) posts the done event again,
    // which changes nothing.
    c.updateTableView(records_[0].get(), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(busy.count(), 2);
    s = c.summary();
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(s.failed, 1);
    for (auto& r : records_)
        r->loginActive = false;
}

TEST_F(ControllerTest, TheCheckTimerEndsDevicesThatNeverReport)
{
    OperationPageController c(setup_, nullptr);
    records_[0]->loginActive = true;  // still working
    ASSERT_TRUE(c.start(all(), op(7)));
    // The two idle devices that never reported end with the failure status.
    EXPECT_TRUE(eventsUntil([&] {
        return records_[1]->pageStatus[DeviceInfo::PAGE_UPGRADE].load() == 7 &&
               records_[2]->pageStatus[DeviceInfo::PAGE_UPGRADE].load() == 7;
    }));
    EXPECT_EQ(records_[0]->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), 4);
    EXPECT_TRUE(c.busy());
    records_[0]->loginActive = false;
    EXPECT_TRUE(eventsUntil([&] { return !c.busy(); }));
    EXPECT_FALSE(c.checkTimer().isActive());
    EXPECT_EQ(c.summary().failed, 3);
}

TEST_F(ControllerTest, AnOverdueDeviceIsCancelledAndFails)
{
    OperationPageController c(setup_, nullptr);
    records_[0]->loginActive = true;  // never ends by itself
    PageOperation o = op(7);
    o.deadlineMs = 100;
    ASSERT_TRUE(c.start({records_[0].get()}, o));
    EXPECT_TRUE(eventsUntil([&] {
        return cancelled_ >= 1 && records_[0]->pageStatus[DeviceInfo::PAGE_UPGRADE].load() == 7;
    }));
    records_[0]->loginActive = false;
    EXPECT_TRUE(eventsUntil([&] { return !c.busy(); }));
}

TEST_F(ControllerTest, StopCancelsEveryDeviceStillRunning)
{
    OperationPageController c(setup_, nullptr);
    for (auto& r : records_)
        r->loginActive = true;
    ASSERT_TRUE(c.start(all(), op()));
    c.updateTableView(records_[0].get(), true);
    c.stop();
    EXPECT_EQ(cancelled_, 2) << "the device that had ended is not touched";
    for (auto& r : records_)
        r->loginActive = false;
    EXPECT_TRUE(eventsUntil([&] { return !c.busy(); }));
}

TEST_F(ControllerTest, ADeletedRecordLeavesTheRun)
{
    OperationPageController c(setup_, nullptr);
    records_[1]->loginActive = true;
    ASSERT_TRUE(c.start(all(), op()));
    records_[0].reset();
    EXPECT_EQ(c.runList().size(), 2);
    EXPECT_EQ(c.workList().size(), 2);
    records_[1]->loginActive = false;
}

}  // namespace
