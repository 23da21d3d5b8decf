// Login roads, the transports' callbacks, and the multicast activation and update results.
#include "DeviceRecordFixture.h"
#include "QConnectEvent.h"
#include "QMultiEvent.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace devtest;

namespace {

// Collects the events a record receives, in order, without stopping them.
class EventLog : public QObject {
public:
    // Filters run before the record's own handler, and returning false passes the event on. The
    // log therefore holds the code that arrived while the record still reacts to it as usual.
    bool eventFilter(QObject*, QEvent* e) override
    {
        // The type number decides which class the event is cast to, so a cast is only valid inside
        // its own branch. Events of other types are passed on unlogged.
        const int type = static_cast<int>(e->type());
        if (type == 1000)
            seen.push_back({type, static_cast<QConnectEvent*>(e)->code()});
        else if (type == 1022 || type == 1023 || type == 1027)
            seen.push_back({type, static_cast<QMultiEvent*>(e)->code()});
        return false;
    }
    // Pairs of event type and code in order of arrival, for example {1000, 101} for a connect
    // event with code 101.
    std::vector<std::pair<int, int>> seen;
};

// A Qt message handler is a plain function without a user pointer, so the target list and the
// handler to restore are kept in globals.
QtMessageHandler g_previous = nullptr;
QStringList* g_messages = nullptr;
// While installed it replaces the previous handler and does not call it, so captured text goes
// only into the list. With no list set, the text is dropped.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_messages)
        g_messages->append(text);
}

}  // namespace

TEST_F(DeviceRecordTest, RoadTestChoosesTheTransport)
{
    // A change of name and type that an edition sends over the web API on either protocol
    // setting logs in over the web API, so its request carries that login's session.
    const int change = DeviceInfo::OP_CHANGE_DEVICE;
    // The default operation lets the ordinary rows leave out the last value; only the rows about
    // changing name and type name one.
    struct Case {
        int edition, protocol;
        bool onvif;
        const char* start;
        int operation = DeviceInfo::OP_REBOOT;
    };
    // The rows pin the precedence. ONVIF wins over the protocol setting and over the change
    // operation, as in the last row. Editions 43 and 44 use the web API even with protocol 1. The
    // change operation moves editions 0 and 40 to the web API, but edition 5 stays on the
    // connection.
    const Case cases[] = {
        {0, 1, false, "connectionStartEx"},   {0, 0, false, "deviceLoginEx"},
        {43, 1, false, "deviceLoginEx"},      {44, 1, false, "deviceLoginEx"},
        {0, 0, true, "onvifConnectionStart"}, {0, 1, true, "onvifConnectionStart"},
        {40, 1, false, "deviceLoginEx", change}, {0, 1, false, "deviceLoginEx", change},
        {5, 1, false, "connectionStartEx", change}, {40, 1, true, "onvifConnectionStart", change},
    };
    for (const Case& c : cases) {
        Singleton<WZAppSetting>::instance()->edition = c.edition;
        Singleton<WZAppSetting>::instance()->currentProtocol = c.protocol;
        DeviceInfo* record = makeRecord();
        record->foundByOnvif = c.onvif;
        record->operationCode = c.operation;
        // The recorder keeps counting through the whole loop and several rows share a start
        // function, so each row compares against its own count from before.
        const int before = rec().count(c.start);
        record->loginDevice();
        EXPECT_EQ(rec().count(c.start), before + 1) << c.edition << "/" << c.protocol << " operation " << c.operation;
        EXPECT_TRUE(record->loginActive.load());
        // loginActive has to fall within this call. No queued work is run here, so the flag cannot
        // depend on the transport having been closed.
        record->logoutDevice();
        EXPECT_FALSE(record->loginActive.load());
    }
    // The private-protocol login goes to the media port with the alarm callback; ONVIF to the
    // web port without one.
    ASSERT_GE(rec().connectParams.size(), 2u);
    // The first row takes the private protocol and the last one ONVIF, so the two ends of the
    // recorded list stand for the two roads.
    EXPECT_EQ(rec().connectParams[0].port, 9000);
    EXPECT_NE(rec().connectParams[0].message_callback, nullptr);
    EXPECT_EQ(rec().connectParams.back().port, 80);
    EXPECT_EQ(rec().connectParams.back().message_callback, nullptr);
}

