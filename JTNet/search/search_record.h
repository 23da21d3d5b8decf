// Wire records of the UDP search and the broadcast network modify (port 9333).
#pragma once

#include "JTNet.h"
#include "msg_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace wznet {

constexpr uint16_t kSearchPort = 9333;
constexpr size_t kSearchBodySize = 744;

// Message type of a search request for a search type (-1..16; anything else gives 11).
uint16_t search_main_type(int search_type);

// The 744-byte search body: local time-zone offset and the local date and time of `now`.
std::array<uint8_t, kSearchBodySize> build_search_body(time_t now);

// Copies at most 452 bytes of a reply body into a zeroed record.
SearchDevRsp decode_search_reply(const uint8_t* body, size_t len);

// The MAC text of a record up to its NUL: the key by which a search reports each device once.
std::string mac_key(const SearchDevRsp& rsp);

// Layout conversions of the modify record.
JTNetNewDevInfo modify_record_to_old(const JTNetNewDevInfoEx& in);
JTNetNewDevInfoEx modify_record_from_old(const JTNetNewDevInfo& in);

// The records travel as they are laid out in memory, which is their little-endian wire form.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "search records are little-endian");

}  // namespace wznet
