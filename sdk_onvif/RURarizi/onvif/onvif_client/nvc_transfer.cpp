// Snapshot fetch and firmware upload: the address comes over SOAP, the transfer is plain HTTP(S)
// through libcurl with the handle's credentials. The address must name the device itself (an IP
// literal equal to the handle's), and the credentials answer only a Digest challenge, so they
// reach no other host and never cross the wire in clear. HTTPS peers are checked against the
// handle's key pin, as the SOAP calls are; no redirect is followed, and an HTTPS handle does not
// send its credentials to a clear-text address.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "hl/url.h"
#include "nvc_internal.h"

namespace {

constexpr size_t kUploadAnswerLimit = 64u << 10;

struct CurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

Curl new_curl() {
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return Curl(inited ? curl_easy_init() : nullptr);
}

// The TLS context of one transfer: the peer's key must match the handle's pin (learnt on first
// use, as for the SOAP calls). The host is an address, so the key is the check, not a name.
CURLcode pin_peer(CURL *, void *ssl_ctx, void *arg) {
  auto *dev = static_cast<NVC_Dev_s *>(arg);
  if (!dev || !dev->verify_arg) return CURLE_SSL_CERTPROBLEM;
  auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, hl::app_verify_callback, dev->verify_arg.get());
  return CURLE_OK;
}

// The transfer address the device named, checked and rebuilt from its parts (so libcurl reads
// the URL this parser read): http or https, no user part, and the host an IP literal equal to
// the device's own address. Empty when refused.
std::string device_url(const NVC_Dev_s *dev, const char *text) {
  const std::optional<hl::url> u = text ? hl::parse_url(text) : std::nullopt;
  if (!u) return {};
  const bool https = strcasecmp(u->scheme.c_str(), "https") == 0;
  if (!https && strcasecmp(u->scheme.c_str(), "http") != 0) return {};
  if (u->has_userinfo || !u->host_is_ip() || !nvc::same_address(u->host.c_str(), dev->ip)) return {};
  std::string out = std::string(https ? "https://" : "http://") + u->host_for_header();
  if (u->port) out += ":" + std::to_string(u->port);
  return out + u->target();
}

// An HTTPS handle keeps its credentials off clear text unless the owner allowed plain HTTP.
bool scheme_allowed(const NVC_Dev_s *dev, const std::string &url) {
  return !dev->https || dev->allow_http || strncasecmp(url.c_str(), "https://", 8) == 0;
}

// Settings every transfer shares; false, before any connection, when the address is refused or
// a setting is. Only Digest is answered: Basic would hand the password to whoever listens.
bool common_setup(CURL *c, NVC_Dev_s *dev, const char *text, uint32_t timeout) {
  const std::string url = device_url(dev, text);
  if (url.empty() || !scheme_allowed(dev, url)) {
    // The address itself is not printed: it may carry a user part.
    printf("transfer refused: the address is not an http(s) URL naming the device's own IP %s\n", dev->ip);
    return false;
  }
  bool ok = curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERNAME, dev->user) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PASSWORD, dev->password) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout)) == CURLE_OK;
  if (!ok) return false;
  if (strncasecmp(url.c_str(), "https://", 8) == 0) {
    ok = curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, pin_peer) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, dev) == CURLE_OK;
    if (ok && dev->cafile[0]) ok = curl_easy_setopt(c, CURLOPT_CAINFO, dev->cafile) == CURLE_OK;
  }
  return ok;
}

