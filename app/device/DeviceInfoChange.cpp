// DeviceInfo: change device name and type (web API Customfactory/Set, or device SDK parameter
// 700), the factory identity's web road (the same set), and the developer options (web API
// DeveloperMode/Get).
//
// Departures: only result 1 of the parameter set is success (2 is the device's refusal); the
// developer set, which has no request of its own, and the developer query on the device SDK's
// road, which has none either, end with status 58 ("not supported") instead of a status that
// never changes. The factory identity over the web API writes only what its factory set holds
// (name and type); an identity with other fields ends with status 80 ("not available"). A change
// that goes over the web API while the protocol setting is the private one logs the device in
// over the web API, so the request carries a session (a private login has none to give it).
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "MaintenanceRecords.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiSession.h"

#include <QJsonDocument>

namespace {

constexpr int kChangeRefused = 35;
constexpr int kChangeNotJson = 36;
constexpr int kChangeAccepted = 37;
constexpr int kDevRefused = 40;
constexpr int kDevNotJson = 41;
constexpr int kDevRead = 42;
constexpr int kDeviceInfoChangeNotSupported = 58;
constexpr int kIdentityWritten = 5;
constexpr int kIdentityFailed = 6;
constexpr uint16_t kMainParamSet = 216;
constexpr uint16_t kFactoryIdentity = 700;

// The body: "version" alone, or with "data" when there is something to write.
std::string body(const QJsonObject& data, bool withData)
{
    QJsonObject root;
    if (withData)
        root.insert(QStringLiteral("data"), data);
    root.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

// Status of a web reply: not JSON, "success", or anything else.
int judge(const WebReply& r, int notJson, int success, int refused)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
    if (!doc.isObject())
        return notJson;
    return doc.object().value(QStringLiteral("result")).toString() == QLatin1String("success") ? success : refused;
}

QString switchText(const QJsonValue& v)
{
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return v.toString();
}

}  // namespace

void DeviceInfo::startChangeDevice(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    if (changeDeviceOverWeb()) {
        const WebReply reply = d->postFactoryNameAndType(d->newDeviceName, d->newDeviceType);
        d->finishOperation(judge(reply, kChangeNotJson, kChangeAccepted, kChangeRefused), true);
        return;
    }
    const QByteArray record = maintenance::keyBackupRecord(d->newDeviceName, d->newDeviceType);
    JTNetSetParamParamEx request{};
    request.main_type = kMainParamSet;
    request.sub_type = kFactoryIdentity;
    request.body = record.constData();
    request.body_length = static_cast<uint32_t>(record.size());
    request.structured = 1;
    const bool accepted = sdkAccepted(DeviceRoads::current().setParamEx(d->currentConnection(), &request));
    d->finishOperation(accepted ? kChangeAccepted : kChangeRefused, true);
}

bool DeviceInfo::changeDeviceOverWeb()
{
    const WZAppSetting* s = Singleton<WZAppSetting>::instance();
    const int e = s->edition;
    return e == 0 || e == 29 || e == 40 || e == 60 || e == 61 || s->currentProtocol == 0;
}

WebReply DeviceInfo::postFactoryNameAndType(const QByteArray& name, const QByteArray& type) const
{
    QJsonObject data;
    if (!name.isEmpty())
        data.insert(QStringLiteral("device_name"), QString::fromUtf8(name));
    if (!type.isEmpty())
        data.insert(QStringLiteral("device_type"), QString::fromUtf8(type));
    const char* path = Singleton<WZAppSetting>::instance()->edition == 1 ? "/API/Maintenance/Custom/Factory/Set"
                                                                          : "/API/Maintenance/Customfactory/Set";
    WebApiSession session(webApiTarget());
    return session.post(path, body(data, !data.isEmpty()));
}

int DeviceInfo::writeIdentityOverWeb()
{
    // The web API's factory set holds the name and the type; the key ID, the board ID and the
    // record's other fields have no request there, and none of them is written in part.
    const std::optional<maintenance::NameAndType> carried = maintenance::keyBackupNameAndType(keyBackupParam);
    if (!carried || !keyId.trimmed().isEmpty() || !boardId.trimmed().isEmpty())
        return kStatusNotOnThisRoad;
    return judge(postFactoryNameAndType(carried->name, carried->type), kIdentityFailed, kIdentityWritten,
                 kIdentityFailed);
}

void DeviceInfo::startDeveloperPageQuery(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    if (!useWebRoad()) {
        d->finishOperation(kDeviceInfoChangeNotSupported, true);
        return;
    }
    QJsonObject root{{QStringLiteral("version"), QStringLiteral("1.0")}};
    if (d->telnetSwitch == QLatin1String("true"))
        root.insert(QStringLiteral("data"), QString());
    WebApiSession session(d->webApiTarget());
    const WebReply reply = session.post("/API/Maintenance/DeveloperMode/Get",
                                        QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString());
    const int result = judge(reply, kDevNotJson, kDevRead, kDevRefused);
    if (result == kDevRead) {
        const QJsonObject data =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object().value(QStringLiteral("data")).toObject();
        const QString telnet = switchText(data.value(QStringLiteral("telnet_switch")));
        const QString disk = switchText(data.value(QStringLiteral("export_disk_switch")));
        // The texts are the table's: they change on the GUI thread.
        d->runOnGui([telnet, disk](DeviceInfo& r) {
            r.telnetSwitch = telnet;
            r.exportDiskSwitch = disk;
        });
    }
    d->finishOperation(result, true);
}

void DeviceInfo::startDeveloperPageSet(void* arg)
{
    if (auto* d = static_cast<DeviceInfo*>(arg))
        d->finishOperation(kDeviceInfoChangeNotSupported, true);
}
