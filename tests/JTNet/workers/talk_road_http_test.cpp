// The two-way talk worker on a connection logged in over the HTTP API: it fetches the stream key,
// runs a talk client of the JSON media stream protocol on the device's one port (devsim's web API
// and its media side behind a shared port), takes the caller's audio once the device's own audio
// flows, hands the device's frames back, and ends in 350 when the session closes.
#include "http_login_bed.h"

#include "workers/DevDualtalkWrapper.h"

#include "protocols/JsonMediaDevice.h"
#include "protocols/PictureDevice.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>

// Its own namespace: the helpers below share names with other test files of the program.
namespace talk_road_http_test {

using namespace httpbed;

namespace {

const char* kKeyHex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

std::vector<std::vector<uint8_t>> audio(uint32_t first, size_t n)
{
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = first; i < first + n; ++i) {
        std::vector<uint8_t> payload(320);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<uint8_t>(i * 7 + k);
        out.push_back(devsim::PictureDevice::frame_of('A', 1, i, 1765000000000000ull + i * 40000ull, payload));
    }
    return out;
}

// What the talk handed to its caller.
struct Talker : WorkerSink<Talker> {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> texts;

    static void data(const void* p, uint32_t len, void* user)
    {
        auto* s = static_cast<Talker*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->frames.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
        s->note();
    }
    static void text(const char* json, void* user)
    {
        auto* s = static_cast<Talker*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->texts.emplace_back(json);
        s->note();
    }
    bool has_text(const std::string& word) const
    {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(word) != std::string::npos; });
    }
};

// Stops a talk still running when a test leaves early, before its sink goes.
class TalkStop {
public:
    explicit TalkStop(void*& talk) : talk_(talk) {}
    ~TalkStop()
    {
        if (talk_)
            JTNetStopDualtalk(&talk_);
    }
    TalkStop(const TalkStop&) = delete;
    TalkStop& operator=(const TalkStop&) = delete;

private:
    void*& talk_;
};

class HttpTalk : public HttpLogin {
protected:
    void TearDown() override { stop_shared(h_, media_); }
    void serve(devsim::JsonMediaConfig c)
    {
        c.id = "talk-id-1";
        c.key_hex = kKeyHex;
        media_ = std::make_shared<devsim::JsonMediaDevice>(host.io(), c);
        ASSERT_TRUE(media_->start("127.0.0.1", 0));
        h_ = login_shared(c.id, kKeyHex, media_);
        ASSERT_NE(h_, nullptr);
        web_ = shared_web;
    }
    // The body of every message of this type the device took, in order.
    std::vector<Json::Value> bodies(uint32_t type) const
    {
        std::vector<Json::Value> out;
        for (const auto& m : media_->received()) {
            Json::Value b;
            if (m.msg_type == type && Json::Reader().parse(m.body, b))
                out.push_back(b);
        }
        return out;
    }

    std::shared_ptr<WebApiDevice> web_;
    std::shared_ptr<devsim::JsonMediaDevice> media_;
    void* h_ = nullptr;
};

TEST_F(HttpTalk, AudioGoesOutOnceTheDevicesAudioFlowsAndEveryFrameComesBack)
{
    devsim::JsonMediaConfig c;
    const auto greeting = audio(1, 3);
    c.talk_frames = greeting;
    serve(c);
    Talker t;
    JTNetDualtalkParam p{};
    p.data_callback = &Talker::data;
    p.user = &t;
    p.new_protocol = 1;
    p.full_duplex = 1;
    p.channel = 1;
    p.status_callback = &Talker::status;
    p.http_status_callback = &Talker::text;
    void* talk = JTNetStartDualtalk(h_, &p);
    const TalkStop stop_talk(talk);
    ASSERT_NE(talk, nullptr);
    ASSERT_TRUE(t.wait([&](Talker& x) { return x.frames.size() >= greeting.size() && x.has_text("network frame arrieved"); }));
    const auto mine = audio(100, 10);
    for (const auto& f : mine)
        JTNetSendDualtalkData(talk, f.data());
    // The device echoes what it took: everything the caller sent, in order, comes back.
    ASSERT_TRUE(t.wait([&](Talker& x) { return x.frames.size() >= greeting.size() + mine.size(); }));
    {
        std::lock_guard<std::mutex> lock(t.mu);
        std::vector<std::vector<uint8_t>> want = greeting;
        want.insert(want.end(), mine.begin(), mine.end());
        EXPECT_TRUE(t.frames == want);
        EXPECT_TRUE(t.codes.empty());
    }
    std::vector<std::vector<uint8_t>> took;
    for (const auto& m : media_->received())
        if (m.msg_type == 8)
            took.push_back(m.frame);
    EXPECT_TRUE(took == mine);
    const auto opens = bodies(11);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["channel"].asInt(), 1);
    EXPECT_FALSE(opens[0].isMember("analogy_channel"));
    EXPECT_EQ(web_->count("/API/Web/Get_Private_Key"), 1);

    t.stopped = true;
    JTNetStopDualtalk(&talk);
    EXPECT_EQ(talk, nullptr);
    EXPECT_EQ(t.after_stop.load(), 0);
    std::lock_guard<std::mutex> lock(t.mu);
    EXPECT_TRUE(t.codes.empty());  // the stop's own end is not reported back
}

TEST_F(HttpTalk, TheOldFormTalksToTheDeviceAndADroppedSessionEndsInClosed)
{
    devsim::JsonMediaConfig c;
    c.talk_frames = audio(1, 1);
    serve(c);
    Talker t;
    JTNetDualtalkParam p{};
    p.data_callback = &Talker::data;
    p.user = &t;
    p.channel = 3;
    p.status_callback = &Talker::status;
    void* talk = JTNetStartDualtalk(h_, &p);
    const TalkStop stop_talk(talk);
    ASSERT_NE(talk, nullptr);
    ASSERT_TRUE(t.wait([](Talker& x) { return !x.frames.empty(); }));
    const auto opens = bodies(11);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_FALSE(opens[0].isMember("channel"));  // to the device, not to a channel

    media_->drop_connections();
    ASSERT_TRUE(t.wait([](Talker& x) { return !x.codes.empty(); }));
    {
        std::lock_guard<std::mutex> lock(t.mu);
        EXPECT_EQ(t.codes, std::vector<int32_t>{wznet::JTNetMsgDualtalkClosed});
    }
    // No retry: the session is over, and audio handed in now goes nowhere.
    const auto late = audio(50, 1);
    JTNetSendDualtalkData(talk, late[0].data());
    JTNetStopDualtalk(&talk);
    EXPECT_EQ(web_->count("/API/Web/Get_Private_Key"), 1);
    EXPECT_EQ(media_->connections(), 1);
    for (const auto& m : media_->received())
        EXPECT_NE(m.msg_type, 8u);
}

}  // namespace

}  // namespace talk_road_http_test
