// The talk task against devsim's talk device: the device's audio frames reach the caller's filter
// (and the player) byte for byte; PCM the caller hands in reaches the device as A-law frames whose
// bytes equal ffmpeg's pcm_alaw of the same PCM. The request table, refusals and the stop.
#include "task_bed.h"

#include "player_media.h"
#include "protocols/TalkDevice.h"
#include "tasks/player_api.h"
#include "tasks/talk.h"
#include "test_media.h"

#include <platform/AudioOutput.h>

#include <algorithm>
#include <cstring>
#include <fstream>

using namespace std::chrono_literals;

namespace {

// The user pointer of a talk task. Both callbacks cast it back without a check, so the object has
// to outlive the task. The mutex lets a test poll count() while filter() is still appending
// frames.
struct TalkUser {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> device_frames;
    jtapi_test::recorder rec;
    int answer = 1;
    // Copies the frame's bytes before returning, so a later comparison does not depend on how long
    // the caller's buffer stays valid.
    static int filter(const void* frame, uint32_t length, void* user)
    {
        auto* u = static_cast<TalkUser*>(user);
        std::lock_guard<std::mutex> lock(u->mu);
        u->device_frames.emplace_back(static_cast<const uint8_t*>(frame), static_cast<const uint8_t*>(frame) + length);
        return u->answer;
    }
    static void status(const char* json, void* user) { static_cast<TalkUser*>(user)->rec.add({"status", json ? json : ""}); }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return device_frames.size();
    }
};

class TalkTask : public task_test::TaskBed {
protected:
    // The output factory is installed before a task can ask for an output. The bed's SetUp has to
    // run before attach, because it creates dev and logs the device in.
    void SetUp() override
    {
        jtplay::AudioOutputs::Install([] { return std::make_unique<jtplay::NullAudioOutput>(); });
        TaskBed::SetUp();
        for (auto& f : rectest::cut_frames(rectest::Media::g711a))
            replies.push_back(f.bytes);
        // At most 20 frames are replayed, which keeps the exchange well inside the 4 seconds the
        // test polls for it.
        if (replies.size() > 20)
            replies.resize(20);
        devsim::TalkDeviceConfig cfg;
        cfg.replies = replies;
        talk_dev = std::make_shared<devsim::TalkDevice>(cfg);
        talk_dev->attach(*dev);
    }
    // The parameter block is zeroed first, so a field not set here reaches the call as zero or
    // null. The block itself lives only for the duration of the call, while u is used by the
    // callbacks afterwards.
    void* start(TalkUser& u, const char* json)
    {
        talk_to_device_param p{};
        p.device = device;
        p.json = json;
        p.status_callback = &TalkUser::status;
        p.data_callback = &TalkUser::filter;
        p.user = &u;
        return jt_start_talk_to_device_v1(&p);
    }
    std::vector<std::vector<uint8_t>> replies;
    std::shared_ptr<devsim::TalkDevice> talk_dev;
};

// One second of mono 16-bit sound at 8000 Hz: 8000 samples, 16000 bytes. If ffmpeg gives nothing,
// the result is empty and the caller's size check stops the test.
std::vector<uint8_t> tone_pcm()
{
    const std::string out = playtest::run("ffmpeg -nostdin -loglevel error -f lavfi -i "
                                          "sine=frequency=440:sample_rate=8000:duration=1 -ar 8000 -ac 1 -f s16le -");
    return std::vector<uint8_t>(out.begin(), out.end());
}

