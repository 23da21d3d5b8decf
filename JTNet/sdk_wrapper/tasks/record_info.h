// The per-channel record-search cache of a device object: the items of the last day search of
// each channel, each under its 32-bit record index, for downloads and thumbnails to name them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jtapi {

// Detail formats of a day search and their item sizes: 3 (56 bytes), 4 (76), 5 (76 and a pointer
// to the item's record type array text).
constexpr size_t kDetailSize3 = 56;
constexpr size_t kDetailSize4 = 76;
constexpr size_t kDetailSize5 = 84;
constexpr size_t kDetailTextAt = 76;  // format 5: where the text pointer sits
constexpr int kMaxRecordChannels = 256;
constexpr size_t kAddressField = 64;
constexpr uint32_t kRecordIndexSeed = 0x6D465A57u;  // "WZFm" as a little-endian word

size_t detail_size(int format);  // 0 for a format that is not 3, 4 or 5

// Seconds from 1970-01-01 00:00:00 of an 8-byte date and time (uint16 year, then month, day,
// hour, minute, second), in the proleptic Gregorian calendar without a time zone.
uint64_t date_time_seconds(const uint8_t* t);

// One day-search item as the cache keeps it: the format's size (format 5: its pointer bytes
// zero) and, for format 5, the record type list text.
struct detail_item {
    std::vector<uint8_t> bytes;
    std::optional<std::string> text;
};

// The items the device SDK hands over: formats 3 and 4 step by the first item's size word, each
// copied into the format's size (zero-filled, size word set); format 5 items are the SDK's
// JTNetRecordFileInfoEx2 records. Nothing when the size word cannot step (below 4).
std::optional<std::vector<detail_item>> read_detail_items(int format, const void* items, size_t count);

// One record found in a cache: what a download or a thumbnail fetch needs of it.
struct found_record {
    int32_t channel = 0;
    int32_t stream_type = 0;
    int format = 0;
    std::vector<uint8_t> item;   // the format's size; format 5: its pointer bytes are zero
    std::optional<std::string> record_type_array;  // format 5 only
};

class detail_info {
public:
    explicit detail_info(int channel) : channel_(channel) {}

    // Replaces the content by `count` items of `format` as the device SDK hands them (the first
    // item's size word is the step between items) and appends their record indexes to `out`.
    // No items leaves the cache empty. False only when the copy cannot be made.
    bool store(int format, int32_t stream_type, const void* items, size_t count, std::vector<uint32_t>* out,
               const std::string& address, int32_t port);
    bool store(int format, int32_t stream_type, std::vector<detail_item> items, std::vector<uint32_t>* out,
               const std::string& address, int32_t port);
    std::optional<found_record> find(int format, uint32_t index) const;
    // The expected bytes of the stored items of `format` that meet [begin, end].
    uint64_t estimate_bytes(int format, const uint8_t* begin, const uint8_t* end) const;
    void reset(bool clear_identity);

private:
    using stored = detail_item;
    uint32_t index_of(const stored& s) const;

    mutable std::mutex mu_;
    std::string address_;
    int32_t port_ = 0;
    int32_t channel_;
    int32_t count_ = 0;
    int32_t stream_type_ = 0;
    std::array<std::vector<stored>, 3> items_;
    std::array<std::map<uint32_t, size_t>, 3> maps_;  // record index -> first item with it
};

// The 256 per-channel caches of a device object and the address and port of its login.
class record_search_state {
public:
    void set_login(const std::string& address, int32_t port);
    // The channel's cache, created on first use; null for a channel outside 0..255.
    std::shared_ptr<detail_info> slot(int64_t channel);
    // The channel's cache when it exists.
    std::shared_ptr<detail_info> existing(int64_t channel) const;
    std::string address() const;
    int32_t port() const;
    // Logout: every cache emptied and its identity cleared; the login's address and port too.
    void reset_all();

private:
    mutable std::mutex mu_;
    std::array<std::shared_ptr<detail_info>, kMaxRecordChannels> slots_;
    std::string address_;
    int32_t port_ = 0;
};

}  // namespace jtapi
