// Configures one parameter page (query, then save) on 100 simulated devices from 8 threads, and
// prints the time against one device configured 100 times in a row. Page objects keep no
// per-call state, so different devices do not wait for each other.
#include "jt_sdk_wrapper.h"

#include "DevConnection.h"
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct login_wait {
    std::mutex mu;
    std::condition_variable cv;
    int ok = 0;
    static void status(const char* json, void* user)
    {
        auto* w = static_cast<login_wait*>(user);
        if (json && std::string(json).find("\"success\"") != std::string::npos) {
            std::lock_guard<std::mutex> lock(w->mu);
            ++w->ok;
            w->cv.notify_all();
        }
    }
};

bool configure(void* device)
{
    static const char* kReq = R"({"message":573,"type":1000})";
    std::vector<char> out(1 << 16);
    if (jt_query_param(device, kReq, out.data(), static_cast<int>(out.size())) != 0)
        return false;
    return jt_set_param(device, R"({"message":573,"type":2000})", R"([{"ChnName":"bench","TimeMode":1}])") == 0;
}

}  // namespace

int main()
{
    constexpr int kDevices = 100, kThreads = 8;
    wznet::set_conn_tick_ms(40);
    if (jt_sdk_wrapper_init(nullptr) != 0)
        return 1;
    int result = 0;
    {
        devsim::MediaSessionHost host;
        std::vector<std::shared_ptr<devsim::ParamStore>> stores;
        std::vector<void*> devices;
        login_wait w;
        for (int i = 0; i < kDevices; ++i) {
            devsim::MediaSessionConfig cfg;
            cfg.password = "pw123456";
            cfg.login_answer.assign(1232, 0);
            wznet::store_le16(cfg.login_answer.data() + 6, 0x575A);
            cfg.login_answer[166] = 4;
            auto dev = host.add(cfg);
            if (!dev)
                return 1;
            auto store = std::make_shared<devsim::ParamStore>();
            store->attach(*dev);
            devsim::StoredPage p;
            for (int c = 0; c < 4; ++c) {
                std::vector<uint8_t> r(1696, 0);
                wznet::store_le32(r.data(), 1696);
                p.records.push_back(r);
            }
            store->put(573, p);
            stores.push_back(store);
            void* d = jt_create_device();
            char json[256];
            std::snprintf(json, sizeof json,
                          R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"pw123456","disable auto send msg":true})",
                          dev->port());
            jt_device_login(d, json, &login_wait::status, nullptr, &w);
            devices.push_back(d);
        }
        {
            std::unique_lock<std::mutex> lock(w.mu);
            if (!w.cv.wait_for(lock, std::chrono::seconds(60), [&] { return w.ok >= kDevices; })) {
                std::printf("only %d of %d devices logged in\n", w.ok, kDevices);
                result = 1;
            }
        }
        if (result == 0) {
            using clock = std::chrono::steady_clock;
            auto t0 = clock::now();
            int failures = 0;
            for (int i = 0; i < kDevices; ++i)
                failures += configure(devices[0]) ? 0 : 1;
            const double one = std::chrono::duration<double, std::milli>(clock::now() - t0).count();

            std::atomic<int> next{0}, parallel_failures{0};
            t0 = clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&] {
                    for (int i; (i = next++) < kDevices;)
                        if (!configure(devices[static_cast<size_t>(i)]))
                            ++parallel_failures;
                });
            for (auto& th : threads)
                th.join();
            const double many = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            std::printf("page 573, query and save: one device x %d: %.1f ms; %d devices from %d threads: %.1f ms; "
                        "speed-up %.2f (failures %d, %d)\n",
                        kDevices, one, kDevices, kThreads, many, one / many, failures, parallel_failures.load());
        }
        for (void* d : devices)
            jt_destroy_device(d);
    }
    jt_sdk_wrapper_uninit(nullptr);
    return result;
}
