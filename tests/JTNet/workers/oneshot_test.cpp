// The one-shot exchanges against the device side on loopback: capture into a file, the device
// log, parameter export (with the rights refusal) and the two-message import.
#include "protocols/PictureDevice.h"
#include "worker_bed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace workers_test;
using devsim::MediaAnswer;

namespace {

// Runs the one-shot calls of a logged-in connection against a simulated device and checks the
// return value, the delivered bytes and the requests the device recorded. The fixture adds the
// device, attaches its picture side and logs in, so a test sets the device's answers first, makes
// the call, and then reads the sink or the device's list. A call gives 1 on success, 0 on a
// failure and 2 when the device refuses for lack of rights.
struct DataSink {
    int calls = 0;
    std::vector<uint8_t> data;
    static void cb(const void* d, uint32_t n, void* user)
    {
        auto* s = static_cast<DataSink*>(user);
        ++s->calls;
        // A null pointer still counts as a call but leaves the earlier data standing. The assign
        // replaces, so two deliveries are not joined.
        if (d)
            s->data.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    }
};

class OneShot : public WorkerTest {
protected:
    void SetUp() override
    {
        dev = host.add();
        devsim::PictureDeviceConfig cfg;
        cfg.jpeg = std::vector<uint8_t>(54321, 0xD8);
        picture = cfg.jpeg;
        pd = std::make_shared<devsim::PictureDevice>(cfg);
        pd->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can take the login
        // as done.
        ASSERT_TRUE(conn->wait());
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::shared_ptr<devsim::PictureDevice> pd;
    std::unique_ptr<LoggedIn> conn;
    std::vector<uint8_t> picture;
};

}  // namespace

TEST_F(OneShot, CaptureWritesThePictureBytes)
{
    JTNetDevCaptureParam p{};
    p.channel = 1;
    p.value = 8;
    const std::string path = ::testing::TempDir() + "/oneshot_" + std::to_string(::getpid()) + ".jpg";
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    EXPECT_EQ(JTNetCapture(conn->handle(), &p), 1);
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), picture);
    std::remove(path.c_str());
    EXPECT_EQ(JTNetCapture(nullptr, &p), 0);
    EXPECT_EQ(JTNetCapture(conn->handle(), nullptr), 0);
}

