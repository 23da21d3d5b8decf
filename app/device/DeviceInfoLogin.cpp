// DeviceInfo: login and logout over ONVIF, the device SDK's private protocol or the JSON device
// API, and the transports' callbacks (which only post to the record).
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "EditionOemType.h"
#include "QConnectEvent.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

bool isForwardedConnectionCode(uint32_t code)
{
    return code == 2 || code == 3 || code == 4 || code == 101 || (code >= 103 && code <= 109) ||
           code == 112 || code == 125;
}

// The login reply with its session secrets replaced, for the debug log.
QByteArray maskedLoginReply(const QByteArray& reply)
{
    QString text = QString::fromUtf8(reply);
    static const QRegularExpression secret(
        QStringLiteral("(\"(?:cookie|token)\"\\s*:\\s*\")((?:[^\"\\\\]|\\\\.)*)(\")"));
    text.replace(secret, QStringLiteral("\\1***\\3"));
    return text.toUtf8();
}

// Pool thread: what one logout closes, taken from the record on the GUI thread.
struct SessionClose {
    void* connection = nullptr;
    bool onvif = false;
    void* device = nullptr;
    std::optional<HttpLogout> http;

    void run()
    {
        const DeviceRoads& roads = DeviceRoads::current();
        if (connection)
            (onvif ? roads.onvifConnectionStop : roads.connectionStop)(&connection);
        if (device) {
            roads.deviceLogout(device);
            roads.destroyDevice(device);
            if (http)
                http->send();
        }
    }
};

// Posted when a start call gave nothing back: the transport will never report, so the record
// ends the operation itself as a closed connection.
constexpr int kStartFailedCode = 2;

}  // namespace

bool HttpLogout::send() const
{
    WebPostRequest request;
    request.urlAndBody = url.constData();
    request.cookie = cookie.constData();
    request.csrfToken = token.constData();
    request.https = https;
    request.host = host.constData();
    return DeviceRoads::current().webPost(&request, nullptr);
}

QByteArray DeviceInfo::webLoginJson() const
{
    QJsonObject login;
    login.insert(QStringLiteral("ip or id"), fixedText(searchRsp.ip));
    login.insert(QStringLiteral("user"), userName);
    login.insert(QStringLiteral("password"), password);
    login.insert(QStringLiteral("ddns id server addr"), QString());
    login.insert(QStringLiteral("p2p type"), QStringLiteral("ip"));
    login.insert(QStringLiteral("oem type"), QStringLiteral("default"));
    login.insert(QStringLiteral("protocol"), QStringLiteral("auto"));
    login.insert(QStringLiteral("port"), searchRsp.webPort);
    login.insert(QStringLiteral("enable_new_cgi_check"), true);
    return QJsonDocument(login).toJson(QJsonDocument::Compact);
}

void DeviceInfo::loginDevice()
{
    const DeviceRoads& roads = DeviceRoads::current();
    beginSession(true);
    if (!addressValid) {
        // The device gave no address that can name a host: ends as missing login parameters.
        postConnectResult(this, 103);
        return;
    }
    const QByteArray ip = fixedText(searchRsp.ip).toLatin1();
    const QByteArray user = userName.toUtf8();
    const QByteArray pwd = password.toUtf8();

    if (!onWebSession()) {
        JTNetConnectionParam param{};
        param.ip_or_id = ip.constData();
        param.user = user.constData();
        param.password = pwd.constData();
        param.user_data = this;
        param.status_callback = &DeviceInfo::connectionCallbackFun;
        if (foundByOnvif) {
            param.port = searchRsp.webPort;
        } else {
            param.port = searchRsp.mediaPort;
            param.message_callback = &DeviceInfo::alarmRptCallbackFun;
            param.oem_type = static_cast<uint8_t>(editionOemType(Singleton<WZAppSetting>::instance()->edition));
        }
        void* handle = nullptr;
        bool stopped = false;
        {
            // Held across the start: an early result waits until the handle is stored, and a
            // Stop (which reads the handle under it) either comes first or finds the login.
            std::lock_guard<std::mutex> lock(sessionLock);
            if (connection) {
                // A session left open by an earlier step is closed, not leaked.
                (foundByOnvif ? roads.onvifConnectionStop : roads.connectionStop)(&connection);
                connection = nullptr;
                // What it reported while closing belongs to it, not to the login that follows.
                beginSession(true);
            }
            stopped = operationStop_.stopped();
            if (!stopped) {
                // Marked before the start, under the lock a logout takes: a result that ends the
                // session before the start returns must find the login to clear.
                loginActive = true;
                handle = foundByOnvif ? roads.onvifConnectionStart(&param)
                                      : roads.connectionStartEx(&param);
                connection = handle;
                loginPending_ = handle != nullptr;
                if (!handle)
                    loginActive = false;
            }
        }
        if (stopped)
            runOnGui([](DeviceInfo& d) { d.abandonLogin(); });
        else if (!handle)
            postConnectResult(this, kStartFailedCode);
        return;
    }

    const int webPort = searchRsp.webPort;
    if (userName.isEmpty() || password.isEmpty() || ip.isEmpty() || webPort < 1 ||
        webPort > 65535) {
        postConnectResult(this, 103);
        return;
    }
    void* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        if (!apiDevice)
            apiDevice = roads.createDevice();
        device = apiDevice;
    }
    if (!device) {
        postConnectResult(this, kStartFailedCode);
        return;
    }
    setOperationStatus(4);
    const QByteArray json = webLoginJson();
    WebLoginRequest request;
    request.device = device;
    request.loginJson = json.constData();
    request.statusCallback = &DeviceInfo::httpConnectionCallbackFunc;
    request.alarmCallback = &DeviceInfo::httpAlarmCallbackFunc;
    request.user = this;
    bool stopped = false;
    bool started = false;
    {
        // As on the other roads: a Stop either comes before the start or finds the login.
        std::lock_guard<std::mutex> lock(sessionLock);
        stopped = operationStop_.stopped();
        if (!stopped) {
            // Marked before the start: its result may be reported, and the session ended, before
            // the start returns.
            loginActive = true;
            started = roads.deviceLoginEx(&request) == 0;
            loginPending_ = started;
            if (!started)
                loginActive = false;
        }
    }
    if (stopped)
        runOnGui([](DeviceInfo& d) { d.abandonLogin(); });
    else if (!started)
        postConnectResult(this, kStartFailedCode);
}

