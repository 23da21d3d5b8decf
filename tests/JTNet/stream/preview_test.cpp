// The live preview worker end to end. Private road: a connection through the flat API logs in to
// devsim's media session device, whose preview open streams ffmpeg-made frames in packs or in
// frame envelopes; every frame (the last one too) reaches every user byte for byte. HTTP API road:
// a logged-in connection view and a stream key the test hands out, the frames coming from the
// JSON media stream device; and the whole road through the flat API, the stream key fetched over
// the web API session. Sharing, late joining, refusals and stops.
#include "stream_fixture.h"

#include <DevConnection.h>
#include <DevPreview.h>
#include <JTNet.h>
#include <conn_http_or_https.h>
#include <conn_media_task.h>

#include <protocols/MediaSessionDevice.h>
#include <protocols/WebApiDevice.h>

#include <hl/handle_table.h>
#include <workers/reconnect_backoff.h>

#include <thread>

using namespace streamtest;
using namespace std::chrono_literals;

namespace {

// One preview user: the frames and codes it saw.
struct User {
    // Guards the four lists below. The callbacks fill them while the test thread reads them, so a
    // test takes this lock or goes through wait or count_code while callbacks may still come.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    // Kept in order of arrival, since several tests check which code follows which.
    std::vector<uint32_t> codes;
    std::vector<std::chrono::steady_clock::time_point> code_times;  // when each code came
    std::vector<std::string> texts;
    // Set by a test only after the stop call has returned. A callback that arrives during the stop
    // is therefore allowed, and one after it is counted in after_stop.
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};

    // A static function because the API takes a plain function pointer; the user pointer set in
    // param brings the User back. The stopped check comes before the lock, so a late call is
    // counted even while a test holds the lock.
    static void frame(const void* p, uint32_t len, void* u)
    {
        auto* x = static_cast<User*>(u);
        if (x->stopped)
            ++x->after_stop;
        std::lock_guard<std::mutex> lock(x->mu);
        // A call of length zero adds no frame, so frames.size() counts real frames only, but it
        // still wakes the waiters.
        if (len > 0)
            x->frames.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
        x->cv.notify_all();
    }
    // Code and time are appended under one lock, so codes[i] arrived at code_times[i]; the reopen
    // test relies on the matching indexes.
    static void status(uint32_t code, void* u)
    {
        auto* x = static_cast<User*>(u);
        if (x->stopped)
            ++x->after_stop;
        std::lock_guard<std::mutex> lock(x->mu);
        x->codes.push_back(code);
        x->code_times.push_back(std::chrono::steady_clock::now());
        x->cv.notify_all();
    }
    // Unlike frame and status, this one doesn't look at stopped, so after_stop says nothing about
    // late texts.
    static void text(const char* t, void* u)
    {
        auto* x = static_cast<User*>(u);
        std::lock_guard<std::mutex> lock(x->mu);
        x->texts.push_back(t);
        x->cv.notify_all();
    }
    // Builds a zeroed record with all three callbacks set. Two users that pass the same arguments
    // get records that differ only in the user pointer, which is what lets them share a worker.
    JTNetPreviewParamV1 param(uint8_t auto_reconnect, uint32_t channel = 0)
    {
        JTNetPreviewParamV1 p{};
        p.channel = channel;
        p.stream_type = 1;
        p.auto_reconnect = auto_reconnect;
        p.frame_callback = &User::frame;
        p.status_callback = &User::status;
        p.status_text_callback = &User::text;
        // The preview holds a bare pointer to this User, so the User has to stay alive until its
        // preview or the connection has been stopped.
        p.user = this;
        return p;
    }
    // The predicate runs with mu held, so it must read the lists directly: calling count_code from
    // it would lock mu a second time and hang. Returns false when the limit passes with the
    // predicate still false.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // Takes the lock itself, so it must not be called by code that already holds mu.
    size_t count_code(uint32_t c)
    {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), c));
    }
};

