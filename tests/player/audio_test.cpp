// Audio output: G.711 and G.726 decoding bit-exact with ffmpeg (the G.726 bit packing pinned),
// the 960-byte blocks after priming, pack headers and pack checks, volume, and playback through
// the WAV and ALSA devices.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "audio/AlawEncoder.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioPlay.h"
#include "platform/AudioOutput.h"
#include "stream/NetFilePlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One second of a 440 Hz tone made by ffmpeg in the given raw format.
std::string tone(const std::string& dir, const std::string& args, const std::string& name)
{
    const std::string path = dir + "/" + name;
    playtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                  "-ar 8000 -ac 1 " + args + " '" + path + "' 2>&1");
    return path;
}

std::vector<uint8_t> ffmpeg_pcm(const std::string& in_args, const std::string& path)
{
    const std::string out = playtest::run("ffmpeg -nostdin -loglevel error " + in_args + " -i '" + path + "' -f s16le -");
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> decode_all(int codec, const std::vector<uint8_t>& bits)
{
    jtplay::AudioDecoder d;
    EXPECT_TRUE(d.Prepare(codec));
    jtplay::WZAudioBuffer out;
    // In 160-byte packs, as frames carry them.
    for (size_t at = 0; at < bits.size(); at += 160)
        EXPECT_GT(d.Decode(bits.data() + at, std::min<size_t>(160, bits.size() - at), out), 0);
    return std::vector<uint8_t>(out.peek(), out.peek() + out.readableBytes());
}

TEST(AudioDecode, G711BitExactWithFfmpeg)
{
    const std::string dir = playtest::temp_dir();
    struct Case {
        int codec;
        const char* fmt;
    } cases[] = {{1, "alaw"}, {2, "mulaw"}};
    for (auto k : cases) {
        const std::string f = tone(dir, std::string("-f ") + k.fmt, k.fmt);
        const auto bits = read_file(f);
        ASSERT_EQ(bits.size(), 8000u);
        EXPECT_EQ(decode_all(k.codec, bits), ffmpeg_pcm(std::string("-f ") + k.fmt + " -ar 8000", f)) << k.fmt;
    }
}

// Signal-to-difference ratio in dB of two 16-bit PCM streams of equal length.
double snr_db(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sig = 0, diff = 0;
    for (size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2) {
        const double x = int16_t(a[i] | (a[i + 1] << 8)), y = int16_t(b[i] | (b[i + 1] << 8));
        sig += x * x;
        diff += (x - y) * (x - y);
    }
    return diff == 0 ? 1000.0 : 10.0 * std::log10(sig / diff);
}

// The talk encoder's A-law table against ffmpeg's pcm_alaw over loud white noise (every code).
TEST(AudioEncode, AlawTableEqualsFfmpegPcmAlaw)
{
    const std::string dir = playtest::temp_dir();
    playtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=d=2:c=white:r=8000:a=0.9 -ar 8000 -ac 1 -f s16le '" +
                  dir + "/n.raw'");
    const auto pcm = read_file(dir + "/n.raw");
    const std::string ff = playtest::run("ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 -i '" + dir +
                                         "/n.raw' -c:a pcm_alaw -f alaw -");
    ASSERT_EQ(ff.size() * 2, pcm.size());
    std::vector<int16_t> samples(pcm.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    std::vector<uint8_t> mine(samples.size());
    jtplay::AlawEncoder::Encode(samples.data(), samples.size(), mine.data());
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), reinterpret_cast<const uint8_t*>(ff.data())));
}

// Largest difference of the first n samples.
int first_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t n)
{
    int worst = 0;
    for (size_t i = 0; i < n && 2 * i + 1 < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int16_t(a[2 * i] | (a[2 * i + 1] << 8)) - int16_t(b[2 * i] | (b[2 * i + 1] << 8))));
    return worst;
}

