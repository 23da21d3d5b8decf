/*
 * Takes an address, port, user name and password, logs a session into one device and shows it in
 * the embedded DeviceConfig dialog. A click starts the login and, for some editions or protocols,
 * a separate HTTP probe that reads a first-login flag; the flag is kept in m_FirstLogin and can
 * hold back later logins. Two timers cover waits: one logs in again after a password change, the
 * other gives the login button back after a forced close. Posted events bring news of the
 * connection and changes of language or protocol.
 */
#include "LoginFrame.h"

#include "CXmlLanguage.h"
#include "DeviceConfig.h"
#include "DeviceInfo.h"
#include "Edition.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "QConnectEvent.h"
#include "User.h"

#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

// Static, so one flag serves all frames: reply_cgi() stores the newest probe answer and
// on_m_pBtnLogin_clicked() reads it.
std::atomic<bool> LoginFrame::m_FirstLogin{false};

namespace {

std::atomic<int> g_probePort{80};
constexpr int kProbeTimeoutMs = 10000;
constexpr qint64 kProbeBodyCap = 64 * 1024;
// The transports' fields hold no more; a longer password is refused, not cut.
constexpr int kMaxPasswordBytes = 63;
constexpr int kPasswordTooLong = 252;
constexpr int kLoginFrameNotSupported = 264;

// Text that is not a whole decimal number, such as 80a or nothing, becomes 0, which the login
// click refuses as out of range.
int portOf(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok ? port : 0;
}

}  // namespace

LoginFrame::LoginFrame(QWidget* parent)
    : QFrame(parent),
      m_pLabIP(new QLabel(this)),
      m_pEdtIP(new QLineEdit(this)),
      m_pLabPort(new QLabel(this)),
      m_pEdtPort(new QLineEdit(this)),
      m_pLabUser(new QLabel(this)),
      m_pEdtUsr(new QLineEdit(this)),
      m_pLabPwd(new QLabel(this)),
      m_pEdtPwd(new QLineEdit(this)),
      m_pBtnLogin(new QPushButton(this)),
      m_dialog(new DeviceConfig(this))
{
    setObjectName(QStringLiteral("LoginFrame"));
    resize(796, 516);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    auto* column = new QVBoxLayout(this);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    auto* row = new QHBoxLayout;
    const std::pair<QLabel*, QLineEdit*> fields[] = {
        {m_pLabIP, m_pEdtIP}, {m_pLabPort, m_pEdtPort}, {m_pLabUser, m_pEdtUsr}, {m_pLabPwd, m_pEdtPwd}};
    // Label and edit names alternate in the order of fields, because the loop takes two names per
    // pair.
    const char* const names[] = {"m_pLabIP", "m_pEdtIP", "m_pLabPort", "m_pEdtPort",
                                 "m_pLabUser", "m_pEdtUsr", "m_pLabPwd", "m_pEdtPwd"};
    int n = 0;
    for (const auto& f : fields) {
        f.first->setObjectName(QLatin1String(names[n++]));
        f.second->setObjectName(QLatin1String(names[n++]));
        f.first->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        f.second->setFixedSize(100, 25);
        row->addWidget(f.first);
        row->addWidget(f.second);
    }
    m_pEdtPwd->setEchoMode(QLineEdit::Password);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pBtnLogin->setObjectName(QStringLiteral("m_pBtnLogin"));
    m_pBtnLogin->setMinimumSize(80, 25);
    row->addWidget(m_pBtnLogin);
    column->addLayout(row);
    auto* line2 = new QFrame(this);
    line2->setFrameShape(QFrame::HLine);
    line2->setFrameShadow(QFrame::Sunken);
    column->addWidget(line2);
    m_dialog->setObjectName(QStringLiteral("widget"));
    column->addWidget(m_dialog, 1);

    reloginTimer_.setInterval(5000);
    forceCloseTimer_.setInterval(30000);
    InitText();
    CreateConnection();
}

LoginFrame::~LoginFrame()
{
    // The dialog's pages point at the session, which goes before the child widgets.
    m_dialog->setDevice(nullptr);
    session_.loginPage = nullptr;
}

bool LoginFrame::privateRoad()
{
    return WZDevice::usePrivateProtocol(appSetting()->currentProtocol.load());
}

void LoginFrame::setProbePort(int port)
{
    g_probePort.store(port);
}

void LoginFrame::setTimerIntervals(int reloginMs, int forceCloseMs)
{
    reloginTimer_.setInterval(reloginMs);
    forceCloseTimer_.setInterval(forceCloseMs);
}

