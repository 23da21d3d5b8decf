// Thumbnails and pictures at an instant: the picture a seek to a time gives equals ffmpeg's for
// the same seek (-noaccurate_seek -ss t: the key frame at or before t, decoded on its own).
#include "player_media.h"

#include "JTPlay.h"
#include "file/LocalFilePlay.h"
#include "picture/PictureSaver.h"
#include "thumb/LocalFileThumbnail.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace thumbnail_test {

namespace {

std::string write_record(const std::string& dir, const std::string& name, const std::string& ext)
{
    auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    const std::string path = dir + "/" + name + "." + ext;
    void* w = JTPlayCreateRecordFile(path.c_str());
    for (auto& f : frames)
        JTPlayInputRecordFile(w, f.head(), int(f.bytes.size()));
    JTPlayDestroyRecordFile(w);
    return path;
}

// ffmpeg's picture for a seek in the MP4 holding the same frames, as raw I420.
std::string ffmpeg_seek_yuv(const std::string& mp4, double t)
{
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -loglevel error -noaccurate_seek -ss " << t << " -i '" << mp4
        << "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -";
    return playtest::run(cmd.str());
}

struct Shots {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::string>> got;  // requested time, md5 of the I420 bytes
};

void on_capture(const uint8_t* data, int length, uint64_t time, void* user)
{
    auto* s = static_cast<Shots*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->got.emplace_back(time, playtest::md5_hex(data, size_t(length)));
}

TEST(Thumbnails, PicturesAtTimesEqualFfmpegsSeek)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string dir = playtest::temp_dir();
    const std::string jtr = write_record(dir, "thumb", "jtr");
    const std::string mp4 = write_record(dir, "thumb", "mp4");
    Shots shots;
    CLocalFileThumbnail t;
    std::vector<JTPlayFileListEntryV1> e(1);
    std::memset(e.data(), 0, sizeof e[0]);
    std::snprintf(e[0].path, sizeof e[0].path, "%s", jtr.c_str());
    JTPlayNewOpenPlayFileListExParamV1 param{e.data(), 1, {}};
    ASSERT_EQ(t.OpenPlayFileList(&param), 0);
    EXPECT_EQ(t.OpenPlayFile(jtr.c_str(), nullptr, 0), -1);  // a thumbnail instance opens lists only
    t.SetCapturePictureCallback(&on_capture, &shots, jtplay::kPicYuv420);
    const uint64_t start = 1700000000000000ull;
    // Key frames every 0.48 s. 0.1 and 0.2 s both seek to the key frame at 0: one picture; 0.48
    // gives its key frame, 0.7 the same one again (no picture), 0.96 the next. The first request
    // is queued before the task starts.
    const double times[] = {0.1, 0.2, 0.48, 0.7, 0.96};
    t.SetCurPlayedTime(start + uint64_t(times[0] * 1e6));
    t.StartPlay();
    for (size_t i = 1; i < 5; ++i)
        t.SetCurPlayedTimeEx(start + uint64_t(times[i] * 1e6 + 0.5));
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(shots.mutex);
            if (shots.got.size() >= 3)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.StopPlay();
    std::lock_guard<std::mutex> lock(shots.mutex);
    ASSERT_EQ(shots.got.size(), 3u);
    // The key frames' pictures in ffmpeg's decoding of the clip, and ffmpeg's own seek to those
    // key frames in the MP4 of the same frames. (Between key frames ffmpeg's seek in that MP4
    // lands on a later picture: its frames carry decode-order times.)
    const auto clip = playtest::ffmpeg_md5(playtest::clip("h264_bf"));
    const size_t keys[] = {0, 12, 24};
    const double at[] = {0.1, 0.48, 0.96};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(shots.got[i].second, clip.at(keys[i])) << at[i];
        EXPECT_EQ(shots.got[i].first, start + uint64_t(at[i] * 1e6 + 0.5));
        if (i > 0) {
            const std::string ff = ffmpeg_seek_yuv(mp4, at[i]);
            EXPECT_EQ(shots.got[i].second, playtest::md5_hex(reinterpret_cast<const uint8_t*>(ff.data()), ff.size()));
        }
    }
}

struct Argb {
    std::vector<uint8_t> pixels;
    IMAGE_BUFFER buffer{};
    int w = 0, h = 0;
    bool completed = false;
};

IMAGE_BUFFER* allocate(int w, int h, void* user)
{
    auto* a = static_cast<Argb*>(user);
    a->w = w;
    a->h = h;
    a->pixels.assign(size_t(w) * size_t(h) * 4, 0);
    a->buffer.argb = a->pixels.data();
    a->buffer.handle = a;
    return &a->buffer;
}

void complete(void* handle, uint32_t value, int, void* user_a)
{
    EXPECT_EQ(handle, user_a);
    EXPECT_EQ(value, 7u);
    static_cast<Argb*>(handle)->completed = true;
}

TEST(PosImage, FileAndArgbPicturesEqualFfmpegsSeek)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    const std::string dir = playtest::temp_dir();
    const std::string jtr = write_record(dir, "pos", "jtr");
    const std::string mp4 = write_record(dir, "pos", "mp4");
    const std::string ff = ffmpeg_seek_yuv(mp4, 0.96);
    const playtest::Clip c = playtest::clip("h264_bf");
    ASSERT_EQ(ff.size(), jtplay::i420_size(c.width, c.height));
    CLocalFilePlay p;
    EXPECT_EQ(p.GetPosImage(0, (dir + "/x.yuv420").c_str(), nullptr), -1);  // nothing open
    ASSERT_EQ(p.OpenPlayFile(jtr.c_str(), nullptr, 0), 0);
    const uint64_t start = 1700000000000000ull;
    ASSERT_EQ(p.GetPosImage(start + 960000, (dir + "/x.yuv420").c_str(), nullptr), 0);
    std::ifstream in(dir + "/x.yuv420", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(playtest::md5_hex(reinterpret_cast<const uint8_t*>(file.data()), file.size()),
              playtest::md5_hex(reinterpret_cast<const uint8_t*>(ff.data()), ff.size()));
    // Into the caller's ARGB buffer: libyuv's conversion of ffmpeg's picture.
    Argb a;
    IMAGE_INFO info{&allocate, &complete, 7, &a, &a};
    ASSERT_EQ(p.GetPosImage(start + 960000, nullptr, &info), 0);
    EXPECT_TRUE(a.completed);
    ASSERT_EQ(a.w, c.width);
    std::vector<uint8_t> want(a.pixels.size());
    const auto* y = reinterpret_cast<const uint8_t*>(ff.data());
    const auto* u = y + size_t(a.w) * size_t(a.h);
    const auto* v = u + size_t(jtplay::chroma_width(a.w)) * size_t(jtplay::chroma_height(a.h));
    libyuv::I420ToARGB(y, a.w, u, jtplay::chroma_width(a.w), v, jtplay::chroma_width(a.w), want.data(), a.w * 4, a.w, a.h);
    EXPECT_EQ(a.pixels, want);
    // CreatePicbylocalFile: the first picture of the file, here as a BMP ffprobe reads.
    JTFILE_INFOEx pic{jtr.c_str(), nullptr};
    const std::string bmp = dir + "/first.bmp";
    pic.picture_path = bmp.c_str();
    EXPECT_EQ(JTPlayCreatePicbylocalFile(JTPlayCreatePlayInstance(0), &pic), 0);
    EXPECT_EQ(playtest::run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + bmp + "'"),
              std::to_string(c.width) + "," + std::to_string(c.height) + "\n");
}

}  // namespace
}  // namespace thumbnail_test
