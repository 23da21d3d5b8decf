// Request fields the device tasks read alike, and the player's block of callbacks.
#pragma once

#include "JTNet.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace jtapi {

// "main stream", "sub stream", "mobile stream", "fourth stream": the device's stream code.
inline int stream_type_code(const std::string& s)
{
    if (s == "main stream")
        return 0;
    if (s == "sub stream")
        return 1;
    if (s == "mobile stream")
        return 2;
    if (s == "fourth stream")
        return 6;
    return 0;
}

// "YYYY-MM-DD hh:mm:ss" into a record time; fields the text lacks stay 0.
inline void read_time(JTNetRecordTime& t, const std::string& text)
{
    int v[6] = {};
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    t.year = static_cast<uint16_t>(v[0]);
    t.month = static_cast<uint8_t>(v[1]);
    t.day = static_cast<uint8_t>(v[2]);
    t.hour = static_cast<uint8_t>(v[3]);
    t.minute = static_cast<uint8_t>(v[4]);
    t.second = static_cast<uint8_t>(v[5]);
    t.extra = 0;
}

// The player's 2,024-byte callback block: the caller's pointer, then the callback slots.
struct many_callbacks {
    void* user;
    void* callbacks[4];
    uint8_t rest[2024 - 5 * sizeof(void*)];
};

}  // namespace jtapi
