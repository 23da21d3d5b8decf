/*
 * Changes the login account's password on the device of this page. CheckInput vets the two typed
 * entries, and setJob then builds a job from copies of the inputs, running privateChange or
 * webChange depending on the protocol setting. The job reports through a SetResult: a check code
 * explains a refusal, and ok tells whether the device took the change. afterSet acts on that
 * result, logging the device session out and publishing the pending password through GetNewPwd.
 * setJob must therefore run before afterSet, since it records the password that afterSet
 * publishes.
 */
#include "User.h"

#include "AccountRules.h"
#include "CXmlLanguage.h"
#include "DevicePassword.h"
#include "DeviceRoads.h"
#include "Edition.h"
#include "WZDevice.h"
#include "shell/MessageTexts.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kUsersPage = 505;
// CheckInput returns this for usable input, and afterSet requires it in the result besides ok.
constexpr int kUserAccepted = 79;
// Given on both roads: when writeUserRecord refuses the record, and when the password exceeds the
// web field's plaintext limit.
constexpr int kUserTooLong = 252;

// Clears the whole field before copying, so a shorter value leaves no tail of the old one: five
// bytes in an 8-byte field are followed by three zeros. A value that fills the field gets no
// terminator. Returns false, with nothing written, if the value or the field does not fit.
bool putField(std::vector<uint8_t>& record, size_t at, size_t width, const QByteArray& bytes)
{
    if (static_cast<size_t>(bytes.size()) > width || at + width > record.size())
        return false;
    std::memset(record.data() + at, 0, width);
    std::memcpy(record.data() + at, bytes.constData(), static_cast<size_t>(bytes.size()));
    return true;
}

// The private-protocol query's blocks, filled on the device SDK's thread while the query waits.
struct UserList {
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> records;
    static void onHeader(const void* block, void* user)
    {
        auto* self = static_cast<UserList*>(user);
        const auto* p = static_cast<const uint8_t*>(block);
        // Copies a fixed kHeaderSize bytes, so the query must announce that same length in
        // param_length; onRecord depends on list_element_length in the same way.
        self->header.assign(p, p + User::kHeaderSize);
    }
    static void onRecord(const void* block, void* user)
    {
        auto* self = static_cast<UserList*>(user);
        const auto* p = static_cast<const uint8_t*>(block);
        self->records.emplace_back(p, p + User::kRecordSize);
    }
};

// Reads the whole user list, edits the first record and sends every record back, so the other
// accounts and the untouched bytes of the first go back as they were read.
SetResult privateChange(void* connection, const QString& newPwd, const QString& user, bool longPasswords)
{
    SetResult r;
    UserList list;
    JTNetQueryParamParam query{};
    query.param_type = kUsersPage;
    query.param_length = User::kHeaderSize;
    query.param_callback = &UserList::onHeader;
    query.list_element_length = User::kRecordSize;
    query.list_callback = &UserList::onRecord;
    query.user = &list;
    if (!sdkAccepted(JTNetQueryParam(connection, &query)) || list.records.empty())
        return r;  // no record to change: nothing is sent
    if (!User::writeUserRecord(list.records[0], newPwd, user, longPasswords)) {
        r.check = kUserTooLong;
        return r;
    }
    std::vector<uint8_t> flat;
    // The set call takes the records as one contiguous block: three records make 816 bytes with a
    // list_count of 3.
    for (const auto& rec : list.records)
        flat.insert(flat.end(), rec.begin(), rec.end());
    JTNetSetParamParam set{};
    set.param_type = kUsersPage;
    set.list = flat.data();
    set.list_count = static_cast<uint32_t>(list.records.size());
    r.ok = sdkAccepted(JTNetSetParam(connection, &set));
    // Both the flat block and the separate records hold the new password by now. OPENSSL_cleanse
    // is used because a plain memset before release may be optimized away.
    OPENSSL_cleanse(flat.data(), flat.size());
    for (auto& rec : list.records)
        OPENSSL_cleanse(rec.data(), rec.size());
    return r;
}

