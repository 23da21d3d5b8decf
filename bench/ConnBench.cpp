// 200 devsim devices logged in at once over the media session from one process: time until all
// are logged in, resident memory per connection, the process's threads, and the CPU that 200 idle
// sessions take while their heartbeats run.
#include "JTNet.h"
#include "NetBed.h"
#include "ProcessFigures.h"
#include "io_context_pool.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDevices = 200;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int logged_in = 0;
    int failed = 0;
};

struct Slot {
    Tally* tally;
    bool in = false;
    static void status(uint32_t code, void* user)
    {
        auto* s = static_cast<Slot*>(user);
        std::lock_guard<std::mutex> lock(s->tally->m);
        if (code == 101 && !s->in) {
            s->in = true;
            ++s->tally->logged_in;
        } else if ((code == 2 || code == 3 || (code >= 102 && code <= 112)) && !s->in) {
            ++s->tally->failed;
        }
        s->tally->cv.notify_all();
    }
};

}  // namespace

int main()
{
    std::string why;
    if (!netbed::NetBed::available(&why)) {
        printf("connection bench skipped: %s\n", why.c_str());
        return 0;
    }
    netbed::NetBed bed;
    if (!bed.ok()) {
        printf("connection bench: no test bed: %s\n", bed.error().c_str());
        return 1;
    }
    auto devsim = bed.startDevsim({"--protocols", "media", "--devices", std::to_string(kDevices), "--activated",
                                   "--password", "bench123"});
    if (devsim.pid() <= 0) {
        printf("connection bench: devsim did not start\n");
        return 1;
    }
    auto in = bed.enterTool();
    wz_net_init(nullptr);  // the SDK's threads live on the tool side

    const int threads_before = benchfig::thread_count();
    const long rss_before = benchfig::rss_kib();
    Tally tally;
    std::vector<Slot> slots(kDevices, Slot{&tally});
    std::vector<std::string> ips(kDevices);
    std::vector<void*> handles;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDevices; ++i) {
        JTNetConnectionParam p{};
        uint32_t host = 0x0a4d0101u + static_cast<uint32_t>(i);
        ips[i] = std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
                 std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
        p.ip_or_id = ips[i].c_str();
        p.port = 9000;
        p.user = "admin";
        p.password = "bench123";
        p.user_data = &slots[i];
        p.status_callback = &Slot::status;
        handles.push_back(JTNetConnectionStartEx(&p));
    }
    {
        std::unique_lock<std::mutex> lock(tally.m);
        tally.cv.wait_for(lock, std::chrono::seconds(30),
                          [&] { return tally.logged_in + tally.failed >= kDevices; });
    }
    const double login_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss_after = benchfig::rss_kib();
    const int threads_after = benchfig::thread_count();
    printf("logged in: %d of %d (failed %d) in %.3f s (target: all within 5 s)\n", tally.logged_in, kDevices,
           tally.failed, login_s);
    printf("resident memory: %ld KiB before, %ld KiB after: %.1f KiB per connection\n", rss_before, rss_after,
           double(rss_after - rss_before) / kDevices);
    printf("threads: %d before the logins, %d after (SDK I/O contexts: %zu)\n", threads_before, threads_after,
           wz::net_context_pool::kSize);

    const double cpu0 = cpu_seconds();
    const auto i0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double idle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - i0).count();
    const double cpu = cpu_seconds() - cpu0;
    int still = 0;
    {
        std::lock_guard<std::mutex> lock(tally.m);
        still = tally.logged_in;
    }
    printf("idle with heartbeats: %.3f s CPU over %.1f s (%.2f %% of one core), %d sessions still logged in\n", cpu,
           idle_s, 100.0 * cpu / idle_s, still);

    const auto s0 = std::chrono::steady_clock::now();
    for (void*& h : handles)
        JTNetConnectionStop(&h);
    printf("stopping %d connections: %.3f s\n", kDevices,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
    wz_net_uninit(nullptr);
    return 0;
}