// A picture length of 0 and a file that cannot be made both give 0 and leave no file.
TEST_F(OneShot, CaptureWithoutAPictureOrAFileGivesZero)
{
    auto other = host.add();
    auto none = std::make_shared<devsim::PictureDevice>(devsim::PictureDeviceConfig{});
    none->attach(*other);
    LoggedIn empty(other->port());
    ASSERT_TRUE(empty.wait());
    const std::string dir = ::testing::TempDir() + "/oneshot_none_" + std::to_string(::getpid());
    struct Case {
        void* handle;
        std::string path;
    };
    // The first case fails for want of a picture. In the second, dir is just a name prefix that
    // the test never creates, so the folder above a.jpg does not exist.
    const Case cases[] = {{empty.handle(), dir + ".jpg"}, {conn->handle(), dir + "/missing/a.jpg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        JTNetDevCaptureParam p{};
        std::snprintf(p.path, sizeof p.path, "%s", c.path.c_str());
        EXPECT_EQ(JTNetCapture(c.handle, &p), 0);
        EXPECT_FALSE(std::ifstream(c.path).good());
    }
    EXPECT_EQ(none->requests().size(), 1u);
    // The path that cannot be written still costs one request, so the device is asked even when
    // the file fails.
    EXPECT_EQ(pd->requests().size(), 1u);
}

TEST_F(OneShot, LogExportAndImport)
{
    dev->set_answers(328, 0, {MediaAnswer{0, {'l', 'o', 'g'}}});
    dev->set_answers(415, 0, {MediaAnswer{0, {'p', 'a', 'r', 'a', 'm', 's'}}});
    dev->set_answers(414, 0, {MediaAnswer{0, {}}});
    uint8_t block[24] = {1, 2, 3};
    DataSink log;
    JTNetQueryLogParam q{block, &log, &DataSink::cb};
    EXPECT_EQ(JTNetQueryLog(conn->handle(), &q), 1);
    EXPECT_EQ(log.data, (std::vector<uint8_t>{'l', 'o', 'g'}));
    DataSink exp;
    JTNetExportBackupParam e{&exp, &DataSink::cb};
    EXPECT_EQ(JTNetExportBackupNew(conn->handle(), &e), 1);
    EXPECT_EQ(exp.data, (std::vector<uint8_t>{'p', 'a', 'r', 'a', 'm', 's'}));
    e.callback = nullptr;
    EXPECT_EQ(JTNetExportBackupNew(conn->handle(), &e), 0);
    std::vector<uint8_t> import(40 + 5, 0);
    // The call gets a bare pointer, so the data length has to stand in the block: 5 at offset 4,
    // with the data itself behind a 40-byte head.
    wznet::store_le32(import.data() + 4, 5);
    std::memcpy(import.data() + 40, "hello", 5);
    EXPECT_EQ(JTNetRemoteParamImportNew(conn->handle(), import.data()), 1);
    std::vector<devsim::MediaReceived> got;
    // The same device has just served the log and the export, so the import's messages are picked
    // out by their main code.
    for (const auto& m : dev->received())
        if (m.main == 414)
            got.push_back(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].seq, got[1].seq);  // the data goes under the sequence of the first message
    ASSERT_EQ(got[1].body.size(), 45u);
    // The caller left this word zero; the device reads 40 + 5 = 45 there, the length of the whole
    // second message.
    EXPECT_EQ(wznet::load_le32(got[1].body.data()), 45u);
    EXPECT_EQ(wznet::load_le32(got[0].body.data()), 0x11223344u);
}

TEST_F(OneShot, RightsRefusalsGiveTwo)
{
    // Code 50, where the test above answers with 0, is what turns the result into 2. The sink's
    // callback must then not run at all.
    dev->set_answers(415, 0, {MediaAnswer{50, {}}});
    dev->set_answers(414, 0, {MediaAnswer{50, {}}});
    DataSink exp;
    JTNetExportBackupParam e{&exp, &DataSink::cb};
    EXPECT_EQ(JTNetExportBackupNew(conn->handle(), &e), 2);
    EXPECT_EQ(exp.calls, 0);
    std::vector<uint8_t> import(40, 0);
    EXPECT_EQ(JTNetRemoteParamImportNew(conn->handle(), import.data()), 2);
}

// The device holds the answer to an export: a stop of the connection ends the exchange at once,
// not when its receive limit (15 s) comes, and no exchange of the stopped connection starts.
TEST_F(OneShot, TheConnectionsStopEndsAnExchangeTheDeviceHolds)
{
    using namespace std::chrono_literals;
    void* handle = conn->handle();
    DataSink exp;
    JTNetExportBackupParam e{&exp, &DataSink::cb};
    // The call blocks, so it runs on its own thread. The future is declared after handle, exp and
    // e and is therefore destroyed before them; the destructor of a std::async future waits for
    // its task, so an early return from an ASSERT cannot leave the thread with dead locals.
    auto result = std::async(std::launch::async, [&] { return JTNetExportBackupNew(handle, &e); });
    const auto asked = [&] {
        for (const auto& m : dev->received())
            if (m.main == wznet::kMainExportBackup)
                return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!asked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(asked()) << "the export never reached the device";
    const auto stopAt = std::chrono::steady_clock::now();
    // Stopping before the request has arrived would test a call that never began, hence the
    // polling above.
    JTNetConnectionStop(&handle);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(exp.calls, 0);
    // 2 s is far below the 15 s receive limit, so a call that merely timed out cannot pass.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
