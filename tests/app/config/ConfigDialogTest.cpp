// The configuration page offscreen against devsim on loopback: the login bar logs its session in
// over the device SDK's private protocol and over the JSON device API, the dialog's pages change a
// user's password, restore defaults and reboot, each checked on devsim's state; the re-login and
// forced-close timers; the first-login probe; the GUI stays responsive while the device is slow.
//
// One test per process (CTest runs each alone): the worker pool and the device SDK start once.
#include "AppTestSupport.h"
#include "CXmlLanguage.h"
#include "DeviceRoads.h"
#include "Default.h"
#include "DeviceConfig.h"
#include "Edition.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "LoginFrame.h"
#include "NewPasswordCases.h"
#include "PageDialogs.h"
#include "Reboot.h"
#include "User.h"
#include "WZDevice.h"
#include "RebootCommand.h"
#include "maintenance/BadKeyReplies.h"
#include "maintenance/SessionLogouts.h"
#include "maintenance/WebApiBed.h"
#include "httpCurl.h"
#include "protocols/MediaSessionHost.h"
#include "shell/MessageTexts.h"
#include "protocols/ParamStore.h"

#include <msg_types.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

using devsim::MediaSessionConfig;
using devsim::WebApiConfig;

namespace {

// Drives the login bar and its dialog as a user would and then checks three places: the status
// text, the session's status number and what the simulated device recorded. The fixture gives each
// test a new LoginFrame with short timers and recorded message boxes. A test picks the protocol in
// the shared settings, starts a device, fills the bar, logs in and runs a set, in that order.
// Status 100 is a login under way, 101 logged in, 3 logged out or closed, 104 a wrong password and
// 112 a forced close. The settings, the language, the worker pool and some LoginFrame values are
// shared by the whole process, so SetUp and TearDown reset those that a test changes. The tests at
// the end call the session, record and range code without a device.
constexpr char kPassword[] = "Dev1cePassw0rd";
constexpr char kMediaPassword[] = "Pass1234";
constexpr uint16_t kAckForcedClose = wznet::kAckForcedClose;

using jttest::eventually;

// Every debug, warning and log line of the program while it lives.
class MessageLog {
public:
    // Qt keeps one message handler for the process, so the earlier one is stored and put back by
    // the destructor. Lines caught meanwhile are not passed on to it.
    MessageLog() { previous_ = qInstallMessageHandler(&MessageLog::handle); }
    ~MessageLog() { qInstallMessageHandler(previous_); }
    // The lines are joined with line breaks, so a text spread over two messages is not found. The
    // list is never cleared: lines caught by an earlier MessageLog in the same process count as
    // well.
    static bool contains(const QString& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines().join('\n').contains(text);
    }

private:
    // Static because Qt takes a plain function pointer, which cannot carry an object; that is why
    // the lines live in static storage too.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& line)
    {
        // Qt calls the handler on the thread that logs, so pool threads can append while the test
        // thread searches.
        std::lock_guard<std::mutex> lock(mutex());
        lines().append(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous_;
};

// Requests still on the pool (a logout, a range query) end before the program does: a TLS
// request cut off by the exit would crash it. Only once these suites have started the pool: the
// program runs other files' tests too.
bool g_poolStarted = false;

// GoogleTest runs an environment's TearDown after the last test of the run, when no later test can
// need the pool any more.
class PoolEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!g_poolStarted)
            return;
        // The pool is told to stop first and then given 30 s to finish; a worker that takes longer
        // turns the run into a failure instead of being cut off unnoticed.
        EventLoop::getLoop()->stopLoop();
        EXPECT_TRUE(EventLoop::getLoop()->waitForWorkers(30000));
    }
};
// Registered while globals are initialised, before the tests start. GoogleTest owns the object and
// deletes it; the variable exists just to make the call happen.
[[maybe_unused]] auto* const g_pool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

class ConfigDialog : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the derived suites SessionEnds and
    // ConfigPages inherit it, so it runs again for them when they share a process.
    static void SetUpTestSuite()
    {
        jttest::registerTypes();
        JTNetInit();
        EventLoop::getLoop()->startLoop();
        // From here on PoolEnvironment has a pool to stop at the end of the run.
        g_poolStarted = true;
        // The tests compare labels with LoadStringFromID of a text number, so they depend on the
        // number chosen and not on the wording in the language file.
        InitXmlLanguage(QString(JT_APP_SOURCE_DIR) + "/Language/ENU.xml");
    }


    void SetUp() override
    {
        // Edition 0 and protocol 0, the JSON device API, are the starting point. A test for the
        // private protocol sets currentProtocol to 1 before it logs in.
        settings()->edition = 0;
        settings()->currentProtocol = 0;
        // Installed before the page exists, so the boxes the page asks for land in
        // dialogs_.messages, where the tests count them and read their text numbers.
        previous_ = PageDialogs::install(&dialogs_);
        httpCurl::set_default_timeouts(5, 30, 5, 60);
        // The flag is static and outlives the page. Left true by an earlier test, it would block
        // the logins of this one.
        LoginFrame::m_FirstLogin = false;
        page_ = std::make_unique<LoginFrame>();
        // The first interval is the wait before the re-login, the second the time a forced close
        // blocks the login button. Tests that must look at the page during such a wait raise the
        // one concerned to 1500.
        page_->setTimerIntervals(300, 400);
        page_->show();
    }

    void TearDown() override
    {
        // The page goes first, while the recorded dialogs and the devices still exist, because its
        // end can start a logout that a device has to answer.
        page_.reset();
        // The devices stay up until the session's logout and the pages' requests have ended.
        eventually([] { return !EventLoop::getLoop()->isLoopActive(); }, 30000);
        // The shared values are put back only after the pool is idle, so requests still running do
        // not see them change.
        PageDialogs::install(previous_);
        httpCurl::set_default_timeouts(0, 0, 0, 0);
        LoginFrame::setProbePort(80);
    }

    static WZAppSetting* settings() { return Singleton<WZAppSetting>::instance(); }
    DeviceConfig* dialog() { return page_->dialog(); }
    QString status() { return dialog()->statusLabel()->text(); }
    int sessionStatus() { return page_->session().status; }

    // Just fills the fields; nothing is sent until Login is clicked. The port is a number here, so
    // the test of bad port texts writes its fields directly.
    void type(const QString& ip, int port, const QString& user, const QString& password)
    {
        page_->ipEdit()->setText(ip);
        page_->portEdit()->setText(QString::number(port));
        page_->userEdit()->setText(user);
        page_->passwordEdit()->setText(password);
    }
    // Clicks Login and waits until the session has reached `want` and the dialog has shown it.
    bool loginAndWait(int want, int ms = 20000)
    {
        // The session's status and the dialog are both awaited because the label and the enabled
        // state follow in an update of their own; looking at the status alone could read the old
        // label.
        QTest::mouseClick(page_->loginButton(), Qt::LeftButton);
        return eventually([&] { return sessionStatus() == want && shown(want); }, ms);
    }
    // The dialog's connection update for this status has run.
    bool shown(int want)
    {
        // Maps a status to the text the dialog shows for it: 101 to 15, 104 to 18, 112 to 189 and
        // the rest to 16. For want 3 the label must show text 16 and the dialog must be disabled,
        // since 101 alone enables it.
        const int text = want == 101 ? 15 : want == 104 ? 18 : want == 112 ? 189 : 16;
        return status() == LoadStringFromID(text) && dialog()->isEnabled() == (want == 101);
    }
    // True means the set has ended, not that it succeeded: refused and failed sets also emit
    // setFinished. Callers check the status text for the outcome.
    bool runSet(QPushButton* button, int ms = 30000)
    {
        // The spy is connected before the click because a set can end inside the click handler.
        // Its signal is then already counted, while wait() would look only for a further one and
        // time out.
        QSignalSpy done(dialog(), &DeviceConfig::setFinished);
        QTest::mouseClick(button, Qt::LeftButton);
        return done.count() > 0 || done.wait(ms);
    }

    // A web-API device reached through the JSON device API.
    std::shared_ptr<devsim::WebApiDevice> webDevice(WebApiConfig cfg = {})
    {
        // Replaces whatever password the configuration held, so tests of the JSON road can rely on
        // kPassword.
        cfg.password = kPassword;
        return web_.start(cfg);
    }
    // A private-protocol device whose parameter pages devsim keeps (users follow their page).
    std::shared_ptr<devsim::MediaSessionDevice> mediaDevice(MediaSessionConfig cfg = {})
    {
        // A configuration that still holds 123456 gets kMediaPassword; one with another password
        // keeps it.
        if (cfg.password == "123456")
            cfg.password = kMediaPassword;
        // When the device cannot be added the result is null and store_ keeps its old value, so
        // callers assert on the device before they use either.
        auto dev = media_.add(cfg);
        if (!dev)
            return nullptr;
        // The store belongs to the device made last; a second call replaces it.
        store_ = std::make_shared<devsim::ParamStore>();
        store_->attach(*dev);
        // The user page, 505, starts with the same name and password the device accepts at login,
        // so a password change begins from a consistent state.
        store_->put(505, devsim::user_page(cfg.user, cfg.password));
        // A password written to page 505 becomes the one the device's login accepts. Without this
        // the re-login after a change would still be checked against the old password.
        devsim::follow_user_passwords(*store_, *dev);
        // Command 303, the reboot, is answered with code 0, which means accepted. Tests of a
        // refused or unanswered reboot replace this answer.
        dev->set_answers(303, 0, {{0, {}, 0}});
        return dev;
    }

    // Members are destroyed in reverse order, so the device hosts, declared first, outlast the
    // page should it still exist at that point.
    webbed::DeviceHost web_;
    devsim::MediaSessionHost media_;
    std::shared_ptr<devsim::ParamStore> store_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    std::unique_ptr<LoginFrame> page_;
};

