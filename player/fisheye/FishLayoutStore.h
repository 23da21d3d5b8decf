// The overlay view's fish-eye layout store: "fisheye_param.txt" in the player's more-info folder,
// one JSON object whose members (device id "_" channel) hold a 3344-byte attribute record in
// standard base64. Shared by every view of the process under the player settings' mutex.
#pragma once

#include "fish_types.h"

#include <optional>
#include <string>

class FishLayoutStore {
public:
    // The stored record of a key; none for an empty device id, a missing or malformed file or
    // record, or a record of type 41. The file is read once, on first use.
    static std::optional<jtFISHEYE_ATTR_S> Lookup(const std::string& device_id, uint32_t channel);
    // Stores the record under its key and rewrites the file; false when the file could not be
    // replaced (it keeps what it held; the record stays in memory and goes with the next save).
    static bool Save(const std::string& device_id, uint32_t channel, const jtFISHEYE_ATTR_S& rec);

    static std::string Key(const std::string& device_id, uint32_t channel);
    static std::string Encode(const jtFISHEYE_ATTR_S& rec);
    // Decodes up to the first "=" or character outside the alphabet; at most 3344 bytes, the rest
    // zero. None when the record does not hold together (see Valid).
    static std::optional<jtFISHEYE_ATTR_S> Decode(const std::string& text);
    // A record whose view count, selected, current and overview views, models and move views fit
    // its layout's nine views.
    static bool Valid(const jtFISHEYE_ATTR_S& rec);
    // Forgets what was read (tests; the file is read again at the next look-up).
    static void Reset();
};
