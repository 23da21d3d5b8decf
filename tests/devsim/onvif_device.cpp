/*
 * Simulates an ONVIF device: an HTTP and optional HTTPS server on gSOAP contexts, and a responder
 * for WS-Discovery probes. Accept loops pass each connection to serve_connection(), which records
 * its bytes in a thread-local Capture while soap_serve() dispatches the operation. authorize()
 * checks credentials, logs the request and applies the hold, delay, fault or fixed answer scripted
 * for that operation. Device state, notes and scripts are shared between threads under mu_,
 * connection threads under conns_mu_. start() must succeed before service_url() is of use, and
 * stop() joins the server threads before their contexts are freed.
 */
#include "onvif_device.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <ifaddrs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

#include "httpda.h"
#include "smdevp.h"
#include "soapH.h"
#include "wsaapi.h"

extern struct Namespace namespacess[];
extern struct Namespace probe_namespaces[];

namespace devsim {
namespace {

// The device's namespace table: the client's, plus the ONVIF error namespace of its faults.
// wsa5 is left out: it shares wsa's namespaces and, coming first, would claim every addressing
// header, which then fails as a header that must be understood.
struct Namespace *device_namespaces() {
  // Built once, on first use, and kept for the life of the process, so contexts on several threads
  // can share the pointer.
  static std::vector<struct Namespace> table = [] {
    std::vector<struct Namespace> t;
    for (struct Namespace *n = namespacess; n->id; ++n)
      if (strcmp(n->id, "wsa5") != 0) t.push_back(*n);
    t.push_back({"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr});
    t.push_back({nullptr, nullptr, nullptr, nullptr});
    return t;
  }();
  return table.data();
}

// gSOAP needs this order: managed C++ objects, then temporary data, then the context itself. Null
// is accepted because stop() also calls this for servers that were not started.
void free_soap(struct soap *soap) {
  if (!soap) return;
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
}

std::string base64_sha1(struct soap *soap, const std::string &data) {
  struct soap_smd_data md;
  char digest[SOAP_SMD_MAX_SIZE];
  int len = 0;
  if (soap_smd_init(soap, &md, SOAP_SMD_DGST_SHA1, nullptr, 0) ||
      soap_smd_update(soap, &md, data.data(), data.size()) || soap_smd_final(soap, &md, digest, &len))
    return {};
  const char *b64 = soap_s2base64(soap, reinterpret_cast<unsigned char *>(digest), nullptr, len);
  return b64 ? b64 : "";
}

// The bytes of the connection being served on this thread, as they crossed the socket: what
// requests() reports of the exchange, independent of the bindings that parse and write it.
struct Capture {
  std::string in;
  OnvifDevice *dev = nullptr;
  long long seq = -1;  // the request this connection carried, once authorize() saw it
  int (*fsend)(struct soap *, const char *, size_t) = nullptr;
  size_t (*frecv)(struct soap *, char *, size_t) = nullptr;
};
// The send and receive callbacks have no parameter for the Capture, so they find it here. It is
// set only while serve_connection() runs on the thread.
thread_local Capture *t_capture = nullptr;

// The answer is written down before its bytes go out, so a client that has read it finds it whole.
int capture_send(struct soap *soap, const char *s, size_t n) {
  if (t_capture->seq >= 0) t_capture->dev->add_reply(t_capture->seq, std::string(s, n));
  return t_capture->fsend(soap, s, n);
}

size_t capture_recv(struct soap *soap, char *s, size_t n) {
  const size_t got = t_capture->frecv(soap, s, n);
  t_capture->in.append(s, got);
  return got;
}

// Returns what follows the blank line that ends the HTTP head, or an empty string when that line
// has not arrived. The 4 skips the two line breaks themselves.
std::string after_head(const std::string &http) {
  const size_t at = http.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : http.substr(at + 4);
}

}  // namespace

// auth_ reads from cfg_ because cfg has been moved from, which relies on cfg_ being declared first
// in the class. The configured account becomes the first entry of users_, but authorize() compares
// logins with cfg_ itself.
OnvifDevice::OnvifDevice(OnvifDeviceConfig cfg) : cfg_(std::move(cfg)), auth_(cfg_.auth) {
  net_.ip = cfg_.advertise_ip;
  net_.prefix = cfg_.net_prefix;
  net_.gateway = cfg_.net_gateway;
  net_.dns = cfg_.net_dns;
  net_.dhcp = cfg_.net_dhcp;
  net_.rtsp_port = cfg_.net_rtsp_port;
  users_.push_back({cfg_.user, cfg_.password, 0});
}

OnvifDevice::~OnvifDevice() { stop(); }

// Creates a listening context and reports in bound the port it really got, which matters when port
// 0 lets the system choose. On failure the context is freed and null returned.
static struct soap *make_master(OnvifDevice *dev, const std::string &ip, int port, int &bound) {
  struct soap *soap = soap_new();
  if (!soap) return nullptr;
  soap_set_namespaces(soap, device_namespaces());
  soap->user = dev;
  soap->bind_flags = SO_REUSEADDR;
  soap->socket_flags = MSG_NOSIGNAL;
  soap->accept_timeout = -100000;  // 100 ms: stop() is noticed quickly
  soap->recv_timeout = 5;
  soap->send_timeout = 5;
  soap_set_mode(soap, SOAP_C_UTFSTRING);
  // Registered on the master so that soap_copy() passes it on to each connection, where
  // authorize() needs it.
  if (soap_register_plugin(soap, http_da)) {
    free_soap(soap);
    return nullptr;
  }
  if (!soap_valid_socket(soap_bind(soap, ip.c_str(), port, 16))) {
    free_soap(soap);
    return nullptr;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(soap->master, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    free_soap(soap);
    return nullptr;
  }
  bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  return soap;
}

bool OnvifDevice::start() {
  stop_ = false;
  http_ = make_master(this, cfg_.bind_ip, cfg_.http_port, http_port_);
  if (!http_) return false;
  if (!cfg_.cert_pem.empty()) {
    https_ = make_master(this, cfg_.bind_ip, cfg_.https_port, https_port_);
    if (!https_ || soap_ssl_server_context(https_, SOAP_SSL_DEFAULT, cfg_.cert_pem.c_str(), nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr)) {
      stop();
      return false;
    }
  }
  http_thread_ = std::thread([this] { serve(http_, false); });
  if (https_) https_thread_ = std::thread([this] { serve(https_, true); });
  return true;
}

// The order matters. The flag comes first so that the accept loops and linger() end; then the
// accept threads are joined, since they add to conns_; then the connection threads; the contexts
// go last because serve() uses them. The pointers end up null, so a second call, such as the
// destructor's, has nothing left to free.
void OnvifDevice::stop() {
  stop_ = true;
  events_cv_.notify_all();
  if (http_thread_.joinable()) http_thread_.join();
  if (https_thread_.joinable()) https_thread_.join();
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    for (Connection &c : conns_) c.thread.join();
    conns_.clear();
  }
  free_soap(http_);
  free_soap(https_);
  http_ = https_ = nullptr;
}

// Accept loop of one listener. soap_accept() gives up after accept_timeout, so stop_ is looked at
// about every 100 ms even when no client comes.
void OnvifDevice::serve(struct soap *master, bool tls) {
  while (!stop_) {
    SOAP_SOCKET s = soap_accept(master);
    if (!soap_valid_socket(s)) continue;
    struct soap *c = soap_copy(master);
    if (!c) {
      soap_closesock(master);
      continue;
    }
    soap_set_namespaces(c, device_namespaces());
    c->user = this;
    if (!cfg_.concurrent) {
      serve_connection(c, tls);
      continue;
    }
    std::lock_guard<std::mutex> lock(conns_mu_);
    // Finished threads are joined when a new connection comes in, so the list does not grow with
    // each one served. The rest are joined in stop().
    conns_.remove_if([](Connection &done) {
      if (!done.done) return false;
      done.thread.join();
      return true;
    });
    Connection &conn = conns_.emplace_back();
    // The thread keeps a reference to its list element, which stays in place when others are
    // removed. done is written last, so the join above waits only for the thread's exit.
    conn.thread = std::thread([this, c, tls, &conn] {
      serve_connection(c, tls);
      conn.done = true;
    });
  }
}

void OnvifDevice::serve_connection(struct soap *c, bool tls) {
  Capture cap;
  cap.dev = this;
  // The original callbacks are saved before they are replaced, as capture_send() and
  // capture_recv() pass the work on to them.
  cap.fsend = c->fsend;
  cap.frecv = c->frecv;
  c->fsend = capture_send;
  c->frecv = capture_recv;
  t_capture = &cap;
  if (!tls || soap_ssl_accept(c) == SOAP_OK) soap_serve(c);
  // cap lives in this stack frame, so the pointer must not outlast it. This function owns c and
  // frees it here, also when the TLS handshake failed.
  t_capture = nullptr;
  free_soap(c);
}

std::vector<OnvifRequest> OnvifDevice::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void OnvifDevice::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

OnvifChanges OnvifDevice::changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changes_;
}

OnvifNetState OnvifDevice::net() const {
  std::lock_guard<std::mutex> lock(mu_);
  return net_;
}

std::vector<OnvifUser> OnvifDevice::users() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_;
}

void OnvifDevice::set_auth(OnvifAuth auth) {
  std::lock_guard<std::mutex> lock(mu_);
  auth_ = auth;
}

OnvifMediaState OnvifDevice::media() const {
  std::lock_guard<std::mutex> lock(mu_);
  return media_;
}

void OnvifDevice::set_media(const OnvifMediaState &m) {
  std::lock_guard<std::mutex> lock(mu_);
  media_ = m;
}

void OnvifDevice::add_reply(long long seq, const std::string &bytes) {
  // The head of an answer is what tests read; a flood of large answers is not kept whole.
  constexpr size_t kKeptReplyBytes = 64u << 10;
  std::lock_guard<std::mutex> lock(mu_);
  // Searched from the newest, as the request being answered is usually near the end. If
  // clear_requests() has removed the entry, the bytes are not kept.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (it->seq == seq) {
      if (it->reply.empty()) it->answered = std::chrono::steady_clock::now();
      // The last piece is cut to fit: with 65000 bytes kept and 2000 more arriving, 536 are added
      // to reach 65536.
      if (it->reply.size() < kKeptReplyBytes) it->reply.append(bytes, 0, kKeptReplyBytes - it->reply.size());
      return;
    }
}