class Preview : public ::testing::Test {
protected:
    // These settings are process-wide, not per connection. The shortened times let streams end and
    // reopen within the tests' wait limits.
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wz::set_stream_second_ms(50);
        wznet::set_conn_tick_ms(40);
    }
    // Puts the connection tick back to one second, so test suites that run later in the same
    // process don't inherit the 40 ms tick.
    static void TearDownTestSuite() { wznet::set_conn_tick_ms(1000); }

    // Returns the connection handle without waiting for the login, so a preview started right
    // after it may get ahead of the login. The caller releases the handle with
    // JTNetConnectionStop.
    void* connect(uint16_t port)
    {
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = "admin";
        p.password = "123456";
        p.auto_reconnect = 1;
        return JTNetConnectionStartEx(&p);
    }

    // srp picks the login mode of the simulated device and sealed whether its live frames are
    // sealed. The frames are the same H.264 list for every call, so a test can call this again to
    // get the list it expects.
    devsim::MediaSessionConfig device(int srp, bool sealed = false)
    {
        devsim::MediaSessionConfig c;
        c.srp_mode = srp;
        c.live_frames = media_frames(rectest::Media::h264);
        c.live_sealed = sealed;
        return c;
    }

    // Media session devices.
    struct Media {
        // Keeps the devices for the length of the test; add can return null, so callers assert the
        // result before asking for the port.
        DeviceHost host;
        std::shared_ptr<devsim::MediaSessionDevice> add(devsim::MediaSessionConfig c)
        {
            return host.add<devsim::MediaSessionDevice>(std::move(c));
        }
    } media;
};

// Counts the preview opens the device has received: each open is one message with main 71. Tests
// use it to tell a shared worker (one open for two users) from separate workers or reopens.
size_t main71(const std::shared_ptr<devsim::MediaSessionDevice>& d)
{
    size_t n = 0;
    for (auto& m : d->received())
        n += m.main == 71;
    return n;
}

// One login mode and sealing choice for the private road. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct RoadCase {
    const char* name;
    int srp;
    bool sealed;
};
class PreviewPrivateRoads : public Preview, public ::testing::WithParamInterface<RoadCase> {};

}  // namespace

TEST_P(PreviewPrivateRoads, EveryFrameReachesEveryUserByteForByteTheLastOneToo)
{
    const auto road = GetParam();
    auto dev = media.add(device(road.srp, road.sealed));
    ASSERT_TRUE(dev);
    // Binding a member of the temporary config to a const reference keeps the whole config alive
    // until the test ends, so the list stays valid.
    const auto& frames = device(road.srp).live_frames;
    ASSERT_GT(frames.size(), 20u);
    ASSERT_EQ(frames.front()[4], 'I');
    void* conn = connect(dev->port());
    ASSERT_NE(conn, nullptr);
    User a, b;
    // Equal parameters with auto-reconnect off: both users should land on one worker, and the
    // stream should run once and end with 204 rather than reopen.
    const auto pa = a.param(0), pb = b.param(0);
    void* ha = JTNetStartPreviewV1(conn, &pa);
    void* hb = JTNetStartPreviewV1(conn, &pb);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    for (User* u : {&a, &b}) {
        // 204 reports the stream's close. Waiting for it rather than for a number of frames is
        // what shows that the last frame was delivered before the close.
        ASSERT_TRUE(u->wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) > 0; })) << road.name;
        std::lock_guard<std::mutex> lock(u->mu);
        // An ASSERT, because the loop below indexes u->frames up to the expected size and would
        // run past the end of a shorter list.
        ASSERT_EQ(u->frames.size(), frames.size()) << road.name;
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(u->frames[i], frames[i]) << road.name << " frame " << i;
        // 200 only when the worker started before the login.
        std::vector<uint32_t> codes = u->codes;
        // Whether 200 appears depends on whether the login or the worker was faster, so it is
        // taken out before the order is compared. The rest must be exactly 201, 202, 209, 204,
        // which also rules out a second pass.
        codes.erase(std::remove(codes.begin(), codes.end(), 200u), codes.end());
        EXPECT_EQ(codes, (std::vector<uint32_t>{201, 202, 209, 204})) << road.name;
    }
    EXPECT_EQ(main71(dev), 1u);  // one worker for both
    const auto req = dev->received();
    for (auto& m : req) {
        if (m.main != 71)
            continue;
        // The open's body is 12 bytes: the channel as a little-endian 32-bit number at 0, the
        // stream type at 4, and the user key as a little-endian number at 8. The size is asserted
        // first because the reads below go up to the last byte.
        ASSERT_EQ(m.body.size(), 12u);
        EXPECT_EQ(wznet::load_le32(m.body.data()), 0u);
        EXPECT_EQ(m.body[4], 1);                               // sub stream
        EXPECT_EQ(wznet::load_le32(m.body.data() + 8), 0x11223344u);  // the device's user key
    }
    // Stop takes the address of the handle and sets the caller's copy to null, which the check two
    // lines below confirms for ha.
    JTNetStopPreview(conn, &ha);
    JTNetStopPreview(conn, &hb);
    EXPECT_EQ(ha, nullptr);
    JTNetConnectionStop(&conn);
}

