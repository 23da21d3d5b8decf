// Local file play: MP4 files made by ffmpeg and private record files, alone and in lists, play
// every picture as ffmpeg decodes it; a seek shows ffmpeg's key frame for the same seek; file
// information against ffprobe; conversion read back by ffprobe with its progress.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "file/LocalFilePlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

namespace file_play_test {

namespace {

struct Got {
    std::mutex mutex;
    std::vector<std::string> md5;
    std::vector<unsigned> messages;
};

int on_picture(__JT_PICTURE_S__* pic, void* user)
{
    auto* g = static_cast<Got*>(user);
    std::lock_guard<std::mutex> lock(g->mutex);
    g->md5.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
    JTPlayFreeFrame(pic);
    return 1;
}

void on_message(unsigned code, void* user)
{
    auto* g = static_cast<Got*>(user);
    std::lock_guard<std::mutex> lock(g->mutex);
    g->messages.push_back(code);
}

size_t pictures(Got& g)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.md5.size();
}

bool has_message(Got& g, unsigned code)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    return std::find(g.messages.begin(), g.messages.end(), code) != g.messages.end();
}

// The clip's frames written into a record file of the given extension with the record-file API
// (the system's own MP4, AVI and private writers).
std::string write_record(const std::string& clip_name, const std::string& dir, const std::string& name,
                         const std::string& ext)
{
    const playtest::Clip c = playtest::clip(clip_name);
    auto frames = playtest::cut_frames(c);
    const std::string path = dir + "/" + name + "." + ext;
    void* w = JTPlayCreateRecordFile(path.c_str());
    for (auto& f : frames)
        JTPlayInputRecordFile(w, f.head(), int(f.bytes.size()));
    JTPlayDestroyRecordFile(w);
    return path;
}

std::vector<std::string> clip_md5(const std::string& clip_name)
{
    return playtest::ffmpeg_md5(playtest::clip(clip_name));
}

std::vector<std::string> framemd5(const std::string& args)
{
    std::istringstream in(playtest::run("ffmpeg -nostdin -loglevel error " + args + " -pix_fmt yuv420p -f framemd5 -"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::string m = line.substr(line.rfind(',') + 1);
        m.erase(0, m.find_first_not_of(' '));
        out.push_back(m);
    }
    return out;
}

class FilePlayer {
public:
    FilePlayer()
    {
        JTPlayInitPlayLib(0, 0, nullptr);
        std::vector<uint8_t> block(2024, 0);
        void* user = &got;
        auto cb = &on_picture;
        std::memcpy(block.data(), &user, 8);
        std::memcpy(block.data() + 16, &cb, 8);
        p.RegisterManyCallbacks(block.data());
        p.SetCallbackMessageEx(&on_message, &got);
        p.SetPlayWnd(&view);
    }
    ~FilePlayer() { p.StopPlay(); }
    bool play_until(playtest::VirtualTime& vt, size_t n)
    {
        return vt.run(p, [&] { return pictures(got) >= n; });
    }
    // Until the end of the stream was taken, then on until no timer is left (the pictures the
    // decoder held back at the end come after message 11).
    bool play_to_end(playtest::VirtualTime& vt)
    {
        const bool ended = vt.run(p, [&] { return has_message(got, 11); });
        vt.run(p, [] { return false; }, 10000);
        return ended;
    }
    // One file from its start to its end.
    void play_file(playtest::VirtualTime& vt, const std::string& path)
    {
        ASSERT_EQ(p.OpenPlayFile(path.c_str(), nullptr, 0), 0);
        p.StartPlay();
        EXPECT_TRUE(play_to_end(vt));
        p.StopPlay();
    }
    Got got;
    CLocalFilePlay p;
    int view = 0;
};

class FileKinds : public ::testing::TestWithParam<const char*> {};

TEST_P(FileKinds, PlaysEveryPictureAsFfmpeg)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string path = write_record("h264_bf", playtest::temp_dir(), "play", GetParam());
    playtest::VirtualTime vt;
    FilePlayer fp;
    fp.play_file(vt, path);
    std::lock_guard<std::mutex> lock(fp.got.mutex);
    const auto want = clip_md5("h264_bf");
    EXPECT_EQ(fp.got.md5.size(), want.size());
    EXPECT_EQ(fp.got.md5, want);
    EXPECT_NE(std::find(fp.got.messages.begin(), fp.got.messages.end(), 39u), fp.got.messages.end());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKinds, ::testing::Values("mp4", "avi", "jtr"));