// ---------------------------------------------------------------------------------------------
// Logging in from the bar

TEST_F(ConfigDialog, WebApiLoginEnablesTheDialogAndAWrongPasswordDoesNot)
{
    // Created before the first login, so the checks at the end cover what was logged during both
    // attempts.
    MessageLog log;
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", "not-the-password");
    // loginAndWait does not fit here, as the exact status of the refusal is left open. The test
    // waits until the login is no longer under way and the label shows something.
    QTest::mouseClick(page_->loginButton(), Qt::LeftButton);
    // The JSON device API reports a refused login as a closed connection.
    ASSERT_TRUE(eventually([&] { return sessionStatus() != 100 && !status().isEmpty(); })) << sessionStatus();
    EXPECT_NE(sessionStatus(), 101);
    EXPECT_FALSE(dialog()->isEnabled());
    EXPECT_EQ(status(), LoadStringFromID(16));

    // The same page is used after the refusal, which shows that a failed login leaves the bar able
    // to start another.
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101)) << sessionStatus();
    EXPECT_TRUE(dialog()->isEnabled());
    EXPECT_EQ(status(), LoadStringFromID(15));
    // The cookie comes with the login's answer; the logout below names the session by it.
    EXPECT_FALSE(page_->session().webCookie.isEmpty());
    EXPECT_GE(dev->logins(), 1);
    // The bar must not show the password in plain text after a login.
    EXPECT_EQ(page_->passwordEdit()->echoMode(), QLineEdit::Password);

    // Logging out sends the web API's logout with the session's cookie.
    page_->session().Logout();
    EXPECT_TRUE(eventually([&] { return dev->logouts() >= 1; }));
    // Neither the accepted nor the refused password may appear in a log line.
    EXPECT_FALSE(MessageLog::contains(kPassword));
    EXPECT_FALSE(MessageLog::contains("not-the-password"));
}

TEST_F(ConfigDialog, PrivateProtocolLoginReportsEachOutcome)
{
    settings()->currentProtocol = 1;
    MessageLog log;
    auto dev = mediaDevice();
    ASSERT_TRUE(dev);
    // InitText labels the port field by the protocol in the settings, so it has to run after
    // currentProtocol is changed.
    page_->InitText();
    EXPECT_EQ(page_->findChild<QLabel*>("m_pLabPort")->text(), LoadStringFromID(33));

    // On this road a wrong password has a status of its own, 104, where the JSON device API gives
    // just a closed connection.
    type("127.0.0.1", dev->port(), "admin", "wrong-one");
    ASSERT_TRUE(loginAndWait(104)) << sessionStatus();
    EXPECT_EQ(status(), LoadStringFromID(18));
    EXPECT_FALSE(dialog()->isEnabled());

    type("127.0.0.1", dev->port(), "admin", kMediaPassword);
    ASSERT_TRUE(loginAndWait(101)) << sessionStatus();
    EXPECT_EQ(status(), LoadStringFromID(15));
    EXPECT_TRUE(dialog()->isEnabled());
    // A session on the private protocol holds a connection; it must be null again once the device
    // has dropped it.
    EXPECT_NE(page_->session().connection, nullptr);

    // The device drops the session: the dialog is disabled until the next login.
    dev->drop_connections();
    ASSERT_TRUE(eventually([&] { return sessionStatus() == 3 && shown(3); })) << sessionStatus();
    EXPECT_EQ(page_->session().connection, nullptr);
    EXPECT_FALSE(dialog()->isEnabled());
    EXPECT_EQ(status(), LoadStringFromID(16));
    // The bar still holds the address and the password, so a click is enough to log in again.
    ASSERT_TRUE(loginAndWait(101)) << sessionStatus();
    EXPECT_TRUE(dialog()->isEnabled());
    EXPECT_FALSE(MessageLog::contains(kMediaPassword));
}

TEST_F(ConfigDialog, AnUnreachableAddressNeverLogsIn)
{
    // Both roads are tried in one test, each with a port of its own.
    for (int protocol : {1, 0}) {
        settings()->currentProtocol = protocol;
        // A loopback port with no listener: the connection is refused.
        auto probe = web_.start();
        ASSERT_TRUE(probe);
        // The port is read while the device still runs. Stopping the device then leaves a number
        // on which nothing listens.
        const uint16_t port = probe->port();
        probe->stop();
        type("127.0.0.1", port, "admin", "whatever1");
        QTest::mouseClick(page_->loginButton(), Qt::LeftButton);
        // There is no event to wait for when something must not happen, so the test gives the
        // attempt 3 s and then checks that it has not led to a login.
        QTest::qWait(3000);
        EXPECT_NE(sessionStatus(), 101) << protocol;
        EXPECT_FALSE(dialog()->isEnabled()) << protocol;
        // Ends this attempt before the loop changes the protocol under the session.
        page_->session().Logout();
    }
}

TEST_F(ConfigDialog, MissingFieldsWarnAndLogNothingIn)
{
    struct Case {
        const char *ip, *port, *user, *password;
    };
    // One field is wrong in each case: the address, user or password is empty, or the port is 0,
    // above 65535 (70000) or not a number. All of them must give the same warning.
    const Case cases[] = {{"", "80", "admin", "x"}, {"127.0.0.1", "0", "admin", "x"}, {"127.0.0.1", "70000", "admin", "x"},
                          {"127.0.0.1", "80", "", "x"}, {"127.0.0.1", "80", "admin", ""}, {"127.0.0.1", "port", "admin", "x"}};
    for (const Case& c : cases) {
        // Cleared in each round, so a size of 1 means exactly one box for this case.
        dialogs_.messages.clear();
        page_->ipEdit()->setText(c.ip);
        page_->portEdit()->setText(c.port);
        page_->userEdit()->setText(c.user);
        page_->passwordEdit()->setText(c.password);
        page_->on_m_pBtnLogin_clicked();
        ASSERT_EQ(dialogs_.messages.size(), 1) << c.ip << " " << c.port;
        EXPECT_EQ(dialogs_.messages[0].textId, 222);
        EXPECT_EQ(dialogs_.messages[0].titleId, 110);
        // The status is still that of a session without a login, so the fields were checked before
        // one began.
        EXPECT_EQ(sessionStatus(), 3);
    }
}

TEST_F(ConfigDialog, APasswordTooLongIsRefusedNotCut)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    // 64 characters are too long for the login. Cutting them to fit would send a different
    // password, so the login has to stop with text 252.
    type("127.0.0.1", dev->port(), "admin", QString(64, 'a'));
    QTest::mouseClick(page_->loginButton(), Qt::LeftButton);
    // Time for a request to show up if one had been sent by mistake; the device must have counted
    // none.
    QTest::qWait(300);
    EXPECT_EQ(status(), LoadStringFromID(252));
    EXPECT_EQ(sessionStatus(), 3);
    EXPECT_EQ(dev->requests().size(), 0u);
}

