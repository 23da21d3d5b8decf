// Helpers shared by the service operations of the simulated ONVIF device.
#pragma once

#include "onvif_device.h"
#include <sstream>
#include <string>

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

// A copy of the text owned by the context.
inline std::string *text(struct soap *soap, const std::string &v) {
  auto *p = soap_new_std__string(soap);
  *p = v;
  return p;
}

// A number as the device writes it down.
inline std::string str(float v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

// The media1 encoder's Encoding text for the media state's number: the schema's three names
// (0 JPEG, 1 MPEG4, 2 H264), and H265 for 3, as devices that encode H.265 report it there.
inline std::string media1_encoding(struct soap *soap, int e) {
  if (e >= tt__VideoEncoding__JPEG && e <= tt__VideoEncoding__H264)
    return soap_tt__VideoEncoding2s(soap, static_cast<tt__VideoEncoding>(e));
  return "H265";
}

inline int media1_encoding(struct soap *soap, const std::string &name) {
  for (int e = tt__VideoEncoding__JPEG; e <= tt__VideoEncoding__H264 + 1; ++e)
    if (name == media1_encoding(soap, e)) return e;
  return -1;
}

}  // namespace devsim

// Authorizes the request as operation `op`; the operation ends with the refusal when it fails.
#define DEVSIM_AUTH(soap, op)                                              \
  do {                                                                     \
    if (int e_ = devsim::dev_of(soap)->authorize((soap), (op))) return e_; \
  } while (0)
