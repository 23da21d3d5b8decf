// What the worker tests share: devices on a thread of their own (MediaSessionDevice on
// loopback), a logged-in connection handle, and a recorder of status codes that waits on events.
#pragma once

#include "DevConnection.h"
#include "JTNet.h"
#include "hl/handle_table.h"
#include "login_record.h"
#include "protocols/MediaSessionDevice.h"
#include "le_bytes.h"
#include "workers/reconnect_backoff.h"
#include "workers/worker_link.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace workers_test {

class DeviceHost {
public:
    DeviceHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~DeviceHost()
    {
        for (auto& d : devices_)
            d->stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::shared_ptr<devsim::MediaSessionDevice> add(devsim::MediaSessionConfig cfg = {})
    {
        auto d = std::make_shared<devsim::MediaSessionDevice>(io_, cfg);
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        devices_.push_back(d);
        return d;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> devices_;
};

// Codes (and a value) as callbacks deliver them; `stopped` marks the return of a stop.
template <typename V = uint64_t>
class Recorder {
public:
    void add(uint32_t code, V value = V{})
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            ++after_stop_;
        events_.emplace_back(code, value);
        cv_.notify_all();
    }
    bool wait(const std::function<bool(const std::vector<std::pair<uint32_t, V>>&)>& done, int ms = 15000)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(events_); });
    }
    bool wait_code(uint32_t code, int times = 1, int ms = 15000)
    {
        return wait([&](const auto& e) {
            return std::count_if(e.begin(), e.end(), [&](const auto& p) { return p.first == code; }) >= times;
        }, ms);
    }
    std::vector<std::pair<uint32_t, V>> events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<uint32_t> codes()
    {
        std::vector<uint32_t> out;
        for (auto& e : events())
            out.push_back(e.first);
        return out;
    }
    void mark_stopped()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
    }
    int after_stop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return after_stop_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<uint32_t, V>> events_;
    bool stopped_ = false;
    int after_stop_ = 0;
};

// A connection logged in to `port` over the private media protocol.
class LoggedIn {
public:
    explicit LoggedIn(uint16_t port)
    {
        JTNetConnectionParam p{};
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = "admin";
        p.password = "123456";
        handle_ = JTNetConnectionStartEx(&p);
    }
    ~LoggedIn() { JTNetConnectionStop(&handle_); }
    bool wait(int ms = 10000)
    {
        auto c = hl::handle_table<wznet::DevConnection>::instance().find(handle_);
        return c && wz_event_wait(c->login_event(), static_cast<unsigned>(ms)) == 1;
    }
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
};

// "" when equal, else where the two runs of frames part (by frame type and number).
inline std::string frames_differ(const std::vector<std::vector<uint8_t>>& got,
                                 const std::vector<std::vector<uint8_t>>& want)
{
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i < got.size() && i < want.size() && got[i] == want[i])
            continue;
        auto name = [](const std::vector<std::vector<uint8_t>>& f, size_t k) {
            return k < f.size() ? std::string(1, char(f[k][4])) + std::to_string(wznet::jt_frame_no(f[k].data()))
                                : std::string("end");
        };
        return "at " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " + name(got, i) +
               ", want " + name(want, i);
    }
    return "";
}

// The workers' waits of seconds shortened for the time of one test (a device that stays silent).
class ShortWaits {
public:
    explicit ShortWaits(int divisor) { wznet::set_worker_time_divisor(divisor); }
    ~ShortWaits();
};

class WorkerTest : public ::testing::Test {
public:
    // Long enough that a loaded machine does not run into a send or receive time-out.
    static constexpr int kDefaultDivisor = 4;
    // Reopens after a drop wait 20 ms, 40 ms, ... up to 320 ms; a session of 1 s has lasted.
    static constexpr wznet::backoff_settings kShortBackoff{20, 320, 1000};
    // The connections' tick: a silent link is dropped after 16 ticks.
    static constexpr int kTickMs = 40;

protected:
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wznet::set_conn_tick_ms(kTickMs);
        wznet::set_worker_time_divisor(kDefaultDivisor);
        wznet::set_backoff_settings(kShortBackoff);
    }
    static void TearDownTestSuite()
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_worker_time_divisor(1);
        wznet::set_backoff_settings({});
    }
    DeviceHost host;
};

inline ShortWaits::~ShortWaits() { wznet::set_worker_time_divisor(WorkerTest::kDefaultDivisor); }

// Other back-off settings for the time of one test.
class ScopedBackoff {
public:
    explicit ScopedBackoff(const wznet::backoff_settings& s) { wznet::set_backoff_settings(s); }
    ~ScopedBackoff() { wznet::set_backoff_settings(WorkerTest::kShortBackoff); }
};

}  // namespace workers_test
