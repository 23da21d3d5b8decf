// Remote tests: request records built from JSON, reply records turned back into JSON.
#include "CParamRemoteTest.h"

#include "CWZDevice.h"
#include "JTNet.h"
#include "json_io.h"
#include "le_bytes.h"

#include <cstring>
#include <vector>

using jtapi::record_view;
using jtapi::request;

namespace {

// A zeroed request record filled from the request's members.
class builder {
public:
    // The buffer starts all zero, so a skipped member, or a text shorter than its field, leaves
    // zero bytes. Only a reference to the request is kept, so the request must outlive the
    // builder.
    builder(size_t size, const request& r) : b_(size, 0), r_(r) {}
    // Copies at most `width` bytes and adds no terminator: a text of 36 bytes in a 36-byte field
    // fills it with no zero after it. The caller keeps off + width within the record size given to
    // the constructor.
    void text(size_t off, size_t width, const char* key, bool only_present = false)
    {
        // With only_present an absent member is not read at all and its field stays zero.
        if (only_present && !r_.has(key))
            return;
        const std::string t = r_.text(key);
        std::memcpy(b_.data() + off, t.data(), std::min(width, t.size()));
    }
    // Keeps the low 8 bits of the number, so 300 is stored as 44.
    void u8(size_t off, const char* key, bool only_present = false)
    {
        if (!only_present || r_.has(key))
            b_[off] = static_cast<uint8_t>(r_.integer(key));
    }
    // Keeps the low 16 bits of the number, so -1 is stored as 65535.
    void i16(size_t off, const char* key, bool only_present = false)
    {
        if (!only_present || r_.has(key))
            wznet::store_le16(b_.data() + off, static_cast<uint16_t>(r_.integer(key)));
    }
    void u32(size_t off, const char* key) { wznet::store_le32(b_.data() + off, static_cast<uint32_t>(r_.integer(key))); }
    // For values worked out here, such as size words and masks, rather than read from a member.
    void put32(size_t off, uint32_t v) { wznet::store_le32(b_.data() + off, v); }
    std::vector<uint8_t>& bytes() { return b_; }

private:
    std::vector<uint8_t> b_;
    const request& r_;
};

// Fills the 308-byte record with 36-byte texts; the last one ends at 272 + 36 = 308. Every member
// is optional, and bytes 150 to 163 stay zero.
void email_short(builder& b)
{
    b.i16(0, "SSLSwitch", true);
    b.i16(2, "Port", true);
    b.text(4, 36, "SMTP", true);
    b.text(40, 36, "SendEmail", true);
    b.text(76, 36, "RecvEmail", true);
    b.text(112, 36, "SendEmailPW", true);
    b.u8(148, "TestType", true);
    b.u8(149, "StopTest", true);
    b.text(164, 36, "RecvEmail_0", true);
    b.text(200, 36, "RecvEmail_1", true);
    b.text(236, 36, "RecvEmail_2", true);
    b.text(272, 36, "username", true);
}

// The same members in the same order as email_short, but with 128-byte texts; the last one ends at
// 916 + 128 = 1044, the size its caller must allocate.
void email_long(builder& b)
{
    b.i16(0, "SSLSwitch", true);
    b.i16(2, "Port", true);
    b.text(4, 128, "SMTP", true);
    b.text(132, 128, "SendEmail", true);
    b.text(260, 128, "RecvEmail", true);
    b.text(388, 128, "SendEmailPW", true);
    b.u8(516, "TestType", true);
    b.u8(517, "StopTest", true);
    b.text(532, 128, "RecvEmail_0", true);
    b.text(660, 128, "RecvEmail_1", true);
    b.text(788, 128, "RecvEmail_2", true);
    b.text(916, 128, "username", true);
}

// The request record of a listed type; false for a type the table does not list.
bool build_request(uint32_t type, const Json::Value& json, std::vector<uint8_t>& out)
{
    // A jtapi::bad_request raised while a member is read passes through ParamRemoteTest up to
    // remote_test, which answers -3.
    const request r(json);
    auto make = [&](size_t size) { return builder(size, r); };
    switch (type) {
    case 301: case 412: case 413: {
        auto b = make(308);
        email_short(b);
        out = std::move(b.bytes());
        return true;
    }
    case 427: {
        auto b = make(1044);
        email_long(b);
        out = std::move(b.bytes());
        return true;
    }
    case 302: {
        auto b = make(252);
        b.u8(0, "ServerAddr");
        b.text(1, 36, "HostName");
        b.text(37, 36, "UserName");
        b.text(73, 36, "UserPW");
        b.u8(110, "s8C112UseLoginFlag");
        b.u8(111, "s8UseDDNS");
        b.u8(112, "s8IpType", true);
        b.text(124, 128, "s8UserUrl", true);
        out = std::move(b.bytes());
        return true;
    }
    // These types carry no body, yet they are listed: the result is true with an empty record,
    // which ParamRemoteTest sends as a null pointer and length 0.
    case 303: case 312: case 327: case 333: case 366: case 367: case 403: case 420: case 425: case 438: case 626:
        out.clear();
        return true;
    case 309: case 374: {
        auto b = make(20);
        b.u32(0, "HddBitmap");
        b.u32(4, "ChBitmap");
        out = std::move(b.bytes());
        return true;
    }
    // The body is optional here. When present, the text starts at offset 4 and its 500 bytes end
    // at 504.
    case 321:
        if (r.has("RetMsgInfo")) {
            auto b = make(504);
            b.text(4, 500, "RetMsgInfo");
            out = std::move(b.bytes());
        } else {
            out.clear();
        }
        return true;
    case 323: {
        auto b = make(128);
        b.text(0, 36, "FtpIpAddr");
        b.u32(36, "FtpPort");
        b.text(40, 36, "FtpLoginName");
        b.text(76, 36, "FtpLoginPwd");
        out = std::move(b.bytes());
        return true;
    }
    case 329: case 330: {
        auto b = make(48);
        // The record opens with its own size.
        b.put32(0, 48);
        b.u32(4, "ChannelMask");
        const Json::Value& ext = r.raw("ChannelMask_EX");
        // Up to eight further mask words go to offsets 16, 20 and so on to 44, which fills the
        // record: 16 + 8 * 4 = 48. Later entries are ignored, and one that is not a number leaves
        // its word zero.
        if (ext.isArray())
            for (Json::ArrayIndex i = 0; i < ext.size() && i < 8; ++i)
                if (ext[i].isNumeric())
                    b.put32(16 + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(ext[i].asDouble())));
        out = std::move(b.bytes());
        return true;
    }
    case 334: {
        auto b = make(144);
        b.put32(0, 144);
        b.u8(4, "mode");
        // The mode decides the layout from offset 8 on: 2 puts a mask and a type there, 1 and 0
        // put a 128-byte caption followed by two bytes at 136 and 137. With another mode that part
        // stays zero.
        const int64_t mode = r.integer("mode");
        if (mode == 2) {
            b.u32(8, "ChannelMask");
            b.u8(12, "type");
        } else if (mode == 1 || mode == 0) {
            b.text(8, 128, "caption");
            // Modes 1 and 0 share these two bytes but take them from different members.
            b.u8(136, mode == 1 ? "EquipMaintain" : "RepaireType");
            b.u8(137, mode == 1 ? "MaintainRes" : "ErrorType");
        }
        out = std::move(b.bytes());
        return true;
    }
    case 336:
        out.assign(32, 0);
        return true;
    case 337: {
        auto b = make(32);
        b.u8(0, "ReqType");
        b.u8(1, "ReqSubType");
        out = std::move(b.bytes());
        return true;
    }
    case 365: {
        auto b = make(72);
        b.text(8, 32, "IP");
        out = std::move(b.bytes());
        return true;
    }
    case 421: {
        auto b = make(236);
        b.text(0, 36, "ssid");
        b.text(200, 36, "pskValue");
        out = std::move(b.bytes());
        return true;
    }
    case 422: {
        auto b = make(24);
        b.put32(0, 24);
        b.u32(4, "channel");
        out = std::move(b.bytes());
        return true;
    }
    case 436: {
        // subType picks the record size: 0 gives 16 bytes, 1 gives 261152. Another value is
        // refused like an unlisted type, with `out` untouched.
        const int64_t sub = r.integer("subType");
        if (sub == 0) {
            auto b = make(16);
            b.u32(8, "type");
            out = std::move(b.bytes());
            return true;
        }
        if (sub != 1)
            return false;
        // 32 bytes of header plus room for 261120 bytes of algorithm data; the whole size is sent
        // however little of it is used.
        auto b = make(261152);
        b.u32(8, "type");
        b.bytes()[12] = 1;
        const int64_t kind = r.integer("type");
        if (kind == 0) {
            b.text(16, 8, "CtrlAlgName");
            b.u8(24, "CtrlAlgEnable");
        } else if (kind == 1) {
            const Json::Value& modes = r.raw("modeParam");
            // Each of the first four entries takes 520 bytes: entry 1 has its type at 540 and up
            // to 512 bytes of text from 544. The isArray test comes before size() so that another
            // kind of value gives no entries.
            for (Json::ArrayIndex k = 0; modes.isArray() && k < modes.size() && k < 4; ++k) {
                const request m(modes[k]);
                wznet::store_le32(b.bytes().data() + 20 + 520 * k, static_cast<uint32_t>(m.integer("type")));
                const std::string t = m.text("param");
                std::memcpy(b.bytes().data() + 24 + 520 * k, t.data(), std::min<size_t>(512, t.size()));
            }
        } else if (kind == 3) {
            const std::string alg = r.text("algParam");
            // The cap keeps 32 + n within the record, and the length word at 16 carries the capped
            // value, not the text's full size.
            const size_t n = std::min<size_t>(alg.size(), 261120);
            b.put32(16, static_cast<uint32_t>(n));
            b.text(24, 8, "paramAlgName");
            std::memcpy(b.bytes().data() + 32, alg.data(), n);
        }
        out = std::move(b.bytes());
        return true;
    }
    case 710: {
        auto b = make(24);
        // "2024-03-15" is cut at its two dashes into 2024 at offset 0, 3 at offset 2 and 15 at
        // offset 3. strtoul stops at the first non-digit, so text after the day is ignored. With
        // fewer than two dashes the date stays zero.
        const std::string start = r.text("startTime");
        const size_t d1 = start.find('-');
        const size_t d2 = d1 == std::string::npos ? std::string::npos : start.find('-', d1 + 1);
        auto number = [](const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); };
        if (d1 != std::string::npos && d2 != std::string::npos) {
            wznet::store_le16(b.bytes().data(), static_cast<uint16_t>(number(start.substr(0, d1))));
            b.bytes()[2] = static_cast<uint8_t>(number(start.substr(d1 + 1, d2 - d1 - 1)));
            b.bytes()[3] = static_cast<uint8_t>(number(start.substr(d2 + 1)));
        }
        b.u8(16, "alarmType");
        b.u8(17, "reportType");
        b.u8(18, "censusType");
        b.u32(20, "channel");
        out = std::move(b.bytes());
        return true;
    }
    case 723: {
        auto b = make(36);
        b.put32(0, 36);
        if (r.has("channel")) {
            // One bit in eight 32-bit words after the size word: channel 40 sets bit 8 of the word
            // at offset 8. A channel of 256 or more would fall past the record's end, so it leaves
            // the mask zero.
            const uint64_t c = r.uint("channel");
            if (c < 256)
                b.put32(4 + 4 * (c / 32), 1u << (c % 32));
        }
        out = std::move(b.bytes());
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

int CParamRemoteTest::ParamRemoteTest(uint32_t type, const Json::Value& json)
{
    // p.body points into this vector, so it must stay alive and unchanged until the SDK call below
    // returns.
    std::vector<uint8_t> body;
    JTNetRemoteTestParam p;
    std::memset(&p, 0, sizeof p);
    if (build_request(type, json, body)) {
        p.test_type = static_cast<uint16_t>(type);
        p.body = body.empty() ? nullptr : body.data();
        p.body_length = static_cast<uint32_t>(body.size());
        p.user = this;
        p.callback = reinterpret_cast<void*>(&CParamRemoteTest::JTRemoteTestCallback);
    }
    if (!owner_)
        return -1;
    void* conn = owner_->connection();
    // These types start a test that goes on running, and its id is kept for type 412 to stop it.
    // Only one id is held, so a second start replaces the first; the answer is 1 whatever id came
    // back.
    if (type == 301 || type == 413 || type == 427) {
        running_id_ = JTNetRemoteTestEx(conn, &p);
        return 1;
    }
    if (type == 412) {
        JTNetRemoteTestStopEx(conn, &p, running_id_);
        return 1;
    }
    return JTNetRemoteTest(conn, &p) ? 1 : 0;
}

// Entry point for the SDK, with the object passed as `user`. Exceptions are swallowed because they
// must not unwind into the SDK's code.
void CParamRemoteTest::JTRemoteTestCallback(uint32_t type, const void* data, uint32_t length, void* user)
{
    try {
        if (user)
            static_cast<CParamRemoteTest*>(user)->RemoteTestEventProcess(static_cast<uint16_t>(type),
                                                                        static_cast<const uint8_t*>(data), length);
    } catch (...) {
    }
}

int CParamRemoteTest::RemoteTestEventProcess(uint16_t type, const uint8_t* data, uint32_t length)
{
    // Replies of types 333, 420 and 425 may be empty, but even they need a non-null pointer.
    if (!data || (length == 0 && type != 333 && type != 420 && type != 425))
        return 0;
    if (!owner_)
        return 0;
    // Kind 7 makes SendMsgToWeb pick the remote test callback.
    owner_->SendMsgToWeb(type, 7, reply_json(type, data, length));
    return 1;
}

int CWZDevice::remote_test(uint32_t type, const char* json, jt_message_callback callback, void* user)
{
    const auto v = jtapi::parse_json(json);
    if (!v)
        return -3;
    // Set before the request goes out, so that a reply arriving during the call already finds its
    // callback. It also replaces the one of any test still running.
    set_remote_test_callback(callback, user);
    try {
        return remote_test_->ParamRemoteTest(type, *v) > 0 ? 0 : -1;
    } catch (const jtapi::bad_request&) {
        return -3;
    }
}
