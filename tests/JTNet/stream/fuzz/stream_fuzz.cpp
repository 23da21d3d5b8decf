// libFuzzer target: the JSON media stream message and frame parsers fed with peer bytes.
//
// Byte 0 picks the path. 0: the bytes are a received stream of a "v1" (clear) session, split into
// messages the way a client splits them. 1: the same under a session key (most fail the tag). 2:
// the harness cuts the rest into head text, body text and payload and seals them with the key
// itself, so the fuzzer reaches the JSON reading and the frame checks behind a valid tag; there
// the session's JSON reader must also read the head and body texts as a fresh parser does.
#include <json_reader.h>
#include <stream_msg.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

hl::crypto::Aes256Gcm& gcm()
{
    static hl::crypto::Aes256Gcm g;
    static const bool keyed = [] {
        uint8_t k[32];
        for (int i = 0; i < 32; ++i)
            k[i] = static_cast<uint8_t>(i * 11);
        return g.set_key(k);
    }();
    (void)keyed;
    return g;
}

void split(std::vector<uint8_t>& bytes, wz::msg::session_cipher c, bool live)
{
    size_t pos = 0;
    while (bytes.size() - pos >= wz::msg::kHeadSize) {
        wz::msg::head h;
        if (wz::msg::read_head(bytes.data() + pos, h) != 0)
            return;
        const size_t len = size_t{h.total_size} + wz::msg::kHeadSize;
        if (bytes.size() - pos < len)
            return;
        // A copy of exactly the message: the sanitizer sees any read past it.
        std::vector<uint8_t> m(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + len));
        wz::msg::reading r;
        wz::msg::opened o;
        uint8_t* frame = nullptr;
        size_t frame_len = 0;
        if (wz::msg::parse(m.data(), m.size(), c, live, r, o, &frame, &frame_len) == 0 && frame) {
            volatile uint8_t sink = 0;
            for (size_t i = 0; i < frame_len; ++i)
                sink = sink ^ frame[i];
        }
        pos += len;
    }
}

// A difference between the session's reader and a fresh parser stops the run.
void compare_readers(const std::string& text, bool live)
{
    static wz::msg::json_reader reader;  // kept from input to input, as a session keeps it
    wz::msg::reading a, b;
    const int ra = reader.read(text, live, a);
    const int rb = wz::msg::read_json(text, live, b);
    if (ra != rb || a.msg_type != b.msg_type || a.result != b.result || a.encrypt_length != b.encrypt_length ||
        a.open_result != b.open_result || a.check_id != b.check_id || a.session_id != b.session_id ||
        a.index_time != b.index_time)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t path = data[0] % 3;
    const bool live = data[0] & 0x80;
    std::vector<uint8_t> rest(data + 1, data + size);
    if (path == 0) {
        split(rest, {nullptr, true}, live);
    } else if (path == 1) {
        split(rest, {&gcm(), false}, live);
    } else {
        if (rest.size() < 3)
            return 0;
        const size_t hs = rest[0] % 64 + 1, bs = rest[1] % 128 + 1;
        const uint32_t limit = rest[2] * 4u;
        if (rest.size() < 3 + hs + bs)
            return 0;
        const std::string head(reinterpret_cast<const char*>(rest.data() + 3), hs);
        const std::string body(reinterpret_cast<const char*>(rest.data() + 3 + hs), bs);
        compare_readers(head, live);
        compare_readers(body, live);
        const uint8_t* payload = rest.data() + 3 + hs + bs;
        const size_t pl = rest.size() - 3 - hs - bs;
        wz::buffer out;
        if (wz::msg::build(out, head, body, payload, pl, limit, {&gcm(), false}) != 0)
            return 0;
        std::vector<uint8_t> m(out.read_ptr(), out.read_ptr() + out.readable());
        split(m, {&gcm(), false}, live);
    }
    return 0;
}
