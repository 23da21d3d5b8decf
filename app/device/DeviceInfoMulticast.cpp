// DeviceInfo: results of the multicast activation and update, turned into result codes.
//
// The callbacks run on the multicast engine's thread. They copy the result text and hand it to
// the record's thread, where the running-handle check and the comparison with the record's own
// device id take place; from there the result goes on as the event the dispatcher handles.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "QMultiEvent.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

struct ResultText {
    const char* text;
    int code;
};

constexpr ResultText kCommonResults[] = {
    {"success", 11000},      {"not support", 11001},           {"check error", 11002},
    {"key error", 11003},    {"rule not met", 11004},          {"weak password dictionary", 11005},
    {"device is activated", 11006}, {"save failed", 11007}, {"no response", 11008},
};

constexpr int kActivateSucceeded = 11000;
constexpr int kActivateFoundActivated = 11006;

int eventTypeOf(DeviceInfo::MultiKind kind)
{
    switch (kind) {
    case DeviceInfo::MultiKind::Activate: return DeviceEventType::MultiActivate;
    case DeviceInfo::MultiKind::AutoActivate: return DeviceEventType::AutoMultiActivate;
    case DeviceInfo::MultiKind::Update: return DeviceEventType::MultiUpdate;
    }
    return DeviceEventType::MultiUpdate;
}

}  // namespace

int DeviceInfo::multiResultCode(MultiKind kind, const QByteArray& ownDevId, int currentStatus,
                                const char* json, bool* parsed)
{
    *parsed = false;
    if (!json)
        return 0;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return 0;
    *parsed = true;
    const QJsonObject result = doc.object();
    const QByteArray devId = result.value(QStringLiteral("dev id")).toString().toLatin1();
    if (devId != ownDevId)
        return 11008;
    const QString text = result.value(QStringLiteral("result")).toString();
    for (const ResultText& r : kCommonResults) {
        if (text == QLatin1String(r.text))
            return r.code;
    }
    if (kind == MultiKind::Update) {
        if (text == QLatin1String("need auth"))
            return currentStatus == 66 ? 11012 : 11009;
        if (text == QLatin1String("update failed"))
            return 11010;
    } else if (text == QLatin1String("ipc rule not met")) {
        return 11013;
    }
    return 11011;
}

void DeviceInfo::postMultiResult(MultiKind kind, const char* json, void* user)
{
    if (!json || !user)
        return;
    const QByteArray text(json);
    postToRecord(user, new DeviceCallEvent([kind, text](DeviceInfo& d) {
        void* running = nullptr;
        {
            std::lock_guard<std::mutex> lock(d.sessionLock);
            running = kind == MultiKind::Activate       ? d.multiActivateHandle
                      : kind == MultiKind::AutoActivate ? d.autoActivateHandle
                                                        : d.multiUpdateHandle;
        }
        // A result after the call was stopped belongs to nobody.
        if (!running)
            return;
        bool parsed = false;
        const int code = multiResultCode(kind, fixedText(d.searchRsp.devIdB64).toLatin1(),
                                         d.status.load(), text.constData(), &parsed);
        // The device says it now has its password: its row shows it activated, as the next
        // search will.
        if (kind != MultiKind::Update && (code == kActivateSucceeded || code == kActivateFoundActivated)) {
            d.searchRsp.firstLogin = 0;
            d.activatedByTool = true;
        }
        if (parsed)
            QCoreApplication::postEvent(&d, new QMultiEvent(eventTypeOf(kind), code));
    }));
}

void DeviceInfo::multiActivateCallbackFunc(const char* json, void* user)
{
    postMultiResult(MultiKind::Activate, json, user);
}

void DeviceInfo::autoMultiActivateCallbackFunc(const char* json, void* user)
{
    postMultiResult(MultiKind::AutoActivate, json, user);
}

void DeviceInfo::multiUpdateCallbackFunc(const char* json, void* user)
{
    postMultiResult(MultiKind::Update, json, user);
}
