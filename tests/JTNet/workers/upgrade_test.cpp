// The file wrapper, and firmware upgrades of every form against devsim's upgrade side: the image
// arrives whole (SHA-256 on the device side against sha256sum of the file), progress rises to 100,
// refusals, drops and silence end in their failure codes, a stop silences the callback, and a cut
// tells whether the whole transfer had left.
#include "CWZFile.h"
#include "protocols/UpgradeDevice.h"
#include "worker_bed.h"
#include "workers/DevRemoteUpgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace workers_test;
using devsim::UpgradeDevice;
using devsim::UpgradeDeviceConfig;

namespace {

std::string temp_path(const std::string& name)
{
    return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t r = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            v[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return v;
}

// Bit by bit, independent of the table (and of zlib) the worker uses.
uint32_t plain_crc(uint32_t reg, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k)
            reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return reg;
}

// An image of the parts form: head, `parts` descriptors (ids 0..), the parts back to back.
std::vector<uint8_t> parts_image(size_t parts, size_t part_len, uint32_t seed)
{
    const size_t data_at = 276 + 92 * parts;
    std::vector<uint8_t> img = random_bytes(data_at + parts * part_len, seed);
    wznet::store_le32(img.data() + 12, static_cast<uint32_t>(parts));
    for (size_t i = 0; i < parts; ++i) {
        uint8_t* d = img.data() + 276 + 92 * i;
        wznet::store_le32(d + 8, static_cast<uint32_t>(data_at + i * part_len));
        wznet::store_le32(d + 12, static_cast<uint32_t>(part_len));
        wznet::store_le32(d + 16, static_cast<uint32_t>(i));
    }
    uint32_t crc = plain_crc(0, img.data(), 4);
    crc = plain_crc(crc, img.data() + 8, img.size() - 8);
    wznet::store_le32(img.data() + 4, crc);
    return img;
}

std::string sha256sum(const std::string& path)
{
    std::string out;
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    if (!p)
        return out;
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p))
        out.assign(buf, strnlen(buf, 64));
    ::pclose(p);
    return out;
}

using UpgradeRecorder = Recorder<uintptr_t>;

void on_upgrade(uint32_t code, uintptr_t value, void* user)
{
    auto* r = static_cast<UpgradeRecorder*>(user);
    if (code == wznet::JTNetMsgRemoteUpgradeIPCPercent) {
        const auto* e = reinterpret_cast<const JTNetUpgradeChannelProgress*>(value);
        r->add(code, (uintptr_t{e->channel} << 16) | (uintptr_t{e->state} << 8) | e->percent);
        return;
    }
    r->add(code, value);
}

bool is_end(uint32_t c) { return (c >= 390 && c <= 399 && c != 394); }

// Polls `done` until it holds or `ms` have passed.
bool upgrade_settles(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Upgrade : public WorkerTest {
protected:
    // Moving 32 MiB starves the in-process device of CPU on a loaded machine: the main link's
    // heartbeat answers get a silence allowance of seconds (16 ticks) instead of 640 ms.
    void SetUp() override { wznet::set_conn_tick_ms(250); }
    // For the big images: the workers' own send and receive time-outs (seconds, not a quarter of
    // them), as a device that takes long to read or answer is not what these tests are about.
    static ShortWaits fullWaits() { return ShortWaits(1); }
    void TearDown() override { wznet::set_conn_tick_ms(kTickMs); }
    std::shared_ptr<UpgradeDevice> serve(UpgradeDeviceConfig cfg = {}, devsim::MediaSessionConfig media = {})
    {
        dev = host.add(media);
        auto up = std::make_shared<UpgradeDevice>(std::move(cfg));
        up->attach(*dev);
        conn = std::make_unique<LoggedIn>(dev->port());
        return up;
    }
    void* start(const std::string& path, int variant, uint32_t mask = 0)
    {
        JTNetRemoteUpgradeParam p{};
        p.file_path = path.c_str();
        p.callback = &on_upgrade;
        p.user = &rec;
        p.variant = variant;
        p.channel_mask = mask;
        return JTNetStartRemoteUpgradeEx(conn->handle(), &p);
    }
    bool wait_end(int ms = 120000)
    {
        return rec.wait([](const auto& e) {
            return std::any_of(e.begin(), e.end(), [](const auto& p) { return is_end(p.first); });
        }, ms);
    }
    std::vector<uint32_t> percents()
    {
        std::vector<uint32_t> out;
        for (auto& e : rec.events())
            if (e.first == wznet::JTNetMsgRemoteUpgradePercent)
                out.push_back(static_cast<uint32_t>(e.second));
        return out;
    }
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::unique_ptr<LoggedIn> conn;
    UpgradeRecorder rec;
};

}  // namespace

