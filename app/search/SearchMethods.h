#pragma once

#include "JTNet.h"

// The search page's three search methods behind one table of entry points: the multicast
// discovery search, the device SDK's UDP broadcast search and the ONVIF WS-Discovery search.
// Tests replace the entries to drive the page's search run without a network.
struct SearchMethods {
    using MultiCallback = void (*)(const char* json, void* user);

    // Multicast: handle, or null when the request is refused; stop waits for the search's thread.
    void* (*startMulti)(const char* request, MultiCallback cb, void* user);
    int (*stopMulti)(void* handle);
    // SDK search: false when the method is unavailable (it has no handle and cannot be stopped).
    bool (*startSdk)(const JTNetSearchDevParam* param);
    // ONVIF search: handle, or null when it cannot start or is unavailable; stop clears the handle.
    void* (*startOnvif)(JTNetSearchDevParam* param);
    void (*stopOnvif)(void** handle);

    static SearchMethods& current();
    static SearchMethods real();
};