// The devices pack G.726 code words as spandsp's "left" packing does: the bit order of ffmpeg's
// big-endian "g726" format, not of "g726le". ffmpeg's G.726 decoder is not bit-exact with
// spandsp's (the two drift apart in the low bits after the first samples, and at 40 kbit/s
// further), so the pin is: the first samples agree with "g726" within the lowest bits and the
// whole stream is far closer to it than to "g726le".
TEST(AudioDecode, G726PackingIsFfmpegsBigEndianG726)
{
    const std::string dir = playtest::temp_dir();
    for (int codec = 36; codec <= 39; ++codec) {
        const int rate = jtplay::AudioDecoder::G726BitRate(codec);
        const int code_size = rate / 8000;
        const std::string f = tone(dir, "-c:a g726 -b:a " + std::to_string(rate) + " -f g726", "g726_" + std::to_string(codec));
        const auto bits = read_file(f);
        ASSERT_EQ(bits.size(), size_t(rate / 8)) << codec;
        const std::string in = "-ar 8000 -code_size " + std::to_string(code_size);
        const auto mine = decode_all(codec, bits);
        const auto be = ffmpeg_pcm("-f g726 " + in, f);
        const auto le = ffmpeg_pcm("-f g726le " + in, f);
        ASSERT_EQ(mine.size(), be.size()) << rate;
        EXPECT_LE(first_diff(mine, be, 8), 8) << rate;
        EXPECT_GT(first_diff(mine, le, 8), 32) << rate;
        EXPECT_GT(snr_db(be, mine), snr_db(le, mine) + 3.0) << rate;
    }
}

playtest::Frame audio_frame(uint8_t codec, uint32_t no, uint64_t time, const std::vector<uint8_t>& payload, uint16_t pack)
{
    auto f = playtest::make_frame('A', codec, no, time, payload);
    f.head()->AudioHead.sample_rate = 8000;
    f.head()->AudioHead.channels = 1;
    f.head()->AudioHead.bits = 16;
    f.head()->AudioHead.PackLen = pack;
    return f;
}

// A device that keeps every block and the volume it was given.
struct Recorder : jtplay::AudioOutput {
    static std::vector<uint8_t> pcm;
    static std::vector<size_t> blocks;
    static double volume;
    int Open(int, int, int) override { return 0; }
    int Write(const uint8_t* p, size_t n) override
    {
        pcm.insert(pcm.end(), p, p + n);
        blocks.push_back(n);
        return 0;
    }
    void Close() override {}
    void SetVolume(double v) override { volume = v; }
};
std::vector<uint8_t> Recorder::pcm;
std::vector<size_t> Recorder::blocks;
double Recorder::volume = -1;

class AudioPlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::pcm.clear();
        Recorder::blocks.clear();
        Recorder::volume = -1;
        jtplay::AudioOutputs::Install([] { return std::make_unique<Recorder>(); });
    }
    void TearDown() override { jtplay::AudioOutputs::Install(nullptr); }
};

TEST_F(AudioPlayTest, BlocksOf960AfterTwoAreBuffered)
{
    jtplay::AudioRenderWrapper holder;
    holder.SetVolume(100);
    std::vector<uint8_t> alaw(320, 0xD5);
    auto f = audio_frame(1, 1, 1, alaw, 160);  // two packs: 640 bytes of PCM
    EXPECT_EQ(holder.Update(f.head(), 320), 0);
    EXPECT_EQ(holder.Update(f.head(), 320), 0);
    EXPECT_TRUE(Recorder::blocks.empty());  // 1280 bytes buffered, priming until 1920
    EXPECT_EQ(holder.Update(f.head(), 320), 0);
    EXPECT_EQ(Recorder::blocks, (std::vector<size_t>{960, 960}));
    EXPECT_EQ(Recorder::volume, 1.0);
}