TEST(CWZFileTest, SizeIsWhatRemainsAndReadsAtTheEndSucceed)
{
    const std::string path = temp_path("cwzfile.bin");
    write_file(path, random_bytes(10000, 1));
    CWZFile f;
    uint64_t size = 0;
    char buf[8192];
    EXPECT_EQ(f.Seek(0, SEEK_SET), 1);
    EXPECT_EQ(f.GetSize(size), 1);
    EXPECT_EQ(f.Read(buf, 10), 1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Create((path + ".missing").c_str(), true), 1);
    ASSERT_EQ(f.Create(path.c_str(), true), 0);
    ASSERT_EQ(f.GetSize(size), 0);
    EXPECT_EQ(size, 10000u);
    ASSERT_EQ(f.Read(buf, 4000), 0);
    ASSERT_EQ(f.GetSize(size), 0);
    EXPECT_EQ(size, 6000u);
    ASSERT_EQ(f.GetSize(size), 0);  // the position stayed
    EXPECT_EQ(size, 6000u);
    EXPECT_EQ(f.Seek(-1000, SEEK_END), 0);
    ASSERT_EQ(f.GetSize(size), 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(f.Read(buf, 8192), 0);  // short read at the end counts as success
    EXPECT_EQ(f.Read(buf, 10), 0);
    // The counting read says how much the end of the file left.
    const auto bytes = random_bytes(10000, 1);
    EXPECT_EQ(f.Seek(-1000, SEEK_END), 0);
    ASSERT_EQ(f.ReadUpTo(buf, 8192), 1000);
    EXPECT_TRUE(std::equal(bytes.end() - 1000, bytes.end(), reinterpret_cast<uint8_t*>(buf)));
    EXPECT_EQ(f.ReadUpTo(buf, 8192), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.ReadUpTo(buf, 10), -1);
    std::remove(path.c_str());
}

TEST(UpgradeCrc, MatchesTheBitwiseRegisterWithoutInversion)
{
    const auto data = random_bytes(100003, 7);
    EXPECT_EQ(wznet::upgrade_crc(0, data.data(), data.size()), plain_crc(0, data.data(), data.size()));
    const uint32_t half = wznet::upgrade_crc(0, data.data(), 5000);
    EXPECT_EQ(wznet::upgrade_crc(half, data.data() + 5000, data.size() - 5000), plain_crc(0, data.data(), data.size()));
    // "123456789" under the standard CRC-32 is 0xCBF43926; without the two inversions it differs.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~wznet::upgrade_crc(0xFFFFFFFFu, check, 9), 0xCBF43926u);
}

TEST_F(Upgrade, RawImageOf32MiBArrivesIntactWithRisingProgress)
{
    const ShortWaits waits = fullWaits();
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_raw.bin");
    write_file(path, random_bytes(32u << 20, 11));
    void* h = start(path, 7);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_end());
    JTNetStopRemoteUpgrade(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(rec.codes().back(), wznet::JTNetMsgRemoteUpgradeOK);
    auto pc = percents();
    ASSERT_FALSE(pc.empty());
    EXPECT_TRUE(std::is_sorted(pc.begin(), pc.end()));
    EXPECT_EQ(pc.back(), 100u);
    auto r = up->results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].file_name, path.substr(path.rfind('/') + 1));
    EXPECT_EQ(r[0].request_word, 0x11223344u);
    EXPECT_EQ(r[0].sha256, sha256sum(path));
    std::remove(path.c_str());
}

