/*
 * Manages the cameras bound to the recorder's channels. QueryAll loads the channel records into
 * the page state, GetAll shows them again without asking the device, and QueryAll2 searches the
 * network and leaves out cameras that those records show as bound. SaveAll reads a type and passes
 * the data to one of four actions: bind, change, unbind, or set the network of a remote camera.
 * The first three edit copies of the queried channel records, so they need QueryAll first, and the
 * copies replace the state only after a successful save.
 */
#include "IPCSet.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "msg_types.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace jtparam {

namespace {

constexpr uint32_t kPageIpc = 530, kSearchMain = wznet::kMainIpcSearch, kPageRemoteNet = 848;
constexpr uint32_t kChannelSize = 768, kSearchSize = 408, kNetSize = 832;
// kEnable is the offset of the channel record's Enable field; binding, unbinding and the search
// use that byte directly, without a layout.
constexpr size_t kEnable = 90, kSearchValue = 160;

std::string address(const uint8_t* ip, uint32_t port)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
}

std::string dotted(const uint8_t* p)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
}

// Adds one key for each byte of an address: base "Netmask" at offset 8 gives Netmask_0 at 8 up to
// Netmask_3 at 11.
void add_quad(layout& l, const char* base, uint32_t off, uint8_t dir)
{
    for (uint32_t k = 0; k < 4; ++k)
        l.push_back(num((std::string(base) + "_" + std::to_string(k)).c_str(), off + k, ftype::u8, dir));
}

// What the search callback fills. The callback returns nothing, so it reports too many records
// through overflow, and QueryAll2 turns that into an error.
struct collector {
    record_list* out;
    bool overflow = false;
};

void on_search(const void* rec, void* user)
{
    auto* c = static_cast<collector*>(user);
    if (c->out->size() >= kMaxRecords) {
        c->overflow = true;
        return;
    }
    const auto* p = static_cast<const uint8_t*>(rec);
    // Copies exactly kSearchSize bytes, the element length that QueryAll2 gives in its request;
    // the two must stay equal.
    c->out->emplace_back(p, p + kSearchSize);
}

// A channel number from the caller that names a record of the list; nothing otherwise.
std::optional<size_t> channel_index(const Json::Value& v, size_t count)
{
    int64_t c = 0;
    // A missing key arrives as null and is refused here, so that the starting value 0 is not taken
    // for channel 0.
    if (v.isNull() || !read_int(v, c) || c < 0 || static_cast<uint64_t>(c) >= count)
        return std::nullopt;
    return static_cast<size_t>(c);
}

}  // namespace

