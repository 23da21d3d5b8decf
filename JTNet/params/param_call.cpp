/*
 * Runs the queries and saves of device parameter pages through the SDK, and keeps the per-page
 * state that callers lock and reuse between calls. A call copies the device's connection and login
 * bytes once, when it is built, and works from that snapshot. List queries pass a collector on the
 * stack as the SDK's user pointer; the callbacks copy each block into vectors the caller owns.
 * Without a connection a query or save returns 0, the failure result.
 */
#include "param_call.h"

#include "CWZDevice.h"
#include "JTNet.h"
#include "le_bytes.h"
#include "msg_types.h"

#include <cstring>

namespace jtparam {

namespace {

// A u32 size followed by a 32-byte mask with one bit for each of 256 channels.
constexpr uint32_t kConditionSize = 36;

struct collector {
    uint32_t size = 0;
    record_list* out = nullptr;
    record* head = nullptr;
    uint32_t head_size = 0;
    bool overflow = false;
};

// The callback gets no length, so `size` must equal the element length given in the request.
// Records past the limit are dropped and only flagged; run_query then discards the whole list.
void on_record(const void* rec, void* user)
{
    auto* c = static_cast<collector*>(user);
    if (c->out->size() >= kMaxRecords) {
        c->overflow = true;
        return;
    }
    const auto* p = static_cast<const uint8_t*>(rec);
    c->out->emplace_back(p, p + c->size);
}

void on_head(const void* blk, void* user)
{
    auto* c = static_cast<collector*>(user);
    const auto* p = static_cast<const uint8_t*>(blk);
    c->head->assign(p, p + c->head_size);
}

}  // namespace

// `refused`, `count`, `flag` and `busy` keep their values; an exchange may still be running on
// `busy`.
void page_state::forget()
{
    queried = false;
    list.clear();
    list2.clear();
    head.clear();
    own.clear();
}

// `mu_` guards only the map; the caller locks the slot's own mutex before touching its state.
// Shared ownership keeps a slot alive for a call that still holds it when clear() empties the map.
std::shared_ptr<device_pages::slot> device_pages::get(int page)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = slots_[page];
    if (!s)
        s = std::make_shared<slot>();
    return s;
}

void device_pages::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    slots_.clear();
}

// `state` is kept by reference and must outlive the call. The body uses `device_` because `device`
// has been moved from.
param_call::param_call(std::shared_ptr<CWZDevice> device, page_state& state) : device_(std::move(device)), state_(state)
{
    auto& ctx = device_->context();
    std::lock_guard<std::mutex> lock(ctx.mu);
    conn_ = ctx.connection;
    info_ = ctx.dev_info;
}

uint32_t param_call::info_u32(size_t off) const
{
    return off + 4 <= info_.size() ? wznet::load_le32(info_.data() + off) : 0;
}

// This is the low half of byte 5: 0x23 there gives 3.
int param_call::device_type() const { return static_cast<int>((wznet::load_le64(info_.data()) >> 40) & 0xF); }

std::array<uint8_t, kStatusSize> param_call::channel_status(int channel) const
{
    // Zeroed first, so whatever the device call leaves unwritten reads as 0.
    jtapi::RemoteChnStatusRpt rpt{};
    device_->get_channel_status_rpt(channel, &rpt);
    std::array<uint8_t, kStatusSize> out{};
    std::memcpy(out.data(), rpt.bytes, out.size());
    return out;
}

int param_call::query(uint32_t page, int channel, uint32_t size, bool defaults, record_list& out, record* head,
                      uint32_t head_size) const
{
    out.clear();
    if (!conn_ || size < 4)
        return 0;
    uint8_t cond[kConditionSize];
    std::memset(cond, 0, sizeof cond);
    wznet::store_le32(cond, kConditionSize);
    if (channel < 0)
        std::memset(cond + 4, 0xFF, 32);
    else if (channel < 256)
        cond[4 + channel / 8] = static_cast<uint8_t>(1u << (channel % 8));
    else
        return 0;
    return run_query(page, cond, size, defaults, out, head, head_size);
}

int param_call::query_uncond(uint32_t page, uint32_t size, bool defaults, record_list& out, record* head,
                             uint32_t head_size) const
{
    out.clear();
    if (!conn_ || size < 4)
        return 0;
    return run_query(page, nullptr, size, defaults, out, head, head_size);
}