TEST_F(Upgrade, PartsFormRebuildsTheImageAndPassesTheFlashPhase)
{
    const ShortWaits waits = fullWaits();
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_parts.bin");
    write_file(path, parts_image(4, 8u << 20, 3));  // 32 MiB of parts
    void* h = start(path, 3);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_end());
    JTNetStopRemoteUpgrade(&h);
    auto codes = rec.codes();
    EXPECT_EQ(codes.back(), wznet::JTNetMsgRemoteUpgradeOK);
    EXPECT_NE(std::find(codes.begin(), codes.end(), wznet::MsgRemoteUpgradeWriteFlashInProgress), codes.end());
    auto pc = percents();
    // The data phase rises to 100, then the device's flash steps follow as they come.
    ASSERT_GE(pc.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(pc.end() - 2, pc.end()), (std::vector<uint32_t>{40, 100}));
    std::vector<uint32_t> data(pc.begin(), pc.end() - 2);
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
    EXPECT_EQ(data.back(), 100u);
    auto r = up->results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].checksum_ok);
    EXPECT_TRUE(r[0].end_mark);
    EXPECT_EQ(r[0].sha256, sha256sum(path));
    ASSERT_FALSE(r[0].data_seqs.empty());
    EXPECT_EQ(r[0].data_seqs.front(), 1u);
    EXPECT_EQ(r[0].data_seqs.back(), r[0].data_seqs.size());
    std::remove(path.c_str());
}

TEST_F(Upgrade, PartsTheDeviceDoesNotWantAreSkipped)
{
    UpgradeDeviceConfig cfg;
    cfg.want_mask = 0x5;  // parts 0 and 2
    auto up = serve(cfg);
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_some.bin");
    write_file(path, parts_image(4, 50000, 4));
    void* h = start(path, 6);
    ASSERT_TRUE(wait_end());
    JTNetStopRemoteUpgrade(&h);
    EXPECT_EQ(rec.codes().back(), wznet::JTNetMsgRemoteUpgradeOK);
    auto r = up->results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].main, 729);
    EXPECT_EQ(r[0].data_bytes, 100000u);
    EXPECT_TRUE(r[0].checksum_ok);
    std::remove(path.c_str());
}

TEST_F(Upgrade, ChannelFormReportsEveryChannelAndEndsWhenAllFinished)
{
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_ch.bin");
    write_file(path, random_bytes(1u << 20, 5));
    JTNetRemoteUpgradeParam p{};
    p.file_path = path.c_str();
    p.callback = &on_upgrade;
    p.user = &rec;
    p.variant = 4;
    p.channel_mask = 0x5;            // channels 0 and 2
    p.ext_channel_mask[0] = 1u << 8;  // channel 40
    void* h = JTNetStartRemoteUpgradeEx(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(rec.wait([](const auto& e) {
        return std::count_if(e.begin(), e.end(), [](const auto& x) { return x.first == 402 && ((x.second >> 8) & 0xFF) == 1; }) == 3;
    }));
    JTNetStopRemoteUpgrade(&h);
    auto r = up->results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sha256, sha256sum(path));
    std::vector<uintptr_t> ch;
    for (auto& e : rec.events())
        if (e.first == 402)
            ch.push_back(e.second);
    EXPECT_EQ(ch, (std::vector<uintptr_t>{(0u << 16) | 50, (2u << 16) | 50, (40u << 16) | 50,
                                          (0u << 16) | 0x100 | 100, (2u << 16) | 0x100 | 100, (40u << 16) | 0x100 | 100}));
    for (uint32_t c : rec.codes())
        EXPECT_FALSE(is_end(c)) << c;
    std::remove(path.c_str());
}

