// Files the player writes where its caller names them, on a small full disk (a tmpfs in the test
// program's own mount namespace): a capture of the picture on screen in each format, a picture of
// a local record file and the fish-eye layout file keep what the file held before when they do
// not fit, report the failure and leave no cut or temporary file; with room they write what a
// roomy disk gets.
#include "player_drive.h"
#include "player_media.h"

#include "JTPlay.h"
#include "core/global_config.h"
#include "diskbed/SmallDisk.h"
#include "fisheye/FishCorrect.h"
#include "fisheye/FishLayoutStore.h"
#include "hl/handle_table.h"
#include "stream/NetStreamPlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace player_full_disk_test {

namespace {

using diskbed::pattern;
using diskbed::readFile;
using Names = std::vector<std::string>;

// Every format a capture writes: BMP and the raw ones by the player itself, PNG through libpng,
// JPEG 2000 through OpenJPEG.
const char* const kFormats[] = {"bmp", "png", "jp2", "rgb24", "yuv420"};

TEST(PlayerFullDisk, CapturesThatDoNotFitKeepTheEarlierPicture)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    ASSERT_FALSE(c.path.empty()) << "ffmpeg could not make the clip";
    auto frames = playtest::cut_frames(c);
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(2);
    ASSERT_NE(h, nullptr);
    int view = 0;  // any view: the null renderer shows the pictures
    ASSERT_EQ(JTPlaySetPlayWnd(h, &view), 0);
    ASSERT_EQ(JTPlayStartPlay(h), 0);
    for (auto& f : frames)
        ASSERT_EQ(JTPlayInputNetFrame(h, f.head(), int(f.bytes.size())), 0);
    ASSERT_EQ(JTPlayInputNetFrame(h, nullptr, 0), 0);
    auto* play = dynamic_cast<CNetStreamPlay*>(hl::handle_table<CPlayInstance>::instance().find(h).get());
    ASSERT_NE(play, nullptr);
    uint64_t last_time = 0;
    for (auto& f : frames)
        last_time = std::max<uint64_t>(last_time, f.head()->time);
    ASSERT_TRUE(vt.run(*play, [&] { return JTPlayGetCurPlayedTime(h) >= last_time; }));

    // The same picture on a roomy disk, for what the full one must hold once it has room.
    diskbed::TempFolder roomy;
    ASSERT_TRUE(roomy.ok()) << roomy.error();
    for (const char* ext : kFormats)
        ASSERT_EQ(JTPlayCapturePicture(h, roomy.filePath(std::string("shot.") + ext).c_str()), 0) << ext;

    diskbed::SmallDisk disk(2 * 1024 * 1024);
    DISKBED_REQUIRE(disk);
    const std::string earlier = pattern(20000, 11);
    for (const char* ext : kFormats)
        ASSERT_TRUE(diskbed::writeFile(disk.filePath(std::string("shot.") + ext), earlier));
    const Names before = disk.entries();
    ASSERT_TRUE(disk.leaveFree(16 * 1024));
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = disk.filePath(std::string("shot.") + ext);
        EXPECT_EQ(JTPlayCapturePicture(h, path.c_str()), -1);
        EXPECT_TRUE(readFile(path) == earlier) << "the earlier picture changed";
        EXPECT_EQ(disk.entries(), before) << "a cut or temporary file is left";
    }

    ASSERT_TRUE(disk.removeFiller());
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string name = std::string("shot.") + ext;
        EXPECT_EQ(JTPlayCapturePicture(h, disk.filePath(name).c_str()), 0);
        const auto want = readFile(roomy.filePath(name));
        ASSERT_TRUE(want && want->size() > earlier.size());
        EXPECT_TRUE(readFile(disk.filePath(name)) == want);
    }
    EXPECT_EQ(disk.entries(), before);
    JTPlayStopPlay(h);
    JTPlayDestroyPlayInstance(h);
}