TEST_F(DeviceRecordTest, FailedStartEndsTheOperationInsteadOfWaitingForever)
{
    DeviceInfo* record = makeRecord();
    record->rebootPage = &page;
    // The transport start itself fails, so no callback will ever report a result. The record has
    // to end the operation on its own.
    rec().connectFails = true;
    DeviceInfo::doRebootDeviceWork(record);
    // Checked before pump(), so the flag must be cleared inside the call. The page's status and
    // its refresh are looked at only after the posted events have been delivered.
    EXPECT_FALSE(record->loginActive.load());
    pump();
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_REBOOT].load(), 1);
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_TRUE(page.refreshes[0].finished);
}

TEST_F(DeviceRecordTest, WebLoginWithoutPortPostsLoginFailureWithoutTheApi)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    // Without a web port there is nothing to log in to. The record posts 103 itself and ends at
    // status 2.
    record->searchRsp.webPort = 0;
    EventLog log;
    record->installEventFilter(&log);
    record->loginDevice();
    pump();
    // Counts cannot be negative, so a sum of zero means that neither call was made.
    EXPECT_EQ(rec().count("createDevice") + rec().count("deviceLoginEx"), 0);
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen[0], std::make_pair(1000, 103));
    EXPECT_EQ(record->status.load(), 2);
}

TEST_F(DeviceRecordTest, WebLoginJsonAndDeviceReuse)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->loginDevice();
    // Status 4 marks a web login that is still waiting for its answer. The second login below
    // starts in that state and sends its own request on the same JSON-API device.
    EXPECT_EQ(record->status.load(), 4);
    record->loginDevice();
    EXPECT_EQ(rec().count("createDevice"), 1) << "the second login reuses the JSON-API device";
    ASSERT_EQ(rec().loginJson.size(), 2u);
    const QJsonObject login = QJsonDocument::fromJson(rec().loginJson[0].c_str()).object();
    EXPECT_EQ(login.value("ip or id").toString(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(login.value("user").toString(), QStringLiteral("admin"));
    // A port sent as a string would read as -1 here, because toInt() falls back to its default for
    // anything that is not a number. Qt reports every JSON number as a double, hence the next
    // check.
    EXPECT_EQ(login.value("port").toInt(-1), 80);
    EXPECT_TRUE(login.value("port").isDouble());
    EXPECT_EQ(login.value("p2p type").toString(), QStringLiteral("ip"));
    EXPECT_EQ(login.value("protocol").toString(), QStringLiteral("auto"));
    EXPECT_EQ(login.value("oem type").toString(), QStringLiteral("default"));
    EXPECT_EQ(login.value("ddns id server addr").toString(), QString());
    EXPECT_TRUE(login.value("enable_new_cgi_check").toBool());
    // The eight keys read above and one more. Adding a key to the request or dropping one changes
    // this count.
    EXPECT_EQ(login.size(), 9);

    // The answer gives the record a session, which is what makes the logout send its HTTP request.
    // runWork() then carries out the queued logout, and the two logins end in one logout and one
    // destroy.
    answerWebLogin(record);
    record->logoutDevice();
    runWork();
    EXPECT_EQ(rec().count("deviceLogout"), 1);
    EXPECT_EQ(rec().count("destroyDevice"), 1);
    ASSERT_EQ(rec().webPosts.size(), 1u);
    EXPECT_EQ(rec().webPosts[0], "http://10.1.2.3:80/API/Web/Logout");
    record->loginDevice();
    EXPECT_EQ(rec().count("createDevice"), 2) << "a logout destroys it";
}

// A web login given up before the JSON device API answered it opened no session the record knows:
// its logout closes the JSON-API device and sends no HTTP logout (it would carry an earlier
// session's cookie, or none).
TEST_F(DeviceRecordTest, AnUnansweredWebLoginSendsNoHttpLogout)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    // The first round is a complete login and logout. It leaves one HTTP logout on record and an
    // old cookie in the session fields.
    record->loginDevice();
    answerWebLogin(record);
    record->logoutDevice();
    runWork();
    ASSERT_EQ(rec().webPosts.size(), 1u);
    EXPECT_EQ(rec().webPosts[0], "http://10.1.2.3:80/API/Web/Logout");

    // This login gets no answer. The JSON-API device is still logged out and destroyed, bringing
    // both counts to 2, while the number of HTTP requests stays at 1. A cookie left in the record
    // is therefore no sign of an open session.
    record->loginDevice();
    record->logoutDevice();
    runWork();
    EXPECT_EQ(rec().count("deviceLogout"), 2);
    EXPECT_EQ(rec().count("destroyDevice"), 2);
    EXPECT_EQ(rec().webPosts.size(), 1u) << "a logout of a session the login never opened";
    EXPECT_EQ(record->webCookie, QByteArray("SID=1")) << "the session fields stay until the next answered login";
}