INSTANTIATE_TEST_SUITE_P(Modes, PreviewPrivateRoads,
                         ::testing::Values(RoadCase{"envelopes_sealed", 4, true}, RoadCase{"envelopes_clear", 4, false},
                                           RoadCase{"packs_after_ofb_login", 2, false},
                                           RoadCase{"packs_plain_login", 0, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Users a and b share a worker with auto-reconnect on, and c gets its own with it off. Stopping a
// must not disturb b's stream, not even across a reopen.
TEST_F(Preview, AStoppingUserLeavesTheOtherRunningAndDifferentParametersGetTheirOwnWorker)
{
    auto dev = media.add(device(4));
    ASSERT_TRUE(dev);
    void* conn = connect(dev->port());
    ASSERT_NE(conn, nullptr);
    User a, b, c;
    const auto pa = a.param(1), pb = b.param(1), pc = c.param(0);
    void* ha = JTNetStartPreviewV1(conn, &pa);
    void* hb = JTNetStartPreviewV1(conn, &pb);
    void* hc = JTNetStartPreviewV1(conn, &pc);  // differs only in auto-reconnect
    ASSERT_TRUE(ha && hb && hc);
    ASSERT_TRUE(b.wait([](User& x) { return x.frames.size() > 5; }));
    // The handle is stopped first and the flag set second. The other way round, a callback that
    // was still running when the stop began would count as a late one.
    JTNetStopPreview(conn, &ha);
    a.stopped = true;
    // Read under the lock, since b's stream is still adding frames. The wait that follows asks for
    // over 20 more frames and a second 204, so b must have gone through a reopen after a left.
    const size_t before = [&] { std::lock_guard<std::mutex> l(b.mu); return b.frames.size(); }();
    // The stream ends and is reopened: the remaining user gets the next pass's frames.
    ASSERT_TRUE(b.wait([&](User& x) { return x.frames.size() > before + 20 && std::count(x.codes.begin(), x.codes.end(), 204u) >= 2; }));
    EXPECT_EQ(a.after_stop.load(), 0);
    // c's worker runs a single pass, so one 204 is all it will see.
    ASSERT_TRUE(c.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) > 0; }));
    JTNetStopPreview(conn, &hb);
    b.stopped = true;
    JTNetStopPreview(conn, &hc);
    c.stopped = true;
    EXPECT_EQ(b.after_stop.load(), 0);
    // A lower bound only: the shared worker keeps reopening until b is stopped, so it may have
    // made more than two passes by then.
    EXPECT_GE(main71(dev), 3u);  // two passes of the shared worker, one of its own
    JTNetConnectionStop(&conn);
}

TEST_F(Preview, RefusedOpensReportTheirCodeThenTheFailure)
{
    // Pairs the device's answer to the open with the status code the user should get. Different
    // answers may share a code: both 408 and 50 come out as 309.
    struct C {
        uint16_t ack;
        uint32_t code;
    } cases[] = {{408, 309}, {50, 309}, {65, 208}, {68, 308}, {322, 306}, {409, 323}};
    for (const auto& c : cases) {
        auto cfg = device(4);
        // Makes the device answer the open with this number instead of starting the stream.
        cfg.live_refuse = c.ack;
        auto dev = media.add(cfg);
        ASSERT_TRUE(dev);
        void* conn = connect(dev->port());
        User u;
        const auto p = u.param(0);
        void* h = JTNetStartPreviewV1(conn, &p);
        // 203 is the failure that closes the sequence, so once it is there the code for the
        // refusal should be in the list too. With auto-reconnect off, one refusal is enough to get
        // it.
        ASSERT_TRUE(u.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 203u) > 0; })) << c.ack;
        {
            std::lock_guard<std::mutex> lock(u.mu);
            auto it = std::find(u.codes.begin(), u.codes.end(), c.code);
            ASSERT_NE(it, u.codes.end()) << c.ack;
            // The failure must come directly after the specific code: for 408 the list holds 309
            // and then 203, with nothing in between.
            EXPECT_EQ(*(it + 1), 203u) << c.ack;
            EXPECT_TRUE(u.frames.empty());
        }
        JTNetStopPreview(conn, &h);
        JTNetConnectionStop(&conn);
    }
}