// Scripts a complete SOAP envelope for op. authorize() puts an HTTP head before it and sends it to
// authorized requests in place of the normal answer. It stays in force for later requests; an
// empty envelope counts as none.
void OnvifDevice::set_answer(const std::string &op, const std::string &envelope) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[op] = envelope;
}

// after is the number of authorized requests still answered as usual: with 2, the third and later
// ones get the fault.
void OnvifDevice::set_fault(const std::string &op, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[op] = after;
}

void OnvifDevice::set_delay(const std::string &op, long long ms) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[op] = ms;
}

std::string OnvifDevice::noted(const std::string &key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = notes_.find(key);
  return it == notes_.end() ? std::string() : it->second;
}

bool OnvifDevice::was_noted(const std::string &key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_.count(key) > 0;
}

void OnvifDevice::note(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> lock(mu_);
  notes_[key] = value;
}

void OnvifDevice::clear_notes() {
  std::lock_guard<std::mutex> lock(mu_);
  notes_.clear();
}

void OnvifDevice::script_event(OnvifEvent e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  // Notified after unlocking, so a woken waiter does not block on mu_ at once; push() is also
  // called without the lock.
  events_cv_.notify_all();
  if (cfg_.push_on_event) push(e);
}

void OnvifDevice::set_net_listener(std::function<void(const OnvifNetState &)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  net_listener_ = std::move(fn);
}

