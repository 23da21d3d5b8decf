// Helpers shared by the service operations of the simulated ONVIF device.
#pragma once

#include "onvif_device.h"
#include "soapH.h"

namespace devsim {

inline OnvifDevice *dev_of(struct soap *soap) { return static_cast<OnvifDevice *>(soap->user); }

// A copy of v owned by the context.
template <typename T>
T *make(struct soap *soap, T v) {
  auto *p = static_cast<T *>(soap_malloc(soap, sizeof(T)));
  *p = v;
  return p;
}

}  // namespace devsim

// Authorizes the request as operation `op`; the operation ends with the refusal when it fails.
#define DEVSIM_AUTH(soap, op)                                              \
  do {                                                                     \
    if (int e_ = devsim::dev_of(soap)->authorize((soap), (op))) return e_; \
  } while (0)