TEST_F(ConfigDialog, ForcedCloseBlocksLoginUntilItsTimerEnds)
{
    settings()->currentProtocol = 1;
    MediaSessionConfig cfg;
    // The device refuses even the right password with the forced-close code, so the outcome
    // depends on the code and not on the password.
    cfg.refuse_login = kAckForcedClose;
    auto dev = mediaDevice(cfg);
    ASSERT_TRUE(dev);
    // The forced-close wait is raised from 400 to 1500 so that the checks of the blocked button
    // run before it ends.
    page_->setTimerIntervals(300, 1500);
    QSignalSpy forced(dialog(), &DeviceConfig::ForceCloseDevice);
    type("127.0.0.1", dev->port(), "admin", kMediaPassword);
    ASSERT_TRUE(loginAndWait(112)) << sessionStatus();
    ASSERT_TRUE(eventually([&] { return forced.count() >= 1; })) << sessionStatus() << " " << status().toStdString();
    EXPECT_EQ(status(), LoadStringFromID(189));
    EXPECT_FALSE(page_->loginButton()->isEnabled());
    EXPECT_TRUE(page_->forceCloseTimer().isActive());
    // The button comes back by the timer alone: nothing is clicked here. The timer must have
    // stopped and the label must be empty by then.
    ASSERT_TRUE(eventually([&] { return page_->loginButton()->isEnabled(); }, 10000));
    EXPECT_FALSE(page_->forceCloseTimer().isActive());
    EXPECT_TRUE(status().isEmpty());
    // Checked last, so a second report during the wait would be noticed as well.
    EXPECT_EQ(forced.count(), 1);
}

TEST_F(ConfigDialog, AnotherDeviceOnTheBarOrAProtocolSwitchEndsTheSession)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    jttest::Records records;
    DeviceInfo* first = records.add({"127.0.0.1"});
    // UpdateDeviceInfo takes the port for the bar from the record's web port, so it has to point
    // at the simulated device.
    first->searchRsp.webPort = dev->port();
    DeviceInfo* second = records.add({"127.0.0.2"});
    page_->UpdateDeviceInfo(first);
    EXPECT_EQ(page_->ipEdit()->text(), "127.0.0.1");
    EXPECT_EQ(page_->portEdit()->text(), QString::number(dev->port()));
    QString user = "admin", password = kPassword;
    page_->SetUserAndPassword(user, password);
    ASSERT_TRUE(loginAndWait(101));

    // The same device again changes nothing; another one logs the session out.
    page_->UpdateDeviceInfo(first);
    EXPECT_EQ(sessionStatus(), 101);
    page_->UpdateDeviceInfo(second);
    // The session ends within the call and can be checked at once; the logout request runs on the
    // pool, so the device's count has to be awaited.
    EXPECT_EQ(sessionStatus(), 3);
    EXPECT_FALSE(dialog()->isEnabled());
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 1; }));

    page_->UpdateDeviceInfo(first);
    ASSERT_TRUE(loginAndWait(101));
    // currentProtocol is left as it was, so the event by itself must end the session. sendEvent
    // delivers it before it returns.
    QEvent switched(kProtocolChangedEvent);
    QCoreApplication::sendEvent(page_.get(), &switched);
    EXPECT_EQ(sessionStatus(), 3);
    EXPECT_TRUE(eventually([&] { return dev->logouts() == 2; }));
}

// However the login bar's web session ends, its device sees it ended by a logout that names it;
// and a login that opened nothing (a refused one, on another device) sends no logout, above all
// none carrying the cookie of the session before it. Over HTTP and over HTTPS.
enum class SessionEnd { LoggedOut, ProtocolSwitched, RefusedElsewhere };

// One way to end a session, over HTTP or HTTPS; the name becomes part of the test's name.
struct SessionEndCase {
    const char* name;
    SessionEnd end;
    bool https;
};

// GoogleTest finds this function by its name and uses it to print the parameter; otherwise it
// would print the bytes of the struct.
void PrintTo(const SessionEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionEnds : public ConfigDialog, public ::testing::WithParamInterface<SessionEndCase> {};

TEST_P(SessionEnds, TheDeviceSeesItsSessionEndedByALogoutNamingIt)
{
    const SessionEndCase c = GetParam();
    WebApiConfig cfg;
    // Both devices use the same scheme, so the refused login on the second one goes over the
    // transport under test.
    cfg.https = c.https;
    auto dev = webDevice(cfg);
    auto other = webDevice(cfg);
    ASSERT_TRUE(dev && other);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101)) << sessionStatus();
    // Copied now, because ending the session or starting another replaces the cookie by which the
    // device's record is searched below.
    const std::string cookie = page_->session().webCookie.toStdString();
    ASSERT_FALSE(cookie.empty());
    // The restore page's range query of the login has been answered.
    ASSERT_TRUE(eventually([&] { return !dialog()->defaultPage()->rangePending(); }));

    // The three ways share the checks that follow; a new one needs an enum value, a case here and
    // its rows in the suite's values.
    switch (c.end) {
    case SessionEnd::LoggedOut:
        page_->session().Logout();
        break;
    case SessionEnd::ProtocolSwitched: {
        // As the title bar's protocol menu does it: the setting first, then the broadcast.
        settings()->currentProtocol = 1;
        QEvent switched(kProtocolChangedEvent);
        QCoreApplication::sendEvent(page_.get(), &switched);
        break;
    }
    case SessionEnd::RefusedElsewhere:
        // The login on the other device takes the place of the first session, and the wrong
        // password means that no new one opens. The first device must still get its logout and the
        // second must get none.
        type("127.0.0.1", other->port(), "admin", "not-the-password");
        QTest::mouseClick(page_->loginButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return sessionStatus() != 100 && sessionStatus() != 101; })) << sessionStatus();
        break;
    }
    // The status can change before the logout has reached the device. An idle pool means the
    // requests have ended, so the counts below are final.
    ASSERT_TRUE(eventually([&] { return sessionStatus() != 101 && !EventLoop::getLoop()->isLoopActive(); }, 30000));

    const jttest::SessionLogouts logouts = jttest::logoutsOf(*dev, cookie);
    // A logout that names some other session, or none, would leave this one open on the device.
    EXPECT_EQ(logouts.namingOthers, 0);
    ASSERT_EQ(logouts.ending.size(), 1u) << logouts.all.size() << " logouts";
    // The logout must be the session's last request: one arriving later would use a session the
    // device has already closed.
    EXPECT_LE(logouts.lastOther, logouts.ending.front().at) << logouts.lastOtherTarget << " came after the logout";
    EXPECT_TRUE(jttest::logoutsOf(*other, "").all.empty())
        << "a login that opened no session sent a logout";
}

// The lambda returns the name for GoogleTest, which accepts letters, digits and underscores there
// and needs each name to be unique.
INSTANTIATE_TEST_SUITE_P(Endings, SessionEnds,
                         ::testing::Values(SessionEndCase{"LoggedOut", SessionEnd::LoggedOut, false},
                                           SessionEndCase{"LoggedOutHttps", SessionEnd::LoggedOut, true},
                                           SessionEndCase{"ProtocolSwitched", SessionEnd::ProtocolSwitched, false},
                                           SessionEndCase{"ProtocolSwitchedHttps", SessionEnd::ProtocolSwitched, true},
                                           SessionEndCase{"RefusedElsewhere", SessionEnd::RefusedElsewhere, false},
                                           SessionEndCase{"RefusedElsewhereHttps", SessionEnd::RefusedElsewhere, true}),
                         [](const ::testing::TestParamInfo<SessionEndCase>& i) { return std::string(i.param.name); });

TEST_F(ConfigDialog, APendingFirstPasswordBlocksTheLoginOfItsEditions)
{
    settings()->currentProtocol = 1;
    auto dev = mediaDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", kMediaPassword);
    // Set after the device and the fields are ready, so the flag is the one thing that stands in
    // the way of this login.
    LoginFrame::m_FirstLogin = true;
    page_->on_m_pBtnLogin_clicked();
    QTest::qWait(300);
    EXPECT_EQ(sessionStatus(), 3);
    // Checked on the device too: no login reached it while the flag was set.
    EXPECT_EQ(dev->logins(), 0);
    // An edition outside that set logs in all the same.
    jttest::EditionScope edition(5);
    // The flag is still true here, so the change of edition alone lets the login through.
    ASSERT_TRUE(loginAndWait(101));
}

TEST_F(ConfigDialog, WithoutALoginTheDialogWaitsAndShowsTheRebootPage)
{
    // A dialog without a LoginFrame has no session to send its pages to.
    DeviceConfig alone;
    alone.OnUserPage();
    EXPECT_FALSE(alone.setButton()->isHidden());
    alone.userPage()->newPasswordEdit()->setText("abc");
    alone.userPage()->confirmPasswordEdit()->setText("abc");
    // The two passwords agree, so the set passes its own checks and shows the waiting text, 19,
    // but without a session no work starts and busy() stays false.
    alone.OnSet();
    EXPECT_EQ(alone.statusLabel()->text(), LoadStringFromID(19));
    EXPECT_FALSE(alone.busy());
    // Showing the dialog without a login disables it and switches from the user page to the reboot
    // page. That page has its own button, so the common Set button is hidden.
    alone.show();
    EXPECT_FALSE(alone.isEnabled());
    EXPECT_EQ(alone.pageIndex(), DeviceConfig::RebootPage);
    EXPECT_TRUE(alone.setButton()->isHidden());
    EXPECT_TRUE(alone.pageButton(DeviceConfig::RebootPage)->isChecked());
}