// The listener is copied and then called outside the lock, so it may call net() or another method
// that takes mu_, which is not recursive.
void OnvifDevice::net_changed() {
  std::function<void(const OnvifNetState &)> fn;
  OnvifNetState state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = net_listener_;
    state = net_;
  }
  if (fn) fn(state);
}

void OnvifDevice::drop_subscriptions() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto &s : subs_) s.ended = true;
}

std::vector<OnvifSubscription> OnvifDevice::subscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_;
}

// Uses the port that make_master() read back after binding, so the result is of use only after
// start(). The scheme is http even when HTTPS is also served.
std::string OnvifDevice::service_url(const char *path) const {
  return "http://" + cfg_.advertise_ip + ":" + std::to_string(http_port_) + "/onvif/" + path;
}

// Checks a WS-Security UsernameToken: the password must equal Base64(SHA-1(nonce + created +
// password)), with the nonce decoded and the created time as the text received. A missing part,
// another user or a password type other than digest gives false.
bool OnvifDevice::wsse_valid(struct soap *soap) const {
  if (!soap->header || !soap->header->wsse__Security || !soap->header->wsse__Security->UsernameToken) return false;
  const _wsse__UsernameToken *tok = soap->header->wsse__Security->UsernameToken;
  if (!tok->Username || !tok->Password || !tok->Password->__item || !tok->Nonce || !tok->Nonce->__item ||
      !tok->wsu__Created)
    return false;
  if (cfg_.user != tok->Username) return false;
  if (!tok->Password->Type || !strstr(tok->Password->Type, "#PasswordDigest")) return false;
  int n = 0;
  const char *nonce = soap_base642s(soap, tok->Nonce->__item, nullptr, 0, &n);
  if (!nonce || n <= 0) return false;
  // Built with an explicit length because a decoded nonce may contain zero bytes.
  std::string data(nonce, static_cast<size_t>(n));
  data += tok->wsu__Created;
  data += cfg_.password;
  return base64_sha1(soap, data) == tok->Password->__item;
}

