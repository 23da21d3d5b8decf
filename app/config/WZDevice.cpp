#include "WZDevice.h"

#include "DeviceRoads.h"
#include "Edition.h"
#include "EditionOemType.h"
#include "WebApiSession.h"
#include "hl/handle_table.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The transports' fields: a longer password or user name is refused, never cut.
constexpr int kMaxCredentialBytes = 63;

// What one login's callbacks reach: the session while it lasts, and the login's handles.
struct SessionLink {
    std::mutex mutex;
    WZDevice* session = nullptr;
    uint64_t generation = 0;
    void* connection = nullptr;  // set once the start call returned
    void* apiDevice = nullptr;
};
using LinkTable = hl::handle_table<SessionLink>;

// 3 is how the device SDK reports a logged-in connection that the device dropped: without it
// the dialog would go on showing a connection that is gone.
bool handledPrivateCode(uint32_t code)
{
    return code == 2 || code == 3 || code == 101 || (code >= 103 && code <= 109) || code == 112 || code == 156;
}

QString oemTypeOf(int edition)
{
    switch (edition) {
    case 8: return QStringLiteral("e08");
    case 11: return QStringLiteral("e11");
    case 42: return QStringLiteral("e42");
    case 43:
    case 44: return QStringLiteral("e43");
    case 53: return QStringLiteral("e53");
    default: return QStringLiteral("default");
    }
}

bool webEdition() { return editionIn({43, 44}); }

// What a logout closes, run on the pool.
struct SessionClose {
    void* connection = nullptr;
    void* apiDevice = nullptr;
    bool httpLogout = false;
    WebApiTarget target;

    void run()
    {
        const DeviceRoads& roads = DeviceRoads::current();
        if (connection)
            roads.connectionStop(&connection);
        if (apiDevice) {
            roads.deviceLogout(apiDevice);
            roads.destroyDevice(apiDevice);
        }
        if (httpLogout) {
            WebApiSession web(target);
            (void)web.post("/API/Web/Logout");
        }
    }
};

void runClose(void* arg)
{
    std::unique_ptr<SessionClose> close(static_cast<SessionClose*>(arg));
    close->run();
}

}  // namespace

WZDevice::WZDevice(QObject* parent) : QObject(parent) {}

WZDevice::~WZDevice()
{
    Logout();
}

bool WZDevice::usePrivateProtocol(int protocol)
{
    return !webEdition() && protocol != 0;
}

void WZDevice::openLink()
{
    closeLink();
    auto link = std::make_shared<SessionLink>();
    link->session = this;
    link->generation = ++generation_;
    link_ = LinkTable::instance().add(link);
}

void WZDevice::closeLink()
{
    if (!link_)
        return;
    if (auto link = LinkTable::instance().take(link_)) {
        // Waits for a callback that is posting: after this no report reaches the session.
        std::lock_guard<std::mutex> lock(link->mutex);
        link->session = nullptr;
    }
    link_ = nullptr;
}

void WZDevice::post(QEvent* event)
{
    QCoreApplication::postEvent(this, event);
}

void WZDevice::Login(const QString& ipText, int portNumber, const QString& user, const QString& pwd)
{
    Logout();
    ip = ipText;
    port = portNumber;
    userName = user;
    password = pwd;
    protocolAtLogin = appSetting()->currentProtocol.load();
    // What an earlier login learned does not describe this one: its logout must not name the
    // earlier session either.
    devInfo.fill(0);
    deviceType = 0;
    webCookie.clear();
    webToken.clear();
    openLink();
    const DeviceRoads& roads = DeviceRoads::current();
    const QByteArray ipBytes = ip.toLatin1();
    const QByteArray userBytes = userName.toUtf8();
    const QByteArray pwdBytes = password.toUtf8();
    if (userBytes.size() > kMaxCredentialBytes || pwdBytes.size() > kMaxCredentialBytes) {
        post(new SessionEvent(105, generation_));
        return;
    }
    auto link = LinkTable::instance().find(link_);
    if (usePrivateProtocol(protocolAtLogin)) {
        JTNetConnectionParam param{};
        param.ip_or_id = ipBytes.constData();
        param.port = port;
        param.user = userBytes.constData();
        param.password = pwdBytes.constData();
        param.user_data = link_;
        param.status_callback = &WZDevice::connectionCallbackFun;
        param.oem_type = static_cast<uint8_t>(editionOemType(currentEdition()));
        // Held across the start: an early report waits until the handle is stored.
        std::lock_guard<std::mutex> lock(link->mutex);
        connection = roads.connectionStartEx(&param);
        link->connection = connection;
        return;
    }
    if (!apiDevice)
        apiDevice = roads.createDevice();
    if (!apiDevice)
        return;
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->apiDevice = apiDevice;
    }
    status = 100;
    QJsonObject login;
    login.insert(QStringLiteral("ip or id"), ip);
    login.insert(QStringLiteral("user"), userName);
    login.insert(QStringLiteral("password"), password);
    login.insert(QStringLiteral("ddns id server addr"), QString());
    login.insert(QStringLiteral("p2p type"), QStringLiteral("ip"));
    login.insert(QStringLiteral("oem type"), oemTypeOf(currentEdition()));
    login.insert(QStringLiteral("protocol"), QStringLiteral("auto"));
    login.insert(QStringLiteral("port"), port);
    QByteArray json = QJsonDocument(login).toJson(QJsonDocument::Compact);
    WebLoginRequest request;
    request.device = apiDevice;
    request.loginJson = json.constData();
    request.statusCallback = &WZDevice::httpConnectionCallbackFunc;
    request.alarmCallback = &WZDevice::httpAlarmCallbackFunc;
    request.user = link_;
    (void)roads.deviceLoginEx(&request);
    json.fill('\0');
}

