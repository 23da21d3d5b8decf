/*
 * Keeps layout records in two layers of the global config: fisheye_map holds raw record bytes by
 * key, fisheye_layout the JSON text of the file. Lookup answers from the map when it can,
 * otherwise parses the text, decodes the member and puts it in the map. Save goes the other way:
 * map first, then the text, then the file. Lookup, Save and Reset hold fisheye_mutex while they
 * touch either layer, so the two change together.
 */
#include "FishLayoutStore.h"

#include "FishModelTable.h"
#include "core/global_config.h"
#include "hl/base64.h"
#include "hl/file/aside_file.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace {
std::string FilePath() { return jtplay::global_config::instance().more_info + "/fisheye_param.txt"; }

// Bounded whole-file read: a layout file is a few kilobytes per device.
constexpr long kMaxFileBytes = 16L << 20;

// Gives an empty string both when the file cannot be opened and when it is over the limit, so
// callers treat the two alike.
std::string ReadFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        return {};
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        out.append(buf, n);
        // Tested after each chunk, so a huge file is dropped after at most one 8192-byte buffer
        // beyond the limit.
        if (static_cast<long>(out.size()) > kMaxFileBytes)
            return {};
    }
    return out;
}

// Yields an object or a null value: empty text, a syntax error and a root that is an array or a
// plain value all come back as null, so callers need just isObject().
Json::Value Parse(const std::string& text) {
    Json::Value v;
    if (text.empty())
        return v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err) || !v.isObject())
        return Json::Value();
    return v;
}
}  // namespace

std::string FishLayoutStore::Key(const std::string& device_id, uint32_t channel) {
    return device_id + "_" + std::to_string(channel);
}

std::string FishLayoutStore::Encode(const jtFISHEYE_ATTR_S& rec) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const uint8_t*>(&rec);
    const size_t len = sizeof rec;
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        const size_t rest = len - i;
        // Packs up to three bytes into 24 bits, with missing bytes as zero. A 3344-byte record is
        // 1114 full groups and 2 bytes over, so the text is 4460 characters and ends in one "=".
        const unsigned v = (unsigned{in[i]} << 16) | (rest > 1 ? unsigned{in[i + 1]} << 8 : 0u) |
                           (rest > 2 ? unsigned{in[i + 2]} : 0u);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += rest > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::optional<jtFISHEYE_ATTR_S> FishLayoutStore::Decode(const std::string& text) {
    jtFISHEYE_ATTR_S rec;
    std::memset(&rec, 0, sizeof rec);
    auto* out = reinterpret_cast<uint8_t*>(&rec);
    size_t n = 0;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = hl::base64_value(c);
        if (v < 0)
            break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // A byte is due once 8 bits are pending. For "TWFu", T (19) and W (22) give acc 1238 with
        // 12 bits; shifting out the low 4 leaves 77, the first byte, and those 4 bits wait for F.
        if (bits >= 8) {
            bits -= 8;
            if (n < sizeof rec)
                out[n++] = static_cast<uint8_t>((acc >> bits) & 0xFF);
        }
        // At most 6 bits are still pending here, so dropping the higher, already written ones
        // loses nothing.
        acc &= 0xFFFF;
    }
    if (!Valid(rec))
        return std::nullopt;
    return rec;
}

bool FishLayoutStore::Valid(const jtFISHEYE_ATTR_S& r) {
    if (r.eCombType == fisheye::kCombNone)
        return true;  // "no layout": valid, never used
    // The range test has to precede the cast and the two layout look-ups below, which take the
    // type as an int.
    if (r.eCombType >= static_cast<uint32_t>(fisheye::kCombTypes))
        return false;
    const int type = static_cast<int>(r.eCombType);
    if (r.eMountMode != fishCombType2MountMode(type))
        return false;
    // The upper bound also limits the loop over stView below, which runs to u8ViewNum.
    if (r.u8ViewNum < 1 || r.u8ViewNum > fisheye::kMaxViews || r.u8ViewNum != fishGetChn(type))
        return false;
    if (r.u8CurView >= fisheye::kMaxViews || r.u8SelView >= fisheye::kMaxViews ||
        r.u8OverviewView > fisheye::kNoOverviewView)
        return false;
    // Unlike the current and selected views above, these two may equal kMaxViews itself.
    if (r.stMove.u8CruiseView > fisheye::kMaxViews || r.stMove.u8PtzView > fisheye::kMaxViews)
        return false;
    for (int k = 0; k < r.u8ViewNum; ++k)
        if (r.stView[k].eModel >= static_cast<uint32_t>(fisheye::kModels))
            return false;
    for (const jtFISHEYE_VIEW_S* v : {&r.stFrom, &r.stTo})
        if (v->eModel >= static_cast<uint32_t>(fisheye::kModels))
            return false;
    return true;
}

