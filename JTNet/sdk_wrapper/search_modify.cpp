// Finding devices (broadcast, unicast range, search object) and the broadcast network modify.
#include "jt_sdk_wrapper.h"

#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"

#include "hl/handle_table.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace jtapi {
int oem_type_number(const std::string& word);
}

namespace search_modify {

using jtapi::record_view;

// One search's context: lives from the start to the end-of-search call, or, for a search object,
// as long as its holder.
struct search_context {
    jt_json_callback callback = nullptr;
    void* user = nullptr;
    // Kept with the search because result_json needs it when a result arrives, long after the
    // request is gone.
    uint8_t oem_type = 0;
    bool held = false;  // owned by a search holder, not freed by the end call
};

// Owns a search object together with its context. The destructor body runs before the members are
// destroyed, so the context still exists while the stop waits for callbacks that use it. It also
// runs when the start failed and search is still null.
struct search_holder {
    std::unique_ptr<search_context> context;
    void* search = nullptr;
    ~search_holder()
    {
        // Stopping waits for the search's threads: no result arrives after this.
        JTNetStopSearchDevice(&search);
    }
};

// Writes all 16 bytes without shortening runs of zeros, so the loopback address ends in ":0001"
// after seven groups of "0000". Eight groups of four digits and seven colons make 39 characters,
// which with the final zero fill the buffer exactly.
std::string ipv6_text(const uint8_t* b)
{
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Reads the answer by byte offset in its wire layout, not through the struct's members; the IPv6
// address is the exception. Keys that depend on the OEM type or on plausible content are left out
// when they do not apply, so a client has to expect them to be missing.
Json::Value result_json(const SearchDevRsp& rsp, uint8_t oem_type)
{
    const record_view r(reinterpret_cast<const uint8_t*>(&rsp), JTNET_SEARCH_RSP_WIRE_SIZE);
    Json::Value v(Json::objectValue);
    v["ip"] = r.name_text(0, 16);
    v["host name"] = r.name_text(16, 36);
    v["netmask"] = r.name_text(52, 16);
    v["gateway"] = r.name_text(68, 16);
    v["dns1"] = r.name_text(84, 16);
    v["dns2"] = r.name_text(100, 16);
    v["serialnum"] = r.text(396, 32);
    v["media port"] = r.u32(116);
    v["web port"] = r.u32(120);
    const uint32_t mode = r.u32(124);
    // These numbers match the ones jt_modify_device writes into netMode, so a mode read here can
    // be sent back as the same word.
    v["network mode"] = mode == 0 ? "dhcp" : mode == 1 ? "pppoe" : mode == 2 ? "static" : "unknown";
    v["device type"] = r.name_text(128, 28);
    v["device type ull"] = static_cast<Json::UInt64>(r.u64(156));
    v["device version"] = r.name_text(164, 36);
    v["device id"] = r.u32(200);
    v["device name"] = r.name_text(204, 36);
    v["mac addr"] = r.name_text(240, 36);
    v["channel number"] = r.u32(276);
    v["version"] = r.u8(280);
    v["net interface"] = r.i8(281);
    v["p2p id"] = r.name_text(282, 38);
    v["manufacture"] = r.name_text(320, 32);
    v["rtsp port"] = r.u16(352);
    v["analogy channel number"] = r.i8(354);
    v["sys_channel_num"] = r.u32(392);
    const int year = r.u16(356), month = r.u8(358), day = r.u8(359), hour = r.u8(360), minute = r.u8(361),
              second = r.u8(362);
    // A device that sends no clock leaves zeros here; month 0 fails the test and the key is
    // omitted. The day is checked against 31 only, not against the length of the month.
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59) {
        char t[32];
        std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        v["system time"] = t;
    }
    v["is first login"] = r.i8(364);
    if (oem_type == 11) {
        v["input pin count"] = r.u8(365);
        v["output pin count"] = r.u8(366);
        v["support two way talk"] = r.i8(367);
    }
    const std::string api = r.text(368, 16);
    // The version text decides for all three keys: when it does not begin with a letter or digit,
    // the port and the flag after it are not reported either.
    if (jtapi::starts_alnum(api)) {
        v["http_api_version"] = api;
        v["https_port"] = r.u32(384);
        v["support_http_api_config_net"] = r.i8(388);
    }
    // The first byte serves as the sign that an address is present, so an address that begins with
    // a zero byte is not reported.
    if (rsp.ipv6Binary[0] != 0)
        v["ipv6"] = ipv6_text(rsp.ipv6Binary);
    return v;
}

// Receives the results of every kind of search, with the search_context as user. A null rsp marks
// the end of the search and is passed on to the client as a null text.
void WZNetSearchDevCallbackFun(const SearchDevRsp* rsp, void* user)
{
    auto* ctx = static_cast<search_context*>(user);
    if (!ctx || !ctx->callback)
        return;
    if (!rsp) {
        ctx->callback(nullptr, ctx->user);
        // For a one-shot search this is the last use of the context, which was released to the SDK
        // at the start, so it is freed here. A held context still belongs to its search_holder,
        // and deleting it here would free it twice.
        if (!ctx->held)
            delete ctx;
        return;
    }
    try {
        const std::string text = jtapi::write_styled(result_json(*rsp, ctx->oem_type));
        // The text belongs to this call, so the client has to copy what it wants to keep before
        // its callback returns.
        ctx->callback(text.c_str(), ctx->user);
    } catch (...) {
        // A result that cannot be built is dropped; the search goes on.
    }
}

struct search_request {
    uint8_t oem_type = 0;
    std::string start, stop;
    uint16_t timeout = 0;
};

// Returns false both for text that is not JSON and for a value that the request reader refuses;
// the callers do not tell the two apart.
bool read_search(const char* json, search_request& out)
{
    const auto v = jtapi::parse_json(json);
    if (!v)
        return false;
    try {
        const jtapi::request r(*v);
        out.oem_type = static_cast<uint8_t>(jtapi::oem_type_number(r.text("oem type")));
        out.start = r.text("start ip");
        out.stop = r.text("stop ip");
        // Only the low 16 bits are kept: 70000 becomes 70000 - 65536 = 4464.
        out.timeout = static_cast<uint16_t>(r.uint("recv timeout millisecond") & 0xFFFF);
        return true;
    } catch (const jtapi::bad_request&) {
        return false;
    }
}

// Four decimal numbers of at most 255 separated by single dots, nothing else; else 0.0.0.0.
void address_bytes(const std::string& text, uint8_t out[4])
{
    // Cleared first, so that each early return below leaves 0.0.0.0. The parts are gathered in b
    // and copied only at the end, so a half-read address never reaches the caller.
    std::memset(out, 0, 4);
    uint8_t b[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        // Eight digits at most keep value below 100,000,000, so it cannot overflow. Leading zeros
        // are allowed and the number stays decimal: "010" is 10.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 8) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        // Refuses a part without digits, as in "1..2.3", a part above 255, and one whose digits go
        // on after the eighth.
        if (i == start || value > 255 || (i < text.size() && text[i] >= '0' && text[i] <= '9'))
            return;
        b[part] = static_cast<uint8_t>(value);
    }
    // Anything after the fourth part, even a space, makes the whole address invalid.
    if (i != text.size())
        return;
    std::memcpy(out, b, 4);
}

// Adds no final zero and clears nothing: the callers zero the record beforehand, and a text as
// long as the field fills it without a terminator.
void copy_field(char* field, size_t width, const std::string& text)
{
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace search_modify

using namespace search_modify;

extern "C" {

int jt_search_device(const char* json, jt_json_callback callback, void* user)
{
    try {
        search_request q;
        if (!read_search(json, q)) {
            jtapi::write_api_log("[:] call <searh_device> error:jt_parse_json_error\n");
            return -3;
        }
        auto ctx = std::make_unique<search_context>();
        ctx->callback = callback;
        ctx->user = user;
        ctx->oem_type = q.oem_type;
        // The range search needs both ends. If one is missing, the other is ignored and the search
        // goes out as a broadcast.
        if (!q.start.empty() && !q.stop.empty()) {
            JTNetSearchDevPoint2PointParam p;
            std::memset(&p, 0, sizeof p);
            p.callback = &WZNetSearchDevCallbackFun;
            // From here the callback owns the context and frees it at the end of the search,
            // possibly before this function returns. That is why the lines below read from q and
            // no longer from ctx.
            p.user = ctx.release();
            p.oemType = static_cast<int8_t>(q.oem_type);
            copy_field(p.beginIp, sizeof p.beginIp, q.start);
            copy_field(p.endIp, sizeof p.endIp, q.stop);
            p.recvTimeoutMs = q.timeout;
            JTNetSearchDevPoint2Point(&p);
            jtapi::write_api_log("[:] call <searh_device udp_point_to_point> result:success\n");
        } else {
            JTNetSearchDevParam p;
            std::memset(&p, 0, sizeof p);
            p.callback = &WZNetSearchDevCallbackFun;
            p.user = ctx.release();
            p.oemType = static_cast<int8_t>(q.oem_type);
            p.recvTimeoutMs = q.timeout;
            JTNetSearchDev(&p);
            jtapi::write_api_log("[:] call <searh_device normal> result:success\n");
        }
        // The SDK's answer is not examined, so 0 says that the search was handed over, not that it
        // found or sent anything.
        return 0;
    } catch (...) {
        return -1;
    }
}

jt_search_handle jt_start_search_device(const char* json, jt_json_callback callback, void* user)
{
    try {
        search_request q;
        if (!read_search(json, q)) {
            jtapi::write_api_log("[:] call <searh_device> error:jt_parse_json_error\n");
            return nullptr;
        }
        auto holder = std::make_shared<search_holder>();
        holder->context = std::make_unique<search_context>();
        holder->context->callback = callback;
        holder->context->user = user;
        holder->context->oem_type = q.oem_type;
        // Has to be set before the start, because the search's threads may call back before the
        // handle is returned.
        holder->context->held = true;
        JTNetSearchDeviceParam p;
        std::memset(&p, 0, sizeof p);
        p.callback = &WZNetSearchDevCallbackFun;
        p.user = holder->context.get();
        p.oemType = static_cast<int8_t>(q.oem_type);
        // Unlike jt_search_device, each end is passed on by itself, with null for an empty one.
        // The pointers refer to the strings in q and are valid until this function returns.
        p.beginIp = q.start.empty() ? nullptr : q.start.c_str();
        p.endIp = q.stop.empty() ? nullptr : q.stop.c_str();
        p.recvTimeoutMs = q.timeout;
        holder->search = JTNetStartSearchDevice(&p);
        if (!holder->search)
            return nullptr;
        // The table now keeps the holder, and the search runs until jt_stop_search_device takes it
        // out again.
        return hl::handle_table<search_holder>::instance().add(std::move(holder));
    } catch (...) {
        return nullptr;
    }
}

int jt_stop_search_device(jt_search_handle handle)
{
    try {
        // The holder taken out is dropped at once, and its destructor stops the search before the
        // context goes. The result is 0 for an unknown handle too.
        hl::handle_table<search_holder>::instance().take(handle);
    } catch (...) {
    }
    return 0;
}

int jt_modify_device(const char* json)
{
    try {
        const auto v = jtapi::parse_json(json);
        if (!v) {
            jtapi::write_api_log("[:] call <modify_device> error:jt_parse_json_error\n");
            return -3;
        }
        JTNetNewDevInfoEx rec;
        std::memset(&rec, 0, sizeof rec);
        {
            const jtapi::request r(*v);
            std::memcpy(rec.checkText, "12", 3);
            std::string user = r.text("user"), password = r.text("password");
            // Cutting a credential would send another one: refuse what does not fit.
            if (user.size() > sizeof rec.user || password.size() > sizeof rec.password) {
                // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
                // that is not read again.
                OPENSSL_cleanse(password.data(), password.size());
                jtapi::write_api_log("[:] call <modify_device> result:fail\n");
                return -1;
            }
            copy_field(rec.user, sizeof rec.user, user);
            copy_field(rec.password, sizeof rec.password, password);
            OPENSSL_cleanse(password.data(), password.size());
            // A malformed address is not reported as an error; it goes into the record as 0.0.0.0.
            // With "10.0.0" as gateway, for example, newGateway is all zeros.
            address_bytes(r.text("original ip"), rec.curIp);
            address_bytes(r.text("change ip"), rec.newIp);
            address_bytes(r.text("netmask"), rec.newMask);
            address_bytes(r.text("gateway"), rec.newGateway);
            address_bytes(r.text("dns1"), rec.newDns1);
            address_bytes(r.text("dns2"), rec.newDns2);
            // The MAC field holds 32 bytes: at most 31 and a zero.
            const std::string mac = r.text("mac addr");
            std::memcpy(rec.mac, mac.data(), std::min(mac.size(), sizeof rec.mac - 1));
            rec.deviceTypeCode = r.uint("device type ull");
            rec.mediaPort = static_cast<uint32_t>(r.uint("media port"));
            rec.webPort = static_cast<uint32_t>(r.uint("web port"));
            const std::string mode = r.text("network mode");
            // A word other than these two, or a misspelt one, selects 0, which is dhcp in
            // result_json.
            rec.netMode = mode == "pppoe" ? 1 : mode == "static" ? 2 : 0;
            rec.byte225 = 1;
            rec.byte226 = 0;
            // This key is optional: its absence counts as false.
            rec.unicast = r.has("point to point") && r.boolean("point to point") ? 1 : 0;
        }
        const bool ok = JTNetSetNewDevInfoEx(&rec) != 0;
        OPENSSL_cleanse(rec.password, sizeof rec.password);
        jtapi::write_api_log(ok ? "[:] call <modify_device> result:success\n" : "[:] call <modify_device> result:fail\n");
        return ok ? 0 : -1;
    } catch (const jtapi::bad_request&) {
        // A value the request reader refuses gives the same -3 as text that is not JSON, and
        // nothing has been sent by then.
        jtapi::write_api_log("[:] call <modify_device> error:jt_parse_json_error\n");
        return -3;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
