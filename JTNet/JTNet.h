// Flat API of the device network SDK.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int JTNetInit(void);
void JTNetSetEncription(int enable);
void JTNetRelease(void);

#ifdef __cplusplus
}
#endif