TEST_F(DeviceRecordTest, WebLoginSuccessStoresTheSessionAndMasksItInTheLog)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    EventLog log;
    record->installEventFilter(&log);
    record->operationCode = 11;
    record->loginDevice();
    // Capturing starts after loginDevice(), so the list holds only what is logged while the answer
    // is handled. The checks wait until the previous handler is back and g_messages is cleared,
    // because the list is local to this test.
    QStringList messages;
    g_messages = &messages;
    g_previous = qInstallMessageHandler(&captureMessages);
    // The token contains an escaped quote: the JSON text tok\"en9 stands for tok"en9. Masking that
    // stopped at the first quote would leave en9 in the log, which is why that tail is searched
    // for below.
    DeviceInfo::httpConnectionCallbackFunc(
        R"({"status":"success","info":{"cookie":"SID=abc123","token":"tok\"en9","is_https":true,"port":8443}})",
        record);
    pump();
    qInstallMessageHandler(g_previous);
    g_messages = nullptr;
    EXPECT_EQ(record->webCookie, QByteArray("SID=abc123"));
    EXPECT_EQ(record->webToken, QByteArray("tok\"en9"));
    EXPECT_TRUE(record->webHttps);
    // The port in the answer is kept in newWebPort; the record was logged in through its searched
    // web port.
    EXPECT_EQ(record->newWebPort, 8443);
    EXPECT_EQ(record->webDeviceType, 5);
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen[0], std::make_pair(1000, 101));
    const QString all = messages.join('\n');
    // The line has to be present first. Without it, the two checks for missing secrets would also
    // pass on an empty log.
    EXPECT_TRUE(all.contains("login info is")) << all.toStdString();
    EXPECT_FALSE(all.contains("abc123")) << all.toStdString();
    EXPECT_FALSE(all.contains("en9")) << all.toStdString();
    // Operation 11 does nothing more than log out, on the pool.
    EXPECT_EQ(rec().count("deviceLogout"), 0);
    // After pump() the logout is only queued, so the count is still 0. It becomes 1 when the
    // queued work runs.
    runWork();
    EXPECT_EQ(rec().count("deviceLogout"), 1);
}

