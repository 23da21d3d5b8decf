// Throughput of the firmware upgrade transfer and of a record download (frames sealed, and in
// clear packs) against devsim's device side on loopback, each beside a plain loopback TCP copy of
// the same number of bytes. `worker_bench upgrade`, `download`, `sealed` or `packs` runs one kind;
// WORKER_BENCH_RUNS sets the runs per figure (median printed).
#include "DevConnection.h"
#include "JTNet.h"
#include "hl/handle_table.h"
#include "protocols/DownloadDevice.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/UpgradeDevice.h"
#include "workers/DevDownloadRecordImpl.h"
#include "workers/worker_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Divides by 2^20 and by the time as fractional seconds: 67108864 bytes in half a second give 128.
double mib_per_s(uint64_t bytes, clock_type::duration d)
{
    return double(bytes) / 1048576.0 / std::chrono::duration<double>(d).count();
}

// Sends `data` (the same bytes the transfer moves) over a fresh loopback TCP connection to a
// reader that discards them.
double plain_copy(const std::vector<uint8_t>& data)
{
    const uint64_t bytes = data.size();
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // `a` still holds port 0 here, so the system picks a free port; getsockname writes it back
    // into `a`, which the connect below uses. Any failure returns 0, which enters the median as a
    // speed of 0.
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    std::thread reader([ls, bytes] {
        int c = ::accept(ls, nullptr, nullptr);
        std::vector<uint8_t> buf(65536);
        uint64_t got = 0;
        // Ends at the expected byte count, or earlier when recv gives 0 or an error, so a sender
        // that breaks off does not leave the loop waiting.
        while (got < bytes) {
            const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got += uint64_t(r);
        }
        ::close(c);
    });
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto t0 = clock_type::now();
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (uint64_t sent = 0; sent < bytes;) {
            // The last piece is whatever remains: 150000 bytes are offered as 65536, 65536 and
            // 18928. A short send moves `sent` only by what was taken, and the next turn offers
            // the rest.
            const size_t n = size_t(std::min<uint64_t>(65536, bytes - sent));
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
            // default end the whole benchmark.
            const ssize_t w = ::send(s, data.data() + sent, n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += uint64_t(w);
        }
    }
    ::shutdown(s, SHUT_WR);
    // The clock is read after the join, so the time runs until the reader has taken the last byte,
    // not merely until the kernel has buffered it.
    reader.join();
    const auto d = clock_type::now() - t0;
    ::close(s);
    ::close(ls);
    return mib_per_s(bytes, d);
}

// Carries a code from a callback to the thread that waits for it. The code is stored under the
// mutex, so one that arrives before wait() begins is still seen; a later code replaces it.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t code = 0;
    void set(uint32_t c)
    {
        std::lock_guard<std::mutex> lock(mu);
        code = c;
        cv.notify_all();
    }
    // True as soon as the stored code equals `want`, false when that has not happened within 120
    // seconds.
    bool wait(uint32_t want)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return code == want; });
    }
};

// Start of the current run. It is set before the transfer is started, so the times traced by the
// callbacks count from there.
clock_type::time_point g_t0;
void on_upgrade(uint32_t code, uintptr_t v, void* user)
{
    if (std::getenv("WORKER_BENCH_TRACE"))
        std::printf("  %u %lu at %.3f s\n", code, static_cast<unsigned long>(v),
                    std::chrono::duration<double>(clock_type::now() - g_t0).count());
    // `user` is the Waiter on the stack of the current run, so it has to outlive the transfer. The
    // upgrade loop itself takes its end from the device side, not from this code.
    if (code == 391 || code == 390 || code == 392)
        static_cast<Waiter*>(user)->set(code);
}

void on_download(uint32_t code, uint32_t value, uint32_t, void* user)
{
    if (std::getenv("WORKER_BENCH_TRACE"))
        std::printf("  %u %u at %.3f s\n", code, value, std::chrono::duration<double>(clock_type::now() - g_t0).count());
    if (code == 290 || code == 294)
        static_cast<Waiter*>(user)->set(code);
}

