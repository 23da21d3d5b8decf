#include "WebApiSession.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>

bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QJsonObject WebReply::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    return doc.isObject() ? doc.object() : QJsonObject();
}

bool WebReply::resultSuccess() const
{
    return ok && json().value(QStringLiteral("result")).toString() == QLatin1String("success");
}

WebApiSession::WebApiSession(WebApiTarget target) : target_(std::move(target)), client_(std::make_unique<httpCurl>())
{
    client_->set_cookie(target_.cookie);
    client_->set_token(target_.token);
    client_->set_isHttps(target_.https);
    client_->set_dstIp(target_.ip);
    cut_ = target_.stop.onStop([client = client_.get()] { client->cut(); });
}

WebApiSession::~WebApiSession() = default;

std::string WebApiSession::requestText(const std::string& path, const std::string& body) const
{
    return std::string(target_.https ? "https://" : "http://") + target_.ip + ":" + std::to_string(target_.port) +
           path + body;
}

WebReply WebApiSession::post(const std::string& path, const std::string& body)
{
    WebReply r;
    if (onGuiThread()) {
        r.failure = WebFailure::BadRequest;
        return r;
    }
    // The operation was stopped: nothing of it may reach the device any more.
    if (target_.stop.stopped()) {
        r.failure = WebFailure::Cancelled;
        target_.stop.markInterrupted();
        return r;
    }
    r.ok = client_->build_curl_header(requestText(path, body));
    r.status = client_->get_code();
    r.body = client_->get_onceResponse();
    r.failure = client_->last_failure();
    client_->get_response();  // the queues keep nothing a session reads
    client_->get_header();
    // Cut by the Stop: whatever the step makes of this reply is the Stop's doing.
    if (r.failure == WebFailure::Cancelled)
        target_.stop.markInterrupted();
    return r;
}

std::optional<webapi::KeyReply> WebApiSession::fetchKeys(bool withPublicKey, WebReply* reply)
{
    WebReply r = post(webapi::kTransKeyPath, withPublicKey ? webapi::kSaltAndKeyBody : webapi::kSaltOnlyBody);
    std::optional<webapi::KeyReply> keys;
    if (r.ok) {
        keys = webapi::parseKeyReply(r.body, withPublicKey, &r.refusal);
        r.ok = keys.has_value();
    }
    if (reply)
        *reply = std::move(r);
    return keys;
}

// The key reply is not the answer to the request: what a caller reads of a failed key step
// ("result" included) must not look like the device's verdict on a request it never received.
WebReply WebApiSession::keyStepFailed(WebReply& r)
{
    r.ok = false;
    r.status = 0;
    r.body.clear();
    return r;
}

WebReply WebApiSession::securedPost(const std::string& path, QJsonObject data, const std::string& password)
{
    return securedPost(path, std::move(data), password, std::string(), nullptr);
}

WebReply WebApiSession::securedPost(const std::string& path, QJsonObject data, const std::string& password,
                                    const std::string& fieldPlaintext,
                                    void (*placeField)(QJsonObject& data, const QJsonObject& field))
{
    WebReply r;
    const bool withField = placeField != nullptr;
    const auto keys = fetchKeys(withField, &r);
    if (!keys)
        return keyStepFailed(r);
    // A proof or a field that cannot be made ends the operation: the device never sees an empty
    // cipher.
    const auto proof = webapi::pbkdf2Proof(password, keys->salt, keys->iterations, &r.refusal);
    if (!proof)
        return keyStepFailed(r);
    data.insert(QStringLiteral("base_secondary_authentication"), proofObject(*proof, keys->saltSeq));
    if (withField) {
        // The device key text carries one marker character before its base64.
        const auto field = webapi::sealField(keys->deviceKey.empty() ? std::string() : keys->deviceKey.substr(1),
                                             fieldPlaintext, &r.refusal);
        if (!field)
            return keyStepFailed(r);
        placeField(data, fieldObject(*field, keys->keySeq));
    }
    return post(path, envelope(data));
}

std::string WebApiSession::envelope(const QJsonObject& data)
{
    QJsonObject root;
    root.insert(QStringLiteral("data"), data);
    root.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    // QJsonObject keeps its members sorted by key: the compact text is in ascending order.
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

QJsonObject WebApiSession::proofObject(const std::string& cipher, int seq)
{
    QJsonObject o;
    o.insert(QStringLiteral("cipher"), QString::fromStdString(cipher));
    o.insert(QStringLiteral("seq"), seq);
    return o;
}

QJsonObject WebApiSession::fieldObject(const webapi::SealedField& field, int seq)
{
    QJsonObject o;
    o.insert(QStringLiteral("cipher"), QString::fromStdString("0" + field.cipher));
    o.insert(QStringLiteral("peer_key"), QString::fromStdString("0" + field.ownKey));
    o.insert(QStringLiteral("seq"), seq);
    return o;
}
