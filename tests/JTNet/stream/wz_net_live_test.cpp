// Live preview and talk through the wz_net_ API against devsim's JSON media stream device on
// loopback: every frame arrives byte for byte in the order the device's manifest gives, with
// and without sealed payloads; drops and stalls are noticed and reopened; stops leave no callback
// behind; the handle functions' edges.
#include "bounded_wait.h"
#include "stream_fixture.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <future>

using namespace streamtest;
using namespace std::chrono_literals;

namespace {

// Fixture for preview and talk. A test sets up a simulated device with config() and host.add(),
// opens the stream with start() and a Recorder, waits on what the callbacks recorded, and ends
// with the stop and the check for late callbacks. The library is initialised once for each suite
// built on it; the fixture header's global environment shuts it down after the last test.
class WzNetLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wz::set_stream_second_ms(50);  // a 2-second tick lasts 100 ms
    }

    // extra is pasted in before the closing brace, so it must begin with a comma. Unless it says
    // "auto connect":false, a lost stream is opened again, and a test that waits for a final
    // "network closed" has to turn that off.
    std::string json(uint16_t port, const std::string& extra = "") const
    {
        return "{\"ip\":\"127.0.0.1\",\"media port\":" + std::to_string(port) + ",\"id\":\"stream-id-1\",\"key\":\"" +
               kKeyHex + "\",\"channel\":0" + extra + "}";
    }

    devsim::JsonMediaConfig config(rectest::Media video = rectest::Media::h264)
    {
        devsim::JsonMediaConfig c;
        c.key_hex = kKeyHex;
        c.frames = media_frames(video);
        return c;
    }

    // The Recorder goes in as the user pointer and the callbacks write to it from other threads,
    // so it must stay alive until the handle is stopped.
    void* start(Recorder& r, const std::string& text)
    {
        wz_net_stream_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r};
        return wz_net_start_preview(&p);
    }

    // Stops, then checks that nothing reaches the callbacks afterwards.
    void stop_and_check_quiet(void* h, Recorder& r)
    {
        EXPECT_EQ(0, wz_net_stop_preview(h));
        // Set only once the stop has returned: callbacks during the stop are allowed, later ones
        // are counted. Draining the contexts then runs whatever was queued, so a late callback has
        // happened before the count is read.
        r.closed = true;
        drain_io();
        EXPECT_EQ(0, r.after_close.load());
    }

    // As a member it outlives the locals of a test body. ScriptedPeer depends on that: its
    // destructor posts to this host's thread and waits for the answer.
    DeviceHost host;
};

// Reduces the status records to their "status" words in order of arrival, so a test can compare
// the whole sequence and catch an extra, missing or misplaced one. It locks the Recorder through
// status_list(), so the caller must not hold r.mu.
std::vector<std::string> status_words(Recorder& r)
{
    std::vector<std::string> out;
    for (auto& s : r.status_list()) {
        Json::Value v;
        Json::Reader().parse(s, v);
        out.push_back(v["status"].asString());
    }
    return out;
}

// One way for frames to travel. a01 is the seal limit given to the device: 0 leaves frames in
// clear, 64 seals the leading 64 bytes, 0x7FFFFFFF is beyond any frame here and so seals it whole.
// name becomes part of the test's name, so it is limited to letters, digits and underscores.
struct Road {
    const char* name;
    rectest::Media video;
    uint32_t a01;
    bool v1;
};

// WzNetLive already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class WzNetLiveRoads : public WzNetLive, public ::testing::WithParamInterface<Road> {};

}  // namespace

