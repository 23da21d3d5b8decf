// Writes and reads 1 GiB of media frames in each record format and prints MB/s beside a plain
// sequential write and read of the same bytes with the same 1 MiB buffer (dd-like), and for MP4
// beside `ffmpeg -c copy` of the same file. Pages are dropped from the cache before every read so
// both sides read from the disk; reading includes opening the file. Each pair runs three times,
// interleaved; the best figure counts, since other load on the machine only ever slows a run down.
// Arguments: directory, MiB, rounds, and optionally one file name of the table (bench.avi, ...).
#include "JTAVIRecordFile.h"
#include "JTMP4RecordFile.h"
#include "JTPrivateRecordFile.h"
#include "RecordBenchFrames.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using benchframes::make_gop;
using Clock = std::chrono::steady_clock;
constexpr size_t kBuffer = 1 << 20;

double mbps(uint64_t bytes, Clock::duration d)
{
    return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

void drop_cache(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

struct Figures {
    double write, read;
    uint64_t bytes;
};

Figures bench_format(const std::string& path, const char* password, uint64_t target)
{
    // The frames are stamped in place: copying each one first would charge the benchmark's own
    // memcpy to the format (none of the writers changes the caller's payload).
    auto gop = make_gop();
    uint64_t bytes = 0;
    uint64_t t = 1700000000000000ull;
    auto w = CreateRecordFile(path.c_str());
    if (!w || w->Open(path.c_str(), false, password, false, nullptr, false, 0) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> work(jtrec::kMaxFrameBytes);
    const auto t0 = Clock::now();
    while (bytes < target) {
        for (auto& f : gop) {
            wznet::store_le64(f.data() + 16, t);
            wznet::store_le64(f.data() + 24, t);
            t += f[4] == 'A' ? 20000 : 40000;
            int size = static_cast<int>(f.size());
            if (w->WriteFrame(f.data(), size, nullptr) < 0) {
                std::fprintf(stderr, "write failed\n");
                std::exit(1);
            }
            bytes += f.size();
        }
    }
    if (w->Close() != 0) {
        std::fprintf(stderr, "close failed\n");
        std::exit(1);
    }
    drop_cache(path);
    const auto t1 = Clock::now();
    auto r = CreateRecordFile(path.c_str());
    if (!r || r->Open(path.c_str(), true, password, true, nullptr, false, 0) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    uint64_t got = 0;
    for (;;) {
        int size = static_cast<int>(work.size());
        if (r->ReadFrame(work.data(), size) != 0)
            break;
        got += 40 + wznet::load_le32(work.data() + 12);
    }
    const auto t3 = Clock::now();
    r->Close();
    if (got != bytes)
        std::fprintf(stderr, "read %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
    return {mbps(bytes, t1 - t0), mbps(got, t3 - t1), bytes};
}

Figures bench_plain(const std::string& path, uint64_t bytes)
{
    std::vector<uint8_t> buf(kBuffer, 0x5A);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::setvbuf(f, nullptr, _IONBF, 0);
    const auto t0 = Clock::now();
    for (uint64_t done = 0; done < bytes; done += kBuffer)
        std::fwrite(buf.data(), 1, std::min<uint64_t>(kBuffer, bytes - done), f);
    std::fflush(f);
    std::fclose(f);
    drop_cache(path);
    const auto t1 = Clock::now();
    f = std::fopen(path.c_str(), "rb");
    std::setvbuf(f, nullptr, _IONBF, 0);
    uint64_t got = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, kBuffer, f)) > 0)
        got += n;
    const auto t3 = Clock::now();
    std::fclose(f);
    return {mbps(bytes, t1 - t0), mbps(got, t3 - t1), bytes};
}

double ffmpeg_copy(const std::string& in, const std::string& out, uint64_t bytes)
{
    const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + in + "' -map 0 -c copy -f mov '" + out + "'";
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const auto t1 = Clock::now();
    std::remove(out.c_str());
    return rc == 0 ? mbps(bytes, t1 - t0) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const uint64_t target = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string only = argc > 4 ? argv[4] : "";
    std::printf("%-20s %11s %11s %11s %11s %8s %8s\n", "format", "write MB/s", "plain MB/s", "read MB/s",
                "plain MB/s", "w ratio", "r ratio");
    struct Case {
        const char* name;
        const char* file;
        const char* password;
    } cases[] = {{"private", "bench.jtr", nullptr},
                 {"private + password", "bench_pw.jtr", "bench-pass"},
                 {"avi", "bench.avi", nullptr},
                 {"mp4", "bench.mp4", nullptr}};
    for (const Case& c : cases) {
        if (!only.empty() && only != c.file)
            continue;
        const std::string path = dir + "/" + c.file;
        const std::string plainPath = dir + "/bench.plain";
        Figures best{0, 0, 0}, plain{0, 0, 0};
        double copy = 0;
        for (int r = 0; r < rounds; ++r) {
            const Figures f = bench_format(path, c.password, target);
            if (std::string(c.name) == "mp4")
                copy = std::max(copy, ffmpeg_copy(path, dir + "/bench_copy.mov", f.bytes));
            std::remove(path.c_str());
            const Figures p = bench_plain(plainPath, f.bytes);
            std::remove(plainPath.c_str());
            best = {std::max(best.write, f.write), std::max(best.read, f.read), f.bytes};
            plain = {std::max(plain.write, p.write), std::max(plain.read, p.read), p.bytes};
        }
        std::printf("%-20s %11.0f %11.0f %11.0f %11.0f %8.2f %8.2f\n", c.name, best.write, plain.write, best.read,
                    plain.read, best.write / plain.write, best.read / plain.read);
        if (copy > 0)
            std::printf("%-20s %11.0f MB/s for `ffmpeg -c copy` of the same file (demux and mux)\n", "", copy);
        std::fflush(stdout);
    }
    return 0;
}
