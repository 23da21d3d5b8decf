// The record's dispatcher: connection results by operation, the retry rule, upgrade progress,
// multicast results and the batch-upgrade chain.
#include "BatchRefindSearch.h"
#include "DeviceInfoUtil.h"
#include "DeviceRecordFixture.h"
#include "MaintenanceRecords.h"
#include "QConnectEvent.h"
#include "QMultiEvent.h"
#include "QUpgradeEvent.h"

#include <QTimer>

#include <chrono>
#include <thread>

using namespace devtest;

namespace {

// Sends connection, upgrade and multicast events into a device record whose transport functions
// are recorded, then checks status, queued work, transport calls and page refreshes. A typical
// test sets operationCode, logs in and delivers an event; the step this queues waits until
// runWork() executes it, and events posted from callbacks are handled in pump(). The recorder
// behind rec() and the fixture's page outlive a single case, so loops clear them or count from a
// baseline. Tests that play a search or transfer themselves copy the current DeviceRoads, replace
// a few functions and install the copy.
enum class Start { None, Inline, Priority, Normal };

// What a successful login (code 101) must lead to for one operation code.
struct ConnectedRow {
    int operation;
    int status;       // after the connection event
    // None means that no step follows, Inline that the step begins inside the event handler
    // without a queue entry, and the other two name the queue in which the step must be found.
    Start start;
    // True for the operations with nothing to run after the login, 12, 27 and 28: the logout is
    // then the single queued item.
    bool logoutAtOnce;
    bool finished;    // the refresh's flag (after the queued step, for steps run on the pool)
};

// Steps that talk to the device synchronously run on the pool's normal queue; their end comes
// back to the GUI thread with a logout and a refresh. The parameter export (5) too: its transfer
// runs on the pool, its save dialog and file on the GUI thread afterwards. Restore defaults (3)
// announces its end with its result, from the pool. The version match (11) reads the version it
// compares, as the query (10) does.
const ConnectedRow kConnectedRows[] = {
    {0, 0, Start::Normal, false, true},   {1, 0, Start::Inline, false, false},
    {2, 0, Start::Normal, false, true},   {3, 0, Start::Priority, false, false},
    {4, 0, Start::Normal, false, true},   {5, 0, Start::Normal, false, true},
    {6, 0, Start::Priority, false, true}, {7, 0, Start::Normal, false, true},
    {8, 0, Start::Normal, false, true},   {9, 0, Start::Normal, false, true},
    {10, 0, Start::Normal, false, true},  {11, 0, Start::Normal, false, true},
    {12, 0, Start::None, true, true},     {13, 0, Start::Priority, false, false},
    {14, 0, Start::Priority, false, false}, {15, 0, Start::Normal, false, false},
    {16, 0, Start::Normal, false, false}, {17, 0, Start::Normal, false, false},
    {18, 0, Start::Normal, false, false}, {19, 0, Start::Normal, false, false},
    {20, 0, Start::Normal, false, false}, {21, 34, Start::Normal, false, false},
    {22, 34, Start::Normal, false, false}, {23, 38, Start::Normal, false, false},
    {24, 43, Start::Normal, false, false}, {25, 47, Start::Normal, false, false},
    {26, 15, Start::Normal, false, false}, {27, 0, Start::None, true, true},
    {28, 0, Start::None, true, true},     {29, 38, Start::Normal, false, false},
    {30, 0, Start::Normal, false, false},
};

// sendEvent runs the handler before it returns, so effects can be checked on the next line. Unlike
// postEvent it does not take ownership, hence the delete here.
void deliver(DeviceInfo* record, QEvent* event)
{
    QCoreApplication::sendEvent(record, event);
    delete event;
}

}  // namespace

// Row 21, for example, must show status 34, put one item on the normal queue and, as its step is
// not the end, refresh with false. Row 12 keeps status 0, queues just a priority logout and
// refreshes with true.
TEST_F(DeviceRecordTest, ConnectedEventRunsEveryOperationByItsRow)
{
    for (const ConnectedRow& row : kConnectedRows) {
        SCOPED_TRACE(row.operation);
        DeviceInfo* record = makeRecord();
        // Every page pointer gets the same recording page, so one refresh of the record shows up
        // as 15 entries.
        attachAllPages(record);
        record->operationCode = row.operation;
        record->autoFlashWritten = row.operation == 29;  // the batch reset follows a written flash
        record->loginDevice();
        // The name and type change of this edition goes over the web API, and so does its login.
        const bool web = row.operation == DeviceInfo::OP_CHANGE_DEVICE && DeviceInfo::changeDeviceOverWeb();
        // Exactly one is expected because the calls are cleared after each row.
        ASSERT_EQ(rec().count(web ? "deviceLoginEx" : "connectionStartEx"), 1);
        // Drops whatever the login itself reported, so that the refreshes looked at below come
        // from the connection event alone.
        page.refreshes.clear();

        deliver(record, new QConnectEvent(101));

        EXPECT_EQ(record->status.load(), row.status);
        std::vector<QueuedWork> queued;
        {
            std::lock_guard<std::mutex> g(rec().lock);
            // Copied under the lock, so the checks below work on a fixed list and the lock is free
            // again when runWork() is called.
            queued = rec().work;
        }
        switch (row.start) {
        case Start::None:
        case Start::Inline:
            // Only a logout is queued, ahead of other work.
            ASSERT_EQ(queued.size(), row.logoutAtOnce ? 1u : 0u);
            if (row.logoutAtOnce) {
                EXPECT_TRUE(queued[0].priority);
            }
            break;
        case Start::Priority:
        case Start::Normal:
            ASSERT_EQ(queued.size(), 1u);
            // The restore and reset steps of this table jump ahead while ordinary requests wait
            // their turn, so the queue is checked as well as the count.
            EXPECT_EQ(queued[0].priority, row.start == Start::Priority);
            break;
        }
        EXPECT_EQ(rec().count("connectionStop"), 0) << "the logout's transport calls run on the pool";
        // Some operations refresh while the event is handled, others only once their queued step
        // has run. The row's finished flag is compared with whichever of the two comes first.
        const bool refreshedNow = !page.refreshes.empty();
        if (refreshedNow) {
            // Every page pointer is asked, the search page first and with its remove flag.
            EXPECT_EQ(page.refreshes.size(), 15u);
            EXPECT_TRUE(page.refreshes[0].search);
            EXPECT_TRUE(page.refreshes[0].remove);
            EXPECT_EQ(page.refreshes[0].finished, row.finished);
        } else {
            // Running the step may cause several refreshes; the last one carries the flag that
            // decides whether the row has ended.
            runWork();
            ASSERT_FALSE(page.refreshes.empty());
            EXPECT_EQ(page.refreshes.back().finished, row.finished);
        }
        if (row.logoutAtOnce) {
            runWork();
            EXPECT_EQ(rec().count("connectionStop"), 1);
        }

        // Clean slate for the next row.
        {
            // Rows that refreshed at once can still have their step queued here, unrun. Such items
            // are not simply erased: each one's ticket goes through dropWorkTicket first.
            std::lock_guard<std::mutex> g(rec().lock);
            for (const QueuedWork& w : rec().work)
                DeviceInfo::dropWorkTicket(w.arg);
            rec().work.clear();
            rec().calls.clear();
        }
        page.refreshes.clear();
    }
}