TEST_F(ConfigDialog, ALanguageChangeDuringTheReloginWaitFreesTheButtonAndTheReloginStillFollows)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", "wrong");
    // The re-login wait is raised to 1500 so that the language event arrives while it is still
    // running.
    page_->setTimerIntervals(1500, 400);
    // The bar held a wrong password, so the login at the end can succeed only with the one handed
    // over here.
    page_->ReceiveNewPwd(kPassword);
    EXPECT_EQ(page_->passwordEdit()->text(), kPassword);
    EXPECT_FALSE(page_->loginButton()->isEnabled());
    EXPECT_FALSE(dialog()->isEnabled());
    // The event frees the button but must leave the timer running. If it stopped the timer, the
    // promised re-login would never come.
    QEvent language(kLanguageChangedEvent);
    QCoreApplication::sendEvent(page_.get(), &language);
    EXPECT_TRUE(page_->loginButton()->isEnabled());
    EXPECT_TRUE(page_->reloginTimer().isActive());
    ASSERT_TRUE(eventually([&] { return sessionStatus() == 101 && shown(101); })) << sessionStatus();
    EXPECT_FALSE(page_->reloginTimer().isActive());
}

// ---------------------------------------------------------------------------------------------
// The dialog's pages against devsim

struct Road {
    const char* name;
    int protocol;
    bool https = false;
    bool longPasswords = false;  // private road: the login answer asks for the long password form
};

// Runs each page test on each road, starting from a session that is already logged in.
class ConfigPages : public ConfigDialog, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override
    {
        ConfigDialog::SetUp();
        // The base SetUp has just set the protocol to 0, so the road's value must come after it,
        // and InitText after that to relabel the bar.
        settings()->currentProtocol = GetParam().protocol;
        page_->InitText();
        if (GetParam().protocol == 0) {
            WebApiConfig cfg;
            cfg.https = GetParam().https;
            webDev_ = webDevice(cfg);
            ASSERT_TRUE(webDev_);
            type("127.0.0.1", webDev_->port(), "admin", kPassword);
        } else {
            MediaSessionConfig cfg;
            cfg.password = kMediaPassword;
            // A temporary device supplies its usual login answer as bytes, so the test needs to
            // change one of them and not build the whole answer.
            cfg.login_answer = devsim::MediaSessionDevice(media_.io(), cfg).login_answer();
            // The bit of value 8 in byte 228 asks for the long password form. Or-ing with 8 turns
            // 0x01 into 0x09; and-ing with the inverse of 8 turns 0x09 back into 0x01 and leaves
            // the other bits alone.
            if (GetParam().longPasswords)
                cfg.login_answer[228] |= 8;
            else
                cfg.login_answer[228] &= static_cast<uint8_t>(~8);
            mediaDev_ = mediaDevice(cfg);
            ASSERT_TRUE(mediaDev_);
            if (!GetParam().longPasswords) {
                // A device of the short form keeps its users' passwords in the short field only.
                devsim::StoredPage users = store_->get(505);
                // Bytes 80 to 111 are the 32 bytes of the long password field. With them zeroed, a
                // password written to the wrong field shows up in the checks.
                for (auto& r : users.records)
                    std::fill(r.begin() + 80, r.begin() + 112, uint8_t{0});
                store_->put(505, users);
            }
            type("127.0.0.1", mediaDev_->port(), "admin", kMediaPassword);
        }
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the page tests can take
        // the login as given.
        ASSERT_TRUE(loginAndWait(101)) << GetParam().name << " " << sessionStatus();
        EXPECT_EQ(page_->session().webHttps, GetParam().https);
        // The login starts a query for the restore page. Once it has ended, it can no longer
        // change the boxes or add requests in the middle of a test.
        ASSERT_TRUE(eventually([&] { return !dialog()->defaultPage()->rangePending(); }));
    }
    bool web() const { return GetParam().protocol == 0; }

    // Only the device of the road under test is set and the other pointer stays null, so tests ask
    // web() before they use either.
    std::shared_ptr<devsim::WebApiDevice> webDev_;
    std::shared_ptr<devsim::MediaSessionDevice> mediaDev_;
};

TEST_P(ConfigPages, ChangingTheUserPasswordLogsInAgainWithIt)
{
    // Eight bytes long, so it just fits the private road's short field as well.
    const QString fresh = "N3wPass9";
    dialog()->OnUserPage();
    EXPECT_FALSE(dialog()->setButton()->isHidden());
    // Read while the session is logged in; the record is examined later, when the set has already
    // ended that login.
    const bool longPasswords = page_->session().longPasswords();

    // An empty confirmation is refused before anything is sent.
    dialog()->userPage()->newPasswordEdit()->setText(fresh);
    // A refusal by the page itself is complete when the click returns, so no wait for setFinished
    // is needed: 80 for an empty confirmation, 81 for one that differs.
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    EXPECT_EQ(status(), LoadStringFromID(80));
    dialog()->userPage()->confirmPasswordEdit()->setText("other");
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    EXPECT_EQ(status(), LoadStringFromID(81));

    dialog()->userPage()->confirmPasswordEdit()->setText(fresh);
    // The signal carries the new password from the dialog to the login bar, which starts the
    // re-login with it.
    QSignalSpy newPwd(dialog(), &DeviceConfig::SendNewPwd);
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(status(), LoadStringFromID(77));
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 156);
    ASSERT_EQ(newPwd.count(), 1);
    EXPECT_EQ(newPwd[0][0].toString(), fresh);
    EXPECT_EQ(page_->passwordEdit()->text(), fresh);
    EXPECT_FALSE(page_->loginButton()->isEnabled());
    // Checked before events are processed again; later the 300 ms timer could already have fired
    // and freed the button.
    EXPECT_TRUE(page_->reloginTimer().isActive());

    if (web()) {
        EXPECT_EQ(webDev_->state()["password_changes"].asInt(), 1);
        EXPECT_EQ(webDev_->last_secret(), fresh.toStdString());
        // The old session is logged out as well, and does not merely get replaced by the new one.
        EXPECT_TRUE(eventually([&] { return webDev_->logouts() >= 1; }));
    } else {
        const auto users = store_->get(505);
        ASSERT_EQ(users.records.size(), 2u);
        const uint8_t* r = users.records[0].data();
        // The short password field starts at byte 8 and the long one at byte 80. The user name
        // goes to 24 or 112 in the same way, so a mix of the two forms fails here.
        const size_t at = longPasswords ? 80 : 8;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + at), 8), fresh.toStdString());
        EXPECT_EQ(r[34], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + (longPasswords ? 112 : 24)), 5), "admin");
    }
    // The re-login timer logs the session in again with the new password.
    ASSERT_TRUE(eventually([&] { return sessionStatus() == 101 && shown(101) && page_->loginButton()->isEnabled(); }))
        << sessionStatus();
    // The session itself must have logged in with the new password; the text in the bar alone
    // would not prove it.
    EXPECT_EQ(page_->session().password, fresh);
    EXPECT_TRUE(dialog()->isEnabled());
    EXPECT_EQ(status(), LoadStringFromID(15));
}