// An MP4 as ffmpeg writes it: the parameter sets live only in the track's avcC/hvcC record.
struct EncodedMp4 {
    const char* name;
    const char* codec_args;
};

class StandardMp4 : public ::testing::TestWithParam<EncodedMp4> {};

TEST_P(StandardMp4, PlaysEveryPictureAsFfmpeg)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const EncodedMp4 k = GetParam();
    const std::string path = playtest::temp_dir() + "/" + k.name + ".mp4";
    int status = -1;
    playtest::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 " +
                      std::string(k.codec_args) + " -pix_fmt yuv420p '" + path + "'",
                  &status);
    if (status != 0)
        GTEST_SKIP() << "ffmpeg could not make " << k.name;
    playtest::VirtualTime vt;
    FilePlayer fp;
    fp.play_file(vt, path);
    const auto want = framemd5("-i '" + path + "'");
    ASSERT_EQ(want.size(), 30u);
    std::lock_guard<std::mutex> lock(fp.got.mutex);
    EXPECT_EQ(fp.got.md5.size(), want.size());
    EXPECT_EQ(fp.got.md5, want);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StandardMp4,
                         ::testing::Values(EncodedMp4{"h264", "-c:v libx264 -bf 2 -g 12"},
                                           EncodedMp4{"h265", "-c:v libx265 -x265-params log-level=none:keyint=12 -tag:v hvc1"}),
                         [](const ::testing::TestParamInfo<EncodedMp4>& info) { return std::string(info.param.name); });

TEST(FilePlay, ListSkipsAFileThatDoesNotOpen)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string dir = playtest::temp_dir();
    const std::string a = write_record("h264_bf", dir, "a", "mp4");
    const std::string b = write_record("h265", dir, "b", "jtr");
    std::vector<JTPlayFileListEntryV1> e(3);
    std::memset(e.data(), 0, e.size() * sizeof e[0]);
    std::snprintf(e[0].path, sizeof e[0].path, "%s", a.c_str());
    std::snprintf(e[1].path, sizeof e[1].path, "%s/missing.mp4", dir.c_str());
    std::snprintf(e[2].path, sizeof e[2].path, "%s", b.c_str());
    playtest::VirtualTime vt;
    FilePlayer fp;
    JTPlayNewOpenPlayFileListExParamV1 param{e.data(), 3, {}};
    ASSERT_EQ(fp.p.OpenPlayFileList(&param), 0);
    fp.p.StartPlay();
    EXPECT_TRUE(fp.play_to_end(vt));
    fp.p.StopPlay();
    auto want = clip_md5("h264_bf");
    const auto second = clip_md5("h265");
    want.insert(want.end(), second.begin(), second.end());
    std::lock_guard<std::mutex> lock(fp.got.mutex);
    EXPECT_EQ(fp.got.md5.size(), want.size());
    EXPECT_EQ(fp.got.md5, want);
    EXPECT_EQ(std::count(fp.got.messages.begin(), fp.got.messages.end(), 39u), 2);
}

class SeekKinds : public ::testing::TestWithParam<const char*> {};

TEST_P(SeekKinds, SeekShowsFfmpegsKeyFrameForTheSameSeek)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string path = write_record("h264_bf", playtest::temp_dir(), "seek", GetParam());
    playtest::VirtualTime vt;
    FilePlayer fp;
    ASSERT_EQ(fp.p.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    uint64_t start = 0, end = 0;
    ASSERT_EQ(fp.p.GetPlayFileTimeRange(start, end), 0);
    fp.p.StartPlay();
    ASSERT_TRUE(fp.play_until(vt, 3));
    fp.p.StopPlay();
    {
        std::lock_guard<std::mutex> lock(fp.got.mutex);
        fp.got.md5.clear();
    }
    // 0.96 s is a key frame (one every 12 frames): the MP4 reader seeks to the first key frame at
    // or after the time, ffmpeg's -noaccurate_seek to the last at or before it.
    EXPECT_EQ(fp.p.SetCurPlayedTime(start + 960000), 0);
    ASSERT_TRUE(fp.play_until(vt, 1));
    // The key frame at 0.96 s is picture 24 of the clip; ffmpeg's own seek in the MP4 gives it too
    // (it does not seek in the system's AVI and does not read private files).
    const std::string key = clip_md5("h264_bf").at(24);
    if (std::string(GetParam()) == "mp4") {
        const auto ff = framemd5("-noaccurate_seek -ss 0.96 -i '" + path + "' -frames:v 1");
        ASSERT_EQ(ff.size(), 1u);
        EXPECT_EQ(ff.front(), key);
    }
    std::lock_guard<std::mutex> lock(fp.got.mutex);
    EXPECT_EQ(fp.got.md5.front(), key);
}

