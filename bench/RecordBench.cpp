// Writes and reads 1 GiB of media frames in each record format and prints MB/s beside a plain
// sequential write and read of the same bytes with the same 1 MiB buffer (dd-like). Pages are
// dropped from the cache before every read so both sides read from the disk.
#include "JTAVIRecordFile.h"
#include "JTPrivateRecordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBuffer = 1 << 20;

std::vector<std::vector<uint8_t>> make_gop()
{
    std::vector<std::vector<uint8_t>> frames;
    uint32_t n = 0;
    auto frame = [&](uint8_t type, uint8_t codec, size_t len) {
        std::vector<uint8_t> f(40 + len);
        std::memcpy(f.data(), "WZFm", 4);
        f[4] = type;
        f[5] = codec;
        wznet::store_le32(f.data() + 8, n++);
        wznet::store_le32(f.data() + 12, static_cast<uint32_t>(len));
        for (size_t i = 40; i < f.size(); ++i)
            f[i] = static_cast<uint8_t>(i * 131 + n);
        if (type == 'A') {
            wznet::store_le32(f.data() + 32, 8000);
            f[36] = 1;
            f[37] = 16;
            wznet::store_le16(f.data() + 38, static_cast<uint16_t>(len));
        } else {
            wznet::store_le16(f.data() + 32, 1920);
            wznet::store_le16(f.data() + 34, 1080);
            f[36] = 25;
        }
        frames.push_back(std::move(f));
    };
    for (int i = 0; i < 25; ++i) {
        frame(i == 0 ? 'I' : 'P', 2, i == 0 ? 180000 : 40000 + 97 * i);
        frame('A', 1, 164);
        frame('A', 1, 164);
    }
    return frames;
}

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
    const auto gop = make_gop();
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
        for (const auto& f : gop) {
            std::memcpy(work.data(), f.data(), f.size());
            wznet::store_le64(work.data() + 16, t);
            wznet::store_le64(work.data() + 24, t);
            t += f[4] == 'A' ? 20000 : 40000;
            int size = static_cast<int>(f.size());
            if (w->WriteFrame(work.data(), size, nullptr) < 0) {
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
    const auto t2 = Clock::now();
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
    return {mbps(bytes, t1 - t0), mbps(got, t3 - t2), bytes};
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
    const auto t2 = Clock::now();
    uint64_t got = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, kBuffer, f)) > 0)
        got += n;
    const auto t3 = Clock::now();
    std::fclose(f);
    return {mbps(bytes, t1 - t0), mbps(got, t3 - t2), bytes};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const uint64_t target = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    std::printf("%-22s %12s %12s %12s %12s %8s %8s\n", "format", "write MB/s", "plain MB/s", "read MB/s",
                "plain MB/s", "w ratio", "r ratio");
    struct Case {
        const char* name;
        const char* file;
        const char* password;
    } cases[] = {{"private", "bench.jtr", nullptr}, {"private + password", "bench_pw.jtr", "bench-pass"},
                 {"avi", "bench.avi", nullptr}};
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.file;
        const Figures f = bench_format(path, c.password, target);
        std::remove(path.c_str());
        const std::string plainPath = dir + "/bench.plain";
        const Figures p = bench_plain(plainPath, f.bytes);
        std::remove(plainPath.c_str());
        std::printf("%-22s %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f\n", c.name, f.write, p.write, f.read, p.read,
                    f.write / p.write, f.read / p.read);
    }
    return 0;
}
