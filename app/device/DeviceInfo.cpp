// DeviceInfo: construction, setters, status texts, accessors and lifetime.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "BatchRefindSearch.h"

#include "QConnectEvent.h"

#include "CXmlLanguage.h"
#include "DeviceInfoUtil.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "hl/handle_table.h"
#include "httpRequest.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTextCodec>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

// Every live record under its address (the user pointer the transports call back with), so that a
// callback holding a stale user pointer posts nothing. The lists own the records, not the table.
hl::handle_table<DeviceInfo>& liveRecords()
{
    return hl::handle_table<DeviceInfo>::instance();
}

// One status value to its catalogue text: ranges mapped in order, single values listed.
struct StatusRange {
    int first;
    int last;
    int firstText;
};
constexpr StatusRange kStatusTexts[] = {
    {0, 11, 15},   {12, 12, 27},  {13, 13, 28},  {14, 14, 29},  {15, 15, 30},  {16, 19, 121},
    {20, 20, 140}, {42, 42, 140}, {21, 21, 141}, {22, 22, 162}, {23, 23, 163}, {24, 24, 186},
    {25, 29, 201}, {30, 30, 206}, {31, 31, 76},  {32, 32, 225}, {33, 33, 75},  {34, 34, 226},
    {35, 38, 230}, {39, 39, 237}, {40, 40, 248}, {41, 41, 247}, {43, 43, 245}, {44, 44, 78},
    {45, 45, 249}, {46, 46, 77},  {47, 47, 246}, {48, 51, 250}, {52, 56, 254}, {57, 69, 263},
    {70, 70, 280}, {71, 71, 293}, {72, 72, 293}, {74, 74, 293}, {73, 73, 294}, {78, 78, 292}, {79, 79, 304},
    {80, 80, 307}, {81, 81, 405}, {82, 82, 412},
    {83, 83, 413}, {84, 84, 414},
};

int encodeTypeIndexOf(const QString& text)
{
    static const char* const kNames[] = {"H264", "H265", "MJPEG", "H264+", "H265+"};
    for (int i = 0; i < 5; ++i) {
        if (text == QLatin1String(kNames[i]))
            return i;
    }
    return -1;
}

}  // namespace

DeviceInfo::DeviceInfo(QObject* parent) : QObject(parent)
{
    std::memset(&searchRsp, 0, sizeof(searchRsp));
    for (auto& slot : pageStatus)
        slot.store(-1);
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    userName = settings->defaultUser;
    password = settings->defaultPassword;
    liveRecords().add_at_address(hl::handle_table<DeviceInfo>::unowned(this));
}

DeviceInfo::~DeviceInfo()
{
    liveRecords().take(this);
    // The batch-search timer has no parent; it would outlive the record and call into it.
    delete autoUpgradeSearchTimer;
}

bool DeviceInfo::postToRecord(void* user, QEvent* ev)
{
    if (!ev)
        return false;
    // Posting under the table's lock: the record cannot be destroyed before the event is queued,
    // and its destructor removes whatever is still queued for it.
    if (liveRecords().visit(user, [ev](DeviceInfo& record) { QCoreApplication::postEvent(&record, ev); }))
        return true;
    delete ev;
    return false;
}

void DeviceInfo::postConnectResult(void* user, int code)
{
    // Stamped under the table's lock, where the record is known to be alive.
    liveRecords().visit(user, [code](DeviceInfo& record) {
        QCoreApplication::postEvent(&record, new QConnectEvent(code, record.currentSession()));
    });
}

void DeviceInfo::acceptPosted()
{
    // Pairs with the lock in postToRecord: whatever the poster wrote into the event (and before
    // it) is visible here by our own synchronisation, not only by Qt's event queue.
    liveRecords().fence();
}

bool DeviceInfo::useWebRoad()
{
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const int edition = settings->edition;
    return edition == 43 || edition == 44 || settings->currentProtocol == 0;
}

int DeviceInfo::statusTextId(int value)
{
    for (const StatusRange& r : kStatusTexts) {
        if (value >= r.first && value <= r.last)
            return r.firstText + (value - r.first);
    }
    return -1;
}

