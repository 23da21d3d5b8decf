// Files the SDK writes where its caller names them, on a small full disk (a tmpfs in the test
// program's own mount namespace): a capture that does not fit keeps the caller's earlier picture
// byte for byte, reports its failure and leaves no cut or temporary file; thumbnails that do not
// fit leave nothing behind; the pin file keeps its pins, a pin file that is a link stays one, and
// one that root left in the user's folder takes the user's next pin.
#include "protocols/PictureDevice.h"
#include "worker_bed.h"
#include "workers/PictureWorkers.h"

#include "diskbed/AsUser.h"
#include "diskbed/SmallDisk.h"
#include "jt_common/tls_pin_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace workers_test;
using diskbed::pattern;
using diskbed::readFile;
using Names = std::vector<std::string>;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class FullDisk : public WorkerTest {
protected:
    // A device whose pictures (capture and thumbnails) are `picture`.
    void serve(const std::string& picture)
    {
        dev = host.add();
        ASSERT_TRUE(dev);
        devsim::PictureDeviceConfig cfg;
        cfg.jpeg = bytes_of(picture);
        cfg.kinds = {1};
        pd = std::make_shared<devsim::PictureDevice>(cfg);
        pd->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        ASSERT_TRUE(conn->wait());
    }
    int capture(const std::string& path)
    {
        JTNetDevCaptureParam p{};
        p.channel = 1;
        p.value = 8;
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        return JTNetCapture(conn->handle(), &p);
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::shared_ptr<devsim::PictureDevice> pd;
    std::unique_ptr<LoggedIn> conn;
};

// 54,321 picture bytes with 16 KiB left on the disk: neither over the earlier 20,000-byte picture
// nor as a new file. With the room back the capture writes the whole picture.
TEST_F(FullDisk, ACaptureThatDoesNotFitKeepsTheEarlierPictureAndReportsAFailure)
{
    diskbed::SmallDisk disk(512 * 1024);
    DISKBED_REQUIRE(disk);
    const std::string picture = pattern(54321, 7);
    ASSERT_NO_FATAL_FAILURE(serve(picture));
    const std::string path = disk.filePath("shot.jpg");
    const std::string earlier = pattern(20000, 8);
    struct Case {
        const char* name;
        bool earlier_file;
    };
    for (const Case& c : {Case{"over an earlier picture", true}, Case{"a new picture", false}}) {
        SCOPED_TRACE(c.name);
        if (c.earlier_file) {
            ASSERT_TRUE(diskbed::writeFile(path, earlier));
        } else {
            ::unlink(path.c_str());
        }
        const Names before = disk.entries();
        ASSERT_TRUE(disk.leaveFree(16 * 1024));
        EXPECT_EQ(capture(path), 0);
        EXPECT_EQ(disk.entries(), before) << "a cut or temporary file is left";
        if (c.earlier_file) {
            EXPECT_TRUE(readFile(path) == earlier) << "the earlier picture changed";
        }
        ASSERT_TRUE(disk.removeFiller());
    }
    EXPECT_EQ(capture(path), 1);
    EXPECT_TRUE(readFile(path) == picture);
    EXPECT_EQ(disk.entries(), Names{"shot.jpg"});
    EXPECT_EQ(pd->requests().size(), 3u);
}

struct Thumbs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> results;  // status, path
    bool ended = false;
    static void channel(const void* r, void* user)
    {
        auto* s = static_cast<Thumbs*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        if (r == nullptr) {
            s->ended = true;
        } else {
            auto* d = static_cast<const ChannelThumbnailsResult*>(r);
            s->results.emplace_back(d->status, d->path != nullptr ? d->path : "");
        }
        s->cv.notify_all();
    }
    bool wait_end()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(15), [&] { return ended; });
    }
};

std::vector<uint8_t> thumb_items(size_t count)
{
    std::vector<uint8_t> v(count * 56, 0);
    for (size_t i = 0; i < count; ++i)
        wznet::store_le32(v.data() + i * 56, 56);
    return v;
}