TEST_P(WzNetLiveRoads, PreviewReceivesEveryFrameByteForByte)
{
    const Road road = GetParam();
    auto cfg = config(road.video);
    if (cfg.frames.size() < 10)
        GTEST_SKIP() << "no test media for this codec";
    cfg.a01_limit = road.a01;
    cfg.v1 = road.v1;
    // The device closes after its last frame and the client is told not to reconnect, which makes
    // "network closed" the last status and a definite end to wait for.
    cfg.close_at_end = true;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    void* h = start(r, json(dev->port(), std::string(",\"auto connect\":false") + (road.v1 ? ",\"version\":\"v1\"" : "")));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return !x.statuses.empty() && x.statuses.back().find("network closed") != std::string::npos; }));
    const auto sent = manifest(cfg.frames, dev->sent());
    ASSERT_EQ(sent.size(), cfg.frames.size());
    {
        // The callbacks fill frames under this mutex. The block has to end before status_words()
        // and the stop: the mutex is not recursive, and a callback during the stop needs it as
        // well.
        std::lock_guard<std::mutex> lock(r.mu);
        ASSERT_EQ(r.frames.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            // The 40-byte frame head is compared first, so that a failure tells a damaged head
            // from a damaged payload.
            ASSERT_EQ(0, std::memcmp(r.frames[i].data(), sent[i].data(), 40)) << "head of frame " << i;
            ASSERT_EQ(r.frames[i], sent[i]) << "payload of frame " << i;
        }
        EXPECT_EQ(r.controls, 1);  // the first-frame notice
    }
    const std::vector<std::string> want = {"start open stream", "open stream success", "network frame arrieved",
                                           "network closed"};
    EXPECT_EQ(status_words(r), want);
    stop_and_check_quiet(h, r);
}

INSTANTIATE_TEST_SUITE_P(Roads, WzNetLiveRoads,
                         ::testing::Values(Road{"h264_clear", rectest::Media::h264, 0, false},
                                           Road{"h264_sealed_head", rectest::Media::h264, 64, false},
                                           Road{"h265_sealed_whole", rectest::Media::h265, 0x7FFFFFFF, false},
                                           Road{"h265_v1", rectest::Media::h265, 0, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WzNetLive, LoginAndOpenRequestCarryTheSessionValues)
{
    auto cfg = config();
    cfg.close_at_end = true;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    void* h = start(r, json(dev->port(), ",\"stream type\":\"sub stream\",\"auto connect\":false"));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return !x.statuses.empty() && x.statuses.back().find("network closed") != std::string::npos; }));
    stop_and_check_quiet(h, r);
    const auto got = dev->received();
    // The first message is the login and the second the open request; both are indexed below, so a
    // shorter list has to end the test here.
    ASSERT_GE(got.size(), 2u);
    Json::Value lh, lb, oh, ob;
    Json::Reader rd;
    ASSERT_TRUE(rd.parse(got[0].head, lh) && rd.parse(got[0].body, lb) && rd.parse(got[1].head, oh) && rd.parse(got[1].body, ob));
    EXPECT_EQ(lh["key_id"].asString(), "stream-id-1");
    EXPECT_FALSE(lh.isMember("session_id"));
    EXPECT_EQ(got[0].head.find("\n\t"), got[0].head.find('\n'));  // tab-indented, one member a line
    EXPECT_EQ(oh["msg_type"].asInt(), 1);
    // The test configures neither this session id nor the check id below, so the client can only
    // have learnt them from the device.
    EXPECT_EQ(oh["session_id"].asString(), "session-7");
    EXPECT_EQ(ob["check_id"].asString(), "check-9");
    EXPECT_EQ(ob["stream_mode"].asString(), "Substream");
    EXPECT_EQ(ob["channel"].asInt(), 0);
    // A first open has no position to go on from, so the member is absent and not sent as 0.
    EXPECT_FALSE(ob.isMember("index_time"));
    // One counter numbers the messages of a connection, and the open request comes directly after
    // the login.
    EXPECT_EQ(ob["seq"].asUInt(), lb["seq"].asUInt() + 1);
}