TEST_F(Preview, StopWhileStreamingReturnsAfterTheWorkerEndedAndNothingFollows)
{
    auto cfg = device(0);
    auto dev = media.add(cfg);
    ASSERT_TRUE(dev);
    void* conn = connect(dev->port());
    User u;
    const auto p = u.param(1);
    void* h = JTNetStartPreviewV1(conn, &p);
    // A few frames are enough to know the stream is running, so the stop below hits a worker that
    // is busy receiving.
    ASSERT_TRUE(u.wait([](User& x) { return x.frames.size() > 3; }));
    JTNetStopPreview(conn, &h);
    u.stopped = true;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(u.after_stop.load(), 0);
    // A valid, non-null address that was never given out as a preview handle. The call has to
    // notice that by itself, without using what the pointer points to as a preview.
    void* stale = &u;
    JTNetStopPreview(conn, &stale);  // not a preview handle: nothing happens
    // A missing connection or a missing parameter record gives a null handle.
    EXPECT_EQ(nullptr, JTNetStartPreviewV1(nullptr, &p));
    EXPECT_EQ(nullptr, JTNetStartPreviewV1(conn, nullptr));
    JTNetConnectionStop(&conn);
    // Checked a second time after the connection is gone, to catch a callback that the
    // connection's own shutdown might set off.
    EXPECT_EQ(u.after_stop.load(), 0);
}

// A device that ends every stream soon after it opened: the preview reopens after waits of 20,
// 40, 80, ... ms (the shortened settings), each a new login of the preview socket, not at once.
TEST_F(Preview, ReopensAfterStreamsThatEndSoonWaitLongerEachTime)
{
    // Puts the settings back in its destructor, because a failing ASSERT leaves the test early and
    // would otherwise keep the short waits for every later test in the process.
    struct Settings {
        Settings() { wznet::set_backoff_settings({20, 640, 5000}); }
        ~Settings() { wznet::set_backoff_settings({}); }
    } settings;
    auto dev = media.add(device(4));
    ASSERT_TRUE(dev);
    void* conn = connect(dev->port());
    User u;
    const auto p = u.param(1);
    void* h = JTNetStartPreviewV1(conn, &p);
    // 202 marks the first successful open; the 600 ms are counted from here so that the time the
    // login takes doesn't eat into them.
    ASSERT_TRUE(u.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 202u) >= 1; }));
    // Within 600 ms of the first open the waits of 20, 40, 80, 160 and 320 ms allow five more.
    std::this_thread::sleep_for(600ms);
    // The first open plus five reopens. A worker that reopened at once would go well past six in
    // this time.
    EXPECT_LE(main71(dev), 6u);
    // Seven opens have six gaps between them, one for each entry in `least` below.
    ASSERT_TRUE(u.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 201u) >= 7; }));
    JTNetStopPreview(conn, &h);
    u.stopped = true;
    // Each wait runs from a stream's close (204) to the next open (201).
    std::vector<long> waits;
    {
        std::lock_guard<std::mutex> lock(u.mu);
        // Written as i + 1 < size so that an empty list ends the loop at once instead of wrapping
        // size() - 1 around; a 204 in last place has no open after it anyway.
        for (size_t i = 0; i + 1 < u.codes.size(); ++i) {
            if (u.codes[i] != 204)
                continue;
            // Looks ahead to the next 201 and stops there, so each close yields at most one wait
            // and other codes in between are passed over. A final close without a reopen adds
            // nothing.
            for (size_t k = i + 1; k < u.codes.size(); ++k) {
                if (u.codes[k] == 201) {
                    waits.push_back(static_cast<long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(u.code_times[k] - u.code_times[i]).count()));
                    break;
                }
            }
        }
    }
    ASSERT_GE(waits.size(), 6u);
    const long least[] = {20, 40, 80, 160, 320, 640};
    // Only lower bounds are checked, at three quarters of the nominal wait: 20 ms must show at
    // least 15 and 640 ms at least 480. Upper bounds would make the test fail on a slow machine.
    for (size_t i = 0; i < 6; ++i)
        // Status reports reach the test a little late, so an observed wait can look shorter.
        EXPECT_GE(waits[i], least[i] * 3 / 4) << "wait " << i;
    JTNetConnectionStop(&conn);
    EXPECT_EQ(u.after_stop.load(), 0);
}

