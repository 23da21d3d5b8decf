// The login state of one device object: the connection, the device information records, the
// caller's callbacks and the report caches that the status and report conversions keep.
//
// The conversions run on the device SDK's thread of the connection; the caller's entries read
// the same caches. Both sides take `mu`, briefly, and never across a call into the caller:
// conversions collect their messages in an outbox that is delivered after the lock is gone.
#pragma once

#include "JTNet.h"
#include "jt_sdk_wrapper.h"
#include "hl/callback_gate.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jtapi {

constexpr size_t kDevInfoSize = 1232;
constexpr size_t kAllStatusSize = 2220;
constexpr size_t kChnStatusSize = 312;
constexpr size_t kCustomReportSize = 768;
constexpr size_t kAbilityTableSize = 2054;
constexpr int kMaxChannels = 256;

// Alarm values of one channel, in their order; names in alarm_key().
enum alarm_value : int {
    av_record, av_motion, av_io, av_hdd, av_lens_cover, av_smart, av_pir, av_lcd, av_pid, av_sod,
    av_smart_lcd, av_smart_sod, av_smart_pid, av_smart_pd, av_smart_fd, av_smart_cc,
    av_sound, av_vt, av_pvd, av_cd, av_qd, av_lpd, av_rsd, av_ad,
    av_count
};
const char* alarm_key(int value);

enum seen_flag : int { seen_motion, seen_io, seen_record, seen_smart, seen_pir, seen_count };

struct ChnAlarmState {
    int8_t seen[seen_count];
    int8_t value[av_count];
    int8_t reserved[58];
};
static_assert(sizeof(ChnAlarmState) == 87, "alarm state layout");

struct http_channel {
    char name[16];
    int32_t online;
};

// One channel's status report as the device sends it (312 bytes, little-endian).
struct RemoteChnStatusRpt {
    uint8_t bytes[kChnStatusSize];
};

enum class delivery { status, alarm };

struct outgoing {
    delivery to;
    std::string name;
    std::string text;
};

struct login_context : std::enable_shared_from_this<login_context> {
    std::mutex mu;

    void* connection = nullptr;   // the device SDK's connection handle
    std::string log_name;
    std::string address;
    int32_t port = 0;
    bool no_auto_requests = false;
    std::array<uint8_t, kDevInfoSize> dev_info{};
    JTNetHttpDevInfo http_info{};
    // Absent until the first channel status report of a login.
    std::unique_ptr<std::vector<RemoteChnStatusRpt>> chn_status;
    std::array<uint8_t, kAllStatusSize> all_status_report{};
    std::array<int32_t, kMaxChannels> online_state{};
    std::array<int32_t, kMaxChannels> online_state_ex{};
    std::array<http_channel, kMaxChannels> http_channel_table{};
    std::array<uint32_t, kMaxChannels> video_loss_state{};
    std::atomic<bool> logged_in{false};
    jt_json_callback status_callback = nullptr;
    jt_alarm_callback alarm_callback = nullptr;
    jt_raw_alarm_callback raw_alarm_callback = nullptr;
    void* user = nullptr;
    std::array<uint8_t, kCustomReportSize> custom_report{};
    bool alarm_changed = false;
    std::array<ChnAlarmState, kMaxChannels> alarm_state{};
    std::array<ChnAlarmState, kMaxChannels> alarm_state_sent{};
    bool motion_via_record = false, io_via_record = false, pir_via_record = false;
    int32_t login_mode = 0;
    std::array<uint8_t, kAbilityTableSize> http_ability_table{};
    std::deque<std::string> pending_status;

    // Messages waiting for delivery once `mu` is released.
    std::vector<outgoing> outbox;
    // Every delivery to the caller's callbacks passes the gate of its login (under mu; each login
    // has its own, so a login started from a callback never reopens the last one's); the logout
    // closes it before the connection stops, so no callback follows the logout's return.
    std::shared_ptr<hl::callback_gate> gate = std::make_shared<hl::callback_gate>();

    // A login's start under way on `starter` (under mu). The device SDK may report the whole
    // login before the start has returned its handle; such a report waits for it.
    bool starting = false;
    std::thread::id starter;
    std::condition_variable started;
    // Locks `mu` for a report of the device SDK, once no start is under way on another thread.
    std::unique_lock<std::mutex> lock_for_report();

    // Device information values (under mu).
    uint64_t device_type() const;
    int device_class() const { return static_cast<int>((device_type() >> 40) & 0xF); }
    int channel_count() const;        // system channel count, else the 8-bit count
    int channel_byte_count() const;   // the 8-bit "ChannelNum"
    int analog_channel_count() const;
    bool alarm_channels_flag() const;
    bool page_control_bit18() const;
    uint32_t dev_u32(size_t off) const;
    uint8_t dev_u8(size_t off) const { return off < dev_info.size() ? dev_info[off] : 0; }

    void queue_alarm(const char* name, std::string text) { outbox.push_back({delivery::alarm, name, std::move(text)}); }
    void queue_status(std::string text) { outbox.push_back({delivery::status, {}, std::move(text)}); }
};

// Delivers the outbox, in order, to the callbacks registered now; called without `mu`.
void flush_outbox(login_context& ctx);

// The channel count clamped to the tables.
inline int table_channels(int n) { return n < 0 ? 0 : n > kMaxChannels ? kMaxChannels : n; }

}  // namespace jtapi