// Five layouts over three kinds of record. channel_, add_ and modify_ describe the same 768-byte
// channel record, for showing, binding and changing; search_ describes a search result and net_
// the remote network record. An offset changed in one of the first three must be changed in the
// others that name the same field.
IPCSet::IPCSet() : CParamBase(kPageIpc)
{
    channel_ = {num("IP0", 8, ftype::u8, Q), num("IP1", 9, ftype::u8, Q), num("IP2", 10, ftype::u8, Q),
                num("IP3", 11, ftype::u8, Q), num("Port", 12, ftype::u32, Q), text("UserName", 16, 36, Q),
                text("UserPW", 52, 36, Q), num("ChnNo", 88, ftype::u8, Q), num("Protocol", 89, ftype::u8, Q),
                num("Enable", 90, ftype::u8, Q), num("ChnMax", 91, ftype::u8, Q), num("IPChnStatus", 92, ftype::u8, Q),
                num("Version", 93, ftype::u8, Q), num("switchmode", 94, ftype::u8, Q),
                num("u64devType_Low", 96, ftype::s32, Q), num("u64devType_High", 100, ftype::s32, Q),
                text("macAddr", 104, 36, Q), text("IpcName", 140, 36, Q), text("DevType2", 176, 36, Q),
                text("Manufacturer", 212, 36, Q), text("SoftVersion", 248, 36, Q), text("DevAlias", 288, 36, Q),
                num("AliasPos", 324, ftype::u8, Q), text("sIPAddr", 328, 64, Q), arr("GateWay", 392, ftype::u8, 4, Q),
                arr("dns1", 396, ftype::u8, 4, Q), arr("dns2", 400, ftype::u8, 4, Q), num("IEport", 404, ftype::u32, Q),
                text("P2pUID", 410, 32, Q), num("poeflag", 442, ftype::u8, Q), num("poePhyMode", 444, ftype::u8, Q),
                text("Ipv6Addr", 456, 64, Q)};
    search_ = {arr("Netmask", 8, ftype::u8, 4, Q), arr("GateWay", 12, ftype::u8, 4, Q), arr("Dns1", 16, ftype::u8, 4, Q),
               arr("Dns2", 20, ftype::u8, 4, Q), num("port", 24, ftype::u32, Q), num("WebPort", 28, ftype::u32, Q),
               text("UserName", 40, 36, Q), text("UserPW", 76, 72, Q), num("Protocol", 148, ftype::u8, Q),
               num("chnmax", 149, ftype::u8, Q), num("Version", 150, ftype::u8, Q), num("switchmode", 151, ftype::u8, Q),
               text("MacAddr", 152, 36, Q), num("switchflag", 188, ftype::u8, Q), num("portnum", 189, ftype::u8, Q),
               num("DevTypeULLlo", 192, ftype::s32, Q), num("DevTypeULLhi", 196, ftype::s32, Q),
               text("hardware", 200, 36, Q), text("softversion", 236, 36, Q), text("devtype", 272, 24, Q),
               text("manufacturer", 296, 40, Q), arr("MulChannel", 336, ftype::u8, 8, Q), text("Ipv6Addr", 344, 64, Q)};
    // The four addresses appear twice in a search result, as an array and as single bytes, and
    // add_ takes the single-byte keys back.
    add_quad(search_, "Netmask", 8, Q);
    add_quad(search_, "GateWay", 12, Q);
    add_quad(search_, "Dns1", 16, Q);
    add_quad(search_, "Dns2", 20, Q);
    // What a bind reads: the search's keys back, and the binding's own.
    add_ = {text("ip", 328, 64, S), text("Ipv6Addr", 456, 64, S), num("port", 12, ftype::u32, S),
            num("protocol", 89, ftype::u8, S), text("username", 16, 36, S), secret_text("password", 52, 36, S),
            num("chnmax", 91, ftype::u8, S), num("Version", 93, ftype::u8, S), text("mac", 104, 36, S),
            text("devtype", 176, 36, S), text("manufacturer", 212, 36, S), text("softversion", 248, 36, S),
            num("WebPort", 404, ftype::u32, S), num("switchflag", 408, ftype::u8, S), num("portnum", 409, ftype::u8, S),
            arr("MulChannel", 448, ftype::u8, 8, S)};
    // The mask lands at 284, the bytes that GetAll shows as "mask".
    add_quad(add_, "Netmask", 284, S);
    add_quad(add_, "GateWay", 392, S);
    add_quad(add_, "Dns1", 396, S);
    add_quad(add_, "Dns2", 400, S);
    modify_ = {text("devalias", 288, 36, S), num("aliaspos", 324, ftype::u8, S), num("poeflag", 442, ftype::u8, S),
               text("ip", 328, 64, S), text("Ipv6Addr", 456, 64, S), num("port", 12, ftype::u32, S),
               num("protocol", 89, ftype::u8, S), num("poePhyMode", 444, ftype::u8, S), text("username", 16, 36, S),
               secret_text("password", 52, 36, S), text("mac", 104, 36, S), num("ChnNo", 88, ftype::u8, S),
               num("chnmax", 91, ftype::u8, S)};
    add_quad(modify_, "netmask", 284, S);
    // Bytes 8 to 15 are left out here because remote_net writes the 64-bit device type there
    // itself.
    net_ = {num("ChannelMask", 4, ftype::u32, S), num("httpPort", 16, ftype::u32, S), num("mediaPort", 20, ftype::u32, S),
            num("Protocol", 24, ftype::u32, S), num("Version", 28, ftype::u8, S), num("netMode", 29, ftype::u8, S),
            text("DevType", 60, 64, S), text("Manufacturer", 124, 64, S), text("DevVersion", 188, 64, S),
            arr("oldIPAddr", 252, ftype::u8, 4, S), arr("ipaddr", 316, ftype::u8, 4, S), arr("submask", 380, ftype::u8, 4, S),
            arr("gateway", 444, ftype::u8, 4, S), text("macaddr", 508, 64, S), arr("dns1", 572, ftype::u8, 4, S),
            arr("dns2", 636, ftype::u8, 4, S), text("UserName", 700, 32, S), secret_text("Password", 732, 32, S),
            text("Ipv6Addr", 764, 64, S)};
}