// A password with a Latin-1 letter goes out in the bytes the login sends: once saved it logs in
// again, by the re-login and typed by hand. A character the device cannot keep is refused before
// anything is sent.
TEST_P(ConfigPages, APasswordWithALatin1LetterLogsInAgain)
{
    const QString fresh = QString::fromUtf8("Passw\xc3\xb6rt1");
    const std::string utf8 = fresh.toUtf8().toStdString();
    // Kept for the login typed by hand at the end, which comes after the session's logout.
    const uint16_t port = web() ? webDev_->port() : mediaDev_->port();
    // Counts how often the page has read the user data, the first request of a change. If it does
    // not rise, the refusal came before anything was sent.
    const auto asked = [&] { return web() ? webDev_->count("/API/SystemConfig/User/Get") : store_->queries(505); };
    const auto setPassword = [&](const QString& p) {
        dialog()->userPage()->newPasswordEdit()->setText(p);
        dialog()->userPage()->confirmPasswordEdit()->setText(p);
        return runSet(dialog()->setButton());
    };
    dialog()->OnUserPage();
    const int askedBefore = asked();
    // The euro sign takes three bytes in UTF-8 and is not a Latin-1 character. The literal is
    // split because a hex escape has no fixed length: unsplit, the digits 12 would be read as part
    // of it.
    dialog()->userPage()->newPasswordEdit()->setText(QString::fromUtf8("Pass\xe2\x82\xac" "12"));
    dialog()->userPage()->confirmPasswordEdit()->setText(QString::fromUtf8("Pass\xe2\x82\xac" "12"));
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    EXPECT_EQ(status(), LoadStringFromID(kPasswordNotCarried));
    EXPECT_EQ(asked(), askedBefore) << "nothing was sent";

    // The wait succeeds on the short form too, where the set ends with a refusal; the status text
    // tells the cases apart.
    ASSERT_TRUE(setPassword(fresh));
    // Nine characters with one two-byte letter make 10 bytes, more than the 8 of the short field.
    // The rest of the test needs a changed password, so it ends here for that road.
    if (!web() && !page_->session().longPasswords()) {
        EXPECT_EQ(status(), LoadStringFromID(252)) << "its 10 bytes do not fit the short field";
        EXPECT_EQ(store_->sets(505), 0);
        return;
    }
    ASSERT_EQ(status(), LoadStringFromID(77));
    if (web()) {
        EXPECT_EQ(webDev_->password(), utf8);
    } else {
        const auto users = store_->get(505);
        ASSERT_FALSE(users.records.empty());
        // Read as a zero-terminated text, which works because 10 bytes leave room for zeros in the
        // 32-byte field.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(users.records[0].data() + 80)), utf8);
        EXPECT_EQ(mediaDev_->password(), utf8);
    }
    ASSERT_TRUE(eventually([&] { return sessionStatus() == 101 && shown(101) && page_->loginButton()->isEnabled(); }))
        << sessionStatus();
    EXPECT_EQ(page_->session().password, fresh);
    // Logging out first makes sure that the next login really starts from the bar.
    page_->session().Logout();
    type("127.0.0.1", port, "admin", fresh);
    ASSERT_TRUE(loginAndWait(101)) << "typed by hand";
}

// Each new password of the table on every road: one the devices cannot keep is refused before
// anything is asked; the others reach the device in the bytes the login sends (where they fit
// the road's field; the private short form's holds 8 bytes) and the session logs in again with
// them.
TEST_P(ConfigPages, EachNewPasswordReachesTheDeviceAsTheLoginSendsItOrNothingDoes)
{
    const bool shortField = !web() && !page_->session().longPasswords();
    // Reads and changes are counted apart: a character that cannot be carried stops the set before
    // the read, while a length that does not fit shows no change.
    const auto asked = [&] { return web() ? webDev_->count("/API/SystemConfig/User/Get") : store_->queries(505); };
    const auto changes = [&] { return web() ? webDev_->count("/API/SystemConfig/User/Set") : store_->sets(505); };
    const auto held = [&] { return web() ? webDev_->password() : mediaDev_->password(); };
    dialog()->OnUserPage();
    // The device is not reset between rounds, so each case starts with the password the last
    // accepted one left behind. That is why the state before it is recorded each time.
    for (const newpassword::Case& c : newpassword::cases()) {
        SCOPED_TRACE(c.name);
        const std::string before = held();
        const int askedBefore = asked();
        const int changesBefore = changes();
        dialog()->userPage()->newPasswordEdit()->setText(c.text);
        dialog()->userPage()->confirmPasswordEdit()->setText(c.text);
        // This refusal happens inside the click, so the checks follow at once, without waiting for
        // setFinished.
        if (!c.carried) {
            QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
            EXPECT_EQ(status(), LoadStringFromID(kPasswordNotCarried));
            EXPECT_EQ(asked(), askedBefore) << "nothing was sent";
            EXPECT_EQ(held(), before);
            continue;
        }
        ASSERT_TRUE(runSet(dialog()->setButton()));
        const std::string bytes = c.text.toUtf8().toStdString();
        // The length counts in UTF-8 bytes, not characters: eight characters of which one takes
        // two bytes make 9 and are refused on the short form.
        if (shortField && bytes.size() > 8) {
            EXPECT_EQ(status(), LoadStringFromID(252)) << "refused, not cut";
            EXPECT_EQ(changes(), changesBefore);
            EXPECT_EQ(held(), before);
            continue;
        }
        ASSERT_EQ(status(), LoadStringFromID(77));
        EXPECT_EQ(held(), bytes);
        // The next round needs a session that is logged in and a dialog that is enabled, so the
        // re-login has to finish first.
        ASSERT_TRUE(eventually([&] { return sessionStatus() == 101 && shown(101) && page_->loginButton()->isEnabled(); }))
            << "logged in again with it: " << sessionStatus();
        EXPECT_EQ(page_->session().password, c.text);
    }
}

TEST_P(ConfigPages, APasswordThatDoesNotFitIsRefusedNotCut)
{
    // The private road's short field holds 8 bytes, its long one 32; the web API's field 127.
    const bool longPasswords = page_->session().longPasswords();
    // One byte more than the road's field holds: 128, 33 or 9. The letter takes one byte, so
    // characters and bytes agree.
    const QString tooLong(web() ? 128 : longPasswords ? 33 : 9, 'k');
    dialog()->OnUserPage();
    dialog()->userPage()->newPasswordEdit()->setText(tooLong);
    dialog()->userPage()->confirmPasswordEdit()->setText(tooLong);
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(status(), LoadStringFromID(252));
    EXPECT_TRUE(dialogs_.messages.isEmpty());
    if (web())
        EXPECT_EQ(webDev_->count("/API/SystemConfig/User/Set"), 0);
    else
        EXPECT_EQ(store_->sets(505), 0);
    // A refused change leaves the session alone: no logout and no re-login.
    EXPECT_EQ(sessionStatus(), 101);
}

TEST_P(ConfigPages, RestoringDefaultsSendsTheTickedGroups)
{
    dialog()->OnDefaultPage();
    Default* d = dialog()->defaultPage();
    // Nothing ticked: nothing is sent.
    for (auto g : {Default::Channel, Default::Record, Default::Event, Default::Ai, Default::Network, Default::Device,
                   Default::System, Default::Alarm})
        d->box(g)->setChecked(false);
    // With no box ticked the page refuses by itself, so a plain click is enough.
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    EXPECT_EQ(status(), LoadStringFromID(82));

    // Two groups far apart are ticked, so a value written to the wrong place shows up in the
    // groups left unticked.
    d->box(Default::Channel)->setChecked(true);
    d->box(Default::System)->setChecked(true);
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(status(), LoadStringFromID(77));
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 77);
    if (web()) {
        // A missing member also reads as false, so the checks for false do not show whether a
        // group was sent. The check for the member alarm does: an unticked group goes out too.
        const Json::Value reset = webDev_->state()["last_reset"];
        EXPECT_TRUE(reset["channel"].asBool());
        EXPECT_TRUE(reset["system"].asBool());
        EXPECT_FALSE(reset["record"].asBool());
        EXPECT_FALSE(reset["network"].asBool());
        EXPECT_TRUE(reset.isMember("alarm"));
        EXPECT_EQ(webDev_->state()["resets"].asInt(), 1);
        // The restore must have gone through the request form that the device counts as secured.
        EXPECT_GE(webDev_->secured_accepted(), 1);
    } else {
        const auto page = store_->get(521);
        // The record is 24 bytes long and holds that length in its first byte. The ticked groups
        // are a 1 at byte 4 for Channel and at byte 9 for System.
        ASSERT_EQ(page.head.size(), 24u);
        EXPECT_EQ(page.head[0], 24);
        EXPECT_EQ(page.head[4], 1);  // display
        EXPECT_EQ(page.head[5], 0);
        EXPECT_EQ(page.head[6], 0);
        EXPECT_EQ(page.head[9], 1);  // system
        EXPECT_EQ(store_->sets(521), 1);
    }
}

TEST_P(ConfigPages, TheRebootButtonRebootsTheDevice)
{
    // The page shown after a login is the reboot page, whose own button takes the place of Set.
    EXPECT_EQ(dialog()->pageIndex(), DeviceConfig::RebootPage);
    EXPECT_TRUE(dialog()->setButton()->isHidden());
    ASSERT_TRUE(runSet(dialog()->rebootPage()->rebootButton()));
    EXPECT_EQ(status(), LoadStringFromID(75));
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 75);
    if (web()) {
        EXPECT_EQ(webDev_->state()["reboots"].asInt(), 1);
    } else {
        // The device notes messages on its own side, so the test waits until command 303 appears
        // in its list.
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : mediaDev_->received())
                if (m.main == 303)
                    return true;
            return false;
        }));
    }
    // The reboot does not end the session.
    EXPECT_EQ(sessionStatus(), 101);
}