void DeviceInfo::abandonLogin()
{
    // The run has already ended (its login given up at the Stop, or a step found it stopped).
    if (stopEnded_.exchange(true))
        return;
    setStoppedStatus();
    logoutDevice();
    refreshPagesNow(true);
}

void DeviceInfo::logoutDevice(std::function<void(DeviceInfo&)> then)
{
    auto close = std::make_shared<SessionClose>();
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        // Whatever the login opened is closed, on either road.
        close->connection = connection;
        close->onvif = foundByOnvif;
        connection = nullptr;
        close->device = apiDevice;
        apiDevice = nullptr;
    }
    // The HTTP logout names this login's session only: one it never opened (a login given up
    // before its answer) would send the cookie of an earlier one.
    if (close->device && webSessionOf_ == loginSession_.load())
        close->http = httpLogoutRequest();
    loginActive = false;
    loginPending_ = false;
    beginSession(false);
    if (!close->connection && !close->device) {
        if (then)
            then(*this);
        return;
    }
    // Network I/O stays off the GUI thread; the queued step keeps the record alive until it ends.
    const bool queued = queueTask([close, then](DeviceInfo* d) {
        close->run();
        if (then)
            d->runOnGui(then);
    }, true);
    if (!queued) {
        // No pool to run it: a session left open would leak on the device.
        close->run();
        if (then)
            then(*this);
    }
}

std::optional<HttpLogout> DeviceInfo::httpLogoutRequest() const
{
    if (!onWebSession() || !addressValid)
        return std::nullopt;
    HttpLogout out;
    out.url = QStringLiteral("%1%2:%3/API/Web/Logout")
                  .arg(webHttps ? QStringLiteral("https://") : QStringLiteral("http://"))
                  .arg(fixedText(searchRsp.ip))
                  .arg(searchRsp.webPort)
                  .toLatin1();
    out.host = fixedText(searchRsp.ip).toLatin1();
    out.cookie = webCookie;
    out.token = webToken;
    out.https = webHttps;
    return out;
}

int DeviceInfo::nativeHttpLogout()
{
    const std::optional<HttpLogout> request = httpLogoutRequest();
    return request && request->send() ? 1 : 0;
}

void DeviceInfo::connectionCallbackFun(uint32_t code, void* user)
{
    if (isForwardedConnectionCode(code))
        postConnectResult(user, static_cast<int>(code));
}

void DeviceInfo::alarmRptCallbackFun(uint16_t type, void*, uint32_t, void* user)
{
    if (type == 113)
        postConnectResult(user, 113);
}

void DeviceInfo::httpConnectionCallbackFunc(const char* json, void* user)
{
    if (!json || !user)
        return;
    const QByteArray text(json);
    postToRecord(user, new DeviceCallEvent([text](DeviceInfo& d) {
        d.httpConnectionCallback(text.constData());
    }));
}

// Runs on the GUI thread with the text the JSON device API reported.
void DeviceInfo::httpConnectionCallback(const char* json)
{
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        if (!apiDevice)
            return;
    }
    const QByteArray text(json);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        loginActive = false;
        postConnectResult(this, 3);
        return;
    }
    const QJsonObject reply = doc.object();
    const QString state = reply.value(QStringLiteral("status")).toString();
    if (state == QLatin1String("success")) {
        const QJsonObject info = reply.value(QStringLiteral("info")).toObject();
        webCookie = info.value(QStringLiteral("cookie")).toString().toUtf8();
        webToken = info.value(QStringLiteral("token")).toString().toUtf8();
        webSessionOf_ = session_.load();
        // The JSON device API reports the scheme as a number (1 https); a bool is read as well.
        const QJsonValue https = info.value(QStringLiteral("is_https"));
        webHttps = https.isBool() ? https.toBool() : https.toInt() != 0;
        if (webHttps)
            qDebug().noquote() << "login info is" << maskedLoginReply(text);
        newWebPort = static_cast<unsigned short>(info.value(QStringLiteral("port")).toInt());
        void* device = nullptr;
        {
            std::lock_guard<std::mutex> lock(sessionLock);
            device = apiDevice;
        }
        webDeviceType = DeviceRoads::current().getDeviceType(device);
        postConnectResult(this, 101);
    } else if (state == QLatin1String("login_failed_or_block")) {
        loginActive = false;
        postConnectResult(this, 105);
    } else if (state == QLatin1String("close")) {
        if (status.load() == 4) {
            loginActive = false;
            postConnectResult(this, 3);
        }
    }
}

void DeviceInfo::httpAlarmCallbackFunc(const char* name, const char* json, void* user)
{
    (void)name;
    (void)json;
    (void)user;
}

void DeviceInfo::httpAlarmCallback(const char*, const char*) {}