TEST_F(AudioPlayTest, PackHeadersAreSkippedAndBadPacksRefused)
{
    jtplay::AudioRenderWrapper holder;
    // 164-byte packs whose first bytes are 00 01 50 00: decoded from their last 160 bytes.
    std::vector<uint8_t> packs;
    for (int i = 0; i < 12; ++i) {
        packs.insert(packs.end(), {0x00, 0x01, 0x50, 0x00});
        packs.insert(packs.end(), 160, uint8_t(0xD5 ^ i));
    }
    auto f = audio_frame(1, 1, 1, packs, 164);
    EXPECT_EQ(holder.Update(f.head(), packs.size()), 0);
    EXPECT_EQ(Recorder::pcm.size(), 3840u - 3840u % 960u);
    std::vector<uint8_t> plain;
    for (int i = 0; i < 12; ++i)
        plain.insert(plain.end(), 160, uint8_t(0xD5 ^ i));
    const auto want = decode_all(1, plain);
    EXPECT_TRUE(std::equal(Recorder::pcm.begin(), Recorder::pcm.end(), want.begin()));
    // A payload that is not a whole number of packs, or a pack length of 0, is refused.
    const size_t before = Recorder::pcm.size();
    auto odd = audio_frame(1, 2, 2, std::vector<uint8_t>(330, 0xD5), 160);
    EXPECT_EQ(holder.Update(odd.head(), 330), -1);
    auto zero = audio_frame(1, 3, 3, std::vector<uint8_t>(320, 0xD5), 0);
    EXPECT_EQ(holder.Update(zero.head(), 320), -1);
    EXPECT_EQ(Recorder::pcm.size(), before);
}

TEST_F(AudioPlayTest, VolumeAndMute)
{
    jtplay::AudioRenderWrapper holder;
    holder.SetMute(true);  // before any object: kept and given to it
    auto f = audio_frame(1, 1, 1, std::vector<uint8_t>(2000 - 2000 % 160 + 160, 0xD5), 160);
    holder.Update(f.head(), f.head()->FrameSize);
    EXPECT_EQ(Recorder::volume, 0.0);
    holder.SetMute(false);
    EXPECT_EQ(Recorder::volume, 0.5);
    holder.SetVolume(150);
    EXPECT_EQ(Recorder::volume, 1.0);
    EXPECT_EQ(holder.GetVolume(), 150);
    holder.SetVolume(-5);
    EXPECT_EQ(Recorder::volume, 0.0);
    EXPECT_EQ(holder.GetVolume(), -5);
    holder.Stop();
    EXPECT_EQ(holder.GetVolume(), 50);
}

// Through a play instance: A-law frames of a real tone come out of the WAV device as ffmpeg
// decodes them.
TEST(AudioThroughPlayer, WavDeviceGetsFfmpegsPcm)
{
    const std::string dir = playtest::temp_dir();
    const std::string wav = dir + "/out.wav";
    jtplay::AudioOutputs::Install([wav] { return std::make_unique<jtplay::WavAudioOutput>(wav); });
    const std::string f = tone(dir, "-f alaw", "tone.alaw");
    const auto bits = read_file(f);
    const auto want = ffmpeg_pcm("-f alaw -ar 8000", f);
    {
        playtest::VirtualTime vt;
        JTPlayInitPlayLib(0, 0, nullptr);
        CNetFilePlay p;
        int view = 0;
        p.SetPlayWnd(&view);
        p.StartPlay();
        p.OpenSound();
        p.SetPlayVolume(100);
        uint32_t no = 0;
        for (size_t at = 0; at < bits.size(); at += 320) {
            ++no;
            auto a = audio_frame(1, no, 1700000000000000ull + no * 40000, std::vector<uint8_t>(bits.begin() + long(at), bits.begin() + long(at + 320)), 160);
            EXPECT_EQ(p.InputNetFrame(a.head(), int(a.bytes.size())), 0);
        }
        EXPECT_TRUE(vt.settle(p));
        for (int i = 0; i < 2000 && p.GetNetPlayBufNum() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(vt.settle(p));
        EXPECT_EQ(p.GetPlayVolume(), 100);
        p.StopPlay();  // closes the sound and the WAV file
    }
    jtplay::AudioOutputs::Install(nullptr);
    const auto out = read_file(wav);
    ASSERT_GE(out.size(), 44u);
    const std::vector<uint8_t> pcm(out.begin() + 44, out.end());
    EXPECT_EQ(pcm.size(), want.size() - want.size() % 960);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), want.begin()));
    const std::string probe = playtest::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + wav + "'");
    EXPECT_EQ(probe, "pcm_s16le,8000,1\n");
}