TEST_F(DeviceRecordTest, WebLoginStatusTexts)
{
    useWebRoad();
    struct Case {
        const char* json;
        int expectedCode;   // 0: nothing posted
    };
    // Text that is not JSON ends the login like a close, with code 3. A well-formed answer with an
    // unknown status posts nothing.
    const Case cases[] = {
        {R"({"status":"login_failed_or_block"})", 105},
        {R"({"status":"close"})", 3},
        {"not json", 3},
        {R"({"status":"something else"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        DeviceInfo* record = makeRecord();
        EventLog log;
        record->installEventFilter(&log);
        record->loginDevice();
        DeviceInfo::httpConnectionCallbackFunc(c.json, record);
        pump();
        if (c.expectedCode) {
            ASSERT_EQ(log.seen.size(), 1u);
            EXPECT_EQ(log.seen[0].second, c.expectedCode);
        } else {
            EXPECT_TRUE(log.seen.empty());
        }
        record->removeEventFilter(&log);
        record->logoutDevice();
    }
    // "close" after the login completed (status no longer 4) posts nothing.
    DeviceInfo* record = makeRecord();
    EventLog log;
    record->installEventFilter(&log);
    record->loginDevice();
    // loginDevice() leaves the status at 4, under which the same close text gave code 3 in the
    // table. Setting it to 0 by hand stands for a completed login, so the status is the only
    // difference.
    record->status = 0;
    DeviceInfo::httpConnectionCallbackFunc(R"({"status":"close"})", record);
    pump();
    EXPECT_TRUE(log.seen.empty());
    record->removeEventFilter(&log);
}

TEST_F(DeviceRecordTest, ConnectionCallbackForwardsOnlyItsCodes)
{
    DeviceInfo* record = makeRecord();
    EventLog log;
    record->installEventFilter(&log);
    // The first eight codes are forwarded; 110, 102 and 156 are dropped.
    for (uint32_t code : {2u, 3u, 4u, 101u, 103u, 109u, 112u, 125u, 110u, 102u, 156u})
        DeviceInfo::connectionCallbackFun(code, record);
    // 101 is a forwarded code, so only the null record keeps this call from posting. It must
    // return without touching the record.
    DeviceInfo::connectionCallbackFun(101, nullptr);
    // The alarm callback has its own selection: 113 is passed on and 114 is not.
    DeviceInfo::alarmRptCallbackFun(113, nullptr, 0, record);
    DeviceInfo::alarmRptCallbackFun(114, nullptr, 0, record);
    pump();
    std::vector<int> codes;
    for (const auto& e : log.seen)
        codes.push_back(e.second);
    // Comparing the whole list checks the order as well as the selection, with the alarm's 113
    // after all connection codes.
    EXPECT_EQ(codes, (std::vector<int>{2, 3, 4, 101, 103, 109, 112, 125, 113}));
    record->removeEventFilter(&log);
}

// ---- Multicast results ----

TEST_F(DeviceRecordTest, MultiResultCodesByKind)
{
    using K = DeviceInfo::MultiKind;
    // The id the answers are matched against. It is the same text as the "dev id" in the JSON
    // built below, so those answers count as the record's own.
    const QByteArray own("ZGV2aWNlLWlk");
    // The status is an input because "need auth" for an update depends on it: 0 gives 11009 and 66
    // gives 11012. The other rows pass -1.
    struct Case {
        K kind;
        const char* result;
        int status;
        int code;
    };
    // The same text can mean different codes by kind: "update failed" is 11011 for an activation
    // and 11010 for an update. The match is case-sensitive, so "Success" is not a success and ends
    // in 11011.
    const Case cases[] = {
        {K::Activate, "success", -1, 11000},        {K::Update, "success", -1, 11000},
        {K::Activate, "weak password dictionary", -1, 11005},
        {K::Activate, "no response", -1, 11008},    {K::Activate, "update failed", -1, 11011},
        {K::Activate, "need auth", -1, 11011},      {K::Activate, "ipc rule not met", -1, 11013},
        {K::AutoActivate, "device is activated", -1, 11006},
        {K::Update, "need auth", 0, 11009},         {K::Update, "need auth", 66, 11012},
        {K::Update, "update failed", -1, 11010},    {K::Update, "ipc rule not met", -1, 11011},
        {K::Update, "Success", -1, 11011},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"dev id":"ZGV2aWNlLWlk","result":")") + c.result + "\"}";
        // Starts as false, so the function has to set it for each answer it could read.
        bool parsed = false;
        EXPECT_EQ(DeviceInfo::multiResultCode(c.kind, own, c.status, json.c_str(), &parsed), c.code)
            << c.result;
        EXPECT_TRUE(parsed);
    }
    bool parsed = true;
    // The answer says success but carries another device's id, so it does not count for this
    // record. The result is 11008, the same code as for "no response".
    EXPECT_EQ(DeviceInfo::multiResultCode(K::Update, own, -1,
                                          R"({"dev id":"b3RoZXI=","result":"success"})", &parsed),
              11008);
    // Only the flag matters here: broken JSON has to be reported through it, and the returned code
    // is not looked at.
    DeviceInfo::multiResultCode(K::Update, own, -1, "{oops", &parsed);
    EXPECT_FALSE(parsed);
}

