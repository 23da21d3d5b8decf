/*
 * Posts JSON requests and firmware images to a device over HTTP or HTTPS with libcurl, and accepts
 * an HTTPS device by its pinned key. Both senders check the request in prepare, set their own
 * options and go through perform, which adds the shared options, runs transfer and turns the
 * result into a WebFailure. transfer drives a multi handle on the caller's thread, so that cut,
 * called from another thread, can reset the sockets and wake it. The socket list and the finding
 * whether the body had gone out are shared under fdMu_. Bodies and replies wait in queues for
 * get_header and get_response.
 */
#include "httpCurl.h"

#include "DeviceEventTypes.h"
#include "QUpgradeEvent.h"
#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"
#include "hl/net/tcp_reset.h"

#include <QCoreApplication>
#include <QDebug>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace {

constexpr char kUserAgent[] = "User-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko";
// The limits are in seconds. The current values are atomics because set_default_timeouts may
// change them while clients on other threads read them.
constexpr long kJsonConnectSec = 10, kJsonTotalSec = 60;
constexpr long kUploadConnectSec = 30, kUploadTotalSec = 360;
std::atomic<long> g_jsonConnect{kJsonConnectSec}, g_jsonTotal{kJsonTotalSec};
std::atomic<long> g_uploadConnect{kUploadConnectSec}, g_uploadTotal{kUploadTotalSec};
constexpr long kSpeedUnit = 524288;  // one speed factor: 512 KiB/s

// libcurl's process-wide state, taken once: its set-up is not safe to run on several threads
// while clients come and go, and it is never given back while the process runs.
bool curlReady()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ok;
}

// The oldest entry of a queue, taken out; empty when there is none.
std::string takeFirst(std::deque<std::string>& queue)
{
    if (queue.empty())
        return {};
    std::string r = std::move(queue.front());
    queue.pop_front();
    return r;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// postEvent may be called from any thread and takes ownership of the event, so progress can be
// reported straight from the transfer's thread.
bool defaultPoster(void* receiver, QEvent* event)
{
    QCoreApplication::postEvent(static_cast<QObject*>(receiver), event);
    return true;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append returns the head of the list, or null with the old list left intact. The old
// pointer is therefore released only after success; without the release, reset would free the list
// that was just extended.
bool append(Slist& list, const std::string& line)
{
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next)
        return false;
    list.release();
    list.reset(next);
    return true;
}

// The device's key against its pin, for one connection.
struct PinCheck {
    std::string key;
    bool mismatch = false;
    bool notStored = false;  // first use: the pin file could not keep the key
};

// Replaces OpenSSL's own chain check during the handshake: only the hash of the device's public
// key is compared, with the pin stored for this host and port. It returns 1 to accept and 0 to end
// the handshake, and leaves the reason in PinCheck, where perform reads it after the transfer.
int verifyDeviceKey(X509_STORE_CTX* store, void* arg)
{
    auto* check = static_cast<PinCheck*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    const std::string spki = cert ? wznet::spki_sha256_hex(cert) : std::string();
    auto& pins = wznet::tls_pin_store::instance();
    bool ok = false;
    if (!spki.empty() && check) {
        switch (pins.check(check->key, spki)) {
        case wznet::tls_pin_store::verdict::match:
            ok = true;
            break;
        case wznet::tls_pin_store::verdict::unknown:
            // First use: the key is kept before any byte of the request leaves.
            ok = pins.pin(check->key, spki);
            // When the pin was not taken, a second check separates a different key that is held by
            // now from a key that could not be kept.
            check->mismatch = !ok && pins.check(check->key, spki) == wznet::tls_pin_store::verdict::mismatch;
            check->notStored = !ok && !check->mismatch;
            break;
        case wznet::tls_pin_store::verdict::mismatch:
            check->mismatch = true;
            break;
        }
    }
    X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return ok ? 1 : 0;
}

// libcurl calls this after its own set-up of the TLS context, so the callback installed here has
// the last word. arg is the PinCheck of the easy handle and must outlive the connection attempt.
CURLcode installPinCheck(CURL*, void* sslCtx, void* arg)
{
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyDeviceKey, arg);
    return CURLE_OK;
}

}  // namespace

