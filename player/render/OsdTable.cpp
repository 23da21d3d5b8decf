/*
 * Holds on-screen text records by index, each paired with an in-use flag that decides whether the
 * record counts. Setting writes both, while removing touches only the flag, so a reader must check
 * the flag before using a record.
 */
#include "render/OsdTable.h"

#include <algorithm>
#include <cstring>

namespace jtplay {

OsdTable::OsdTable() { std::memset(slots_.data(), 0, sizeof(slots_)); }

int32_t OsdTable::Set(int32_t index, const __osd_info_t& info) {
    if (index < 0 || index >= kOsdSlots)
        return -1;
    slots_[size_t(index)] = info;
    // The application's strings may lack their NUL; the views read them as C strings.
    slots_[size_t(index)].font_name[sizeof(info.font_name) - 1] = '\0';
    slots_[size_t(index)].text[sizeof(info.text) - 1] = '\0';
    in_use_[size_t(index)] = true;
    return 0;
}

int32_t OsdTable::Remove(int32_t index) {
    if (index < 0 || index >= kOsdSlots)
        return -1;
    in_use_[size_t(index)] = false;
    return 0;
}

// Either pointer may be null to skip that half; removed records are copied too, with their flag
// false.
void OsdTable::GetAll(__osd_info_t* infos, bool* flags) const {
    if (infos)
        std::copy(slots_.begin(), slots_.end(), infos);
    if (flags)
        std::copy(in_use_.begin(), in_use_.end(), flags);
}

bool OsdTable::AnyInUse() const {
    return std::any_of(in_use_.begin(), in_use_.end(), [](bool b) { return b; });
}

}  // namespace jtplay