// Members left out of a row keep their defaults: the row web is plain HTTP, and private uses the
// short password form.
INSTANTIATE_TEST_SUITE_P(Roads, ConfigPages,
                         ::testing::Values(Road{"web", 0}, Road{"https", 0, true}, Road{"private", 1},
                                           Road{"private_long", 1, false, true}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

TEST_F(ConfigDialog, AFailedRebootShowsItsFailureText)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101));
    // Set after the login, so that just the reboot request is refused.
    dev->set_fault("/API/Maintenance/DeviceReboot/Set", devsim::WebFault::refuse, "Success");
    ASSERT_TRUE(runSet(dialog()->rebootPage()->rebootButton()));
    EXPECT_EQ(status(), LoadStringFromID(76));
    // A failure is told in the status label; a box appears for success alone.
    EXPECT_TRUE(dialogs_.messages.isEmpty());
}

// A device that refuses for lack of rights (answer code 50; the SDK returns 2) has accepted
// nothing: each page of the private road says it failed and the device keeps what it had.
TEST_F(ConfigDialog, ARefusalOnThePrivateRoadIsAFailure)
{
    settings()->currentProtocol = 1;
    auto dev = mediaDevice();
    ASSERT_TRUE(dev);
    page_->InitText();
    type("127.0.0.1", dev->port(), "admin", kMediaPassword);
    ASSERT_TRUE(loginAndWait(101));
    // Just the writes to the two pages are refused. The password change can still read the user
    // page first, and so reaches the write this test is about.
    store_->refuse_sets(505, wznet::kAckNoPermission);
    store_->refuse_sets(521, wznet::kAckNoPermission);
    dev->set_answers(303, 0, {{wznet::kAckNoPermission, {}, 0}});

    dialog()->OnUserPage();
    dialog()->userPage()->newPasswordEdit()->setText("N3wPass9");
    dialog()->userPage()->confirmPasswordEdit()->setText("N3wPass9");
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(status(), LoadStringFromID(78));
    // Refused writes are counted as well, so 1 shows that the failure came from the device and not
    // from a check in the page.
    EXPECT_EQ(store_->sets(505), 1) << "the change went out and was refused";
    EXPECT_EQ(dev->password(), kMediaPassword);

    dialog()->OnDefaultPage();
    dialog()->defaultPage()->box(Default::Channel)->setChecked(true);
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(status(), LoadStringFromID(78));
    EXPECT_EQ(store_->sets(521), 1);

    // The dialog stays usable after each failure, so one session can go through all three pages.
    dialog()->OnRebootPage();
    ASSERT_TRUE(runSet(dialog()->rebootPage()->rebootButton()));
    EXPECT_EQ(status(), LoadStringFromID(76));
    EXPECT_TRUE(dialogs_.messages.isEmpty()) << "no success box";
    EXPECT_EQ(sessionStatus(), 101);
}

// The reboot on the private road counts only when the device answers the command; a command
// nobody answers fails with a text of its own.
TEST_F(ConfigDialog, AnUnansweredRebootIsAFailureWithItsOwnText)
{
    settings()->currentProtocol = 1;
    // Shortens the wait for an answer to 1.5 s, well inside the 30 s that runSet allows.
    RebootCommand::setAnswerWait(std::chrono::milliseconds(1500));
    auto dev = mediaDevice();
    ASSERT_TRUE(dev);
    // An empty list means that the device takes the command and gives no answer.
    dev->set_answers(303, 0, {});
    page_->InitText();
    type("127.0.0.1", dev->port(), "admin", kMediaPassword);
    ASSERT_TRUE(loginAndWait(101));
    ASSERT_TRUE(runSet(dialog()->rebootPage()->rebootButton()));
    EXPECT_EQ(status(), LoadStringFromID(404));
    // If both numbers gave the same text, the check above could not tell this failure from a
    // success.
    EXPECT_NE(LoadStringFromID(404), LoadStringFromID(75));
    EXPECT_TRUE(dialogs_.messages.isEmpty());
    // The command did arrive, so the failure is about the missing answer and not about sending.
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : dev->received())
            if (m.main == 303)
                return true;
        return false;
    }));
    // Answered, the same command is accepted.
    dev->set_answers(303, 0, {{0, {}, 0}});
    ASSERT_TRUE(runSet(dialog()->rebootPage()->rebootButton()));
    EXPECT_EQ(status(), LoadStringFromID(75));
    // The wait is a static setting that TearDown does not touch, so the test sets it back to 0
    // itself.
    RebootCommand::setAnswerWait(std::chrono::milliseconds(0));
}

// A failed key step of the password change sends no change and is no success.
TEST_F(ConfigDialog, AFailedKeyStepOfThePasswordChangeIsAFailure)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101));
    dialog()->OnUserPage();
    // One session serves all the broken replies, since a failed change neither logs it out nor
    // changes its password.
    for (const badkeys::Reply& r : badkeys::replies()) {
        SCOPED_TRACE(r.name);
        // Replaces the device's answer to the key request, the step before the change is sent.
        dev->set_answer("/API/Maintenance/TransKey/Get", r.status, r.body);
        // The fields are filled anew for every reply, so no round depends on what the failed one
        // before it left in them.
        dialog()->userPage()->newPasswordEdit()->setText("N3wPass9");
        dialog()->userPage()->confirmPasswordEdit()->setText("N3wPass9");
        ASSERT_TRUE(runSet(dialog()->setButton()));
        EXPECT_EQ(status(), LoadStringFromID(78));
        EXPECT_EQ(dev->count("/API/SystemConfig/User/Set"), 0);
        EXPECT_EQ(dev->password(), kPassword);
        EXPECT_EQ(sessionStatus(), 101);
    }
    EXPECT_TRUE(dialogs_.messages.isEmpty());
}

TEST_F(ConfigDialog, TheResetRangeDecidesWhichGroupsAreOffered)
{
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    Json::Value range(Json::objectValue);
    range["network"] = Json::Value(Json::objectValue);
    range["system"] = Json::Value(Json::objectValue);
    // The range is asked for at login, so the device must hold it before the login starts.
    dev->set_state("reset_range", range);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101));
    Default* d = dialog()->defaultPage();
    ASSERT_TRUE(eventually([&] { return !d->rangePending(); }));
    for (auto g : {Default::Channel, Default::Record, Default::Event, Default::Ai, Default::Device, Default::Alarm})
        EXPECT_TRUE(d->box(g)->isHidden()) << g;
    EXPECT_FALSE(d->box(Default::Network)->isHidden());
    EXPECT_FALSE(d->box(Default::System)->isHidden());
    // Network is offered but not ticked by the test, so the check below can tell which groups are
    // sent.
    d->box(Default::System)->setChecked(true);
    dialog()->OnDefaultPage();
    ASSERT_TRUE(runSet(dialog()->setButton()));
    const Json::Value reset = dev->state()["last_reset"];
    // All offered groups are sent, ticked or not, and the hidden ones are left out. getMemberNames
    // returns the names sorted, so the order expected here is fixed.
    EXPECT_EQ(reset.getMemberNames(), (std::vector<std::string>{"network", "system"}));

    // Factory types: only the combo box is left, and its entry picks the item sent.
    Json::Value kinds(Json::objectValue);
    Json::Value items(Json::arrayValue);
    items.append("restore_to_inactive");
    items.append("restore_defaults");
    items.append("factory_defaults");
    kinds["factory_type"]["items"] = items;
    dev->set_state("reset_range", kinds);
    // Logging in again makes the page ask for the range a second time.
    ASSERT_TRUE(loginAndWait(101));
    // rangePending can still be false from the first query, so the three entries in the combo box
    // are the sign that the new answer has arrived.
    ASSERT_TRUE(eventually([&] { return !d->rangePending() && d->typeCombo()->count() == 3; }));
    EXPECT_FALSE(d->typeCombo()->isHidden());
    EXPECT_EQ(d->typeCombo()->itemText(0), LoadStringFromID(303));
    EXPECT_EQ(d->typeCombo()->itemText(1), LoadStringFromID(302));
    EXPECT_TRUE(d->box(Default::Network)->isHidden());
    // Entry 1 is the second item of the device's list, restore_defaults; the entries keep the
    // order of the list, so the index selects the item to send.
    d->typeCombo()->setCurrentIndex(1);
    ASSERT_TRUE(runSet(dialog()->setButton()));
    EXPECT_EQ(dev->state()["last_reset"]["factory_type"].asString(), "restore_defaults");
}

