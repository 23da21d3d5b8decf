// After JTNetRelease every flat entry point that takes a handle fails at once with its failure
// code, called with handles made before the release: no call waits on an I/O thread that no
// longer runs. Each call runs on a thread of its own under a time limit, so a hang fails the case
// instead of blocking the run.
#include "JTNet.h"
#include "le_bytes.h"
#include "worker_bed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace workers_test;

namespace {

// "At once" on a loaded machine; a call that waits for an I/O thread waits seconds or for ever.
constexpr auto kAtOnce = std::chrono::milliseconds(1500);
// The release itself lets pending work drain for a second before it stops the threads.
constexpr auto kRelease = std::chrono::milliseconds(5000);

// Everything the calls use lives here, shared with the call's thread: a call that hangs past its
// limit must not be left with the test's stack.
struct Before {
    // The handles are filled while the SDK runs and used again after its release. Null means not
    // made yet, which the test rules out before it goes on. The stops of the workers get the
    // address of the field, since they have to clear the handle there.
    void* conn = nullptr;
    void* upgrade = nullptr;
    void* alarm_request = nullptr;
    void* alarm_param = nullptr;
    void* talk = nullptr;
    void* play = nullptr;
    void* timing = nullptr;
    void* download = nullptr;
    void* http = nullptr;
    // No preview is started before the release, so the field begins non-null: from null, the check
    // for clearing would pass without the stop doing anything.
    void* preview = reinterpret_cast<void*>(0x1);  // a preview handle is cleared by its stop
    uint8_t buffer[4096] = {};
    uint8_t timing_request[8] = {};
    std::string file_path;
    // The parameter blocks live here too, because the calls get their addresses and a call that
    // outlives its limit may still read them.
    JTNetRemoteUpgradeParam upgrade_param{};
    JTNetAlarmRequestParam alarm_request_param{};
    JTNetAlarmParamInfoParam alarm_param_param{};
    JTNetDualtalkParam talk_param{};
    JTNetRecordPlayParamV2 play_param{};
    JTNetTimingParam timing_param{};
    JTNetDownloadByTimeParam download_param{};
    JTNetThumbnailsParam thumbnails_param{};
    JTNetGetPictureParam picture_param{};
    JTNetAsyncCaptureParam async_capture_param{};
    JTNetPreviewParamV1 preview_param{};
};

// The callbacks do nothing and touch no test data, so one that is called late, from a worker's
// thread, has nothing to find gone.
void ignore_alarm_json(const void*, uint32_t, void*) {}
bool ignore_record_data(const void*, uint32_t, void*) { return true; }
void ignore_upgrade(uint32_t, uintptr_t, void*) {}
void ignore_http(JTNetHttpClientResult*) {}
void ignore_timing(const void*, void*) {}

// One row of the table of calls. What counts as failure differs between the entry points (0, -1 or
// a null handle), so each row carries its own check and the loop needs to know only true or false.
// A row for a function without a result returns true and tests only that the call comes back.
struct Call {
    const char* name;
    std::function<bool(Before&)> failed;  // true when the call gave its failure
};

// Runs the call on its own thread; false when it has not returned within the limit.
bool returns_in_time(const std::shared_ptr<Before>& state, const Call& call, bool& failed,
                     std::chrono::milliseconds limit = kAtOnce)
{
    // Shared ownership of the promise lets the thread set its result even after this function has
    // given up and returned.
    auto result = std::make_shared<std::promise<bool>>();
    // A future from std::async would wait for its task when destroyed, and a hung call would then
    // block the test; one taken from a promise does not.
    std::future<bool> done = result->get_future();
    // The thread owns copies of the state pointer, the function and the promise, so none of them
    // ends with the caller. It is detached because joining would wait for the very call that may
    // hang.
    std::thread([state, fn = call.failed, result] { result->set_value(fn(*state)); }).detach();
    if (done.wait_for(limit) != std::future_status::ready)
        return false;
    // On a timeout this line is not reached and `failed` keeps the caller's value, so it means
    // something only when the function returns true.
    failed = done.get();
    return true;
}

// Gives a parameter block with every byte 0, padding included. The type must be a plain structure,
// since memset would overwrite whatever a constructor had set up.
template <typename P>
P zero()
{
    P p;
    std::memset(&p, 0, sizeof p);
    return p;
}

// The test releases the SDK for the whole process, so the fixture starts the network layer again
// for the tests that run after it.
class AfterRelease : public WorkerTest {
protected:
    void TearDown() override { wz_net_init(nullptr); }
};

// Works in three steps: log in to a device on this machine and start workers on the connection,
// release the SDK while their handles are live, then go through the table of calls with the same
// handles. Nothing is stopped before the release, so the stops too are tested on an SDK that no
// longer runs.
TEST_F(AfterRelease, EveryEntryWithAHandleFailsAtOnce)
{
    auto dev = host.add();
    ASSERT_TRUE(dev);
    auto s = std::make_shared<Before>();
    {
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = dev->port();
        p.user = "admin";
        p.password = "123456";
        s->conn = JTNetConnectionStartEx(&p);
        ASSERT_NE(s->conn, nullptr);
        // The handle alone does not tell whether the login is done, so the object behind it is
        // looked up for its login event, with up to 10 seconds to wait. The workers below are then
        // started on a connection that has logged in.
        auto c = hl::handle_table<wznet::DevConnection>::instance().find(s->conn);
        ASSERT_TRUE(c && wz_event_wait(c->login_event(), 10000) == 1);
    }
    Before& b = *s;
    // The process id keeps runs that share the temporary directory apart; the other output names
    // are built from this one.
    b.file_path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_release_fw.bin";
    b.upgrade_param.file_path = b.file_path.c_str();  // missing: the transfer ends at once
    b.upgrade_param.callback = &ignore_upgrade;
    b.upgrade_param.variant = 7;
    b.alarm_param_param.data_callback = &ignore_alarm_json;
    b.play_param.data_callback = &ignore_record_data;
    // The request begins with its own length, 8, as a little-endian 32-bit number; the other four
    // bytes stay 0.
    wznet::store_le32(b.timing_request, sizeof b.timing_request);
    b.timing_param.callback = &ignore_timing;
    b.timing_param.request = b.timing_request;
    b.download_param.begin = {2026, 1, 1, 0, 0, 0, 0};
    b.download_param.end = {2026, 1, 1, 0, 0, 10, 0};
    std::snprintf(b.download_param.file_name, sizeof b.download_param.file_name, "%s",
                  (b.file_path + ".dat").c_str());
    std::snprintf(b.async_capture_param.path, sizeof b.async_capture_param.path, "%s", (b.file_path + ".jpg").c_str());
    b.preview_param.frame_callback = [](const void*, uint32_t, void*) {};

    // Handles made while the SDK runs.
    b.upgrade = JTNetStartRemoteUpgrade(b.conn, &b.upgrade_param);
    b.alarm_request = JTNetStartAlarmRequestInfo(b.conn, &b.alarm_request_param);
    b.alarm_param = JTNetStartAlarmParamInfo(b.conn, &b.alarm_param_param);
    b.talk = JTNetStartDualtalk(b.conn, &b.talk_param);
    b.play = JTNetStartRecordPlayV2(b.conn, &b.play_param);
    b.timing = JTNetStartTiming(b.conn, &b.timing_param);
    b.download = JTNetStartDownloadByTime(b.conn, &b.download_param);
    _JTNetHttpClientInfo_ http{};
    // The address is on the loopback, so the client needs no outside network; only its handle
    // matters here.
    http.url = "http://127.0.0.1:9/";
    http.callback = &ignore_http;
    b.http = JTNetStartHttpClient(&http);
    // A null handle here would make the later check of its stop pass with nothing to clear, so
    // each start must have worked.
    for (void* h : {b.upgrade, b.alarm_request, b.alarm_param, b.talk, b.play, b.timing, b.download, b.http})
        ASSERT_NE(h, nullptr);

    bool released = false;
    // The release gets the longer limit, 5 seconds against 1.5, and runs on a thread of its own as
    // well, so that a hang is reported as a failure and the calls below are not tried on an SDK
    // that is still stopping.
    ASSERT_TRUE(returns_in_time(s, {"JTNetRelease", [](Before&) { return JTNetRelease() == 0; }}, released, kRelease))
        << "the release waited on live handles";
    ASSERT_TRUE(released);

    // Takes the handle by reference and is called after the stop, so it sees the value the stop
    // left in the field.
    auto stopped = [](void*& h) { return h == nullptr; };
    // The order matters, as the rows run one after the other on the same state. Calls that use a
    // worker's handle come before the stop that clears it, and JTNetConnectionStop is last because
    // earlier rows still pass the connection's handle.
    const std::vector<Call> calls = {
        {"JTNetResetConnection", [](Before& b) { return JTNetResetConnection(b.conn) == 0; }},
        {"JTNetSetAutoReconect", [](Before& b) { return JTNetSetAutoReconect(b.conn, 1) == 0; }},
        {"JTNetSetEvenCheck", [](Before& b) { return JTNetSetEvenCheck(b.conn, "event") == -1; }},
        {"JTNetGetDevInfo", [](Before& b) { return JTNetGetDevInfo(b.conn, b.buffer, sizeof b.buffer) == 0; }},
        {"JTNetGetDevInfoEx", [](Before& b) { return JTNetGetDevInfoEx(b.conn, b.buffer, sizeof b.buffer) == 0; }},
        {"JTNetGetHttpDevInfo", [](Before& b) {
             auto i = zero<JTNetHttpDevInfo>();
             return JTNetGetHttpDevInfo(b.conn, &i, sizeof i) == 0;
         }},
        {"JTNetPTZControl", [](Before& b) { return JTNetPTZControl(b.conn, 1, b.buffer) == 0; }},
        {"JTNetSimpleCmd", [](Before& b) {
             auto p = zero<JTNetSimpleCmdParam>();
             return JTNetSimpleCmd(b.conn, &p) == 0;
         }},
        {"JTNetReqControl", [](Before& b) {
             auto p = zero<JTNetReqControlParam>();
             return JTNetReqControl(b.conn, &p) == 0;
         }},
        {"JTNetRemoteTest", [](Before& b) {
             auto p = zero<JTNetRemoteTestParam>();
             return JTNetRemoteTest(b.conn, &p) == 0;
         }},
        {"JTNetRemoteTestEx", [](Before& b) {
             auto p = zero<JTNetRemoteTestParam>();
             return JTNetRemoteTestEx(b.conn, &p) == 0;
         }},
        {"JTNetRemoteTestStopEx", [](Before& b) {
             // The function returns nothing, so the only check is that it comes back in time. The
             // 1 was not handed out by a start in this test; the other stops by number are called
             // in the same way.
             auto p = zero<JTNetRemoteTestParam>();
             JTNetRemoteTestStopEx(b.conn, &p, 1);
             return true;
         }},
        {"JTNetQueryOrDelPicture", [](Before& b) {
             auto p = zero<JTNetQueryOrDelPictureParam>();
             return JTNetQueryOrDelPicture(b.conn, &p) == 0;
         }},
        {"JTNetQueryOrDelPictureStop", [](Before& b) { JTNetQueryOrDelPictureStop(b.conn, 1); return true; }},
        {"JTNetQueryParam", [](Before& b) {
             auto p = zero<JTNetQueryParamParam>();
             return JTNetQueryParam(b.conn, &p) == 0;
         }},
        {"JTNetQueryParamEx", [](Before& b) {
             auto p = zero<JTNetQueryParamParamEx>();
             return JTNetQueryParamEx(b.conn, &p) == 0;
         }},
        {"JTNetQueryDefaultParam", [](Before& b) {
             auto p = zero<JTNetQueryParamParam>();
             return JTNetQueryDefaultParam(b.conn, &p, 211) == 0;
         }},
        {"JTNetQueryDefaultParamEx", [](Before& b) {
             auto p = zero<JTNetQueryParamParamEx>();
             return JTNetQueryDefaultParamEx(b.conn, &p, 211) == 0;
         }},
        {"JTNetQueryTemporaryParam", [](Before& b) {
             auto p = zero<JTNetQueryTemporaryParamParam>();
             return JTNetQueryTemporaryParam(b.conn, &p) == 0;
         }},
        {"JTNetQueryRecord", [](Before& b) {
             auto p = zero<JTNetQueryRecordParam>();
             return JTNetQueryRecord(b.conn, &p) == 0;
         }},
        {"JTNetQueryRecordEx", [](Before& b) {
             auto p = zero<JTNetQueryRecordParam>();
             return JTNetQueryRecordEx(b.conn, &p) == 0;
         }},
        {"JTNetNewQueryRecordEx", [](Before& b) {
             auto p = zero<JTNetQueryRecordParam>();
             return JTNetNewQueryRecordEx(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecord", [](Before& b) {
             // An asynchronous start must fail in its own return value, 0, rather than hand back a
             // number for a request that no thread would carry out.
             auto p = zero<JTNetQueryRecordParam>();
             return JTNetAsyncQueryRecord(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecordEx", [](Before& b) {
             auto p = zero<JTNetQueryRecordParam>();
             return JTNetAsyncQueryRecordEx(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecordStop", [](Before& b) { JTNetAsyncQueryRecordStop(b.conn, 1); return true; }},
        {"JTNetSetParam", [](Before& b) {
             auto p = zero<JTNetSetParamParam>();
             return JTNetSetParam(b.conn, &p) == 0;
         }},
        {"JTNetSetParamEx", [](Before& b) {
             auto p = zero<JTNetSetParamParamEx>();
             return JTNetSetParamEx(b.conn, &p) == 0;
         }},
        {"JTNetQueryParamJson", [](Before& b) {
             auto p = zero<JTNetParamJsonParam>();
             return JTNetQueryParamJson(b.conn, &p) == 0;
         }},
        {"JTNetSetParamJson", [](Before& b) {
             auto p = zero<JTNetParamJsonParam>();
             return JTNetSetParamJson(b.conn, &p) == 0;
         }},
        {"JTNetAsyncStartQueryParamJson", [](Before& b) {
             auto p = zero<JTNetParamJsonParam>();
             return JTNetAsyncStartQueryParamJson(b.conn, &p) == 0;
         }},
        {"JTNetAsyncStartSetParamJson", [](Before& b) {
             auto p = zero<JTNetParamJsonParam>();
             return JTNetAsyncStartSetParamJson(b.conn, &p) == 0;
         }},
        {"JTNetAsyncStopQueryParamJson", [](Before& b) { JTNetAsyncStopQueryParamJson(b.conn, 1); return true; }},
        {"JTNetAsyncStopSetParamJson", [](Before& b) { JTNetAsyncStopSetParamJson(b.conn, 1); return true; }},
        {"JTNetSyncQueryRecordFileByMonth", [](Before& b) {
             auto p = zero<JTNetQueryRecordFileByMonthParam>();
             return JTNetSyncQueryRecordFileByMonth(b.conn, &p) == 0;
         }},
        {"JTNetSyncQueryRecordFileByDay", [](Before& b) {
             auto p = zero<JTNetQueryRecordFileByDayParam>();
             p.result_form = 1;
             return JTNetSyncQueryRecordFileByDay(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecordFileByMonth", [](Before& b) {
             auto p = zero<JTNetQueryRecordFileByMonthParam>();
             return JTNetAsyncQueryRecordFileByMonth(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecordFileByDay", [](Before& b) {
             auto p = zero<JTNetQueryRecordFileByDayParam>();
             p.result_form = 1;
             return JTNetAsyncQueryRecordFileByDay(b.conn, &p) == 0;
         }},
        {"JTNetAsyncQueryRecordFileStop", [](Before& b) { JTNetAsyncQueryRecordFileStop(b.conn, 1); return true; }},
        {"JTNetAsyncQueryRecordFileByMonthV1", [](Before& b) {
             // The V1 forms return a handle instead of a number, so their failure is null where
             // the same queries above give 0.
             auto p = zero<JTNetQueryRecordFileByMonthParam>();
             return JTNetAsyncQueryRecordFileByMonthV1(b.conn, &p) == nullptr;
         }},
        {"JTNetAsyncQueryRecordFileByDayV1", [](Before& b) {
             auto p = zero<JTNetQueryRecordFileByDayParam>();
             p.result_form = 1;
             return JTNetAsyncQueryRecordFileByDayV1(b.conn, &p) == nullptr;
         }},
        {"JTNetStartPreview", [](Before& b) {
             auto p = zero<JTNetPreviewParam>();
             // JTNetPreviewParam is filled from the first bytes of the V1 block, which carries the
             // frame callback. This needs the V1 structure to be at least as large and to begin
             // with the same fields in the same layout.
             std::memcpy(&p, &b.preview_param, sizeof p);
             return JTNetStartPreview(b.conn, &p) == nullptr;
         }},
        {"JTNetStartPreviewV1", [](Before& b) { return JTNetStartPreviewV1(b.conn, &b.preview_param) == nullptr; }},
        {"JTNetStopPreview", [stopped](Before& b) { JTNetStopPreview(b.conn, &b.preview); return stopped(b.preview); }},
        {"JTNetCapture", [](Before& b) {
             auto p = zero<JTNetDevCaptureParam>();
             // The capture gets a usable path, so that an empty one is not what makes it fail.
             std::snprintf(p.path, sizeof p.path, "%s", (b.file_path + ".cap").c_str());
             return JTNetCapture(b.conn, &p) == 0;
         }},
        {"JTNetQueryLog", [](Before& b) {
             auto p = zero<JTNetQueryLogParam>();
             return JTNetQueryLog(b.conn, &p) == 0;
         }},
        {"JTNetExportBackupNew", [](Before& b) {
             auto p = zero<JTNetExportBackupParam>();
             return JTNetExportBackupNew(b.conn, &p) == 0;
         }},
        {"JTNetRemoteParamImportNew", [](Before& b) { return JTNetRemoteParamImportNew(b.conn, b.buffer) == 0; }},
        // Starts of the workers on the connection.
        {"JTNetStartRemoteUpgrade", [](Before& b) {
             // The block is the one that gave a handle before the release, so a null now is put
             // down to the release and not to the arguments. The same holds for the alarm, talk,
             // timing, time-range download and V2 playback starts.
             return JTNetStartRemoteUpgrade(b.conn, &b.upgrade_param) == nullptr;
         }},
        {"JTNetStartRemoteUpgradeEx", [](Before& b) {
             return JTNetStartRemoteUpgradeEx(b.conn, &b.upgrade_param) == nullptr;
         }},
        {"JTNetStartAlarmRequestInfo", [](Before& b) {
             return JTNetStartAlarmRequestInfo(b.conn, &b.alarm_request_param) == nullptr;
         }},
        {"JTNetStartAlarmParamInfo", [](Before& b) {
             return JTNetStartAlarmParamInfo(b.conn, &b.alarm_param_param) == nullptr;
         }},
        {"JTNetStartDualtalk", [](Before& b) { return JTNetStartDualtalk(b.conn, &b.talk_param) == nullptr; }},
        {"JTNetStartRecordPlay", [](Before& b) { return JTNetStartRecordPlay(b.conn, &b.play_param) == nullptr; }},
        {"JTNetStartRecordPlayEx", [](Before& b) { return JTNetStartRecordPlayEx(b.conn, &b.play_param) == nullptr; }},
        {"JTNetStartRecordPlayV2", [](Before& b) { return JTNetStartRecordPlayV2(b.conn, &b.play_param) == nullptr; }},
        {"JTNetStartTiming", [](Before& b) { return JTNetStartTiming(b.conn, &b.timing_param) == nullptr; }},
        {"JTNetStartDownloadByTime", [](Before& b) {
             return JTNetStartDownloadByTime(b.conn, &b.download_param) == nullptr;
         }},
        {"JTNetStartDownloadByFile", [](Before& b) {
             auto p = zero<JTNetDownloadByFileParam>();
             return JTNetStartDownloadByFile(b.conn, &p) == nullptr;
         }},
        {"JTNetStartGetPlaybackThumbnails", [](Before& b) {
             // Both thumbnail starts read the same block from the shared state, so it stays valid
             // if the first one outlasts its limit.
             return JTNetStartGetPlaybackThumbnails(b.conn, &b.thumbnails_param) == nullptr;
         }},
        {"JTNetStartGetChannelThumbnails", [](Before& b) {
             return JTNetStartGetChannelThumbnails(b.conn, &b.thumbnails_param) == nullptr;
         }},
        {"JTNetStartGetPicture", [](Before& b) { return JTNetStartGetPicture(b.conn, &b.picture_param) == nullptr; }},
        {"JTNetAsyncCapture", [](Before& b) { return JTNetAsyncCapture(b.conn, &b.async_capture_param) == nullptr; }},
        // The workers' own handles.
        {"JTNetSendAlarmParamJson", [](Before& b) {
             // The 2 is the length of the text "{}". The function has no result to check, so
             // coming back in time is the whole test.
             JTNetAlarmParamJson j{"{}", 2};
             JTNetSendAlarmParamJson(b.alarm_param, &j);
             return true;
         }},
        {"JTNetReqRecordData", [](Before& b) { JTNetReqRecordData(b.play); return true; }},
        {"JTNetSendDualtalkData", [](Before& b) { JTNetSendDualtalkData(b.talk, b.buffer); return true; }},
        {"JTNetPauseDownloadFile", [](Before& b) { JTNetPauseDownloadFile(&b.download); return true; }},
        {"JTNetResumeDownloadFile", [](Before& b) { JTNetResumeDownloadFile(&b.download); return true; }},
        // The stops free what the handles held and clear them.
        {"JTNetStopRemoteUpgrade", [stopped](Before& b) {
             // The handle still holds the value from before the release. The stop must return
             // without the I/O threads and leave null in the shared field.
             JTNetStopRemoteUpgrade(&b.upgrade);
             return stopped(b.upgrade);
         }},
        {"JTNetStopAlarmRequestInfo", [stopped](Before& b) {
             JTNetStopAlarmRequestInfo(&b.alarm_request);
             return stopped(b.alarm_request);
         }},
        {"JTNetStopAlarmParamInfo", [stopped](Before& b) {
             JTNetStopAlarmParamInfo(&b.alarm_param);
             return stopped(b.alarm_param);
         }},
        {"JTNetStopDualtalk", [stopped](Before& b) { JTNetStopDualtalk(&b.talk); return stopped(b.talk); }},
        {"JTNetStopRecordPlay", [stopped](Before& b) { JTNetStopRecordPlay(&b.play); return stopped(b.play); }},
        {"JTNetStopTiming", [stopped](Before& b) { JTNetStopTiming(&b.timing); return stopped(b.timing); }},
        {"JTNetStopDownloadFile", [stopped](Before& b) {
             JTNetStopDownloadFile(&b.download);
             return stopped(b.download);
         }},
        {"JTNetStopHttpClient", [stopped](Before& b) { JTNetStopHttpClient(&b.http); return stopped(b.http); }},
        {"JTNetConnectionStop", [stopped](Before& b) { JTNetConnectionStop(&b.conn); return stopped(b.conn); }},
    };
    for (const Call& call : calls) {
        bool failed = false;
        if (!returns_in_time(s, call, failed)) {
            // A call that hangs is reported by name and the loop goes on, so one run can show
            // several failures. Its thread keeps running and still shares the state with the rows
            // after it.
            ADD_FAILURE() << call.name << " did not return";
            continue;
        }
        EXPECT_TRUE(failed) << call.name << " did not give its failure";
    }
}

}  // namespace