struct FailCase {
    const char* name;
    int variant;
    UpgradeDeviceConfig cfg;
    std::vector<uint32_t> tail;  // the last reports
    size_t image = 600000;       // a drop is felt mid-transfer only past the socket buffers
};

class UpgradeFails : public Upgrade, public ::testing::WithParamInterface<FailCase> {};

TEST_P(UpgradeFails, EndInTheirFailureCode)
{
    const FailCase& c = GetParam();
    std::unique_ptr<ShortWaits> quick;
    if (c.cfg.silent_after_data)
        quick = std::make_unique<ShortWaits>(30);
    auto up = serve(c.cfg);
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path(std::string("fw_fail_") + c.name);
    write_file(path, c.variant == 3 || c.variant == 6 ? parts_image(2, c.image / 2, 9) : random_bytes(c.image, 9));
    void* h = start(path, c.variant);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(rec.wait([&](const auto& e) {
        return static_cast<size_t>(std::count_if(e.begin(), e.end(), [](const auto& x) {
                   return x.first != wznet::JTNetMsgRemoteUpgradePercent &&
                          x.first != wznet::MsgRemoteUpgradeWriteFlashInProgress;
               })) >= c.tail.size();
    }, 20000));
    JTNetStopRemoteUpgrade(&h);
    std::vector<uint32_t> ends;
    for (uint32_t code : rec.codes())
        if (code != wznet::JTNetMsgRemoteUpgradePercent && code != wznet::MsgRemoteUpgradeWriteFlashInProgress)
            ends.push_back(code);
    EXPECT_EQ(ends, c.tail);
    std::remove(path.c_str());
}

UpgradeDeviceConfig refuse(uint16_t ack)
{
    UpgradeDeviceConfig c;
    c.request_ack = ack;
    return c;
}
UpgradeDeviceConfig closing(int64_t after)
{
    UpgradeDeviceConfig c;
    c.close_after = after;
    return c;
}
UpgradeDeviceConfig silent()
{
    UpgradeDeviceConfig c;
    c.silent_after_data = true;
    return c;
}
UpgradeDeviceConfig flash(std::vector<uint8_t> steps, bool done)
{
    UpgradeDeviceConfig c;
    c.flash_steps = std::move(steps);
    c.flash_done = done;
    return c;
}
UpgradeDeviceConfig final_ack(uint16_t ack)
{
    UpgradeDeviceConfig c;
    c.final_ack = ack;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeFails,
    ::testing::Values(FailCase{"upgrading", 3, refuse(60), {396}}, FailCase{"version", 3, refuse(61), {395}},
                      FailCase{"same", 6, refuse(63), {397}}, FailCase{"language", 3, refuse(64), {398}},
                      FailCase{"ui", 3, refuse(67), {399}}, FailCase{"other", 3, refuse(62), {390}},
                      FailCase{"raw_name", 7, refuse(2), {393}}, FailCase{"raw_same", 7, refuse(3), {397}},
                      FailCase{"raw_final_fail", 7, final_ack(1), {390}},
                      FailCase{"raw_final_unknown", 7, final_ack(9), {390}},
                      FailCase{"closes_mid_parts", 3, closing(100000), {390, 392}, 16u << 20},
                      FailCase{"closes_mid_raw", 7, closing(100000), {390, 392}, 16u << 20},
                      FailCase{"closes_mid_channels", 4, closing(100000), {390, 392}, 16u << 20},
                      FailCase{"never_acks_checksum", 3, silent(), {390}},
                      FailCase{"never_acks_raw", 7, silent(), {390}},
                      FailCase{"flash_drop_after_100", 3, flash({50, 100}, false), {391}},
                      // A drop before the flash is written is not a success.
                      FailCase{"flash_drop_early", 3, flash({50}, false), {390}},
                      FailCase{"channel_refused", 5, refuse(61), {395}}),
    [](const auto& info) { return std::string(info.param.name); });

