// E-mail notification settings with 36-byte texts (page 514).
#pragma once

#include "RecordPage.h"

namespace jtparam {

class NetEmail : public RecordPage {
public:
    NetEmail();
    // The e-mail record's fields: texts of `width` bytes from `base`, then the numbers.
    static layout fields(uint32_t base, uint16_t width);
};

}  // namespace jtparam