TEST_F(WzNetLive, DroppedStreamIsReopenedFromTheLastIndexTimeWithoutLossOrRepeat)
{
    auto cfg = config();
    // The device drops its first connection after 12 frames. Auto connect is left on, so the
    // client has to log in again by itself and ask for the rest.
    cfg.drop_first_after = 12;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    void* h = start(r, json(dev->port()));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= cfg.frames.size(); }));
    EXPECT_EQ(r.frames, manifest(cfg.frames, dev->sent()));
    EXPECT_EQ(r.frames.size(), cfg.frames.size());
    EXPECT_GE(dev->connections(), 2);
    EXPECT_GE(r.status_count("network closed"), 1);
    stop_and_check_quiet(h, r);
    // The second login resumes the session; its open request names the position reached.
    Json::Value head, body;
    int logins = 0;
    for (const auto& m : dev->received()) {
        Json::Value h2, b2;
        Json::Reader().parse(m.head, h2);
        Json::Reader().parse(m.body, b2);
        // The counter moves only on logins (type 10), thanks to the short circuit. An open request
        // (type 1) seen while it stands at 2 therefore belongs to the second connection.
        if (m.msg_type == 10 && ++logins == 2)
            head = h2;
        if (m.msg_type == 1 && logins == 2)
            body = b2;
    }
    EXPECT_EQ(head["session_id"].asString(), "session-7");
    // A resumed login names the session in place of the key id, the reverse of a first login.
    EXPECT_FALSE(head.isMember("key_id"));
    // Twelve frames were taken before the drop, and the position sent is 12. Too low a position
    // would bring repeats, too high a one a gap, and the comparison of frames above would show
    // either.
    EXPECT_EQ(body["index_time"].asUInt64(), 12u);
}

TEST_F(WzNetLive, StalledStreamTimesOutAndIsReopened)
{
    auto cfg = config();
    // The device falls silent after 8 frames but keeps the connection open, so no socket error
    // tells the client; its own time-out has to.
    cfg.stall_first_after = 8;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    const auto begin = std::chrono::steady_clock::now();
    void* h = start(r, json(dev->port()));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= cfg.frames.size(); }));
    // The silence is noticed by the read time-out: 16 to 32 protocol seconds (0.8 to 1.6 s here).
    const auto took = std::chrono::steady_clock::now() - begin;
    // One protocol second lasts 50 ms here, so 16 of them make 800 ms. The bound sits a little
    // lower to leave room for timer granularity, yet still catches a client that gives up early.
    EXPECT_GE(took, 700ms);
    EXPECT_EQ(r.frames, manifest(cfg.frames, dev->sent()));
    EXPECT_EQ(r.status_count("network closed"), 1);
    int heartbeats = 0;
    // Type 9 is the heartbeat. Several must have gone out although the stream was silent for a
    // while, so sending does not hang on receiving.
    for (const auto& m : dev->received())
        heartbeats += m.msg_type == 9;
    EXPECT_GE(heartbeats, 2);
    stop_and_check_quiet(h, r);
}

TEST_F(WzNetLive, FailedOpenReportsItsStatusThenClosed)
{
    auto cfg = config();
    cfg.open_result = 408;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    void* h = start(r, json(dev->port(), ",\"auto connect\":false"));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.statuses.size() >= 4; }));
    // A refused open gives two records: the general failure, then the text for the result code,
    // 408 being "no authority". The close comes last.
    const std::vector<std::string> want = {"start open stream", "open stream failed", "no authority", "network closed"};
    EXPECT_EQ(status_words(r), want);
    stop_and_check_quiet(h, r);
}

TEST_F(WzNetLive, StopInEveryPhaseReturnsAndLeavesNoCallback)
{
    // A listener that accepts and never answers: the client waits in its login.
    boost::asio::ip::tcp::acceptor mute(host.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto cfg = config();
    // With loop on the device does not run out of frames, so the stop in the streaming phase meets
    // a connection that is still busy.
    cfg.loop = true;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    struct Phase {
        const char* name;
        uint16_t port;
        size_t frames_first;
    } phases[] = {
        {"connecting to nobody", 1, 0},
        {"waiting for the login answer", mute.local_endpoint().port(), 0},
        {"streaming", dev->port(), 30},
    };
    for (const auto& ph : phases) {
        Recorder r;
        void* h = start(r, json(ph.port));
        ASSERT_NE(h, nullptr) << ph.name;
        // The first two phases get no frames, so there is nothing to wait for and the stop follows
        // the start at once.
        if (ph.frames_first) {
            ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= ph.frames_first; })) << ph.name;
        }
        stop_and_check_quiet(h, r);
        // Whether the close is reported depends on how far the client had come, so none and one
        // are both accepted; two would mean the same end was told twice.
        EXPECT_LE(r.status_count("network closed"), 1) << ph.name;
    }
}