bool WZDevice::Logout()
{
    closeLink();
    auto close = std::make_unique<SessionClose>();
    close->connection = connection;
    connection = nullptr;
    close->apiDevice = apiDevice;
    // A session the login opened on the web road is ended there, whatever the protocol setting
    // says by now (a switch of the setting is what logs it out).
    if (apiDevice && (webEdition() || protocolAtLogin == 0) && !webCookie.isEmpty()) {
        close->httpLogout = true;
        close->target = webTarget();
    }
    apiDevice = nullptr;
    status = 3;
    ip.clear();
    userName.clear();
    password.clear();
    port = 0;
    if (!close->connection && !close->apiDevice)
        return true;
    if (DeviceRoads::current().addWork(&runClose, close.get(), true)) {
        close.release();
        return true;
    }
    // No pool: closing here beats leaving the session open on the device.
    close->run();
    return true;
}

void WZDevice::connectionCallbackFun(uint32_t code, void* user)
{
    if (!handledPrivateCode(code) || !user)
        return;
    auto link = LinkTable::instance().find(user);
    if (!link)
        return;
    std::lock_guard<std::mutex> lock(link->mutex);
    if (!link->session)
        return;
    auto* event = new SessionEvent(static_cast<int>(code), link->generation);
    event->privateRoad = true;
    if (code == 101 && link->connection) {
        const auto getDevInfo = DeviceRoads::current().getDevInfo;
        if (getDevInfo)
            event->hasDevInfo = getDevInfo(link->connection, event->devInfo.data(), kDevInfoSize) != 0;
    }
    QCoreApplication::postEvent(link->session, event);
}

void WZDevice::httpConnectionCallbackFunc(const char* json, void* user)
{
    if (!json || !user)
        return;
    auto link = LinkTable::instance().find(user);
    if (!link)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    if (!doc.isObject())
        return;
    const QJsonObject report = doc.object();
    const QString state = report.value(QStringLiteral("status")).toString();
    std::lock_guard<std::mutex> lock(link->mutex);
    if (!link->session || !link->apiDevice)
        return;
    SessionEvent* event = nullptr;
    if (state == QLatin1String("success")) {
        event = new SessionEvent(101, link->generation);
        const QJsonObject info = report.value(QStringLiteral("info")).toObject();
        event->hasWebInfo = true;
        event->cookie = info.value(QStringLiteral("cookie")).toString().toUtf8();
        event->token = info.value(QStringLiteral("token")).toString().toUtf8();
        // The JSON device API writes the flag as a number.
        const QJsonValue https = info.value(QStringLiteral("is_https"));
        event->https = https.isBool() ? https.toBool() : https.toInt() != 0;
        event->port = info.value(QStringLiteral("port")).toInt();
        event->deviceType = DeviceRoads::current().getDeviceType(link->apiDevice);
    } else if (state == QLatin1String("login_failed_or_block")) {
        event = new SessionEvent(105, link->generation);
    } else if (state == QLatin1String("close")) {
        event = new SessionEvent(3, link->generation);
    } else {
        return;
    }
    QCoreApplication::postEvent(link->session, event);
}

void WZDevice::customEvent(QEvent* event)
{
    if (static_cast<int>(event->type()) != DeviceEventType::Connect)
        return;
    auto* report = dynamic_cast<SessionEvent*>(event);
    if (!report || report->session() != generation_ || !link_)
        return;  // a report of an earlier login
    // The SDK closes a refused login with 3 as well: the refusal stays what the user sees.
    if (report->privateRoad && report->code() == 3 && status != 101)
        return;
    // The SDK may repeat a result (a refusal seen on two of its probes): the page hears it once.
    if (report->code() == status && report->code() != 3)
        return;
    if (report->hasDevInfo)
        devInfo = report->devInfo;
    if (report->hasWebInfo) {
        webCookie = report->cookie;
        webToken = report->token;
        webHttps = report->https;
        port = report->port;
        deviceType = report->deviceType;
    }
    if (report->code() == 101 && report->hasDevInfo)
        std::memcpy(&deviceType, devInfo.data(), sizeof deviceType);
    status = report->code();
    if (loginPage)
        QCoreApplication::postEvent(loginPage, new QConnectEvent(status));
    if (status == 3)
        Logout();
}

WebApiTarget WZDevice::webTarget() const
{
    WebApiTarget t;
    t.ip = ip.toLatin1().toStdString();
    t.port = static_cast<uint16_t>(port);
    t.https = webHttps;
    t.cookie = webCookie.toStdString();
    t.token = webToken.toStdString();
    return t;
}

bool WZDevice::longPasswords() const
{
    const uint32_t word = uint32_t(devInfo[228]) | uint32_t(devInfo[229]) << 8 | uint32_t(devInfo[230]) << 16 |
                          uint32_t(devInfo[231]) << 24;
    return (word & 8u) != 0;
}

int WZDevice::uiType() const
{
    return devInfo[234];
}

uint32_t WZDevice::pageControl() const
{
    return uint32_t(devInfo[416]) | uint32_t(devInfo[417]) << 8 | uint32_t(devInfo[418]) << 16 |
           uint32_t(devInfo[419]) << 24;
}
