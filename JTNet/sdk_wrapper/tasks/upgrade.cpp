/*
 * Runs a device firmware upgrade through the SDK's worker and passes its progress on as JSON.
 * `start` ends any earlier run, checks the request, stores the caller's callback and gives the SDK
 * `this` as the user pointer. The worker then reports to the static callback, which turns a code
 * into text with `upgrade_report`. `lock_` guards the started flag, handle and callback, and is
 * never held across a call into the SDK or the caller.
 */
#include "upgrade.h"

#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace jtapi {

namespace {

// First of ten consecutive codes, 390 to 399, that index `kStatusTexts`; 394 falls inside that
// run, while 402 and 764 are handled apart.
constexpr uint32_t kUpgradeClosed = 390;
constexpr uint32_t kUpgradePercent = 394;
constexpr uint32_t kUpgradeChannelPercent = 402;
constexpr uint32_t kUpgradeWriteFlash = 764;

struct file_type_variant {
    const char* word;
    int variant;
};

const file_type_variant kFileTypes[] = {
    {"normal", 3}, {"norva ipc", 4}, {"wz ipc", 5}, {"98c", 6}, {"srp6", 7},
};

// The position is the meaning: code 390 + i reads entry i, so 394 gives entry 4, "percent".
// Inserting a text anywhere but at the end shifts the later ones.
const char* const kStatusTexts[] = {
    "upgrade close", "upgrade ok", "read file error", "invalid file", "percent",
    "version error", "upgrading", "version same", "language error", "user interface",
};

const char* channel_status_text(int8_t status)
{
    switch (status) {
    case -2: return "ipc upgrade error";
    case -1: return "ipc upgrade fail";
    case 0: return "ipc upgrade percent";
    case 1: return "ipc upgrade success";
    default: return "ipc upgrade unknown error";
    }
}

}  // namespace

// Channel n sets bit n % 32 of word n / 32: "0 33 287" sets bit 0 of word 0, bit 1 of word 1 and
// bit 31 of word 8. One channel out of range drops the whole text, not just that piece.
std::optional<upgrade_masks> upgrade_channel_masks(const std::string& text)
{
    if (text.empty() || text == "all")
        return std::nullopt;
    upgrade_masks m{};
    size_t from = 0;
    while (true) {
        const size_t blank = text.find(' ', from);
        const std::string piece = text.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
        errno = 0;
        // A number too large for a long comes back as LONG_MAX or LONG_MIN, which the range check
        // below refuses, so errno needs no look.
        const long n = std::strtol(piece.c_str(), nullptr, 10);
        // A channel the masks cannot hold would set a bit of another channel or none at all.
        if (n < 0 || n > kMaxUpgradeChannel)
            return std::nullopt;
        m[static_cast<size_t>(n / 32)] |= 1u << (n % 32);
        if (blank == std::string::npos)
            break;
        from = blank + 1;
    }
    return m;
}

Json::Value upgrade_report(uint32_t code, uintptr_t value)
{
    Json::Value v(Json::objectValue);
    if (code >= kUpgradeClosed && code < kUpgradeClosed + std::size(kStatusTexts)) {
        v["status"] = kStatusTexts[code - kUpgradeClosed];
        if (code == kUpgradePercent)
            v["percent"] = static_cast<int>(value);
    } else if (code == kUpgradeChannelPercent) {
        const auto* e = reinterpret_cast<const JTNetUpgradeChannelProgress*>(value);
        const int8_t status = e ? static_cast<int8_t>(e->state) : 1;
        const int32_t channel = e ? static_cast<int32_t>(e->channel) : -1;
        const int8_t percent = e ? static_cast<int8_t>(e->percent) : -1;
        v["status"] = channel_status_text(status);
        // -1 stands for an unknown channel or per cent and leaves the key out. The per cent goes
        // only with state 0, so a failed or finished channel reports none.
        if (channel != -1)
            v["channel"] = channel;
        if (status == 0 && percent != -1)
            v["percent"] = percent;
    } else if (code == kUpgradeWriteFlash) {
        v["status"] = "write flash progress";
    } else {
        v["status"] = "unknown error";
    }
    return v;
}

upgrade::upgrade(CWZDevice* device, void* connection, const std::string& log_name)
    : base_instance(device, 11, "upgrade", log_name.c_str()), connection_(connection)
{
}

