// Muxes and demuxes 1 GiB of H.264 frames (1080p GOPs of 25 frames) with the system's MP4 writer and
// reader, and the same stream with `ffmpeg -c copy`: raw H.264 into MP4, and MP4 back to raw H.264.
// The mux is shown beside a plain write of the same payload bytes.
// Prints MB/s by wall time and by process time (user + system of this process, or of the ffmpeg
// child). All files stay in the page cache for both sides; one run each.
#include "RecordBenchFrames.h"
#include "mp4_demuxer.h"
#include "mp4_muxer.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename F>
Timing timed(int who, F&& f)
{
    const double c0 = cpu_seconds(who);
    const auto t0 = Clock::now();
    f();
    return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(who) - c0};
}

// Video frames of whole GOPs until target bytes of payload, times 40 ms apart.
template <typename F>
uint64_t for_each_frame(uint64_t target, F&& f)
{
    std::vector<std::vector<uint8_t>> gop;
    for (auto& fr : benchframes::make_gop())
        if (fr[4] != 'A')
            gop.push_back(std::move(fr));
    std::vector<uint8_t> work(2097192);
    uint64_t bytes = 0, t = 1700000000000000ull;
    while (bytes < target)
        for (const auto& fr : gop) {
            std::memcpy(work.data(), fr.data(), fr.size());
            wznet::store_le64(work.data() + 16, t);
            wznet::store_le64(work.data() + 24, t);
            t += 40000;
            f(work.data(), fr.size());
            bytes += fr.size() - 40;
        }
    return bytes;
}

void run_or_die(const std::string& cmd)
{
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

void print(const char* what, uint64_t bytes, Timing t)
{
    std::printf("%-34s %9.0f MB/s wall %9.0f MB/s process (%.2f s, %.2f s)\n", what, bytes / 1e6 / t.wall,
                bytes / 1e6 / t.cpu, t.wall, t.cpu);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const uint64_t target = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    const std::string raw = dir + "/mp4bench.h264", ours = dir + "/mp4bench_ours.mp4",
                      theirs = dir + "/mp4bench_ffmpeg.mp4";

    // The same stream as raw H.264 for ffmpeg, written plainly: the frames' payloads one after
    // another through stdio, the floor for writing these bytes.
    benchframes::make_gop();  // its parameter sets come from an ffmpeg run: not timed
    uint64_t bytes = 0;
    const Timing plain = timed(RUSAGE_SELF, [&] {
        FILE* out = std::fopen(raw.c_str(), "wb");
        if (out == nullptr)
            std::exit(1);
        bytes = for_each_frame(target, [&](const uint8_t* f, size_t n) { std::fwrite(f + 40, 1, n - 40, out); });
        if (std::fclose(out) != 0)
            std::exit(1);
    });
    std::printf("%.0f MB of H.264 payload in %s\n", bytes / 1e6, dir.c_str());

    const Timing ffMux = timed(RUSAGE_CHILDREN, [&] {
        run_or_die("ffmpeg -nostdin -v error -y -f h264 -r 25 -i '" + raw + "' -c copy '" + theirs + "'");
    });
    const Timing ourMux = timed(RUSAGE_SELF, [&] {
        mp4_muxer m;
        if (m.open(ours.c_str()) != 0)
            std::exit(1);
        for_each_frame(target, [&](uint8_t* f, size_t n) {
            int size = static_cast<int>(n);
            if (m.WriteFrame(f, size) != 0)
                std::exit(1);
        });
        if (m.close() != 0)
            std::exit(1);
    });
    uint64_t got = 0;
    const Timing ourDemux = timed(RUSAGE_SELF, [&] {
        mp4_demuxer d;
        if (d.open(ours.c_str()) != 0)
            std::exit(1);
        std::vector<uint8_t> buf(2097192);
        for (;;) {
            int size = 0;
            if (d.ReadFrame(buf.data(), size, buf.size()) != 0)
                break;
            got += static_cast<uint64_t>(size) - 40;
        }
    });
    const Timing ffDemux = timed(RUSAGE_CHILDREN, [&] {
        run_or_die("ffmpeg -nostdin -v error -y -i '" + ours + "' -map 0:v -c copy -f h264 /dev/null");
    });
    if (got != bytes)
        std::fprintf(stderr, "read back %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);

    print("plain write of the payloads", bytes, plain);
    print("mux: mp4_muxer", bytes, ourMux);
    print("mux: ffmpeg -c copy h264 -> mp4", bytes, ffMux);
    print("demux: mp4_demuxer", bytes, ourDemux);
    print("demux: ffmpeg -c copy mp4 -> h264", bytes, ffDemux);
    std::printf("ratio (ours / ffmpeg, process time): mux %.2f, demux %.2f\n", ffMux.cpu / ourMux.cpu,
                ffDemux.cpu / ourDemux.cpu);
    std::printf("ratio (mux / plain write): wall %.2f, process %.2f\n", plain.wall / ourMux.wall, plain.cpu / ourMux.cpu);
    std::remove(raw.c_str());
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
    return 0;
}
