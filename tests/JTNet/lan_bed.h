// Fixture for tests that search or modify on port 9333: a namespace pair with devsim on the
// device side, and the test thread on the tool side with a task pool whose threads were all
// made there (a pool thread made elsewhere would send on the wrong network).
#pragma once

#include "JTNet.h"
#include "NetBed.h"
#include "sl_task.h"
#include "udp_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace jtnet_test {

inline bool drain_task_pool(std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        sl_task::release_idle_threads();
        if (sl_task::live_threads() == 0)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Collects one search's callbacks.
struct SearchResult {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SearchDevRsp> records;
    int end_calls = 0;
    std::thread::id end_thread;
    std::chrono::steady_clock::time_point end_at{};  // when the end call came

    static void callback(const SearchDevRsp* rsp, void* user)
    {
        auto* self = static_cast<SearchResult*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        if (rsp) {
            self->records.push_back(*rsp);
        } else {
            ++self->end_calls;
            self->end_thread = std::this_thread::get_id();
            self->end_at = std::chrono::steady_clock::now();
        }
        self->cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return end_calls > 0; });
    }
    // Waits until `count` records have arrived.
    bool wait_records(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return records.size() >= count; });
    }
    std::set<std::string> ips()
    {
        std::lock_guard<std::mutex> lock(m);
        std::set<std::string> out;
        for (const auto& r : records)
            out.insert(r.ip);
        return out;
    }
};

class LanBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!netbed::NetBed::available(&why))
            GTEST_SKIP() << why;
        bed_.emplace(links_);
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        wznet::search_tuning::instance().answer_window_ms = 5000;
        wznet::search_tuning::instance().range_sends_per_second = 2000;
    }

    void TearDown() override
    {
        if (in_) {
            EXPECT_TRUE(drain_task_pool());
            in_.reset();
        }
        devsim_.reset();
        devsim2_.reset();
        bed_.reset();
    }

    bool start_devsim(std::vector<std::string> args) { return start_devsim_on(1, std::move(args)); }

    // Devices on link 1 or 2 (a fixture that sets links_ = 2 before SetUp has the second).
    bool start_devsim_on(int link, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--protocols", "search9333"});
        auto& slot = link == 2 ? devsim2_ : devsim_;
        slot.emplace(bed_->startDevsimOn(link, args));
        return slot->pid() > 0;
    }

    // Routes an extra prefix from the tool side to the device side (off-link device ranges).
    bool route_to_devices(const std::string& prefix)
    {
        return bed_->runInTool({"ip", "route", "add", prefix, "via", netbed::NetBed::deviceAddr()}) == 0;
    }

    void enter_tool()
    {
        ASSERT_TRUE(drain_task_pool());
        in_.emplace(bed_->toolNs());
        ASSERT_TRUE(in_->ok());
    }

    int links_ = 1;
    std::optional<netbed::NetBed> bed_;
    std::optional<netbed::Process> devsim_;
    std::optional<netbed::Process> devsim2_;
    std::optional<netbed::NsGuard> in_;
};

}  // namespace jtnet_test