int DeviceInfo::pageSlotOfOperation(int operation)
{
    switch (operation) {
    case OP_MODIFY_IP:
    case OP_ONVIF_MODIFY_IP:
    case OP_ONVIF_QUERY_IP:
        return PAGE_SEARCH;
    case OP_UPGRADE:
    case OP_QUERY_VERSION:
    case OP_MATCH_VERSION:
        return PAGE_UPGRADE;
    case OP_EXPORT:
    case OP_IMPORT:
        return PAGE_IMPORT_EXPORT;
    case OP_MODIFY_PASSWORD:
        return PAGE_CHANGE_PASSWORD;
    case OP_QUERY_STREAM:
    case OP_SET_STREAM:
    case OP_TIME_CORRECTION:
        return PAGE_STREAM;
    case OP_OSD_SET:
    case OP_OSD_QUERY:
        return PAGE_OSD;
    case OP_RECOVERY:
    case OP_INNER_REBOOT:
        return PAGE_RECOVERY;
    case OP_INITIAL:
        return PAGE_INITIAL;
    case OP_REBOOT:
        return PAGE_REBOOT;
    case OP_CHANGE_DEVICE:
        return PAGE_CHANGE_DEVICE;
    case OP_AUTO_UPGRADE:
    case OP_AUTO_UPGRADE_SEARCH:
    case OP_AUTO_UPGRADE_RECOVERY:
    case OP_AUTO_UPGRADE_INIT:
        return PAGE_AUTO_UPGRADE;
    default:
        return -1;
    }
}

void DeviceInfo::updateDeviceInfo(const SearchDevRsp* reply, bool onvif)
{
    if (!reply)
        return;
    if (Singleton<WZAppSetting>::instance()->currentProtocol == 0) {
        std::memcpy(&searchRsp, reply, sizeof(searchRsp));
        ipv6Address = fixedText(searchRsp.ipv6Text);
    } else {
        std::memcpy(&searchRsp, reply, JTNET_SEARCH_RSP_WIRE_SIZE);
        std::memset(searchRsp.devIdB64, 0, sizeof(searchRsp.devIdB64));
        std::memset(searchRsp.devEncB64, 0, sizeof(searchRsp.devEncB64));
        searchRsp.analogChannelCount = searchRsp.analogChannelCount8;
        if (searchRsp.ipv6Binary[0] != 0) {
            QStringList groups;
            for (int i = 0; i < 16; i += 2) {
                groups << QString::asprintf("%02x%02x", searchRsp.ipv6Binary[i],
                                            searchRsp.ipv6Binary[i + 1]);
            }
            ipv6Address = groups.join(QLatin1Char(':'));
        }
    }
    if (onvif) {
        // Everything from the P2P id on is not something an ONVIF probe can know.
        const size_t from = offsetof(SearchDevRsp, p2pId);
        std::memset(reinterpret_cast<char*>(&searchRsp) + from, 0, sizeof(searchRsp) - from);
        searchRsp.netMode = 2;
        searchRsp.mediaPort = 0;
    }
    foundByOnvif = onvif;
    activatedByTool = false;
    checkAddress();
}

void DeviceInfo::checkAddress()
{
    const QByteArray text = fixedText(searchRsp.ip).toLatin1();
    in_addr parsed{};
    addressValid = !text.isEmpty() && inet_pton(AF_INET, text.constData(), &parsed) == 1;
}

QString DeviceInfo::getStatus(int pageType) const
{
    const int value = (pageType > PAGE_CURRENT && pageType < PAGE_COUNT)
                          ? pageStatus[pageType].load()
                          : status.load();
    const int text = statusTextId(value);
    if (text < 0)
        return QString();
    if (value == 12)
        return QStringLiteral("%1%2").arg(LoadStringFromID(text)).arg(upgradePercent.load());
    return LoadStringFromID(text);
}

void DeviceInfo::updateUserAndPassword(const QString& user, const QString& pwd,
                                       const QString& text1, const QString& text2,
                                       const QString& frameRate, const QString& encode,
                                       const QString& resolution, int streamIdx, int bitrateIdx,
                                       int bitrateValue, int custom)
{
    userName = user;
    password = pwd;
    activatePassword = text1;
    confirmPassword = text2;
    if (useWebRoad()) {
        streamResolutionText = resolution;
        streamFrameRateText = frameRate;
        streamEncodeText = encode;
        streamIndex = streamIdx;
        bitrate = bitrateValue;
        customBitrate = custom;
        return;
    }
    chosenResolution = resolution;
    bool isNumber = false;
    const int rate = frameRate.toInt(&isNumber, 10);
    chosenFrameRate = isNumber ? rate : 0;
    const int encodeIdx = encodeTypeIndexOf(encode);
    if (encodeIdx >= 0)
        encodeTypeIndex = encodeIdx;
    streamIndex = streamIdx;
    bitrateIndex = bitrateIdx;
    bitrate = bitrateValue;
    customBitrate = custom;
}

