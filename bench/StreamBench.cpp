// 16 concurrent live previews through the wz_net_ API from devsim's JSON media stream device on
// loopback, at full speed: frames and megabytes per second received, CPU per stream and the
// client's CPU per message; beside them the same message bytes pushed through plain loopback TCP
// sockets (four sender threads like the four device threads, the SDK's four reader threads) as
// the ceiling. Two kinds of stream: 1080p-like frames, and small ones (audio and P-frames of
// about 1 KB) where the cost per message shows. Prints figures; never fails on time.
#include <io_context_pool.h>
#include <jt_frame.h>
#include <le_bytes.h>
#include <stream_msg.h>
#include <wz_net.h>

#include <protocols/JsonMediaDevice.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStreams = 16;
constexpr int kDeviceThreads = 4;
constexpr auto kRun = std::chrono::seconds(3);
const char* kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

using Frames = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> make_frame(char type, uint8_t codec, uint32_t number, size_t n)
{
    std::vector<uint8_t> f(40 + n);
    std::memcpy(f.data(), "WZFm", 4);
    f[4] = static_cast<uint8_t>(type);
    f[5] = codec;
    wznet::store_le32(f.data() + 8, number);
    wznet::store_le32(f.data() + 12, static_cast<uint32_t>(n));
    wznet::store_le64(f.data() + 16, 1700000000000000ull + number * 40000ull);
    for (size_t k = 40; k < f.size(); ++k)
        f[k] = static_cast<uint8_t>(k * 31 + number);
    return f;
}

// A 1080p-like stream: a 150 KB key frame, then 24 frames of 20 KB.
Frames large_frames()
{
    Frames out;
    for (uint32_t i = 0; i < 25; ++i)
        out.push_back(make_frame(i == 0 ? 'I' : 'P', wznet::kJtCodecH264, i, i == 0 ? 150000 : 20000));
    return out;
}