std::string IPCSet::QueryAll(param_call& call, bool)
{
    page_state& s = call.state();
    // Emptied before the query, so after a failure neither GetAll nor the search works from old
    // channels.
    s.list.clear();
    record_list got;
    const std::string fail = settle(s, call.query(kPageIpc, -1, kChannelSize, false, got));
    if (!fail.empty())
        return fail;
    s.list = std::move(got);
    s.queried = true;
    return GetAll(call);
}

// Works from the page state alone, so it also shows what a successful bind or change put there;
// with no records it gives an empty array.
std::string IPCSet::GetAll(param_call& call)
{
    Json::Value a(Json::arrayValue);
    const page_state& s = call.state();
    for (size_t i = 0; i < s.list.size(); ++i) {
        const uint8_t* r = s.list[i].data();
        Json::Value o;
        o["ch"] = static_cast<int>(i);
        to_json(channel_, r, kChannelSize, o);
        o["mask"] = dotted(r + 284);
        a.append(o);
    }
    return write(a);
}

// Searches for cameras and lists those not yet bound. It works without an earlier QueryAll, but
// then the bound set is empty and no result is dropped as already bound.
std::string IPCSet::QueryAll2(param_call& call)
{
    page_state& s = call.state();
    s.list2.clear();
    if (!call.connection())
        return kErr;
    // Cameras already bound to an enabled channel (by the channels of this device's last query).
    std::set<std::string> bound;
    // Only enabled channels count, so a camera whose channel was unbound shows up in the search
    // again, although its address is still in the record.
    for (const auto& r : s.list)
        if (r[kEnable])
            bound.insert(address(r.data() + 8, wznet::load_le32(r.data() + 12)));
    uint8_t value[4];
    wznet::store_le32(value, call.info_u32(kSearchValue));
    record_list found;
    collector c{&found};
    JTNetQueryTemporaryParamParam q;
    std::memset(&q, 0, sizeof q);
    q.main_type = kSearchMain;
    q.body = value;
    q.body_length = sizeof value;
    q.list_element_length = kSearchSize;
    q.list_callback = &on_search;
    q.user = &c;
    const int r = JTNetQueryTemporaryParam(call.connection(), &q);
    // An overflow fails the whole search, even when the SDK call itself succeeded, rather than
    // passing off a cut list as complete.
    if (r == 0 || c.overflow)
        return kErr;
    if (r == 2)
        return kNoRight;
    Json::Value a(Json::arrayValue);
    // A single record whose address starts with 0 stands for an empty result and gives an empty
    // array.
    if (!(found.size() == 1 && found[0][4] == 0)) {
        for (const auto& f : found) {
            if (bound.count(address(f.data() + 4, wznet::load_le32(f.data() + 24))) ||
                std::memcmp(f.data() + 32, "NVR", 3) == 0)
                continue;
            Json::Value o(Json::objectValue);
            o["IPAddr"] = dotted(f.data() + 4);
            to_json(search_, f.data(), kSearchSize, o);
            a.append(o);
        }
    }
    // All found records are kept, the skipped ones included, so a position in the JSON array need
    // not be the same position in list2.
    s.list2 = std::move(found);
    return write(a);
}

int IPCSet::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    int64_t type = -1;
    if (!read_int((*v)["type"], type))
        return kSaveFailed;
    // A missing "data" gives a JSON null, which each of the four actions refuses by its own type
    // check.
    const Json::Value& data = (*v)["data"];
    switch (type) {
    case 0: return add(call, data);
    case 1: return modify(call, data);
    case 2: return unbind(call, data);
    case 3: return remote_net(call, data);
    default: return kSaveFailed;
    }
}