void DeviceInfo::updateDefaultSelection(bool f0, bool f1, bool f2, bool f3, bool f4, bool f5,
                                        bool f6, bool f7, bool f8, bool f9, bool f10)
{
    defaultGroupFlags = {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10};
    defaultSelectionKind = 0;
}

void DeviceInfo::updateDefaultSelection(bool f0, bool f1, bool f2, bool f3, bool f4, bool f5,
                                        bool f6, bool f7, bool f8)
{
    defaultGroupFlags2 = {f0, f1, f2, f3, f4, f5, f6, f7, f8};
    defaultSelectionKind = 1;
}

void DeviceInfo::updateDefaultSelection(int cloudType)
{
    cloudResetType = cloudType;
    defaultSelectionKind = 2;
}

void DeviceInfo::updateTimecorrection(const QDateTime& dateTime)
{
    timeToSet = dateTime;
}

void DeviceInfo::updateOSDParam(int nameX, int nameY, int dateX, int dateY,
                                const QString& channelName)
{
    osdNameX = nameX;
    osdNameY = nameY;
    osdDateX = dateX;
    osdDateY = dateY;
    osdName = channelName;
}

void DeviceInfo::updateSearchIPInfo(const QString& ip, unsigned short mediaPort,
                                    unsigned short webPort, const QString& gateway,
                                    const QString& mask, unsigned int netMode)
{
    newIp = ip.isEmpty() ? fixedText(searchRsp.ip) : ip;
    newMediaPort = mediaPort ? mediaPort : static_cast<unsigned short>(searchRsp.mediaPort);
    newWebPort = webPort ? webPort : static_cast<unsigned short>(searchRsp.webPort);
    newGateway = gateway.isEmpty() ? fixedText(searchRsp.gateway) : gateway;
    newMask = mask.isEmpty() ? fixedText(searchRsp.netmask) : mask;
    newNetMode = static_cast<int>(netMode);
}

void DeviceInfo::updateSearchIPInfo(const QString& ip, unsigned short mediaPort,
                                    unsigned short webPort, const QString& gateway,
                                    const QString& mask, unsigned int netMode,
                                    const QString& dns1, const QString& dns2)
{
    newIp = ip.isEmpty() ? fixedText(searchRsp.ip) : ip;
    newMediaPort = mediaPort ? mediaPort : static_cast<unsigned short>(searchRsp.mediaPort);
    newGateway = gateway.isEmpty() ? fixedText(searchRsp.gateway) : gateway;
    newMask = mask.isEmpty() ? fixedText(searchRsp.netmask) : mask;
    newDns1 = dns1.isEmpty() ? fixedText(searchRsp.dns1) : dns1;
    newDns2 = dns2.isEmpty() ? fixedText(searchRsp.dns2) : dns2;
    const unsigned short web = webPort ? webPort : static_cast<unsigned short>(searchRsp.webPort);
    if (useWebRoad())
        webApiNewWebPort = web;
    else
        newWebPort = web;
    newNetMode = static_cast<int>(netMode);
}

void DeviceInfo::updateUserPwdNameAndType(const QString& user, const QString& pwd,
                                          const QString& name, const QString& type)
{
    userName = user;
    password = pwd;
    const QByteArray nameUtf8 = name.toUtf8();
    const QByteArray typeUtf8 = type.toUtf8();
    if (Singleton<WZAppSetting>::instance()->edition == 40) {
        newDeviceName = nameUtf8;
        newDeviceType = typeUtf8;
    } else {
        newDeviceName = QString::fromLatin1(nameUtf8).toLocal8Bit();
        newDeviceType = QString::fromLatin1(typeUtf8).toLocal8Bit();
    }
}

void DeviceInfo::updateActivateInfo(const QString& ipcPassword, bool sync)
{
    // Empty when the password cannot be kept: the activation then refuses to start.
    connIpcPassword = DevicePassword::newBytes(ipcPassword).value_or(QByteArray());
    ipcPasswordKept = ipcPassword.isEmpty() || !connIpcPassword.isEmpty();
    syncIpcPassword = sync;
}

