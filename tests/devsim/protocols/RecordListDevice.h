// The device side of record search on a MediaSessionDevice: a catalogue of records on any number
// of channels, answered as the days of a month with recordings (for the channels of the request's
// 256-bit set) or as the records of one channel that meet a time range, in 56-byte (main 111) or
// 76-byte (main 112) items. The times are UTC seconds, as the device's clock counts them.
#pragma once

#include "MediaSessionDevice.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace devsim {

struct RecordEntry {
    uint32_t channel = 0;
    uint64_t begin_s = 0;
    uint64_t end_s = 0;
    uint32_t type = 1;
    uint32_t size = 0;
    uint32_t type_ex[4] = {};
    int32_t record_id = 0;
    bool lock = false;
};

struct RecordListConfig {
    std::vector<RecordEntry> catalogue;
    uint16_t refuse_ack = 0;  // every search answered with this code and no items
};

struct RecordQuery {
    uint16_t main, sub;
    std::vector<uint8_t> body;
};

class RecordListDevice : public std::enable_shared_from_this<RecordListDevice> {
public:
    explicit RecordListDevice(RecordListConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    std::vector<RecordQuery> queries() const;

    // The wire item of an entry: 56 bytes (`extended` false) or 76.
    static std::vector<uint8_t> item_of(const RecordEntry& e, bool extended);
    // The 8-byte wire time of UTC seconds, and back.
    static void put_time(uint8_t* out, uint64_t seconds, uint8_t extra = 0);
    static uint64_t seconds_of(const uint8_t* t);

private:
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    RecordListConfig cfg_;
    mutable std::mutex mu_;
    std::vector<RecordQuery> queries_;
};

}  // namespace devsim