const char* webFailureText(WebFailure failure)
{
    switch (failure) {
    case WebFailure::None: return "ok";
    case WebFailure::BadRequest: return "invalid request";
    case WebFailure::InitFailed: return "Failed to init curl";
    case WebFailure::Transport: return "connection failed";
    case WebFailure::Timeout: return "Connection timed out";
    case WebFailure::TlsKeyChanged: return "the device's TLS key differs from its pin";
    case WebFailure::TlsPinNotStored: return "the device's TLS key could not be kept in the pin file";
    case WebFailure::TlsFailed: return "TLS handshake failed";
    case WebFailure::Redirect: return "redirect refused";
    case WebFailure::HttpStatus: return "HTTP status other than 200";
    case WebFailure::Cancelled: return "cancelled";
    case WebFailure::CancelledAfterBody: return "cancelled after the whole body was sent";
    }
    return "unknown";
}

// Owns the easy handle together with its PinCheck. libcurl holds a plain pointer to the PinCheck,
// so the two have to live equally long and the struct must not be moved while in use.
struct httpCurl::CurlHandle {
    CURL* curl = nullptr;
    PinCheck pin;
    ~CurlHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

struct httpCurl::Target {
    std::string host, port, path, body, url;
    long portNumber = 0;
    uint64_t upload = 0;  // body bytes of an upload (0: a JSON request)
};

// libcurl's socket hooks: every socket the client's connections open and close. Once the client
// is cut, no socket opens.
struct httpCurl::SocketHooks {
    static int opened(void* client, curl_socket_t fd, curlsocktype)
    {
        auto* self = static_cast<httpCurl*>(client);
        // cut sets cut_ under this same lock. A new socket is thus either refused here or already
        // on the list when cut resets it; none can slip between the two.
        std::lock_guard<std::mutex> lock(self->fdMu_);
        if (self->cut_)
            return CURL_SOCKOPT_ERROR;
        self->sockets_.push_back(fd);
        return CURL_SOCKOPT_OK;
    }
    // Taken off the list before it closes: a reset never meets a descriptor number reused since.
    static int closing(void* client, curl_socket_t fd)
    {
        auto* self = static_cast<httpCurl*>(client);
        {
            std::lock_guard<std::mutex> lock(self->fdMu_);
            self->sockets_.erase(std::remove(self->sockets_.begin(), self->sockets_.end(), fd), self->sockets_.end());
        }
        return ::close(fd);
    }
};

httpCurl::httpCurl()
{
    if (curlReady())
        multi_ = curl_multi_init();
}

// Connections kept for reuse belong to the multi handle, and its clean-up closes them through
// SocketHooks::closing with this object. It has to run here, while fdMu_ and sockets_ still exist.
httpCurl::~httpCurl()
{
    handle_.reset();
    if (multi_)
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Meant for a thread other than the one in transfer. The flag and the reset share one hold of the
// lock; the wake-up then ends a poll that could otherwise sleep for up to 1000 ms.
void httpCurl::cut()
{
    {
        std::lock_guard<std::mutex> lock(fdMu_);
        cut_ = true;
        // Here and now, not when the transfer's thread wakes: what the kernel holds of the
        // request goes out no more.
        resetSockets();
    }
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// The caller must hold fdMu_. With a body of 1000 bytes, 1000 written and 0 unsent, the cut counts
// as after the body; with 200 still unsent in the kernel it is an ordinary cancel.
void httpCurl::resetSockets()
{
    // The whole body handed to the kernel before this check (the transfer publishes the count
    // after the writes) and none of it left unsent: the device has been sent the whole body. A
    // last write still under way counts as not out.
    if (!sockets_.empty() && bodySize_ > 0 && bodyWritten_ >= bodySize_ && hl::tcp_unsent(sockets_.back()) == 0)
        cutAfterBody_ = true;
    // Reset, not closed: a close would leave the kernel sending what it holds, and the descriptors
    // stay libcurl's, which closes them.
    for (int fd : sockets_)
        hl::tcp_reset(fd);
    // With the list empty, a second call does nothing. transfer may call again after cut, and the
    // finding made at the first reset, when the unsent count could still be read, stays as it was.
    sockets_.clear();
}

// Runs one easy handle to its end and returns a CURLcode as int. An uploadSize of 0 marks a JSON
// request: its progress is not tracked, and a cut never reports its body as sent.
int httpCurl::transfer(void* easy, uint64_t uploadSize, bool* afterBody)
{
    CURL* c = static_cast<CURL*>(easy);
    *afterBody = false;
    if (cut_)
        return CURLE_ABORTED_BY_CALLBACK;
    auto* multi = static_cast<CURLM*>(multi_);
    {
        std::lock_guard<std::mutex> lock(fdMu_);
        cutAfterBody_ = false;
    }
    // The old count is cleared before the new size is set. In the other order, a cut in between
    // could compare 5000 bytes left from the last upload with a new size of 3000 and take the body
    // as sent.
    bodyWritten_ = 0;
    bodySize_ = uploadSize;
    if (!multi || curl_multi_add_handle(multi, c) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        if (cut_ || (quit_ && quit_->load())) {
            // The quit flag alone has not reset the connection yet.
            std::lock_guard<std::mutex> lock(fdMu_);
            resetSockets();
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_SEND_ERROR;
            break;
        }
        curl_off_t written = 0;
        if (uploadSize && curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &written) == CURLE_OK && written > 0)
            bodyWritten_ = static_cast<uint64_t>(written);
        if (running == 0) {
            int left = 0;
            // This result stands if libcurl reports no end for the handle. The messages are read
            // before the handle is removed, because removal drops its pending message.
            result = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == c)
                    result = msg->data.result;
            break;
        }
        // Waits for the socket or libcurl's next time-out; a cut wakes it at once. The upload's
        // quit flag is read at least once a second.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // A transfer that did not finish leaves with its connection closed (reset already, when cut).
    curl_multi_remove_handle(multi, c);
    // Between transfers the size is 0, so a cut that resets an idle kept connection does not count
    // as one after the body.
    bodySize_ = 0;
    // A cut during the last perform: whatever libcurl made of the reset, the transfer was
    // cancelled (one that had ended well stays so).
    if (cut_ && result != CURLE_OK)
        result = CURLE_ABORTED_BY_CALLBACK;
    std::lock_guard<std::mutex> lock(fdMu_);
    *afterBody = result == CURLE_ABORTED_BY_CALLBACK && cutAfterBody_;
    return result;
}

void httpCurl::set_event_poster(EventPoster poster) { poster_ = poster; }

void httpCurl::set_port(int port)
{
    port_ = port;
    portSet_ = true;
}

void httpCurl::set_authFlag(bool auth, bool rawToken)
{
    auth_ = auth;
    rawToken_ = rawToken;
}

// Sets the limits for every client that has none of its own; a 0 brings back the built-in value.
// They are read when a request is set up, so a running transfer keeps the ones it started with.
void httpCurl::set_default_timeouts(long jsonConnect, long jsonTotal, long uploadConnect, long uploadTotal)
{
    g_jsonConnect = jsonConnect ? jsonConnect : kJsonConnectSec;
    g_jsonTotal = jsonTotal ? jsonTotal : kJsonTotalSec;
    g_uploadConnect = uploadConnect ? uploadConnect : kUploadConnectSec;
    g_uploadTotal = uploadTotal ? uploadTotal : kUploadTotalSec;
}

// These limits apply to this client alone and go before the shared ones; 0 falls back to those.
void httpCurl::set_timeouts(long connectSec, long totalSec)
{
    connectTimeout_ = connectSec;
    totalTimeout_ = totalSec;
}

// Splits a request whose JSON body follows the URL directly. Behind the scheme,
// host:8080/Reset/Set{"a":1} gives host, port 8080, path /Reset/Set and body {"a":1}. The body
// runs from the first "{" to the last "}", and text after that is dropped. Without a port, the
// default follows https_, not the scheme written in the request.
bool httpCurl::parse_post_url(const std::string& request, std::string& host, std::string& port,
                              std::string& path, std::string& body) const
{
    const size_t open = request.find('{');
    std::string url = request;
    body.clear();
    if (open != std::string::npos) {
        const size_t close = request.rfind('}');
        if (close != std::string::npos && close >= open)
            body = request.substr(open, close - open + 1);
        url = request.substr(0, open);
    }
    std::string rest;
    if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else
        return false;
    const size_t slash = rest.find('/');
    const std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        host = hostPart.substr(0, colon);
        port = hostPart.substr(colon + 1);
    } else {
        host = hostPart;
        port = https_ ? "443" : "80";
    }
    return true;
}

// The parts of a request, checked: an IP literal host, a port from 1 to 65535, no line breaks
// in anything that becomes a header or the request line.
bool httpCurl::prepare(const std::string& request, Target& t)
{
    auth_ = true;
    receive_ = {};
    header_ = {};
    redirected_ = false;
    lastStatus_ = 0;
    // No real percentage equals -1, so the first value of the next upload, even 0, is posted.
    lastPercent_ = -1;
    if (!parse_post_url(request, t.host, t.port, t.path, t.body))
        return false;
    if (!wznet::is_ip_literal(t.host) || t.host.find(':') != std::string::npos)
        return false;  // IPv4 literals only: the Host header and URL carry no brackets
    if (portSet_) {
        t.portNumber = port_;
    } else {
        // end stays null for an empty port and points at the leftover for one such as "80x". Both
        // give 0, which the range check below refuses, as it does a number too large for a port.
        char* end = nullptr;
        const long p = t.port.empty() ? 0 : std::strtol(t.port.c_str(), &end, 10);
        t.portNumber = end && *end == '\0' ? p : 0;
    }
    if (t.portNumber < 1 || t.portNumber > 65535)
        return false;
    // A line break would start a further header line, and a space in the path would split the
    // request line.
    if (hasLineBreak(t.path) || t.path.find(' ') != std::string::npos || hasLineBreak(token_) ||
        hasLineBreak(cookie_))
        return false;
    // The port goes into the URL itself: libcurl then keys its connection and the pin by it.
    t.url = std::string(https_ ? "https://" : "http://") + t.host + ":" + std::to_string(t.portNumber) + t.path;
    return true;
}

// Sends a JSON request and waits for the reply; it returns true only for status 200. A request
// refused by prepare leaves an empty entry in the response queue and never reaches the network.
// The easy handle is made at the first request and kept, so options set on it last until they are
// set again.
bool httpCurl::build_curl_header(const std::string& request)
{
    Target t;
    const bool valid = prepare(request, t);
    code_ = 0;
    result_ = 0;
    failure_ = WebFailure::None;
    if (!valid) {
        failure_ = WebFailure::BadRequest;
        response_.clear();
        responses_.push_back(response_);
        return false;
    }
    if (!handle_) {
        auto h = std::make_unique<CurlHandle>();
        h->curl = curlReady() ? curl_easy_init() : nullptr;
        if (!h->curl) {
            failure_ = WebFailure::InitFailed;
            qDebug() << "Failed to init curl";
            return false;
        }
        handle_ = std::move(h);
    }
    // libcurl does not copy the header list, so it has to live until perform returns. The kept
    // handle is then set back to nullptr, since it would otherwise point at a freed list.
    Slist headers;
    // The bare "Expect:" removes the header that libcurl may add on its own, so the body goes out
    // without waiting for a 100 reply.
    bool ok = append(headers, "Accept: */*") && append(headers, kUserAgent) &&
              append(headers, "Host: " + t.host) &&
              append(headers, "Content-Length: " + std::to_string(t.body.size())) &&
              append(headers, "Connection: Keep-Alive") && append(headers, "Cache-Control: no-cache") &&
              append(headers, "Content-Type: application/json") && append(headers, "Expect:");
    if (ok && !rawToken_)
        ok = append(headers, "X-Requested-With: XMLHttpRequest");
    // With rawToken_ set, token_ is a complete header line of its own; otherwise it is only the
    // value of X-csrftoken.
    if (ok && auth_)
        ok = append(headers, rawToken_ ? token_ : "X-csrftoken: " + token_);
    if (ok)
        ok = append(headers, "Cookie: " + cookie_);
    lastUrl_ = t.url;
    requests_.push_back(t.body);
    CURL* c = handle_->curl;
    // The size is set before the body is copied, because libcurl takes the number of bytes to copy
    // from it. The copy frees the kept handle from depending on t.body.
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout_ ? connectTimeout_ : g_jsonConnect.load()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TIMEOUT, totalTimeout_ ? totalTimeout_ : g_jsonTotal.load()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, t.body.c_str()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK;
    if (!ok) {
        failure_ = WebFailure::InitFailed;
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        return false;
    }
    const bool done = perform(*handle_, t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    code_ = lastStatus_;
    if (failure_ == WebFailure::Timeout)
        receive_.text = "Connection timed out";
    qDebug().noquote() << "web API" << t.path.c_str() << "status" << code_ << webFailureText(failure_);
    response_ = receive_.text;
    responses_.push_back(response_);
    return done;
}

// Sends the image with an easy handle of its own, which is gone on return, so no upload option
// reaches later JSON requests. The image is not copied: data must stay valid and unchanged until
// this returns. A null data is accepted only with size 0.
bool httpCurl::build_curl_upgrade(const std::string& request, const std::string& upgradeToken,
                                  const std::string&, const char* data, unsigned long size, int speedFactor)
{
    Target t;
    const bool valid = prepare(request, t) && !hasLineBreak(upgradeToken) && (data || size == 0);
    result_ = 0;
    failure_ = WebFailure::None;
    if (!valid) {
        failure_ = WebFailure::BadRequest;
        response_.clear();
        responses_.push_back(response_);
        return false;
    }
    CurlHandle h;
    h.curl = curlReady() ? curl_easy_init() : nullptr;
    if (!h.curl) {
        failure_ = WebFailure::InitFailed;
        qDebug() << "Failed to init curl";
        return false;
    }
    Slist headers;
    const std::string scheme = https_ ? "https://" : "http://";
    bool ok = append(headers, "Accept: application/json,text/plain,*/*") && append(headers, kUserAgent) &&
              append(headers, "Host: " + t.host) && append(headers, "Content-Length: " + std::to_string(size)) &&
              append(headers, "Referer: " + scheme + t.host + "/") && append(headers, "Connection: Keep-Alive") &&
              append(headers, "Cache-Control: no-cache") &&
              append(headers, "Content-Type: application/x-www-form-urlencoded") && append(headers, "Expect:");
    if (ok && auth_)
        ok = append(headers, "X-csrftoken: " + token_);
    ok = ok && append(headers, "Cookie: " + cookie_) && append(headers, "X-Upgrade-Token: " + upgradeToken);
    lastUrl_ = t.url;
    // An empty entry stands for the upload, so the image is not held in the queue.
    requests_.emplace_back();
    t.upload = size;
    CURL* c = h.curl;
    // A factor of 0 or less counts as 1. A factor of 3 allows 3 * 524288 = 1,572,864 bytes a
    // second. With factor 1 and the built-in limit of 360 seconds, at most about 180 MiB can be
    // sent, so larger images need a higher factor or a longer limit.
    const long factor = speedFactor > 0 ? speedFactor : 1;
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, size ? data : "") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(factor * kSpeedUnit)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +[](void* p, curl_off_t dt, curl_off_t dn, curl_off_t ut, curl_off_t un) {
             // The plus sign before the lambda makes it a plain function pointer, which the
             // variadic curl_easy_setopt needs.
             return progressFunc(p, double(dt), double(dn), double(ut), double(un));
         }) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout_ ? connectTimeout_ : g_uploadConnect.load()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TIMEOUT, totalTimeout_ ? totalTimeout_ : g_uploadTotal.load()) == CURLE_OK;
    if (!ok) {
        failure_ = WebFailure::InitFailed;
        return false;
    }
    const bool done = perform(h, t);
    if (failure_ == WebFailure::Timeout)
        receive_.text = "Connection timed out";
    qDebug().noquote() << "web API upload" << t.path.c_str() << "status" << lastStatus_ << webFailureText(failure_);
    response_ = receive_.text;
    responses_.push_back(response_);
    return done;
}