// The firmware file cut or rewritten while it is being sent: the upgrade ends in 392 alone before
// any byte that is not the file's goes out, and the device never gets the end of the data.
struct ChangeCase {
    const char* name;
    int variant;
    bool cut;  // else rewritten in place with other bytes of the same length
};

class UpgradeFileChanges : public Upgrade, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(UpgradeFileChanges, FailBeforeAByteThatIsNotTheFilesGoesOut)
{
    const ChangeCase& c = GetParam();
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const bool parts = c.variant == 3;
    const auto img = parts ? parts_image(2, 4u << 20, 21) : random_bytes(8u << 20, 21);
    const std::string path = temp_path(std::string("fw_change_") + c.name);
    write_file(path, img);
    JTNetRemoteUpgradeParam p{};
    p.file_path = path.c_str();
    p.callback = &on_upgrade;
    p.user = &rec;
    p.variant = c.variant;
    p.channel_mask = 1;
    p.pause_ms = 1;  // two seconds at least for the whole file: the change lands mid-way
    void* h = JTNetStartRemoteUpgradeEx(conn->handle(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(rec.wait_code(wznet::JTNetMsgRemoteUpgradePercent));
    if (c.cut) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(img.size() / 2)), 0);
    } else {
        const auto other = random_bytes(img.size(), 99);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
        ASSERT_TRUE(f.good());
    }
    ASSERT_TRUE(wait_end());
    JTNetStopRemoteUpgrade(&h);
    std::vector<uint32_t> ends;
    for (uint32_t code : rec.codes())
        if (code != wznet::JTNetMsgRemoteUpgradePercent)
            ends.push_back(code);
    EXPECT_EQ(ends, std::vector<uint32_t>{wznet::JTNetMsgRemoteUpgradeReadFileFail});
    // What the device got is a true prefix of the image data as it was at the start.
    const auto data = up->data_received();
    const std::vector<uint8_t> want(img.begin() + (parts ? 276 + 2 * 92 : 0), img.end());
    ASSERT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), want.size());
    ASSERT_LE(data.size(), want.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), want.begin())) << "bytes that are not the file's went out";
    // Neither the end of the data nor its checksum came: the device never finishes.
    EXPECT_TRUE(up->results().empty());
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeFileChanges,
                         ::testing::Values(ChangeCase{"raw_cut", 7, true}, ChangeCase{"parts_cut", 3, true},
                                           ChangeCase{"channels_cut", 4, true},
                                           ChangeCase{"raw_rewritten", 7, false},
                                           ChangeCase{"parts_rewritten", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upgrade, UnreadableOrBrokenFilesFailBeforeAnyConnection)
{
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const int before = dev->connections();
    const std::string missing = temp_path("fw_missing.bin");
    void* h = start(missing, 7);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_end());
    JTNetStopRemoteUpgrade(&h);
    EXPECT_EQ(rec.codes(), std::vector<uint32_t>{392});

    // A parts image whose checksum is wrong, and one whose descriptor points outside it.
    auto img = parts_image(2, 1000, 2);
    img[300] ^= 1;
    const std::string bad = temp_path("fw_badcrc.bin");
    write_file(bad, img);
    UpgradeRecorder rec2;
    JTNetRemoteUpgradeParam p{};
    p.file_path = bad.c_str();
    p.callback = &on_upgrade;
    p.user = &rec2;
    p.variant = 3;
    h = JTNetStartRemoteUpgrade(conn->handle(), &p);
    ASSERT_TRUE(rec2.wait_code(393));
    JTNetStopRemoteUpgrade(&h);

    img = parts_image(2, 1000, 2);
    wznet::store_le32(img.data() + 276 + 12, 1u << 30);
    uint32_t crc = plain_crc(0, img.data(), 4);
    wznet::store_le32(img.data() + 4, plain_crc(crc, img.data() + 8, img.size() - 8));
    write_file(bad, img);
    UpgradeRecorder rec3;
    p.user = &rec3;
    h = JTNetStartRemoteUpgrade(conn->handle(), &p);
    ASSERT_TRUE(rec3.wait_code(393));
    JTNetStopRemoteUpgrade(&h);
    EXPECT_EQ(rec3.codes(), std::vector<uint32_t>{393});
    EXPECT_EQ(dev->connections(), before);
    EXPECT_TRUE(up->results().empty());
    std::remove(bad.c_str());
}