// Thumbnails that do not fit are reported as not written (2) and leave no cut file in the folder;
// with room they are written whole (5).
TEST_F(FullDisk, ThumbnailsThatDoNotFitLeaveNoCutFile)
{
    diskbed::SmallDisk disk(512 * 1024);
    DISKBED_REQUIRE(disk);
    const std::string picture = pattern(40000, 9);
    ASSERT_NO_FATAL_FAILURE(serve(picture));
    const std::string folder = disk.filePath("thumbs");
    auto items = thumb_items(2);
    for (const bool room : {false, true}) {
        SCOPED_TRACE(room ? "room" : "full");
        if (!room) {
            ASSERT_TRUE(disk.leaveFree(16 * 1024));
        } else {
            ASSERT_TRUE(disk.removeFiller());
        }
        Thumbs sink;
        JTNetThumbnailsParam p{items.data(), 2, &Thumbs::channel, &sink, folder.c_str(), 0};
        void* h = JTNetStartGetChannelThumbnails(conn->handle(), &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(sink.wait_end());
        JTNetStopGetChannelThumbnails(&h);
        ASSERT_EQ(sink.results.size(), 2u);
        for (const auto& [status, path] : sink.results) {
            EXPECT_EQ(status, room ? 5 : 2);
            if (room) {
                EXPECT_TRUE(readFile(path) == picture) << path;
            } else {
                EXPECT_EQ(path, "");
            }
        }
        EXPECT_EQ(diskbed::folderEntries(folder).size(), room ? 2u : 0u);
    }
}

constexpr char kKeyA[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr char kKeyB[] = "2222222222222222222222222222222222222222222222222222222222222222";

class PinFile : public ::testing::Test {
protected:
    ~PinFile() override { wznet::tls_pin_store::instance().set_path(scratch_.filePath("unused.pins")); }
    diskbed::TempFolder scratch_;
};

// A pin that cannot be stored is refused, the pins stored before stay in the file byte for byte,
// and no temporary file is left beside it.
TEST_F(PinFile, APinThatDoesNotFitKeepsTheFile)
{
    diskbed::SmallDisk disk(64 * 1024);
    DISKBED_REQUIRE(disk);
    auto& pins = wznet::tls_pin_store::instance();
    const std::string path = disk.filePath("JTNet.pins");
    pins.set_path(path);
    ASSERT_TRUE(pins.pin("id:first", kKeyA));
    const auto stored = readFile(path);
    ASSERT_TRUE(stored && stored->find("id:first") != std::string::npos);
    const Names before = disk.entries();
    ASSERT_TRUE(disk.leaveFree(0));

    EXPECT_FALSE(pins.pin("id:second", kKeyB));
    EXPECT_FALSE(pins.pinned("id:second"));
    EXPECT_EQ(disk.entries(), before) << "a temporary file is left";
    EXPECT_EQ(readFile(path), stored);

    ASSERT_TRUE(disk.removeFiller());
    EXPECT_TRUE(pins.pin("id:second", kKeyB));
    pins.set_path(path);  // read again from the file
    EXPECT_EQ(pins.pinned("id:first").value_or(""), kKeyA);
    EXPECT_EQ(pins.pinned("id:second").value_or(""), kKeyB);
    EXPECT_EQ(disk.entries(), before);
}

// A pin file left by a run as root in the user's folder: the user's next run keeps its pins and
// stores the next one, and the file becomes the user's.
TEST_F(PinFile, APinFileOfRootInTheUsersFolderTakesTheUsersNextPin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root needed to act as another user";
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    const diskbed::User user{12345, 12345, {12345}};
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    const std::string folder = scratch_.filePath("app");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    const std::string path = folder + "/JTNet.pins";
    ASSERT_TRUE(diskbed::writeFile(path, std::string("id:first ") + kKeyA + "\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    const int status = diskbed::runAs(user, [&] {
        auto& pins = wznet::tls_pin_store::instance();
        pins.set_path(path);
        return pins.pin("id:second", kKeyB) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: the pin was not stored";
    EXPECT_EQ(readFile(path), std::string("id:first ") + kKeyA + "\nid:second " + kKeyB + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(diskbed::folderEntries(folder), Names{"JTNet.pins"});
}

// The pin file named by the settings is a link into another folder: it stays a link, and the file
// it points to holds the pins.
TEST_F(PinFile, APinFileThatIsALinkStaysALink)
{
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    ASSERT_EQ(::mkdir(scratch_.filePath("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real/device.pins", scratch_.filePath("JTNet.pins").c_str()), 0);
    auto& pins = wznet::tls_pin_store::instance();
    pins.set_path(scratch_.filePath("JTNet.pins"));
    ASSERT_TRUE(pins.pin("id:first", kKeyA));
    ASSERT_TRUE(pins.pin("id:second", kKeyB));
    struct stat st {};
    ASSERT_EQ(::lstat(scratch_.filePath("JTNet.pins").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(scratch_.filePath("real/device.pins")),
              std::string("id:first ") + kKeyA + "\nid:second " + kKeyB + "\n");
    EXPECT_EQ(scratch_.entries(), (Names{"JTNet.pins", "real"}));
    EXPECT_EQ(diskbed::folderEntries(scratch_.filePath("real")), Names{"device.pins"});
}

}  // namespace
