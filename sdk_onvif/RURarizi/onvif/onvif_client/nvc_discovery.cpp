// WS-Discovery probe: one Probe from one interface, ProbeMatches collected for a while.
#include <arpa/inet.h>
#include <poll.h>
#include <time.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hl/net/arrival_stamp.h>
#include <hl/net/receive_buffer.h>
#include <hl/net/sender_fair_queue.h>
#include <hl/net/sender_quota.h>
#include <hl/url.h>
#include <hl/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The value of the first scope that holds `key`, from `skip` characters after the key to the next
// white space. Scopes are URIs: a value with a space or letters outside ASCII comes
// percent-encoded, and is decoded when that gives UTF-8 text.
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
  const std::string_view written(v, strcspn(v, " \t\r\n"));
  const auto decoded = hl::percent_decode(written);
  nvc::copy(out, decoded && hl::valid_utf8(*decoded) ? *decoded : std::string(written), kScopeValueMax);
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

namespace {

using probe_clock = std::chrono::steady_clock;

// SOAP-over-UDP repetition of a multicast message: MULTICAST_UDP_REPEAT copies after the first,
// the first after a random UDP_MIN_DELAY..UDP_MAX_DELAY, each later one after twice the last
// delay, at most UDP_UPPER_DELAY. Every copy carries the same MessageID, so devices and the
// matching of answers take them as one.
constexpr int kProbeRepeat = 1;
constexpr int kUdpMinDelayMs = 50, kUdpMaxDelayMs = 250, kUdpUpperDelayMs = 500;
// Datagrams one wake-up reads before the probe looks at its stop and its clock again: a sender as
// fast as the reader must not hold the probe past its window.
constexpr int kReadsPerWake = 32;
constexpr size_t kLargestDatagram = 64 * 1024;

// Ends one message's use of the context. The header (and whatever else a message makes with
// soap_new_*) is a C++ object that only soap_destroy deletes: soap_end alone forgets it, 72 bytes
// a message.
void end_message(struct soap *soap) {
  soap_destroy(soap);
  soap->header = nullptr;
  soap_end(soap);
}

// The Probe as one datagram: serialised once, sent as often as the repetition asks.
std::string probe_datagram(struct soap *soap, const char *message_id) {
  soap_begin(soap);
  soap_header(soap);
  soap_default_SOAP_ENV__Header(soap, soap->header);
  soap->header->wsa__MessageID = const_cast<char *>(message_id);
  soap->header->wsa__To = const_cast<char *>("urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  soap->header->wsa__Action = const_cast<char *>("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");

  struct wsdd__ScopesType scopes;
  soap_default_wsdd__ScopesType(soap, &scopes);
  scopes.__item = const_cast<char *>("");
  struct wsdd__ProbeType probe;
  soap_default_wsdd__ProbeType(soap, &probe);
  probe.Types = const_cast<char *>("dn:NetworkVideoTransmitter");
  probe.Scopes = &scopes;
  struct __wsdd__Probe body;
  soap_default___wsdd__Probe(soap, &body);
  body.wsdd__Probe = &probe;

  std::ostringstream os;
  soap->encodingStyle = nullptr;
  soap_serializeheader(soap);
  soap_serialize___wsdd__Probe(soap, &body);
  soap->os = &os;
  const bool ok = soap_begin_send(soap) == SOAP_OK && soap_envelope_begin_out(soap) == SOAP_OK &&
                  soap_putheader(soap) == SOAP_OK && soap_body_begin_out(soap) == SOAP_OK &&
                  soap_put___wsdd__Probe(soap, &body, "-wsdd:Probe", "") == SOAP_OK &&
                  soap_body_end_out(soap) == SOAP_OK && soap_envelope_end_out(soap) == SOAP_OK &&
                  soap_end_send(soap) == SOAP_OK;
  soap->os = nullptr;
  end_message(soap);
  return ok ? os.str() : std::string();
}

// The socket of one probe: bound to the interface's address and sending its multicast there,
// so the Probe leaves through that interface whatever the routing table holds.
class ProbeSocket {
 public:
  ProbeSocket(const char *local_ip, bool v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    (void)hl::raise_receive_buffer(fd_);  // a smaller buffer still works
    // Without stamps a datagram counts as arriving when it was read.
    (void)hl::stamp_arrivals(fd_);
    if (v6) {
      inet_pton(AF_INET6, "ff02::c", &to6_.sin6_addr);
      to6_.sin6_family = AF_INET6;
      to6_.sin6_port = htons(3702);
      return;  // the system picks the interface of the ff02::c route
    }
    to4_.sin_family = AF_INET;
    to4_.sin_port = htons(3702);
    inet_pton(AF_INET, "239.255.255.250", &to4_.sin_addr);
    struct in_addr if_addr;
    if (local_ip[0] && inet_pton(AF_INET, local_ip, &if_addr) == 1) {
      struct sockaddr_in local = {};
      local.sin_family = AF_INET;
      local.sin_addr = if_addr;
      if (bind(fd_, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 ||
          setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &if_addr, sizeof if_addr) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~ProbeSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ProbeSocket(const ProbeSocket &) = delete;
  ProbeSocket &operator=(const ProbeSocket &) = delete;

  int fd() const { return fd_; }
  bool send(const std::string &datagram) const {
    const struct sockaddr *to = to6_.sin6_family ? reinterpret_cast<const struct sockaddr *>(&to6_)
                                                 : reinterpret_cast<const struct sockaddr *>(&to4_);
    const socklen_t len = to6_.sin6_family ? sizeof to6_ : sizeof to4_;
    return sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to, len) ==
           static_cast<ssize_t>(datagram.size());
  }
  // The next queued datagram, without waiting; nothing when none is queued.
  std::optional<hl::stamped_datagram> read(char *buf, size_t size) const { return hl::read_stamped(fd_, buf, size); }

 private:
  int fd_ = -1;
  struct sockaddr_in to4_ = {};
  struct sockaddr_in6 to6_ = {};
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the URI text `text` is `uri`: white space around it does not count (XML collapses it).
bool same_uri(const char *text, const char *uri) {
  while (is_xml_space(*text)) ++text;
  const size_t n = strlen(uri);
  if (strncmp(text, uri, n) != 0) return false;
  for (text += n; is_xml_space(*text); ++text) {
  }
  return *text == '\0';
}

// One datagram as gSOAP reads it: a slice at a time, and before each slice `keep_on` (when set)
// may end the parse, so that a stop or the clock is looked at while a costly answer is parsed.
struct ParseSource {
  // Bytes gSOAP is handed between two looks at `keep_on`.
  static constexpr size_t kSlice = 1024;
  const char *data;
  size_t len;
  const std::function<bool()> *keep_on;
  size_t at = 0;
  bool cut = false;  // `keep_on` ended the parse
};

size_t read_slice(struct soap *soap, char *buf, size_t len) {
  auto *src = static_cast<ParseSource *>(soap->user);
  if (src->at >= src->len) return 0;
  if (src->keep_on && *src->keep_on && !(*src->keep_on)()) {
    src->cut = true;
    return 0;
  }
  const size_t n = std::min({len, src->len - src->at, ParseSource::kSlice});
  memcpy(buf, src->data + src->at, n);
  src->at += n;
  return n;
}

// Parses one datagram as ProbeMatches to `message_id`. False for a datagram that is not one
// (malformed, cut, another probe's answer) or whose parse `src.keep_on` ended.
bool read_match(struct soap *soap, ParseSource &src, const char *message_id, MVC_Probe_s *scratch,
                nvc_probe_item_s *item) {
  soap_begin(soap);
  const auto frecv = soap->frecv;
  soap->frecv = read_slice;
  soap->user = &src;
  soap->header = nullptr;
  struct __wsdd__ProbeMatches res;
  soap_default___wsdd__ProbeMatches(soap, &res);
  bool ok = false;
  if (soap_recv___wsdd__ProbeMatches(soap, &res) == SOAP_OK && !src.cut) {
    const bool ours = soap->header && soap->header->wsa__RelatesTo && soap->header->wsa__RelatesTo->__item &&
                      same_uri(soap->header->wsa__RelatesTo->__item, message_id);
    if (ours && res.wsdd__ProbeMatches && res.wsdd__ProbeMatches->__sizeProbeMatch > 0 &&
        res.wsdd__ProbeMatches->ProbeMatch) {
      const wsdd__ProbeMatchType &m = res.wsdd__ProbeMatches->ProbeMatch[0];
      ok = m.XAddrs && nvc_parse_probe_match(m.XAddrs, m.Scopes ? m.Scopes->__item : nullptr,
                                             m.wsa__EndpointReference.Address, scratch, item);
    }
  }
  soap->frecv = frecv;
  soap->user = nullptr;
  end_message(soap);
  return ok;
}

// Bytes of a datagram up to the NULs that end it: a device may send its answer as a C string with
// its terminator, or the whole zeroed buffer it wrote the answer into.
size_t text_length(const char *data, size_t len) {
  while (len > 0 && data[len - 1] == '\0') --len;
  return len;
}

// The encoding that the XML declaration opening `xml` names; empty when it names none.
std::string_view declared_encoding(std::string_view xml) {
  if (xml.substr(0, 5) != "<?xml") return {};
  const std::string_view decl = xml.substr(0, xml.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at += strlen("encoding");
  while (at < decl.size() && is_xml_space(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return {};
  for (++at; at < decl.size() && is_xml_space(decl[at]);) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
  const size_t close = decl.find(decl[at], at + 1);
  return close == std::string_view::npos ? std::string_view() : decl.substr(at + 1, close - at - 1);
}

// Whether text declared in `encoding` is read as UTF-8: undeclared, UTF-8, or a declaration of
// UTF-16 or UCS that text read one byte at a time cannot be. Any other encoding the declaration
// names (ISO-8859-1, windows-1252, GBK ...) keeps ASCII for the bytes below 0x80 and gives the
// others meanings of its own.
bool read_as_utf8(std::string_view encoding) {
  const auto starts = [&](const char *prefix) { return strncasecmp(encoding.data(), prefix, strlen(prefix)) == 0; };
  return encoding.empty() || (encoding.size() >= 3 && (starts("utf") || starts("ucs")));
}

// Whether `text` holds no NUL and, where `utf8` says so, is UTF-8 (shortest forms only).
bool plain_text(std::string_view text, bool utf8) {
  return text.find('\0') == std::string_view::npos && (!utf8 || hl::valid_utf8(text));
}

// A context for probe answers, capped: however an answer is made, gSOAP reads (and inflates) no
// more than one answer's worth, and no deeper or longer than an answer goes.
struct soap *new_probe_context() {
  struct soap *soap = soap_new();
  if (!soap) return nullptr;
  soap_set_namespaces(soap, probe_namespaces);
  soap_set_version(soap, 2);
  soap->recv_maxlength = kMaxProbeAnswer;
  soap->maxlevel = 32;
  soap->maxoccurs = 256;
  soap->maxlength = static_cast<long>(kMaxProbeAnswer);
  // Texts stay UTF-8, as the answer (or, from a declared ISO-8859-1, its characters) spells them.
  soap_set_mode(soap, SOAP_C_UTFSTRING);
  return soap;
}

}  // namespace

bool nvc_may_answer_probe(const char *data, size_t len, const char *message_id) {
  if (!data || !message_id) return false;
  len = text_length(data, len);
  if (len > kMaxProbeAnswer) return false;
  // XML text from its first byte (past a byte order mark and white space): not compressed, not
  // DIME or MIME, not UTF-16.
  size_t i = len >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  while (i < len && is_xml_space(data[i])) ++i;
  if (i == len || data[i] != '<') return false;
  const bool utf8 = read_as_utf8(declared_encoding(std::string_view(data + i, len - i)));
  if (!plain_text(std::string_view(data, len), utf8)) return false;
  // An answer names the probe's MessageID in RelatesTo, as it is: a UUID needs no reference,
  // entity, CDATA section or comment, and one spelt with any of them is taken for no answer.
  return memmem(data, len, message_id, strlen(message_id)) != nullptr;
}

bool nvc_read_probe_answer(const char *data, size_t len, const char *message_id, nvc_probe_item_s *item) {
  if (!nvc_may_answer_probe(data, len, message_id)) return false;
  struct soap *soap = new_probe_context();
  if (!soap) return false;
  MVC_Probe_s scratch;
  ParseSource src{data, text_length(data, len), nullptr};
  const bool ok = read_match(soap, src, message_id, &scratch, item);
  destroy_soap(soap);
  return ok;
}

namespace {

// CPU time this thread has used: what a parse cost, whatever else ran on the machine meanwhile.
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The answers of one probe. Parsing costs far more than reading: a datagram is parsed only when it
// may be an answer to this probe, when its sender may still add a device, and while that sender
// has not sent many more datagrams than devices. A device answers each copy of the Probe (and
// may repeat its answer), so what counts is distinct answers; a sender of copies or of broken
// answers is soon read without a parse, and one of made-up devices fills its share only.
// Answers wait for their parse in their sender's line, and the sender whose parses have cost
// least goes next: a host that answers at once with many costly answers delays the devices that
// answer after it by one parse, not by all of its own.
class ProbeAnswers {
 public:
  // Parses past a sender's devices that add none (repeats, broken answers): so many for each of
  // its devices (each Probe copy answered, and the answer repeated), and a few more.
  static constexpr size_t kRepeatsPerDevice = 4;
  static constexpr size_t kSpareRepeats = 32;
  // Bytes of answers waiting for their parse: a burst of well over a thousand devices' answers
  // (a few hundred bytes to a few KiB each); past it the sender holding the most loses its newest.
  static constexpr size_t kWaitingBytes = 2 << 20;

  ProbeAnswers(struct soap *soap, const char *message_id, MVC_Probe_s *scratch, const char *tag)
      : soap_(soap), message_id_(message_id), scratch_(scratch), tag_(tag), waiting_(kWaitingBytes),
        seen_(0, ItemHash{&found_}, ItemEq{&found_}) {}

  // A datagram as read: one worth its parse waits for its sender's turn; anything else is counted
  // and dropped.
  void take(const char *data, size_t len, const hl::sender_address &from) {
    if (!nvc_may_answer_probe(data, len, message_id_)) {
      ++foreign_;
      return;
    }
    if (!worth_parsing(from)) {
      ++unparsed_;
      return;
    }
    unparsed_ += waiting_.push(from, std::string(data, text_length(data, len)));
  }

  bool waiting() const { return !waiting_.empty(); }

  // Parses the answer whose turn it is, while `keep_on` says so; what the parse cost is charged
  // to its sender.
  void parse_next(const std::function<bool()> &keep_on) {
    auto next = waiting_.pop();
    if (!next) return;
    if (!worth_parsing(next->from)) {  // its sender's share filled while it waited
      ++unparsed_;
      return;
    }
    const auto began = thread_cpu_time();
    const auto began_at = probe_clock::now();
    parse(next->data, next->from, keep_on);
    waiting_.charge(next->from, thread_cpu_time() - began);
    last_parse_ = probe_clock::now() - began_at;
  }

  // How long the last parse took.
  probe_clock::duration last_parse() const { return last_parse_; }

  std::vector<nvc_probe_item_s> &found() { return found_; }

  // One line for each kind of drop, once per probe, however many datagrams it dropped.
  void report_drops(const char *local_ip) const {
    if (foreign_ != 0)
      printf("[%s] %zu datagrams on %s were no answer to this probe (malformed, cut or another probe's); dropped\n",
             "NVC_discovery", foreign_, local_ip);
    if (unparsed_ != 0)
      printf("[%s] %zu datagrams on %s dropped unparsed past the cap (at most %zu devices per sender address and "
             "%zu repeats for each, %zu devices in all, %zu KiB waiting for their parse)\n",
             "NVC_discovery", unparsed_, local_ip, quota_.per_sender(), kRepeatsPerDevice, quota_.total(),
             kWaitingBytes / 1024);
  }

 private:
  // Whether a sender may still add a device, and has not sent far more answers than devices.
  bool worth_parsing(const hl::sender_address &from) const {
    return quota_.has_room(from) && repeats_of(from) < kRepeatsPerDevice * quota_.admitted_from(from) + kSpareRepeats;
  }

  // Parses one answer, while `keep_on` says so: a new device is kept, anything else counts
  // against its sender (but a parse `keep_on` ended).
  void parse(const std::string &data, const hl::sender_address &from, const std::function<bool()> &keep_on) {
    nvc_probe_item_s item;
    ParseSource src{data.data(), data.size(), &keep_on};
    if (!read_match(soap_, src, message_id_, scratch_, &item)) {
      if (src.cut) return;
      ++foreign_;
      add_repeat(from);
      return;
    }
    nvc::copy(item.tag, tag_);
    // A device answering both copies of the Probe counts once; the parsed record (a few hundred
    // bytes, whatever the datagram held) tells the answers apart.
    found_.push_back(item);
    if (!seen_.insert(found_.size() - 1).second) {
      found_.pop_back();
      add_repeat(from);
      return;
    }
    if (!quota_.admit(from)) {  // not reached: the room was there before the parse
      seen_.erase(found_.size() - 1);
      found_.pop_back();
      ++unparsed_;
    }
  }

  // Entries of found_ by their bytes: the set holds indexes, the records stay in found_ alone.
  struct ItemHash {
    const std::vector<nvc_probe_item_s> *items;
    size_t operator()(size_t i) const {
      const auto &m = (*items)[i];
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(&m), sizeof m));
    }
  };
  struct ItemEq {
    const std::vector<nvc_probe_item_s> *items;
    bool operator()(size_t a, size_t b) const { return memcmp(&(*items)[a], &(*items)[b], sizeof(nvc_probe_item_s)) == 0; }
  };

  size_t repeats_of(const hl::sender_address &from) const {
    const auto it = repeats_.find(from);
    return it == repeats_.end() ? 0 : it->second;
  }
  // A sender is tracked only while the table has room for senders (the cap of the share table).
  void add_repeat(const hl::sender_address &from) {
    const auto it = repeats_.find(from);
    if (it != repeats_.end())
      ++it->second;
    else if (repeats_.size() < quota_.total())
      repeats_.emplace(from, 1);
  }

  struct soap *soap_;
  const char *message_id_;
  MVC_Probe_s *scratch_;
  const char *tag_;
  hl::sender_quota quota_;
  hl::sender_fair_queue waiting_;
  std::unordered_map<hl::sender_address, size_t, hl::sender_address_hash> repeats_;
  size_t foreign_ = 0;
  size_t unparsed_ = 0;
  probe_clock::duration last_parse_{0};
  // Records are memset before they are filled, so equal devices are equal bytes.
  std::vector<nvc_probe_item_s> found_;
  std::unordered_set<size_t, ItemHash, ItemEq> seen_;
};

// Whether a stop has come (the stop descriptor is readable), without waiting.
bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  struct pollfd p = {stop_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

int nvc_discovery_until(MVC_Probe_s *scratch, NVC_Discovery_s *param, void **user, const char *tag, int stop_fd) {
  if (!scratch || !param || !param->callback || !user || !tag) return -1;
  struct soap *soap = new_probe_context();
  if (!soap) return -1;
  nvc::SigpipeGuard guard;

  char local_ip[16];
  nvc::copy(local_ip, param->local_ip);
  const bool v6 = strstr(local_ip, "::") != nullptr;
  const int t = param->timeout ? param->timeout : 5;

  char message_id[100];
  nvc::copy(message_id, soap_wsa_rand_uuid(soap));
  const std::string datagram = probe_datagram(soap, message_id);
  ProbeSocket sock(local_ip, v6);
  if (datagram.empty() || sock.fd() < 0 || !sock.send(datagram)) {
    const int err = datagram.empty() ? soap->error : SOAP_UDP_ERROR;
    destroy_soap(soap);
    return err ? err : SOAP_UDP_ERROR;
  }

  std::mt19937 rng(std::random_device{}());
  int repeats_left = kProbeRepeat;
  int delay_ms = std::uniform_int_distribution<int>(kUdpMinDelayMs, kUdpMaxDelayMs)(rng);
  auto next_repeat = probe_clock::now() + std::chrono::milliseconds(delay_ms);

  ProbeAnswers answers(soap, message_id, scratch, tag);
  // As large as a datagram gets: an answer sent from the whole buffer it was written into is one.
  std::vector<char> buf(kLargestDatagram);
  // Judged by when datagrams came, not by when this thread got to them: the probe listens until
  // a datagram comes at or after the end of its window, or until none came for one socket
  // time-out.
  const auto start = probe_clock::now();
  const auto listen_end = start + std::chrono::seconds(param->listen_time);
  const auto silence = std::chrono::seconds(t);
  auto silence_end = start + silence;
  // Past its window, with datagrams that came in time still to read or parse, the probe spends on
  // them so much of its own CPU time: work, not the clock, so that a thread that a loaded machine
  // runs seldom or late still takes every answer that came in time (and a flood's backlog costs
  // no more than that). It never runs for more than one socket time-out of the clock after it
  // first finds itself past its window.
  std::optional<std::chrono::nanoseconds> late_end;
  std::optional<probe_clock::time_point> late_clock_end;
  const auto out_of_time = [&] {
    const auto now = probe_clock::now();
    if (now < listen_end) return false;
    const auto used = thread_cpu_time();
    if (!late_end) {
      late_end = used + hl::kLateReadBudget;
      late_clock_end = now + silence;
    }
    return used >= *late_end || now >= *late_clock_end;
  };
  // Looked at before each parse and while it runs: not after a stop, nor once what came in time
  // has had its turn.
  const std::function<bool()> keep_on = [&] { return !stop_requested(stop_fd) && !out_of_time(); };
  bool stopped = false;
  bool over = false;
  while (!over) {
    auto wake = silence_end;
    if (repeats_left > 0) wake = std::min(wake, next_repeat);
    struct pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // With answers waiting for their parse the socket is only looked at.
    const int wait_ms = answers.waiting() ? 0
                        : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - probe_clock::now()).count());
    const int rc = poll(fds, stop_fd >= 0 ? 2 : 1, std::max(0, wait_ms));
    if (rc < 0 && errno != EINTR) break;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) {
      stopped = true;
      break;
    }
    if (repeats_left > 0 && probe_clock::now() >= next_repeat) {
      (void)sock.send(datagram);  // a lost copy only loses what the first one already asked
      --repeats_left;
      delay_ms = std::min(delay_ms * 2, kUdpUpperDelayMs);
      next_repeat = probe_clock::now() + std::chrono::milliseconds(delay_ms);
    }
    // Reading costs little beside a parse: batches are read for as long as the last parse took,
    // so that a burst of costly answers leaves the socket before it fills and the kernel drops
    // what other senders answer after it.
    const auto before = probe_clock::now();
    const auto read_until = before + answers.last_parse();
    int reads = 0;  // of the last batch
    do {
      for (reads = 0; reads < kReadsPerWake && !over; ++reads) {
        const auto got = sock.read(buf.data(), buf.size());
        if (!got) break;
        if (got->arrived > silence_end) {
          over = true;  // the probe had heard nothing for a time-out when this one came
          break;
        }
        silence_end = got->arrived + silence;
        over = got->arrived >= listen_end;  // that one is still taken
        answers.take(buf.data(), got->len, got->from);
      }
      // A backlog that came in time is read only so long past the window.
      if (!over && reads == kReadsPerWake && out_of_time()) over = true;
    } while (!over && reads == kReadsPerWake && probe_clock::now() < read_until && !stop_requested(stop_fd));
    // The queue was read empty: nothing came between the last datagram and `before`.
    if (reads < kReadsPerWake && before >= silence_end) over = true;
    // One parse a wake-up: the socket is read between parses, so that the answers of every
    // sender are in line before the next one is chosen.
    if (!over && answers.waiting()) {
      if (keep_on())
        answers.parse_next(keep_on);
      else
        over = true;
    }
  }
  // What waits came in time: parsed in turn until a stop, or until the late budget is spent.
  while (!stopped && answers.waiting() && keep_on()) answers.parse_next(keep_on);

  // A stop seen while reading ends the probe as one seen while waiting does: nothing is handed over.
  if (stop_requested(stop_fd)) stopped = true;
  auto &found = answers.found();
  answers.report_drops(local_ip);
  int result = 0;
  if (!stopped && !found.empty()) {
    printf(" [%s]-[%d] The end! Has Search %d devices!\n ", "NVC_discovery", __LINE__, static_cast<int>(found.size()));
  } else if (!stopped) {
    printf("[%s][%s][Line:%d] No Device discovery or soap error: %d, %s, %s \n", NVC_SRC_CLIENT, "NVC_discovery",
           __LINE__, SOAP_EOF, "", "receive time-out");
    result = SOAP_EOF;
  }
  if (!stopped) {
    for (auto &item : found) {
      if (strcmp(item.ip, local_ip) == 0) continue;
      param->callback(&item, user);
    }
  }
  destroy_soap(soap);
  return result;
}

int NVC_discovery(MVC_Probe_s *scratch, NVC_Discovery_s *param, void **user, const char *tag) {
  return nvc_discovery_until(scratch, param, user, tag, -1);
}

int nvc_probe_until(NVC_Discovery_s *param, void **user, const char *tag, int stop_fd) {
  MVC_Probe_s scratch;
  memset(&scratch, 0, sizeof scratch);
  int ret = nvc_discovery_until(&scratch, param, user, tag, stop_fd);
  if (ret != 0) {
    printf("[%s][%s]----->>>> Error: NVC_discovery return error! ret: %d\n", NVC_SRC_API, "nvc_probe", ret);
    return -1;
  }
  return 0;
}

int nvc_probe(NVC_Discovery_s *param, void **user, const char *tag) { return nvc_probe_until(param, user, tag, -1); }
