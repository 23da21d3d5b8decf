// The device's reply to a thumbnail delete (message 426): elements of a length the reply itself
// gives, each with the device's result and the record it names. Read with every length checked,
// as it comes off the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace jtapi {

constexpr size_t kThumbRecordSize = 76;
constexpr size_t kDeleteElementSize = 148;
constexpr size_t kDeleteRecordAt = 72;
constexpr size_t kThumbInfoRecordAt = 64;   // the record detail inside the worker's report info
constexpr size_t kMaxDeleteElements = 4096;

using thumb_record = std::array<uint8_t, kThumbRecordSize>;

// One element of a delete reply: the device's result and the record it names.
struct delete_result {
    uint32_t result;
    thumb_record record;
};
// The elements of a delete reply; nothing when the element length the reply gives cannot hold an
// element's fields, exceeds the reply, or makes more elements than the cap.
std::optional<std::vector<delete_result>> decode_delete_reply(const uint8_t* data, size_t length);

}  // namespace jtapi
