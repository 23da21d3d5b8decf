#pragma once

#include "JTNet.h"

// The two search methods that live in other modules: the device SDK's UDP broadcast search and
// the ONVIF WS-Discovery search. Each entry returns false (or null) while its module cannot run
// the search yet, so the search page can say the method is unavailable instead of waiting for
// an end that never comes.
namespace SearchMethods {

// Starts the SDK search; false when the method is unavailable.
bool startSdkSearch(const JTNetSearchDevParam* param);
// Starts the ONVIF search and returns its handle; null when it cannot start or is unavailable.
void* startOnvifSearch(JTNetSearchDevParam* param);
// Stops an ONVIF search and clears the handle; a null handle is ignored.
void stopOnvifSearch(void** handle);

}  // namespace SearchMethods