// ALSA without hardware: a configuration whose default device is a file device.
TEST(AudioThroughAlsa, FileDeviceGetsTheBlocks)
{
    const std::string dir = playtest::temp_dir();
    const std::string conf = dir + "/asound.conf";
    const std::string raw = dir + "/alsa.raw";
    std::ofstream(conf) << "pcm.!default {\n type file\n slave.pcm \"null\"\n file \"" << raw
                        << "\"\n format \"raw\"\n}\npcm.null {\n type null\n}\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    std::vector<uint8_t> block(960);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 3);
    {
        jtplay::AlsaAudioOutput alsa;
        ASSERT_EQ(alsa.Open(8000, 1, 16), 0);
        alsa.SetVolume(1.0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(alsa.Write(block.data(), block.size()), 0);
        alsa.Close();
    }
    unsetenv("ALSA_CONFIG_PATH");
    const auto got = read_file(raw);
    ASSERT_EQ(got.size(), 4 * block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin()));
}

}  // namespace

namespace {

// G.711 A-law expansion as the recommendation gives it, independent of the player's decoder.
int16_t alaw_sample(uint8_t a)
{
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    t += seg == 0 ? 8 : 0x108;
    if (seg > 1)
        t <<= seg - 1;
    return int16_t((a & 0x80) ? t : -t);
}

// What the callbacks saw, and what they answer.
struct AudioHooks {
    std::vector<std::vector<uint8_t>> packs;  // coded bytes handed to the external decoder
    std::vector<uint32_t> pack_sizes;         // FrameSize of each input head
    std::vector<int> codecs;
    int decode_result = 0;
    int out_bytes = -1;  // -1: the decoded length
    std::vector<uint8_t> taken;  // PCM handed to the decoded-audio callback
    std::vector<uint32_t> taken_sizes;
    int take_result = 0;
    jtplay::AudioRenderWrapper* holder = nullptr;  // called back from inside the callback

    static int decode(__JT_FRAME_S__* in, __JT_FRAME_S__* out, void* user)
    {
        auto* self = static_cast<AudioHooks*>(user);
        const uint8_t* coded = reinterpret_cast<const uint8_t*>(in) + wznet::kJtFrameHeadSize;
        self->packs.emplace_back(coded, coded + in->FrameSize);
        self->pack_sizes.push_back(in->FrameSize);
        self->codecs.push_back(in->codec);
        EXPECT_EQ(out->FrameSize, 0u);
        auto* pcm = reinterpret_cast<uint8_t*>(out) + wznet::kJtFrameHeadSize;
        for (uint32_t i = 0; i < in->FrameSize; ++i) {
            const int16_t s = alaw_sample(coded[i]);
            pcm[2 * i] = uint8_t(s & 0xFF);
            pcm[2 * i + 1] = uint8_t((s >> 8) & 0xFF);
        }
        out->FrameSize = self->out_bytes < 0 ? in->FrameSize * 2 : uint32_t(self->out_bytes);
        return self->decode_result;
    }
    static int take(__JT_FRAME_S__* pcm, void* user)
    {
        auto* self = static_cast<AudioHooks*>(user);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm) + wznet::kJtFrameHeadSize;
        self->taken.insert(self->taken.end(), p, p + pcm->FrameSize);
        self->taken_sizes.push_back(pcm->FrameSize);
        if (self->holder != nullptr)
            self->holder->SetVolume(77);  // no lock of the sound is held across the callback
        return self->take_result;
    }