std::string write_record(const std::string& path)
{
    auto frames = playtest::cut_frames(playtest::clip("h264_bf"));
    void* w = JTPlayCreateRecordFile(path.c_str());
    for (auto& f : frames)
        JTPlayInputRecordFile(w, f.head(), int(f.bytes.size()));
    JTPlayDestroyRecordFile(w);
    return path;
}

// The first picture of a record file, as a BMP over an earlier file: -1 when it does not fit.
TEST(PlayerFullDisk, APictureOfALocalFileThatDoesNotFitIsNoPicture)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    diskbed::TempFolder roomy;
    ASSERT_TRUE(roomy.ok()) << roomy.error();
    const std::string record = write_record(roomy.filePath("clip.jtr"));
    diskbed::SmallDisk disk(1024 * 1024);
    DISKBED_REQUIRE(disk);
    const std::string path = disk.filePath("first.bmp");
    const std::string earlier = pattern(20000, 12);
    ASSERT_TRUE(diskbed::writeFile(path, earlier));
    const Names before = disk.entries();
    ASSERT_TRUE(disk.leaveFree(16 * 1024));

    auto make = [&](const std::string& to) {
        JTFILE_INFOEx info{record.c_str(), to.c_str()};
        JTPLAY_HANDLE h = JTPlayCreatePlayInstance(0);
        const int r = JTPlayCreatePicbylocalFile(h, &info);
        JTPlayDestroyPlayInstance(h);
        return r;
    };
    EXPECT_EQ(make(path), -1);
    EXPECT_TRUE(readFile(path) == earlier);
    EXPECT_EQ(disk.entries(), before);

    ASSERT_TRUE(disk.removeFiller());
    ASSERT_EQ(make(roomy.filePath("first.bmp")), 0);
    EXPECT_EQ(make(path), 0);
    EXPECT_TRUE(readFile(path) == readFile(roomy.filePath("first.bmp")));
    EXPECT_EQ(disk.entries(), before);
}

jtFISHEYE_ATTR_S DefaultLayout(int type)
{
    std::vector<jtFISHEYE_ATTR_S> all(41);
    CFishCorrect::fishParamDefault(all.data());
    return all[size_t(type)];
}

// A layout saved on a full disk: false, and the file keeps the layouts saved before byte for
// byte (written in place, the longer text would be cut where the room ends).
TEST(PlayerFullDisk, ALayoutThatDoesNotFitKeepsTheLayoutFile)
{
    diskbed::SmallDisk disk(64 * 1024);
    DISKBED_REQUIRE(disk);
    auto& cfg = jtplay::global_config::instance();
    cfg.more_info = disk.path();
    FishLayoutStore::Reset();
    const std::string path = disk.filePath("fisheye_param.txt");
    for (int channel = 1; channel <= 3; ++channel)
        ASSERT_TRUE(FishLayoutStore::Save("cam", uint32_t(channel), DefaultLayout(7 + channel)));
    const auto saved = readFile(path);
    ASSERT_TRUE(saved && saved->size() > 3 * 4460);
    const Names before = disk.entries();
    ASSERT_TRUE(disk.leaveFree(0));

    EXPECT_FALSE(FishLayoutStore::Save("cam", 4, DefaultLayout(11)));
    EXPECT_TRUE(readFile(path) == saved) << "the layout file changed";
    EXPECT_EQ(disk.entries(), before);

    // The layout that did not fit is kept in memory and written with the next one.
    ASSERT_TRUE(disk.removeFiller());
    EXPECT_TRUE(FishLayoutStore::Save("cam", 5, DefaultLayout(12)));
    FishLayoutStore::Reset();  // read again from the file
    for (int channel = 1; channel <= 5; ++channel)
        EXPECT_TRUE(FishLayoutStore::Lookup("cam", uint32_t(channel))) << channel;
    EXPECT_EQ(disk.entries(), before);
    cfg.more_info.clear();
    FishLayoutStore::Reset();
}

}  // namespace

}  // namespace player_full_disk_test
