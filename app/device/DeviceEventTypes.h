// Numbers of the custom events that cross from worker and callback threads to the GUI thread.
#pragma once

#include <QEvent>

namespace DeviceEventType {
enum : int {
    Connect = 1000,             // QConnectEvent: connection result
    Upgrade = 1001,             // QUpgradeEvent: single upgrade progress and end
    SearchFinished = 1002,
    WorkListEmpty = 1003,
    WorkListEmpty2 = 1004,
    LanguageChanged = 1005,
    PageWorkDone1006 = 1006,
    PageWorkDone1008 = 1008,
    PageWorkDone1010 = 1010,
    PageWorkDone1014 = 1014,
    ProtocolChanged = 1017,
    PageWorkDone1018 = 1018,
    AutoRefresh = 1019,
    MultiActivate = 1022,       // QMultiEvent: initialise page's activation result
    MultiUpdate = 1023,         // QMultiEvent: network update result
    AutoUpgrade = 1024,         // QUpgradeEvent: batch upgrade step
    AutoUpgradeSearch = 1025,   // QUpgradeEvent: batch re-find
    AutoMultiActivate = 1027,   // QMultiEvent: batch activation result
};
}  // namespace DeviceEventType
