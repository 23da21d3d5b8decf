// The system-information family of pages: their ids and record sizes, and the 700-byte
// system-information record's layout, checked once for every page that reads it.
#pragma once

#include "param_records.h"

#include <cstddef>
#include <cstdint>

namespace jtparam {

constexpr uint32_t kPageInfo = 502, kPageInfoEx = 803, kPageDropbox = 828, kPagePush = 596, kPageLiveCh = 820,
                   kPageVideo = 508;
constexpr uint32_t kSysInfoSize = 700, kInfoExSize = 208, kDropboxSize = 776, kPushSize = 1824, kLiveChSize = 1248,
                   kVideoSize = 96;
constexpr size_t kP2pUid = 340;
static_assert(sizeof(::CSysInfBase) == kSysInfoSize, "system information layout");
static_assert(offsetof(::CSysInfBase, IpAddr) == 225 && offsetof(::CSysInfBase, SerialNumberEX) == 517,
              "system information offsets");

}  // namespace jtparam
