// Two-way talk: frames as the devices expect them (sizes, pack heads, numbering), A-law bytes
// equal to ffmpeg's pcm_alaw of the same PCM, G.726 pack layouts, levels, and the microphone
// through the WAV input.
#include "player_media.h"

#include "JTPlay.h"
#include "audio/AudioRecord.h"
#include "platform/AudioInput.h"
#include "talk/DualTalk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace talk_test {

namespace {

// Collects a copy of each frame the talk emits. count() locks the mutex itself, so code that
// already holds it has to read all.size() directly.
struct Frames {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> all;
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return all.size();
    }
};

int on_frame(int size, const uint8_t* frame, void* user)
{
    auto* f = static_cast<Frames*>(user);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->all.emplace_back(frame, frame + size);
    return 0;
}

// Hands one piece of audio to the talk, again while it is full; false when it took none in 30 s.
bool send_piece(CDualTalk& talk, const uint8_t* data, int length)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Any nonzero return is taken as full and the same piece is offered again, so no audio is
    // skipped. A lasting refusal such as -1 therefore also ends only at the 30 s limit.
    while (talk.SendDualTalkData(data, length) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits about 4 s at the least (2000 * 2 ms) before giving up. More than n frames also count as
// success, so tests that need an exact number check it afterwards.
bool wait_for(Frames& f, size_t n)
{
    for (int i = 0; i < 2000 && f.count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return f.count() >= n;
}

// One second of 16-bit mono at 8000 Hz: 16000 bytes, read from ffmpeg's standard output.
std::vector<uint8_t> tone_pcm()
{
    const std::string out = playtest::run(
        "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ar 8000 -ac 1 -f s16le -");
    return std::vector<uint8_t>(out.begin(), out.end());
}

AudioTalkConfig_Ex config(int codec, bool external)
{
    AudioTalkConfig_Ex c{};
    c.sample_rate = 8000;
    c.bits = 16;
    c.codec = codec;
    // 1 means the caller supplies the PCM through SendDualTalkData. With 0 the talk records from
    // the installed AudioInput and refuses such data.
    c.external_source = external ? 1 : 0;
    c.talk_mode = 1;
    return c;
}

TEST(Talk, AlawFramesMatchFfmpegsPcmAlaw)
{
    const auto pcm = tone_pcm();
    ASSERT_EQ(pcm.size(), 16000u);
    Frames frames;
    CDualTalk talk;
    talk.RegisterSetDualCallback(reinterpret_cast<jt_dual_callback>(&on_frame), &frames);
    auto c = config(1, true);
    ASSERT_EQ(talk.StartDualTalk(&c), 0);
    // Handed in as the caller's audio arrives: 20 ms pieces.
    for (size_t at = 0; at < pcm.size(); at += 320) {
        ASSERT_TRUE(send_piece(talk, pcm.data() + at, 320)) << "the talk took no audio for 30 s";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(wait_for(frames, 8));  // 16 whole blocks of 960 bytes: 8 frames of two packs
    talk.StopDualTalk();
    const std::string dir = playtest::temp_dir();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(dir + "/in.raw", std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size()));
    const std::string alaw = playtest::run("ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 -i '" + dir +
                                           "/in.raw' -c:a pcm_alaw -f alaw -");
    std::vector<uint8_t> mine;
    std::lock_guard<std::mutex> lock(frames.mutex);
    ASSERT_EQ(frames.all.size(), 8u);
    for (size_t i = 0; i < frames.all.size(); ++i) {
        const auto& f = frames.all[i];
        // A block of 960 PCM bytes is 480 samples and becomes 480 A-law bytes. With its 4-byte
        // head a pack is 484 bytes; two packs are 968, the FrameSize below, and the 40-byte frame
        // head makes 1008.
        ASSERT_EQ(f.size(), 1008u);
        __JT_FRAME_S__ h;
        ASSERT_TRUE(wznet::jt_frame_head_decode(f.data(), f.size(), h));
        EXPECT_TRUE(wznet::jt_magic_plain(h.magic));
        EXPECT_EQ(h.type, 'A');
        EXPECT_EQ(h.codec, 1);
        EXPECT_EQ(h.frame_no, i + 1);
        EXPECT_EQ(h.FrameSize, 968u);
        EXPECT_EQ(h.AudioHead.sample_rate, 8000u);
        EXPECT_EQ(h.AudioHead.PackLen, 484);
        for (size_t p = 0; p < 2; ++p) {
            const uint8_t* pack = f.data() + 40 + p * 484;
            EXPECT_EQ(pack[0], 0x00);
            EXPECT_EQ(pack[1], 0x01);
            // 240 is half of the 480 payload bytes that follow the pack head.
            EXPECT_EQ(wznet::load_le16(pack + 2), 240);
            mine.insert(mine.end(), pack + 4, pack + 484);
        }
    }
    // ffmpeg encodes all 8000 samples, but the frames hold only 8 * 960 = 7680, since the last 640
    // PCM bytes fill no block. Hence a prefix comparison, which this check keeps from reading past
    // the end of alaw.
    ASSERT_GE(alaw.size(), mine.size());
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), reinterpret_cast<const uint8_t*>(alaw.data())));
}