TEST_F(Upgrade, RefusedStartsReturnNull)
{
    auto up = serve();
    JTNetRemoteUpgradeParam p{};
    p.callback = &on_upgrade;
    p.user = &rec;
    p.variant = 7;
    EXPECT_EQ(JTNetStartRemoteUpgrade(conn->handle(), &p), nullptr);  // no path
    p.file_path = "/nonexistent";
    p.variant = 8;
    EXPECT_EQ(JTNetStartRemoteUpgrade(conn->handle(), &p), nullptr);
    p.variant = 7;
    EXPECT_EQ(JTNetStartRemoteUpgrade(nullptr, &p), nullptr);
    EXPECT_EQ(JTNetStartRemoteUpgrade(reinterpret_cast<void*>(0x1234), &p), nullptr);
    EXPECT_EQ(JTNetStartRemoteUpgrade(conn->handle(), nullptr), nullptr);
    void* stale = reinterpret_cast<void*>(0x77);
    JTNetStopRemoteUpgrade(&stale);  // a handle never given out: nothing happens
    EXPECT_EQ(stale, nullptr);
    JTNetStopRemoteUpgrade(nullptr);
}

TEST_F(Upgrade, StopDuringTheTransferSilencesTheCallback)
{
    auto up = serve();
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_stop.bin");
    write_file(path, random_bytes(32u << 20, 12));
    JTNetRemoteUpgradeParam p{};
    p.file_path = path.c_str();
    p.callback = &on_upgrade;
    p.user = &rec;
    p.variant = 7;
    p.pause_ms = 1;  // slow enough to be caught mid-way
    void* h = JTNetStartRemoteUpgradeEx(conn->handle(), &p);
    ASSERT_TRUE(rec.wait_code(wznet::JTNetMsgRemoteUpgradePercent));
    JTNetStopRemoteUpgrade(&h);
    rec.mark_stopped();
    void* again = h;
    JTNetStopRemoteUpgrade(&again);
    for (uint32_t c : rec.codes())
        EXPECT_FALSE(is_end(c)) << c;
    EXPECT_EQ(rec.after_stop(), 0);
    std::remove(path.c_str());
}