// The connection event just queues the step, so no request is expected before runWork(). Operation
// 10 ends with status 20 for a finished query, the others with 5.
TEST_F(DeviceRecordTest, QueuedStepsReachTheirTransportCalls)
{
    struct Case {
        int operation;
        const char* call;
        int status;
    };
    const Case cases[] = {
        {2, "setParamEx", 5},        {3, "setParam", 5},   {4, "ptzControl:100", 5},
        {7, "queryParamEx:524", 5},  {10, "queryParamEx:502", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        DeviceInfo* record = makeRecord();
        record->upgradePage = &page;
        record->operationCode = c.operation;
        record->loginDevice();
        deliver(record, new QConnectEvent(101));
        runWork();
        // At least one, because a step may need the same call more than once; what matters is that
        // it reached this transport function.
        EXPECT_GE(rec().count(c.call), 1);
        EXPECT_EQ(record->status.load(), c.status);
        EXPECT_EQ(rec().count("connectionStop"), 1) << "every step ends with a logout";
        EXPECT_FALSE(record->loginActive.load());
        // Held until the end of the loop body, which covers the clearing of the calls; it must not
        // be taken before runWork() above has returned.
        std::lock_guard<std::mutex> g(rec().lock);
        rec().calls.clear();
    }
    // Read after the loop, so it relies on operation 10, the last case, writing nothing: the type
    // still recorded is the one operation 7 sent back after querying 524.
    EXPECT_EQ(rec().lastSetParamType, 524u) << "the time-server record goes back";
}

// A web login has no private-protocol connection: what its requests cannot carry ends as "not
// available" before anything is sent, on neither road's transport.
TEST_F(DeviceRecordTest, AWebLoginRefusesWhatTheWebApiCannotCarry)
{
    // Selects the web transport for the whole test; on the private one the same operations are
    // sent and succeed.
    useWebRoad();
    const QByteArray nameAndType = maintenance::keyBackupRecord("Porch", "IPC-F");
    QByteArray withCustomType = nameAndType;
    // Puts 0x70 into the four bytes from offset 4. data() detaches the copy from the shared
    // buffer, so nameAndType keeps its original type and the first two cases differ from it only
    // by their ID.
    putLe32(reinterpret_cast<uint8_t*>(withCustomType.data()) + 4, 0x70);
    struct Case {
        const char* name;
        int operation;
        QByteArray record;
        QString keyId, boardId;
    };
    // Each identity case adds a single thing the web API cannot carry, so a refusal can be traced
    // to that one value. The last two cases need no record and pass an empty one.
    const Case cases[] = {
        {"identity with a key ID", 2, nameAndType, "0x1F", ""},
        {"identity with a board ID", 2, nameAndType, "", "B-7"},
        {"identity with a custom type", 2, withCustomType, "", ""},
        {"PTZ defaults", 4, {}, "", ""},
        {"time server", 7, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo* record = makeRecord();
        record->updateKeyIDAndBoardID(c.keyId, c.boardId);
        record->updateKeyBackupParam(c.record.constData(), static_cast<size_t>(c.record.size()));
        record->operationCode = c.operation;
        record->loginDevice();
        // The login itself succeeds; the refusal has to come from the step that follows it, which
        // is why the work queue is run before the checks.
        deliver(record, new QConnectEvent(101));
        runWork();
        EXPECT_EQ(record->status.load(), DeviceInfo::kStatusNotOnThisRoad);
        // The status must also have a text to show, here number 307, or the row would not tell the
        // user why it ended.
        EXPECT_EQ(DeviceInfo::statusTextId(record->status.load()), 307);
        EXPECT_EQ(rec().count("setParamEx"), 0);
        EXPECT_EQ(rec().count("ptzControl:100"), 0);
        EXPECT_EQ(rec().count("queryParamEx:524"), 0);
        EXPECT_EQ(rec().count("setParam"), 0);
        EXPECT_FALSE(record->loginActive.load());
        std::lock_guard<std::mutex> g(rec().lock);
        // Other posts may have been made, so the list need not be empty; what must be absent is a
        // request to the maintenance part of the API.
        for (const std::string& post : rec().webPosts)
            EXPECT_EQ(post.find("/API/Maintenance/"), std::string::npos) << post;
        rec().calls.clear();
        // Posts are kept apart from the calls; left here, one case's posts would be searched again
        // in the next.
        rec().webPosts.clear();
    }
}

TEST_F(DeviceRecordTest, LoadDefaultSendsEveryGroupAndFailureSetsStatusSix)
{
    DeviceInfo* record = makeRecord();
    record->operationCode = 3;
    record->loginDevice();
    // Makes the recorded setParam report failure. The request is still noted, so one run checks
    // both the body sent and the status 6 that a refused restore gives.
    rec().setParamResult = 0;
    deliver(record, new QConnectEvent(101));
    runWork();
    EXPECT_EQ(rec().lastSetParamType, 521u);
    // The body is 24 bytes long: its own size in the first byte, three zero bytes, eight flags set
    // to 1 and twelve zero bytes. The selection is thus sent in full, whatever the device may
    // offer.
    const std::vector<uint8_t> expected = {24, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                           0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rec().lastSetParamBody, expected);
    EXPECT_EQ(record->status.load(), 6);
}

TEST_F(DeviceRecordTest, ConnectionFailureCodesGiveTheirStatusAndLogOut)
{
    // Pairs of connection code and status. Several codes share a status: 104 and 112 give 3, while
    // 3, 105 and 2 give 1.
    const std::pair<int, int> cases[] = {{3, 1}, {104, 3}, {103, 2}, {112, 3},
                                         {113, 24}, {125, 22}, {105, 1}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DeviceInfo* record = makeRecord();
        record->searchPage = &page;
        // Operation 21 belongs to the reboot page and is not retried, so a single failure event is
        // enough to end it.
        record->operationCode = 21;
        record->loginDevice();
        page.refreshes.clear();
        deliver(record, new QConnectEvent(c.first));
        EXPECT_EQ(record->status.load(), c.second);
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_REBOOT].load(), c.second);
        EXPECT_FALSE(record->loginActive.load());
        // One refresh, already marked as finished: a failed login has no further step that could
        // end the row later.
        ASSERT_EQ(page.refreshes.size(), 1u);
        EXPECT_TRUE(page.refreshes[0].finished);
    }
}