// A connection stopped while its previews still stream ends them: no callback after the stop
// returns, the device gets no further open, and the connection is freed (the workers no longer
// hold it).
TEST_F(Preview, StoppingTheConnectionEndsItsPreviewsAndFreesIt)
{
    auto dev = media.add(device(0));
    ASSERT_TRUE(dev);
    void* conn = connect(dev->port());
    // Only a weak pointer is kept, so the test itself doesn't hold the connection and expired()
    // tells when the last real owner has let go. It has to be taken now, while the handle can
    // still be looked up.
    std::weak_ptr<wznet::DevConnection> held = hl::handle_table<wznet::DevConnection>::instance().find(conn);
    ASSERT_FALSE(held.expired());
    User a, b;
    const auto pa = a.param(1);
    // Channel 1 against a's channel 0, so the parameters differ and the stop has to end more than
    // one preview.
    const auto pb = b.param(1, 1);
    void* ha = JTNetStartPreviewV1(conn, &pa);
    void* hb = JTNetStartPreviewV1(conn, &pb);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    ASSERT_TRUE(a.wait([](User& x) { return x.frames.size() > 3; }));
    ASSERT_TRUE(b.wait([](User& x) { return x.frames.size() > 3; }));

    // The previews are deliberately not stopped first: ending them is the connection's job here.
    JTNetConnectionStop(&conn);
    a.stopped = true;
    b.stopped = true;
    EXPECT_EQ(conn, nullptr);
    // Taken after the stop has returned, and compared again once the connection has been freed: a
    // worker that went on to reopen would raise the count.
    const size_t opens = main71(dev);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 seconds, because the last owner may let go of the connection a little
    // after the stop returns.
    while (!held.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held.expired()) << "the stopped connection is still held";
    EXPECT_EQ(main71(dev), opens);
    EXPECT_EQ(a.after_stop.load(), 0);
    EXPECT_EQ(b.after_stop.load(), 0);
    // The handles died with the connection: stopping them now is harmless.
    JTNetStopPreview(conn, &ha);
    // conn is already null at this point, and the stop still clears the caller's preview handle.
    EXPECT_EQ(ha, nullptr);
}

TEST_F(Preview, ShortRecordUsersGetFramesAndCodesThroughItsFirst56Bytes)
{
    auto dev = media.add(device(4));
    ASSERT_TRUE(dev);
    void* conn = connect(dev->port());
    User u;
    const auto full = u.param(0);
    JTNetPreviewParam shortp;
    // Copies just the leading part of the longer record, which works because both records share
    // their layout up to that size. The frame and status callbacks and the user pointer fall
    // within it; the text callback doesn't.
    std::memcpy(&shortp, &full, sizeof shortp);
    void* h = JTNetStartPreview(conn, &shortp);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(u.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) > 0; }));
    EXPECT_EQ(u.frames.size(), device(4).live_frames.size());
    EXPECT_TRUE(u.texts.empty());  // the short record has no text callback
    JTNetStopPreview(conn, &h);
    JTNetConnectionStop(&conn);
}

namespace {

// A connection logged in over the HTTP API, as the worker sees it.
class HttpConn : public wznet::preview_conn {
public:
    // The worker receives the address of ev_ through login_event, so the event has to exist for as
    // long as the object does: created here, destroyed in the destructor.
    explicit HttpConn(uint16_t port) : port_(port)
    {
        wz_event_create(&ev_, 1, 1);
    }
    ~HttpConn() override { wz_event_destroy(&ev_); }
    wz_event* login_event() override { return &ev_; }
    bool media_protocol() override { return false; }
    std::string address() override { return "127.0.0.1"; }
    int port() override { return port_; }
    uint32_t user_key() override { return 0; }
    uint8_t worker_msg_mode() override { return 0; }
    int protection_mode() override { return 0; }
    bool login_type_24() override { return false; }
    std::string log_tag() override { return "127***1_http"; }
    std::string login_user() const override { return "admin"; }
    std::string login_password() const override { return ""; }
    int remembered_protection_mode() const override { return 0; }
    // Reports to the connection are dropped; this test looks only at what the users receive.
    void report_to_conn(uint32_t, void*) override {}
    // Ignores the fetch object it is given and asks key_ instead, so no web API is involved. With
    // no key_ set it returns false, which means no key.
    bool stream_key(wznet::GetPrivateKey&, uint32_t channel, wznet::preview_stream_key& out) override
    {
        return key_ && key_(channel, out);
    }
    // The stream key this connection hands out.
    std::function<bool(uint32_t, wznet::preview_stream_key&)> key_;

private:
    wz_event ev_{};
    uint16_t port_;
};

}  // namespace