// Options every request shares, the transfer, and its outcome.
bool httpCurl::perform(CurlHandle& h, const Target& t)
{
    CURL* c = h.curl;
    PinCheck* pin = &h.pin;
    pin->key = wznet::tls_pin_key(t.host, static_cast<uint16_t>(t.portNumber));
    // The JSON handle is used again and again, so a finding from an earlier connection must not
    // colour this one.
    pin->mismatch = false;
    pin->notStored = false;
    // Redirects are not followed, so the token and cookie go to no other host; perform reports
    // them as a failure. NOSIGNAL keeps libcurl from using signals for time-outs, which a program
    // with several threads needs.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, t.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_request_callback) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &receive_) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header_callback) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &SocketHooks::opened) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &SocketHooks::closing) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (ok && https_) {
        // Session reuse is switched off because a resumed TLS session brings no certificate, and
        // the pin check would then not run.
        ok = curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             // The pin stands for the name check: device certificates rarely name their address.
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, installPinCheck) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, pin) == CURLE_OK;
    }
    if (!ok) {
        failure_ = WebFailure::InitFailed;
        return false;
    }
    bool afterBody = false;
    const auto rc = static_cast<CURLcode>(transfer(c, t.upload, &afterBody));
    result_ = rc;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    lastStatus_ = static_cast<int>(status);
    // Only 200 counts as success: 302 becomes Redirect, and 204 becomes HttpStatus although it is
    // a 2xx reply.
    if (rc == CURLE_OK) {
        if (status >= 300 && status < 400)
            failure_ = WebFailure::Redirect;
        else if (status != 200)
            failure_ = WebFailure::HttpStatus;
        return status == 200;
    }
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        failure_ = WebFailure::Timeout;
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        failure_ = afterBody ? WebFailure::CancelledAfterBody : WebFailure::Cancelled;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        // libcurl reports a refused key like other handshake errors, so the flags left by
        // verifyDeviceKey tell the cases apart.
        failure_ = pin->mismatch    ? WebFailure::TlsKeyChanged
                   : pin->notStored ? WebFailure::TlsPinNotStored
                                    : WebFailure::TlsFailed;
        break;
    default:
        // A reply larger than kMaxBody ends here too, since the write callback refuses it and
        // libcurl returns a write error.
        failure_ = WebFailure::Transport;
        break;
    }
    return false;
}

