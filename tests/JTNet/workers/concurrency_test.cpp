// Twenty workers of four kinds at once against one device: every one finishes its work, the task
// pool holds a thread per task (not per frame), and nothing is called back after the stops.
#include "protocols/AlarmDevice.h"
#include "protocols/DownloadDevice.h"
#include "protocols/PictureDevice.h"
#include "protocols/PlaybackDevice.h"
#include "sl_task.h"
#include "worker_bed.h"
#include "workers/DevDownloadRecordImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

using namespace workers_test;
using devsim::Recording;

namespace concurrency_test {

namespace {

constexpr uint64_t kDay = 1765000000;

// One instance is the user pointer of all twenty workers, so its counters are atomic. Finishes are
// recorded in done under a kind number: 1 playback, 2 download, 3 thumbnails, 4 alarm parameters.
struct Counter {
    std::atomic<int> frames{0};
    Recorder<int> done;
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    // Each callback calls this first, so a call arriving once stopped is set is counted, whatever
    // it carries.
    void seen()
    {
        if (stopped)
            ++after_stop;
    }
};

// Null data marks the end of the playback; everything else is a frame.
bool on_play(const void* d, uint32_t, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->seen();
    if (d)
        ++c->frames;
    else
        c->done.add(1);
    return true;
}

int on_download_frame(const void*, uint32_t, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->seen();
    ++c->frames;
    return 1;
}

// Only code 290, the close of the whole task, counts as a finish. Other codes still pass through
// seen().
void on_download(uint32_t code, uint32_t, uint32_t, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->seen();
    if (code == 290)
        c->done.add(2);
}

// A null result ends the list of thumbnails.
void on_thumb(const void* r, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->seen();
    if (!r)
        c->done.add(3);
}

void on_param(const void*, uint32_t, void* user) { static_cast<Counter*>(user)->seen(); }

void on_param_status(int32_t code, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->seen();
    if (code == 1)
        c->done.add(4);
}

}  // namespace

TEST_F(WorkerTest, TwentyWorkersOfMixedKindsShareThePool)
{
    auto dev = host.add();
    const Recording rec{kDay, 100};
    auto downloads = std::make_shared<devsim::DownloadDevice>(devsim::DownloadDeviceConfig{{rec}});
    auto plays = std::make_shared<devsim::PlaybackDevice>(devsim::PlaybackDeviceConfig{{rec}});
    devsim::PictureDeviceConfig pcfg;
    pcfg.jpeg.assign(20000, 0xD8);
    auto pictures = std::make_shared<devsim::PictureDevice>(pcfg);
    auto alarms = std::make_shared<devsim::AlarmDevice>(devsim::AlarmDeviceConfig{});
    downloads->attach(*dev);
    plays->attach(*dev);
    pictures->attach(*dev);
    alarms->attach(*dev);
    LoggedIn conn(dev->port());
    ASSERT_TRUE(conn.wait());
    // Reset after the login, so that the peak read below covers the workers and not the setup.
    sl_task::reset_peak_threads();

    Counter c;
    std::vector<void*> down, play, thumb, param;
    const std::string dir = ::testing::TempDir() + "/mixed_" + std::to_string(::getpid());
    // A search record holds its own size at byte 0, the begin time at 4, the end time at 12 and
    // the byte count at 24. The four seconds match 100 video frames at 25 a second.
    std::vector<uint8_t> record(76, 0);
    wznet::store_le32(record.data(), 76);
    wznet::put_record_time(record.data() + 4, wznet::record_time_of(kDay));
    wznet::put_record_time(record.data() + 12, wznet::record_time_of(kDay + 4));
    wznet::store_le32(record.data() + 24, 1000000);
    // Each download gets its own 512-byte name, zero-filled so that the copied path stays
    // terminated.
    std::vector<std::vector<char>> names(5, std::vector<char>(512, 0));
    std::vector<uint8_t> items(3 * 56, 0);
    for (int i = 0; i < 3; ++i)
        wznet::store_le32(items.data() + i * 56, 56);
    for (int i = 0; i < 5; ++i) {
        const std::string n = dir + "/d" + std::to_string(i) + ".dat";
        std::memcpy(names[i].data(), n.c_str(), n.size());
        JTNetDownloadByFileParam d{};
        d.list_type = 2;
        d.records = record.data();
        d.file_names = names[i].data();
        d.count = 1;
        d.status_callback = &on_download;
        d.data_callback = &on_download_frame;
        d.user = &c;
        down.push_back(JTNetStartDownloadByFile(conn.handle(), &d));
        JTNetRecordPlayParamV2 p{};
        p.begin = wznet::record_time_of(kDay);
        p.end = wznet::record_time_of(kDay + 4);
        p.data_callback = &on_play;
        p.user = &c;
        play.push_back(JTNetStartRecordPlayV2(conn.handle(), &p));
        JTNetThumbnailsParam t{items.data(), 3, &on_thumb, &c, dir.c_str(), 0};
        thumb.push_back(JTNetStartGetChannelThumbnails(conn.handle(), &t));
        JTNetAlarmParamInfoParam a{&on_param, &on_param_status, &c};
        param.push_back(JTNetStartAlarmParamInfo(conn.handle(), &a));
    }
    for (auto* v : {&down, &play, &thumb, &param})
        for (void* h : *v)
            ASSERT_NE(h, nullptr);
    // Waits up to 30 seconds for five finishes of each kind. A miss doesn't leave the test here,
    // so the stops below still run before c goes out of scope.
    for (uint32_t kind = 1; kind <= 4; ++kind)
        EXPECT_TRUE(c.done.wait_code(kind, 5, 30000)) << kind;
    const size_t peak = sl_task::peak_threads();
    for (void*& h : down)
        JTNetStopDownloadFile(&h);
    for (void*& h : play)
        JTNetStopRecordPlay(&h);
    for (void*& h : thumb)
        JTNetStopGetChannelThumbnails(&h);
    for (void*& h : param)
        JTNetStopAlarmParamInfo(&h);
    // Set only after every stop has returned: a callback during a stop is allowed, one after it is
    // not.
    c.stopped = true;
    // 5 x (200 downloaded + 200 played) frames went through at most a thread per task.
    EXPECT_GE(c.frames.load(), 2000);
    // Forty is two threads for each of the twenty workers, far below the 2000 frames, so a thread
    // per frame would show.
    EXPECT_LE(peak, 40u);
    // Leaves time for a late callback to arrive while c still exists to count it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.after_stop.load(), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}
}  // namespace concurrency_test
