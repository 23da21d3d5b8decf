// Configures one parameter page (query, then save) on 100 simulated devices from 8 threads, and
// prints the time beside one device configured 100 times in a row. Page objects keep no per-call
// state and each SDK call waits on a state of its own, so different devices do not wait for each
// other.
//
// Then one device at a time: the JSON API's query and save of page 570 (the main-stream
// encoding of four channels) beside the device SDK's own query and save of the same records on
// the same connection, wall and process CPU time per call.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "DevConnection.h"
#include "JTNet.h"
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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

constexpr int kEncodeSize = 132;
constexpr int kChannels = 4;

// Wall, process CPU and calling-thread CPU microseconds per call, the best of the runs.
struct per_call {
    double wall = 1e18, cpu = 1e18, thread_cpu = 1e18;
    int failures = 0;
};

double cpu_us(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One run of `calls` calls of `op` into `best`. The runs of the roads compared take turns, so
// that a change of the machine's load falls on each of them alike.
template <typename Op>
void time_run(int calls, per_call& best, Op&& op)
{
    const double c0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID), t0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        best.failures += op() ? 0 : 1;
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count();
    best.wall = std::min(best.wall, wall / calls);
    best.cpu = std::min(best.cpu, (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - c0) / calls);
    best.thread_cpu = std::min(best.thread_cpu, (cpu_us(CLOCK_THREAD_CPUTIME_ID) - t0) / calls);
}

void print_pair(const char* what, const char* json_name, const per_call& j, const char* raw_name, const per_call& r,
                const std::string& note)
{
    std::printf("  %-6s %s %6.0f us (CPU %6.0f, caller %5.1f), %s %6.0f us (CPU %6.0f, caller %5.1f), ratio %.2f%s\n",
                what, json_name, j.wall, j.cpu, j.thread_cpu, raw_name, r.wall, r.cpu, r.thread_cpu, j.wall / r.wall,
                note.c_str());
}

// A main-stream encoding record as a camera fills it: its settings and its eight offered
// resolutions, frame rates and bit rate ranges.
std::vector<uint8_t> encode_record(int channel)
{
    static const uint16_t kWidth[8] = {3840, 2592, 2560, 1920, 1280, 1024, 704, 640};
    static const uint16_t kHeight[8] = {2160, 1944, 1440, 1080, 720, 576, 576, 480};
    std::vector<uint8_t> r(kEncodeSize, 0);
    wznet::store_le32(r.data(), kEncodeSize);
    r[8] = 1;                                    // bit rate mode
    r[9] = static_cast<uint8_t>(channel + 1);    // bit rate
    wznet::store_le16(r.data() + 10, 4096);      // custom bit rate
    r[13] = 4;                                   // quality
    r[15] = 8;                                   // resolutions offered
    r[16] = 50;                                  // I-frame interval
    r[17] = 25;                                  // frame rate
    r[18] = 3;                                   // resolution index
    r[19] = 1;                                   // has audio
    for (int i = 0; i < 8; ++i) {
        uint8_t* e = r.data() + 20 + i * 12;
        e[0] = 1;
        e[1] = 30;
        wznet::store_le16(e + 4, kWidth[i]);
        wznet::store_le16(e + 6, kHeight[i]);
        wznet::store_le32(e + 8, 1024u * 1024u * 16u >> i);
    }
    r[116] = 1;  // video on
    r[118] = 2;  // H.265
    r[119] = 2;
    r[120] = 2;
    return r;
}

void on_record(const void*, void* user) { ++*static_cast<int*>(user); }

// The device SDK's query of page 570 for every channel, as the JSON API's page asks it.
bool raw_query(void* conn)
{
    uint8_t cond[36] = {};
    wznet::store_le32(cond, sizeof cond);
    std::memset(cond + 4, 0xFF, 32);
    int records = 0;
    JTNetQueryParamParam q;
    std::memset(&q, 0, sizeof q);
    q.param_type = 570;
    q.request = cond;
    q.list_element_length = kEncodeSize;
    q.list_callback = &on_record;
    q.user = &records;
    const int r = JTNetQueryParam(conn, &q);
    return r != 0 && r != 2 && records == kChannels;
}

// The device SDK's save of the four records.
bool raw_set(void* conn, const std::vector<uint8_t>& records)
{
    JTNetSetParamParam s;
    std::memset(&s, 0, sizeof s);
    s.param_type = 570;
    s.list = records.data();
    s.list_count = kChannels;
    const int r = JTNetSetParam(conn, &s);
    return r != 0 && r != 2;
}