// Counts like set_fault(), but a request that is due gets no answer and waits until the client
// closes or the device stops.
void OnvifDevice::hold(const std::string &op, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  holds_[op] = after;
}

int OnvifDevice::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

int OnvifDevice::held_closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_closed_;
}

// Waits until the client closes, the time is up or the device stops; a negative ms waits without
// limit. 250 ms is spent in polls of roughly 100, 100 and 50 ms.
OnvifDevice::Linger OnvifDevice::linger(struct soap *soap, long long ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stop_) return Linger::stopped;
    long long slice = 100;
    if (ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Linger::elapsed;
      slice = std::min(slice, static_cast<long long>(left));
    }
    // The client's end of the connection, not its data; in slices, so a stop of the device is
    // seen.
    pollfd p{soap->socket, POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(slice)) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return Linger::closed;
  }
}

// authorize() has already added this request to held_. held_closed_ counts only holds ended by the
// client, not those ended by stop(). SOAP_EOF ends the exchange without a reply.
int OnvifDevice::hold_until_closed(struct soap *soap) {
  const bool closed = linger(soap, -1) == Linger::closed;
  std::lock_guard<std::mutex> lock(mu_);
  --held_;
  held_closed_ += closed;
  return soap->error = SOAP_EOF;
}

// Decides on one request and logs it whatever the outcome. What follows the logging has a fixed
// order: hold, delay, fault, fixed answer, then normal handling or refusal. SOAP_OK tells the
// caller to carry out the operation; another value means that the exchange is already settled or
// refused.
int OnvifDevice::authorize(struct soap *soap, const char *op, bool public_op) {
  static const char kRealm[] = "devsim-onvif";
  OnvifRequest req;
  req.op = op;
  req.wsse = soap->header && soap->header->wsse__Security && soap->header->wsse__Security->UsernameToken;
  req.digest = soap->authrealm && soap->userid;
  OnvifAuth auth;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auth = auth_;
  }
  bool digest_ok = req.digest && strcmp(soap->authrealm, kRealm) == 0 && cfg_.user == soap->userid &&
                   http_da_verify_post(soap, cfg_.password.c_str()) == SOAP_OK;
  bool wsse_ok = req.wsse && wsse_valid(soap);
  switch (auth) {
    case OnvifAuth::None: req.authorized = true; break;
    case OnvifAuth::Digest: req.authorized = digest_ok; break;
    case OnvifAuth::Wsse: req.authorized = wsse_ok; break;
    case OnvifAuth::Either: req.authorized = digest_ok || wsse_ok; break;
  }
  // Set before the request is logged, so a public operation also counts as authorized for the
  // scripts below.
  if (public_op) req.authorized = true;
  if (soap->header && soap->header->wsa__To) req.to = soap->header->wsa__To;
  if (soap->header && soap->header->wsa__Action) req.action = soap->header->wsa__Action;
  req.path = soap->path;
  if (t_capture) req.body = after_head(t_capture->in);
  bool fault = false;
  bool held = false;
  long long delay_ms = 0;
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    req.seq = next_seq_++;
    req.arrived = std::chrono::steady_clock::now();
    if (t_capture) t_capture->seq = req.seq;
    requests_.push_back(req);
    // Counts down the authorized requests still answered as usual; true once there are none.
    auto due = [&req](std::map<std::string, int> &ops, const char *name) {
      auto it = ops.find(name);
      if (it == ops.end() || !req.authorized) return false;
      if (it->second == 0) return true;
      --it->second;
      return false;
    };
    // Both are evaluated, so a request that is held also counts towards the fault.
    fault = due(faults_, op);
    held = due(holds_, op);
    held_ += held;
    auto d = delays_.find(op);
    if (req.authorized && d != delays_.end()) delay_ms = d->second;
    auto it = answers_.find(op);
    if (it != answers_.end()) answer = it->second;
  }
  // The lock is released by now, because a hold or delay can last long and other connections need
  // mu_.
  if (held) return hold_until_closed(soap);
  if (delay_ms > 0 && linger(soap, delay_ms) != Linger::elapsed) return soap->error = SOAP_EOF;
  if (req.authorized && fault) return soap_receiver_fault(soap, "simulated failure", nullptr);
  if (req.authorized && !answer.empty()) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                             std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    // On a served connection fsend is capture_send(), so a fixed answer is logged like a generated
    // one.
    if (soap->fsend(soap, http.data(), http.size()) != SOAP_OK) return soap->error;
    return SOAP_STOP;  // answered: the bindings write nothing more
  }
  if (req.authorized) return SOAP_OK;
  // In Wsse mode the refusal is a SOAP fault; in Digest and Either mode the realm and status 401
  // lead to an HTTP digest challenge.
  if (auth == OnvifAuth::Wsse)
    return soap_sender_fault_subcode(soap, "ter:NotAuthorized", "Sender not Authorized", nullptr);
  soap->authrealm = kRealm;
  return 401;
}

