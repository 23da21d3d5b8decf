/*
 * Reads single fields out of the stored device information record, holds a report back while a
 * login is starting, and hands queued messages to the caller's callbacks. Messages are queued
 * while `mu` is held and flushed after it is released, since the flush locks `mu` itself and the
 * mutex is not recursive.
 */
#include "login_context.h"

#include "le_bytes.h"

namespace jtapi {

namespace {

// Same order as alarm_value: av_sod is 9 and gives "sod". A value added there without a name here
// leaves a null entry.
const char* const kAlarmKeys[av_count] = {
    "record", "motion", "io", "hdd", "lens cover", "smart", "pir", "lcd", "pid", "sod",
    "smart lcd", "smart sod", "smart pid", "smart pd", "smart fd", "smart cc",
    "sound", "vt", "pvd", "cd", "qd", "lpd", "rsd", "ad",
};

}  // namespace

const char* alarm_key(int value) { return value >= 0 && value < av_count ? kAlarmKeys[value] : ""; }

uint32_t login_context::dev_u32(size_t off) const
{
    return off + 4 <= dev_info.size() ? wznet::load_le32(dev_info.data() + off) : 0;
}

uint64_t login_context::device_type() const { return wznet::load_le64(dev_info.data()); }

int login_context::channel_count() const
{
    const uint32_t sys = dev_u32(724);
    // A zero system count falls back to the byte at 166; the cap keeps the cast from going
    // negative.
    return sys != 0 ? static_cast<int>(std::min<uint32_t>(sys, 0x7FFFFFFF)) : dev_u8(166);
}

int login_context::channel_byte_count() const { return dev_u8(166); }
int login_context::analog_channel_count() const { return dev_u8(245); }
bool login_context::alarm_channels_flag() const { return (dev_u8(247) >> 2) & 1; }
bool login_context::page_control_bit18() const { return (dev_u32(416) >> 18) & 1; }

std::unique_lock<std::mutex> login_context::lock_for_report()
{
    std::unique_lock<std::mutex> lock(mu);
    // The starting thread itself passes, as waiting there would block the very start it waits for.
    started.wait(lock, [this] { return !starting || starter == std::this_thread::get_id(); });
    return lock;
}

void flush_outbox(login_context& ctx)
{
    std::vector<outgoing> out;
    jt_json_callback status = nullptr;
    jt_alarm_callback alarm = nullptr;
    void* user = nullptr;
    std::shared_ptr<hl::callback_gate> gate;
    {
        std::lock_guard<std::mutex> lock(ctx.mu);
        out.swap(ctx.outbox);
        status = ctx.status_callback;
        alarm = ctx.alarm_callback;
        user = ctx.user;
        gate = ctx.gate;
    }
    for (const auto& m : out) {
        // The pass is held through one callback; a closed gate drops the rest of the batch.
        const auto pass = gate->enter();
        if (!pass)
            return;
        if (m.to == delivery::status && status)
            status(m.text.c_str(), user);
        else if (m.to == delivery::alarm && alarm)
            alarm(m.name.c_str(), m.text.c_str(), user);
    }
}

}  // namespace jtapi
