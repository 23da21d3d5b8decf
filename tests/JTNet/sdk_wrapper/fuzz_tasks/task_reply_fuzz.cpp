// Fuzzes the device tasks' readers of what a device sends: the thumbnail delete reply (element
// length, count and records from the device) and the record items of a day search as the cache
// stores them, looks them up and estimates a range over them. The first byte picks the reader.
#include "JTNet.h"
#include "le_bytes.h"
#include "record_info.h"
#include "thumbnail_delete_reply.h"

#include <cstring>
#include <vector>

namespace {

volatile uint32_t g_sink;

void delete_reply(const uint8_t* data, size_t size)
{
    const auto elements = jtapi::decode_delete_reply(data, size);
    if (!elements)
        return;
    uint32_t x = 0;
    for (const auto& e : *elements)
        x ^= e.result ^ e.record[0] ^ e.record[jtapi::kThumbRecordSize - 1];
    g_sink = x;
}

void record_items(uint8_t pick, const uint8_t* data, size_t size)
{
    const int format = 3 + pick % 3;
    std::vector<uint8_t> items(data, data + size);
    size_t count = 0;
    if (format == 5) {
        // The SDK's records of this form, their type list texts inside the input.
        std::vector<JTNetRecordFileInfoEx2> list(size / jtapi::kDetailSize4 + 1);
        std::vector<std::string> texts;
        texts.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            std::memset(&list[i], 0, sizeof list[i]);
            const size_t at = i * jtapi::kDetailSize4;
            std::memcpy(&list[i].info, data + at, std::min(jtapi::kDetailSize4, size - at));
            texts.emplace_back(reinterpret_cast<const char*>(data + at), std::min<size_t>(size - at, 12));
            list[i].record_type_array = i % 2 ? texts.back().c_str() : nullptr;
        }
        jtapi::detail_info cache(1);
        std::vector<uint32_t> indexes;
        if (cache.store(5, 0, list.data(), list.size(), &indexes, "192.0.2.1", 80))
            for (uint32_t i : indexes)
                (void)cache.find(5, i);
        return;
    }
    // Items step by the first item's own size word: as many as the input holds at that step.
    const size_t step = size >= 4 ? wznet::load_le32(data) : 0;
    if (step >= 4)
        count = size / step;
    jtapi::detail_info cache(2);
    std::vector<uint32_t> indexes;
    if (!count || !cache.store(format, 1, items.data(), count, &indexes, "192.0.2.1", 80))
        return;
    for (uint32_t i : indexes)
        (void)cache.find(format, i);
    uint8_t b[8] = {0xE8, 0x07, 1, 1}, e[8] = {0xE9, 0x07, 12, 31, 23, 59, 59};
    g_sink = static_cast<uint32_t>(cache.estimate_bytes(format, b, e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    if (pick & 0x80)
        delete_reply(data, size);
    else
        record_items(pick, data, size);
    return 0;
}