std::optional<jtFISHEYE_ATTR_S> FishLayoutStore::Lookup(const std::string& device_id, uint32_t channel) {
    if (device_id.empty())
        return std::nullopt;
    auto& cfg = jtplay::global_config::instance();
    const std::string key = Key(device_id, channel);
    std::lock_guard<std::mutex> g(cfg.fisheye_mutex);
    auto it = cfg.fisheye_map.find(key);
    // An entry of another size is passed over and the file text is consulted instead.
    if (it != cfg.fisheye_map.end() && it->second.size() == sizeof(jtFISHEYE_ATTR_S)) {
        jtFISHEYE_ATTR_S rec;
        std::memcpy(&rec, it->second.data(), sizeof rec);
        if (rec.eCombType == fisheye::kCombNone)
            return std::nullopt;
        return rec;
    }
    // Empty text stands for "not read yet". A missing or empty file leaves it so, and the next
    // look-up that misses the map tries the file again.
    if (cfg.fisheye_layout.empty())
        cfg.fisheye_layout = ReadFile(FilePath());
    const Json::Value root = Parse(cfg.fisheye_layout);
    if (!root.isObject() || !root.isMember(key) || !root[key].isString())
        return std::nullopt;
    const std::optional<jtFISHEYE_ATTR_S> rec = Decode(root[key].asString());
    if (!rec) {
        std::printf("fisheye_param.txt: record %s refused\n", key.c_str());
        return std::nullopt;
    }
    // Cached before the type test, so a "no layout" record is also answered from the map next
    // time, without parsing the JSON again.
    cfg.fisheye_map[key] = std::string(reinterpret_cast<const char*>(&*rec), sizeof *rec);
    if (rec->eCombType == fisheye::kCombNone)
        return std::nullopt;
    return rec;
}

bool FishLayoutStore::Save(const std::string& device_id, uint32_t channel, const jtFISHEYE_ATTR_S& rec) {
    auto& cfg = jtplay::global_config::instance();
    // With an empty more_info, FilePath() would point at the root of the file system, so the
    // record is not even kept in the map.
    if (device_id.empty() || cfg.more_info.empty())
        return false;
    const std::string key = Key(device_id, channel);
    // Held until the file is replaced, so two saves cannot write their texts in the wrong order.
    std::lock_guard<std::mutex> g(cfg.fisheye_mutex);
    cfg.fisheye_map[key] = std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
    if (cfg.fisheye_layout.empty())
        cfg.fisheye_layout = ReadFile(FilePath());
    // The whole object is rebuilt from the text so that the members of other devices and channels
    // are written back too.
    Json::Value root = Parse(cfg.fisheye_layout);
    if (!root.isObject())
        root = Json::Value(Json::objectValue);
    root[key] = Encode(rec);
    Json::StreamWriterBuilder wb;
    const std::string text = Json::writeString(wb, root);
    if (text.empty())
        return false;
    cfg.fisheye_layout = text;
    // Written aside and renamed: a failed save keeps every layout the file held.
    return hl::aside_file::replace(FilePath(), text.data(), text.size());
}

// Both layers must go: with the map left filled, Lookup would keep answering from it and not reach
// the file.
void FishLayoutStore::Reset() {
    auto& cfg = jtplay::global_config::instance();
    std::lock_guard<std::mutex> g(cfg.fisheye_mutex);
    cfg.fisheye_layout.clear();
    cfg.fisheye_map.clear();
}
