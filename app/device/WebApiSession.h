// One operation's conversation with a device's web API: the plain request form, the key step and
// the secured request (key exchange, then the real request with the secondary authentication and,
// when asked, a protected field). The device record's operations and the configuration dialog's
// pages both use it; one session is one httpCurl, so the key request and the request that follows
// share its connection.
//
// Threads: a session belongs to the thread that made it, and that must not be the GUI thread
// (network I/O and key derivation run on the worker pool): every request made on the GUI thread
// fails with WebFailure::BadRequest and sends nothing.
//
//   WebApiSession s(WebApiTarget::of(record));
//   WebReply r = s.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject{}, password);
//   if (!r.ok) ...                      // r.failure / r.refusal say why; r.body is the answer
//   QString result = r.json()["result"].toString();
#pragma once

#include "OperationStop.h"
#include "WebApiCrypto.h"
#include "httpCurl.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Where and as whom the requests go.
struct WebApiTarget {
    std::string ip;      // IPv4 literal of the search reply
    uint16_t port = 0;   // web port of the search reply
    bool https = false;
    std::string cookie;
    std::string token;   // CSRF token
    // Once set, the request under way is cut and no further request of the session is sent
    // (WebFailure::Cancelled; the run is then marked interrupted).
    OperationStop stop;
};

struct WebReply {
    bool ok = false;          // HTTP 200 without a transfer error, and no refusal
    int status = 0;           // HTTP status (0: none)
    std::string body;
    WebFailure failure = WebFailure::None;
    webapi::KeyRefusal refusal = webapi::KeyRefusal::None;
    // The body as a JSON object; empty when it is not one.
    QJsonObject json() const;
    // The top-level "result" is the text "success".
    bool resultSuccess() const;
};

class WebApiSession {
public:
    explicit WebApiSession(WebApiTarget target);
    ~WebApiSession();

    // The request text: scheme, address, ":", port, path, then the body.
    std::string requestText(const std::string& path, const std::string& body = {}) const;
    // One POST; the body may be empty.
    WebReply post(const std::string& path, const std::string& body = {});
    // The key exchange; nullopt (reply filled with why) when it fails or the reply is refused.
    std::optional<webapi::KeyReply> fetchKeys(bool withPublicKey, WebReply* reply);
    // Key step, then `path` with "version" "1.0" and `data` plus
    // "base_secondary_authentication" {"cipher","seq"}. With `fieldPlaintext`, `placeField` is
    // called with the "base_enc_password" object to put it where the operation wants it. A failed
    // key step sends nothing and comes back not ok, without a status or a body.
    WebReply securedPost(const std::string& path, QJsonObject data, const std::string& password);
    WebReply securedPost(const std::string& path, QJsonObject data, const std::string& password,
                         const std::string& fieldPlaintext, void (*placeField)(QJsonObject& data, const QJsonObject& field));

    // {"data":data,"version":"1.0"} as compact JSON, members in ascending order, newline at the end.
    static std::string envelope(const QJsonObject& data);
    static QJsonObject proofObject(const std::string& cipher, int seq);
    // "cipher" and "peer_key" with the "0" marker in front, and "seq".
    static QJsonObject fieldObject(const webapi::SealedField& field, int seq);

    httpCurl& client() { return *client_; }

private:
    static WebReply keyStepFailed(WebReply& r);

    WebApiTarget target_;
    std::unique_ptr<httpCurl> client_;
    OperationStop::Cut cut_;  // after client_: unregistered before the client goes
};

// True on the application's GUI thread.
bool onGuiThread();