// The transport reports a refusal and then the close it causes, both queued before the record
// sees either; the close of the ended session must not overwrite the refusal. A close reported
// after a plain logout is dropped the same way, while one of the live session still counts.
TEST_F(DeviceRecordTest, LateResultsOfAnEndedSessionLeaveTheStatus)
{
    struct Case {
        const char* name;
        bool onvif;
        std::vector<uint32_t> codes;
        bool logoutFirst;
        int status;
    };
    // In the first case 104 sets 3 and ends the session, so the 2 behind it, which would give 1,
    // must be dropped. With the logout first, the 20 set before it must stay. In the last case
    // nothing has ended the session, so the same 2 does give 1.
    const Case cases[] = {
        {"refused, private road", false, {104, 2}, false, 3},
        {"refused, onvif road", true, {104, 2}, false, 3},
        {"locked, onvif road", true, {125, 2}, false, 22},
        {"closed after logout", true, {2}, true, 20},
        {"live session lost", false, {2}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo* record = makeRecord();
        record->searchPage = &page;
        record->foundByOnvif = c.onvif;
        record->operationCode = 21;
        record->loginDevice();
        if (c.logoutFirst) {
            // Gives the record a finished result before the logout, so that an accepted late close
            // would show as a change from 20 to 1.
            record->setOperationStatus(20);
            record->logoutDevice();
        }
        // Goes through the transport's callback instead of deliver(), which would handle each code
        // before the next is sent. Here both are waiting when pump() starts, which is the order
        // under test.
        for (uint32_t code : c.codes)
            DeviceInfo::connectionCallbackFun(code, record);
        pump();
        EXPECT_EQ(record->status.load(), c.status);
        // Runs the logouts this case queued, so they do not spill over into the next one.
        runWork();
    }
}

// For operation 26 and code 3 the first three failures keep status 15 and each leads to a new
// login; the fourth shows 1, logs out and refreshes once. Operation 29 shows 38 while it retries.
TEST_F(DeviceRecordTest, BatchLoginIsRetriedThreeTimesThenLogsOut)
{
    for (int code : {3, 104}) {
        for (int op : {26, 29}) {
            SCOPED_TRACE(std::to_string(code) + "/" + std::to_string(op));
            DeviceInfo* record = makeRecord();
            record->autoUpgradePage = &page;
            record->operationCode = op;
            record->loginDevice();
            page.refreshes.clear();
            // A baseline, because the calls are not cleared between the four combinations and the
            // recorder goes on counting.
            const int logins = rec().count("connectionStartEx");
            for (int attempt = 0; attempt < 3; ++attempt) {
                const int stops = rec().count("connectionStop");
                deliver(record, new QConnectEvent(code));
                EXPECT_EQ(record->status.load(), op == 26 ? 15 : 38);
                // A retry is silent: the page hears nothing until the run goes on or ends.
                EXPECT_TRUE(page.refreshes.empty());
                // The next login waits for the failed session's close.
                EXPECT_EQ(rec().count("connectionStartEx"), logins + attempt);
                // Closes the failed session and then logs in again; the two counts below check
                // that both happened, once each.
                runWork();
                EXPECT_EQ(rec().count("connectionStop"), stops + 1);
                EXPECT_EQ(rec().count("connectionStartEx"), logins + attempt + 1);
            }
            EXPECT_EQ(rec().count("connectionStartEx"), logins + 3);
            const int stops = rec().count("connectionStop");
            deliver(record, new QConnectEvent(code));
            EXPECT_EQ(record->status.load(), code == 3 ? 1 : 3);
            EXPECT_FALSE(record->loginActive.load());
            ASSERT_EQ(page.refreshes.size(), 1u);
            EXPECT_TRUE(page.refreshes[0].finished);
            runWork();
            EXPECT_EQ(rec().count("connectionStop"), stops + 1) << "the last session is closed too";
            // Checked after the queue has run, because a fourth retry would show up here and not
            // at the event itself.
            EXPECT_EQ(rec().count("connectionStartEx"), logins + 3);
        }
    }
}

// A reboot login that fails with code 3 ends at once with status 1, where the batch operations 26
// and 29 would log in again.
TEST_F(DeviceRecordTest, OtherOperationsAreNotRetried)
{
    DeviceInfo* record = makeRecord();
    record->operationCode = 21;
    record->loginDevice();
    deliver(record, new QConnectEvent(3));
    EXPECT_EQ(rec().count("connectionStartEx"), 1);
    EXPECT_EQ(record->status.load(), 1);
}

// The slot is chosen by the operation code at the moment of the call: 22 writes the recovery slot
// and 23 the change-device slot. A slot nobody has written reads -1.
TEST_F(DeviceRecordTest, StatusGoesToTheOperationsPageSlotOnly)
{
    DeviceInfo* record = makeRecord();
    record->operationCode = 22;
    record->setOperationStatus(33);
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_RECOVERY].load(), 33);
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_REBOOT].load(), -1);
    record->operationCode = 23;
    record->setOperationStatus(38);
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_CHANGE_DEVICE].load(), 38);
    // Both written slots are left out here; every other one from 1 on must still be -1, so a
    // status that leaks into a neighbouring page fails with that page's number.
    for (int p = 1; p < DeviceInfo::PAGE_COUNT; ++p) {
        if (p != DeviceInfo::PAGE_RECOVERY && p != DeviceInfo::PAGE_CHANGE_DEVICE) {
            EXPECT_EQ(record->pageStatus[p].load(), -1) << p;
        }
    }
    record->operationCode = 24;
    record->setOperationStatus(43);
    EXPECT_EQ(record->status.load(), 43);
    // PAGE_CURRENT gives the text of the record's latest status, here 43, without the caller
    // having to know which page owns operation 24.
    EXPECT_EQ(record->getStatus(DeviceInfo::PAGE_CURRENT), QStringLiteral("T245"));
}

TEST_F(DeviceRecordTest, UpgradeProgressAndEndCodes)
{
    // Code 393 gives 81 for a single upgrade, whereas the batch upgrade shows 11 for the same
    // code.
    const std::pair<int, int> ends[] = {{390, 7}, {391, 8}, {392, 10}, {393, 81},
                                        {395, 13}, {396, 14}, {397, 9}};
    for (const auto& c : ends) {
        DeviceInfo* record = makeRecord();
        record->upgradePage = &page;
        // Both pointers lead to the same recording page, so a refresh sent to the search page by
        // mistake would appear in the list with its search flag set.
        record->searchPage = &page;
        record->operationCode = 1;
        record->loginDevice();
        page.refreshes.clear();
        // 1001 is the event type of a single upgrade, the batch uses 1024. The third argument is
        // the per-cent, 57, which must show up in the page's text.
        deliver(record, new QUpgradeEvent(1001, 394, 57));
        EXPECT_EQ(record->getStatus(DeviceInfo::PAGE_UPGRADE), QStringLiteral("T2757"));
        deliver(record, new QUpgradeEvent(1001, 764));
        EXPECT_EQ(record->status.load(), 15);
        deliver(record, new QUpgradeEvent(1001, c.first));
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), c.second);
        EXPECT_FALSE(record->loginActive.load());
        // Only the upgrade page is told, never the search page.
        ASSERT_EQ(page.refreshes.size(), 3u);
        for (const auto& r : page.refreshes)
            EXPECT_FALSE(r.search);
        EXPECT_FALSE(page.refreshes[0].finished);
        EXPECT_TRUE(page.refreshes[2].finished);
        page.refreshes.clear();
    }
}

