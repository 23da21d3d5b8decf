#include "thumbnail_delete_reply.h"

#include "le_bytes.h"

#include <cstring>

namespace jtapi {

using wznet::load_le32;

std::optional<std::vector<delete_result>> decode_delete_reply(const uint8_t* data, size_t length)
{
    if (!data || length < 4)
        return std::nullopt;
    const size_t element = load_le32(data);
    // The element length comes from the device: it must hold the result and the record, fit the
    // reply, and not make more elements than any request asks about.
    if (element < kDeleteElementSize || element > length || length / element > kMaxDeleteElements)
        return std::nullopt;
    std::vector<delete_result> out(length / element);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* e = data + i * element;
        out[i].result = load_le32(e + 4);
        std::memcpy(out[i].record.data(), e + kDeleteRecordAt, kThumbRecordSize);
    }
    return out;
}

}  // namespace jtapi
