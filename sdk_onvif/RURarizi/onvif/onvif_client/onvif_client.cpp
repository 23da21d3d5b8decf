// The call frame: SOAP contexts, endpoints, authentication retries and the WS-UsernameToken.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "hl/crypto/crypto.h"
#include "nvc_internal.h"
#include "smdevp.h"

namespace nvc {

SigpipeGuard::SigpipeGuard() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void print_fault(struct soap *soap, const char *src, const char *func, int line) {
  const char *code = *soap_faultcode(soap) ? *soap_faultcode(soap) : "";
  const char *str = *soap_faultstring(soap) ? *soap_faultstring(soap) : "";
  printf("[%s][%s][Line:%d]--->>> soap error: %d, %s, %s\n", src, func, line, soap->error, code, str);
}

bool same_address(const char *a, const char *b) {
  if (!a || !b) return false;
  in_addr a4{}, b4{};
  if (inet_pton(AF_INET, a, &a4) == 1) return inet_pton(AF_INET, b, &b4) == 1 && a4.s_addr == b4.s_addr;
  in6_addr a6{}, b6{};
  return inet_pton(AF_INET6, a, &a6) == 1 && inet_pton(AF_INET6, b, &b6) == 1 && memcmp(&a6, &b6, sizeof a6) == 0;
}

bool http_retry_allowed(const NVC_Dev_s *dev, struct soap *soap) {
  if (same_address(soap->host, dev->ip)) return true;
  // The plugin answers in Digest form only with a realm and a nonce; otherwise the runtime would
  // send the credentials in Basic form.
  const auto *data = static_cast<const http_da_data *>(soap_lookup_plugin(soap, http_da_id));
  if (data && data->nonce && soap->authrealm) return true;
  printf("the host %s, not the device's own address, asks for no Digest: no credentials sent to it\n", soap->host);
  return false;
}

// The plain-HTTP check: an HTTPS handle never falls back to clear text on its own.
static bool plain_http_allowed(NVC_Dev_s *dev, const char *url) {
  if (!dev->https || strstr(url, "https")) return true;
  if (dev->allow_http) return true;
  auto &arg = dev->verify_arg;
  if (arg && arg->on_verify && arg->on_key_hash && !arg->key_hash.empty()) {
    arg->on_verify(666);
    arg->on_key_hash(arg->key_hash);
  }
  return false;
}

bool service_endpoint(NVC_Dev_s *dev, const char *xaddr, char out[256]) {
  if (!xaddr || strlen(xaddr) <= 1) {
    NVC_INVALID(dev);
    return false;
  }
  return GetEndPointStr(xaddr, out, dev, 0);
}

}  // namespace nvc

using namespace nvc;

static constexpr ULONG64 kMaxReplyBytes = 8u << 20;

static int skip_unknown_element(struct soap *, const char *) { return SOAP_OK; }

static std::atomic<void (*)(struct soap *)> g_context_hook{nullptr};

namespace {

// A call context with cancels (its handle's, the thread's scope): its connections are opened and
// closed through them, and a cancel of either ends the call.
struct cancel_hooks {
  std::shared_ptr<nvc_cancel> cancel, scope;
  SOAP_SOCKET (*open)(struct soap *, const char *, const char *, int);