// Hands out the replies oldest first. An empty string can mean an empty reply or an empty queue.
std::string httpCurl::get_response()
{
    return takeFirst(responses_);
}

// Hands out the body of the oldest request sent, not its header lines.
std::string httpCurl::get_header()
{
    return takeFirst(requests_);
}

// Works byte by byte and keeps only ASCII letters, digits, "." and "/". A space becomes %20 and
// "-" (0x2D) becomes %2D; each byte of a UTF-8 character is escaped separately.
std::string httpCurl::EncodeURL(const std::string& in)
{
    std::string out;
    // The unsigned type matters: a byte from 0x80 up could be negative as plain char, and its
    // shifted value would have no hexadecimal digit.
    for (unsigned char ch : in) {
        if (ch == '.' || ch == '/' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += Dec2HexChar(static_cast<short>(ch >> 4));
            out += Dec2HexChar(static_cast<short>(ch & 15));
        }
    }
    return out;
}

std::string httpCurl::DecodeURL(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // The test needs two more characters: "%41" has them and gives 4 * 16 + 1 = 65, the letter
        // A, while "%4" is copied as it is. A "+" is not turned into a space.
        if (in[i] == '%' && i + 2 < in.size()) {
            const short hi = HexChar2Dec(in[i + 1]);
            const short lo = HexChar2Dec(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // A "%" without two hexadecimal digits stays as it is.
        out += in[i];
    }
    return out;
}

char httpCurl::Dec2HexChar(short n)
{
    if (n >= 0 && n <= 9)
        return static_cast<char>('0' + n);
    if (n >= 10 && n <= 15)
        return static_cast<char>('A' + n - 10);
    return 0;
}

// Takes both cases and returns -1 for other characters, which DecodeURL uses to recognise an
// invalid escape.
short httpCurl::HexChar2Dec(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<short>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<short>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<short>(c - 'A' + 10);
    return -1;
}

// Posts only when the whole per-cent has changed, as libcurl calls back far more often than that.
// Without a receiver nothing is created; otherwise the new event passes to the poster.
void httpCurl::post_progress(int percent)
{
    if (!parent_ || percent == lastPercent_)
        return;
    lastPercent_ = percent;
    auto* ev = new QUpgradeEvent(batch_ ? DeviceEventType::AutoUpgrade : DeviceEventType::Upgrade, 394, percent, -1);
    (poster_ ? poster_ : defaultPoster)(parent_, ev);
}

// A return other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// perform reports as one of the two cancelled failures.
int httpCurl::progressFunc(void* client, double, double, double ulTotal, double ulNow)
{
    auto* self = static_cast<httpCurl*>(client);
    if (!self)
        return 0;
    // What libcurl has handed to the kernel so far, for a cut's finding.
    if (ulNow > 0)
        self->bodyWritten_ = static_cast<uint64_t>(ulNow);
    // Called at least once a second even while the transfer stalls: the place to stop it. The
    // connection is reset before libcurl closes it.
    if (self->quit_ && self->quit_->load()) {
        std::lock_guard<std::mutex> lock(self->fdMu_);
        self->resetSockets();
        return 1;
    }
    // The total is 0 until libcurl knows the upload's size; leaving here avoids a division by
    // zero.
    if (ulTotal <= 0)
        return 0;
    // Rounding down keeps 100 for the end: 999 of 1000 bytes is still 99. The negated range test
    // after it also turns away a NaN.
    const double ratio = std::floor(ulNow / ulTotal * 100.0);
    if (!(ratio >= 0.0 && ratio <= 100.0))
        return 0;
    self->post_progress(static_cast<int>(ratio));
    return 0;
}

size_t httpCurl::write_request_callback(char* data, size_t size, size_t count, void* target)
{
    auto* buffer = static_cast<Buffer*>(target);
    // The division finds a product that would overflow size_t before it is formed. Returning fewer
    // bytes than were offered makes libcurl fail the transfer.
    if (!buffer || (size && count > SIZE_MAX / size))
        return 0;
    const size_t n = size * count;
    if (buffer->text.size() + n > kMaxBody)
        return 0;  // refused: libcurl ends the transfer with a write error
    buffer->text.append(data, n);
    buffer->count += n;
    return n;
}

// The header lines go into their own Buffer, so kMaxBody limits them separately from the body.
size_t httpCurl::write_header_callback(char* data, size_t size, size_t count, void* target)
{
    return write_request_callback(data, size, count, target);
}
