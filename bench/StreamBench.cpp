// 16 concurrent live previews through the wz_net_ API from devsim's JSON media stream device on
// loopback, at full speed: frames and megabytes per second received and CPU per stream; beside
// them the same message bytes pushed through plain loopback TCP sockets (one sender thread, the
// SDK's four reader threads) as the ceiling. Prints figures; never fails on time.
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

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kStreams = 16;
constexpr auto kRun = std::chrono::seconds(3);
const char* kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// A 1080p-like stream: a 150 KB key frame, then 24 frames of 20 KB.
std::vector<std::vector<uint8_t>> make_frames()
{
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = 0; i < 25; ++i) {
        const size_t n = i == 0 ? 150000 : 20000;
        std::vector<uint8_t> f(40 + n);
        std::memcpy(f.data(), "WZFm", 4);
        f[4] = i == 0 ? 'I' : 'P';
        f[5] = wznet::kJtCodecH264;
        wznet::store_le32(f.data() + 8, i);
        wznet::store_le32(f.data() + 12, static_cast<uint32_t>(n));
        wznet::store_le64(f.data() + 16, 1700000000000000ull + i * 40000ull);
        for (size_t k = 40; k < f.size(); ++k)
            f[k] = static_cast<uint8_t>(k * 31 + i);
        out.push_back(std::move(f));
    }
    return out;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
    double fps, mbps, cpu_per_stream;
};

Figures previews(uint32_t a01)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread devices([&] { io.run(); });
    devsim::JsonMediaConfig cfg;
    cfg.key_hex = kKey;
    cfg.frames = make_frames();
    cfg.loop = true;
    cfg.a01_limit = a01;
    std::vector<std::shared_ptr<devsim::JsonMediaDevice>> devs;
    std::array<Counter, kStreams> counters;
    std::vector<void*> handles;
    for (int i = 0; i < kStreams; ++i) {
        auto d = std::make_shared<devsim::JsonMediaDevice>(io, cfg);
        if (!d->start("127.0.0.1", 0))
            return {0, 0, 0};
        devs.push_back(d);
        const std::string text = "{\"ip\":\"127.0.0.1\",\"media port\":" + std::to_string(d->port()) +
                                 ",\"id\":\"stream-id-1\",\"key\":\"" + kKey + "\",\"channel\":0}";
        wz_net_stream_param p{text.c_str(), nullptr, &Counter::on_data, &counters[i]};
        handles.push_back(wz_net_start_preview(&p));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
    uint64_t f0 = 0, b0 = 0;
    for (auto& c : counters)
        f0 += c.frames, b0 += c.bytes;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    uint64_t f1 = 0, b1 = 0;
    for (auto& c : counters)
        f1 += c.frames, b1 += c.bytes;
    for (void* h : handles)
        wz_net_stop_preview(h);
    for (auto& d : devs)
        d->stop();
    guard.reset();
    io.stop();
    devices.join();
    return {double(f1 - f0) / secs, double(b1 - b0) / secs / 1e6, 100.0 * cpu / secs / kStreams};
}

// The ceiling: the same bytes through plain sockets, read into a 128 KiB buffer and dropped.
Figures plain_tcp()
{
    using boost::asio::ip::tcp;
    wz::buffer one;
    auto frames = make_frames();
    hl::crypto::Aes256Gcm gcm;
    const std::string key = wz::msg::key_bytes(kKey);
    (void)gcm.set_key(reinterpret_cast<const uint8_t*>(key.data()));
    std::vector<uint8_t> wire;
    for (auto& f : frames) {
        wz::buffer b;
        if (wz::msg::build(b, "{\n\t\"msg_type\" : 8\n}", "{\n\t\"encrypt_length\" : 0,\n\t\"index_time\" : 1\n}", f.data(),
                           f.size(), 0, {&gcm, false}) != 0)
            return {0, 0, 0};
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
    std::thread st([&] { send_io.run(); });
    std::vector<std::thread> rt;
    for (int i = 0; i < 4; ++i)
        rt.emplace_back([&] { recv_io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t b0 = bytes;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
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
    st.join();
    for (auto& t : rt)
        t.join();
    const double per_frame = double(wire.size()) / double(frames.size());
    return {double(b1 - b0) / per_frame / secs, double(b1 - b0) / secs / 1e6, 100.0 * cpu / secs / kStreams};
}

}  // namespace

int main()
{
    wz_net_init(nullptr);
    const Figures ceiling = plain_tcp();
    const Figures clear = previews(0);
    const Figures sealed = previews(256);
    std::printf("%d streams, %lld s each, 1080p-like frames (150 KB key frame, 24 x 20 KB)\n", kStreams,
                static_cast<long long>(kRun.count()));
    std::printf("%-34s %12s %10s %16s %10s\n", "", "frames/s", "MB/s", "CPU/stream (%)", "of ceiling");
    auto row = [&](const char* name, const Figures& f) {
        std::printf("%-34s %12.0f %10.1f %16.1f %10.2f\n", name, f.fps, f.mbps, f.cpu_per_stream,
                    ceiling.mbps > 0 ? f.mbps / ceiling.mbps : 0.0);
    };
    row("plain loopback TCP (ceiling)", ceiling);
    row("live previews, clear payload", clear);
    row("live previews, 256 B sealed (A01)", sealed);
    std::printf("(CPU includes the in-process device or sender side)\n");
    wz_net_uninit(nullptr);
    return 0;
}
