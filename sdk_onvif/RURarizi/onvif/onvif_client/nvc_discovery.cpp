// WS-Discovery probe: one Probe from one interface, ProbeMatches collected for a while.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "nvc_internal.h"

namespace {

constexpr size_t kScopeValueMax = 35;

// Digits of a port after ':'; more than 5 digits or a value above 65535 is refused.
bool read_port(const char *p, int32_t &port) {
  int v = 0;
  int n = 0;
  while (isdigit(static_cast<unsigned char>(p[n]))) {
    if (++n > 5) return false;
    v = v * 10 + (p[n - 1] - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

// "[v6]" host: fills ipv6 (and port when named). Returns the end of the host or null.
const char *parse_v6(const char *host, MVC_Probe_s *s, bool &port_named) {
  const char *close = strchr(host, ']');
  if (!close) return nullptr;
  size_t len = static_cast<size_t>(close - host - 1);
  if (len == 0 || len >= sizeof s->ipv6) return nullptr;
  char text[64];
  memcpy(text, host + 1, len);
  text[len] = '\0';
  struct in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) != 1) return nullptr;
  nvc::copy(s->ipv6, text);
  port_named = false;
  if (close[1] == ':') {
    if (!read_port(close + 2, s->port)) return nullptr;
    port_named = true;
  }
  return close + 1;
}

// Dotted host: from the first digit, the longest run of digits and dots.
const char *parse_v4(const char *host, MVC_Probe_s *s, bool &port_named) {
  const char *p = host;
  while (*p && !isdigit(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return nullptr;
  size_t len = strspn(p, "0123456789.");
  if (len >= 16) return nullptr;
  char text[16];
  memcpy(text, p, len);
  text[len] = '\0';
  struct in_addr a4;
  if (inet_pton(AF_INET, text, &a4) != 1) return nullptr;
  nvc::copy(s->ip, text);
  port_named = false;
  if (p[len] == ':') {
    int32_t port = 0;
    if (!read_port(p + len + 1, port)) return nullptr;
    s->port = port;
    port_named = true;
  }
  return p + len;
}

template <size_t N>
void scope_value(const char *scopes, const char *key, size_t skip, char (&out)[N]) {
  out[0] = '\0';
  const char *k = strcasestr(scopes, key);
  if (!k) return;
  const char *after = k + strlen(key);
  if (!*after) return;
  // The value starts `skip` characters after the key; stop early at the end of the text.
  const char *v = after;
  for (size_t i = 1; i < skip && *v; ++i) ++v;
  if (!*v) return;
  size_t len = strcspn(v, " ");
  if (len > kScopeValueMax) len = kScopeValueMax;
  if (len > N - 1) len = N - 1;
  memcpy(out, v, len);
  out[len] = '\0';
}

void mac_from_endpoint(const char *endpoint, char (&mac)[36]) {
  mac[0] = '\0';
  if (!endpoint) return;
  const char *dash = strrchr(endpoint, '-');
  if (!dash || strnlen(dash + 1, 12) < 12) return;
  const char *h = dash + 1;
  snprintf(mac, sizeof mac, "%.2s-%.2s-%.2s-%.2s-%.2s-%.2s", h, h + 2, h + 4, h + 6, h + 8, h + 10);
}

}  // namespace

bool nvc_parse_probe_match(const char *xaddrs, const char *scopes, const char *endpoint, MVC_Probe_s *s,
                           nvc_probe_item_s *item) {
  if (!xaddrs || !s || !item) return false;
  memset(s, 0, sizeof *s);
  memset(item, 0, sizeof *item);
  char path[256];
  if (nvc_service_path(xaddrs, path) == 0) nvc::copy(item->path, path);

  // The list is read in place: a copy cut to a work buffer could end inside the second address.
  const char *scheme = "http://";
  if (strstr(xaddrs, "https://")) {
    scheme = "https://";
    s->https = 1;
    s->port = 443;
  } else {
    s->https = 0;
    s->port = 80;
  }
  const size_t slen = strlen(scheme);
  const char *first = strstr(xaddrs, scheme);
  if (!first || !first[slen]) return false;
  const char *host = first + slen;
  bool port_named = false;
  const bool first_v6 = *host == '[';
  const char *end = first_v6 ? parse_v6(host, s, port_named) : parse_v4(host, s, port_named);
  if (!end) return false;

  const char *second = strstr(host, scheme);
  if (second && second[slen]) {
    const char *host2 = second + slen;
    MVC_Probe_s tmp = *s;
    bool named2 = false;
    if (first_v6) {
      if (!parse_v4(host2, &tmp, named2)) return false;
      *s = tmp;
    } else if (*host2 == '[') {
      if (!parse_v6(host2, &tmp, named2)) return false;
      *s = tmp;
    }
  }

  if (scopes) {
    scope_value(scopes, "vender", 2, s->vender);
    scope_value(scopes, "name", 2, s->name);
    scope_value(scopes, "manufacture", 3, s->manufacture);
    scope_value(scopes, "hardware", 2, s->hardware);
  }
  mac_from_endpoint(endpoint, s->mac);

  nvc::copy(item->ip, s->ip);
  item->port = s->port;
  item->reserved_a = s->reserved_a;
  nvc::copy(item->mac, s->mac);
  nvc::copy(item->hardware, s->hardware);
  nvc::copy(item->manufacture, s->manufacture);
  nvc::copy(item->vender, s->vender);
  nvc::copy(item->reserved_c, s->reserved_c);
  nvc::copy(item->name, s->name);
  item->reserved_d = s->reserved_d;
  nvc::copy(item->ipv6, s->ipv6);
  item->https = s->https;
  memset(s, 0, sizeof *s);
  return true;
}

int NVC_discovery(MVC_Probe_s *scratch, NVC_Discovery_s *param, void **user, const char *tag) {
  if (!scratch || !param || !param->callback || !user || !tag) return -1;
  struct soap *soap = soap_new();
  if (!soap) return -1;
  soap_set_namespaces(soap, probe_namespaces);
  soap->socket_flags = MSG_NOSIGNAL;
  nvc::SigpipeGuard guard;

  char local_ip[16];
  nvc::copy(local_ip, param->local_ip);
  const bool v6 = strstr(local_ip, "::") != nullptr;
  struct in_addr if_addr;
  if (local_ip[0] && !v6 && inet_pton(AF_INET, local_ip, &if_addr) == 1) {
    soap->ipv4_multicast_if = reinterpret_cast<char *>(&if_addr);
  }
  // IPv6: the system picks the interface of the ff02::c route.
  int t = param->timeout ? param->timeout : 5;
  soap->recv_timeout = t;
  soap->send_timeout = t;
  soap->connect_timeout = t;

  char message_id[100];
  nvc::copy(message_id, soap_wsa_rand_uuid(soap));
  soap_header(soap);
  soap_default_SOAP_ENV__Header(soap, soap->header);
  soap->header->wsa__MessageID = message_id;
  soap->header->wsa__To = const_cast<char *>("urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  soap->header->wsa__Action = const_cast<char *>("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");

  struct wsdd__ScopesType scopes;
  soap_default_wsdd__ScopesType(soap, &scopes);
  scopes.__item = const_cast<char *>("");
  struct wsdd__ProbeType probe;
  soap_default_wsdd__ProbeType(soap, &probe);
  probe.Types = const_cast<char *>("dn:NetworkVideoTransmitter");
  probe.Scopes = &scopes;

  const char *to = v6 ? "soap.udp://[ff02::c]:3702/" : "soap.udp://239.255.255.250:3702/";
  if (soap_send___wsdd__Probe(soap, to, nullptr, &probe) != SOAP_OK) {
    int err = soap->error;
    destroy_soap(soap);
    return err;
  }

  std::vector<nvc_probe_item_s> found;
  int result = 0;
  const time_t start = time(nullptr);
  time_t last = 0;
  while (start + param->listen_time > last) {
    struct __wsdd__ProbeMatches res;
    soap_default___wsdd__ProbeMatches(soap, &res);
    soap->header = nullptr;
    if (soap_recv___wsdd__ProbeMatches(soap, &res) != SOAP_OK) {
      if (!found.empty()) {
        printf(" [%s]-[%d] The end! Has Search %d devices!\n ", __func__, __LINE__, static_cast<int>(found.size()));
        result = 0;
      } else {
        printf("[%s][%s][Line:%d] No Device discovery or soap error: %d, %s, %s \n", NVC_SRC_CLIENT, __func__,
               __LINE__, soap->error, *soap_faultcode(soap) ? *soap_faultcode(soap) : "",
               *soap_faultstring(soap) ? *soap_faultstring(soap) : "");
        result = soap->error;
      }
      break;
    }
    // Only answers to this probe count.
    const bool ours = soap->header && soap->header->wsa__RelatesTo && soap->header->wsa__RelatesTo->__item &&
                      strcmp(soap->header->wsa__RelatesTo->__item, message_id) == 0;
    if (ours && res.wsdd__ProbeMatches && res.wsdd__ProbeMatches->__sizeProbeMatch > 0 &&
        res.wsdd__ProbeMatches->ProbeMatch) {
      const wsdd__ProbeMatchType &m = res.wsdd__ProbeMatches->ProbeMatch[0];
      nvc_probe_item_s item;
      if (m.XAddrs && nvc_parse_probe_match(m.XAddrs, m.Scopes ? m.Scopes->__item : nullptr,
                                            m.wsa__EndpointReference.Address, scratch, &item)) {
        nvc::copy(item.tag, tag);
        found.push_back(item);
      }
    }
    last = time(nullptr);
  }
  for (auto &item : found) {
    if (strcmp(item.ip, local_ip) == 0) continue;
    param->callback(&item, user);
  }
  destroy_soap(soap);
  return result;
}

int nvc_probe(NVC_Discovery_s *param, void **user, const char *tag) {
  MVC_Probe_s scratch;
  memset(&scratch, 0, sizeof scratch);
  int ret = NVC_discovery(&scratch, param, user, tag);
  if (ret != 0) {
    printf("[%s][%s]----->>>> Error: NVC_discovery return error! ret: %d\n", NVC_SRC_API, __func__, ret);
    return -1;
  }
  return 0;
}
