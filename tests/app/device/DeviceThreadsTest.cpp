// Records under real threads: transport callbacks on threads of their own, work items on a real
// worker pool, the GUI thread reading statuses meanwhile. Run it under TSan (make test-tsan):
// callbacks only post, and the record's state changes where the dispatcher runs.
#include "DeviceRecordFixture.h"
#include "param_records.h"
#include "EventLoop.h"
#include "bounded_wait.h"

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace devtest;

namespace {

EventLoop* g_pool = nullptr;
std::mutex g_threadsLock;
std::vector<testwait::bounded_thread> g_callbackThreads;

bool poolWork(WorkFn fn, void* arg, bool priority)
{
    return g_pool->addWork(fn, arg, priority);
}

// The SDK answers from one of its own threads, possibly before the start call has returned.
void* connectFromAnotherThread(const JTNetConnectionParam* p)
{
    void* user = p->user_data;
    auto status = p->status_callback;
    std::lock_guard<std::mutex> g(g_threadsLock);
    g_callbackThreads.emplace_back([user, status] {
        status(4, user);     // connecting
        status(101, user);   // logged in
    });
    static char handle;
    return &handle;
}

int versionQuery(void*, JTNetQueryParamParamEx* q)
{
    std::memcpy(static_cast<CSysInfBase*>(q->dest)->SoftwareVer, "V7.1.0", 6);
    return 1;
}

void* updateFromAnotherThread(const char*, MultiResultFn cb, void* user)
{
    std::lock_guard<std::mutex> g(g_threadsLock);
    g_callbackThreads.emplace_back([cb, user] {
        cb(R"({"dev id":"ZGV2aWNlLWlk","result":"success"})", user);
        cb(nullptr, user);
    });
    static char handle;
    return &handle;
}

void joinCallbackThreads()
{
    std::vector<testwait::bounded_thread> threads;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        threads.swap(g_callbackThreads);
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace

TEST_F(DeviceRecordTest, CallbacksFromOtherThreadsOnlyPostAndWorkRunsOnThePool)
{
    EventLoop pool(4);
    g_pool = &pool;
    DeviceRoads roads = recordingRoads();
    roads.connectionStartEx = &connectFromAnotherThread;
    roads.queryParamEx = &versionQuery;
    roads.addWork = &poolWork;
    DeviceRoads::install(roads);

    constexpr int kRecords = 24;
    std::vector<DeviceInfo*> versionRecords;
    std::vector<DeviceInfo*> updateRecords;
    // Every record is made before any work runs: making one switches the process's protocol
    // for a moment, which a worker logging in meanwhile would read.
    for (int i = 0; i < kRecords; ++i) {
        DeviceInfo* record = makeRecord();
        record->upgradePage = &page;
        versionRecords.push_back(record);
    }
    for (DeviceInfo* record : versionRecords)
        record->queueWork(&DeviceInfo::doQueryVersionNumWork, false);
    int texts = 0;
    auto runUntil = [&](const std::vector<DeviceInfo*>& list, int status) {
        auto done = [&] {
            for (DeviceInfo* r : list) {
                if (r->status.load() != status || r->inUse())
                    return false;
            }
            return true;
        };
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 60000) {
            pump();
            // What a table does meanwhile: read every record's status text.
            for (DeviceInfo* r : records)
                texts += r->getStatus(DeviceInfo::PAGE_CURRENT).size();
            std::this_thread::yield();
        }
        return done();
    };
    EXPECT_TRUE(runUntil(versionRecords, 20));

    // Network updates over multicast whose results come back on the engine's threads.
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    for (int i = 0; i < kRecords; ++i) {
        DeviceInfo* record = makeRecord();
        record->searchPage = &page;
        record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
        updateRecords.push_back(record);
    }
    roads.startMultiUpdate = &updateFromAnotherThread;
    DeviceRoads::install(roads);
    for (DeviceInfo* record : updateRecords)
        record->queueWork(&DeviceInfo::doModifyIPWork, false);
    EXPECT_TRUE(runUntil(updateRecords, 57));
    joinCallbackThreads();
    pump();
    EXPECT_GT(texts, 0);
    for (DeviceInfo* r : versionRecords) {
        EXPECT_EQ(r->queriedVersion, QStringLiteral("V7.1.0"));
        EXPECT_EQ(r->status.load(), 20);
        EXPECT_FALSE(r->inUse());
    }
    for (DeviceInfo* r : updateRecords) {
        EXPECT_EQ(r->status.load(), 57);
        EXPECT_FALSE(r->inUse());
    }
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;

    pool.stopLoop();
    EXPECT_TRUE(pool.waitForWorkers(10000));
    g_pool = nullptr;
}

namespace {

// The JSON device API reports the login's end, and the record logs out, before the start call
// has returned.
int loginEndingBeforeItsStartReturns(const WebLoginRequest* r)
{
    r->statusCallback(R"({"status":"login_failed_or_block"})", r->user);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rec().count("deviceLogout") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

}  // namespace

TEST_F(DeviceRecordTest, ALoginThatEndsBeforeItsStartReturnsLeavesTheRecordFree)
{
    EventLoop pool(4);
    g_pool = &pool;
    useWebRoad();
    DeviceRoads roads = recordingRoads();
    roads.deviceLoginEx = &loginEndingBeforeItsStartReturns;
    roads.addWork = &poolWork;
    DeviceRoads::install(roads);

    DeviceInfo* record = makeRecord();
    record->upgradePage = &page;
    record->queueWork(&DeviceInfo::doQueryVersionNumWork, false);
    QElapsedTimer clock;
    clock.start();
    while ((record->status.load() != 1 || record->inUse()) && clock.elapsed() < 60000) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(record->status.load(), 1);   // login refused
    EXPECT_EQ(rec().count("deviceLogout"), 1);
    // Nothing of the ended login is left holding the record.
    EXPECT_FALSE(record->loginActive.load());
    EXPECT_FALSE(record->inUse());

    pool.stopLoop();
    EXPECT_TRUE(pool.waitForWorkers(10000));
    g_pool = nullptr;
}

// Threads read the table of roads while a test installs another: each read sees one table whole.
TEST(DeviceRoadsTable, ReadersSeeOneWholeTableWhileAnotherIsInstalled)
{
    const DeviceRoads a = DeviceRoads::defaults();
    const DeviceRoads b = devtest::recordingRoads();
    const DeviceRoads saved = DeviceRoads::install(a);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> mixed{0};
    std::vector<testwait::bounded_thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const DeviceRoads& r = DeviceRoads::current();
                if (std::memcmp(&r, &a, sizeof r) != 0 && std::memcmp(&r, &b, sizeof r) != 0)
                    ++mixed;
                ++reads;
            }
        });
    // Installs go on until the readers have read many times meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (long round = 0; reads.load() < 20000 && std::chrono::steady_clock::now() < deadline; ++round)
        DeviceRoads::install(round % 2 ? a : b);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_GE(reads.load(), 20000);
    EXPECT_EQ(mixed.load(), 0);
    DeviceRoads::install(saved);
}
