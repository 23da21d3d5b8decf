// Range searches against devsim in a namespace:
//  1. 4,096 addresses, 64 devices answering: wall time, peak task-pool and process threads;
//  2. 1,009 addresses, 1,000 devices behind a queue that lets 4,000 requests a second through,
//     each device answering within 20 ms of its request leaving it: devices found and wall time.
#include "JTNet.h"
#include "NetBed.h"
#include "sl_task.h"
#include "udp_search.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

// Linux lists one directory per thread here; the dot test leaves out "." and "..". Returns 0 if
// the directory cannot be opened.
int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Collects one search. The callback gets a response per answer and a null response at the end; the
// set folds repeated answers from one address into one entry, and m guards both fields against the
// waiting thread.
struct Result {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> ips;
    bool done = false;
    static void cb(const SearchDevRsp* r, void* user)
    {
        auto* self = static_cast<Result*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        if (r)
            self->ips.insert(r->ip);
        else {
            self->done = true;
            self->cv.notify_all();
        }
    }
};

// Starts the search and blocks until its end is reported or 120 s pass, then returns the elapsed
// seconds including the start call. After a time-out, result holds only the addresses found so
// far. The search keeps the address of result, which must therefore outlive it.
double run_range(Result& result, const char* first, const char* last)
{
    JTNetSearchDevPoint2PointParam p{};
    p.callback = &Result::cb;
    p.user = &result;
    snprintf(p.beginIp, sizeof p.beginIp, "%s", first);
    snprintf(p.endIp, sizeof p.endIp, "%s", last);
    const auto start = std::chrono::steady_clock::now();
    JTNetSearchDevPoint2Point(&p);
    {
        std::unique_lock<std::mutex> lock(result.m);
        // The predicate is checked before sleeping, so a search that ended before this wait began
        // is not missed.
        result.cv.wait_for(lock, std::chrono::seconds(120), [&] { return result.done; });
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    std::string why;
    if (!netbed::NetBed::available(&why)) {
        printf("range search bench skipped: %s\n", why.c_str());
        return 0;
    }
    netbed::NetBed bed;
    if (!bed.ok()) {
        printf("range search bench: no test bed: %s\n", bed.error().c_str());
        return 1;
    }
    auto devsim = bed.startDevsim({"--protocols", "search9333", "--devices", "64", "--base-ip", "10.78.1.2"});
    // The simulated addresses are not on the veth subnet, so the tool side needs a route through
    // the device namespace to reach them.
    if (devsim.pid() <= 0 ||
        bed.runInTool({"ip", "route", "add", "10.78.0.0/16", "via", netbed::NetBed::deviceAddr()}) != 0) {
        printf("range search bench: devsim or route failed\n");
        return 1;
    }
    // New threads inherit the network namespace of the thread that starts them, so idle pool
    // threads are dropped before entering the tool namespace. They would also inflate the baseline
    // taken below.
    sl_task::release_idle_threads();
    {
        auto in = bed.enterTool();

        const unsigned timeout_ms = 250;  // the default receive time-out
        const unsigned cap = wznet::search_tuning::instance().max_range_tasks.load();
        std::atomic<bool> sampling{true};
        std::atomic<int> peak_process{0};
        // Taken before the sampler starts, hence the extra 1 subtracted in its loop: with a
        // baseline of 1, a count of 34 means 32 threads added by the search.
        const int baseline = thread_count();
        std::thread sampler([&] {
            while (sampling) {
                peak_process = std::max(peak_process.load(), thread_count() - baseline - 1);
                // A burst shorter than this interval can slip between two samples; the task pool
                // keeps its own peak, reset just before the search.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

        Result result;
        sl_task::reset_peak_threads();
        // 16 blocks of 256 addresses, 4,096 in all.
        const double wall = run_range(result, "10.78.0.0", "10.78.15.255");
        // The sampler is stopped and joined before its peak is printed, and before the locals it
        // refers to go away.
        sampling = false;
        sampler.join();

        // Each block of 10 addresses may wait 10 receive time-outs when nobody answers, and all
        // blocks run side by side: that is the search's time budget.
        const double budget = 10 * timeout_ms / 1000.0;
        printf("range search: 4096 addresses, 64 devices answering, receive time-out %u ms\n", timeout_ms);
        printf("  devices found        %zu\n", result.ips.size());
        // Ten time-outs of 250 ms make a budget of 2.5 s, and the target allows half as much
        // again, 3.75 s.
        printf("  wall time            %.3f s (budget %.2f s, target <= %.2f s)\n", wall, budget, 1.5 * budget);
        printf("  task-pool threads    peak %zu (cap %u)\n", sl_task::peak_threads(), cap);
        printf("  process threads      peak %d above the start\n", peak_process.load());
    }

    // 1,000 devices from 10.78.20.2: the range 10.78.20.2 .. 10.78.23.242 holds 1,009 addresses, of
    // which the search skips the 9 ending in .0, .1 or .255 (and no device sits there).
    devsim.stop();
    devsim = bed.startDevsim({"--protocols", "search9333", "--devices", "1009", "--base-ip", "10.78.20.2", "--set",
                              "search9333.rate=4000", "--set", "search9333.jitter-ms=20"},
                             std::chrono::seconds(120));
    if (devsim.pid() <= 0) {
        printf("range search bench: devsim failed\n");
        return 1;
    }
    sl_task::release_idle_threads();
    auto in = bed.enterTool();
    printf("range search: 1009 addresses, 1000 devices behind a 4000/s queue, answers within 20 ms, "
           "receive time-out 250 ms\n");
    for (int run = 1; run <= 3; ++run) {
        // A fresh Result for every run, so addresses found earlier cannot hide a miss.
        Result result;
        const double wall = run_range(result, "10.78.20.2", "10.78.23.242");
        size_t devices = 0;
        for (const auto& ip : result.ips) {
            const auto last = ip.substr(ip.rfind('.') + 1);
            devices += last != "0" && last != "1" && last != "255";
        }
        printf("  run %d: devices found %zu / 1000, wall time %.3f s", run, devices, wall);
        // Name the first few devices that were missed.
        int named = 0;
        // host packs the last two octets into one number: 20.2 is 5122, and the last value, 5122 +
        // 1008 = 6130, unpacks to 23.242. Stops after five misses to keep the line short.
        for (uint32_t host = (20u << 8) | 2u; host < ((20u << 8) | 2u) + 1009 && named < 5; ++host) {
            const uint32_t last = host & 0xffu;
            const std::string ip = "10.78." + std::to_string(host >> 8) + "." + std::to_string(last);
            if (last != 0 && last != 1 && last != 255 && !result.ips.count(ip)) {
                // The first miss brings the "; missed" lead-in and later ones a comma.
                printf("%s %s", named ? "," : "; missed", ip.c_str());
                ++named;
            }
        }
        printf("\n");
    }
    return 0;
}
