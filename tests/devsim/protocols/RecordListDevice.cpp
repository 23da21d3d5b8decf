/*
 * Answers record searches from a fixed catalogue, as packed little-endian items. attach()
 * registers one handler for both query mains; it stores each request for queries(), reads the time
 * range and sends either the days that have records or the matching records themselves. The mutex
 * guards only the stored queries, because cfg_ does not change after construction.
 */
#include "RecordListDevice.h"

#include "le_bytes.h"
#include "msg_types.h"

#include <cstring>
#include <ctime>
#include <set>

namespace devsim {

using wznet::load_le16;
using wznet::load_le32;
using wznet::store_le16;
using wznet::store_le32;

namespace {

// Bodies shorter than this are not parsed, which keeps the reads below, up to offset 52, inside
// the request.
constexpr size_t kQueryBlock = 152;

}  // namespace

// Layout: year in two bytes, then month, day, hour, minute, second and `extra`. 86400 becomes B2
// 07 01 02 00 00 00, that is 1970-01-02 at midnight.
void RecordListDevice::put_time(uint8_t* out, uint64_t seconds, uint8_t extra)
{
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    store_le16(out, static_cast<uint16_t>(tm.tm_year + 1900));
    out[2] = static_cast<uint8_t>(tm.tm_mon + 1);
    out[3] = static_cast<uint8_t>(tm.tm_mday);
    out[4] = static_cast<uint8_t>(tm.tm_hour);
    out[5] = static_cast<uint8_t>(tm.tm_min);
    out[6] = static_cast<uint8_t>(tm.tm_sec);
    out[7] = extra;
}

// timegm reads the fields as UTC, so the machine's time zone plays no part. Byte 7 is ignored.
uint64_t RecordListDevice::seconds_of(const uint8_t* t)
{
    std::tm tm{};
    tm.tm_year = load_le16(t) - 1900;
    tm.tm_mon = t[2] - 1;
    tm.tm_mday = t[3];
    tm.tm_hour = t[4];
    tm.tm_min = t[5];
    tm.tm_sec = t[6];
    return static_cast<uint64_t>(timegm(&tm));
}

std::vector<uint8_t> RecordListDevice::item_of(const RecordEntry& e, bool extended)
{
    std::vector<uint8_t> v(extended ? 76 : 56, 0);
    store_le32(v.data(), static_cast<uint32_t>(v.size()));
    put_time(v.data() + 4, e.begin_s);
    put_time(v.data() + 12, e.end_s);
    store_le32(v.data() + 20, e.type);
    store_le32(v.data() + 24, e.size);
    // The forms agree up to offset 28. There the long one puts record_id and moves type_ex to 48;
    // the short one puts type_ex there at once. Unset bytes stay zero.
    const size_t ex = extended ? 48 : 28;
    for (int i = 0; i < 4; ++i)
        store_le32(v.data() + ex + 4 * i, e.type_ex[i]);
    if (extended) {
        store_le32(v.data() + 28, static_cast<uint32_t>(e.record_id));
        v[72] = e.lock;
    } else {
        v[52] = e.lock;
    }
    return v;
}

void RecordListDevice::attach(MediaSessionDevice& dev)
{
    // The handlers hold this pointer, so the object lives as long as they do; it must already be
    // owned by a shared_ptr.
    auto self = shared_from_this();
    auto h = [self](const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& head, const uint8_t* b, size_t n) {
        return self->on_message(link, head, b, n);
    };
    dev.set_handler(wznet::kMainRecordQuery, h);
    dev.set_handler(wznet::kMainRecordQueryNew, h);
}

std::vector<RecordQuery> RecordListDevice::queries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
}

bool RecordListDevice::on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b,
                                  size_t n)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before any check, so queries() also shows short and refused requests.
        queries_.push_back({h.main, h.sub, std::vector<uint8_t>(b, b + n)});
    }
    if (n < kQueryBlock)
        return link->send_msg(h, wznet::kAckOk, {});
    if (cfg_.refuse_ack)
        return link->send_msg(h, cfg_.refuse_ack, {});
    const uint64_t from = seconds_of(b + 4), to = seconds_of(b + 12);
    std::vector<uint8_t> body;
    if (h.sub == wznet::kSubRecordDays) {
        // The first mask word sits at offset 0, where the other search has its channel; the
        // remaining seven start at offset 24. Channel 37 is bit 5 of word 1, read from offset 24.
        uint32_t mask[8] = {load_le32(b)};
        for (int i = 1; i < 8; ++i)
            mask[i] = load_le32(b + 24 + 4 * (i - 1));
        // The set merges records of the same day and sorts the days. A record counts only for the
        // day it begins on: a begin at 90000 gives 86400.
        std::set<uint64_t> days;  // midnight seconds of each day with a record
        for (const auto& e : cfg_.catalogue)
            if (e.channel < 256 && (mask[e.channel / 32] >> (e.channel % 32) & 1) && e.begin_s >= from && e.begin_s <= to)
                days.insert(e.begin_s - e.begin_s % 86400);
        for (uint64_t d : days) {
            uint8_t item[12] = {};
            store_le32(item, 12);
            put_time(item + 4, d, 1);
            body.insert(body.end(), item, item + 12);
        }
    } else {
        const uint32_t channel = load_le32(b);
        for (const auto& e : cfg_.catalogue) {
            // Keeps records that touch the range, both ends included: for 100 to 200, a record
            // from 50 to 100 is listed and one beginning at 201 is not.
            if (e.channel != channel || e.end_s < from || e.begin_s > to)
                continue;
            const auto item = item_of(e, h.main == wznet::kMainRecordQueryNew);
            body.insert(body.end(), item.begin(), item.end());
        }
    }
    return link->send_msg(h, wznet::kAckOk, body);
}

}  // namespace devsim