// Reports of an upgrade that has ended, handled late (the transfer sent them before it was
// stopped, or the Stop came first): none changes the ended row, its status, per-cent or page.
TEST_F(DeviceRecordTest, AReportAfterTheUpgradeEndedChangesNothing)
{
    struct Late {
        const char* name;
        int end;      // the code that ends the upgrade
        int status;   // the row's status after it
    };
    // Three ways to end, because a late report must be dropped after a success and a refusal as
    // well as after a failure.
    const Late ends[] = {{"failed", 390, 7}, {"succeeded", 391, 8}, {"refused", 396, 14}};
    constexpr int upgrade = 1001;
    for (const Late& c : ends) {
        SCOPED_TRACE(c.name);
        DeviceInfo* record = makeRecord();
        record->upgradePage = &page;
        record->operationCode = 1;
        // Opens a run, which is what the record uses to tell reports of a live upgrade from those
        // that come after its end or its Stop.
        record->beginOperationRun();
        record->loginDevice();
        // Progress of 40 comes first so that the zero expected below shows that the end cleared
        // it.
        deliver(record, new QUpgradeEvent(upgrade, 394, 40));
        deliver(record, new QUpgradeEvent(upgrade, c.end));
        ASSERT_EQ(record->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), c.status);
        const size_t refreshes = page.refreshes.size();
        // Covers progress, a granted token and a second end of either kind. After the failed case,
        // for instance, an accepted 391 would turn status 7 into 8.
        for (const std::pair<int, int>& late : {std::pair<int, int>{394, 100}, {764, 0}, {394, 55}, {390, 0}, {391, 0}})
            deliver(record, new QUpgradeEvent(upgrade, late.first, late.second));
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), c.status);
        EXPECT_EQ(record->status.load(), c.status);
        EXPECT_EQ(record->upgradePercent.load(), 0);
        EXPECT_EQ(page.refreshes.size(), refreshes) << "the page was told of a report after the end";
    }
    // Stopped: progress still on its way changes nothing; the end the Stop brings is handled.
    DeviceInfo* record = makeRecord();
    record->upgradePage = &page;
    record->operationCode = 1;
    record->beginOperationRun();
    record->loginDevice();
    deliver(record, new QUpgradeEvent(upgrade, 394, 40));
    // The Stop comes while the transfer is at 40 per cent. The 90 that follows must not replace
    // it, and the 764 must not bring back status 15.
    record->stopOperationRun(7);
    const size_t refreshes = page.refreshes.size();
    deliver(record, new QUpgradeEvent(upgrade, 394, 90));
    deliver(record, new QUpgradeEvent(upgrade, 764));
    EXPECT_EQ(record->upgradePercent.load(), 40);
    EXPECT_NE(record->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), 15);
    EXPECT_EQ(page.refreshes.size(), refreshes);
    // The end of the transfer is not dropped like its progress: it sets 7 and gives the page the
    // finished refresh that closes the row.
    deliver(record, new QUpgradeEvent(upgrade, 390));
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_UPGRADE].load(), 7);
    ASSERT_FALSE(page.refreshes.empty());
    EXPECT_TRUE(page.refreshes.back().finished);
    // The Stop closes the login off this thread: the record is in use until that has ended.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Work and posted events are both served in turn, since the close can hand over to either. The
    // 30 second bound turns a record that never gets free into a failed check instead of a hang.
    while (record->inUse() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        runWork();
        pump();
    }
    EXPECT_FALSE(record->inUse());
}

TEST_F(DeviceRecordTest, ActivationResultsMapToStatusesAndStopTheCall)
{
    // The mapping differs from that of the update results in the next test: 11012 gives 65 here
    // and 69 there, 11013 gives 70 here and 65 there. A code outside the list, such as 42, falls
    // back to 65.
    const std::pair<int, int> cases[] = {
        {11000, 57}, {11003, 60}, {11007, 64}, {11008, 65}, {11010, 67},
        {11011, 68}, {11012, 65}, {11013, 70}, {42, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DeviceInfo* record = makeRecord();
        record->initialPage = &page;
        record->operationCode = 20;
        // Any pointer other than null marks an activation as running. The record's own address
        // will do here because stopMultiActivate is a recorded call.
        record->multiActivateHandle = record;
        page.refreshes.clear();
        deliver(record, new QMultiEvent(1022, c.first));
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_INITIAL].load(), c.second);
        EXPECT_EQ(record->multiActivateHandle, nullptr);
        ASSERT_EQ(page.refreshes.size(), 1u);
        EXPECT_TRUE(page.refreshes[0].finished);
    }
    // One stop for each of the nine final results; the 11009 below is sent after this count
    // because it must not stop anything.
    EXPECT_EQ(rec().count("stopMultiActivate"), 9);

    DeviceInfo* record = makeRecord();
    record->initialPage = &page;
    record->operationCode = 20;
    record->multiActivateHandle = record;
    page.refreshes.clear();
    deliver(record, new QMultiEvent(1022, 11009));
    EXPECT_EQ(record->status.load(), 66);
    EXPECT_NE(record->multiActivateHandle, nullptr) << "need auth leaves the activation running";
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_FALSE(page.refreshes[0].finished);
    // Cleared by hand, because no final result follows that would do it and the pointer does not
    // belong to a real activation.
    record->multiActivateHandle = nullptr;
}

TEST_F(DeviceRecordTest, UpdateResultsMapToStatusesOnSearchAndInformationPages)
{
    // Result 11009 is final for an update: the handle is cleared and the refresh says finished,
    // while an activation goes on waiting after the same code.
    const std::pair<int, int> cases[] = {{11000, 57}, {11009, 66}, {11012, 69}, {11013, 65}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DeviceInfo* record = makeRecord();
        // A second recording page, so that the refresh of the information page can be told from
        // that of the search page.
        RecordingPage info;
        record->searchPage = &page;
        record->deviceInfoPage = &info;
        record->operationCode = 0;
        record->multiUpdateHandle = record;
        page.refreshes.clear();
        deliver(record, new QMultiEvent(1023, c.first));
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_SEARCH].load(), c.second);
        EXPECT_EQ(record->multiUpdateHandle, nullptr);
        ASSERT_EQ(page.refreshes.size(), 1u);
        // The search page is told with its remove flag as well, as happens after other finished
        // operations shown there.
        EXPECT_TRUE(page.refreshes[0].search && page.refreshes[0].remove);
        ASSERT_EQ(info.refreshes.size(), 1u);
        EXPECT_TRUE(info.refreshes[0].finished);
    }
}