void compare_one_device(void* device)
{
    auto d = CWZDevice::get_device(device);
    void* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(d->context().mu);
        conn = d->context().connection;
    }
    std::vector<char> out(1 << 16);
    const char* kQuery = R"({"message":570,"type":1000})";
    const char* kSave = R"({"message":570,"type":2000})";
    const std::string save_json = R"([{"Bitrate":5,"Fps":25},{"Bitrate":6,"Fps":20},{"Bitrate":7,"Fps":15},{"Bitrate":8,"Fps":10}])";
    std::vector<uint8_t> records(kEncodeSize * kChannels, 0);
    for (int c = 0; c < kChannels; ++c)
        wznet::store_le32(records.data() + c * kEncodeSize, kEncodeSize);
    constexpr int kCalls = 200, kRuns = 7;
    // Warm both roads; the JSON query's answer, one key changed, is the long save text.
    raw_query(conn);
    jt_query_param(device, kQuery, out.data(), static_cast<int>(out.size()));
    std::string whole(out.data());
    const std::string key = "\"Bitrate\":";
    const size_t at = whole.find(key);
    if (at != std::string::npos)
        whole.replace(at + key.size(), whole.find(',', at) - at - key.size(), "9");
    per_call rq, jq, rs, js, jw;
    for (int run = 0; run < kRuns; ++run) {
        time_run(kCalls, rq, [&] { return raw_query(conn); });
        time_run(kCalls, jq, [&] {
            return jt_query_param(device, kQuery, out.data(), static_cast<int>(out.size())) == 0;
        });
        time_run(kCalls, rs, [&] { return raw_set(conn, records); });
        time_run(kCalls, js, [&] { return jt_set_param(device, kSave, save_json.c_str()) == 0; });
        time_run(kCalls, rs, [&] { return raw_set(conn, records); });
        time_run(kCalls, jw, [&] { return jt_set_param(device, kSave, whole.c_str()) == 0; });
    }
    std::printf("page 570, %d channels, one device on loopback, per call (best of %d x %d, runs taking turns; "
                "CPU of the process and of the calling thread):\n",
                kChannels, kRuns, kCalls);
    print_pair("query:", "jt_query_param", jq, "SDK query", rq, "");
    print_pair("save:", "jt_set_param  ", js, "SDK save ", rs,
               " (short save text, " + std::to_string(save_json.size()) + " bytes)");
    print_pair("save:", "jt_set_param  ", jw, "SDK save ", rs,
               " (the device's whole answer, one key changed, " + std::to_string(whole.size()) + " bytes)");
    if (rq.failures || jq.failures || rs.failures || js.failures || jw.failures)
        std::printf("  failures: SDK query %d, jt_query_param %d, SDK save %d, jt_set_param %d and %d\n", rq.failures,
                    jq.failures, rs.failures, js.failures, jw.failures);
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
            devsim::StoredPage enc;
            for (int c = 0; c < kChannels; ++c)
                enc.records.push_back(encode_record(c));
            store->put(570, enc);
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
        if (result == 0)
            compare_one_device(devices[0]);
        if (result == 0) {
            // Serial and parallel rounds take turns; the best of each stands for it.
            using clock = std::chrono::steady_clock;
            constexpr int kRounds = 5;
            double one = 1e18, many = 1e18;
            int failures = 0;
            std::atomic<int> parallel_failures{0};
            for (int round = 0; round < kRounds; ++round) {
                auto t0 = clock::now();
                for (int i = 0; i < kDevices; ++i)
                    failures += configure(devices[0]) ? 0 : 1;
                one = std::min(one, std::chrono::duration<double, std::milli>(clock::now() - t0).count());

                std::atomic<int> next{0};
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
                many = std::min(many, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
            }
            std::printf("page 573, query and save, best of %d rounds taking turns: serial, one device x %d: %.1f ms; "
                        "parallel, %d devices from %d threads: %.1f ms; speed-up %.2f (failures %d, %d)\n",
                        kRounds, kDevices, one, kDevices, kThreads, many, one / many, failures,
                        parallel_failures.load());
        }
        for (void* d : devices)
            jt_destroy_device(d);
    }
    jt_sdk_wrapper_uninit(nullptr);
    return result;
}
