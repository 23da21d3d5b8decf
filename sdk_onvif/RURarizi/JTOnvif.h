// Flat API of the ONVIF facade.
#pragma once

#include <stdbool.h>

#include "JTNet.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the layer's I/O thread; 1 on success, 0 when the thread cannot be started.
int JTOnvifInit(void);
void JTOnvifRelease(void);
bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow);

// WS-Discovery search on every local IPv4 address. Results (one record per device, then a null
// record) arrive through the request's callback. Null when the search cannot be made.
void *RURarizIearchDevStart(const JTNetSearchDevParam *param);
// Waits for the search's probes, frees it and clears the caller's variable.
void RURarizIearchDevStop(void **search);

// Writes the host's offset from UTC as "+hh:mm" or "-hh:mm" (buffer of at least 7 bytes).
int JTOnvifGetLocalTimeZone(char *buf);

#ifdef __cplusplus
}
#endif