// A low-rate stream: audio frames of 800 bytes between P-frames of 1.2 KB.
Frames small_frames()
{
    Frames out;
    for (uint32_t i = 0; i < 50; ++i)
        out.push_back(i % 2 ? make_frame('P', wznet::kJtCodecH264, i, 1200)
                            : make_frame('A', wznet::kJtAudioG711A, i, 800));
    return out;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of one thread of this process (the other side, taken off the process's time to leave
// the client's).
double thread_cpu_seconds(std::thread& t)
{
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Counter {
    std::atomic<uint64_t> frames{0}, bytes{0};
    static bool on_data(const uint8_t*, int len, void* u)
    {
        auto* c = static_cast<Counter*>(u);
        if (len > 0) {
            c->frames.fetch_add(1, std::memory_order_relaxed);
            c->bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
        }
        return true;
    }
};

struct Figures {
    double fps = 0, mbps = 0, cpu_per_stream = 0, client_us_per_msg = 0;
};

// What one measured stretch yields: process CPU, the other side's thread CPU, messages, bytes.
Figures figures(double secs, double cpu, double other_cpu, double msgs, double bytes)
{
    Figures f;
    f.fps = msgs / secs;
    f.mbps = bytes / secs / 1e6;
    f.cpu_per_stream = 100.0 * cpu / secs / kStreams;
    f.client_us_per_msg = msgs > 0 ? (cpu - other_cpu) / msgs * 1e6 : 0;
    return f;
}

// The devices run on four threads of their own, a quarter of them each: one device thread
// sending every small message by itself would be what the run measures.
Figures previews(const Frames& frames, uint32_t a01)
{
    std::array<boost::asio::io_context, kDeviceThreads> io;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> devices;
    for (auto& c : io) {
        guards.push_back(boost::asio::make_work_guard(c));
        devices.emplace_back([&c] { c.run(); });
    }
    devsim::JsonMediaConfig cfg;
    cfg.key_hex = kKey;
    cfg.frames = frames;
    cfg.loop = true;
    cfg.a01_limit = a01;
    std::vector<std::shared_ptr<devsim::JsonMediaDevice>> devs;
    std::array<Counter, kStreams> counters;
    std::vector<void*> handles;
    bool started = true;
    for (int i = 0; i < kStreams && started; ++i) {
        auto d = std::make_shared<devsim::JsonMediaDevice>(io[i % kDeviceThreads], cfg);
        if (!(started = d->start("127.0.0.1", 0)))
            break;
        devs.push_back(d);
        const std::string text = "{\"ip\":\"127.0.0.1\",\"media port\":" + std::to_string(d->port()) +
                                 ",\"id\":\"stream-id-1\",\"key\":\"" + kKey + "\",\"channel\":0}";
        wz_net_stream_param p{text.c_str(), nullptr, &Counter::on_data, &counters[i]};
        handles.push_back(wz_net_start_preview(&p));
    }
    auto device_cpu = [&] {
        double sum = 0;
        for (auto& t : devices)
            sum += thread_cpu_seconds(t);
        return sum;
    };
    Figures out;
    if (started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
        uint64_t f0 = 0, b0 = 0;
        for (auto& c : counters)
            f0 += c.frames, b0 += c.bytes;
        const double c0 = cpu_seconds(), d0 = device_cpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - c0, dev_cpu = device_cpu() - d0;
        uint64_t f1 = 0, b1 = 0;
        for (auto& c : counters)
            f1 += c.frames, b1 += c.bytes;
        out = figures(secs, cpu, dev_cpu, double(f1 - f0), double(b1 - b0));
    }
    for (void* h : handles)
        wz_net_stop_preview(h);
    for (auto& d : devs)
        d->stop();
    guards.clear();
    for (size_t i = 0; i < io.size(); ++i) {
        io[i].stop();
        devices[i].join();
    }
    return out;
}

// The ceiling: the same message bytes through plain sockets, read into a 128 KiB buffer and
// dropped. Messages are counted by bytes (the average message size).
Figures plain_tcp(const Frames& frames)
{
    using boost::asio::ip::tcp;
    hl::crypto::Aes256Gcm gcm;
    const std::string key = wz::msg::key_bytes(kKey);
    (void)gcm.set_key(reinterpret_cast<const uint8_t*>(key.data()));
    std::vector<uint8_t> wire;
    for (auto& f : frames) {
        wz::buffer b;
        if (wz::msg::build(b, "{\n\t\"msg_type\" : 8\n}", "{\n\t\"encrypt_length\" : 0,\n\t\"index_time\" : 1\n}", f.data(),
                           f.size(), 0, {&gcm, false}) != 0)
            return {};
        wire.insert(wire.end(), b.read_ptr(), b.read_ptr() + b.readable());
    }
    boost::asio::io_context send_io, recv_io;
    auto g1 = boost::asio::make_work_guard(send_io);
    auto g2 = boost::asio::make_work_guard(recv_io);
    tcp::acceptor acc(send_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<tcp::socket>> senders, readers;
    for (int i = 0; i < kStreams; ++i) {
        auto r = std::make_shared<tcp::socket>(recv_io);
        r->connect(acc.local_endpoint());
        auto s = std::make_shared<tcp::socket>(send_io);
        acc.accept(*s);
        senders.push_back(s);
        readers.push_back(r);
    }
    std::function<void(std::shared_ptr<tcp::socket>)> write_loop = [&](std::shared_ptr<tcp::socket> s) {
        boost::asio::async_write(*s, boost::asio::buffer(wire), [&, s](const boost::system::error_code& ec, size_t) {
            if (!ec && !stop)
                write_loop(s);
        });
    };
    struct Reader {
        std::vector<uint8_t> buf = std::vector<uint8_t>(131072);
    };
    std::vector<Reader> rb(kStreams);
    std::function<void(int)> read_loop = [&](int i) {
        readers[i]->async_read_some(boost::asio::buffer(rb[i].buf), [&, i](const boost::system::error_code& ec, size_t n) {
            bytes.fetch_add(n, std::memory_order_relaxed);
            if (!ec && !stop)
                read_loop(i);
        });
    };
    for (int i = 0; i < kStreams; ++i) {
        write_loop(senders[i]);
        read_loop(i);
    }
    std::vector<std::thread> st, rt;
    for (int i = 0; i < kDeviceThreads; ++i)
        st.emplace_back([&] { send_io.run(); });
    for (int i = 0; i < 4; ++i)
        rt.emplace_back([&] { recv_io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t b0 = bytes;
    auto send_cpu = [&] {
        double sum = 0;
        for (auto& t : st)
            sum += thread_cpu_seconds(t);
        return sum;
    };
    const double c0 = cpu_seconds(), s0 = send_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0, sender_cpu = send_cpu() - s0;
    const uint64_t b1 = bytes;
    stop = true;
    for (auto& s : senders)
        s->close();
    for (auto& r : readers)
        r->close();
    g1.reset();
    g2.reset();
    send_io.stop();
    recv_io.stop();
    for (auto& t : st)
        t.join();
    for (auto& t : rt)
        t.join();
    const double per_msg = double(wire.size()) / double(frames.size());
    return figures(secs, cpu, sender_cpu, double(b1 - b0) / per_msg, double(b1 - b0));
}

void table(const char* title, const Frames& frames)
{
    const Figures ceiling = plain_tcp(frames);
    const Figures clear = previews(frames, 0);
    const Figures sealed = previews(frames, 256);
    std::printf("%s\n", title);
    std::printf("%-34s %10s %9s %15s %15s %10s\n", "", "msgs/s", "MB/s", "CPU/stream (%)", "client us/msg",
                "of ceiling");
    auto row = [&](const char* name, const Figures& f) {
        std::printf("%-34s %10.0f %9.1f %15.1f %15.2f %10.2f\n", name, f.fps, f.mbps, f.cpu_per_stream,
                    f.client_us_per_msg, ceiling.mbps > 0 ? f.mbps / ceiling.mbps : 0.0);
    };
    row("plain loopback TCP (ceiling)", ceiling);
    row("live previews, clear payload", clear);
    row("live previews, 256 B sealed (A01)", sealed);
}

}  // namespace

// An argument ("large" or "small") runs that table only.
int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    wz_net_init(nullptr);
    std::printf("%d streams, %lld s each\n", kStreams, static_cast<long long>(kRun.count()));
    if (only.empty() || only == "large")
        table("1080p-like frames (150 KB key frame, 24 x 20 KB)", large_frames());
    if (only.empty() || only == "small")
        table("small frames (800 B audio and 1.2 KB P-frames, alternating)", small_frames());
    std::printf("(CPU/stream includes the in-process device or sender side; client us/msg is the process's CPU\n"
                " less that side's thread, per message received)\n");
    wz_net_uninit(nullptr);
    return 0;
}