// Every row gets a new record placed directly at the operation its event belongs to, so the rows
// do not build on each other. Type 1024 carries upgrade results, 1025 re-find results and 1027
// activation results.
TEST_F(DeviceRecordTest, BatchUpgradeChainTransitions)
{
    struct Step {
        int type;
        int code;
        int status;
        int nextOperation;   // -1: unchanged
        const char* call;    // transport call the step starts, or ""
        bool ended;          // the row was refreshed with true
    };
    const Step steps[] = {
        {1024, 394, 78, -1, "", false},
        {1024, 764, 15, -1, "", false},
        // Nothing was written: no login for a reset follows.
        {1024, 390, 7, -1, "", true},
        {1024, 391, 8, 27, "", false},
        {1024, 392, 10, -1, "", true},
        {1024, 393, 11, -1, "", true},
        {1024, 395, 13, -1, "", true},
        {1024, 396, 14, -1, "", true},
        {1024, 1, 9, -1, "", true},
        {1025, 11014, 72, 27, "searchDev", false},
        {1025, 11017, 73, -1, "", true},
        {1025, 11020, 74, 27, "searchDev", false},
        {1025, 11018, 71, 29, "connectionStartEx", false},
        {1025, 11019, 73, -1, "", true},
        {1025, 11016, 73, -1, "", true},
        {1027, 11000, 57, 26, "connectionStartEx", false},
        {1027, 11006, 63, 26, "connectionStartEx", false},
        {1027, 11002, 59, -1, "", true},
    };
    // This is the password the batch gives a device it activates. Result 11000 must copy it to the
    // record, or the login that follows would use the old one.
    Singleton<WZAppSetting>::instance()->alternatePassword = QStringLiteral("alt");
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.type) + ":" + std::to_string(s.code));
        DeviceInfo* record = makeRecord();
        record->autoUpgradePage = &page;
        // Results that reach a record at another operation are dropped, so each type is paired
        // with its own: activation with 30, re-find with 27 and upgrade with 26.
        record->operationCode = s.type == 1027 ? 30 : s.type == 1025 ? 27 : 26;
        // A re-find happens only after a written flash. Without the mark, the reset that follows a
        // found device would be refused.
        record->autoFlashWritten = s.type == 1025;
        // Starts at 2 so that the steps leading to a new login can be seen to set it back to 0.
        record->autoLoginRetries = 2;
        record->autoActivateHandle = s.type == 1027 ? record : nullptr;
        const int before = record->operationCode.load();
        {
            std::lock_guard<std::mutex> g(rec().lock);
            // The counts below are exact, so the logouts and searches of the previous row have to
            // be gone.
            rec().calls.clear();
        }
        page.refreshes.clear();
        if (s.type == 1025)
            deliver(record, new QUpgradeEvent(s.type, s.code));
        else if (s.type == 1027)
            deliver(record, new QMultiEvent(s.type, s.code));
        else
            deliver(record, new QUpgradeEvent(s.type, s.code, s.code == 394 ? 40 : 0));
        pump();  // a re-find round starts once every device of the pass has joined
        EXPECT_EQ(record->status.load(), s.status);
        EXPECT_EQ(record->operationCode.load(), s.nextOperation < 0 ? before : s.nextOperation);
        if (*s.call) {
            EXPECT_EQ(rec().count(s.call), 1);
        }
        // Compared for every row, also those without a listed call, so a login after a failed
        // upgrade would be noticed. Such a login would be the first step towards an unwanted
        // reset.
        EXPECT_EQ(rec().count("connectionStartEx"), std::string(s.call) == "connectionStartEx" ? 1 : 0)
            << "only the listed steps log in";
        if (s.nextOperation == 29 || s.nextOperation == 26) {
            EXPECT_EQ(record->autoLoginRetries, 0) << "a new login starts a new retry count";
        }
        // A written flash starts the wait for the restart: 10000 ms on a timer, the default
        // first-round wait, before the first search goes out.
        if (s.code == 391) {
            ASSERT_NE(record->autoUpgradeSearchTimer, nullptr);
            EXPECT_TRUE(record->autoUpgradeSearchTimer->isActive());
            EXPECT_EQ(record->autoUpgradeSearchTimer->interval(), 10000);
            EXPECT_TRUE(record->autoFlashWritten);
        }
        if (s.type == 1027 && s.code == 11000) {
            EXPECT_EQ(record->password, QStringLiteral("alt"));
        }
        if (s.type == 1027) {
            EXPECT_EQ(record->autoActivateHandle, nullptr);
        }
        if (s.code == 394) {
            EXPECT_EQ(record->autoUpgradePercent.load(), 40);
        }
        // The two activation results that continue leave the refresh to the login that follows.
        if (!(s.type == 1027 && (s.code == 11000 || s.code == 11006))) {
            // Guards back() on an empty list; the rows let through here must each have told the
            // page something.
            ASSERT_FALSE(page.refreshes.empty());
            EXPECT_EQ(page.refreshes.back().finished, s.ended);
        }
        // The search object is shared by all records. After codes 11014 and 11020 this record is
        // still waiting in a round and would be counted in with the next row's record.
        BatchRefindSearch::instance().forgetAll();
        record->logoutDevice();
    }
}

namespace {

// The road functions are plain function pointers and cannot capture anything, so what they receive
// is kept in globals, reset at the start of the test that uses them.
MultiResultFn g_searchCallback = nullptr;
void* g_searchUser = nullptr;
int g_searchStarts = 0;
int g_searchStops = 0;
// Its value plays no part; its address serves as a handle that is not null.
int g_searchHandle = 0;

// Reports the search as started and keeps the callback and its user pointer, so the test can
// decide which replies arrive and when the round ends.
void* playedSearch(const char*, MultiResultFn fn, void* user)
{
    g_searchCallback = fn;
    g_searchUser = user;
    ++g_searchStarts;
    return &g_searchHandle;
}

int playedStop(void*)
{
    ++g_searchStops;
    return 0;
}

}  // namespace