TEST(Talk, G726PackLayouts)
{
    const auto pcm = tone_pcm();
    // Less a 4-byte head, the packs hold 120, 180, 240 and 300 bytes: 480 samples at 2, 3, 4 and 5
    // bits each.
    struct Case {
        int codec;
        size_t packs, pack;
    } cases[] = {{36, 11, 124}, {37, 7, 184}, {38, 5, 244}, {39, 4, 304}};
    for (auto k : cases) {
        Frames frames;
        CDualTalk talk;
        talk.RegisterSetDualCallback(reinterpret_cast<jt_dual_callback>(&on_frame), &frames);
        auto c = config(k.codec, true);
        ASSERT_EQ(talk.StartDualTalk(&c), 0);
        // Sends 16 whole blocks and leaves out the last 640 bytes. Even the layout with 11 packs,
        // at one block per pack, fills a frame from that.
        for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
            ASSERT_TRUE(send_piece(talk, pcm.data() + at, 960)) << "the talk took no audio for 30 s";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(wait_for(frames, 1)) << k.codec;
        talk.StopDualTalk();
        std::lock_guard<std::mutex> lock(frames.mutex);
        const auto& f = frames.all.front();
        EXPECT_EQ(f.size(), 40 + k.packs * k.pack) << k.codec;
        EXPECT_EQ(wznet::load_le16(f.data() + 38), k.pack) << k.codec;
        EXPECT_EQ(f[5], k.codec);
    }
}

TEST(Talk, Levels)
{
    std::vector<uint8_t> silent(960, 0);
    EXPECT_EQ(jtplay::AudioRecord::Level(silent.data(), silent.size()), 0);
    std::vector<uint8_t> loud(960);
    for (size_t i = 0; i < loud.size(); i += 2) {
        const int16_t v = (i / 2) % 2 ? 32767 : -32767;
        // Low byte first: -32767 is 0x8001 and is stored as 01 80.
        loud[i] = uint8_t(v & 0xFF);
        loud[i + 1] = uint8_t((v >> 8) & 0xFF);
    }
    EXPECT_EQ(jtplay::AudioRecord::Level(loud.data(), loud.size()), 93);
    // Only the even bytes are set, so each little-endian sample is 1. The quietest nonzero signal
    // must still give level 0.
    std::vector<uint8_t> one(960);
    for (size_t i = 0; i < one.size(); i += 2)
        one[i] = 1;
    EXPECT_EQ(jtplay::AudioRecord::Level(one.data(), one.size()), 0);
}

TEST(Talk, RefusalsAndTalkModes)
{
    CDualTalk talk;
    uint8_t pcm[960] = {};
    EXPECT_EQ(talk.SendDualTalkData(pcm, 960), -1);  // no recording object yet
    auto c = config(1, false);
    jtplay::AudioInputs::Install([] { return std::make_unique<jtplay::NullAudioInput>(); });
    ASSERT_EQ(talk.StartDualTalk(&c), 0);
    EXPECT_EQ(talk.SendDualTalkData(pcm, 960), -1);  // not an external source
    auto video = playtest::make_frame('I', 2, 1, 1, {0, 0, 0, 1, 0x65});
    EXPECT_EQ(talk.InputNetFrame(video.head(), int(video.bytes.size())), -1);
    auto aac = config(10, true);
    EXPECT_EQ(talk.StartDualTalk(&aac), -4);
    talk.StopDualTalk();
    // A microphone that cannot be opened fails the start.
    struct Broken : jtplay::AudioInput {
        int Open(int, int, int, jtplay::PcmSink) override { return -1; }
        void Close() override {}
    };
    jtplay::AudioInputs::Install([] { return std::make_unique<Broken>(); });
    CDualTalk other;
    EXPECT_EQ(other.StartDualTalk(&c), -1);
    // The installed factory is shared by all talks in the process; left in place, it would make
    // later microphone starts fail too.
    jtplay::AudioInputs::Install(nullptr);
}

TEST(Talk, MicrophoneThroughTheWavInput)
{
    const auto pcm = tone_pcm();
    const std::string dir = playtest::temp_dir();
    const std::string wav = dir + "/mic.wav";
    playtest::run("ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 -i - '" + wav + "' < /dev/null");
    {
        std::ofstream(dir + "/mic.raw", std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size()));
        // -y is needed because the command above has already created mic.wav, and ffmpeg does not
        // overwrite an existing file unasked here.
        playtest::run("ffmpeg -nostdin -loglevel error -y -f s16le -ar 8000 -ac 1 -i '" + dir + "/mic.raw' '" + wav + "'");
    }
    jtplay::AudioInputs::Install([wav] { return std::make_unique<jtplay::WavAudioInput>(wav); });
    Frames frames;
    int levels = 0;
    CDualTalk talk;
    talk.RegisterSetDualCallback(reinterpret_cast<jt_dual_callback>(&on_frame), &frames);
    // Adds 1 for each level above 0 and nothing for silence. The lambda captures nothing, so the
    // counter travels through the user pointer.
    talk.RegisterSetAudioDbCallback([](int level, int, void* user) { *static_cast<int*>(user) += level > 0; }, &levels);
    auto c = config(1, false);
    ASSERT_EQ(talk.StartDualTalk(&c), 0);
    // Not an ASSERT: after a timeout the stop and the removal of the WAV factory below must still
    // run.
    EXPECT_TRUE(wait_for(frames, 8));
    talk.StopDualTalk();
    jtplay::AudioInputs::Install(nullptr);
    EXPECT_EQ(frames.count(), 8u);
    // One level for each whole 960-byte block, 16 in 16000 bytes, while two blocks share a frame.
    // The counter has no lock and is read only after the stop.
    EXPECT_EQ(levels, 16);
}

}  // namespace
}  // namespace talk_test
