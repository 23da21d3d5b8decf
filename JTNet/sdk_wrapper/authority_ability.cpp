// Whether the logged-in user has a right on a channel, and whether the device or a channel can
// do something, answered from what the login gathered.
#include "CWZDevice.h"

#include "json_io.h"

#include <cstring>

namespace {

// Both numbers are byte offsets into the device information, to be read with dev_u32; they are not
// the masks themselves.
struct right_masks {
    const char* term;
    size_t mask;   // channels 0 to 31
    size_t array;  // channels 32 to 287
};

// The array offsets lie 32 bytes apart: eight 32-bit words for each right, one bit per channel,
// which gives the 256 channels from 32 to 287.
const right_masks kRights[] = {
    {"preview", 124, 288}, {"remote playback", 128, 320}, {"download", 132, 352}, {"ptz", 136, 384}};

struct request_terms {
    std::string term;
    uint64_t channel = 0;
};

// Gives false both for text that does not parse and for a bad_request thrown while the members are
// read. The two callers then answer 0, the same as for a missing right.
bool read_terms(const char* json, request_terms& out)
{
    const auto v = jtapi::parse_json(json);
    if (!v)
        return false;
    try {
        const jtapi::request r(*v);
        out.term = r.text("term");
        out.channel = r.uint("channel");
        return true;
    } catch (const jtapi::bad_request&) {
        return false;
    }
}

int bit(uint32_t word, unsigned n) { return static_cast<int>((word >> n) & 1); }

// Answers from the table of an HTTP login. Entries below 6 concern the whole device, so the
// channel is ignored for those terms; after them each channel has eight entries in the order of
// kChannelTerms.
int http_ability(const jtapi::login_context& c, const std::string& term, uint64_t channel)
{
    const auto& t = c.http_ability_table;
    static const char* const kChannelTerms[] = {"main stream", "sub stream", "mobile stream",
                                                "talk to channel half duplex", "talk to channel full duplex",
                                                "ptz", "new ptz", "fisheye"};
    // For "ptz" (k = 5) on channel 2 the entry is 6 + 8 * 2 + 5 = 27. The order of the term list
    // is therefore part of the table layout.
    for (size_t k = 0; k < 8; ++k)
        if (term == kChannelTerms[k])
            return channel < 256 ? t[6 + 8 * channel + k] != 0 : 0;
    if (term == "talk to device")
        return t[0] || t[1];
    if (term == "new record search")
        return t[2] != 0;
    if (term == "new record download")
        return t[3] != 0;
    if (term == "human face alarm")
        return t[5] != 0;
    return 0;
}

// Answers from the binary records of a login that is not HTTP. An unknown term gives 0.
int media_ability(const jtapi::login_context& c, const std::string& term, uint64_t channel)
{
    const int cls = c.device_class();
    // Stays 0 when there is no status record for the channel, so each test of its bits then
    // answers no.
    uint32_t R = 0;
    if (c.chn_status && channel < c.chn_status->size()) {
        const jtapi::record_view r((*c.chn_status)[channel].bytes, jtapi::kChnStatusSize);
        R = r.u32(52);
    }
    const uint32_t control2 = c.dev_u32(500);
    if (term == "talk to device")
        return c.dev_u8(185) != 0;
    if (term == "talk to device analogue audio")
        return c.dev_u8(185) != 0 && c.dev_u8(462) == 4;
    if (term == "reverse playback")
        return bit(control2, 1);
    if (term == "device wireless")
        return bit(control2, 3);
    if (term == "new record search")
        return bit(control2, 7);
    if (term == "new record download")
        return bit(control2, 8);
    if (term == "channel wireless")
        return bit(R, 25);
    // These two classes answer stream, ptz and talk terms from the channel's own status record.
    // Class 4 uses device-wide fields for some of them, and the other classes get a fixed answer.
    const bool nvr = cls == 3 || cls == 6;
    const uint32_t cba0 = c.dev_u32(552), cba6 = c.dev_u32(552 + 24);
    const uint8_t talk = c.dev_u8(462);
    if (term == "main stream")
        return nvr ? bit(R, 0) : 1;
    if (term == "sub stream")
        return nvr ? bit(R, 1) : 1;
    // For class 4 a set bit means the ability is absent, hence the negation; "ptz" below reads its
    // class 4 bit the same way.
    if (term == "mobile stream")
        return nvr ? bit(R, 2) : cls == 4 ? !bit(c.dev_u32(432), 6) : 1;
    if (term == "ptz")
        return nvr ? bit(R, 10) : cls == 4 ? !bit(c.dev_u32(228), 9) : 0;
    // For class 4 the talk value 1 means half duplex, 2 full duplex and 3 both.
    if (term == "talk to channel half duplex")
        return nvr ? bit(R, 28) : cls == 4 ? (talk == 1 || talk == 3) : 0;
    if (term == "talk to channel full duplex")
        return nvr ? bit(R, 29) : cls == 4 ? (talk == 2 || talk == 3) : 0;
    if (term == "fisheye")
        return nvr ? bit(R, 19) : cls == 4 ? c.dev_u8(420) != 0 : 0;
    if (term == "new ptz")
        return cls == 4 ? c.dev_u8(452) != 0 : 0;
    if (term == "human face alarm") {
        if (cls == 4) {
            // Joined low byte first: bit 7 is the top bit of byte 340 and bit 8 the lowest bit of
            // byte 341.
            const uint16_t flags = static_cast<uint16_t>(c.all_status_report[340] | (c.all_status_report[341] << 8));
            return bit(flags, 7) || bit(flags, 8);
        }
        return bit(cba0, 6);
    }
    if (term == "human face param")
        return cls == 4 ? 0 : bit(cba0, 7);
    if (term == "dropbox")
        return cls == 4 ? 0 : bit(cba6, 0);
    if (term == "json hdd")
        return cls == 4 ? 0 : bit(cba0, 24);
    return 0;
}

}  // namespace

// Finds the right by its term and tests one bit for the channel. Bad input, an unknown term and a
// channel out of range all answer 0.
int CWZDevice::has_authority(const char* json)
{
    request_terms q;
    if (!read_terms(json, q))
        return 0;
    std::lock_guard<std::mutex> lock(ctx_->mu);
    for (const auto& r : kRights) {
        if (q.term != r.term)
            continue;
        if (q.channel < 32)
            return bit(ctx_->dev_u32(r.mask), static_cast<unsigned>(q.channel));
        // Rights past the eight mask words do not exist.
        if (q.channel >= 288)
            return 0;
        // Channel 70 becomes 38, which is bit 6 of the second array word, at r.array + 4.
        const uint64_t c = q.channel - 32;
        return bit(ctx_->dev_u32(r.array + 4 * (c / 32)), static_cast<unsigned>(c % 32));
    }
    return 0;
}

int CWZDevice::has_ability(const char* json)
{
    request_terms q;
    if (!read_terms(json, q))
        return 0;
    std::lock_guard<std::mutex> lock(ctx_->mu);
    // process_status sets modes 1 and 2 for the HTTP successes 152 and 151; the mode decides which
    // login data can answer.
    if (ctx_->login_mode == 1 || ctx_->login_mode == 2)
        return http_ability(*ctx_, q.term, q.channel) ? 1 : 0;
    return media_ability(*ctx_, q.term, q.channel) ? 1 : 0;
}
