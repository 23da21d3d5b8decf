// Fuzzes what the JSON device API reads from outside: request texts through the lenient reader,
// device reports through the converter of a logged-in context, HTTP login texts, status codes
// and remote-test replies. The first input byte picks the road and the device class.
#include "CParamRemoteTest.h"
#include "connection.h"
#include "json_io.h"
#include "le_bytes.h"

#include <cstring>
#include <memory>

// The converter asks the connection for reports; without a connection nothing is sent.
extern "C" int JTNetSimpleCmd(void*, const JTNetSimpleCmdParam*) { return 0; }
extern "C" int JTNetGetDevInfo(void*, void*, uint32_t) { return 0; }
extern "C" int JTNetGetHttpDevInfo(void*, JTNetHttpDevInfo*, uint32_t) { return 0; }

namespace {

void sink_status(const char*, void*) {}
void sink_alarm(const char* name, const char* json, void*)
{
    // Touch every byte: a text that is not terminated shows up here.
    volatile size_t n = std::strlen(name) + (json ? std::strlen(json) : 0);
    (void)n;
}

// The bytes go to the parser as pointer and length, with no terminator added. A text the parser
// rejects ends here.
void read_request(const uint8_t* data, size_t size)
{
    const auto v = jtapi::parse_json(reinterpret_cast<const char*>(data), size);
    if (!v)
        return;
    try {
        const jtapi::request r(*v);
        static const char* const keys[] = {"ip or id", "port", "media port", "password", "protocol", "real_protocol",
                                           "enable_http_check", "term", "channel", "start ip",
                                           "recv timeout millisecond", "max size", "change ip"};
        for (const char* k : keys) {
            // Each key has its own try, so a getter that throws skips only the getters left for
            // that key and the loop goes on to the next one.
            try {
                (void)r.text(k);
                (void)r.uint(k);
                (void)r.integer(k);
                (void)r.boolean(k);
            } catch (const jtapi::bad_request&) {
            }
        }
        (void)jtapi::write_styled(*v);
    } catch (const jtapi::bad_request&) {
    }
}

// Builds a context that counts as logged in without any connection. `info` must hold at least
// `info_size` readable bytes; what exceeds `dev_info` is dropped.
std::shared_ptr<jtapi::login_context> context(uint8_t selector, const uint8_t* info, size_t info_size)
{
    auto ctx = std::make_shared<jtapi::login_context>();
    std::memcpy(ctx->dev_info.data(), info, std::min(info_size, ctx->dev_info.size()));
    static const int classes[] = {0, 3, 4, 6};
    // Set after the copy, which would otherwise overwrite the chosen class. For road 0x24 the
    // selector is 2, so byte 5 becomes 4.
    ctx->dev_info[5] = static_cast<uint8_t>(classes[selector & 3]);
    ctx->logged_in = true;
    ctx->alarm_callback = &sink_alarm;
    ctx->status_callback = &sink_status;
    return ctx;
}

}  // namespace

// Input layout: byte 0 is the road, bytes 1 and 2 a little-endian type, the rest the payload.
// Changing this layout, or the order of a types table below, gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Three header bytes and at least one of payload, so `n` is never 0 below.
    if (size < 4)
        return 0;
    const uint8_t road = data[0];
    const uint16_t type = wznet::load_le16(data + 1);
    const uint8_t* rest = data + 3;
    const size_t n = size - 3;
    switch (road % 5) {
    case 0:
        read_request(rest, n);
        break;
    // The information part is half the payload but at most 616 bytes: 100 bytes split 50 and 50,
    // 5000 split 616 and 4384.
    case 1: {
        // Device information from the first part, the report from the rest.
        const size_t split = std::min<size_t>(n, 1232) / 2;
        auto ctx = context(road >> 4, rest, split);
        static const uint16_t types[] = {113, 184, 185, 187, 189, 190, 191, 192, 203, 207, 212, 213, 215, 216, 218,
                                         251, 252, 253, 255, 256, 257, 258, 259, 272, 274, 279, 285, 286, 287, 610,
                                         611, 615, 65503};
        // The remainder keeps the index inside the table of 33 entries: type 35 gives index 2,
        // which is 185.
        const uint16_t t = types[type % (sizeof types / sizeof types[0])];
        std::vector<uint8_t> copy(rest + split, rest + n);  // exactly the bytes present
        {
            // Conversion runs with the context's mutex held; the block ends here so that the flush
            // below runs without it.
            std::lock_guard<std::mutex> lock(ctx->mu);
            connection::convert_alarm_report(*ctx, t, copy.empty() ? nullptr : copy.data(),
                                             static_cast<uint32_t>(copy.size()));
            // The same report again, now against whatever state the first pass left in the
            // context.
            connection::convert_alarm_report(*ctx, t, copy.empty() ? nullptr : copy.data(),
                                             static_cast<uint32_t>(copy.size()));
        }
        jtapi::flush_outbox(*ctx);
        break;
    }
    case 2: {
        auto ctx = context(road >> 4, rest, 0);
        ctx->dev_info[166] = static_cast<uint8_t>(type);
        std::vector<char> text(rest, rest + n);
        // Declared after `ctx`, so the mutex is released before the context that owns it can go.
        std::lock_guard<std::mutex> lock(ctx->mu);
        // Type 7 gives report 65501 and, above, 7 in byte 166.
        connection::parse_http_report(*ctx, static_cast<uint16_t>(65500 + type % 3), text.data(), text.size());
        break;
    }
    case 3: {
        auto ctx = context(road >> 4, rest, n);
        // The string adds the terminator that the `c_str()` readers need; a zero byte inside the
        // payload ends the text early for them.
        std::string text(reinterpret_cast<const char*>(rest), n);
        std::lock_guard<std::mutex> lock(ctx->mu);
        // The status stays within 0 to 169. Road bit 6 is the flag, apart from bits 4 and 5, which
        // choose the class.
        connection::process_status(*ctx, type % 170, nullptr, text.c_str(), (road >> 6) & 1, text.c_str(),
                                   text.c_str());
        (void)connection::login_response(ctx->dev_info.data(), ctx->dev_info.size());
        break;
    }
    case 4: {
        std::vector<uint8_t> copy(rest, rest + n);
        static const uint16_t types[] = {309, 321, 336, 337, 365, 366, 367, 403, 420, 422, 425, 436, 438, 626, 710, 723, 999};
        (void)CParamRemoteTest::reply_json(types[type % (sizeof types / sizeof types[0])], copy.data(),
                                           static_cast<uint32_t>(copy.size()));
        break;
    }
    }
    return 0;
}
