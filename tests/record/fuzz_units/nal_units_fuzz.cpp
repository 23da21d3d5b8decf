// The MP4 writer's split of a video payload (a word-at-a-time start-code search, units gathered
// in batches) against the byte-by-byte model, on arbitrary payloads: the same sample bytes and
// count, no unit of length 0, and the record reader's rewrite of the sample gives the model's
// units back behind 4-byte start codes.
#include "annexb_units.h"
#include "jt_extra_data.h"
#include "mp4_atoms.h"
#include "mp4_muxer.h"
#include "mp4file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The file the writer writes to: in memory, re-opened (and emptied) for each payload.
struct memory_file {
    int fd = ::memfd_create("nal_units_fuzz", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const memory_file mem;
    if (mem.fd < 0)
        fail("no memory file");
    const std::vector<uint8_t> payload(data, data + size);
    const std::vector<uint8_t> model = rectest::length_prefixed_sample(payload.data(), payload.size());

    static mp4file file;  // its write buffer is made once
    if (file.open(mem.path.c_str(), false) != 0)
        fail("the memory file does not open");
    const int written = ff_avc_parse_nal_units(payload.data(), static_cast<int>(payload.size()), file);
    file.close();
    std::vector<uint8_t> sample(model.size() + 1);
    const ssize_t got = ::pread(mem.fd, sample.data(), sample.size(), 0);
    if (got < 0)
        fail("the memory file does not read");
    sample.resize(static_cast<size_t>(got));

    if (written != static_cast<int>(model.size()))
        fail("the writer reports other bytes than the model's");
    if (sample != model)
        fail("the writer's sample is not the model's");
    for (size_t at = 0; at + 4 <= sample.size();) {
        const size_t len = mp4::be32(sample.data() + at);
        if (len == 0)
            fail("a unit of length 0");
        at += 4 + len;
    }
    if (wz_write_mp4_to_annexb(sample.data(), sample.size()) != sample.size())
        fail("the reader does not take the whole sample");
    if (sample != rectest::read_back_payload(payload.data(), payload.size()))
        fail("the reader gives back other units");
    return 0;
}