// A device that takes the image slowly keeps the worker waiting for room to send. The stop ends
// the transfer there and then: nothing of the image reaches the device after it returns (by the
// kernel's arrival time of what the device reads), what waited unsent included, however long the
// device goes on reading what it had received before.
TEST_F(Upgrade, StopCutsAWaitingSendAndNothingMoreOfTheImageArrives)
{
    devsim::MediaSessionConfig slow;
    slow.slow_read_bytes = 16u << 10;
    slow.slow_read_ms = 5;
    slow.slow_receive_buffer = 64 << 10;
    auto up = serve({}, slow);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path("fw_slow.bin");
    write_file(path, random_bytes(32u << 20, 13));
    void* h = start(path, 7);
    ASSERT_NE(h, nullptr);
    // Progress reported: the device has taken the first piece, and the worker waits to send more.
    ASSERT_TRUE(rec.wait_code(wznet::JTNetMsgRemoteUpgradePercent, 1, 60000)) << ::testing::PrintToString(rec.codes());
    ASSERT_EQ(dev->open_connections(), 2) << "the login's link and the transfer's";
    const auto before = std::chrono::steady_clock::now();
    JTNetStopRemoteUpgrade(&h);
    const auto stopped = std::chrono::system_clock::now();
    const auto took = std::chrono::steady_clock::now() - before;
    rec.mark_stopped();
    EXPECT_EQ(h, nullptr);
    // The device reads on at its pace until the transfer's connection has ended.
    ASSERT_TRUE(upgrade_settles([&] { return dev->open_connections() == 1; }, 60000)) << "the transfer's link stays open";
    const uint64_t late = up->data_arrived_after(stopped);
    EXPECT_EQ(late, 0u) << "image bytes written after the stop returned";
    EXPECT_EQ(rec.after_stop(), 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    std::cout << "slow device: " << up->data_bytes() << " image bytes taken, " << late
              << " of them arrived after the stop, which took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    std::remove(path.c_str());
}

namespace {

// What a cut finds: whether everything of the transfer (the image and, in the parts form, the
// checksum that closes it) had left before, so that the caller can say the device has the image.
// Midway it has not; once the last byte is on the wire it has, whether the device has answered
// yet or not. The cut resets the transfer's connection either way, and no report follows it.
struct CutCase {
    const char* name;
    int variant;
    bool slow;               // a device that takes the image slowly: cut midway
    bool silent;             // the device never answers what closes the transfer
    bool flash;              // the device answers the checksum and stays in its flash phase
    int found;               // what the cut returns
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpgradeCut : public Upgrade, public ::testing::WithParamInterface<CutCase> {};

}  // namespace

TEST_P(UpgradeCut, TellsWhetherTheWholeTransferHadLeft)
{
    const CutCase& c = GetParam();
    devsim::MediaSessionConfig media;
    if (c.slow) {
        media.slow_read_bytes = 16u << 10;
        media.slow_read_ms = 5;
        media.slow_receive_buffer = 64 << 10;
    }
    UpgradeDeviceConfig cfg;
    cfg.keep_image = false;
    cfg.digest = false;
    cfg.silent_after_data = c.silent;
    cfg.flash_hold = c.flash;
    cfg.flash_steps = {40};
    auto up = serve(cfg, media);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(conn->wait());
    const std::string path = temp_path(std::string("fw_cut_") + c.name + ".bin");
    write_file(path, c.variant == 7 ? random_bytes(c.slow ? 32u << 20 : 1u << 20, 14)
                                    : parts_image(c.slow ? 8 : 1, c.slow ? 4u << 20 : 1u << 20, 15));
    void* h = start(path, c.variant);
    ASSERT_NE(h, nullptr);
    if (c.slow)
        ASSERT_TRUE(rec.wait_code(wznet::JTNetMsgRemoteUpgradePercent, 1, 60000)) << ::testing::PrintToString(rec.codes());
    else if (c.flash)
        ASSERT_TRUE(rec.wait_code(wznet::MsgRemoteUpgradeWriteFlashInProgress, 1, 60000)) << ::testing::PrintToString(rec.codes());
    else
        ASSERT_TRUE(up->wait_complete(1, 60000)) << "the device never had the whole transfer";
    EXPECT_EQ(JTNetCutRemoteUpgrade(h), c.found);
    rec.mark_stopped();
    EXPECT_EQ(JTNetCutRemoteUpgrade(h), c.found) << "a second cut tells what the first found";
    EXPECT_TRUE(upgrade_settles([&] { return up->transfers_reset() == 1; }, 60000)) << "the connection was not reset";
    JTNetStopRemoteUpgrade(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(JTNetCutRemoteUpgrade(h), -1);
    EXPECT_EQ(rec.after_stop(), 0);
    EXPECT_EQ(up->results().empty(), c.slow);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeCut,
                         ::testing::Values(CutCase{"PartsMidway", 3, true, false, false, 0},
                                           CutCase{"PartsChecksumUnanswered", 3, false, true, false, 1},
                                           CutCase{"PartsFlashPhase", 3, false, false, true, 1},
                                           CutCase{"RawMidway", 7, true, false, false, 0},
                                           CutCase{"RawWholeUnanswered", 7, false, true, false, 1}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