void LoginFrame::CreateConnection()
{
    // Qt calls a signal's slots in the order they were connected, so a click runs the login, then
    // the probe, then the password clearing. The login therefore goes by the flag of an earlier
    // probe, and ClearUserPassword() finds userPage_ already fetched.
    connect(m_pBtnLogin, &QPushButton::clicked, this, &LoginFrame::on_m_pBtnLogin_clicked);
    connect(m_dialog, &DeviceConfig::SendNewPwd, this, &LoginFrame::ReceiveNewPwd);
    connect(this, &LoginFrame::IsLoginFrame, this, &LoginFrame::FirstLoginDevice);
    connect(m_pBtnLogin, &QPushButton::clicked, this, &LoginFrame::FirstLoginDevice);
    connect(m_pBtnLogin, &QPushButton::clicked, this, &LoginFrame::ClearUserPassword);
    connect(m_dialog, &DeviceConfig::ForceCloseDevice, this, &LoginFrame::StartTimer);
    connect(&forceCloseTimer_, &QTimer::timeout, this, &LoginFrame::StopTimer);
    connect(&reloginTimer_, &QTimer::timeout, this, &LoginFrame::Relogin);
}

void LoginFrame::InitText()
{
    appSetting()->PushWindowObject(this);
    m_pLabIP->setText(LoadStringFromID(32));
    // The label must name the same port that UpdateDeviceInfo() fills in; both ask privateRoad().
    m_pLabPort->setText(LoadStringFromID(privateRoad() ? 33 : 42));
    m_pLabUser->setText(LoadStringFromID(12));
    m_pLabPwd->setText(LoadStringFromID(13));
    m_pBtnLogin->setText(LoadStringFromID(84));
    QLabel* labels[] = {m_pLabIP, m_pLabPort, m_pLabUser, m_pLabPwd};
    switch (currentEdition()) {
    case 40:
        m_pLabUser->setText(QStringLiteral("User Name"));
        for (QLabel* l : labels)
            l->setStyleSheet(QStringLiteral("QLabel{ font: bold;}"));
        m_pBtnLogin->setStyleSheet(QStringLiteral("QLabel{ font: bold;}"));
        break;
    case 31:
        m_pLabPort->hide();
        m_pEdtPort->hide();
        break;
    case 54:
        for (QLabel* l : labels) {
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, QColor(240, 240, 240));
            l->setPalette(p);
        }
        for (QLineEdit* e : {m_pEdtIP, m_pEdtPort, m_pEdtUsr, m_pEdtPwd})
            e->setObjectName(QStringLiteral("FilterEdit"));
        break;
    case 57:
    case 58:
    case 59: {
        const QColor colours[] = {QColor(138, 138, 138), QColor(222, 31, 38), QColor(243, 108, 33)};
        for (QLabel* l : labels) {
            QPalette p = l->palette();
            // Edition 57 takes the first colour and 59 the third, as 59 - 57 = 2.
            p.setColor(QPalette::WindowText, colours[currentEdition() - 57]);
            l->setPalette(p);
        }
        break;
    }
    default: break;
    }
    // The constructor's call ends here, with no timer running yet. Later calls, on a change of
    // language or protocol, also have a pending wait to deal with.
    if (!timersStarted_) {
        timersStarted_ = true;
        return;
    }
    if (forceCloseTimer_.isActive()) {
        forceCloseTimer_.stop();
        m_pBtnLogin->setEnabled(true);
        m_dialog->ClearLabInfo();
    }
    if (reloginTimer_.isActive()) {
        m_pBtnLogin->setEnabled(true);
        m_dialog->ClearLabInfo();
    }
}

void LoginFrame::on_m_pBtnLogin_clicked()
{
    // Session, dialog and userPage_ are joined before any check can return, so the later slots of
    // the same click find them even when the login is refused.
    session_.loginPage = this;
    m_dialog->setDevice(&session_);
    userPage_ = m_dialog->userPage();
    // Returns without a message, as reply_cgi() showed one when it stored the flag. At protocol 0
    // the flag is ignored.
    if (editionIn({0, 8, 30, 37, 38, 39, 40, 45, 60, 61}) && appSetting()->currentProtocol.load() != 0 &&
        m_FirstLogin.load())
        return;
    const QString ip = m_pEdtIP->text();
    const QString user = m_pEdtUsr->text();
    const QString password = m_pEdtPwd->text();
    const int port = portOf(m_pEdtPort->text());
    if (ip.isEmpty() || user.isEmpty() || password.isEmpty() || port < 1 || port > 65535) {
        PageDialogs::current().message(nullptr, 222, 110, PageDialogs::Ok, PageDialogs::Warning);
        return;
    }
    // Counts UTF-8 bytes, not characters: 63 plain letters pass, 32 two-byte letters make 64 and
    // are refused. The user name has the same limit and shares the message.
    if (password.toUtf8().size() > kMaxPasswordBytes || user.toUtf8().size() > kMaxPasswordBytes) {
        m_dialog->showText(kPasswordTooLong);
        return;
    }
    session_.Login(ip, port, user, password);
}

