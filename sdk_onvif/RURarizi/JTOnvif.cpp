#include "JTOnvif.h"

#include <atomic>

namespace {
// Search timings in seconds, read by each later discovery search.
std::atomic<int> g_probeTimeout{5};
std::atomic<int> g_reserved{5};
std::atomic<int> g_listenWindow{5};
}  // namespace

// Least form: the ONVIF facade replaces start-up and shut-down with the real ones.
int JTOnvifInit(void) { return 1; }
void JTOnvifRelease(void) {}

bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow) {
  g_probeTimeout = probeTimeout;
  g_reserved = reserved;
  g_listenWindow = listenWindow;
  return true;
}
