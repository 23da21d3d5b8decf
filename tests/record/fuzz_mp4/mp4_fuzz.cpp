// libFuzzer target over the MP4 demuxer: the box tree, the sample tables, the frame table and the
// fragments of whatever file it is given, then reading, seeking and the time range.
#include "mp4_demuxer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The demuxer takes paths: the input goes to a memory file.
const char* input_path(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("mp4_fuzz", 0);
    static char path[64];
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return nullptr;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

void drain(mp4_demuxer& d, std::vector<uint8_t>& buf, int limit)
{
    for (int i = 0; i < limit; ++i) {
        int size = 0;
        if (d.ReadFrame(buf.data(), size, buf.size()) != 0 && i > 4)
            break;
        if (size < 0 || static_cast<size_t>(size) > buf.size())
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = input_path(data, size);
    if (path == nullptr)
        return 0;
    // A caller's buffer of the system's largest frame; smaller ones must be refused, not overrun.
    static std::vector<uint8_t> buf(2097192);
    static std::vector<uint8_t> small(300);
    mp4_demuxer d;
    if (d.open(path) != 0)
        return 0;
    drain(d, buf, 256);
    uint64_t start = 0, end = 0;
    d.GetTimeRange(start, end);
    d.SeekByTime(start + (end - start) / 2);
    drain(d, buf, 8);
    const int keys = d.GetKeyFrameCount();
    for (int i = 0; i < keys && i < 3; ++i) {
        d.SeekByKeyFrameIndex(i);
        drain(d, small, 4);
    }
    d.SeekByTime(0);
    drain(d, small, 8);
    return 0;
}
