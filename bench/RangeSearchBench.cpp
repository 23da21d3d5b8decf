// Range search of 4,096 addresses against a namespace where 64 devsim devices answer: prints the
// wall time, the peak number of task-pool threads and the process's peak thread count.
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
    if (devsim.pid() <= 0 ||
        bed.runInTool({"ip", "route", "add", "10.78.0.0/16", "via", netbed::NetBed::deviceAddr()}) != 0) {
        printf("range search bench: devsim or route failed\n");
        return 1;
    }
    sl_task::release_idle_threads();
    auto in = bed.enterTool();

    const unsigned timeout_ms = 250;  // the default receive time-out
    const unsigned cap = wznet::search_tuning::instance().max_range_tasks.load();
    std::atomic<bool> sampling{true};
    std::atomic<int> peak_process{0};
    const int baseline = thread_count();
    std::thread sampler([&] {
        while (sampling) {
            peak_process = std::max(peak_process.load(), thread_count() - baseline - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    Result result;
    JTNetSearchDevPoint2PointParam p{};
    p.callback = &Result::cb;
    p.user = &result;
    snprintf(p.beginIp, sizeof p.beginIp, "10.78.0.0");
    snprintf(p.endIp, sizeof p.endIp, "10.78.15.255");
    sl_task::reset_peak_threads();
    const auto start = std::chrono::steady_clock::now();
    JTNetSearchDevPoint2Point(&p);
    {
        std::unique_lock<std::mutex> lock(result.m);
        result.cv.wait_for(lock, std::chrono::seconds(120), [&] { return result.done; });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampling = false;
    sampler.join();

    // Each block of 10 addresses may wait 10 receive time-outs when nobody answers, and all
    // blocks run side by side: that is the search's time budget.
    const double budget = 10 * timeout_ms / 1000.0;
    printf("range search: 4096 addresses, 64 devices answering, receive time-out %u ms\n", timeout_ms);
    printf("  devices found        %zu\n", result.ips.size());
    printf("  wall time            %.3f s (budget %.2f s, target <= %.2f s)\n", wall, budget, 1.5 * budget);
    printf("  task-pool threads    peak %zu (cap %u)\n", sl_task::peak_threads(), cap);
    printf("  process threads      peak %d above the start\n", peak_process.load());
    return 0;
}