TEST_F(Preview, HttpApiRoadCarriesTheJsonStreamToEveryUser)
{
    DeviceHost host;
    devsim::JsonMediaConfig cfg;
    cfg.key_hex = kKeyHex;
    cfg.frames = media_frames(rectest::Media::h265);
    // A handful of frames or none means the H.265 media couldn't be provided, so the test is
    // skipped rather than failed.
    if (cfg.frames.size() < 10)
        GTEST_SKIP() << "no H.265 test media";
    cfg.a01_limit = 128;
    // The device closes the connection after the last frame, which produces the 204 and the
    // "network closed" text awaited below.
    cfg.close_at_end = true;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    // Atomic because the fetch may run on a thread other than the test's. It is declared before
    // conn, whose key_ refers to it, so it outlives the connection.
    std::atomic<int> fetches{0};
    auto conn = std::make_shared<HttpConn>(dev->port());
    conn->key_ = [&](uint32_t channel, wznet::preview_stream_key& k) {
        EXPECT_EQ(channel, 2u);
        ++fetches;
        k.id = "stream-id-1";
        k.key = kKeyHex;
        return true;
    };
    {
        auto worker = std::make_shared<wznet::DevPreview>(conn);
        wznet::DevPreview& w = *worker;
        User a, b;
        // Both ask for channel 2 with auto-reconnect off; the key function checks that this
        // channel number arrives unchanged.
        const auto pa = a.param(0, 2), pb = b.param(0, 2);
        void* ha = w.Start(pa);
        void* hb = w.Start(pb);
        ASSERT_TRUE(ha && hb);
        for (User* u : {&a, &b}) {
            ASSERT_TRUE(u->wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) > 0; }));
            std::lock_guard<std::mutex> lock(u->mu);
            // The expected list is built from the device's own record of what it sent, and the
            // size check after it makes sure that this record covers every source frame.
            EXPECT_EQ(u->frames, manifest(cfg.frames, dev->sent()));
            EXPECT_EQ(u->frames.size(), cfg.frames.size());
            // An ASSERT, because back() on an empty list is undefined.
            ASSERT_FALSE(u->texts.empty());
            EXPECT_NE(u->texts.back().find("network closed"), std::string::npos);
            EXPECT_NE(u->texts.back().find("\"session_index\":1"), std::string::npos);
        }
        // The result tells whether anyone is left: stopping a still leaves b, so it is removed;
        // stopping b empties the worker, so it is removed_last.
        EXPECT_EQ(w.Stop(ha), wznet::DevPreview::stop_result::removed);
        EXPECT_EQ(w.Stop(hb), wznet::DevPreview::stop_result::removed_last);
        a.stopped = b.stopped = true;
        // Lets pending I/O work finish before the check, so a callback still queued at the stop
        // has its chance to run and be counted.
        drain_io();
        EXPECT_EQ(a.after_stop.load() + b.after_stop.load(), 0);
    }
    // Two users, one key fetch: the key belongs to the worker, not to the user.
    EXPECT_EQ(fetches.load(), 1);
    const auto got = dev->received();
    ASSERT_GE(got.size(), 2u);
    // got[1] is the message after the login, the open itself; stream_type 1 from param turns up in
    // it as "Substream". The size check above keeps the index in range.
    EXPECT_NE(got[1].body.find("\"stream_mode\" : \"Substream\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The HTTP API road end to end: a connection logged in through the flat API to devsim's web API
// device, whose web port also carries the JSON media stream (handed to the media device); the
// worker fetches its stream key over the session and opens the protected stream with it.

namespace {

class HttpPreview : public Preview {
protected:
    // This hides the base class's function of the same name, and googletest calls only the one it
    // finds here, so the base version has to be called explicitly or the preview timings would
    // stay long.
    static void SetUpTestSuite()
    {
        Preview::SetUpTestSuite();
        wznet::set_http_conn_timing_ms(3000, 4000, 100);
    }
    static void TearDownTestSuite()
    {
        wznet::set_http_conn_timing_ms(0, 0, 0);
        Preview::TearDownTestSuite();
    }

    // A web API device whose port also serves `media`.
    std::shared_ptr<devsim::WebApiDevice> web_with(const std::shared_ptr<devsim::JsonMediaDevice>& media)
    {
        // The lambda given to share_port holds the media device by shared pointer, so the device
        // stays alive for as long as the web device may hand sockets over to it. If the web device
        // couldn't start, the result is null and nothing is shared.
        auto web = host.add<devsim::WebApiDevice, devsim::WebApiConfig>(devsim::WebApiConfig{});
        if (web)
            web->share_port([media](boost::asio::ip::tcp::socket s) { media->adopt(std::move(s)); });
        return web;
    }
    devsim::JsonMediaConfig stream()
    {
        devsim::JsonMediaConfig cfg;
        cfg.key_hex = kKeyHex;
        cfg.frames = media_frames(rectest::Media::h264);
        cfg.a01_limit = 128;  // the leading part of every frame sealed with the stream key
        cfg.close_at_end = true;
        return cfg;
    }
    // Answers with two entries although the worker asks for one. The second has a different id and
    // a key of another length, so using the wrong entry would show up in the login and in the
    // frames.
    static std::string key_answer(const std::string& key)
    {
        return R"({"id_keys":[{"id":"stream-id-1","key":")" + key + R"("},{"id":"second","key":"00"}]})";
    }

    // Collects the login codes of a connection. The connection gets its address as user data, so
    // it is a member of the fixture and outlives the test body.
    struct Login {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<uint32_t> codes;
        static void status(uint32_t code, void*, void* user)
        {
            auto* l = static_cast<Login*>(user);
            std::lock_guard<std::mutex> lock(l->mu);
            l->codes.push_back(code);
            l->cv.notify_all();
        }
        // Passes the code on to status, so codes from both callbacks end up in one list and wait
        // doesn't care which of them reported it.
        static void http(uint32_t code, const char*, const char*, void* user) { status(code, nullptr, user); }
        bool wait(uint32_t code)
        {
            std::unique_lock<std::mutex> lock(mu);
            return cv.wait_for(lock, 20s, [&] { return std::count(codes.begin(), codes.end(), code) > 0; });
        }
    } login;

    void* connect_http(uint16_t port)
    {
        JTNetConnectionParamV1 p;
        // Clears the whole record first, so every field not set below reads as zero or null.
        std::memset(&p, 0, sizeof p);
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = "admin";
        p.password = "123456";
        p.user_data = &login;
        p.auto_reconnect = 1;
        p.protocol = 2;
        p.has_real_protocol = 1;
        p.status_callback_ex = &Login::status;
        p.http_callback = &Login::http;
        return JTNetConnectionStartV1(&p);
    }

    // Filters the web device's log down to the key fetches, leaving out the requests made for the
    // login. Returns copies, so the result doesn't grow while a test examines it.
    static std::vector<devsim::WebApiRequest> key_requests(const std::shared_ptr<devsim::WebApiDevice>& web)
    {
        std::vector<devsim::WebApiRequest> out;
        for (auto& r : web->requests())
            if (r.target == "/API/Web/Get_Private_Key")
                out.push_back(r);
        return out;
    }

    DeviceHost host;
};

}  // namespace

TEST_F(HttpPreview, StreamKeyComesFromTheSessionAndOpensTheProtectedStream)
{
    auto media = host.add(stream());
    ASSERT_TRUE(media);
    auto web = web_with(media);
    ASSERT_TRUE(web);
    // Set before the connection starts, so even the first fetch finds the answer in place.
    web->set_answer("/API/Web/Get_Private_Key", 200, key_answer(kKeyHex));
    void* conn = connect_http(web->port());
    ASSERT_NE(conn, nullptr);
    // The key is fetched over the logged-in session, so the previews start only after code 151 has
    // arrived.
    ASSERT_TRUE(login.wait(151));

    User a, b;
    const auto pa = a.param(0, 1), pb = b.param(0, 1);
    void* ha = JTNetStartPreviewV1(conn, &pa);
    void* hb = JTNetStartPreviewV1(conn, &pb);
    ASSERT_TRUE(ha && hb);
    const auto& frames = stream().frames;
    for (User* u : {&a, &b}) {
        ASSERT_TRUE(u->wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) > 0; }));
        std::lock_guard<std::mutex> lock(u->mu);
        EXPECT_EQ(u->frames, manifest(frames, media->sent()));
        EXPECT_EQ(u->frames.size(), frames.size());
    }
    JTNetStopPreview(conn, &ha);
    JTNetStopPreview(conn, &hb);
    a.stopped = b.stopped = true;

    // One fetch for the shared worker, on the live session, asking for one key.
    const auto asked = key_requests(web);
    // Exactly one request for two users; the ASSERT also protects the asked[0] reads below.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].session_valid);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].body, R"({"number":1})");
    // The media side was logged in to with the first id of the answer, on the web port.
    const auto got = media->received();
    ASSERT_GE(got.size(), 2u);
    // The first message is the login and must name the first id of the answer; the second is the
    // open and must carry the channel both users asked for.
    EXPECT_NE(got[0].head.find("\"stream-id-1\""), std::string::npos) << got[0].head;
    EXPECT_NE(got[1].body.find("\"channel\" : 1"), std::string::npos) << got[1].body;
    JTNetConnectionStop(&conn);
    drain_io();
    EXPECT_EQ(a.after_stop.load() + b.after_stop.load(), 0);
}

