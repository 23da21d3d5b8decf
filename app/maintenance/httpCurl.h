// The web-API HTTP(S) client of one task on one device: JSON POST requests on a kept libcurl
// handle, and the firmware upload on a handle of its own, reporting the upload's per-cent as
// posted QUpgradeEvents (394).
//
// Safety, whatever the caller asks:
// - TLS is verified: the device's key is pinned on first use in the shared pin store
//   (wznet::tls_pin_store, key "<address>:<port>"); a changed key fails the handshake, so nothing
//   is sent, and the failure reads WebFailure::TlsKeyChanged; a first key the pin file cannot keep
//   fails it too, as WebFailure::TlsPinNotStored.
// - No redirect is followed (every request carries the session cookie and token): a 3xx answer
//   is a failure (WebFailure::Redirect).
// - The host must be an IP literal, and no header value may hold CR or LF.
// - Verbose tracing is off; nothing secret is printed.
// - Any libcurl error is a failure, even when a status 200 was seen.
// One thread at a time per client, but for cut(), which any thread may call: it aborts the
// transfer under way at once (its connection is reset, so nothing of it that waits unsent in the
// kernel goes out) and fails every later one as cancelled.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QEvent;
class QObject;

// Why the last request failed.
enum class WebFailure {
    None,
    BadRequest,     // request text without scheme, host not an IP literal, CR/LF in a header
    InitFailed,     // no libcurl handle
    Transport,      // connection refused, reset, closed early
    Timeout,        // connect or total time-out (the response reads "Connection timed out")
    TlsKeyChanged,  // the device presented another key than its pin
    TlsPinNotStored,  // a device seen for the first time: the pin file could not keep its key
    TlsFailed,      // any other TLS failure
    Redirect,       // the device answered with a redirect; it was not followed
    HttpStatus,     // an HTTP status other than 200
    Cancelled,      // cut, or the quit flag stopped the transfer
    // As Cancelled, but the whole body of the upload had left before (every byte on the wire):
    // the device has it, and its answer was not heard.
    CancelledAfterBody,
};
const char* webFailureText(WebFailure failure);

class httpCurl {
public:
    // Posts an event to a receiver; false when the receiver is gone (the event is then freed).
    using EventPoster = bool (*)(void* receiver, QEvent* event);

    httpCurl();
    ~httpCurl();
    httpCurl(const httpCurl&) = delete;
    httpCurl& operator=(const httpCurl&) = delete;

    void set_parent(QObject* parent) { parent_ = parent; }
    // How progress reaches the parent; QCoreApplication::postEvent by default.
    void set_event_poster(EventPoster poster);
    void set_cookie(const std::string& cookie) { cookie_ = cookie; }
    void set_token(const std::string& token) { token_ = token; }
    void set_dstIp(const std::string& ip) { dstIp_ = ip; }
    void set_isHttps(int https) { https_ = https != 0; }
    void set_port(int port);
    void set_authFlag(bool auth, bool rawToken);
    void set_batch(bool batch) { batch_ = batch; }
    // Time-outs in seconds: JSON requests 10/60 and uploads 30/360 unless set here or by
    // set_default_timeouts.
    void set_timeouts(long connectSec, long totalSec);
    // Process-wide replacements of those defaults for clients that set none (tests); 0 keeps a
    // default.
    static void set_default_timeouts(long jsonConnect, long jsonTotal, long uploadConnect, long uploadTotal);
    // Checked by the upload's progress callback (at least once a second): set, it ends the upload.
    void set_quit_flag(const std::atomic<bool>* quit) { quit_ = quit; }
    // Any thread, without waiting for the transfer: every connection of the client is reset at
    // once (nothing it holds unsent goes out, every later write fails, no new one opens) and the
    // transfer under way ends as cancelled, as does every later one.
    void cut();

