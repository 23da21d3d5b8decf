/*
 * Turns the day-search items the device SDK returns into records that can be looked up again by a
 * 32-bit hash. Raw items are first copied into a fixed size per format, then hashed with the login
 * and channel and kept in a list, with a map from hash to list position. Lookups and size
 * estimates read that list under the cache's own mutex. The per-device state creates caches on
 * demand, and its separate mutex guards the slot table and login, not the cached items.
 */
#include "record_info.h"

#include "../civil_days.h"

#include "JTNet.h"
#include "le_bytes.h"

#include "hl/murmur3.h"

#include <cstring>
#include <new>

namespace jtapi {

using wznet::load_le16;
using wznet::load_le32;
using wznet::store_le32;

// A result of 0 doubles as the format check: callers test it before they use slot_of, which does
// no range check.
size_t detail_size(int format)
{
    switch (format) {
    case 3: return kDetailSize3;
    case 4: return kDetailSize4;
    case 5: return kDetailSize5;
    default: return 0;
    }
}

namespace {

// Formats 3, 4 and 5 land on array positions 0, 1 and 2.
int slot_of(int format) { return format - 3; }

}  // namespace

uint64_t date_time_seconds(const uint8_t* t)
{
    const int64_t days = days_from_civil(load_le16(t), t[2], t[3]);
    // For example, 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000.
    return static_cast<uint64_t>(days * 86400 + int64_t{t[4]} * 3600 + int64_t{t[5]} * 60 + t[6]);
}

// Reads the address and port, so store calls it with the mutex held and after the new login is in
// place.
uint32_t detail_info::index_of(const stored& s) const
{
    // The item, then the login's address in 64 bytes, the channel and the port. A format 5 item
    // is hashed with its text instead of the text's address, so that the same record keeps its
    // index from one search to the next.
    std::vector<uint8_t> key(s.bytes);
    if (key.size() == kDetailSize5)
        std::memset(key.data() + kDetailTextAt, 0, kDetailSize5 - kDetailTextAt);
    const size_t at = key.size();
    key.resize(at + kAddressField + 8, 0);
    // At most 63 bytes are copied into the zeroed field, so a terminating zero remains. For a
    // 76-byte item the address starts at 76, the channel at 140 and the port at 144, making a key
    // of 148 bytes.
    std::memcpy(key.data() + at, address_.data(), std::min(address_.size(), kAddressField - 1));
    store_le32(key.data() + at + kAddressField, static_cast<uint32_t>(channel_));
    store_le32(key.data() + at + kAddressField + 4, static_cast<uint32_t>(port_));
    if (s.text)
        key.insert(key.end(), s.text->begin(), s.text->end());
    return hl::murmur3_x86_32(key.data(), key.size(), kRecordIndexSeed);
}

// An empty list and no list differ: null items or a count of 0 give an empty list, while an
// unknown format, an unusable step or lack of memory gives nothing.
std::optional<std::vector<detail_item>> read_detail_items(int format, const void* items, size_t count)
{
    const size_t S = detail_size(format);
    if (!S)
        return std::nullopt;
    std::vector<detail_item> out;
    if (!items || !count)
        return out;
    try {
        out.reserve(count);
        if (format == 5) {
            const auto* list = static_cast<const JTNetRecordFileInfoEx2*>(items);
            for (size_t i = 0; i < count; ++i) {
                detail_item d;
                d.bytes.assign(S, 0);
                std::memcpy(d.bytes.data(), &list[i].info, sizeof list[i].info);
                // The size word is part of the hashed bytes, so it is set to the cache's own size,
                // whatever the SDK put there.
                store_le32(d.bytes.data(), static_cast<uint32_t>(S));
                if (list[i].record_type_array)
                    d.text = std::string(list[i].record_type_array);
                out.push_back(std::move(d));
            }
            return out;
        }
        const auto* src = static_cast<const uint8_t*>(items);
        const size_t step = load_le32(src);
        // An item size below the size word itself cannot step through the items.
        if (step < 4)
            return std::nullopt;
        for (size_t i = 0; i < count; ++i) {
            detail_item d;
            d.bytes.assign(S, 0);
            // The smaller size bounds the copy. With format 3, a step of 60 copies 56 bytes and
            // drops 4; a step of 40 copies 40 and leaves 16 zero.
            std::memcpy(d.bytes.data(), src + i * step, std::min(step, S));
            store_le32(d.bytes.data(), static_cast<uint32_t>(S));
            out.push_back(std::move(d));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return out;
}

bool detail_info::store(int format, int32_t stream_type, const void* items, size_t count,
                        std::vector<uint32_t>* out, const std::string& address, int32_t port)
{
    auto list = read_detail_items(format, items, count);
    if (!list) {
        // Old items must not remain findable after a failed search, but the login identity is
        // kept.
        reset(false);
        return false;
    }
    return store(format, stream_type, std::move(*list), out, address, port);
}

bool detail_info::store(int format, int32_t stream_type, std::vector<detail_item> items, std::vector<uint32_t>* out,
                        const std::string& address, int32_t port)
{
    const size_t S = detail_size(format);
    std::lock_guard<std::mutex> lock(mu_);
    // The lists of the three formats go, not just the one being stored, so a cache holds one
    // search at a time. This happens before the checks below, so a refused call also leaves it
    // empty.
    for (auto& v : items_)
        v.clear();
    for (auto& m : maps_)
        m.clear();
    count_ = 0;
    stream_type_ = 0;
    // The address must fit its 64-byte key field with a zero: a cut one could name another login.
    if (!S || address.size() >= kAddressField)
        return false;
    // The identity of the current login: a cache emptied by a logout names its channel again.
    address_ = address;
    port_ = port;
    if (items.empty())
        return true;
    auto& list = items_[static_cast<size_t>(slot_of(format))];
    auto& map = maps_[static_cast<size_t>(slot_of(format))];
    try {
        list.reserve(items.size());
        for (auto& s : items) {
            const uint32_t index = index_of(s);
            // The position is taken before the push, so it is that of the item about to be added.
            // With equal indexes emplace keeps the first position; the later item still enters the
            // list and its index still goes to the caller.
            map.emplace(index, list.size());
            list.push_back(std::move(s));
            if (out)
                out->push_back(index);
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        map.clear();
        return false;
    }
    count_ = static_cast<int32_t>(list.size());
    stream_type_ = stream_type;
    return true;
}

// Returns a copy made under the lock, so the record stays valid when a later search replaces the
// items.
std::optional<found_record> detail_info::find(int format, uint32_t index) const
{
    if (!detail_size(format))
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    const auto& map = maps_[static_cast<size_t>(slot_of(format))];
    auto it = map.find(index);
    if (it == map.end())
        return std::nullopt;
    const stored& s = items_[static_cast<size_t>(slot_of(format))][it->second];
    found_record r;
    r.channel = channel_;
    r.stream_type = stream_type_;
    r.format = format;
    r.item = s.bytes;
    if (format == 5)
        r.record_type_array = s.text;
    return r;
}

uint64_t detail_info::estimate_bytes(int format, const uint8_t* begin, const uint8_t* end) const
{
    if (!detail_size(format))
        return 0;
    const uint64_t B = date_time_seconds(begin), E = date_time_seconds(end);
    const float R = static_cast<float>(E - B);
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t total = 0;
    for (const stored& s : items_[static_cast<size_t>(slot_of(format))]) {
        // Within an item the begin time is at byte 4, the end time at 12 and the size in bytes at
        // 24.
        const uint64_t A = date_time_seconds(s.bytes.data() + 4), F = date_time_seconds(s.bytes.data() + 12);
        const float Z = static_cast<float>(load_le32(s.bytes.data() + 24));
        if (E < A || F < B)
            continue;
        // An item of no duration that meets the range lies inside it: its whole size, rather
        // than a division by zero.
        if (F == A) {
            total += load_le32(s.bytes.data() + 24);
            continue;
        }
        const float span = static_cast<float>(F - A);
        // The size is shared out by time. An item from 10:00 to 11:00 of 3600000 bytes against a
        // range of 10:30 to 12:00 overlaps for 1800 of 3600 seconds and counts 1800000. An item
        // strictly inside the range matches none of the cases and keeps 1.0.
        float ratio = 1.0f;
        if (A <= B && F <= E)
            ratio = static_cast<float>(F - B) / span;
        else if (A >= B && F >= E)
            ratio = static_cast<float>(E - A) / span;
        else if (A <= B && F >= E)
            ratio = R / span;
        total += static_cast<uint64_t>(Z * ratio);
    }
    return total;
}

void detail_info::reset(bool clear_identity)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& v : items_)
        v.clear();
    for (auto& m : maps_)
        m.clear();
    count_ = 0;
    stream_type_ = 0;
    if (clear_identity) {
        address_.clear();
        port_ = 0;
    }
}

void record_search_state::set_login(const std::string& address, int32_t port)
{
    std::lock_guard<std::mutex> lock(mu_);
    address_ = address;
    port_ = port;
}

std::shared_ptr<detail_info> record_search_state::slot(int64_t channel)
{
    if (channel < 0 || channel >= kMaxRecordChannels)
        return nullptr;
    // Creation happens under the lock, so two threads asking for a new channel get the same cache.
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = slots_[static_cast<size_t>(channel)];
    if (!s)
        s = std::make_shared<detail_info>(static_cast<int>(channel));
    return s;
}

std::shared_ptr<detail_info> record_search_state::existing(int64_t channel) const
{
    if (channel < 0 || channel >= kMaxRecordChannels)
        return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[static_cast<size_t>(channel)];
}

std::string record_search_state::address() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return address_;
}

int32_t record_search_state::port() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return port_;
}

void record_search_state::reset_all()
{
    std::array<std::shared_ptr<detail_info>, kMaxRecordChannels> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The pointers are copied so that the caches are emptied without holding this mutex while
        // waiting for theirs. The slots themselves stay, so a cache handed out earlier is still
        // the channel's cache after the next login.
        all = slots_;
        address_.clear();
        port_ = 0;
    }
    for (auto& s : all)
        if (s)
            s->reset(true);
}

}  // namespace jtapi