// ---------------------------------------------------------------------------------------------
// WS-Discovery

OnvifDiscoveryResponder::OnvifDiscoveryResponder(const OnvifDeviceConfig &cfg, int http_port, int https_port)
    : cfg_(cfg), http_port_(http_port), https_port_(https_port) {}

OnvifDiscoveryResponder::~OnvifDiscoveryResponder() { stop(); }

// Fails when advertise_ip is not IPv4 text or the IPv4 socket cannot be set up; a descriptor
// opened before the failure is closed by stop(). IPv6 is optional, and without it the responder
// runs on IPv4 alone.
bool OnvifDiscoveryResponder::start(int port) {
  struct in_addr local;
  if (inet_pton(AF_INET, cfg_.advertise_ip.c_str(), &local) != 1) return false;
  fd4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd4_ < 0) return false;
  int one = 1;
  setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd4_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return false;
  struct ip_mreq mreq = {};
  inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  mreq.imr_interface = local;
  if (setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return false;
  // Only answer Probes that reach our own interface.
  int all = 0;
  setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);

  // IPv6: join ff02::c on the interface that holds the advertised IPv4 address, when it has IPv6.
  unsigned int ifindex = 0;
  struct ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (struct ifaddrs *i = ifs; i; i = i->ifa_next) {
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == local.s_addr)
        ifindex = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(ifs);
  }
  if (ifindex) {
    fd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6_ >= 0) {
      setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // IPv6 only, so that this bind does not clash with the IPv4 socket on the same port.
      setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      struct sockaddr_in6 s6 = {};
      s6.sin6_family = AF_INET6;
      s6.sin6_port = htons(static_cast<uint16_t>(port));
      struct ipv6_mreq m6 = {};
      inet_pton(AF_INET6, "ff02::c", &m6.ipv6mr_multiaddr);
      m6.ipv6mr_interface = ifindex;
      if (bind(fd6_, reinterpret_cast<struct sockaddr *>(&s6), sizeof s6) != 0 ||
          setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m6, sizeof m6) != 0) {
        close(fd6_);
        fd6_ = -1;
      }
    }
  }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// The thread is joined before the sockets are closed, so run() does not poll a closed or reused
// descriptor. Its poll timeout makes this take up to about 200 ms.
void OnvifDiscoveryResponder::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
  fd4_ = fd6_ = -1;
}

void OnvifDiscoveryResponder::run() {
  std::vector<char> buf(65536);
  while (!stop_) {
    struct pollfd pf[2] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
    int n = poll(pf, fd6_ >= 0 ? 2 : 1, 200);
    if (n <= 0) continue;
    for (auto &p : pf) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      struct sockaddr_storage from;
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
      if (got <= 0) continue;
      std::string reply = answer(std::string(buf.data(), static_cast<size_t>(got)));
      if (reply.empty()) continue;
      ++probes_;
      sendto(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&from), flen);
    }
  }
}