// The devices waiting for their re-find share one search per round; each is matched by its own
// MAC, in any letter case, and a device not seen searches again.
TEST_F(DeviceRecordTest, RefindRoundsAreSharedAndMatchedByMac)
{
    useWebRoad();
    // A copy of the web road with two functions replaced; logins and all other calls still go to
    // the recorder.
    DeviceRoads roads = DeviceRoads::current();
    roads.startMultiSearch = &playedSearch;
    roads.stopMultiSearch = &playedStop;
    DeviceRoads::install(roads);
    g_searchStarts = g_searchStops = 0;

    std::vector<DeviceInfo*> batchRecords;
    // The letter case is mixed on purpose: the replies below write the first two addresses
    // differently from the records.
    const char* macs[] = {"00:1A:2B:3C:4D:01", "00:1a:2b:3c:4d:02", "00:1A:2B:3C:4D:03"};
    for (const char* mac : macs) {
        DeviceInfo* record = makeRecord();
        std::snprintf(record->searchRsp.mac, sizeof record->searchRsp.mac, "%s", mac);
        record->autoUpgradePage = &page;
        record->operationCode = 27;
        record->autoFlashWritten = true;
        // The end of the wait makes the record join the coming round. The search starts later, in
        // pump(), which gives all three devices the chance to join before it.
        deliver(record, new QUpgradeEvent(1025, 11014));
        batchRecords.push_back(record);
    }
    pump();
    ASSERT_EQ(g_searchStarts, 1) << "one search for the three devices";
    ASSERT_TRUE(g_searchCallback);
    g_searchCallback(R"({"mac":"00:1a:2b:3c:4d:01"})", g_searchUser);
    // An answer that cannot be parsed is skipped and the round goes on, so the replies after it
    // still count.
    g_searchCallback("not json", g_searchUser);
    g_searchCallback(R"({"mac":"00-1A-2B-3C-4D-03"})", g_searchUser);  // other separators: no match
    // A null reply marks the end of the round. Only now are the devices that were not seen given
    // another one.
    g_searchCallback(nullptr, g_searchUser);
    pump();
    EXPECT_EQ(g_searchStops, 1);
    // Found: logging in for the reset (the web login shows its own status at once).
    EXPECT_EQ(batchRecords[0]->operationCode.load(), 29);
    for (int i : {1, 2}) {
        EXPECT_EQ(batchRecords[i]->status.load(), 74) << i;
        // The count rises once per round that ended without the device, and it is what the round
        // limit is compared with.
        EXPECT_EQ(batchRecords[i]->autoUpgradeCount, 1) << i;
    }
    EXPECT_EQ(g_searchStarts, 2) << "the two still waiting share the next round";
    // A late answer of the ended round is dropped; the second round sees device 2.
    const MultiResultFn fn = g_searchCallback;
    // playedSearch has run again by now, so both globals already belong to the second round. They
    // are copied before its end starts a third round and overwrites them.
    void* second = g_searchUser;
    fn(R"({"mac":"00:1A:2B:3C:4D:02"})", second);
    fn(nullptr, second);
    pump();
    EXPECT_EQ(batchRecords[1]->operationCode.load(), 29);
    // The third device has answered just with other separators in the first round and not at all
    // in the second, so it stays at the re-find with two rounds counted.
    EXPECT_EQ(batchRecords[2]->operationCode.load(), 27);
    EXPECT_EQ(batchRecords[2]->status.load(), 74);
    EXPECT_EQ(batchRecords[2]->autoUpgradeCount, 2);
    // The third device is still waiting in an open round, which has to be forgotten before its
    // record goes away.
    BatchRefindSearch::instance().forgetAll();
    for (DeviceInfo* r : batchRecords)
        r->logoutDevice();
}

namespace {

JTNetSearchDevParam g_sdkSearch{};

// Copies the whole structure, so that callback and user can still be used after the call has
// returned.
void playedSdkSearch(const JTNetSearchDevParam* p)
{
    g_sdkSearch = *p;
}

}  // namespace

// On the device SDK's road a round is one SDK search, its replies matched by their MAC field, and
// a device never seen is given up after 29 rounds beyond the first.
TEST_F(DeviceRecordTest, RefindOnTheSdkRoadMatchesTheReplysMac)
{
    usePrivateRoad();
    DeviceRoads roads = DeviceRoads::current();
    roads.searchDev = &playedSdkSearch;
    DeviceRoads::install(roads);
    DeviceInfo* found = makeRecord();
    DeviceInfo* silent = makeRecord();
    std::snprintf(found->searchRsp.mac, sizeof found->searchRsp.mac, "%s", "AA:BB:CC:00:00:01");
    std::snprintf(silent->searchRsp.mac, sizeof silent->searchRsp.mac, "%s", "AA:BB:CC:00:00:02");
    for (DeviceInfo* r : {found, silent}) {
        r->autoUpgradePage = &page;
        r->operationCode = 27;
        r->autoFlashWritten = true;
    }
    // Puts the silent device at the limit of the SDK road. The first round end still allows
    // another round, as 29 is not above 29, and raises the count to 30; the second finds 30 above
    // 29 and gives up.
    silent->autoUpgradeCount = 29;
    g_sdkSearch = {};
    // Both join before pump() runs, so a single SDK search serves the two of them.
    deliver(found, new QUpgradeEvent(1025, 11014));
    deliver(silent, new QUpgradeEvent(1025, 11014));
    pump();
    ASSERT_TRUE(g_sdkSearch.callback);
    // Everything but the MAC stays zero, and the MAC is written in lower case, so a match can come
    // from that field alone and must ignore letter case.
    SearchDevRsp reply{};
    std::snprintf(reply.mac, sizeof reply.mac, "%s", "aa:bb:cc:00:00:01");
    g_sdkSearch.callback(&reply, g_sdkSearch.user);
    // As with the multicast search, a null reply ends the round.
    g_sdkSearch.callback(nullptr, g_sdkSearch.user);
    pump();
    // One sighting is enough: the device leaves the round for the restore login, while the other
    // one stays behind.
    EXPECT_EQ(found->operationCode.load(), 29);
    EXPECT_EQ(silent->autoUpgradeCount, 30) << "one more round";
    EXPECT_EQ(silent->status.load(), 74);
    g_sdkSearch.callback(nullptr, g_sdkSearch.user);  // the end of the next round
    pump();
    EXPECT_EQ(silent->status.load(), 73) << "30 rounds beyond the first: given up";
    BatchRefindSearch::instance().forgetAll();
    found->logoutDevice();
}

// The initialise step ends the device whenever no activation goes out: no multicast identity (58),
// no first password or an activation that cannot start (28); otherwise it shows 30 and waits.
TEST_F(DeviceRecordTest, InitialiseStepEndsTheDeviceWhenNothingGoesOut)
{
    struct Case {
        const char* name;
        const char* devId;
        const char* firstPassword;
        bool startFails;
        int status;
        bool ended;
        bool started;  // the activation was handed to the multicast engine
    };
    // "Start fails" counts as started because the call does go out and is recorded, although it
    // returns no activation. The two cases without a usable first password stop earlier and share
    // status 28 with it.
    const Case cases[] = {
        {"activation sent", "ZGV2", "Act1vate99", false, 30, false, true},
        {"no identity", "", "Act1vate99", false, 58, true, false},
        {"no first password", "ZGV2", "", false, 28, true, false},
        {"start fails", "ZGV2", "Act1vate99", true, 28, true, true},
        // Never turned into "??????12".
        {"a first password devices cannot keep", "ZGV2", "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c" "12",
         false, 28, true, false},
    };
    useWebRoad();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first password comes from the settings of the whole process, so each case sets it
        // anew.
        Singleton<WZAppSetting>::instance()->alternatePassword = QString::fromUtf8(c.firstPassword);
        rec().multiStartFails = c.startFails;
        DeviceInfo* record = makeRecord();
        record->autoUpgradePage = &page;
        record->operationCode = 30;
        // An empty device ID is what makes the case without an identity; the key is filled in
        // every case, so it cannot be the cause of a refusal.
        std::snprintf(record->searchRsp.devIdB64, sizeof record->searchRsp.devIdB64, "%s", c.devId);
        std::snprintf(record->searchRsp.devEncB64, sizeof record->searchRsp.devEncB64, "%s", "a2V5");
        page.refreshes.clear();
        // Called directly, without a login or a queue entry, so the step alone is responsible for
        // what the page is told.
        DeviceInfo::startAutoUpgradeInit(record);
        pump();
        EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_AUTO_UPGRADE].load(), c.status);
        ASSERT_FALSE(page.refreshes.empty());
        EXPECT_EQ(page.refreshes.back().finished, c.ended);
        EXPECT_EQ(rec().count("startMultiActivate"), c.started ? 1 : 0);
        // In the one case that went out, the record must hold its handle until a result arrives.
        // The 11002 delivered here gives 59 and clears it, so no activation is left open for the
        // next case.
        if (!c.ended) {
            EXPECT_NE(record->autoActivateHandle, nullptr);
            deliver(record, new QMultiEvent(1027, 11002));
            EXPECT_EQ(record->status.load(), 59);
            EXPECT_EQ(record->autoActivateHandle, nullptr);
        }
        std::lock_guard<std::mutex> g(rec().lock);
        rec().calls.clear();
    }
    rec().multiStartFails = false;
}

