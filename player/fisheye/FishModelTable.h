// The layouts: how many views of each display model every combination type has, and the mount
// mode each type belongs to.
#pragma once

#include "fish_types.h"

#include <array>
#include <cstdint>

namespace fisheye {
using ModelTable = std::array<std::array<uint8_t, kModels>, kCombTypes>;
}

void fishCreateModelTable(fisheye::ModelTable& table);
// Number of views of a type; 0 outside 0 to 40.
int fishGetChn(int type);
// Mount mode 0 to 3 of a type; 4 (with a message) for anything else.
uint32_t fishCombType2MountMode(int type);