// True when `sent` is `alaw` cut in chunks of `chunk` bytes, in their order, some left out: the
// player drops a hand-in that finds its capture list busy at that instant (and still answers 0),
// and the tail short of a whole frame is never sent.
bool chunks_in_order(const std::vector<uint8_t>& sent, const std::string& alaw, size_t chunk)
{
    // The position in alaw only moves forward, in whole chunks. With chunks of 160, if hand-ins 0
    // and 2 were sent, the first matches at 0, the second fails at 160 and matches at 320. Taking
    // the earliest match leaves the most room for the chunks that follow.
    size_t from = 0;
    for (size_t at = 0; at < sent.size(); at += chunk) {
        // The last piece may be shorter than a chunk and is then compared as a prefix: 400 bytes
        // are checked as 160, 160 and 80.
        const size_t n = std::min(chunk, sent.size() - at);
        while (from + n <= alaw.size() && std::memcmp(sent.data() + at, alaw.data() + from, n) != 0)
            from += chunk;
        // No place is left for this piece, so it is altered, repeated or out of order. An empty
        // `sent` never gets here and returns true, which is why the caller checks its size first.
        if (from + n > alaw.size())
            return false;
        from += chunk;
    }
    return true;
}

}  // namespace

TEST_F(TalkTask, AudioGoesBothWaysByteForByte)
{
    ASSERT_FALSE(replies.empty());
    TalkUser u;
    void* task = start(u, R"({"talk mode":"full duplex","disable record":true})");
    ASSERT_NE(task, nullptr);
    // Device to caller: every frame the device sent, as it sent it.
    for (int i = 0; i < 400 && u.count() < replies.size(); ++i)
        std::this_thread::sleep_for(10ms);
    {
        // Held during the whole comparison, since the callback could still append and move the
        // vector's storage. The exact size also catches a frame delivered twice.
        std::lock_guard<std::mutex> lock(u.mu);
        ASSERT_EQ(u.device_frames.size(), replies.size());
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_EQ(u.device_frames[i], replies[i]) << i;
    }
    // Caller to device: the tone as A-law frames.
    const auto pcm = tone_pcm();
    ASSERT_EQ(pcm.size(), 16000u);
    // Each hand-in is 160 samples, or 20 ms of sound. 16000 divides evenly by 320, so the 50
    // hand-ins never read past the buffer.
    for (size_t at = 0; at < pcm.size(); at += 320) {
        talk_send_record_data_param d{task, pcm.data() + at, 320};
        ASSERT_EQ(jt_talk_send_record_data(&d), 0);
        std::this_thread::sleep_for(1ms);
    }
    // The tone makes 8000 A-law bytes and 8 frames of 960 take 7680, so at most two of the 50
    // hand-ins may be dropped for this wait to succeed.
    ASSERT_TRUE(talk_dev->wait_frames(8, 10000));
    const std::string dir = playtest::temp_dir();
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before ffmpeg opens it.
    std::ofstream(dir + "/talk_in.raw", std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size()));
    const std::string alaw = playtest::run("ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 -i '" + dir +
                                           "/talk_in.raw' -c:a pcm_alaw -f alaw -");
    std::vector<uint8_t> sent;
    for (const auto& f : talk_dev->frames()) {
        // The 40-byte head must be present before the payload length at byte 12 is read. The frame
        // must then end exactly where that length says.
        ASSERT_GE(f.size(), 40u);
        EXPECT_EQ(f[4], 'A');
        const uint32_t payload = wznet::load_le32(f.data() + 12);
        ASSERT_EQ(f.size(), 40u + payload);
        // Packs of a 4-byte head and 240 A-law bytes.
        for (size_t at = 40; at + 4 <= f.size(); at += 4 + wznet::load_le16(f.data() + at + 2) * 2u) {
            const size_t n = wznet::load_le16(f.data() + at + 2) * 2u;
            ASSERT_LE(at + 4 + n, f.size());
            sent.insert(sent.end(), f.begin() + long(at + 4), f.begin() + long(at + 4 + n));
        }
    }
    ASSERT_GE(sent.size(), 8u * 960u);
    ASSERT_GE(alaw.size(), sent.size());
    // Each hand-in of 320 PCM bytes is 160 A-law bytes.
    EXPECT_TRUE(chunks_in_order(sent, alaw, 160));

    // The first stop succeeds. After it the same handle is refused with -5, both for a hand-in and
    // for a second stop.
    EXPECT_EQ(jt_stop_talk(task), 0);
    talk_send_record_data_param d{task, pcm.data(), 320};
    EXPECT_EQ(jt_talk_send_record_data(&d), -5);
    EXPECT_EQ(jt_stop_talk(task), -5);
}