long http_status(CURL *c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct ShotSink {
  NVC_Bytes data;
  bool over = false;
};

size_t shot_http_msg_callback(char *ptr, size_t size, size_t n, void *user) {
  auto *sink = static_cast<ShotSink *>(user);
  const size_t len = size * n;
  if (sink->data->size() + len > kNvcSnapshotLimit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->data->insert(sink->data->end(), ptr, ptr + len);
  return len;
}

size_t upgrade_http_msg_callback(char *ptr, size_t size, size_t n, void *user) {
  auto *out = static_cast<std::string *>(user);
  const size_t len = size * n;
  if (out->size() < kUploadAnswerLimit) out->append(ptr, std::min(len, kUploadAnswerLimit - out->size()));
  return len;
}

size_t read_bytes(char *buf, size_t size, size_t n, void *user) {
  return fread(buf, size, n, static_cast<FILE *>(user)) * size;
}

int seek_bytes(void *user, curl_off_t offset, int origin) {
  return fseeko(static_cast<FILE *>(user), static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                                   : CURL_SEEKFUNC_CANTSEEK;
}

// The snapshot address of profile `p` over media2 or media1; empty on any failure.
std::string snapshot_uri(NVC_Dev_s *dev, const NVC_Profile_s &p) {
  const bool media2 = !p.token[0];
  if (media2 && !p.token2[0]) return {};
  const char *xaddr = media2 ? dev->capa->media2 : (dev->capa->media ? dev->capa->media->XAddr : nullptr);
  const char *func = media2 ? "NVC_GetSnapShotUri2" : "NVC_GetSnapShotUri";
  if (!xaddr || strnlen(xaddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return {};
  }
  nvc::ServiceCall c(dev, xaddr);
  if (!c) return {};
  if (media2) {
    _tr2__GetSnapshotUri req;
    req.ProfileToken.assign(p.token2, strnlen(p.token2, 64));
    _tr2__GetSnapshotUriResponse rsp;
    if (c.run(func, [&](struct soap *s, const char *ep) { soap_call___tr2__GetSnapshotUri(s, ep, nullptr, &req, rsp); }))
      return {};
    return rsp.Uri;
  }
  _trt__GetSnapshotUri req;
  req.ProfileToken.assign(p.token, strnlen(p.token, 64));
  _trt__GetSnapshotUriResponse rsp;
  if (c.run(func, [&](struct soap *s, const char *ep) { soap_call___trt__GetSnapshotUri(s, ep, nullptr, &req, rsp); }))
    return {};
  return rsp.MediaUri ? rsp.MediaUri->Uri : std::string();
}

}  // namespace

int nvc_parse_snapshot_uri(snapshotInfo *req) {
  if (!req) return -1;
  const std::optional<hl::url> u = hl::parse_url(std::string_view(req->uri, strnlen(req->uri, sizeof req->uri)));
  if (!u || !u->host_is_ipv4) return -1;
  const bool https = strcasecmp(u->scheme.c_str(), "https") == 0;
  if (!https && strcasecmp(u->scheme.c_str(), "http") != 0) return -1;
  const std::string path = u->target();
  if (u->host.size() >= sizeof req->ip || path.size() >= sizeof req->path) return -1;
  req->https = https ? 1 : 0;
  nvc::copy(req->ip, u->host);
  req->port = u->port_or(https ? 443 : 80);
  nvc::copy(req->path, path);
  return 0;
}

namespace {

// The snapshot of `req->uri` into `req->data`; empty on any failure.
void fetch_snapshot(NVC_Dev_s *dev, snapshotInfo *req) {
  req->data = std::make_shared<std::vector<uint8_t>>();
  Curl c = new_curl();
  if (!c) return;
  ShotSink sink{req->data};
  if (!common_setup(c.get(), dev, req->uri, req->timeout) ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, shot_http_msg_callback) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink) != CURLE_OK)
    return;
  if (!req->ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, req->ca_file.c_str());
  nvc::SigpipeGuard guard;
  const CURLcode rc = curl_easy_perform(c.get());
  const long status = http_status(c.get());
  if (rc != CURLE_OK) printf("curl execute fail,%d,%s\n", rc, curl_easy_strerror(rc));
  // Only a whole 2xx answer is a snapshot: an error page or a cut body is not an image.
  if (rc != CURLE_OK || sink.over || status < 200 || status > 299) req->data->clear();
}

// Sends the firmware file to `upload_uri`: 0 when it went whole and the device answered 2xx.
int upload_firmware(NVC_Dev_s *dev, WZ_FirmwareUpgrade_s *up, const char *upload_uri) {
  Curl c = new_curl();
  if (!c) return -1;
  std::unique_ptr<FILE, FileCloser> f(fopen(up->file.c_str(), "rb"));
  if (!f) return -1;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // "Expect: 100-continue" lets a device refuse (or challenge) before the image goes out, so a
  // challenge is answered and the image sent once, with the credentials.
  curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  if (h) h = curl_slist_append(h, "Expect: 100-continue");
  std::unique_ptr<curl_slist, SlistDeleter> headers(h);
  if (!headers || curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      !common_setup(c.get(), dev, upload_uri, up->timeout) ||
      curl_easy_setopt(c.get(), CURLOPT_POST, 1L) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, read_bytes) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_READDATA, f.get()) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_SEEKFUNCTION, seek_bytes) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_SEEKDATA, f.get()) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size)) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, upgrade_http_msg_callback) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &up->response) != CURLE_OK)
    return -1;
  nvc::SigpipeGuard guard;
  const CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    printf("curl execute fail,%d,%s\n", rc, curl_easy_strerror(rc));
    return -1;
  }
  const long status = http_status(c.get());
  return status >= 200 && status <= 299 ? 0 : -1;
}

}  // namespace