// The AVI reader seeks by its own rule (to an earlier key frame); its seek is the record
// module's, not checked here.
INSTANTIATE_TEST_SUITE_P(Kinds, SeekKinds, ::testing::Values("mp4", "jtr"));

TEST(FilePlay, FileInfoAgreesWithFfprobe)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string mp4 = write_record("h264_bf", playtest::temp_dir(), "info", "mp4");
    JTPlayGetFileInfoParam info{};
    std::snprintf(info.path, sizeof info.path, "%s", mp4.c_str());
    ASSERT_EQ(JTPlayGetFileInfo(&info), 0);
    // The range runs from the first frame's time to the last one's: ffprobe's duration less one
    // frame.
    const std::string d = playtest::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration,nb_frames -of csv=p=0 '" + mp4 + "'");
    const double duration = std::stod(d.substr(0, d.find(',')));
    const double frames = std::stod(d.substr(d.find(',') + 1));
    ASSERT_GT(frames, 1);
    EXPECT_NEAR(double(info.end_time - info.start_time) / 1e6, duration - duration / frames, 0.0011) << d;
    EXPECT_EQ(info.channel, 0u);
    JTPlayGetFileInfoParam nodot{};
    std::snprintf(nodot.path, sizeof nodot.path, "/tmp/nodot");
    EXPECT_EQ(JTPlayGetFileInfo(&nodot), -1);
    EXPECT_EQ(JTPlayGetFileInfo(nullptr), -1);
}

std::mutex g_progress_mutex;
std::vector<int> g_progress;
int on_progress(int pct, void*)
{
    std::lock_guard<std::mutex> l(g_progress_mutex);
    g_progress.push_back(pct);
    return 0;
}

class Conversion : public ::testing::TestWithParam<const char*> {};

TEST_P(Conversion, TargetReadsBackInFfprobeWithEveryFrame)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string dir = playtest::temp_dir();
    const std::string src = write_record("h264_bf", dir, "src", "jtr");
    const std::string dst = dir + "/out." + GetParam();
    {
        std::lock_guard<std::mutex> l(g_progress_mutex);
        g_progress.clear();
    }
    CLocalFilePlay p;
    ASSERT_EQ(p.PlayConvertFileStart(src.c_str(), dst.c_str(), nullptr, &on_progress), 0);
    for (int i = 0; i < 4000 && p.IsConverting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(p.IsConverting());
    EXPECT_EQ(p.PlayConvertFileStop(), 0);
    auto count = [](const std::string& file, const char* what) {
        const std::string n = playtest::run(std::string("ffprobe -v error -count_") + what +
                                            "s -select_streams v:0 -show_entries stream=nb_read_" + what +
                                            "s -of csv=p=0 '" + file + "' 2>/dev/null");
        return size_t(std::atoi(n.c_str()));
    };
    if (std::string(GetParam()) == "mp4") {
        EXPECT_EQ(count(dst, "frame"), clip_md5("h264_bf").size());
    } else {
        // ffmpeg decodes only part of the system's AVI files with B-frames (the AVI writer's
        // matter): the converted file must hold what a direct write of the frames holds.
        const std::string direct = write_record("h264_bf", dir, "direct", GetParam());
        EXPECT_EQ(count(dst, "packet"), count(direct, "packet"));
        EXPECT_GT(count(dst, "packet"), 0u);
    }
    std::lock_guard<std::mutex> l(g_progress_mutex);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), 100);
    for (size_t i = 0; i < g_progress.size(); ++i) {
        EXPECT_EQ(g_progress[i] % 10, 0);
        EXPECT_LE(g_progress[i], 100);
        if (i > 0) {
            EXPECT_GE(g_progress[i], g_progress[i - 1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Conversion, ::testing::Values("avi", "mp4"));

TEST(Conversion, RefusesBadArguments)
{
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(0);
    EXPECT_EQ(JTPlayConvertFileStart(h, nullptr, "/tmp/x.avi", nullptr, &on_progress), -1);
    EXPECT_EQ(JTPlayConvertFileStart(h, "/tmp/none.jtr", "/tmp/x.avi", nullptr, &on_progress), -1);
    EXPECT_EQ(JTPlayConvertFileStart(h, "/tmp/none.jtr", "/tmp/x.avi", nullptr, nullptr), -1);
    EXPECT_EQ(JTPlayConvertFileStop(h), 0);
    JTPlayDestroyPlayInstance(h);
}

}  // namespace
}  // namespace file_play_test