TEST_F(DeviceRecordTest, MulticastCallbacksPostToTheRightEventWhileTheirCallRuns)
{
    // Each row ties a callback to the handle that marks its call as running and to the event type
    // it posts. The handle is a pointer to member, so one loop body can set and read a different
    // field per row.
    struct Case {
        void (*callback)(const char*, void*);
        void* DeviceInfo::*handle;
        int type;
    };
    const Case cases[] = {
        {&DeviceInfo::multiActivateCallbackFunc, &DeviceInfo::multiActivateHandle, 1022},
        {&DeviceInfo::autoMultiActivateCallbackFunc, &DeviceInfo::autoActivateHandle, 1027},
        {&DeviceInfo::multiUpdateCallbackFunc, &DeviceInfo::multiUpdateHandle, 1023},
    };
    const char* success = R"({"dev id":"ZGV2aWNlLWlk","result":"success"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DeviceInfo* record = makeRecord();
        EventLog log;
        record->installEventFilter(&log);
        // Nothing runs: the result belongs to nobody.
        c.callback(success, record);
        pump();
        EXPECT_TRUE(log.seen.empty());

        // Any non-null value marks the call as running. The record's own address serves as a
        // handle, since no real call is started.
        record->*c.handle = record;
        c.callback(success, record);
        // Neither the end call nor unreadable text may post anything, so exactly one event is left
        // from the three calls.
        c.callback(nullptr, record);   // the end call
        c.callback("not json", record);
        pump();
        ASSERT_EQ(log.seen.size(), 1u);
        EXPECT_EQ(log.seen[0], std::make_pair(c.type, 11000));
        // The callbacks only post. The handle is cleared when the record handles the result event,
        // which is why pump() has to come first.
        EXPECT_EQ(record->*c.handle, nullptr) << "the dispatcher stopped the call";
        record->removeEventFilter(&log);
        record->logoutDevice();
    }
}

TEST_F(DeviceRecordTest, SecondNeedAuthOfAnUpdateReportsStatus69)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->operationCode = 0;
    record->multiUpdateHandle = record;
    DeviceInfo::multiUpdateCallbackFunc(R"({"dev id":"ZGV2aWNlLWlk","result":"need auth"})", record);
    pump();
    // The first refusal moves the status to 66. That value turns the next "need auth" into 11012
    // instead of 11009, and the update ends at 69.
    EXPECT_EQ(record->status.load(), 66);
    // Handling the first result cleared the handle. Unless it is set again, the second answer
    // would belong to no running call and be dropped.
    record->multiUpdateHandle = record;
    DeviceInfo::multiUpdateCallbackFunc(R"({"dev id":"ZGV2aWNlLWlk","result":"need auth"})", record);
    pump();
    EXPECT_EQ(record->status.load(), 69);
}

// The logout's transport calls (connection stop, JSON-API logout and destroy, HTTP logout) leave
// the GUI thread: they run in that order as one queued step, and what follows the logout (here
// the next login of a batch retry) runs only after them.
TEST_F(DeviceRecordTest, LogoutRunsOnThePoolAndWhatFollowsWaitsForIt)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->loginDevice();
    answerWebLogin(record);
    ASSERT_EQ(rec().count("createDevice"), 1);
    int followed = 0;
    // The step receives the record, so it can start the next login itself. The count inside it
    // proves that the transport calls are already done at that moment.
    record->logoutDevice([&followed](DeviceInfo& d) {
        ++followed;
        EXPECT_EQ(rec().count("deviceLogout"), 1) << "the next step came before the logout ended";
        d.loginDevice();
    });
    // The login flag falls at once, while the transport calls and the HTTP request are still
    // waiting in the queue.
    EXPECT_FALSE(record->loginActive.load());
    EXPECT_EQ(rec().count("deviceLogout") + rec().count("destroyDevice"), 0);
    EXPECT_TRUE(rec().webPosts.empty());
    EXPECT_TRUE(record->inUse()) << "the queued logout keeps the record";
    {
        // The queue is read under the recorder's lock. The whole logout is one item, so no other
        // work can come between its calls, and it is queued with priority.
        std::lock_guard<std::mutex> g(rec().lock);
        ASSERT_EQ(rec().work.size(), 1u);
        EXPECT_TRUE(rec().work[0].priority);
    }
    runWork();
    EXPECT_EQ(followed, 1);
    // Only these four calls are compared. The second create and login must follow the destroy,
    // otherwise the logout would tear down the device of the new login.
    std::vector<std::string> order;
    for (const std::string& c : rec().calls)
        if (c == "deviceLogout" || c == "destroyDevice" || c == "createDevice" || c == "deviceLoginEx")
            order.push_back(c);
    EXPECT_EQ(order, (std::vector<std::string>{"createDevice", "deviceLoginEx", "deviceLogout", "destroyDevice",
                                                "createDevice", "deviceLoginEx"}));
    ASSERT_EQ(rec().webPosts.size(), 1u);
    EXPECT_EQ(rec().webPosts[0], "http://10.1.2.3:80/API/Web/Logout");

    // Nothing to close: what follows runs at once.
    DeviceInfo* idle = makeRecord();
    // This record never logged in, so nothing is queued and the step runs inside logoutDevice()
    // itself, without runWork().
    bool ran = false;
    idle->logoutDevice([&ran](DeviceInfo&) { ran = true; });
    EXPECT_TRUE(ran);
}