void ONVIF_ProcessSnapShotHttpMsg(snapshotInfo *req, void *handle) {
  if (!req) return;
  req->data = std::make_shared<std::vector<uint8_t>>();
  // The one prologue's lookup; this member has no failure code to return.
  const std::shared_ptr<NVC_Dev_s> dev = nvc::enter(__func__, handle);
  if (dev) fetch_snapshot(dev.get(), req);
}

int NVC_GetSnapShot(void *handle, Snap_Shot_s *shot) {
  NVC_ENTER(handle, shot);
  auto req = std::make_unique<snapshotInfo>();
  req->timeout = shot->timeout;
  req->ca_file = dev->cafile;
  if (!dev->profile_tn || dev->profile_num == 0 || !dev->capa) return -1;
  if (shot->stream_index < 0 || static_cast<uint32_t>(shot->stream_index) >= dev->profile_num) {
    printf("<%s>:(%d), stream type error\n", __func__, __LINE__);
    return -1;
  }
  const std::string uri = snapshot_uri(dev, dev->profile_tn[shot->stream_index]);
  if (uri.empty() || uri.size() >= sizeof req->uri) return -1;
  nvc::copy(req->uri, uri);
  // An IPv4 http(s) address; that it names the device is checked before the transfer connects.
  if (nvc_parse_snapshot_uri(req.get()) != 0) return -1;
  fetch_snapshot(dev, req.get());
  shot->data.swap(req->data);
  if (shot->data && !shot->data->empty()) return 0;
  printf("%s %d\n", __func__, __LINE__);
  return -1;
}

int ONVIF_ProcessStartFirmwareUpgradeHttpMsg(void *handle, WZ_FirmwareUpgrade_s *up, const char *upload_uri) {
  NVC_ENTER(handle, up, upload_uri);
  return upload_firmware(dev, up, upload_uri);
}

int NVC_StartFirmwareUpgrade_Operation(void *handle, WZ_FirmwareUpgrade_s *up) {
  NVC_ENTER(handle, up);
  const char *xaddr = dev->capa && dev->capa->device ? dev->capa->device->XAddr : nullptr;
  if (!xaddr || strnlen(xaddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle->capa: %p, soap_endpoint: %p\n", __func__, __LINE__,
           static_cast<void *>(dev->capa), static_cast<const void *>(xaddr));
    return -1;
  }
  nvc::ServiceCall c(dev, xaddr);
  if (!c) return -1;
  _tds__StartFirmwareUpgrade req;
  _tds__StartFirmwareUpgradeResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tds__StartFirmwareUpgrade(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (rsp.UploadUri.empty()) return 0;
  // The upload goes with our credentials only to the device's own address (checked on the way).
  const int up_r = upload_firmware(dev, up, rsp.UploadUri.c_str());
  up->timeout = static_cast<uint32_t>(rsp.UploadDelay);
  up->file = rsp.UploadUri;
  up->response = std::to_string(rsp.ExpectedDownTime);
  // A failed upload is a failure: the device must not be expected to restart with a new image.
  return up_r == 0 ? 0 : -1;
}
