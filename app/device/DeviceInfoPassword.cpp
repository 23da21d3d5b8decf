// DeviceInfo: password change (device SDK parameter 505, short and long forms; web API User/Get,
// account rules, protected User/Set) and the account-rules check.
//
// Departures, each a mend: the new password is checked before anything is sent: an empty one, one
// with a character the device cannot keep (DevicePassword) and one longer than the device's field
// (8 bytes in the short form, 32 in the long form) are refused, never cut or turned into "?"; it
// goes out in the bytes the login sends, so it logs in afterwards; an empty user list or a failed
// query of it fails the change (status, refresh, logout) instead of writing into an entry that is
// not there; only result 1 of the set is success, and a failed key step is no success.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "AccountRules.h"
#include "DeviceInfoUtil.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiSession.h"

#include <QJsonDocument>

#include <cstring>

namespace {

constexpr int kDeviceInfoPasswordChanged = 5;
constexpr int kDeviceInfoPasswordFailed = 6;
constexpr int kRulesUnread = 26;
constexpr int kTooShort = 49;
constexpr int kDeviceInfoPasswordTooLong = 50;
constexpr uint32_t kPasswordUsersPage = 505;
constexpr int kDeviceInfoPasswordHeadSize = 48;
constexpr int kEntrySize = 272;
constexpr size_t kDeviceInfoPasswordLoginRspSize = 1232;
constexpr size_t kFormWord = 228;
constexpr int kShortField = 8;
constexpr int kLongField = 32;

// Offsets in the 272-byte user entry.
constexpr int kPassword = 8;
constexpr int kPassword2 = 16;
constexpr int kHaveSwitch = 34;
constexpr int kC32Password = 80;
constexpr int kUserName2 = 112;

void putField(QByteArray& entry, int at, int width, const QByteArray& text)
{
    std::memset(entry.data() + at, 0, static_cast<size_t>(width));
    std::memcpy(entry.data() + at, text.constData(), static_cast<size_t>(std::min(width, text.size())));
}

// The user entry's account member of "user_info": the default user name in capitals.
QString accountKey()
{
    return Singleton<WZAppSetting>::instance()->defaultUser.toUpper();
}

void placeAccountField(QJsonObject& data, const QJsonObject& field)
{
    QJsonObject users = data.value(QStringLiteral("user_info")).toObject();
    const QString key = users.keys().value(0);
    QJsonObject account = users.value(key).toObject();
    account.insert(QStringLiteral("base_enc_password"), field);
    users.insert(key, account);
    data.insert(QStringLiteral("user_info"), users);
}

}  // namespace

namespace passwordchange {

// The status of a change over the device SDK, from the user list and login response it read.
int sdkChange(const DeviceRoads& roads, void* conn, DeviceInfo& d, const QByteArray& newPwd, const QByteArray& confirm)
{
    d.userRecords.clear();
    d.userParamHead.clear();
    JTNetQueryParamParam query{};
    query.param_type = kPasswordUsersPage;
    query.param_length = kDeviceInfoPasswordHeadSize;
    query.param_callback = &userParamHeadCallback;
    query.list_element_length = kEntrySize;
    query.list_callback = &userParamItemCallback;
    query.user = &d;
    if (!conn || !roads.queryParam || !sdkAccepted(roads.queryParam(conn, &query)) || d.userRecords.isEmpty())
        return kDeviceInfoPasswordFailed;
    uint8_t rsp[kDeviceInfoPasswordLoginRspSize] = {};
    if (!roads.getDevInfo || roads.getDevInfo(conn, rsp, sizeof rsp) != 1)
        return kDeviceInfoPasswordFailed;
    const bool longForm = (getLe32(rsp + kFormWord) & 8u) != 0;
    const std::optional<QByteArray> user = DevicePassword::newBytes(d.userName);
    const bool fits = longForm ? newPwd.size() <= kLongField && user && user->size() <= kLongField
                               : newPwd.size() <= kShortField && confirm.size() <= kShortField;
    if (!fits)
        return kDeviceInfoPasswordTooLong;
    QByteArray& first = d.userRecords.first();
    if (longForm) {
        putField(first, kC32Password, kLongField, newPwd);
        putField(first, kUserName2, kLongField, *user);
    } else {
        putField(first, kPassword, kShortField, newPwd);
        putField(first, kPassword2, kShortField, confirm);
    }
    first[kHaveSwitch] = 1;
    QByteArray list;
    for (const QByteArray& entry : d.userRecords)
        list.append(entry);
    JTNetSetParamParam set{};
    set.param_type = kPasswordUsersPage;
    set.param = d.userParamHead.size() == kDeviceInfoPasswordHeadSize ? d.userParamHead.constData() : nullptr;
    set.list = list.constData();
    set.list_count = static_cast<uint32_t>(d.userRecords.size());
    // Stopped after the query: the change is not sent.
    if (d.operationStopped())
        return kDeviceInfoPasswordFailed;
    return sdkAccepted(roads.setParam(conn, &set)) ? kDeviceInfoPasswordChanged : kDeviceInfoPasswordFailed;
}

}  // namespace passwordchange

