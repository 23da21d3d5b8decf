// libFuzzer target: the parsers of timed-request answers fed with device bytes. Byte 0 picks the
// parser and byte 1 the caller's lengths; every record handed out is read whole, so a read past
// the answer shows under the address sanitizer.
#include <rsp_parse.h>
#include <JTNet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace wznet;

namespace {

volatile uint8_t g_sink;
size_t g_len = 0;   // what the list (or record) callback may read
size_t g_param = 0; // what the parameter callback may read

void read_bytes(const void* p, size_t n)
{
    if (!p)
        return;
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= b[i];
    g_sink = x;
}

void touch(const void* p, void*) { read_bytes(p, g_len); }
void touch_param(const void* p, void*) { read_bytes(p, g_param); }

void touch84(const void* p, int count, void*, uint32_t)
{
    if (!p || count <= 0)
        return;
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t x = 0;
    for (size_t i = 0; i < size_t(count) * sizeof(JTNetRecordFileInfoEx2); ++i)
        x ^= b[i];
    g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const uint32_t L = 4u + (data[1] & 0x3F);
    const uint32_t M = 4u + (data[1] >> 2);
    std::vector<uint8_t> body(data + 2, data + size);  // exact size: overreads are caught
    const uint8_t* b = body.empty() ? nullptr : body.data();
    switch (pick % 6) {
    case 0:
        g_param = L;
        g_len = M;
        ParseRspData(b, body.size(), nullptr, L, &touch_param, M, &touch, nullptr, pick & 0x80 ? 524 : 0);
        break;
    case 1: {
        std::vector<uint8_t> dest(L + 8, 0);
        int32_t room = 4;
        std::memcpy(dest.data() + L, &room, 4);
        g_len = M;
        ParseRspDataEx(b, body.size(), dest.data(), L, nullptr, M, &touch, nullptr);
        break;
    }
    case 2:
        g_param = L;
        g_len = M;
        ParseRspDataEx(b, body.size(), nullptr, L, &touch_param, M, &touch, nullptr);
        break;
    case 3: {
        static const size_t kLens[] = {12, 56, 76};
        g_len = kLens[pick % 3];
        int user = 0;
        deliver_records(b, body.size(), g_len, &touch, &user);
        break;
    }
    case 4: {
        int user = 0;
        deliver_array84(b, body.size(), &touch84, &user);
        (void)raw_list_count(b, body.size());
        break;
    }
    default:
        (void)join_chunks(b, body.size());
        break;
    }
    return 0;
}