// One way for the key fetch to go wrong. An empty body isn't the same as a null one: "not_found"
// sends an empty body and counts as a refused fetch, while null asks for a proper answer with a
// key that doesn't fit.
struct KeyCase {
    const char* name;
    int status;
    const char* body;  // null: the answer with a wrong key
};

class HttpPreviewKeys : public HttpPreview, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HttpPreviewKeys, NoUsableKeyNoFrameAndTheFetchIsNotHammered)
{
    const KeyCase& c = GetParam();
    auto media = host.add(stream());
    ASSERT_TRUE(media);
    auto web = web_with(media);
    ASSERT_TRUE(web);
    // 64 hex digits, 32 bytes in all: well formed, so the fetch itself succeeds and the mismatch
    // shows only at the media device.
    const std::string wrong(64, 'e');
    web->set_answer("/API/Web/Get_Private_Key", c.status, c.body ? c.body : key_answer(wrong));
    void* conn = connect_http(web->port());
    ASSERT_TRUE(login.wait(151));
    User u;
    const auto p = u.param(1);  // auto-reconnect: the worker keeps trying
    void* h = JTNetStartPreviewV1(conn, &p);
    ASSERT_NE(h, nullptr);
    // Two closes mean that the worker has failed, paused and tried again, so the request count
    // below covers at least one retry.
    ASSERT_TRUE(u.wait([](User& x) { return std::count(x.codes.begin(), x.codes.end(), 204u) >= 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    JTNetStopPreview(conn, &h);
    u.stopped = true;
    // The worker is likely to be in its pause when the stop comes; the limit checks that the stop
    // doesn't sit through a long one.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    {
        std::lock_guard<std::mutex> lock(u.mu);
        EXPECT_TRUE(u.frames.empty()) << c.name;
    }
    // Left out for the wrong key, because there the worker does have a key and rightly goes on to
    // the media device. In the other cases it must never connect there at all.
    if (c.body) {
        // Refused fetches are retried after a pause, not in a tight loop.
        EXPECT_LE(key_requests(web).size(), 6u) << c.name;
        EXPECT_EQ(media->connections(), 0) << c.name;
    }
    JTNetConnectionStop(&conn);
    drain_io();
    EXPECT_EQ(u.after_stop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpPreviewKeys,
    ::testing::Values(KeyCase{"not_found", 404, ""}, KeyCase{"empty_list", 200, R"({"id_keys":[]})"},
                      KeyCase{"no_key", 200, R"({"id_keys":[{"id":"stream-id-1"}]})"},
                      KeyCase{"not_json", 200, "<html>"}, KeyCase{"wrong_key", 200, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(HttpPreview, StopDuringAPendingKeyFetchReturnsAtOnce)
{
    auto media = host.add(stream());
    ASSERT_TRUE(media);
    devsim::WebApiConfig cfg;
    // The web device takes the key request but holds back its answer, which keeps the fetch
    // pending for as long as the test needs.
    cfg.stall_target = "/API/Web/Get_Private_Key";
    auto web = host.add<devsim::WebApiDevice, devsim::WebApiConfig>(cfg);
    ASSERT_TRUE(web);
    void* conn = connect_http(web->port());
    ASSERT_TRUE(login.wait(151));
    User u;
    const auto p = u.param(1);
    void* h = JTNetStartPreviewV1(conn, &p);
    ASSERT_NE(h, nullptr);
    // Waits up to 5 seconds (500 times 10 ms) for the request to reach the device, so that the
    // stop really falls inside a running fetch and not before it.
    for (int i = 0; i < 500 && key_requests(web).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(key_requests(web).size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    JTNetStopPreview(conn, &h);
    u.stopped = true;
    // Well inside the client's 15-second answer limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
    JTNetConnectionStop(&conn);
    drain_io();
    EXPECT_EQ(u.after_stop.load(), 0);
    // Without a key the worker had no reason to go to the media device, and the stop mustn't cause
    // it to.
    EXPECT_EQ(media->connections(), 0);
}