void LoginFrame::FirstLoginDevice()
{
    if (m_pEdtIP->text().isEmpty() || m_pEdtPort->text().isEmpty())
        return;
    // The listed editions probe under any protocol, the others at protocol 1 only.
    if (!editionIn({0, 30, 37, 38, 39, 40, 45, 60, 61}) && appSetting()->currentProtocol.load() != 1)
        return;
    // The typed text names the host: only an IPv4 literal is asked.
    QHostAddress address;
    if (!address.setAddress(m_pEdtIP->text()) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    // Made at the first probe and kept, so finished() is connected once and reply_cgi() runs once
    // per reply.
    if (!probe_) {
        probe_ = new QNetworkAccessManager(this);
        probe_->setProxy(QNetworkProxy::NoProxy);
        connect(probe_, &QNetworkAccessManager::finished, this, &LoginFrame::reply_cgi);
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    if (g_probePort.load() != 80)
        url.setPort(g_probePort.load());
    url.setPath(QStringLiteral("/new-cgi-bin/mediaport.cgi"));
    QNetworkRequest request(url);
    // A redirect is not followed, so the probe does not move on to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kProbeTimeoutMs);
    probe_->get(request);
}

// The name has 14 characters, so a slice of 16 adds a separator and one digit. "FirstLoginFlag=1"
// ends in 1 and gives 1; a text that stops right after the name ends in g and gives 0. What lies
// behind a zero byte is not searched.
int LoginFrame::firstLoginFlag(const QByteArray& body)
{
    const int nul = body.indexOf('\0');
    const QByteArray text = nul >= 0 ? body.left(nul) : body;
    const int at = text.indexOf("FirstLoginFlag");
    if (at < 0)
        return 0;
    const QByteArray slice = text.mid(at, 16);
    const char last = slice.at(slice.size() - 1);
    return last >= '0' && last <= '9' ? last - '0' : 0;
}

void LoginFrame::reply_cgi(QNetworkReply* reply)
{
    QByteArray body;
    // On an error or timeout the body stays empty, the flag reads 0 and an earlier true is
    // overwritten.
    if (reply->error() == QNetworkReply::NoError)
        body = reply->read(kProbeBodyCap);
    // The manager leaves the reply to its receiver, and it must not be deleted directly inside a
    // slot on finished().
    reply->deleteLater();
    const bool first = firstLoginFlag(body) != 0;
    m_FirstLogin.store(first);
    if (first)
        m_dialog->showText(kLoginFrameNotSupported);
    emit probeAnswered(first);
}

void LoginFrame::ClearUserPassword()
{
    if (userPage_)
        userPage_->ClearPassword();
}

void LoginFrame::customEvent(QEvent* event)
{
    const int type = static_cast<int>(event->type());
    if (type == DeviceEventType::Connect) {
        m_dialog->OnConnection();
    } else if (event->type() == kLanguageChangedEvent) {
        InitText();
    } else if (event->type() == kProtocolChangedEvent) {
        // Swaps the port label to suit the new protocol; the session opened under the former one
        // is then logged out.
        InitText();
        session_.Logout();
    }
}

void LoginFrame::showEvent(QShowEvent* event)
{
    // The fields may have changed since the login, for instance through UpdateDeviceInfo(); a
    // status that no longer fits them is cleared.
    if (m_pEdtIP->text() != session_.ip || portOf(m_pEdtPort->text()) != session_.port ||
        m_pEdtUsr->text() != session_.userName || m_pEdtPwd->text() != session_.password)
        m_dialog->ClearStatus();
    QFrame::showEvent(event);
}

void LoginFrame::UpdateDeviceInfo(DeviceInfo* device)
{
    if (!device)
        return;
    const QString ip = fixedText(device->searchRsp.ip);
    m_pEdtIP->setText(ip);
    m_pEdtPort->setText(QString::number(privateRoad() ? device->searchRsp.mediaPort : device->searchRsp.webPort));
    // A move from one known address to another ends the session; the first device picked, or the
    // same one again, just refreshes the fields. lastIp_ follows the devices passed in here, not
    // typed addresses.
    if (!lastIp_.isEmpty() && lastIp_ != ip) {
        session_.Logout();
        m_dialog->DisablePage();
    }
    lastIp_ = ip;
}

void LoginFrame::SetUserAndPassword(QString& user, QString& password)
{
    m_pEdtUsr->setText(user);
    m_pEdtPwd->setText(password);
}

void LoginFrame::ReceiveNewPwd(QString password)
{
    // The new password goes into the edit first, because the login that Relogin() makes reads it
    // from there.
    m_pEdtPwd->setText(password);
    m_pBtnLogin->setEnabled(false);
    m_dialog->setEnabled(false);
    // Stopping and starting gives a second password change its full wait, five seconds unless
    // setTimerIntervals() changed it.
    reloginTimer_.stop();
    reloginTimer_.start();
}

void LoginFrame::Relogin()
{
    m_pBtnLogin->setEnabled(true);
    m_dialog->setEnabled(true);
    // A QTimer repeats by default, so without this stop the login would be repeated at each
    // interval.
    reloginTimer_.stop();
    // Called directly and not through the button's signal, so neither the probe nor the password
    // clearing runs.
    on_m_pBtnLogin_clicked();
}

void LoginFrame::StartTimer()
{
    m_pBtnLogin->setEnabled(false);
    forceCloseTimer_.start();
}

void LoginFrame::StopTimer()
{
    // Reached when the wait, 30 seconds by default, runs out before InitText() has cut it short.
    forceCloseTimer_.stop();
    m_pBtnLogin->setEnabled(true);
    m_dialog->ClearLabInfo();
}