// The codes tell the cases apart: -5 for a null or stale handle, -3 for session text that does not
// parse, -1 for pausing what is already paused. A start that cannot work returns null and leaves
// nothing to stop.
TEST_F(WzNetLive, HandleFunctionsRefuseNullStaleAndBadInput)
{
    EXPECT_EQ(-1, wz_net_search_device());
    EXPECT_EQ(-5, wz_net_stop_preview(nullptr));
    EXPECT_EQ(-5, wz_net_pause_preview(nullptr));
    EXPECT_EQ(-5, wz_net_resume_preview(nullptr, nullptr));
    EXPECT_EQ(-5, wz_net_update_session_info(nullptr, "{}"));
    EXPECT_EQ(-5, wz_net_stop_talk(nullptr));
    EXPECT_EQ(-5, wz_net_send_talk_data(nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, wz_net_start_preview(nullptr));
    Recorder r;
    EXPECT_EQ(nullptr, start(r, "not json"));
    wz_net_stream_param no_data{"{}", nullptr, nullptr, nullptr};
    EXPECT_EQ(nullptr, wz_net_start_preview(&no_data));

    auto cfg = config();
    cfg.loop = true;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    void* h = start(r, json(dev->port()));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.frames.size() >= 5; }));
    EXPECT_EQ(-3, wz_net_update_session_info(h, "{broken"));
    ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= 10; }));  // still running
    EXPECT_EQ(0, wz_net_pause_preview(h));
    EXPECT_EQ(-1, wz_net_pause_preview(h));
    const std::string text = json(dev->port());
    wz_net_stream_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r};
    // Taken after the pause has returned, so the five further frames awaited below must come from
    // the resumed stream.
    const size_t before = r.frame_count();
    EXPECT_EQ(0, wz_net_resume_preview(h, &p));
    ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= before + 5; }));
    EXPECT_EQ(0, wz_net_stop_preview(h));
    EXPECT_EQ(-5, wz_net_stop_preview(h));  // stale
    EXPECT_EQ(-5, wz_net_pause_preview(h));
    // The steps of stop_and_check_quiet() are written out because the handle is already stopped,
    // and that helper expects its own stop to return 0.
    r.closed = true;
    drain_io();
    EXPECT_EQ(0, r.after_close.load());
    int key_logins = 0, session_logins = 0;
    for (const auto& m : dev->received()) {
        if (m.msg_type != 10)
            continue;
        key_logins += m.head.find("key_id") != std::string::npos;
        session_logins += m.head.find("session_id") != std::string::npos;
    }
    // Start and resume make two logins. The first is by key, the second by session, which shows
    // that a pause keeps the session and a resume does not begin anew.
    EXPECT_EQ(key_logins, 1);
    EXPECT_EQ(session_logins, 1);
}

TEST_F(WzNetLive, ShortKeyFailsTheLoginBuildAndClosesTheStream)
{
    auto dev = host.add(config());
    ASSERT_TRUE(dev);
    Recorder r;
    // Cutting the key to 63 digits leaves 31 bytes. The start still returns a handle, since the
    // key is first needed when the login is built; the failure arrives as a status and the handle
    // has to be stopped as usual.
    const std::string text = "{\"ip\":\"127.0.0.1\",\"media port\":" + std::to_string(dev->port()) +
                             ",\"id\":\"stream-id-1\",\"key\":\"" + std::string(kKeyHex).substr(0, 63) +
                             "\",\"auto connect\":false}";
    void* h = start(r, text);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return !x.statuses.empty() && x.statuses.back().find("network closed") != std::string::npos; }));
    EXPECT_EQ(r.frame_count(), 0u);
    stop_and_check_quiet(h, r);
}

