// WS-Discovery answers made to cost the probe that reads them, as rewrites of a device's genuine
// ProbeMatches for netbed::UdpFlood (its varyAnswer): a gzip bomb, 64 KB of attributes, and the
// heaviest answer the probe still parses, each copy of it naming a device of its own.
#pragma once

#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "nvc_api.h"

namespace costly_probe {

// Rewrites a copy of a ProbeMatches to name a device of its own: the MAC that a search reads from
// the last 12 characters of the endpoint reference.
inline void probeAnotherDevice(std::string& answer, uint64_t n) {
  const size_t end = answer.find("</a:Address>");
  if (end == std::string::npos || end < 12) return;
  char hex[13];
  snprintf(hex, sizeof hex, "%012" PRIx64, n);
  answer.replace(end - 12, 12, hex, 12);
}

// A ProbeMatches to the Probe `probe` (its MessageID named), as a host that heard it makes one up:
// a device at `ip`, its MAC the last 12 characters of its endpoint reference.
inline std::string probeMatchesTo(const std::string& probe, const std::string& ip) {
  const size_t tag = probe.find("MessageID>");
  const size_t end = tag == std::string::npos ? tag : probe.find('<', tag);
  const std::string id = end == std::string::npos ? std::string() : probe.substr(tag + 10, end - tag - 10);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><env:Header>"
         "<a:RelatesTo>" + id + "</a:RelatesTo>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></env:Header><env:Body>"
         "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:4d454930-0000-1000-8000-000000000000"
         "</a:Address></a:EndpointReference><d:XAddrs>http://" + ip + "/onvif/device_service</d:XAddrs>"
         "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>";
}

enum class Costly { GzipBomb, BloatedXml, HeaviestAnswer };

inline const char* name(Costly c) {
  switch (c) {
    case Costly::GzipBomb: return "GzipBomb";
    case Costly::BloatedXml: return "BloatedXml";
    case Costly::HeaviestAnswer: return "HeaviestAnswer";
  }
  return "?";
}

inline std::string gzipped(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// An envelope, compressed, that inflates to 60 MiB: one datagram. Made once, before any search
// (its making is no cost of the search).
inline const std::string& gzipBomb() {
  static const std::string bomb = [] {
    std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">";
    big.append(size_t{60} << 20, ' ');
    big += "<env:Body></env:Body></env:Envelope>";
    return gzipped(big);
  }();
  return bomb;
}

inline void toGzipBomb(std::string& answer, uint64_t) { answer = gzipBomb(); }

// A device's ProbeMatches with 64 KB of attributes, one entity each, on its envelope.
inline void toBloatedXml(std::string& answer, uint64_t) {
  const size_t at = answer.find("<env:Envelope") + strlen("<env:Envelope");
  if (answer.size() > 60000 || at < strlen("<env:Envelope")) return;
  std::string attrs;
  for (int i = 0; answer.size() + attrs.size() + 20 < 65000; ++i) attrs += " x" + std::to_string(i) + "=\"&amp;\"";
  answer.insert(at, attrs);
}

// The costliest answer the probe still parses: as large as it takes, its header full of elements
// with attributes (gSOAP's cost grows faster than their number), each copy naming a device of its
// own.
inline void toHeaviestAnswer(std::string& answer, uint64_t n) {
  const size_t at = answer.find("<env:Header>");
  if (at != std::string::npos && answer.size() < kMaxProbeAnswer - 64) {
    std::string heavy;
    for (int i = 0; answer.size() + heavy.size() + 40 < kMaxProbeAnswer; ++i) {
      const std::string k = std::to_string(i);
      heavy += "<e a" + k + "=\"1\" b" + k + "=\"2\" c" + k + "=\"3\"/>";
    }
    answer.insert(at + strlen("<env:Header>"), heavy);
  }
  probeAnotherDevice(answer, n);
}

inline std::function<void(std::string&, uint64_t)> costlyAnswer(Costly c) {
  switch (c) {
    case Costly::GzipBomb: return &toGzipBomb;
    case Costly::BloatedXml: return &toBloatedXml;
    case Costly::HeaviestAnswer: return &toHeaviestAnswer;
  }
  return {};
}

}  // namespace costly_probe
