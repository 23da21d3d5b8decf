// Which events are pushed to phones (page 728).
#pragma once

#include "RecordPage.h"

namespace jtparam {

class WZPushSubscription : public RecordPage {
public:
    WZPushSubscription();
};

}  // namespace jtparam