// Works on its own copy because it sorts. An even count gives the upper of the two middle values:
// 1, 2, 3, 4 give 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One simulated device and one logged-in connection to it. srp_mode 4 seals every frame in an
// AES-256-GCM envelope; 0 sends frames in clear packs.
struct Bed {
    boost::asio::io_context io;
    // Keeps io.run() from returning while nothing is pending. It is built from io's executor, so
    // it must stay declared after io.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::shared_ptr<devsim::UpgradeDevice> up;
    void* conn = nullptr;

    // Brings up the device on a port the system picks, then logs in to that port. main judges
    // success by `conn` alone, so the early return relies on it still being null.
    Bed(int srp_mode, const devsim::DownloadDeviceConfig& dcfg)
    {
        thread = std::thread([this] { io.run(); });
        devsim::MediaSessionConfig mcfg;
        mcfg.srp_mode = srp_mode;
        dev = std::make_shared<devsim::MediaSessionDevice>(io, mcfg);
        if (!dev->start("127.0.0.1", 0))
            return;
        devsim::UpgradeDeviceConfig ucfg;
        ucfg.keep_image = false;  // the device side only counts what comes, as the plain copy does
        ucfg.digest = false;
        up = std::make_shared<devsim::UpgradeDevice>(ucfg);
        up->attach(*dev);
        std::make_shared<devsim::DownloadDevice>(dcfg)->attach(*dev);
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = dev->port();
        p.user = "admin";
        p.password = "123456";
        conn = JTNetConnectionStartEx(&p);
        // The handle is looked up to reach the connection's login event; a handle that is not
        // found is treated like a login that did not come in time.
        auto c = hl::handle_table<wznet::DevConnection>::instance().find(conn);
        if (!c || wz_event_wait(c->login_event(), 10000) != 1)
            JTNetConnectionStop(&conn);
    }
    // Ends the client first, then the device, then the loop both devices hang on. The join must
    // come before the members go: the thread uses `io`, and destroying a joinable std::thread
    // calls std::terminate.
    ~Bed()
    {
        if (conn)
            JTNetConnectionStop(&conn);
        if (dev)
            dev->stop();
        guard.reset();
        // Makes run() return even with handlers still queued; releasing the guard alone would let
        // it go on until they had run out.
        io.stop();
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    wz_net_init(nullptr);
    const uint64_t day = 1765000000;
    devsim::DownloadDeviceConfig dcfg;
    // The download part builds its reference bytes from this same entry, so a change here alters
    // both sides of the comparison.
    dcfg.catalogue = {{day, 1500, 25, 40000, true}};

    // Each transfer runs a few times beside as many plain copies, after one of each that is not
    // counted (the first run pays for fresh memory); the medians are printed, as a single short
    // run on a shared machine says little.
    const int runs = std::getenv("WORKER_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("WORKER_BENCH_RUNS"))) : 5;
    // With no word both kinds run; a word that none of the tests below matches prints just the
    // table header.
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("%-40s %12s %12s %8s\n", "transfer", "worker MiB/s", "plain MiB/s", "ratio");
    auto report = [&](const std::string& label, std::vector<double> worker, std::vector<double> plain) {
        const double w = median(worker), c = median(plain);
        // A plain median of 0 prints a ratio of 0 instead of dividing by it; 300 against 1200
        // MiB/s prints 0.25.
        std::printf("%-40s %12.1f %12.1f %8.2f\n", label.c_str(), w, c, c > 0 ? w / c : 0);
    };

    if (only.empty() || only == "upgrade") {
        // One login serves both variants and lies outside the timed part.
        Bed bed(4, dcfg);
        if (!bed.conn) {
            std::printf("login failed\n");
            return 1;
        }
        const uint64_t image_bytes = 64ull << 20;
        const std::string image = "/tmp/worker_bench_image.bin";
        std::vector<uint8_t> data(image_bytes);
        // The fixed seed gives the same image on each launch. Its size is a multiple of 4, so the
        // last memcpy ends exactly at the end of the vector.
        std::minstd_rand rng(1);
        for (size_t at = 0; at < data.size(); at += 4) {
            const uint32_t x = static_cast<uint32_t>(rng());
            std::memcpy(data.data() + at, &x, 4);
        }
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a transfer opens it.
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        // Runs on over both variants because they share one device: with 5 runs and the warm-up it
        // reaches 6 after the first variant and 12 after the second.
        size_t done = 0;
        for (int variant : {7, 4}) {
            std::vector<double> worker, plain;
            for (int run = -1; run < runs; ++run) {  // run -1 warms up: first-time allocations
                Waiter w;
                JTNetRemoteUpgradeParam u{};
                u.file_path = image.c_str();
                u.callback = &on_upgrade;
                u.user = &w;
                u.variant = variant;
                u.channel_mask = 1;
                const auto t0 = clock_type::now();
                g_t0 = t0;
                void* h = JTNetStartRemoteUpgradeEx(bed.conn, &u);
                // `++done` is evaluated only when the start gave a handle, so a refused start does
                // not raise the count waited for.
                const bool ok = h && bed.up->wait_complete(++done, 120000);
                // Read before the stop, so ending the transfer is not part of the figure.
                const auto d = clock_type::now() - t0;
                JTNetStopRemoteUpgrade(&h);
                const double copy = plain_copy(data);
                if (run < 0)
                    continue;
                // A failed run counts as 0 instead of being dropped: of five runs, two failures
                // leave the slowest good run as the median, three make it 0.
                worker.push_back(ok ? mib_per_s(image_bytes, d) : 0);
                plain.push_back(copy);
            }
            report(variant == 7 ? "upgrade 64 MiB, raw image" : "upgrade 64 MiB, chunks + CRC", worker, plain);
        }
        std::remove(image.c_str());
    }

    if (only.empty() || only == "download" || only == "sealed" || only == "packs") {
        std::vector<uint8_t> frames;
        // Joins the device's frames end to end, which gives the plain copy its data and the rate
        // its byte count.
        for (const auto& f : *devsim::DownloadDevice::shared_frames(dcfg.catalogue[0], 0))
            frames.insert(frames.end(), f.begin(), f.end());
        const uint64_t bytes = frames.size();
        std::vector<uint8_t> record(76, 0);
        // The record opens with its own size; the two times after it lie 60 apart, and the byte
        // count goes into a 32-bit field.
        wznet::store_le32(record.data(), 76);
        wznet::put_record_time(record.data() + 4, wznet::record_time_of(day));
        wznet::put_record_time(record.data() + 12, wznet::record_time_of(day + 60));
        wznet::store_le32(record.data() + 24, static_cast<uint32_t>(bytes));
        // Zero-filled, so the path, copied without its terminator, is still followed by a zero
        // byte.
        std::vector<char> name(512, 0);
        const std::string file = "/tmp/worker_bench_download.dat";
        std::memcpy(name.data(), file.c_str(), file.size());
        for (int mode : {4, 0}) {
            if ((only == "sealed" && mode != 4) || (only == "packs" && mode != 0))
                continue;
            // The mode is fixed when the device is built, so each mode needs a Bed of its own.
            Bed bed(mode, dcfg);
            if (!bed.conn) {
                std::printf("login failed\n");
                return 1;
            }
            std::vector<double> worker, plain;
            for (int run = -1; run < runs; ++run) {  // run -1 warms up: first-time allocations
                Waiter w;
                JTNetDownloadByFileParam dp{};
                dp.list_type = 2;
                dp.records = record.data();
                dp.file_names = name.data();
                dp.count = 1;
                dp.status_callback = &on_download;
                dp.user = &w;
                const auto t0 = clock_type::now();
                g_t0 = t0;
                void* h = JTNetStartDownloadByFile(bed.conn, &dp);
                // Unlike the upgrade, the end is taken from the client's callback, on code 290.
                const bool ok = h && w.wait(290);
                const auto d = clock_type::now() - t0;
                JTNetStopDownloadFile(&h);
                // Removed after the stop, so no run finds the file of the one before.
                std::remove(file.c_str());
                const double copy = plain_copy(frames);
                if (run < 0)
                    continue;
                worker.push_back(ok ? mib_per_s(bytes, d) : 0);
                plain.push_back(copy);
            }
            char label[96];
            std::snprintf(label, sizeof label, "download %.0f MiB to a record file, %s", double(bytes) / 1048576.0,
                          mode == 4 ? "sealed" : "packs");
            report(label, worker, plain);
        }
    }
    return 0;
}
