// libFuzzer target over the record-file readers: the private format (plain and with a password)
// and the system's AVI layout. The input is handed over as a file, as the readers take paths.
#include "JTAVIRecordFile.h"
#include "JTPrivateRecordFile.h"
#include "avilib.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// One memory file serves the whole process. The returned path is static and its content lasts
// until the next call; null means the input could not be stored.
const char* input_path(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("record_fuzz", 0);
    static char path[64];
    // Emptied first, or a shorter input would keep the tail of the longer one before it.
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return nullptr;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

// Failures of the first five reads are passed over, so reading on after an error is exercised too;
// from the sixth on a failure ends the loop.
void drain(CBaseRecordFile& r, std::vector<uint8_t>& buf, int limit)
{
    for (int i = 0; i < limit; ++i) {
        int size = static_cast<int>(buf.size());
        if (r.ReadFrame(buf.data(), size) != 0 && i > 4)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = input_path(data, size);
    if (path == nullptr)
        return 0;
    static std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // Two letters suffice, so inputs with a damaged RIFF id still reach the AVI reader.
    const bool avi = size >= 4 && data[0] == 'R' && data[1] == 'I';
    if (avi) {
        CWZAVIRecordFile r;
        if (r.Open(path, true, nullptr, false, nullptr, false, 0) == 0) {
            drain(r, buf, 64);
            uint64_t s = 0, e = 0;
            r.GetTimeRange(s, e);
            r.SeekByTime((s + e) / 2);
            drain(r, buf, 8);
            r.SeekByTime(0);
            drain(r, buf, 8);
        }
        return 0;
    }
    for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
        CWZPrivateRecordFile r;
        // The first input byte picks the last argument, 0 to 2; an empty input has no such byte
        // and takes 0.
        if (r.Open(path, true, password, true, nullptr, false, size > 0 ? data[0] % 3 : 0) != 0)
            continue;
        drain(r, buf, 64);
        uint64_t s = 0, e = 0;
        r.GetTimeRange(s, e);
        r.SeekByTime((s + e) / 2);
        drain(r, buf, 8);
        for (int i = 0; i < r.GetKeyFrameCount() && i < 4; ++i) {
            r.SeekByKeyFrameIndex(i);
            drain(r, buf, 4);
        }
    }
    return 0;
}