void DeviceInfo::startmodifyPassword(void* arg)
{
    auto* d = static_cast<DeviceInfo*>(arg);
    if (!d)
        return;
    const std::optional<QByteArray> newPwd = DevicePassword::newBytes(d->activatePassword);
    const std::optional<QByteArray> confirm = DevicePassword::newBytes(d->confirmPassword);
    if (!newPwd || !confirm) {
        d->finishOperation(kDeviceInfoPasswordFailed, true);
        return;
    }
    if (newPwd->isEmpty()) {
        d->finishOperation(kTooShort, true);
        return;
    }
    if (!useWebRoad()) {
        d->finishOperation(passwordchange::sdkChange(DeviceRoads::current(), d->currentConnection(), *d, *newPwd, *confirm),
                           true);
        return;
    }
    if (newPwd->size() > static_cast<int>(webapi::kMaxFieldPlaintext)) {
        d->finishOperation(kDeviceInfoPasswordTooLong, true);
        return;
    }
    WebApiSession users(d->webApiTarget());
    const WebReply got = users.post("/API/SystemConfig/User/Get");
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(got.body));
    if (!got.ok || !doc.isObject()) {
        d->finishOperation(kDeviceInfoPasswordFailed, true);
        return;
    }
    const QString key = accountKey();
    QJsonValue kept;
    if (doc.object().value(QStringLiteral("result")).toString() == QLatin1String("success")) {
        const QJsonValue account =
            doc.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("user_info")).toObject().value(key);
        if (account.isObject())
            kept = account;
    }
    const int rules = d->checkAccountRules();
    if (rules != AccountRules::Accepted) {
        d->finishOperation(rules >= AccountRules::SameAsUser && rules <= AccountRules::TooFewClasses ? rules - 202
                                                                                                     : kRulesUnread,
                           true);
        return;
    }
    QJsonObject data;
    data.insert(QStringLiteral("type"), QStringLiteral("SavePassword"));
    data.insert(QStringLiteral("user_info"), QJsonObject{{key, kept}});
    WebApiSession session(d->webApiTarget());
    const WebReply set = session.securedPost("/API/SystemConfig/User/Set", data, DevicePassword::loginBytes(d->password),
                                             newPwd->toStdString(), &placeAccountField);
    // The change request's own answer decides, whatever its HTTP status; a failed key step sent
    // no change and comes back without a body.
    const bool changed = set.json().value(QStringLiteral("result")).toString() == QLatin1String("success");
    d->finishOperation(changed ? kDeviceInfoPasswordChanged : kDeviceInfoPasswordFailed, true);
}

int DeviceInfo::checkAccountRules()
{
    const int edition = Singleton<WZAppSetting>::instance()->edition;
    if (edition != 43 && edition != 44)
        return AccountRules::Accepted;
    WebApiSession session(webApiTarget());
    const WebReply reply = session.post("/API/AccountRules/Get");
    AccountRules rules;
    if (!reply.ok || !rules.parse(reply.body))
        return AccountRules::RulesUnreadable;
    return rules.check(activatePassword, userName);
}