// A device-given address that is not an IP literal never reaches a host or URL: the login ends
// as missing login parameters (status 2) on every road and no logout request is built.
TEST_F(DeviceRecordTest, AddressThatIsNoIpLiteralKeepsTheRecordOffTheNetwork)
{
    struct Case {
        const char* address;
        bool valid;
    };
    // The refused rows cover a host name, an added path, line breaks, a port or a scheme, a number
    // above 255, a missing part and a leading blank. The text must be a plain address as a whole;
    // a valid beginning is not enough.
    const Case cases[] = {
        {"10.1.2.3", true},          {"192.168.100.254", true}, {"", false},
        {"evil.example", false},     {"10.1.2.3/x", false},     {"10.1.2.3\r\nHost: x", false},
        {"10.1.2.3:80", false},      {"256.1.1.1", false},      {"10.1.2", false},
        {" 10.1.2.3", false},        {"http://10.1.2.3", false},
    };
    struct Road {
        const char* name;
        int protocol;
        bool onvif;
        const char* start;
    };
    const Road roads[] = {{"private", 1, false, "connectionStartEx"},
                          {"web", 0, false, "deviceLoginEx"},
                          {"onvif", 1, true, "onvifConnectionStart"}};
    for (const Road& road : roads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << road.name << " road, address \"" << c.address << "\"");
            Singleton<WZAppSetting>::instance()->currentProtocol = road.protocol;
            // The record is filled by hand because the address has to differ per row. Both ports
            // are valid, so a refusal can only come from the address.
            SearchDevRsp rsp{};
            setText(rsp.ip, c.address);
            rsp.mediaPort = 9000;
            rsp.webPort = 80;
            auto* record = new DeviceInfo;
            records.push_back(record);
            record->updateDeviceInfo(&rsp, road.onvif);
            EXPECT_EQ(record->addressValid, c.valid);
            EventLog log;
            record->installEventFilter(&log);
            const int before = rec().count(road.start);
            record->loginDevice();
            pump();
            if (c.valid) {
                EXPECT_EQ(rec().count(road.start), before + 1);
                // Only the web road waits for a JSON answer. Giving it opens the session that lets
                // the logout below send its HTTP request.
                if (road.protocol == 0)
                    answerWebLogin(record);
                record->logoutDevice();
                runWork();
                continue;
            }
            EXPECT_EQ(rec().count(road.start), before);
            ASSERT_FALSE(log.seen.empty());
            // The same outcome as a missing web port: 103 is posted first and the status ends at
            // 2, with no transport started.
            EXPECT_EQ(log.seen[0], std::make_pair(1000, 103));
            EXPECT_EQ(record->status.load(), 2);
            EXPECT_FALSE(record->httpLogoutRequest().has_value());
            EXPECT_EQ(record->nativeHttpLogout(), 0);
        }
    }
    // Only the two good addresses ever reached a URL.
    ASSERT_EQ(rec().webPosts.size(), 2u);
    EXPECT_EQ(rec().webPosts[0], "http://10.1.2.3:80/API/Web/Logout");
    EXPECT_EQ(rec().webPosts[1], "http://192.168.100.254:80/API/Web/Logout");
}