    // The 2024-byte block: user pointer first, the audio decoder fourth, the decoded-audio taker fifth.
    std::vector<uint8_t> block(bool with_decode, bool with_take)
    {
        std::vector<uint8_t> b(jtplay::CallbackBlock::kSize, 0);
        void* slots[5] = {this, nullptr, nullptr, with_decode ? reinterpret_cast<void*>(&decode) : nullptr,
                          with_take ? reinterpret_cast<void*>(&take) : nullptr};
        std::memcpy(b.data(), slots, sizeof slots);
        return b;
    }
    jtplay::CallbackBlock callbacks(bool with_decode, bool with_take)
    {
        jtplay::CallbackBlock c;
        c.Assign(block(with_decode, with_take).data());
        return c;
    }
};

// A second of a 440 Hz tone in A-law, and ffmpeg's own decoding of it.
struct AlawTone {
    std::vector<uint8_t> bits, pcm;
    AlawTone()
    {
        const std::string dir = playtest::temp_dir();
        const std::string f = tone(dir, "-f alaw", "tone.alaw");
        bits = read_file(f);
        pcm = ffmpeg_pcm("-f alaw -ar 8000", f);
    }
};

// The external decoder replaces the built-in one for every pack, whatever the codec, and what it
// gives is what the device plays.
TEST_F(AudioPlayTest, ExternalAudioDecoderDecodesEveryPack)
{
    const AlawTone t;
    ASSERT_EQ(t.bits.size(), 8000u);
    for (uint8_t codec : {uint8_t(1), uint8_t(10)}) {  // 10 has no built-in decoder
        Recorder::pcm.clear();
        AudioHooks hooks;
        jtplay::AudioRenderWrapper holder;
        holder.SetCallbacks(hooks.callbacks(true, false));
        for (size_t at = 0; at < t.bits.size(); at += 320) {
            auto f = audio_frame(codec, uint32_t(at / 320), at, std::vector<uint8_t>(t.bits.begin() + long(at), t.bits.begin() + long(at + 320)), 160);
            ASSERT_EQ(holder.Update(f.head(), 320), 0) << int(codec);
        }
        ASSERT_EQ(hooks.packs.size(), t.bits.size() / 160);
        EXPECT_EQ(hooks.packs[7], std::vector<uint8_t>(t.bits.begin() + 7 * 160, t.bits.begin() + 8 * 160));
        EXPECT_EQ(hooks.pack_sizes, std::vector<uint32_t>(hooks.packs.size(), 160u)) << "the head says what is behind it";
        EXPECT_EQ(hooks.codecs, std::vector<int>(hooks.packs.size(), codec));
        ASSERT_EQ(Recorder::pcm.size(), t.pcm.size() - t.pcm.size() % 960) << int(codec);
        EXPECT_TRUE(std::equal(Recorder::pcm.begin(), Recorder::pcm.end(), t.pcm.begin())) << int(codec);
    }
}

TEST_F(AudioPlayTest, ExternalAudioDecoderFailuresEndTheFrame)
{
    struct Case {
        const char* what;
        int result, out_bytes;
        int want;
    } cases[] = {
        {"decoded", 0, -1, 0},
        {"callback failed", 3, -1, -1},
        {"no PCM", 0, 0, -1},
        {"more PCM than the room", 0, 4096, -1},
        {"just under the room", 0, 4095, 0},
    };
    for (const Case& k : cases) {
        AudioHooks hooks;
        hooks.decode_result = k.result;
        hooks.out_bytes = k.out_bytes;
        jtplay::AudioRenderWrapper holder;
        holder.SetCallbacks(hooks.callbacks(true, false));
        auto f = audio_frame(1, 1, 1, std::vector<uint8_t>(320, 0xD5), 160);
        EXPECT_EQ(holder.Update(f.head(), 320), k.want) << k.what;
        EXPECT_EQ(hooks.packs.size(), k.want == 0 ? 2u : 1u) << k.what << ": a failed pack ends the frame";
    }
}