TEST_F(TalkTask, RefusalsGiveNoTask)
{
    TalkUser u;
    EXPECT_EQ(start(u, "{talk"), nullptr);
    // The settings reader accepts this format, as the table in the last test shows, so the refusal
    // comes from starting the talk and not from parsing.
    EXPECT_EQ(start(u, R"({"talk mode":"full duplex","audio format":"aac lc"})"), nullptr);  // -20 inside
    EXPECT_EQ(jt_start_talk_to_device(nullptr, "{}", nullptr, nullptr), nullptr);
    void* idle = jt_create_device();
    EXPECT_EQ(jt_start_talk_to_channel(idle, "{}", nullptr, nullptr), nullptr);  // no login: no talk
    jt_destroy_device(idle);
    talk_send_record_data_param d{nullptr, "x", 1};
    EXPECT_EQ(jt_talk_send_record_data(&d), -5);
    EXPECT_EQ(jt_talk_send_record_data(nullptr), -5);
}

// Checks only the mapping from JSON to settings, so it needs neither the fixture nor a device.
TEST(TalkSettings, ModesFormatsAndEchoCancellation)
{
    struct Case {
        const char* json;
        uint8_t np, fd, an, sp;
        int echo_free, player_mode, echo_mode, format, rate;
    };
    // A missing mode gives the same flags as "half duplex". The echo mode depends on the talk mode
    // too: the same key gives 2 with speaker audio and 1 with half duplex. The upper-case format
    // name ends at format 1, as when none is given, and a sample rate of 0 becomes 8000.
    const Case cases[] = {
        {R"({"talk mode":"speaker audio","enable jt aec":true})", 0, 0, 0, 1, 0, 1, 2, 1, 8000},
        {R"({"talk mode":"half duplex","enable jt aec":true})", 1, 0, 0, 0, 1, 2, 1, 1, 8000},
        {R"({"talk mode":"quarter duplex"})", 1, 0, 0, 0, 1, 2, 0, 1, 8000},
        {R"({"talk mode":"full duplex","enable aec":true,"sample rate":16000})", 1, 1, 0, 0, 0, 1, 1, 1, 16000},
        {R"({"talk mode":"old mode","audio format":"g726 asf"})", 0, 0, 0, 0, 1, 1, 0, 38, 8000},
        {R"({"talk mode":"analogue audio","audio format":"g726 asf 16"})", 0, 0, 1, 0, 1, 1, 0, 36, 8000},
        {R"({"audio format":"g726 asf 40"})", 1, 0, 0, 0, 1, 2, 0, 39, 8000},
        {R"({"audio format":"G726 ASF 24"})", 1, 0, 0, 0, 1, 2, 0, 1, 8000},
        {R"({"audio format":"aac lc","sample rate":0})", 1, 0, 0, 0, 1, 2, 0, 10, 8000},
    };
    for (const auto& c : cases) {
        const auto s = jtapi::read_talk_settings(jtapi_test::parse(c.json));
        EXPECT_EQ(s.new_protocol, c.np) << c.json;
        EXPECT_EQ(s.full_duplex, c.fd) << c.json;
        EXPECT_EQ(s.analog_audio, c.an) << c.json;
        EXPECT_EQ(s.speaker_audio, c.sp) << c.json;
        EXPECT_EQ(s.echo_free, c.echo_free) << c.json;
        EXPECT_EQ(s.player_mode, c.player_mode) << c.json;
        EXPECT_EQ(s.echo_mode, c.echo_mode) << c.json;
        EXPECT_EQ(s.audio_format, c.format) << c.json;
        EXPECT_EQ(s.sample_rate, c.rate) << c.json;
    }
}
