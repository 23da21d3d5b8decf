// Flat API of the ONVIF facade.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

int JTOnvifInit(void);
void JTOnvifRelease(void);
bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow);

#ifdef __cplusplus
}
#endif