QString DeviceInfo::getDevP2PID() const
{
    const char first = searchRsp.p2pId[0];
    const bool alnum = (first >= '0' && first <= '9') || (first >= 'A' && first <= 'Z') ||
                       (first >= 'a' && first <= 'z');
    return alnum ? fixedText(searchRsp.p2pId) : QString();
}

int DeviceInfo::networkModeTextId(int mode)
{
    static const int kTexts[] = {56, 57, 58, 188, 187};
    return mode >= 0 && mode <= 4 ? kTexts[mode] : 55;
}

QString DeviceInfo::getNetworkModeString() const
{
    return LoadStringFromID(networkModeTextId(searchRsp.netMode));
}

QString DeviceInfo::getSysDate() const
{
    const int year = searchRsp.timeYear;
    const int month = searchRsp.timeMonth;
    const int day = searchRsp.timeDay;
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31)
        return QString();
    return QStringLiteral("%1-%2-%3").arg(year).arg(month).arg(day);
}

bool DeviceInfo::getFirstLoginStatus() const
{
    return searchRsp.firstLogin == 0;
}

int DeviceInfo::getChannelNum() const
{
    const int edition = Singleton<WZAppSetting>::instance()->edition;
    if ((edition == 43 || edition == 44) && searchRsp.analogChannelCount != 0)
        return searchRsp.analogChannelCount;
    if (searchRsp.sysChannelCount > 0 && searchRsp.sysChannelCount < searchRsp.channelCount)
        return searchRsp.sysChannelCount;
    return searchRsp.channelCount;
}

void DeviceInfo::updateKeyIDAndBoardID(const QString& key, const QString& board)
{
    keyId = key;
    boardId = board;
}

void DeviceInfo::updateKeyBackupParam(const void* record, size_t size)
{
    constexpr int kSize = 1032;
    keyBackupParam = QByteArray(kSize, '\0');
    if (record)
        std::memcpy(keyBackupParam.data(), record, std::min<size_t>(size, kSize));
}

void DeviceInfo::beginOperationRun()
{
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        operationStop_ = OperationStop();
        stopEnded_ = false;
    }
    transferCutByStop_ = false;
    imageOutAtStop_ = false;
    upgradeEnded_ = false;
}

namespace {

// What a Stop ends of one record's run, taken under its lock: the login's transport and a
// private-road upload. Told at once on the stopping thread, closed on any thread.
struct RunTransports {
    void* connection = nullptr;
    bool onvif = false;
    void* device = nullptr;
    void* upload = nullptr;

    bool any() const { return connection || device || upload; }

    // Returns at once: nothing more of the upload is sent. True when the whole image had left
    // before.
    bool cutUpload() const
    {
        const DeviceRoads& roads = DeviceRoads::current();
        return upload && roads.cutRemoteUpgrade && roads.cutRemoteUpgrade(upload) == 1;
    }

    // Returns at once: nothing of them begins any more.
    void tell() const
    {
        const DeviceRoads& roads = DeviceRoads::current();
        void* login = connection;
        if (login && onvif && roads.onvifConnectionHalt)
            roads.onvifConnectionHalt(&login);
        else if (login && !onvif && roads.connectionHalt)
            roads.connectionHalt(login);
        if (device && roads.deviceHalt)
            roads.deviceHalt(device);
    }

    // Waits for their threads.
    void close()
    {
        const DeviceRoads& roads = DeviceRoads::current();
        if (upload && roads.stopRemoteUpgrade)
            roads.stopRemoteUpgrade(&upload);
        if (connection)
            (onvif ? roads.onvifConnectionStop : roads.connectionStop)(&connection);
        // The JSON device API keeps its device for the logout, which sends the session's own.
        if (device)
            roads.deviceLogout(device);
    }
};

}  // namespace

void DeviceInfo::stopOperationRun(int value)
{
    stopOperationRuns({this}, value);
}