TEST(WzNetTags, AddressesAreMaskedInLogTags)
{
    // The first and last parts of the address stay and the middle becomes ***. With fewer than two
    // separators ("10.1", "host") there is no middle to hide, so the whole address turns into
    // null. The port is cut to 16 bits: 70000 - 65536 = 4464.
    struct C {
        const char* ip;
        int port;
        const char* tag;
    } cases[] = {{"192.168.1.20", 9000, "192***20_9000"}, {"", 9000, "null_9000"}, {"fe80::1", 80, "fe80***1_80"},
                 {"10.1", 80, "null_80"}, {"host", 70000, "null_4464"}};
    for (const auto& c : cases)
        EXPECT_EQ(wz::masked_address(c.ip, c.port), c.tag) << c.ip;
}

namespace {

struct TalkCase {
    const char* name;
    bool sealed;
};
class WzNetTalk : public WzNetLive, public ::testing::WithParamInterface<TalkCase> {};

}  // namespace

TEST_P(WzNetTalk, TalkSendsTheApplicationsAudioAndHandsBackTheEcho)
{
    const auto tc = GetParam();
    auto cfg = config();
    cfg.talk_encrypt = tc.sealed;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    const std::string text = json(dev->port(), ",\"analogy_channel\":true,\"speaker_channel\":true");
    wz_net_stream_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r};
    void* h = wz_net_start_talk_to_channel(&p);
    ASSERT_NE(h, nullptr);
    // The second status is the outcome of the open request. Waiting for it keeps the audio from
    // being sent before the session stands.
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.statuses.size() >= 2; }));
    auto audio = rectest::cut_frames(rectest::Media::g711a);
    ASSERT_GE(audio.size(), 20u);
    audio.resize(20);
    for (const auto& f : audio)
        ASSERT_EQ(0, wz_net_send_talk_data(h, f.bytes.data(), static_cast<int>(f.bytes.size())));
    ASSERT_TRUE(r.wait([&](Recorder& x) { return x.frames.size() >= audio.size(); }));
    {
        std::lock_guard<std::mutex> lock(r.mu);
        ASSERT_EQ(r.frames.size(), audio.size());
        for (size_t i = 0; i < audio.size(); ++i)
            EXPECT_EQ(r.frames[i], audio[i].bytes) << i;
    }
    EXPECT_EQ(0, wz_net_stop_talk(h));
    r.closed = true;
    drain_io();
    EXPECT_EQ(0, r.after_close.load());
    EXPECT_EQ(-5, wz_net_stop_talk(h));  // stale handle
    size_t talk_frames = 0;
    for (const auto& m : dev->received()) {
        Json::Value b;
        Json::Reader().parse(m.body, b);
        // Type 11 is the talk request. It carries the channel and analogy_channel, while
        // speaker_channel is left out although the parameters set it.
        if (m.msg_type == 11) {
            EXPECT_EQ(b["channel"].asInt(), 0);
            EXPECT_TRUE(b["analogy_channel"].asBool());
            EXPECT_FALSE(b.isMember("speaker_channel"));
        }
        if (m.msg_type != 8)
            continue;
        // Frames are matched by position, so this also checks their order. A sealed one is sealed
        // whole: 200 bytes would be announced as 228, a clear one as 0.
        const size_t n = audio[talk_frames].bytes.size();
        EXPECT_EQ(b["encrypt_length"].asUInt(), tc.sealed ? n + 28 : 0u);
        EXPECT_EQ(m.frame, audio[talk_frames].bytes);
        ++talk_frames;
    }
    EXPECT_EQ(talk_frames, audio.size());
}