// The SDK holds `this` as the user pointer, so the worker must have ended before the members go.
upgrade::~upgrade() { stop(); }

// Gives 0 on success, -3 for a bad request, -14 for an empty file name or unusable channels, and
// -1 for an unknown file type or when no upgrade starts. The type is checked before the file name,
// so a request wrong in both gives -1.
int upgrade::start(const char* json, jt_upgrade_callback callback, void* user)
{
    stop();
    const auto parsed = parse_json(json);
    std::string file, type, channel;
    int64_t sleep_ms = 0;
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        file = r.text("file name");
        type = r.text("file type");
        channel = r.text("channel");
        sleep_ms = r.integer("sleep time");
    } catch (const bad_request&) {
        write_api_log("[%s] call <upgrade start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = callback;
        user_ = user;
    }
    int variant = 0;
    // The word must match exactly; the table's variants begin at 3, which leaves 0 free to mean
    // that nothing matched.
    for (const auto& t : kFileTypes)
        if (type == t.word)
            variant = t.variant;
    if (!variant)
        return -1;
    if (file.empty())
        return -14;
    upgrade_masks masks{};
    // Only "norva ipc" (4) and "wz ipc" (5) address channels. For the other types the channel text
    // is not examined and the masks stay zero.
    if (variant == 4 || variant == 5) {
        const auto m = upgrade_channel_masks(channel);
        if (!m)
            return -14;
        masks = *m;
    }
    JTNetRemoteUpgradeParam p;
    std::memset(&p, 0, sizeof p);
    p.file_path = file.c_str();
    p.callback = &upgrade::WZNetRemoteUpgradeCallbackFun;
    p.user = this;
    p.variant = variant;
    p.channel_mask = masks[0];
    p.pause_ms = static_cast<int32_t>(sleep_ms);
    // Word 0 has a field of its own, so the extended words sit one place lower: channel 33 is bit
    // 1 of `masks[1]` and lands in `ext_channel_mask[0]`.
    for (size_t k = 1; k < masks.size(); ++k)
        p.ext_channel_mask[k - 1] = masks[k];
    // Started before the worker's first report can arrive.
    {
        std::lock_guard<std::mutex> lock(lock_);
        started_ = true;
    }
    // Called without `lock_`, as the worker's first report may come in before this returns and
    // takes that lock itself. Without a connection nothing is started and the result is the same
    // as a refusal.
    void* h = connection_ ? JTNetStartRemoteUpgradeEx(connection_, &p) : nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        handle_ = h;
        started_ = h != nullptr;
    }
    write_api_log("[%s] call <upgrade start> result:%s\n", log_name_.c_str(), h ? "success" : "fail");
    return h ? 0 : -1;
}

// The handle is moved out under the lock, so of two stops only one ends the worker. Ending it
// happens with the lock released: a report under way needs `lock_` to finish, and waiting for it
// while holding the lock would deadlock.
void upgrade::stop()
{
    void* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !handle_)
            return;
        started_ = false;
        h = handle_;
        handle_ = nullptr;
    }
    // Returns after the worker has ended: no report follows.
    if (h)
        JTNetStopRemoteUpgrade(&h);
    {
        std::lock_guard<std::mutex> lock(lock_);
        callback_ = nullptr;
        user_ = nullptr;
    }
    write_api_log("[%s] call <upgrade stop> result:success\n", log_name_.c_str());
}

void upgrade::WZNetRemoteUpgradeCallbackFun(uint32_t code, uintptr_t value, void* user)
{
    auto* self = static_cast<upgrade*>(user);
    if (!self)
        return;
    jt_upgrade_callback cb = nullptr;
    void* cb_user = nullptr;
    {
        // Flag, callback and user pointer are read together, so the pair belongs to one start. The
        // lock is gone before the caller's code runs, which may take long or call the task again.
        std::lock_guard<std::mutex> lock(self->lock_);
        if (!self->started_)
            return;
        cb = self->callback_;
        cb_user = self->user_;
    }
    if (!cb)
        return;
    const std::string text = write_styled(upgrade_report(code, value));
    cb(text.c_str(), nullptr, cb_user);
}

}  // namespace jtapi
