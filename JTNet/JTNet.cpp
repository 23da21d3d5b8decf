#include "JTNet.h"

// Least form: the SDK core replaces these with the real start-up and shut-down.
int JTNetInit(void) { return 1; }
void JTNetSetEncription(int) {}
void JTNetRelease(void) {}