namespace {

JTNetRemoteUpgradeParam g_transfer{};
int g_transferHandle = 0;
int g_transferStops = 0;

// Stores the parameters and reports the transfer as started; the test then plays progress and end
// through the stored callback.
void* playedTransfer(void*, const JTNetRemoteUpgradeParam* p)
{
    g_transfer = *p;
    return &g_transferHandle;
}

// Takes the address of the handle and clears it, which is how the record's upgradeHandle becomes
// null once the transfer has been stopped.
void playedTransferStop(void** h)
{
    ++g_transferStops;
    *h = nullptr;
}

}  // namespace

// On the device SDK's road the batch's upgrade step starts the SDK transfer with the batch's
// callback: its reports arrive as 1024, channel progress included, and the written flash stops the
// transfer and starts the wait for the re-find.
TEST_F(DeviceRecordTest, BatchUpgradeStepOnTheSdkRoadReportsAsBatchEvents)
{
    usePrivateRoad();
    DeviceRoads roads = DeviceRoads::current();
    roads.startRemoteUpgrade = &playedTransfer;
    roads.stopRemoteUpgrade = &playedTransferStop;
    DeviceRoads::install(roads);
    g_transfer = {};
    g_transferStops = 0;
    DeviceInfo* record = makeRecord();
    record->autoUpgradePage = &page;
    // The played transfer does not open this path; it is there so that the step has a file to pass
    // on.
    record->upgradeFilePath = QStringLiteral("/tmp/fw.sw");
    record->operationCode = 26;
    record->loginDevice();
    deliver(record, new QConnectEvent(101));
    EXPECT_EQ(record->status.load(), 15);
    runWork();  // the queued step
    // The callback decides under which event type the reports arrive. With that of a single
    // upgrade they would come as 1001 and the batch would not move on.
    ASSERT_EQ(g_transfer.callback, &DeviceInfo::autoUpgradeCallbackFunc);
    EXPECT_EQ(g_transfer.user, record);
    EXPECT_EQ(record->upgradeHandle, &g_transferHandle);
    // The callback only posts the report, so pump() is needed before the record shows it.
    g_transfer.callback(394, 40, record);
    pump();
    EXPECT_EQ(record->status.load(), 78);
    EXPECT_EQ(record->autoUpgradePercent.load(), 40);
    // The written flash must do several things in one go: show 8, move to operation 27, stop the
    // transfer exactly once, clear the handle and set up the timer for the wait.
    g_transfer.callback(391, 0, record);
    pump();
    EXPECT_EQ(record->status.load(), 8);
    EXPECT_EQ(record->operationCode.load(), 27);
    EXPECT_EQ(g_transferStops, 1);
    EXPECT_EQ(record->upgradeHandle, nullptr);
    ASSERT_NE(record->autoUpgradeSearchTimer, nullptr);
    // Keeps the wait from running out after the checks, when it would start a search nobody
    // expects; the work run after it includes the logout.
    record->autoUpgradeSearchTimer->stop();
    runWork();
}

// A round whose search cannot start ends its devices (status 73) instead of leaving them waiting.
TEST_F(DeviceRecordTest, RefindRoundThatCannotStartEndsTheDevice)
{
    useWebRoad();
    // The device joins the round as usual and the failure comes only when pump() tries to start
    // the search. It then gets the same status, 73, as a device that was not found.
    rec().multiStartFails = true;
    DeviceInfo* record = makeRecord();
    record->autoUpgradePage = &page;
    record->operationCode = 27;
    page.refreshes.clear();
    deliver(record, new QUpgradeEvent(1025, 11014));
    pump();
    EXPECT_EQ(record->status.load(), 73);
    ASSERT_FALSE(page.refreshes.empty());
    EXPECT_TRUE(page.refreshes.back().finished);
    BatchRefindSearch::instance().forgetAll();
}

TEST_F(DeviceRecordTest, RefindRoundUsesTheMulticastRequestOnProtocolZero)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->operationCode = 27;
    // Code 11020 asks for a further round, so the count becomes 1 before the search starts, where
    // the 11014 that ends the first wait starts one too.
    deliver(record, new QUpgradeEvent(1025, 11020));
    pump();
    EXPECT_EQ(record->autoUpgradeCount, 1);
    EXPECT_EQ(rec().count("startMultiSearch"), 1);
    ASSERT_EQ(rec().jsonRequests.size(), 1u);
    // The exact text is compared. Both numbers are the defaults that the activation request uses
    // as well.
    EXPECT_EQ(rec().jsonRequests[0], std::string("{\"delay\":200,\"timeout\":3000}"));
    BatchRefindSearch::instance().forgetAll();
}

TEST_F(DeviceRecordTest, CheckDeviceOnActivatedDeviceSetsStatusAndPostsNothing)
{
    DeviceInfo* record = makeRecord();
    // With 0 the device counts as already activated: status 26 is set at once, no login is marked
    // as active and nothing is posted or queued.
    record->searchRsp.firstLogin = 0;
    DeviceInfo::doInitialDevice(record);
    EXPECT_EQ(record->status.load(), 26);
    EXPECT_FALSE(record->loginActive.load());
    pump();
    EXPECT_TRUE(rec().work.empty());

    // With 1 the step goes ahead and shows 30. It posts itself a connection result of 101, and
    // handling that in pump() queues the activation like the step of any other login.
    record->searchRsp.firstLogin = 1;
    DeviceInfo::doInitialDevice(record);
    EXPECT_EQ(record->status.load(), 30);
    EXPECT_TRUE(record->loginActive.load());
    pump();
    ASSERT_EQ(rec().work.size(), 1u) << "the posted 101 queues the activation";
    EXPECT_FALSE(rec().work[0].priority);
}