    // One JSON POST of a request text (absolute URL directly followed by the JSON body). True
    // exactly when the device answered with status 200 and no transfer error.
    bool build_curl_header(const std::string& request);
    // The firmware upload: the first `size` bytes of `data`, sent from memory without a copy,
    // at most speed factor x 512 KiB/s. `filePath` is not used. True exactly on status 200
    // without any transfer error.
    bool build_curl_upgrade(const std::string& request, const std::string& upgradeToken,
                            const std::string& filePath, const char* data, unsigned long size,
                            int speedFactor);

    std::string get_onceResponse() const { return response_; }
    // Oldest entry of each queue; empty when the queue is empty.
    std::string get_response();
    std::string get_header();
    int get_code() const { return code_; }
    // HTTP status of the last request of either kind (0: none arrived).
    int last_status() const { return lastStatus_; }
    WebFailure last_failure() const { return failure_; }
    int last_curl_result() const { return result_; }
    const std::string& last_url() const { return lastUrl_; }

    // Splits a request text; false (outputs untouched) without "http://" or "https://".
    bool parse_post_url(const std::string& request, std::string& host, std::string& port,
                        std::string& path, std::string& body) const;

    static std::string EncodeURL(const std::string& in);
    static std::string DecodeURL(const std::string& in);
    static char Dec2HexChar(short n);
    static short HexChar2Dec(char c);
    bool handle_read_digest(const std::string&) { return true; }

    static int progressFunc(void* client, double dlTotal, double dlNow, double ulTotal, double ulNow);
    static size_t write_request_callback(char* data, size_t size, size_t count, void* target);
    static size_t write_header_callback(char* data, size_t size, size_t count, void* target);

    // A receive buffer: the bytes and their count. Bodies are capped (kMaxBody): a longer
    // answer ends the transfer as a failure.
    struct Buffer {
        std::string text;
        size_t count = 0;
    };
    static constexpr size_t kMaxBody = 8u << 20;

private:
    struct Target;
    struct CurlHandle;
    struct SocketHooks;
    // Resets every socket of the client, noting whether the whole upload body had left (fdMu_ held).
    void resetSockets();
    bool prepare(const std::string& request, Target& out);
    bool perform(CurlHandle& handle, const Target& target);
    // Runs the transfer (of an upload body of `uploadSize` bytes, 0 for none) on the client's
    // multi handle until it ends or is cut (then CURLE_ABORTED_BY_CALLBACK, and `afterBody` tells
    // whether the whole body had left before).
    int transfer(void* easy, uint64_t uploadSize, bool* afterBody);
    void post_progress(int percent);

    std::string response_;
    std::string lastUrl_;
    std::string token_;
    std::string cookie_;
    std::string dstIp_;
    int port_ = 0;
    std::deque<std::string> responses_;
    std::deque<std::string> requests_;
    int code_ = 0;
    bool https_ = false;
    bool auth_ = false;
    bool rawToken_ = false;
    bool portSet_ = false;
    Buffer receive_;
    Buffer header_;
    std::unique_ptr<CurlHandle> handle_;
    // The multi handle the transfers run on (its connection cache keeps the device's connection
    // between requests); made with the client, so a cut may wake it from any thread.
    void* multi_ = nullptr;
    // The upload under way: its body size and the bytes of it libcurl has handed to the kernel,
    // as the transfer last saw them.
    std::atomic<uint64_t> bodySize_{0}, bodyWritten_{0};
    // The client's open sockets, newest last, as libcurl's open and close hooks report them, the
    // cut (after which no socket opens) and whether a reset found the whole body on the wire; under
    // fdMu_, which is held for no libcurl call and no wait, so a cut never waits for a transfer.
    std::mutex fdMu_;
    std::vector<int> sockets_;
    std::atomic<bool> cut_{false};
    bool cutAfterBody_ = false;
    int result_ = 0;
    QObject* parent_ = nullptr;
    bool batch_ = false;

    EventPoster poster_ = nullptr;
    const std::atomic<bool>* quit_ = nullptr;
    long connectTimeout_ = 0, totalTimeout_ = 0;  // 0: the request kind's default
    int lastPercent_ = -1;
    int lastStatus_ = 0;
    WebFailure failure_ = WebFailure::None;
    bool redirected_ = false;
};