INSTANTIATE_TEST_SUITE_P(Talk, WzNetTalk, ::testing::Values(TalkCase{"clear", false}, TalkCase{"sealed", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WzNetLive, TalkToTheDeviceNamesNoChannelAndABusyDeviceEndsTheSession)
{
    auto cfg = config();
    cfg.talk_result = 411;
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    const std::string text = json(dev->port(), ",\"analogy_channel\":true");
    wz_net_stream_param p{text.c_str(), &Recorder::on_status, &Recorder::on_data, &r};
    void* h = wz_net_start_talk_to_device(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return x.statuses.size() >= 4; }));
    const std::vector<std::string> want = {"start open stream", "open stream failed", "talk busy", "network closed"};
    EXPECT_EQ(status_words(r), want);
    EXPECT_EQ(0, wz_net_stop_talk(h));
    // Auto connect was not turned off, yet there is one connection: a refused talk is final and is
    // not tried again.
    EXPECT_EQ(dev->connections(), 1);
    for (const auto& m : dev->received()) {
        if (m.msg_type != 11)
            continue;
        Json::Value b;
        Json::Reader().parse(m.body, b);
        // JsonCpp returns member names sorted, so the list can be compared as it is. Neither the
        // channel nor analogy_channel from the parameters goes out when talking to the device
        // itself.
        EXPECT_EQ(b.getMemberNames(), (std::vector<std::string>{"check_id", "seq"}));
    }
}

namespace {

// A peer that writes a fixed byte string to the first client and keeps the connection open (or
// closes it after writing).
class ScriptedPeer {
public:
    // The acceptor is bound and listening once it is constructed, so port() can be used straight
    // away. It accepts one client only. The write refers to bytes_ without copying, which is why
    // the bytes are a member, and the handlers hold this, so the object must not go before they
    // are finished.
    ScriptedPeer(boost::asio::io_context& io, std::vector<uint8_t> bytes, bool close_after)
        : acc_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), sock_(io), bytes_(std::move(bytes)),
          close_(close_after)
    {
        acc_.async_accept(sock_, [this](const boost::system::error_code& ec) {
            if (ec)
                return;
            boost::asio::async_write(sock_, boost::asio::buffer(bytes_), [this](const boost::system::error_code& e, size_t) {
                if (!e && close_) {
                    boost::system::error_code ig;
                    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ig);
                }
            });
        });
    }
    // Closes on the peer's thread: handlers still queued then only see the abort.
    ~ScriptedPeer()
    {
        std::promise<void> done;
        boost::asio::post(acc_.get_executor(), [&] {
            boost::system::error_code ig;
            acc_.close(ig);
            sock_.close(ig);
            done.set_value();
        });
        // The posted handler holds references to done and to this object, so returning before it
        // has run would leave them dangling. That is why a time-out is a hard failure and not an
        // ordinary one.
        if (!testwait::within(done.get_future(), std::chrono::seconds(30)))
            testwait::fail_hard("the scripted peer's thread did not close it within 30 s");
    }
    uint16_t port() const { return acc_.local_endpoint().port(); }

private:
    boost::asio::ip::tcp::acceptor acc_;
    boost::asio::ip::tcp::socket sock_;
    std::vector<uint8_t> bytes_;
    bool close_;
};

Bytes head_bytes_for(uint32_t hs, uint32_t bs, uint32_t total)
{
    Bytes h(16);
    wznet::store_le32(h.data(), wz::msg::kMagic);
    wznet::store_le32(h.data() + 4, hs);
    wznet::store_le32(h.data() + 8, bs);
    wznet::store_le32(h.data() + 12, total);
    return h;
}

void append_msg(Bytes& out, const std::string& head, const std::string& body, const Bytes& payload = {})
{
    wz::buffer b;
    // The cipher is v1 with no key: the scripted messages go in clear, and the client has to be
    // started with "version":"v1" to read them. ASSERT needs a function returning void, hence the
    // out parameter.
    ASSERT_EQ(0, wz::msg::build(b, head, body, payload.empty() ? nullptr : payload.data(), payload.size(), 0,
                                {nullptr, true}));
    out.insert(out.end(), b.read_ptr(), b.read_ptr() + b.readable());
}

// The two answers a client needs before it accepts frames, login first and then open. They are
// written without reading its requests, so what a test appends is met as stream data.
Bytes opening()
{
    Bytes out;
    append_msg(out, "{\"msg_type\":10}", "{\"check_id\":\"c\",\"session_id\":\"s\"}");
    append_msg(out, "{\"msg_type\":1}", "{\"result\":200}");
    return out;
}