// The password change of editions 43 and 44 makes four requests (account rules, account, key
// exchange, change); with the device answering each after 5 s the window still serves its events.
// The longest gap between two ticks of a 5 ms timer is printed, not asserted.
TEST_F(ConfigDialog, TheWindowStaysResponsiveWhileTheDeviceIsSlow)
{
    jttest::EditionScope edition(43);
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101));
    // The login's own query must be over before the delay is set, or it would be slowed as well
    // and overlap the measured change.
    ASSERT_TRUE(eventually([&] { return !dialog()->defaultPage()->rangePending(); }));
    dev->set_answer_delay(5000);

    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(5);
    // Records the longest pause between ticks. Ticks at 5, 10 and 250 ms give 240, the time in
    // which the window handled no events.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    dialog()->OnUserPage();
    dialog()->userPage()->newPasswordEdit()->setText("N3wPass9");
    dialog()->userPage()->confirmPasswordEdit()->setText("N3wPass9");
    // Connected before the first click, so the end of the set cannot be missed.
    QSignalSpy done(dialog(), &DeviceConfig::setFinished);
    clock.start();
    tick.start();
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    // Checked straight after the click: the handler has returned while the device still holds its
    // first answer, so the waiting is not done on the GUI thread.
    EXPECT_EQ(status(), LoadStringFromID(19));
    EXPECT_TRUE(dialog()->busy());
    // A second Set while the first runs is ignored.
    QTest::mouseClick(dialog()->setButton(), Qt::LeftButton);
    ASSERT_TRUE(done.wait(60000));
    tick.stop();
    const qint64 total = clock.elapsed();
    std::printf("config dialog: password change with 4 requests answered after 5 s each took %lld ms; "
                "longest GUI stall %lld ms\n",
                static_cast<long long>(total), static_cast<long long>(longest));
    RecordProperty("longest_gui_stall_ms", static_cast<int>(longest));
    EXPECT_TRUE(done[0][0].toBool());
    EXPECT_EQ(dev->count("/API/AccountRules/Get"), 1);
    // One change in spite of two clicks, which shows that the second Set was dropped and not
    // queued.
    EXPECT_EQ(dev->count("/API/SystemConfig/User/Set"), 1);
    EXPECT_EQ(dev->state()["password_changes"].asInt(), 1);
    // Four answers one after the other at 5 s each take at least 20 s. A shorter time would mean
    // that a request was left out or not delayed.
    EXPECT_GE(total, 20000);
}

TEST_F(ConfigDialog, TheAccountRulesOfEditions43And44RefuseAWeakPassword)
{
    jttest::EditionScope edition(44);
    auto dev = webDevice();
    ASSERT_TRUE(dev);
    type("127.0.0.1", dev->port(), "admin", kPassword);
    ASSERT_TRUE(loginAndWait(101));
    dialog()->OnUserPage();
    struct Case {
        const char* password;
        int text;
    };
    // devsim's rules: 8 to 16 characters, not the user name, two kinds of "!@#$%^&*" and letters and digits.
    for (const Case& c : {Case{"short1", 251}, Case{"abcdefghijklmnopq", 252}, Case{"abcdefgh", 258},
                          Case{"abcdefg~", 257}}) {
        // The cases break one rule each: short1 has 6 characters, the second has 17, abcdefgh is
        // letters alone, and the tilde in abcdefg~ is not among the allowed signs.
        dialog()->userPage()->newPasswordEdit()->setText(c.password);
        dialog()->userPage()->confirmPasswordEdit()->setText(c.password);
        ASSERT_TRUE(runSet(dialog()->setButton()));
        EXPECT_EQ(status(), LoadStringFromID(c.text)) << c.password;
    }
    EXPECT_EQ(dev->count("/API/SystemConfig/User/Set"), 0);
    // The rules are asked for again at each of the four attempts, and none of them gets as far as
    // a change.
    EXPECT_EQ(dev->count("/API/AccountRules/Get"), 4);
    EXPECT_EQ(sessionStatus(), 101);
}

// ---------------------------------------------------------------------------------------------
// The first-login probe

TEST_F(ConfigDialog, TheFirstLoginProbeReportsTheFlagAndSavingIsNotSupported)
{
    // True comes first and false second, so the second round also shows that the answer clears a
    // flag set before.
    for (bool first : {true, false}) {
        WebApiConfig cfg;
        cfg.cgi_first_login = first;
        cfg.cgi_media_port = 9000;
        auto dev = webDevice(cfg);
        ASSERT_TRUE(dev);
        // The probe has a port of its own, apart from the one in the bar; it has to point at the
        // simulated device, and TearDown puts 80 back.
        LoginFrame::setProbePort(dev->port());
        type("127.0.0.1", dev->port(), "admin", kPassword);
        // The second round expects an empty label, so the text of the first must not be left
        // standing.
        dialog()->ClearStatus();
        QSignalSpy answered(page_.get(), &LoginFrame::probeAnswered);
        // The signal starts the probe, and no login is clicked: the device is asked through its
        // CGI page alone.
        emit page_->IsLoginFrame();
        ASSERT_TRUE(answered.wait(10000)) << first;
        EXPECT_EQ(answered[0][0].toBool(), first);
        EXPECT_EQ(LoginFrame::m_FirstLogin.load(), first);
        EXPECT_EQ(dev->count("/new-cgi-bin/mediaport.cgi"), 1);
        EXPECT_EQ(status(), first ? LoadStringFromID(264) : QString());
        EXPECT_NE(sessionStatus(), 125);  // nothing was saved
    }
    // A host that is not an IP literal is never asked.
    page_->ipEdit()->setText("device.example");
    // A new spy, so answers of the rounds above do not count. Half a second without an answer is
    // taken as no request.
    QSignalSpy answered(page_.get(), &LoginFrame::probeAnswered);
    emit page_->IsLoginFrame();
    EXPECT_FALSE(answered.wait(500));
}