// Parses a probe and returns the ProbeMatches envelope. The result is empty when the text cannot
// be parsed, has no MessageID, asks for other types or the answer cannot be written. One context
// serves first for reading, then for writing.
std::string OnvifDiscoveryResponder::answer(const std::string &probe) const {
  struct soap *soap = soap_new();
  if (!soap) return {};
  soap_set_namespaces(soap, device_namespaces());
  std::istringstream in(probe);
  soap->is = &in;
  struct __wsdd__Probe req;
  std::string out;
  if (soap_recv___wsdd__Probe(soap, &req) == SOAP_OK && req.wsdd__Probe && soap->header &&
      soap->header->wsa__MessageID) {
    const char *types = req.wsdd__Probe->Types;
    // A probe without types matches any device; otherwise a substring is enough, whatever the
    // prefix, so "tds:Device" passes.
    if (!types || !*types || strstr(types, "NetworkVideoTransmitter") || strstr(types, "Device")) {
      // Copied out because the header is dropped and rebuilt below for the answer.
      std::string relates = soap->header->wsa__MessageID;
      soap->is = nullptr;
      std::string xaddrs = "http://" + cfg_.advertise_ip + ":" + std::to_string(http_port_) + "/onvif/device_service";
      if (https_port_ > 0)
        xaddrs += " https://" + cfg_.advertise_ip + ":" + std::to_string(https_port_) + "/onvif/device_service";
      std::string mac12;
      // Separators are removed so that the digits form the last UUID group: "aa:bb:cc:dd:ee:ff"
      // becomes "aabbccddeeff". The endpoint depends only on the MAC and so stays the same across
      // restarts.
      for (char c : cfg_.mac)
        if (c != ':' && c != '-') mac12 += c;
      std::string endpoint = "urn:uuid:4d454930-0000-1000-8000-" + mac12;
      std::string scopes = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" + cfg_.name +
                           " onvif://www.onvif.org/hardware/" + cfg_.hardware +
                           " onvif://www.onvif.org/manufacturer/" + cfg_.manufacturer +
                           " onvif://www.onvif.org/location/country/china";
      if (mac12.empty()) endpoint = "urn:uuid:nomac";

      soap_begin(soap);
      soap_set_namespaces(soap, probe_namespaces);
      soap->header = nullptr;
      soap_header(soap);
      soap_default_SOAP_ENV__Header(soap, soap->header);
      std::string message_id = soap_wsa_rand_uuid(soap);
      soap->header->wsa__MessageID = soap_strdup(soap, message_id.c_str());
      soap->header->wsa__RelatesTo = soap_new_wsa__Relationship(soap);
      soap_default_wsa__Relationship(soap, soap->header->wsa__RelatesTo);
      // RelatesTo carries the probe's MessageID, by which the client matches the answer to its
      // probe.
      soap->header->wsa__RelatesTo->__item = soap_strdup(soap, relates.c_str());
      soap->header->wsa__To = soap_strdup(soap, "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
      soap->header->wsa__Action = soap_strdup(soap, "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");

      struct wsdd__ProbeMatchType match;
      soap_default_wsdd__ProbeMatchType(soap, &match);
      match.wsa__EndpointReference.Address = soap_strdup(soap, endpoint.c_str());
      match.Types = soap_strdup(soap, "dn:NetworkVideoTransmitter");
      struct wsdd__ScopesType sc;
      soap_default_wsdd__ScopesType(soap, &sc);
      sc.__item = soap_strdup(soap, scopes.c_str());
      // sc, match, matches and body are local objects linked by pointers, so they must stay in
      // scope until the envelope is written below.
      match.Scopes = &sc;
      match.XAddrs = soap_strdup(soap, xaddrs.c_str());
      match.MetadataVersion = 1;
      struct wsdd__ProbeMatchesType matches;
      soap_default_wsdd__ProbeMatchesType(soap, &matches);
      matches.__sizeProbeMatch = 1;
      matches.ProbeMatch = &match;
      struct __wsdd__ProbeMatches body;
      soap_default___wsdd__ProbeMatches(soap, &body);
      body.wsdd__ProbeMatches = &matches;

      std::ostringstream os;
      soap_set_version(soap, 2);
      soap->encodingStyle = nullptr;
      soap_serializeheader(soap);
      soap_serialize___wsdd__ProbeMatches(soap, &body);
      soap->os = &os;
      // The steps follow the order of the envelope and stop at the first failure; out is set only
      // when all succeed, so a partial envelope is not returned.
      if (soap_begin_send(soap) == SOAP_OK && soap_envelope_begin_out(soap) == SOAP_OK &&
          soap_putheader(soap) == SOAP_OK && soap_body_begin_out(soap) == SOAP_OK &&
          soap_put___wsdd__ProbeMatches(soap, &body, "-wsdd:ProbeMatches", "") == SOAP_OK &&
          soap_body_end_out(soap) == SOAP_OK && soap_envelope_end_out(soap) == SOAP_OK &&
          soap_end_send(soap) == SOAP_OK)
        out = os.str();
      soap->os = nullptr;
    }
  }
  soap->is = nullptr;
  free_soap(soap);
  return out;
}

}  // namespace devsim