// Works in up to three steps: account rules, account fetch, secured set. A failure in an earlier
// step returns before the set is sent, with r.check filled for a rules or length refusal.
SetResult webChange(const WebApiTarget& target, const std::string& loginPwd, const std::string& newPwd,
                    const QString& user, bool checkRules, const QString& newPwdText)
{
    SetResult r;
    if (checkRules) {
        WebApiSession rulesSession(target);
        const WebReply rules = rulesSession.post("/API/AccountRules/Get");
        AccountRules parsed;
        // Unreadable rules refuse the change instead of letting an unchecked password through.
        if (!rules.ok || !parsed.parse(rules.body)) {
            r.check = AccountRules::RulesUnreadable;
            return r;
        }
        const int verdict = parsed.check(newPwdText, user);
        if (verdict != AccountRules::Accepted) {
            r.check = verdict;
            return r;
        }
    }
    // Counts bytes, not characters, so non-ASCII passwords can reach the limit sooner than their
    // typed length suggests.
    if (newPwd.size() > webapi::kMaxFieldPlaintext) {
        r.check = kUserTooLong;
        return r;
    }
    WebApiSession web(target);
    const WebReply account = web.post("/API/SystemConfig/User/Get");
    const QJsonObject reply = account.json();
    if (!account.ok || reply.isEmpty())
        return r;
    QJsonObject admin;
    const QJsonObject userInfo = reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("user_info")).toObject();
    if (reply.value(QStringLiteral("result")).toString() == QLatin1String("success") &&
        userInfo.value(QStringLiteral("ADMIN")).isObject())
        admin = userInfo.value(QStringLiteral("ADMIN")).toObject();
    QJsonObject data;
    data.insert(QStringLiteral("user_info"), QJsonObject{{QStringLiteral("ADMIN"), admin}});
    data.insert(QStringLiteral("type"), QStringLiteral("SavePassword"));
    const WebReply set = web.securedPost("/API/SystemConfig/User/Set", data, loginPwd, newPwd,
                                         [](QJsonObject& d, const QJsonObject& field) {
                                             // QJsonObject values are copies, so adding the field
                                             // to the inner object alone would change nothing in
                                             // d; each level is put back into its parent.
                                             QJsonObject info = d.value(QStringLiteral("user_info")).toObject();
                                             QJsonObject a = info.value(QStringLiteral("ADMIN")).toObject();
                                             a.insert(QStringLiteral("base_enc_password"), field);
                                             info.insert(QStringLiteral("ADMIN"), a);
                                             d.insert(QStringLiteral("user_info"), info);
                                         });
    r.ok = set.ok && set.resultSuccess();
    return r;
}

}  // namespace

User::User(QWidget* parent)
    : ConfigPage(parent),
      m_pLabNewPwd(new QLabel(this)),
      m_pLabConfirmPwd(new QLabel(this)),
      m_pEdtNewPwd(new QLineEdit(this)),
      m_pEdtConfirmPwd(new QLineEdit(this))
{
    setObjectName(QStringLiteral("User"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, row->contentsMargins().top(), row->contentsMargins().right(),
                            row->contentsMargins().bottom());
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(15);
    m_pLabNewPwd->setObjectName(QStringLiteral("m_pLabNewPwd"));
    m_pLabConfirmPwd->setObjectName(QStringLiteral("m_pLabConfirmPwd"));
    m_pEdtNewPwd->setObjectName(QStringLiteral("m_pEdtNewPwd"));
    m_pEdtConfirmPwd->setObjectName(QStringLiteral("m_pEdtConfirmPwd"));
    for (QLineEdit* e : {m_pEdtNewPwd, m_pEdtConfirmPwd}) {
        e->setFixedSize(100, 25);
        e->setEchoMode(QLineEdit::Password);
    }
    form->addRow(m_pLabNewPwd, m_pEdtNewPwd);
    form->addRow(m_pLabConfirmPwd, m_pEdtConfirmPwd);
    row->addLayout(form);
    row->addStretch();
    // Comes last because InitText needs the labels to exist and may replace the object names set
    // above.
    InitText();
}

void User::InitText()
{
    appSetting()->PushWindowObject(this);
    m_pLabNewPwd->setText(LoadStringFromID(73));
    m_pLabConfirmPwd->setText(LoadStringFromID(74));
    // In edition 54 both edits share one object name, so looking them up by their member names no
    // longer finds them.
    if (currentEdition() == 54) {
        m_pEdtNewPwd->setObjectName(QStringLiteral("FilterEdit"));
        m_pEdtConfirmPwd->setObjectName(QStringLiteral("FilterEdit"));
    }
}

void User::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}