// Binds cameras to channels. Each element names its channel in "boundchannel" and edits that
// record in a copy of the list; one bad element refuses the whole request before anything is sent.
int IPCSet::add(param_call& call, const Json::Value& data) const
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    if (!data.isArray() || data.empty() || data.size() > s.list.size())
        return kSaveFailed;
    record_list edited = s.list;
    std::vector<size_t> order;
    for (const auto& e : data) {
        if (!e.isObject())
            return kSaveFailed;
        const auto c = channel_index(e["boundchannel"], edited.size());
        if (!c)
            return kSaveFailed;
        record& r = edited[*c];
        if (!from_json(add_, e, r.data(), r.size()))
            return kSaveFailed;
        // A binding enables its channel unless the element carries its own Enable value.
        int64_t enable = 1;
        if (!e["Enable"].isNull() && !read_int(e["Enable"], enable))
            return kSaveFailed;
        r[kEnable] = static_cast<uint8_t>(enable);
        // The device type is replaced only when both halves are given; otherwise the record keeps
        // the one it had.
        if (e.isMember("DevTypeULLlo") && e.isMember("DevTypeULLhi")) {
            int64_t lo = 0, hi = 0;
            if (!read_int(e["DevTypeULLlo"], lo) || !read_int(e["DevTypeULLhi"], hi))
                return kSaveFailed;
            wznet::store_le64(r.data() + 96, (static_cast<uint64_t>(hi) << 32) + static_cast<uint64_t>(lo));
        }
        // The sent list holds just the named channels, in request order, so position no longer
        // tells the channel and each record must carry its own selector.
        wznet::store_le32(r.data() + 4, channel_selector(static_cast<int>(*c)));
        set_struct_size(r, kChannelSize);
        order.push_back(*c);
    }
    record_list send;
    // Records are collected only after all edits are done. For channels 5, 2, 5 this sends three
    // records, and both copies of channel 5 hold the result of both edits.
    for (size_t c : order)
        send.push_back(edited[c]);
    const int res = save_result(call.set(kPageIpc, nullptr, send));
    // The new list also feeds the bound set of the next search, so a camera just bound drops out
    // without another QueryAll.
    if (res == kSaved)
        s.list = std::move(edited);
    return res;
}

// Changes one channel: data is a single object, not an array. The fields it edits are laid over a
// copy of the queried record, so bytes outside modify_ go back as they were, apart from the
// selector and size set below.
int IPCSet::modify(param_call& call, const Json::Value& data) const
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    if (!data.isObject())
        return kSaveFailed;
    const auto c = channel_index(data["boundchannel"], s.list.size());
    if (!c)
        return kSaveFailed;
    record r = s.list[*c];
    if (!from_json(modify_, data, r.data(), r.size()))
        return kSaveFailed;
    wznet::store_le32(r.data() + 4, channel_selector(static_cast<int>(*c)));
    set_struct_size(r, kChannelSize);
    const int res = save_result(call.set(kPageIpc, nullptr, {r}));
    if (res == kSaved)
        s.list[*c] = std::move(r);
    return res;
}

// Unbinds channels by clearing the Enable byte alone; address, name and login stay in the record.
// Here the channel number comes from "deleteindex", not from the element's position.
int IPCSet::unbind(param_call& call, const Json::Value& data) const
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    if (!data.isArray() || data.empty())
        return kSaveFailed;
    record_list edited = s.list, send;
    for (Json::ArrayIndex i = 0; i < data.size() && i < edited.size(); ++i) {
        if (!data[i].isObject())
            return kSaveFailed;
        const auto n = channel_index(data[i]["deleteindex"], edited.size());
        if (!n)
            return kSaveFailed;
        edited[*n][kEnable] = 0;
        send.push_back(edited[*n]);
    }
    const int res = save_result(call.set(kPageIpc, nullptr, send));
    if (res == kSaved)
        s.list = std::move(edited);
    return res;
}

// Sets the network of a camera that need not be bound to a channel, so it asks for no earlier
// query, starts from a zeroed record and leaves the page state alone.
int IPCSet::remote_net(param_call& call, const Json::Value& data) const
{
    if (!data.isObject())
        return kSaveFailed;
    record r(kNetSize, 0);
    if (!from_json(net_, data, r.data(), r.size()))
        return kSaveFailed;
    int64_t lo = 0, hi = 0;
    if (!read_int(data["DevTypeULL_Low"], lo) || !read_int(data["DevTypeULL_High"], hi))
        return kSaveFailed;
    wznet::store_le64(r.data() + 8, (static_cast<uint64_t>(hi) << 32) + static_cast<uint64_t>(lo));
    set_struct_size(r, kNetSize);
    const int res = save_result(call.set_one(kPageRemoteNet, r));
    // Clears the Password field (32 bytes at 732) once the send is over, whatever its result.
    std::memset(r.data() + 732, 0, 32);
    return res;
}

}  // namespace jtparam