// The name and its separator take 15 characters, so the flag is the 16th. The separator itself is
// not checked, as the case with a colon gives 7; a missing name, digit or matching case gives 0.
TEST(FirstLoginFlag, ReadsTheSixteenthCharacterFromTheName)
{
    const std::pair<const char*, int> cases[] = {
        {"FirstLoginFlag=1", 1}, {"<port>9000</port>\nFirstLoginFlag=1\n", 1}, {"FirstLoginFlag=0", 0},
        {"FirstLoginFlag=", 0},  {"firstloginflag=1", 0}, {"", 0}, {"FirstLoginFlag:7", 7}, {"FirstLoginFlag=x", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(LoginFrame::firstLoginFlag(QByteArray(c.first)), c.second) << c.first;
    // The array has 19 bytes with its closing zero, so the name is inside the range given. The
    // result is still 0 because the search ends at the first zero byte.
    EXPECT_EQ(LoginFrame::firstLoginFlag(QByteArray("a\0FirstLoginFlag=1", 19)), 0);
}

// ---------------------------------------------------------------------------------------------
// The session's transports, played

struct PlayedLogin {
    // Static because the lambdas below capture nothing and need a fixed place for what the login
    // passed to them.
    static std::string json;
    static void* user;
};
std::string PlayedLogin::json;
void* PlayedLogin::user = nullptr;

TEST(WZDeviceSession, TheJsonLoginCarriesExactlyItsEightMembers)
{
    // Starts from the default functions and replaces those that a JSON login and logout go
    // through, so no connection is made.
    DeviceRoads roads = DeviceRoads::defaults();
    // A made-up handle that none of the functions here dereferences.
    roads.createDevice = []() -> void* { return reinterpret_cast<void*>(0x10); };
    roads.deviceLoginEx = [](const WebLoginRequest* r) {
        PlayedLogin::json = r->loginJson;
        PlayedLogin::user = r->user;
        return 0;
    };
    roads.deviceLogout = [](void*) { return 0; };
    roads.destroyDevice = [](void*) { return 0; };
    roads.getDeviceType = [](void*) { return 4; };
    // The table serves the whole process, so the former one is kept and put back at the end.
    const DeviceRoads previous = DeviceRoads::install(roads);
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    {
        jttest::EditionScope edition(0);
        WZDevice session;
        session.Login("127.0.0.1", 9, "admin", "secret1");
        // The replaced login returns without reporting anything, so the session stays at 100 until
        // the test plays a report.
        EXPECT_EQ(session.status, 100);
        const QJsonObject login = QJsonDocument::fromJson(QByteArray::fromStdString(PlayedLogin::json)).object();
        // Qt returns the keys sorted, so the list checks for missing and extra members whatever
        // order they were written in.
        EXPECT_EQ(login.keys(), (QStringList{"ddns id server addr", "ip or id", "oem type", "p2p type", "password",
                                             "port", "protocol", "user"}));
        EXPECT_EQ(login["oem type"].toString(), "default");
        EXPECT_EQ(login["protocol"].toString(), "auto");
        EXPECT_EQ(login["p2p type"].toString(), "ip");
        // The port has to be a JSON number; as a quoted text this check would fail.
        EXPECT_TRUE(login["port"].isDouble());
        EXPECT_EQ(login["port"].toInt(), 9);

        // "success" without "info": empty web fields, port 0, status 101; the device type is asked.
        WZDevice::httpConnectionCallbackFunc(R"({"status":"success"})", PlayedLogin::user);
        // Neither a text that cannot be parsed nor a connecting report may undo the success before
        // it: the status is still 101 afterwards.
        WZDevice::httpConnectionCallbackFunc("not json", PlayedLogin::user);
        WZDevice::httpConnectionCallbackFunc(R"({"status":"connecting"})", PlayedLogin::user);
        // Lets the reports that wait in the event queue reach the session before its fields are
        // read.
        QCoreApplication::processEvents();
        EXPECT_EQ(session.status, 101);
        EXPECT_EQ(session.port, 0);
        EXPECT_TRUE(session.webCookie.isEmpty());
        EXPECT_EQ(session.deviceType, 4);

        // The flag of the JSON device API is a number; the port is the session's from then on.
        session.Login("127.0.0.1", 9, "admin", "secret1");
        WZDevice::httpConnectionCallbackFunc(
            R"({"status":"success","info":{"is_https":1,"port":9443,"cookie":"c1","token":"t1"}})",
            PlayedLogin::user);
        QCoreApplication::processEvents();
        EXPECT_TRUE(session.webHttps);
        // The port the device names, 9443, replaces the 9 that was used to log in.
        EXPECT_EQ(session.port, 9443);
        EXPECT_EQ(session.webCookie, "c1");
        EXPECT_EQ(session.webToken, "t1");

        // A report of an earlier login finds nothing.
        void* earlier = PlayedLogin::user;
        // A new login gets an identity of its own, so the close reports played with the former
        // pointer, one for each callback, must not touch it: the status stays at 100.
        session.Login("127.0.0.1", 9, "admin", "secret1");
        WZDevice::httpConnectionCallbackFunc(R"({"status":"close"})", earlier);
        WZDevice::connectionCallbackFun(2, earlier);
        QCoreApplication::processEvents();
        EXPECT_EQ(session.status, 100);
        session.Logout();
        // Logging out also clears the address and the password, so neither is kept in the session.
        EXPECT_EQ(session.status, 3);
        EXPECT_TRUE(session.ip.isEmpty());
        EXPECT_TRUE(session.password.isEmpty());
    }
    {
        jttest::EditionScope edition(43);
        WZDevice session;
        session.Login("127.0.0.1", 9, "admin", "secret1");
        const QJsonObject login = QJsonDocument::fromJson(QByteArray::fromStdString(PlayedLogin::json)).object();
        // Just the length and the difference from default are checked, so the edition's three
        // letters are not repeated here.
        EXPECT_NE(login["oem type"].toString(), "default");
        EXPECT_EQ(login["oem type"].toString().size(), 3);
    }
    // A logout can still be running on the pool and calls through the replaced functions, so they
    // must stay in place until the pool is idle.
    eventually([] { return !EventLoop::getLoop()->isLoopActive(); }, 30000);
    DeviceRoads::install(previous);
}

// ---------------------------------------------------------------------------------------------
// Record layouts and checks without a device

TEST(UserRecord, WritesTheSdkLayoutAndRefusesWhatDoesNotFit)
{
    struct Case {
        std::string password;
        std::string user;
        bool longPasswords;
        bool fits;
    };
    // The pairs sit on both sides of each limit: 8 and 9 bytes for the short password, 10 and 11
    // for the short user name, 32 and 33 for the long password. The last row is a long user name
    // of 33.
    const Case cases[] = {{"abcdefgh", "admin", false, true},     {"abcdefghi", "admin", false, false},
                          {"abc", "administra", false, true},     {"abc", "administrat", false, false},
                          {std::string(32, 'p'), "admin", true, true}, {std::string(33, 'p'), "admin", true, false},
                          {"abc", std::string(33, 'u'), true, false}};
    for (const Case& c : cases) {
        // Filled with 0xEE and not with zeros, so bytes the function leaves alone can be told from
        // bytes it clears.
        std::vector<uint8_t> record(User::kRecordSize, 0xEE);
        const std::vector<uint8_t> before = record;
        const bool ok = User::writeUserRecord(record, QString::fromStdString(c.password),
                                              QString::fromStdString(c.user), c.longPasswords);
        EXPECT_EQ(ok, c.fits) << c.password << " " << c.user;
        if (!ok) {
            // A refused record must be untouched as a whole; a user name that is too long must not
            // leave a new password already written.
            EXPECT_EQ(record, before);
            continue;
        }
        // Start and width of the fields: password at 8 with 8 bytes or at 80 with 32, user name at
        // 24 with 10 bytes or at 112 with 32.
        const size_t pAt = c.longPasswords ? 80 : 8, pW = c.longPasswords ? 32 : 8;
        const size_t uAt = c.longPasswords ? 112 : 24, uW = c.longPasswords ? 32 : 10;
        std::string pwd = c.password, user = c.user;
        // Padding to the full width checks the rest of the field too: abc in the short form must
        // be followed by five zeros, not by old bytes.
        pwd.resize(pW, '\0');
        user.resize(uW, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data() + pAt), pW), pwd);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data() + uAt), uW), user);
        EXPECT_EQ(record[34], 1);
        // The SDK's second password (16-23) is left as it was.
        EXPECT_EQ(record[16], 0xEE);
    }
    std::vector<uint8_t> record(User::kRecordSize, 0);
    // The text has 7 bytes and would fit the long field, so the refusal is due to the euro sign
    // and not to the length.
    EXPECT_FALSE(User::writeUserRecord(record, QString::fromUtf8("pass\xe2\x82\xac"), "admin", true));
}

TEST(DefaultRange, ReadsGroupsOrFactoryTypes)
{
    // A group counts as offered when its member is present and not null: record is null and
    // channel is absent, and both give false.
    auto r = Default::parseRange(R"({"data":{"network":{},"system":{},"record":null}})");
    EXPECT_TRUE(r.parsed);
    EXPECT_TRUE(r.flags[Default::Network]);
    EXPECT_TRUE(r.flags[Default::System]);
    EXPECT_FALSE(r.flags[Default::Record]);
    EXPECT_FALSE(r.flags[Default::Channel]);
    r = Default::parseRange("not json");
    // Without a readable answer all groups stay offered, so the user is not left with an empty
    // page.
    EXPECT_FALSE(r.parsed);
    for (bool f : r.flags)
        EXPECT_TRUE(f);
    r = Default::parseRange(R"({"data":{"factory_type":{"items":["restore","factory_defaults"]}}})");
    // The items keep the device's order, which the combo box relies on. The group flags stay true
    // because this answer says nothing about groups.
    EXPECT_EQ(r.factoryTypes, (QList<QByteArray>{"restore", "factory_defaults"}));
    for (bool f : r.flags)
        EXPECT_TRUE(f);
}

TEST(DefaultRecord, CarriesTheBoxesAtTheirOffsets)
{
    // A page on its own is enough: the record is built from the boxes alone, with no session.
    Default page;
    page.box(Default::Channel)->setChecked(true);
    page.box(Default::Network)->setChecked(true);
    page.box(Default::Alarm)->setChecked(true);
    page.box(Default::Ai)->setChecked(true);
    auto r = page.resetRecord();
    // The first four bytes hold the length, 24, low byte first. Channel is byte 4 and Network byte
    // 6, with bytes 7 and 11 for the other two boxes; the elements not listed are zero.
    const std::array<uint8_t, 24> want = {24, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(r, want);
    // With the radio buttons shown the network byte names the chosen one.
    page.keepNetworkButton()->show();
    page.resetNetworkButton()->show();
    // The network box is still ticked, but its 1 gives way to the radio buttons: 2 keeps the
    // network settings, and 1 resets them once that button is chosen.
    EXPECT_EQ(page.resetRecord()[6], 2);
    page.resetNetworkButton()->setChecked(true);
    EXPECT_EQ(page.resetRecord()[6], 1);
}

}  // namespace