int User::CheckInput()
{
    // Tested before the comparison, because two empty entries would otherwise count as a match.
    if (m_pEdtNewPwd->text().isEmpty() || m_pEdtConfirmPwd->text().isEmpty())
        return 80;
    if (m_pEdtNewPwd->text() != m_pEdtConfirmPwd->text())
        return 81;
    // Refused before anything is sent: the new password could not go out as typed.
    if (!DevicePassword::carries(m_pEdtNewPwd->text()))
        return kPasswordNotCarried;
    return kUserAccepted;
}

// Both lengths are tested before the first write, which is what keeps a refused record untouched.
// Without long passwords a 9-byte password is refused; with them up to 32 bytes fit.
bool User::writeUserRecord(std::vector<uint8_t>& record, const QString& password, const QString& user,
                           bool longPasswords)
{
    std::optional<QByteArray> pwdBytes = DevicePassword::newBytes(password);
    const std::optional<QByteArray> nameBytes = DevicePassword::newBytes(user);
    if (record.size() < kRecordSize || !pwdBytes || !nameBytes)
        return false;
    // The only holder of its buffer: the wipes below clear the password's bytes, not a copy.
    QByteArray& pwd = *pwdBytes;
    const QByteArray& name = *nameBytes;
    const size_t pwdAt = longPasswords ? 80 : 8, pwdWidth = longPasswords ? 32 : 8;
    const size_t userAt = longPasswords ? 112 : 24, userWidth = longPasswords ? 32 : 10;
    const bool fits = static_cast<size_t>(pwd.size()) <= pwdWidth && static_cast<size_t>(name.size()) <= userWidth;
    if (!fits) {
        pwd.fill('\0');
        return false;
    }
    // The results can be ignored: the widths were just checked, and the highest field ends at byte
    // 144 of a record of at least 272.
    putField(record, pwdAt, pwdWidth, pwd);
    putField(record, userAt, userWidth, name);
    record[34] = 1;
    pwd.fill('\0');
    return true;
}

// Reads the widgets and the device now and captures copies, so the job itself touches neither.
// Returns nullptr when there is no device.
std::function<SetResult()> User::setJob()
{
    if (!m_pDevice)
        return nullptr;
    const QString newPwd = m_pEdtNewPwd->text();
    const QString user = m_pDevice->userName;
    // Kept apart from m_strNewPwd until afterSet sees success, so a failed change leaves GetNewPwd
    // as it was.
    m_pendingPwd = newPwd;
    // Both roads take the bytes the login sends, so the new password logs in afterwards; one the
    // device cannot keep is refused before anything is sent.
    const std::optional<QByteArray> bytes = DevicePassword::newBytes(newPwd);
    // A job that only reports the refusal, so the caller gets a check code, unlike the nullptr for
    // a missing device.
    if (!bytes)
        return [] { return SetResult{kPasswordNotCarried, false}; };
    if (WZDevice::usePrivateProtocol(appSetting()->currentProtocol.load())) {
        void* connection = m_pDevice->connection;
        const bool longPasswords = m_pDevice->longPasswords();
        return [=] { return privateChange(connection, newPwd, user, longPasswords); };
    }
    const WebApiTarget target = m_pDevice->webTarget();
    const std::string loginPwd = m_pDevice->passwordBytes();
    // Still the plain password bytes here; securedPost receives them in webChange.
    const std::string sealed = bytes->toStdString();
    // These editions always reach this point, as usePrivateProtocol returns false for them
    // whatever the setting.
    const bool checkRules = editionIn({43, 44});
    return [=] { return webChange(target, loginPwd, sealed, user, checkRules, newPwd); };
}

void User::afterSet(const SetResult& result)
{
    if (!result.ok || result.check != kUserAccepted)
        return;
    if (m_pDevice)
        m_pDevice->Logout();
    m_strNewPwd = m_pendingPwd;
}

// Empties the two edits only; the password held for GetNewPwd stays.
void User::ClearPassword()
{
    m_pEdtNewPwd->clear();
    m_pEdtConfirmPwd->clear();
}
