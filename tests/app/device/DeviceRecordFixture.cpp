/*
 * Replaces the device roads with functions that note each call in a shared Recorder and answer
 * with results the test has set, so a DeviceInfo can be driven without a device or network. SetUp
 * creates the recorder, installs the table and prepares settings and texts; TearDown undoes this
 * in a fixed order. Work items are stored, not run: a test calls runWork to execute them and pump
 * to deliver the events they post. The recorder exists only between SetUp and TearDown, and rec()
 * must not be called outside that span.
 */
#include "DeviceRecordFixture.h"

#include "DeviceEventTypes.h"
#include "DeviceInfoUtil.h"

#include <QFile>
#include <QThreadPool>

namespace devtest {

namespace {

// Global because the roads are plain function pointers, with no argument that could carry the
// recorder to each of them.
Recorder* g_rec = nullptr;
// The addresses only have to be non-null and different from each other; what they point to is
// never read.
char g_connection;   // addresses used as fake handles
char g_apiDevice;
char g_multiHandle;

// Keeps a copy of the parameters, so a test can look at them after the caller's struct is gone.
// The attempt is recorded even when connectFails makes it return null.
void* connStart(const JTNetConnectionParam* p)
{
    rec().note("connectionStartEx");
    std::lock_guard<std::mutex> g(rec().lock);
    rec().connectParams.push_back(*p);
    rec().lastUser = p->user_data;
    return rec().connectFails ? nullptr : &g_connection;
}
// Takes the address of the caller's handle and clears it, so a record's pointer is null after the
// stop.
void connStop(void** h)
{
    rec().note("connectionStop");
    *h = nullptr;
}
int8_t setNewDevInfo(const JTNetNewDevInfoEx* r)
{
    rec().note("setNewDevInfoEx");
    rec().lastModify = *r;
    return rec().modifyResult;
}
int setParam(void*, JTNetSetParamParam* p)
{
    rec().note("setParam");
    rec().lastSetParamType = p->param_type;
    const auto* body = static_cast<const uint8_t*>(p->param);
    // The body carries its own size in its first two bytes, low byte first, so cc 01 means 460
    // bytes are copied. A null body gives size 0 and an empty copy.
    const uint32_t size = body ? uint32_t(body[0]) | uint32_t(body[1]) << 8 : 0;
    rec().lastSetParamBody.assign(body, body + size);
    return rec().setParamResult;
}
int setParamEx(void*, JTNetSetParamParamEx* p)
{
    rec().note("setParamEx");
    rec().lastSetParamExSub = p->sub_type;
    return rec().setParamExResult;
}
int queryParamEx(void*, JTNetQueryParamParamEx* p)
{
    // The type becomes part of the noted name, so a test can count queries of one kind; ptzControl
    // does the same with its command.
    rec().note("queryParamEx:" + std::to_string(p->param_type));
    return rec().queryResult;
}
int ptz(void*, int command, void*)
{
    rec().note("ptzControl:" + std::to_string(command));
    return rec().ptzResult;
}
void searchDev(const JTNetSearchDevParam*)
{
    rec().note("searchDev");
}
void* onvifStart(const JTNetConnectionParam* p)
{
    rec().note("onvifConnectionStart");
    std::lock_guard<std::mutex> g(rec().lock);
    rec().connectParams.push_back(*p);
    return rec().connectFails ? nullptr : &g_connection;
}
void onvifStop(void** h)
{
    rec().note("onvifConnectionStop");
    *h = nullptr;
}
int onvifQuery(void**, JTNetQueryParamParamEx* q)
{
    rec().note("onvifQueryParamEx");
    // With no record prepared the caller's buffer is left as it was. Otherwise the shorter of the
    // two lengths is copied, so neither buffer is overrun.
    if (!rec().onvifReadRecord.empty())
        std::memcpy(q->dest, rec().onvifReadRecord.data(),
                    std::min<size_t>(q->param_length, rec().onvifReadRecord.size()));
    return rec().onvifQueryResult;
}
int onvifSet(void**, JTNetSetParamParam* s)
{
    rec().note("onvifSetParam");
    const auto* body = static_cast<const uint8_t*>(s->param);
    // Copies a fixed 460 bytes, the size of the ONVIF network record, so the caller must pass a
    // body at least that long.
    rec().lastOnvifSet.assign(body, body + 460);
    return rec().onvifSetResult;
}
void* createDevice()
{
    rec().note("createDevice");
    return &g_apiDevice;
}
int deviceLogin(const WebLoginRequest* r)
{
    rec().note("deviceLoginEx");
    std::lock_guard<std::mutex> g(rec().lock);
    rec().loginJson.push_back(r->loginJson);
    rec().lastUser = r->user;
    return rec().webLoginResult;
}
int deviceType(void*)
{
    rec().note("getDeviceType");
    return 5;
}
int deviceLogout(void*)
{
    rec().note("deviceLogout");
    return 0;
}
int destroyDevice(void*)
{
    rec().note("destroyDevice");
    return 0;
}
// Reports the request as sent but leaves the reply unfilled.
bool webPost(const WebPostRequest* r, WebPostReply*)
{
    rec().note("webPost");
    std::lock_guard<std::mutex> g(rec().lock);
    rec().webPosts.push_back(r->urlAndBody);
    return true;
}
// Shared by the three multicast starts; the name is what tests count by. A request is recorded
// before multiStartFails turns the answer into null, so refused starts count as well. The callback
// is dropped by the callers below, so no result arrives by itself.
void* multiStart(const char* name, const char* json, void* user)
{
    rec().note(name);
    std::lock_guard<std::mutex> g(rec().lock);
    rec().jsonRequests.push_back(json);
    rec().lastUser = user;
    return rec().multiStartFails ? nullptr : &g_multiHandle;
}
void* startSearch(const char* j, MultiResultFn, void* u) { return multiStart("startMultiSearch", j, u); }
void* startActivate(const char* j, MultiResultFn, void* u) { return multiStart("startMultiActivate", j, u); }
void* startUpdate(const char* j, MultiResultFn, void* u) { return multiStart("startMultiUpdate", j, u); }
// The stops receive the handle by value and cannot clear it, unlike connStop; the record has to
// reset its own pointer.
int stopSearch(void*) { rec().note("stopMultiSearch"); return 0; }
int stopActivate(void*) { rec().note("stopMultiActivate"); return 0; }
int stopUpdate(void*) { rec().note("stopMultiUpdate"); return 0; }
// Stores the item and reports it as accepted, so from here on the queue answers for arg: it is
// either run by runWork or freed in TearDown. The lock is needed because work may be added from
// other threads.
bool addWork(WorkFn fn, void* arg, bool priority)
{
    std::lock_guard<std::mutex> g(rec().lock);
    rec().work.push_back({fn, arg, priority});
    return true;
}

}  // namespace

Recorder& rec()
{
    return *g_rec;
}

DeviceRoads recordingRoads()
{
    // The upgrade, command, list and backup roads stay null: the table has no private road for them.
    DeviceRoads r{};
    r.connectionStartEx = &connStart;
    r.connectionStop = &connStop;
    r.setNewDevInfoEx = &setNewDevInfo;
    r.setParam = &setParam;
    r.setParamEx = &setParamEx;
    r.queryParamEx = &queryParamEx;
    r.ptzControl = &ptz;
    r.searchDev = &searchDev;
    r.onvifConnectionStart = &onvifStart;
    r.onvifConnectionStop = &onvifStop;
    r.onvifQueryParamEx = &onvifQuery;
    r.onvifSetParam = &onvifSet;
    r.createDevice = &createDevice;
    r.deviceLoginEx = &deviceLogin;
    r.getDeviceType = &deviceType;
    r.deviceLogout = &deviceLogout;
    r.destroyDevice = &destroyDevice;
    r.webPost = &webPost;
    r.startMultiSearch = &startSearch;
    r.stopMultiSearch = &stopSearch;
    r.startMultiActivate = &startActivate;
    r.stopMultiActivate = &stopActivate;
    r.startMultiUpdate = &startUpdate;
    r.stopMultiUpdate = &stopUpdate;
    r.addWork = &addWork;
    return r;
}

void DeviceRecordTest::SetUp()
{
    // The recorder must exist before the table is installed, since each recorded road writes to
    // it.
    g_rec = new Recorder;
    saved = DeviceRoads::install(recordingRoads());
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    savedEdition = settings->edition;
    savedProtocol = settings->currentProtocol;
    settings->defaultUser = QStringLiteral("admin");
    settings->defaultPassword = QStringLiteral("secret");
    // Text n of the catalogue reads "Tn".
    QFile file(dir.filePath(QStringLiteral("test.xml")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Entry i reads "Ti" for 0 to 399, so a test sees which text number was looked up; an expected
    // "T56" means text 56.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language>\n";
    for (int i = 0; i < 400; ++i)
        xml += "<string>T" + QByteArray::number(i) + "</string>\n";
    xml += "</Language>\n";
    file.write(xml);
    // Closed before loading, so that the whole file is on disk when InitXmlLanguage opens it by
    // name.
    file.close();
    InitXmlLanguage(file.fileName());
    usePrivateRoad();
}

void DeviceRecordTest::TearDown()
{
    // A Stop closes transports off the GUI thread: those closes end (and their ends reach the
    // records) before the records and the recording table go.
    QThreadPool::globalInstance()->waitForDone(30000);
    pump();
    // Work items the recording pool never ran still hold their records: free them first.
    {
        std::lock_guard<std::mutex> g(rec().lock);
        for (const QueuedWork& w : rec().work)
            DeviceInfo::dropWorkTicket(w.arg);
        rec().work.clear();
    }
    for (DeviceInfo* r : records)
        delete r;
    records.clear();
    UnInitXmlLanguage();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->edition = savedEdition;
    settings->currentProtocol = savedProtocol;
    // The earlier roads come back before the recorder is deleted; the other way round, a call in
    // between would go through a null pointer.
    DeviceRoads::install(saved);
    delete g_rec;
    g_rec = nullptr;
}

// Protocol 1 with edition 0 selects the SDK road. SetUp uses it as the default, so tests call
// useWebRoad when they want protocol 0.
void DeviceRecordTest::usePrivateRoad()
{
    Singleton<WZAppSetting>::instance()->edition = 0;
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
}

void DeviceRecordTest::useWebRoad()
{
    Singleton<WZAppSetting>::instance()->edition = 0;
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
}

// Builds a record from a fixed reply whose values the tests repeat as literals, so changing one
// here breaks their expectations. The fixture owns the record and deletes it in TearDown; it must
// not also be given to a DeviceInfoMng, which deletes its records itself.
DeviceInfo* DeviceRecordTest::makeRecord()
{
    SearchDevRsp rsp{};
    setText(rsp.ip, "10.1.2.3");
    setText(rsp.netmask, "255.255.255.0");
    setText(rsp.gateway, "10.1.2.1");
    setText(rsp.dns1, "8.8.8.8");
    setText(rsp.dns2, "8.8.4.4");
    setText(rsp.mac, "00:11:22:33:44:55");
    rsp.mediaPort = 9000;
    rsp.webPort = 80;
    rsp.netMode = 2;
    // Eight different bytes, so a wrong byte order or a cut to 32 bits would show in the built
    // record.
    rsp.deviceTypeCode = 0x0102030405060708ULL;
    setText(rsp.devIdB64, "ZGV2aWNlLWlk");
    setText(rsp.devEncB64, "a2V5LWtleS1rZXk=");
    auto* record = new DeviceInfo;
    const int protocol = Singleton<WZAppSetting>::instance()->currentProtocol;
    // With protocol 1, updateDeviceInfo would clear the multicast fields such as devIdB64. The
    // protocol is switched only for this call and then put back.
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;   // keep the whole reply
    record->updateDeviceInfo(&rsp, false);
    Singleton<WZAppSetting>::instance()->currentProtocol = protocol;
    records.push_back(record);
    return record;
}

// Feeds a successful web login into the record without letting the next step run: the posted call
// is delivered to this record alone, then the Connect events it caused are removed. A pump in
// between would deliver them.
void DeviceRecordTest::answerWebLogin(DeviceInfo* record)
{
    DeviceInfo::httpConnectionCallbackFunc(R"({"status":"success","info":{"cookie":"SID=1","token":"T1","is_https":0}})",
                                           record);
    QCoreApplication::sendPostedEvents(record, DeviceCallEvent::kType);
    QCoreApplication::removePostedEvents(record, DeviceEventType::Connect);
}

// Handling one event can post another, so several rounds are made; a chain longer than the five
// rounds may leave events pending.
void DeviceRecordTest::pump()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Runs stored work until none is left, including items added by the work itself or by the events
// delivered in pump.
void DeviceRecordTest::runWork()
{
    for (;;) {
        std::vector<QueuedWork> batch;
        {
            std::lock_guard<std::mutex> g(rec().lock);
            // The list is swapped out so that the lock is free while items run; an item that
            // queues more work goes through addWork, which takes the same lock and would otherwise
            // block forever.
            batch.swap(rec().work);
        }
        if (batch.empty())
            return;
        for (const QueuedWork& w : batch)
            w.fn(w.arg);
        pump();
    }
}

// Points each page slot at the same recording page, so a refresh is seen whichever page the
// operation belongs to.
void DeviceRecordTest::attachAllPages(DeviceInfo* r)
{
    r->searchPage = &page;
    r->upgradePage = &page;
    r->importExportPage = &page;
    r->changePasswordPage = &page;
    r->exportExcelPage = &page;
    r->deviceInfoPage = &page;
    r->extranetSearchPage = &page;
    r->streamConfigPage = &page;
    r->osdConfigPage = &page;
    r->recoveryPage = &page;
    r->initialPage = &page;
    r->rebootPage = &page;
    r->changeDevicePage = &page;
    r->developerPage = &page;
    r->autoUpgradePage = &page;
}

}  // namespace devtest