TEST_F(DeviceRecordTest, RecoveryWorkItemsActOnlyForTheirKind)
{
    DeviceInfo* record = makeRecord();
    // This overload takes one flag per group and selects the ordinary recovery, so the cloud work
    // item below must leave the record alone and the ordinary one must log in.
    record->updateDefaultSelection(true, false, false, false, false, false, false, false, false,
                                   false, false);
    DeviceInfo::doCloudRecoveryDeviceWork(record);
    EXPECT_EQ(rec().count("connectionStartEx"), 0);
    DeviceInfo::doRecoveryDeviceWork(record);
    EXPECT_EQ(rec().count("connectionStartEx"), 1);
    EXPECT_EQ(record->operationCode.load(), 19);
    // The overload with a number switches the kind. The ordinary work item now does nothing, so
    // the login count stays at the 1 of the call before.
    record->updateDefaultSelection(2);
    DeviceInfo::doRecoveryDeviceWork(record);
    EXPECT_EQ(rec().count("connectionStartEx"), 1);
}

TEST_F(DeviceRecordTest, SaveMacRefreshesTheSearchPageWithoutLogin)
{
    DeviceInfo* record = makeRecord();
    record->searchPage = &page;
    DeviceInfo::doSaveMacWork(record);
    // The record's own status becomes 22 but the search page's slot keeps -1, so the two must not
    // be taken for one another here.
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_SEARCH].load(), -1);
    EXPECT_EQ(record->status.load(), 22);
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_TRUE(page.refreshes[0].finished && page.refreshes[0].remove);
    EXPECT_EQ(rec().count("connectionStartEx"), 0);
}

TEST_F(DeviceRecordTest, MatchVersionCompares)
{
    DeviceInfo* record = makeRecord();
    // Without a queried version there is nothing to compare, and the answer is an empty text
    // instead of a mismatch.
    EXPECT_EQ(record->startMatchVersionNum(), QString());
    record->queriedVersion = QStringLiteral("V1.2");
    record->expectedVersion = QStringLiteral("V1.2");
    EXPECT_EQ(record->startMatchVersionNum(), QStringLiteral("T146"));
    // The comparison respects letter case: V1.2 and v1.2 count as different versions.
    record->expectedVersion = QStringLiteral("v1.2");
    EXPECT_EQ(record->startMatchVersionNum(), QStringLiteral("T147"));
}

// A stopped run sends nothing more, wherever the Stop finds it: before its work item ran, while
// the device logged in, or with its step queued. The device-SDK calls of the steps are counted
// only when they carry a connection (the SDK refuses a call without one and sends nothing).
TEST_F(DeviceRecordTest, AStoppedRunSendsNothingWhereverTheStopFindsIt)
{
    DeviceRoads roads = recordingRoads();
    // Behaves like the SDK without a connection: a null handle is refused with 0. Requests are
    // noted as "sent" only if they had a connection, which is the figure the checks rely on.
    roads.setParam = [](void* h, JTNetSetParamParam*) {
        rec().note(h ? "sent" : "refused");
        return h ? 1 : 0;
    };
    roads.setParamEx = [](void* h, JTNetSetParamParamEx*) {
        rec().note(h ? "sent" : "refused");
        return h ? 1 : 0;
    };
    roads.queryParamEx = [](void* h, JTNetQueryParamParamEx*) {
        rec().note(h ? "sent" : "refused");
        return h ? 1 : 0;
    };
    roads.ptzControl = [](void* h, int, void*) {
        rec().note(h ? "sent" : "refused");
        return h ? 1 : 0;
    };
    DeviceRoads::install(roads);

    // The three moments at which a run can be caught: nothing done yet, a login on its way without
    // an answer, and a successful login whose step is still in the queue.
    enum class StopAt { BeforeTheWorkItem, DuringTheLogin, WithTheStepQueued };
    const WorkFn operations[] = {
        &DeviceInfo::doModifyDeviceInfoWork, &DeviceInfo::doLoadDefaultWork, &DeviceInfo::doPtzRestoreWork,
        &DeviceInfo::doEnableNTPWork,        &DeviceInfo::doQueryVersionNumWork,
    };
    // Differs from 5, 6 and 20, which these steps otherwise end with, so the status shows which of
    // the two, Stop or step, had the last word.
    constexpr int kStopStatus = 9;
    for (const StopAt at : {StopAt::BeforeTheWorkItem, StopAt::DuringTheLogin, StopAt::WithTheStepQueued}) {
        for (const WorkFn& work : operations) {
            SCOPED_TRACE(static_cast<int>(at));
            // Gives the index of the operation in the array. This works because work is a
            // reference to the element and not a copy.
            SCOPED_TRACE(static_cast<int>(&work - operations));
            DeviceInfo* record = makeRecord();
            attachAllPages(record);
            // A Stop belongs to the run opened here, so this call has to come before any of the
            // three Stops.
            record->beginOperationRun();
            if (at == StopAt::BeforeTheWorkItem)
                record->stopOperationRun(kStopStatus);
            work(record);
            if (at == StopAt::DuringTheLogin)
                record->stopOperationRun(kStopStatus);
            // Delivered also after a Stop during the login: the connection may still report
            // success, and that must not lead to a request.
            if (at != StopAt::BeforeTheWorkItem)
                deliver(record, new QConnectEvent(101));
            if (at == StopAt::WithTheStepQueued)
                record->stopOperationRun(kStopStatus);
            // The Stop closes the login's transport off this thread: the record is in use until
            // that close and the logout have run.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            runWork();
            pump();
            // The logout may come through the queue and its end through a posted event, so both
            // are served until the record is free or the time is up.
            while (record->inUse() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                runWork();
                pump();
            }

            // A run stopped before its work item must not even log in, and it therefore has no
            // session to close either.
            EXPECT_EQ(rec().count("connectionStartEx"), at == StopAt::BeforeTheWorkItem ? 0 : 1);
            EXPECT_EQ(rec().count("sent"), 0) << "no request of the stopped run";
            // A step the Stop cut short ends stopped, not with the failure its refused call gave.
            EXPECT_EQ(record->status.load(), kStopStatus);
            ASSERT_FALSE(page.refreshes.empty());
            EXPECT_TRUE(page.refreshes.back().finished) << "the row ends";
            EXPECT_EQ(rec().count("connectionStop"), at == StopAt::BeforeTheWorkItem ? 0 : 1) << "logged out";
            EXPECT_FALSE(record->inUse());

            // The next run of the record is not stopped: its request goes out.
            {
                std::lock_guard<std::mutex> g(rec().lock);
                rec().calls.clear();
            }
            // Repeats the operation in a new run, where the Stop no longer holds. It also shows
            // that requests are counted at all, so the zero above means something.
            record->beginOperationRun();
            work(record);
            deliver(record, new QConnectEvent(101));
            runWork();
            pump();
            EXPECT_GE(rec().count("sent"), 1);
            std::lock_guard<std::mutex> g(rec().lock);
            rec().calls.clear();
            // The page is shared by all combinations; leftover refreshes would satisfy the check
            // that a stopped row ends.
            page.refreshes.clear();
        }
    }
}
