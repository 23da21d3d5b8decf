// The 36 OSD texts of a renderer with their in-use flags.
#pragma once

#include "render/RenderTypes.h"

#include <array>

namespace jtplay {

class OsdTable {
public:
    OsdTable();

    int32_t Set(int32_t index, const __osd_info_t& info);  // 0, or -1 for an index out of range
    int32_t Remove(int32_t index);                         // clears the flag; the record stays
    void GetAll(__osd_info_t* infos, bool* flags) const;   // room for 36 of each
    bool AnyInUse() const;

    const __osd_info_t& Slot(int32_t index) const { return slots_[size_t(index)]; }
    bool InUse(int32_t index) const { return in_use_[size_t(index)]; }

private:
    std::array<bool, kOsdSlots> in_use_{};
    std::array<__osd_info_t, kOsdSlots> slots_{};
};

}  // namespace jtplay
