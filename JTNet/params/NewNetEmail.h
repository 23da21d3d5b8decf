// E-mail notification settings with 128-byte texts, a stream type and three receive-password
// switches (page 813).
#pragma once

#include "RecordPage.h"

namespace jtparam {

class NewNetEmail : public RecordPage {
public:
    NewNetEmail();
};

}  // namespace jtparam