int param_call::run_query(uint32_t page, const uint8_t* condition, uint32_t size, bool defaults, record_list& out,
                          record* head, uint32_t head_size) const
{
    // The collector lives in this frame, so the callbacks must finish before the SDK call returns.
    collector c;
    c.size = size;
    c.out = &out;
    c.head = head;
    c.head_size = head_size;
    JTNetQueryParamParam q;
    std::memset(&q, 0, sizeof q);
    q.param_type = page;
    q.request = condition;
    if (head && head_size) {
        // If no head block arrives, the caller gets zeros of the full length.
        head->assign(head_size, 0);
        q.param_length = head_size;
        q.param_callback = &on_head;
    }
    q.list_element_length = size;
    q.list_callback = &on_record;
    q.user = &c;
    const int r = defaults ? JTNetQueryDefaultParam(conn_, &q, wznet::kMainParamQueryDefault) : JTNetQueryParam(conn_, &q);
    // A truncated list is never handed out, even when the SDK reports success.
    if (c.overflow) {
        out.clear();
        return 0;
    }
    return r;
}

int param_call::query_record(uint32_t page, uint32_t size, bool defaults, record& out) const
{
    out.assign(size, 0);
    if (!conn_ || size < 4)
        return 0;
    wznet::store_le32(out.data(), size);
    JTNetQueryParamParamEx q;
    std::memset(&q, 0, sizeof q);
    q.param_type = page;
    q.dest = out.data();
    q.param_length = size;
    const int r = defaults ? JTNetQueryDefaultParamEx(conn_, &q, wznet::kMainParamQueryDefault) : JTNetQueryParamEx(conn_, &q);
    // What a failed or refused query left is not the device's record.
    if (r == 0 || r == 2)
        out.assign(size, 0);
    return r;
}

int param_call::query_head(uint32_t page, const record& condition, uint32_t head_size, record& head) const
{
    head.assign(head_size, 0);
    if (!conn_ || condition.size() < 4)
        return 0;
    // No list callback is set here, so this list stays empty.
    record_list none;
    collector c;
    c.out = &none;
    c.head = &head;
    c.head_size = head_size;
    JTNetQueryParamParam q;
    std::memset(&q, 0, sizeof q);
    q.param_type = page;
    q.request = condition.data();
    q.param_length = head_size;
    q.param_callback = &on_head;
    q.user = &c;
    return JTNetQueryParam(conn_, &q);
}

int param_call::set(uint32_t page, const record* head, const record_list& list) const
{
    if (!conn_)
        return 0;
    // The SDK sends equal elements from one block.
    record joined;
    // Two 100-byte records become one 200-byte block with a count of 2; only the count is passed,
    // so the records must be equally long.
    for (const auto& r : list)
        joined.insert(joined.end(), r.begin(), r.end());
    JTNetSetParamParam s;
    std::memset(&s, 0, sizeof s);
    s.param_type = page;
    s.param = head && !head->empty() ? head->data() : nullptr;
    s.list = joined.empty() ? nullptr : joined.data();
    s.list_count = static_cast<uint32_t>(list.size());
    // Nothing to send is not a save.
    if (!s.param && !s.list)
        return 0;
    return JTNetSetParam(conn_, &s);
}

int param_call::set_one(uint32_t page, const record& rec) const
{
    if (!conn_ || rec.size() < 4)
        return 0;
    JTNetSetParamParam s;
    std::memset(&s, 0, sizeof s);
    s.param_type = page;
    s.param = rec.data();
    return JTNetSetParam(conn_, &s);
}

// `got` must hold at least 8 bytes. A selector of 5 replaces records 0 and 2; the bound of 32
// keeps the shift within the u32.
void spread_by_selector(const record& got, record_list& list)
{
    const uint32_t sel = wznet::load_le32(got.data() + 4);
    for (size_t i = 0; i < list.size() && i < 32; ++i)
        if (sel & (1u << i))
            list[i] = got;
}

// Channel 40 gives 0xFFFF0028: the channel in the low half, ones above. `channel` must not be
// negative.
uint32_t channel_selector(int channel) { return channel < 32 ? 1u << channel : static_cast<uint32_t>(channel - 65536); }

std::optional<int> alarm_outputs(const param_call& call)
{
    constexpr size_t kAlarmOutCount = 169;
    constexpr int kMaxAlarmOutputs = 16;
    const int n = call.info_u8(kAlarmOutCount);
    // 16 is still accepted; a count of 0 is a valid answer, distinct from nothing.
    if (n > kMaxAlarmOutputs)
        return std::nullopt;
    return n;
}

}  // namespace jtparam