  bool cancelled() const { return (cancel && cancel->cancelled()) || (scope && scope->cancelled()); }
};

int cancel_close(struct soap *soap, SOAP_SOCKET fd) {
  auto *hooks = static_cast<cancel_hooks *>(soap->user);
  // One of them closes the descriptor; the other lets it go first, so that neither shuts down a
  // number already reused.
  if (hooks->cancel && hooks->scope) {
    hooks->cancel->forget(fd);
    hooks->scope->close(fd);
  } else {
    (hooks->cancel ? hooks->cancel : hooks->scope)->close(fd);
  }
  return SOAP_OK;
}

SOAP_SOCKET cancel_open(struct soap *soap, const char *endpoint, const char *host, int port) {
  auto *hooks = static_cast<cancel_hooks *>(soap->user);
  if (hooks->cancelled()) {
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  const SOAP_SOCKET fd = hooks->open(soap, endpoint, host, port);
  // Cancelled meanwhile: the connection is shut down at once, so the call fails on it; the
  // context still owns it and closes it (through cancel_close) as usual.
  if (soap_valid_socket(fd)) {
    if (hooks->cancel) hooks->cancel->opened(fd);
    if (hooks->scope) hooks->scope->opened(fd);
  }
  return fd;
}

}  // namespace

void nvc_set_context_hook(void (*hook)(struct soap *)) { g_context_hook = hook; }

struct soap *creat_soap(void *handle, int mode) {
  auto *dev = static_cast<NVC_Dev_s *>(handle);
  if (!dev) return nullptr;
  struct soap *soap = soap_new();
  if (!soap) {
    printf("[%s][%s][Line: %d]Error: soap = NULL\n", NVC_SRC_CLIENT, __func__, __LINE__);
    return nullptr;
  }
  soap->connect_flags |= SO_LINGER;
  soap->linger_time = 0;
  soap->socket_flags = MSG_NOSIGNAL;
  soap_set_namespaces(soap, mode == 2 ? namespacestest2 : namespacess);
  int t = dev->timeout > 0 ? dev->timeout : 5;
  soap->recv_timeout = t;
  soap->send_timeout = t;
  soap->connect_timeout = t;
  soap->transfer_timeout = 0;
  // Replies are read whole into memory; none of the answers used here comes near this size.
  soap->recv_maxlength = kMaxReplyBytes;
  soap_set_mode(soap, SOAP_C_UTFSTRING);
  soap_set_imode(soap, SOAP_C_UTFSTRING);
  soap_set_omode(soap, SOAP_C_UTFSTRING);
  // Replies are held to what the schema requires: an answer that lacks a required element or
  // attribute (as one whose elements sit in another namespace does) fails instead of reading
  // as default values. Elements the bindings do not know, vendor extensions among them, are
  // still skipped.
  soap_set_imode(soap, SOAP_XML_STRICT);
  soap->fignore = skip_unknown_element;
  soap->fshutdownsocket = nvc_fshutdownsocket;
  if (dev->https) {
    const char *cafile = dev->cafile[0] ? dev->cafile : nullptr;
    if (soap_ssl_client_context(soap, SOAP_SSL_SKIP_HOST_CHECK, nullptr, nullptr, cafile, nullptr, nullptr)) {
      printf("[%s][%s][Line:%d]--->>> soap error: %d, %s, %s %s\n", NVC_SRC_CLIENT, __func__, __LINE__,
             soap->error, *soap_faultcode(soap) ? *soap_faultcode(soap) : "",
             *soap_faultstring(soap) ? *soap_faultstring(soap) : "",
             *soap_faultdetail(soap) ? *soap_faultdetail(soap) : "");
      destroy_soap(soap);
      return nullptr;
    }
    if (!soap->ctx || !dev->verify_arg) {
      // Without the pin record there is nothing to check the device against: refuse.
      destroy_soap(soap);
      return nullptr;
    }
    // The pin callback decides; SSL_VERIFY_PEER makes its refusal end the handshake.
    SSL_CTX_set_verify(soap->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(soap->ctx, hl::app_verify_callback, dev->verify_arg.get());
    if (X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new()) {
      X509_VERIFY_PARAM_set1_ip_asc(param, dev->ip);
      SSL_CTX_set1_param(soap->ctx, param);
      X509_VERIFY_PARAM_free(param);
    }
  }
  if (soap_register_plugin_arg(soap, http_da, nullptr)) {
    fprintf(stderr, "error: %s %d\n", __func__, __LINE__);
    soap_print_fault(soap, stderr);
    destroy_soap(soap);
    return nullptr;
  }
  std::shared_ptr<nvc_cancel> scope = nvc_cancel_scope::current();
  if (dev->cancel || scope) {
    auto *hooks = new (std::nothrow) cancel_hooks{dev->cancel, std::move(scope), soap->fopen};
    // A cancelled login (or piece of work) makes no call at all.
    if (!hooks || hooks->cancelled()) {
      delete hooks;
      destroy_soap(soap);
      return nullptr;
    }
    soap->user = hooks;
    soap->fopen = cancel_open;
    soap->fclosesocket = cancel_close;
  }
  if (auto hook = g_context_hook.load()) hook(soap);
  return soap;
}

void destroy_soap(struct soap *soap) {
  if (!soap) return;
  // The hooks outlive the context: freeing it closes its connection through them.
  cancel_hooks *hooks = soap->fclosesocket == cancel_close ? static_cast<cancel_hooks *>(soap->user) : nullptr;
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  delete hooks;
}

int nvc_fshutdownsocket(struct soap *, int, int) { return -1; }

int nvc_service_path(const char *addr, char out[256]) {
  memset(out, 0, 256);
  if (!addr) return -1;
  const char *p = strcasestr(addr, "://");
  if (!p || strlen(p) <= 3) return -1;
  const char *slash = strchr(p + 3, '/');
  if (!slash || !slash[1]) return -1;
  const char *start = slash + 1;
  size_t len = strcspn(start, " ");
  if (len > 255) len = 255;
  memcpy(out, start, len);
  return 0;
}

static void format_url(const NVC_Dev_s *dev, const char *path, char out[256]) {
  const bool v6 = strstr(dev->ip, "::") != nullptr;
  const char *scheme = dev->https ? "https" : "http";
  const int port = dev->https ? dev->https_port : dev->http_port;
  snprintf(out, 256, v6 ? "%s://[%s]:%d/%s" : "%s://%s:%d/%s", scheme, dev->ip, port, path);
}

bool GetEndPointStr(const char *addr, char out[256], void *handle, int) {
  auto *dev = static_cast<NVC_Dev_s *>(handle);
  if (!addr || !out || !dev) return false;
  char path[256];
  if (nvc_service_path(addr, path) != 0)
    copy_n(out, 256, addr);
  else
    format_url(dev, path, out);
  return plain_http_allowed(dev, out);
}

bool nvc_direct_url(const NVC_Dev_s *dev, char out[256]) {
  memset(out, 0, 256);
  format_url(dev, strlen(dev->service_path) < 2 ? "onvif/device_service" : dev->service_path, out);
  return plain_http_allowed(const_cast<NVC_Dev_s *>(dev), out);
}

bool IsNeedWsse(struct soap *soap) {
  if (!soap) return false;
  const char *sub = soap_fault_subcode(soap);
  if (sub && strcasestr(sub, "NotAuthorized")) return true;
  const char *str = soap_fault_string(soap);
  return str && strcasestr(str, "Authorized");
}

bool soap_wsse_rand_nonce(unsigned char *buf, size_t len) {
  // The token's replay protection rests on an unpredictable nonce.
  return hl::crypto::random_bytes(buf, len);
}

// Created is at most 31 characters; out-of-range fields are cut rather than overflow.
static void format_created(char created[32], int y, int mo, int d, int h, int mi, int sec) {
  char tmp[96];
  snprintf(tmp, sizeof tmp, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, sec);
  copy_n(created, 32, tmp);
}

static bool created_from_reply(struct soap *soap, char created[32]) {
  size_t n = soap->buflen < sizeof soap->buf ? soap->buflen : sizeof soap->buf - 1;
  std::string raw(soap->buf, n);
  std::string value;
  if (onvifFindNumStr(raw.c_str(), "Date: ", "\r\n", value) != 0) return false;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  if (!strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S %Z", &tm)) return false;
  format_created(created, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}

int soap_wsse_add_UsernameTokenDigest(struct soap *soap, const char *, const char *user,
                                      const char *password, void *handle, bool no_device_clock) {
  auto *dev = static_cast<NVC_Dev_s *>(handle);
  if (!soap || !user || !password || !dev) return -1;

  char created[32] = {0};
  if (!created_from_reply(soap, created)) {
    WZNet_SysTemDateAndTime_s dt;
    memset(&dt, 0, sizeof dt);
    if (!no_device_clock && NVC_Get_SystemDateAndTime(dev, &dt) == 0) {
      format_created(created, dt.year + 2000, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    } else {
      // Created carries "Z": it is UTC, so the local clock is read as UTC too.
      time_t now = time(nullptr);
      struct tm tm;
      gmtime_r(&now, &tm);
      format_created(created, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
  }

  unsigned char nonce[20];
  if (!soap_wsse_rand_nonce(nonce, sizeof nonce)) return -1;
  char digest[SOAP_SMD_MAX_SIZE];
  int digest_len = 0;
  struct soap_smd_data md;
  if (soap_smd_init(soap, &md, SOAP_SMD_DGST_SHA1, nullptr, 0) ||
      soap_smd_update(soap, &md, reinterpret_cast<char *>(nonce), sizeof nonce) ||
      soap_smd_update(soap, &md, created, strlen(created)) ||
      soap_smd_update(soap, &md, password, strlen(password)) || soap_smd_final(soap, &md, digest, &digest_len))
    return -1;

  // A fresh header: after a reply the context's header is the device's one.
  soap->header = nullptr;
  soap_header(soap);
  if (!soap->header) return -1;
  auto *sec = soap_new__wsse__Security(soap);
  auto *tok = soap_new__wsse__UsernameToken(soap);
  auto *pw = soap_new__wsse__Password(soap);
  auto *nc = soap_new_wsse__EncodedString(soap);
  auto *ts = soap_new__wsu__Timestamp(soap);
  if (!sec || !tok || !pw || !nc || !ts) return -1;
  pw->__item = soap_s2base64(soap, reinterpret_cast<unsigned char *>(digest), nullptr, digest_len);
  pw->Type = soap_strdup(soap,
                         "http://docs.oasis-open.org/wss/2004/01/"
                         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
  nc->__item = soap_s2base64(soap, nonce, nullptr, sizeof nonce);
  nc->EncodingType = soap_strdup(soap,
                                 "http://docs.oasis-open.org/wss/2004/01/"
                                 "oasis-200401-wss-soap-message-security-1.0#Base64Binary");
  tok->wsu__Id = soap_strdup(soap, "Username");
  tok->Username = soap_strdup(soap, user);
  tok->Password = pw;
  tok->Nonce = nc;
  tok->wsu__Created = soap_strdup(soap, created);
  ts->Created = soap_strdup(soap, created);
  sec->UsernameToken = tok;
  sec->wsu__Timestamp = ts;
  soap->header->wsse__Security = sec;
  return 0;
}

const char *create_soap_header(struct soap *soap, const char *to, const char *action, const char *message_id) {
  if (!soap) return nullptr;
  if (!soap->header) {
    soap_header(soap);
    if (!soap->header) return nullptr;
  }
  soap_default_SOAP_ENV__Header(soap, soap->header);
  auto dup = [&](const char *s, size_t cap) -> char * {
    char *d = static_cast<char *>(soap_malloc(soap, cap));
    if (d) copy_n(d, cap, s);
    return d;
  };
  if (message_id) soap->header->wsa__MessageID = dup(message_id, 100);
  if (action) soap->header->wsa__Action = dup(action, 1024);
  if (to && strncmp(to, "http", 4) == 0) soap->header->wsa__To = dup(to, 1024);
  auto *reply = soap_new_wsa__EndpointReferenceType(soap);
  if (!reply) return nullptr;
  reply->Address = dup("http://www.w3.org/2005/08/addressing/anonymous", 100);
  if (!reply->Address) return nullptr;
  soap->header->wsa__ReplyTo = reply;
  return reply->Address;
}

int onvifFindNumStr(const char *text, const char *key, const char *end, std::string &out) {
  if (!text || !key || !end) return -1;
  const char *k = strcasestr(text, key);
  if (!k) return -1;
  const char *v = k + strlen(key);
  if (!*v) return -1;
  const char *e = strstr(v, end);
  if (!e) return -1;
  out.assign(v, static_cast<size_t>(e - v));
  return 0;
}
