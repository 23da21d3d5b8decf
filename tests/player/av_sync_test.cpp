// A/V sync on virtual time: a clip with a white flash and a beep at the start of every second,
// played through the render callback and the WAV device; the offset between each beep (as the
// device plays the samples from its first block on) and its flash is printed and must stay
// within 80 ms.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "platform/AudioOutput.h"
#include "stream/NetFilePlay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

namespace av_sync_test {

namespace {

std::mutex g_mutex;
std::vector<uint64_t> g_flashes;     // virtual ms of each flash picture shown
std::vector<uint64_t> g_block_times;  // virtual ms of each block handed to the device

int on_picture(__JT_PICTURE_S__* pic, void*)
{
    if (pic->dec.y[0] > 128) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_flashes.push_back(jtplay::play_now_ms());
    }
    JTPlayFreeFrame(pic);
    return 1;
}

class TimedWav : public jtplay::WavAudioOutput {
public:
    using WavAudioOutput::WavAudioOutput;
    int Write(const uint8_t* pcm, size_t n) override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_block_times.push_back(jtplay::play_now_ms());
        }
        return WavAudioOutput::Write(pcm, n);
    }
};

TEST(AvSync, BeepAndFlashWithin80Ms)
{
    const std::string dir = playtest::temp_dir();
    const std::string video = dir + "/av.h264", audio = dir + "/av.alaw", wav = dir + "/av.wav";
    playtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=64x48:r=25 -vf "
                  "\"geq=lum='if(lt(mod(N\\,25)\\,1)\\,235\\,16)':cb=128:cr=128\" -frames:v 100 -c:v libx264 -bf 0 "
                  "-g 25 -pix_fmt yuv420p -f h264 '" + video + "'");
    playtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                  "\"aevalsrc='if(lt(mod(t\\,1)\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=8000:d=4\" -ac 1 -f alaw '" +
                  audio + "'");
    playtest::Clip c;
    c.path = video;
    c.codec = 2;
    c.width = 64;
    c.height = 48;
    const uint64_t start = 1700000000000000ull;
    auto frames = playtest::cut_frames(c, start);
    std::ifstream in(audio, std::ios::binary);
    const std::vector<uint8_t> alaw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(frames.size(), 100u);
    ASSERT_EQ(alaw.size(), 32000u);
    g_flashes.clear();
    g_block_times.clear();
    jtplay::AudioOutputs::Install([wav] { return std::make_unique<TimedWav>(wav); });
    {
        playtest::VirtualTime vt;
        JTPlayInitPlayLib(0, 0, nullptr);
        CNetFilePlay p;
        std::vector<uint8_t> block(2024, 0);
        auto cb = &on_picture;
        std::memcpy(block.data() + 16, &cb, 8);
        p.RegisterManyCallbacks(block.data());
        int view = 0;
        p.SetPlayWnd(&view);
        p.StartPlay();
        p.OpenSound();
        p.SetPlayVolume(100);
        // Video frame n and the 40 ms of audio from the same time, interleaved.
        for (size_t n = 0; n < frames.size(); ++n) {
            p.InputNetFrame(frames[n].head(), int(frames[n].bytes.size()));
            auto a = playtest::make_frame('A', 1, uint32_t(n + 1), start + n * 40000,
                                          std::vector<uint8_t>(alaw.begin() + long(n * 320), alaw.begin() + long(n * 320 + 320)));
            a.head()->AudioHead.sample_rate = 8000;
            a.head()->AudioHead.channels = 1;
            a.head()->AudioHead.bits = 16;
            a.head()->AudioHead.PackLen = 160;
            p.InputNetFrame(a.head(), int(a.bytes.size()));
        }
        p.InputNetFrame(nullptr, 0);
        vt.run(p, [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_flashes.size() >= 4;
        });
        p.StopPlay();
    }
    jtplay::AudioOutputs::Install(nullptr);
    // Beep onsets in the device's samples: the first loud sample after 200 ms of quiet.
    std::ifstream w(wav, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 44u);
    std::vector<size_t> onsets;
    size_t quiet = 1600;
    for (size_t i = 44; i + 1 < file.size(); i += 2) {
        const int s = int16_t(file[i] | (file[i + 1] << 8));
        if (std::abs(s) > 2000) {
            if (quiet >= 1600)
                onsets.push_back((i - 44) / 2);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_GE(g_flashes.size(), 4u);
    ASSERT_FALSE(g_block_times.empty());
    ASSERT_GE(onsets.size(), 3u);
    const uint64_t t0 = g_block_times.front();
    for (size_t k = 0; k < std::min(onsets.size(), g_flashes.size()); ++k) {
        const double beep = double(t0) + double(onsets[k]) / 8.0;
        const double offset = beep - double(g_flashes[k]);
        std::printf("second %zu: beep %.1f ms after its flash\n", k, offset);
        EXPECT_LE(std::abs(offset), 80.0) << k;
    }
}

}  // namespace
}  // namespace av_sync_test