void DeviceInfo::stopOperationRuns(const QList<DeviceInfo*>& records, int value)
{
    // First of all, in one sweep that waits for no worker and no record's lock: every upload's
    // connection is reset, so no byte of an image that the kernel holds unsent reaches a device
    // once the Stop has begun. Each reset also fails the upload's later writes.
    const DeviceRoads& roads = DeviceRoads::current();
    for (DeviceInfo* d : records) {
        if (d->uploadThread)
            d->uploadThread->quitThread();
        if (void* upload = d->upgradeHandle.load(); upload && roads.cutRemoteUpgrade)
            roads.cutRemoteUpgrade(upload);
    }
    std::vector<std::pair<DeviceInfo*, RunTransports>> taken;
    QList<DeviceInfo*> loggingIn;
    for (DeviceInfo* d : records) {
        d->stopStatus_ = value;
        RunTransports t;
        {
            // Under the lock a login starts under: it has either started (and is found here) or
            // finds the Stop and never starts. The Stop cuts the run's web requests under way.
            std::lock_guard<std::mutex> lock(d->sessionLock);
            d->operationStop_.stop();
            if (d->loginPending_.load())
                loggingIn.append(d);
            // A step waiting on the connection wakes when it closes: what it makes of that is
            // the Stop's doing.
            else if (d->connection)
                d->operationStop_.markInterrupted();
            t.connection = d->connection;
            d->connection = nullptr;
            t.onvif = d->foundByOnvif;
            t.device = d->apiDevice;
            t.upload = d->upgradeHandle;
            d->upgradeHandle = nullptr;
        }
        taken.emplace_back(d, t);
    }
    // What the sweep's cut found of each private-road upload taken here (a second cut answers
    // what the first found; it cuts one started since the sweep).
    for (const auto& [d, t] : taken) {
        if (t.upload) {
            d->transferCutByStop_ = true;
            d->imageOutAtStop_ = t.cutUpload();
        }
    }
    // Then every transport is told, before any is closed: while some close, none of the others
    // begins a probe, poll or request.
    for (const auto& entry : taken)
        entry.second.tell();
    // Each close waits for its transport's threads: they run side by side off this thread, and
    // the record stays in use until this thread has taken the end of its own. A close touches
    // nothing after it has posted that end, so nothing of it outlives a record seen idle.
    for (const auto& entry : taken) {
        if (!entry.second.any())
            continue;
        DeviceInfo* d = entry.first;
        d->pendingCloses_.fetch_add(1);
        QThreadPool::globalInstance()->start([d, t = entry.second]() mutable {
            t.close();
            postToRecord(d, new DeviceCallEvent([](DeviceInfo& r) { r.closeEnded(); }));
        });
    }
    for (DeviceInfo* d : loggingIn)
        d->abandonLogin();
}

void DeviceInfo::closeEnded()
{
    if (pendingCloses_.fetch_sub(1) == 1)
        releaseIfRetired();
}

OperationStop DeviceInfo::operationStop() const
{
    std::lock_guard<std::mutex> lock(sessionLock);
    return operationStop_;
}

bool DeviceInfo::endIfStopped()
{
    if (!operationStopped())
        return false;
    // Ended already, when its login was given up.
    if (stopEnded_.exchange(true))
        return true;
    setOperationStatus(stopStatus_.load());
    runOnGui([](DeviceInfo& d) {
        d.logoutDevice();
        d.refreshPagesNow(true);
    });
    return true;
}

void* DeviceInfo::currentConnection() const
{
    std::lock_guard<std::mutex> lock(sessionLock);
    if (operationStop_.stopped()) {
        // The step asking has been cut short by the Stop.
        operationStop_.markInterrupted();
        return nullptr;
    }
    return connection;
}

bool DeviceInfo::inUse() const
{
    if (pendingWork_.load() > 0 || pendingCloses_.load() > 0 || loginActive.load() || uploadThread)
        return true;
    if (autoUpgradeSearchTimer && autoUpgradeSearchTimer->isActive())
        return true;
    if (BatchRefindSearch::isWaiting(this))
        return true;
    std::lock_guard<std::mutex> lock(sessionLock);
    return connection || apiDevice || multiActivateHandle || multiUpdateHandle ||
           autoActivateHandle || autoSearchHandle || upgradeHandle;
}

void DeviceInfo::retire()
{
    retired_ = true;
    if (!inUse())
        delete this;
}

void DeviceInfo::releaseIfRetired()
{
    if (retired_ && !inUse())
        deleteLater();
}

void DeviceInfo::workEnded()
{
    // After the decrement the record may be released at any time: reach it only by posting.
    if (pendingWork_.fetch_sub(1) == 1)
        postToRecord(this, new DeviceCallEvent([](DeviceInfo& d) { d.releaseIfRetired(); }));
}