Bytes good_frame(uint32_t n)
{
    Bytes f(40 + n, 0x44);
    std::memcpy(f.data(), "WZFm", 4);
    f[4] = 'I';
    wznet::store_le32(f.data() + 12, n);
    return f;
}

}  // namespace

TEST_F(WzNetLive, BadMessagesEndTheConnectionWithoutReadingPastThem)
{
    // frames is how many good frames must be delivered before the bad part. Where close is false
    // the peer keeps the connection open, so the "network closed" awaited below can only come from
    // the client's own refusal.
    struct C {
        const char* name;
        std::function<void(Bytes&)> tail;
        size_t frames;
        bool close;
    } cases[] = {
        {"oversized message", [](Bytes& b) { auto h = head_bytes_for(5, 5, 0xFFFFF0); b.insert(b.end(), h.begin(), h.end()); }, 0, false},
        {"frame data size over the limit",
         [](Bytes& b) {
             Bytes f = good_frame(10);
             // Overwrites the true size of 10, so the frame claims more than the limit while the
             // message around it stays consistent. The refusal must come from the frame check and
             // not from the message head.
             wznet::store_le32(f.data() + 12, 0x1000001);
             append_msg(b, "{\"msg_type\":8}", "{\"encrypt_length\":0}", f);
         },
         0, false},
        {"frame shorter than 41 bytes",
         [](Bytes& b) { append_msg(b, "{\"msg_type\":8}", "{\"encrypt_length\":0}", Bytes(good_frame(0))); }, 0, false},
        {"sealed part past the payload",
         [](Bytes& b) { append_msg(b, "{\"msg_type\":8}", "{\"encrypt_length\":900}", good_frame(10)); }, 0, false},
        {"garbage after a frame",
         [](Bytes& b) {
             append_msg(b, "{\"msg_type\":8}", "{\"encrypt_length\":0}", good_frame(10));
             Bytes junk(40, 0);
             b.insert(b.end(), junk.begin(), junk.end());
         },
         1, false},
        {"truncated frame, then the peer closes",
         [](Bytes& b) {
             append_msg(b, "{\"msg_type\":8}", "{\"encrypt_length\":0}", good_frame(10));
             Bytes next;
             append_msg(next, "{\"msg_type\":8}", "{\"encrypt_length\":0}", good_frame(500));
             // 300 bytes are fewer than the 540 of the frame alone, so the message is cut inside
             // its payload. The frame before it must still be delivered, the partial one must not.
             b.insert(b.end(), next.begin(), next.begin() + 300);
         },
         1, true},
    };
    for (const auto& c : cases) {
        Bytes bytes = opening();
        c.tail(bytes);
        // A fresh peer for each case, as it serves a single client. For the same reason the client
        // must not reconnect: a second attempt would get no answer.
        ScriptedPeer peer(host.io(), bytes, c.close);
        Recorder r;
        void* h = start(r, json(peer.port(), ",\"version\":\"v1\",\"auto connect\":false"));
        ASSERT_NE(h, nullptr) << c.name;
        ASSERT_TRUE(r.wait([](Recorder& x) { return !x.statuses.empty() && x.statuses.back().find("network closed") != std::string::npos; }))
            << c.name;
        EXPECT_EQ(r.frame_count(), c.frames) << c.name;
        stop_and_check_quiet(h, r);
    }
}

TEST_F(WzNetLive, AWrongKeyNeverOpensTheStream)
{
    auto cfg = config();
    // 64 digits make a key of the right length, unlike the short-key test. The login is therefore
    // built and sent, and fails because the two sides' keys differ.
    cfg.key_hex = std::string(64, '7');
    auto dev = host.add(cfg);
    ASSERT_TRUE(dev);
    Recorder r;
    void* h = start(r, json(dev->port(), ",\"auto connect\":false"));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(r.wait([](Recorder& x) { return !x.statuses.empty() && x.statuses.back().find("network closed") != std::string::npos; }));
    EXPECT_EQ(r.frame_count(), 0u);
    EXPECT_EQ(r.status_count("open stream success"), 0);
    stop_and_check_quiet(h, r);
}