// The decoded-audio callback gets the buffered PCM once priming is over: 0 takes it from the
// device, 1 lets the device play it too, anything else drops it and fails.
TEST_F(AudioPlayTest, DecodedAudioCallbackTakesOrPassesThePcm)
{
    const AlawTone t;
    struct Case {
        int answer;
        bool device_plays;
        int frame_result;
    } cases[] = {{0, false, 0}, {1, true, 0}, {2, false, -1}};
    for (const Case& k : cases) {
        Recorder::pcm.clear();
        AudioHooks hooks;
        hooks.take_result = k.answer;
        jtplay::AudioRenderWrapper holder;
        // Registered after the playing object exists: it takes the block too.
        auto first = audio_frame(1, 0, 0, std::vector<uint8_t>(t.bits.begin(), t.bits.begin() + 320), 160);
        ASSERT_EQ(holder.Update(first.head(), 320), 0);
        holder.SetCallbacks(hooks.callbacks(false, true));
        hooks.holder = &holder;
        for (size_t at = 320; at < t.bits.size(); at += 320) {
            auto f = audio_frame(1, uint32_t(at / 320), at, std::vector<uint8_t>(t.bits.begin() + long(at), t.bits.begin() + long(at + 320)), 160);
            const int r = holder.Update(f.head(), 320);
            EXPECT_TRUE(r == 0 || r == k.frame_result) << k.answer;
        }
        ASSERT_FALSE(hooks.taken_sizes.empty());
        EXPECT_EQ(hooks.taken_sizes[0], 1920u) << "after priming: all that is buffered";
        if (k.answer == 1) {
            EXPECT_EQ(Recorder::pcm.size(), t.pcm.size() - t.pcm.size() % 960);
            EXPECT_TRUE(std::equal(Recorder::pcm.begin(), Recorder::pcm.end(), t.pcm.begin()));
        } else {
            EXPECT_TRUE(Recorder::pcm.empty()) << k.answer;
            EXPECT_EQ(hooks.taken, t.pcm) << "every sample once, as ffmpeg decodes it";
        }
        EXPECT_EQ(holder.GetVolume(), 77);
    }
}

// Through a play instance: the block of RegisterManyCallbacks reaches its sound holder.
TEST(AudioThroughPlayer, ManyCallbacksBlockReachesTheSound)
{
    const AlawTone t;
    jtplay::AudioOutputs::Install([] { return std::make_unique<jtplay::NullAudioOutput>(); });
    AudioHooks hooks;
    {
        playtest::VirtualTime vt;
        JTPlayInitPlayLib(0, 0, nullptr);
        CNetFilePlay p;
        int view = 0;
        p.SetPlayWnd(&view);
        const auto block = hooks.block(true, true);
        ASSERT_EQ(p.RegisterManyCallbacks(block.data()), 0);
        p.StartPlay();
        p.OpenSound();
        uint32_t no = 0;
        for (size_t at = 0; at < t.bits.size(); at += 320) {
            ++no;
            auto a = audio_frame(1, no, 1700000000000000ull + no * 40000, std::vector<uint8_t>(t.bits.begin() + long(at), t.bits.begin() + long(at + 320)), 160);
            EXPECT_EQ(p.InputNetFrame(a.head(), int(a.bytes.size())), 0);
        }
        EXPECT_TRUE(vt.settle(p));
        for (int i = 0; i < 2000 && p.GetNetPlayBufNum() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(vt.settle(p));
        p.StopPlay();
    }
    jtplay::AudioOutputs::Install(nullptr);
    EXPECT_EQ(hooks.packs.size(), t.bits.size() / 160);
    EXPECT_EQ(hooks.taken, t.pcm);
}

}  // namespace
