// DeviceInfo: the work items, the status setter, the dispatcher of posted results and the short
// operations it runs itself.
#include "DeviceInfo.h"

#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "CXmlLanguage.h"
#include "DeviceInfoUtil.h"
#include "QConnectEvent.h"
#include "QMultiEvent.h"
#include "QUpgradeEvent.h"
#include "UpgradeCodes.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "param_records.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <memory>

namespace {

struct WorkTicket {
    std::function<void(DeviceInfo*)> fn;
    DeviceInfo* record;
};

DeviceInfo* recordOf(void* arg)
{
    return static_cast<DeviceInfo*>(arg);
}

// Sets the operation code and logs in: the shape of most work items.
void loginFor(void* arg, int operation)
{
    DeviceInfo* record = recordOf(arg);
    if (!record)
        return;
    record->operationCode = operation;
    // Stopped while it waited for the pool: the device is not even logged in.
    if (!record->endIfStopped())
        record->loginDevice();
}

int eventCode(QEvent* event, int* value)
{
    if (auto* e = dynamic_cast<QUpgradeEvent*>(event)) {
        *value = e->value();
        return e->code();
    }
    if (auto* e = dynamic_cast<QMultiEvent*>(event)) {
        *value = 0;
        return e->code();
    }
    if (auto* e = dynamic_cast<QConnectEvent*>(event)) {
        *value = 0;
        return e->code();
    }
    *value = 0;
    return 0;
}

}  // namespace

void DeviceInfo::runWorkTicket(void* arg)
{
    std::unique_ptr<WorkTicket> ticket(static_cast<WorkTicket*>(arg));
    ticket->fn(ticket->record);
    ticket->record->workEnded();
}

void DeviceInfo::dropWorkTicket(void* arg)
{
    std::unique_ptr<WorkTicket> ticket(static_cast<WorkTicket*>(arg));
    if (ticket)
        ticket->record->workEnded();
}

// ---------------------------------------------------------------------------------------------
// Queueing and hand-over to the GUI thread
// ---------------------------------------------------------------------------------------------

void DeviceInfo::queueWork(WorkFn fn, bool priority)
{
    queueTask([fn](DeviceInfo* d) { fn(d); }, priority);
}

bool DeviceInfo::queueTask(std::function<void(DeviceInfo*)> fn, bool priority)
{
    workStarted();
    auto* ticket = new WorkTicket{std::move(fn), this};
    if (!DeviceRoads::current().addWork(&runWorkTicket, ticket, priority)) {
        delete ticket;
        workEnded();
        return false;
    }
    return true;
}

void DeviceInfo::runOnGui(std::function<void(DeviceInfo&)> fn)
{
    if (QThread::currentThread() == thread()) {
        fn(*this);
        return;
    }
    postToRecord(this, new DeviceCallEvent(std::move(fn)));
}

void DeviceInfo::refreshPages(bool finished)
{
    runOnGui([finished](DeviceInfo& d) { d.refreshPagesNow(finished); });
}

void DeviceInfo::refreshPagesNow(bool finished)
{
    if (searchPage)
        searchPage->updateTableView(this, finished, true);
    DeviceRowView* const pages[] = {
        upgradePage,        importExportPage, changePasswordPage, exportExcelPage,
        deviceInfoPage,     extranetSearchPage, streamConfigPage, osdConfigPage,
        recoveryPage,       initialPage,      rebootPage,         changeDevicePage,
        developerPage,      autoUpgradePage,
    };
    for (DeviceRowView* page : pages) {
        if (page)
            page->updateTableView(this, finished);
    }
}

void DeviceInfo::refreshPage(DeviceRowView* page, bool finished)
{
    if (page)
        page->updateTableView(this, finished);
}

void DeviceInfo::finishOperation(int value, bool finished)
{
    // A step the Stop cut short says nothing of the device: the Stop's status stands instead.
    if (!operationStop().interrupted())
        setOperationStatus(value);
    finishBlockingStep(finished);
}

void DeviceInfo::setStoppedStatus()
{
    if (batch::isBatchOperation(operationCode.load())) {
        // No step of the batch run follows; a device whose flash is written keeps the status
        // that says so.
        autoStopped = true;
        autoRunEnded = true;
        BatchRefindSearch::instance().leave(this);
        if (!autoFlashWritten)
            setOperationStatus(stopStatus_.load());
    } else {
        setOperationStatus(stopStatus_.load());
    }
}

// ---------------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------------

void DeviceInfo::setOperationStatus(int value)
{
    status = value;
    const int slot = pageSlotOfOperation(operationCode.load());
    if (slot > PAGE_CURRENT && slot < PAGE_COUNT)
        pageStatus[slot] = value;
}

// ---------------------------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------------------------

void DeviceInfo::doModifyIPWork(void* arg)
{
    if (DeviceInfo* record = recordOf(arg)) {
        record->operationCode = OP_MODIFY_IP;
        if (!record->endIfStopped())
            record->modifyDevice();
    }
}

void DeviceInfo::doUpgradeWork(void* arg) { loginFor(arg, OP_UPGRADE); }
void DeviceInfo::doModifyDeviceInfoWork(void* arg) { loginFor(arg, OP_MODIFY_DEVICE_INFO); }
void DeviceInfo::doLoadDefaultWork(void* arg) { loginFor(arg, OP_LOAD_DEFAULT); }
void DeviceInfo::doPtzRestoreWork(void* arg) { loginFor(arg, OP_PTZ_RESTORE); }
void DeviceInfo::doExportWork(void* arg) { loginFor(arg, OP_EXPORT); }
void DeviceInfo::doImportWork(void* arg) { loginFor(arg, OP_IMPORT); }
void DeviceInfo::doEnableNTPWork(void* arg) { loginFor(arg, OP_ENABLE_NTP); }
void DeviceInfo::doOnvifModifyIPWork(void* arg) { loginFor(arg, OP_ONVIF_MODIFY_IP); }
void DeviceInfo::doOnvifQueryIPWork(void* arg) { loginFor(arg, OP_ONVIF_QUERY_IP); }
void DeviceInfo::doQueryVersionNumWork(void* arg) { loginFor(arg, OP_QUERY_VERSION); }
void DeviceInfo::doMatchVersionNumWork(void* arg) { loginFor(arg, OP_MATCH_VERSION); }
void DeviceInfo::doModifyPasswordWork(void* arg) { loginFor(arg, OP_MODIFY_PASSWORD); }
void DeviceInfo::doQueryStreamWork(void* arg) { loginFor(arg, OP_QUERY_STREAM); }
void DeviceInfo::doSetStreamWork(void* arg) { loginFor(arg, OP_SET_STREAM); }
void DeviceInfo::doTimeCorrectionWork(void* arg) { loginFor(arg, OP_TIME_CORRECTION); }
void DeviceInfo::doOSDWork(void* arg) { loginFor(arg, OP_OSD_SET); }
void DeviceInfo::doQueryOSDWork(void* arg) { loginFor(arg, OP_OSD_QUERY); }
void DeviceInfo::doRebootDeviceWork(void* arg) { loginFor(arg, OP_REBOOT); }
void DeviceInfo::doInerRebootDeviceWork(void* arg) { loginFor(arg, OP_INNER_REBOOT); }
void DeviceInfo::doChangeDeviceWork(void* arg) { loginFor(arg, OP_CHANGE_DEVICE); }
void DeviceInfo::doDeveloperPageQueryWork(void* arg) { loginFor(arg, OP_DEVELOPER_QUERY); }
void DeviceInfo::doDeveloperPageSetWork(void* arg) { loginFor(arg, OP_DEVELOPER_SET); }

void DeviceInfo::doSaveMacWork(void* arg)
{
    DeviceInfo* record = recordOf(arg);
    if (!record)
        return;
    record->operationCode = OP_SAVE_MAC;
    record->setOperationStatus(22);
    record->runOnGui([](DeviceInfo& d) {
        if (d.searchPage)
            d.searchPage->updateTableView(&d, true, true);
    });
}

void DeviceInfo::doRecoveryDeviceWork(void* arg)
{
    DeviceInfo* record = recordOf(arg);
    if (record && record->defaultSelectionKind < 2)
        loginFor(arg, OP_RECOVERY);
}

void DeviceInfo::doCloudRecoveryDeviceWork(void* arg)
{
    DeviceInfo* record = recordOf(arg);
    if (record && record->defaultSelectionKind == 2)
        loginFor(arg, OP_RECOVERY);
}

void DeviceInfo::doInitialDevice(void* arg)
{
    if (DeviceInfo* record = recordOf(arg)) {
        record->operationCode = OP_INITIAL;
        record->startCheckDevice();
    }
}

void DeviceInfo::doAutoUpgradeWork(void* arg)
{
    DeviceInfo* record = recordOf(arg);
    if (!record)
        return;
    // The counters belong to the GUI thread's chain; the work item only resets them there.
    record->runOnGui([](DeviceInfo& d) {
        d.autoUpgradeCount = 0;
        d.autoLoginRetries = 0;
        d.autoDeviceFound = false;
        d.autoFlashWritten = false;
        d.autoRunEnded = false;
    });
    loginFor(arg, OP_AUTO_UPGRADE);
}

void DeviceInfo::doAutoUpgradeInitWork(void* arg)
{
    if (DeviceInfo* record = recordOf(arg)) {
        record->runOnGui([](DeviceInfo& d) {
            d.autoFlashWritten = false;
            d.autoRunEnded = false;
        });
        record->operationCode = OP_AUTO_UPGRADE_INIT;
        record->startCheckDevice();
    }
}

// ---------------------------------------------------------------------------------------------
// The dispatcher
// ---------------------------------------------------------------------------------------------

void DeviceInfo::customEvent(QEvent* event)
{
    acceptPosted();
    const int type = static_cast<int>(event->type());
    int value = 0;
    const int code = eventCode(event, &value);
    switch (type) {
    case DeviceCallEvent::kType:
        static_cast<DeviceCallEvent*>(event)->run(*this);
        break;
    case DeviceEventType::Connect: {
        // A transport may still report after its session ended (a refusal, then the close it
        // causes): such a late result must not overwrite the status the ending gave. A login
        // that follows (the reconnect after a reset) still counts.
        const auto* connect = dynamic_cast<QConnectEvent*>(event);
        const uint64_t session = connect ? connect->session() : QConnectEvent::kAnySession;
        const bool current = session != kNoDeviceSession &&
                             (session == QConnectEvent::kAnySession || session == currentSession());
        // The login has reported: a Stop from now on ends the operation, not the login.
        if (current)
            loginPending_ = false;
        if (current || code == 101)
            onConnectEvent(code);
        break;
    }
    case DeviceEventType::Upgrade:
        onUpgradeEvent(code, value);
        break;
    case DeviceEventType::MultiActivate:
        onMultiActivateEvent(code);
        break;
    case DeviceEventType::MultiUpdate:
        onMultiUpdateEvent(code);
        break;
    case DeviceEventType::AutoUpgrade:
        onAutoUpgradeEvent(code, value);
        break;
    case DeviceEventType::AutoUpgradeSearch:
        onAutoUpgradeSearchEvent(code);
        break;
    case DeviceEventType::AutoMultiActivate:
        onAutoMultiActivateEvent(code);
        break;
    default:
        QObject::customEvent(event);
        return;
    }
    releaseIfRetired();
}

namespace {

// The dispatcher's status for a failed login.
int connectFailureStatus(int code)
{
    switch (code) {
    case 3: return 1;
    case 104: return 3;
    case 103: return 2;
    case 112: return 3;
    case 113: return 24;
    case 125: return 22;
    default: return 1;
    }
}

}  // namespace

void DeviceInfo::onConnectEvent(int code)
{
    const int op = operationCode.load();
    // The re-find logs nothing in: a login result then takes the generic path (logout).
    if (batch::isBatchOperation(op) && op != OP_AUTO_UPGRADE_SEARCH) {
        if (code == 101 && !autoStopped)
            setOperationStatus(0);
        // Stopped while it logged in, before its flash was written: the machine keeps the status
        // the login left ("waiting"), so the row ends as the page's failure here.
        else if (code == 101 && operationStopped() && !autoFlashWritten)
            setOperationStatus(stopStatus_.load());
        applyBatchEvent(static_cast<int>(batch::Event::Connect), code, 0);
        return;
    }
    if (code == 101) {
        // Stopped while it logged in: the operation never starts.
        if (endIfStopped())
            return;
        setOperationStatus(0);
        onConnected();
        return;
    }
    setOperationStatus(connectFailureStatus(code));
    logoutDevice();
    refreshPagesNow(true);
}

void DeviceInfo::onConnected()
{
    // Operations that talk to the device synchronously run on the pool, and their end
    // (status, logout, refresh) comes back here; the rest start at once or are queued.
    auto blocking = [this](void (DeviceInfo::*op)()) {
        queueTask([op](DeviceInfo* d) { (d->*op)(); }, false);
    };
    switch (operationCode.load()) {
    case OP_MODIFY_IP:
        queueTask(
            [](DeviceInfo* d) {
                d->modifyDevice();
                d->finishBlockingStep(true);
            },
            false);
        break;
    case OP_UPGRADE:
        startUpgradeDevice();
        refreshPagesNow(false);
        break;
    case OP_MODIFY_DEVICE_INFO:
        blocking(&DeviceInfo::startModifyDeviceInfo);
        break;
    case OP_LOAD_DEFAULT:
        // Its end is announced with its result: an end announced now would carry status 0 to
        // the page's summary while the row later shows the device's answer.
        queueWork(&DeviceInfo::startLoadDefault, true);
        refreshPagesNow(false);
        break;
    case OP_PTZ_RESTORE:
        blocking(&DeviceInfo::startPtzRestore);
        break;
    case OP_EXPORT:
        // The transfer runs on the pool; the save dialog, the logout and the refresh follow on
        // this thread when it is done.
        startExportDevice();
        break;
    case OP_IMPORT:
        queueWork(&DeviceInfo::startImportDevice, true);
        refreshPagesNow(true);
        break;
    case OP_ENABLE_NTP:
        blocking(&DeviceInfo::startEnableNTP);
        break;
    case OP_ONVIF_MODIFY_IP:
        blocking(&DeviceInfo::startOnvifModifyDevice);
        break;
    case OP_ONVIF_QUERY_IP:
        blocking(&DeviceInfo::startOnvifQueryDevice);
        break;
    case OP_QUERY_VERSION:
    case OP_MATCH_VERSION:
        // A match compares what the device runs now: it reads the version first.
        blocking(&DeviceInfo::startQueryVersionNum);
        break;
    case OP_MODIFY_PASSWORD:
        queueWork(&DeviceInfo::startmodifyPassword, true);
        refreshPagesNow(false);
        break;
    case OP_QUERY_STREAM:
        queueWork(&DeviceInfo::startQueryStream, true);
        refreshPagesNow(false);
        break;
    case OP_SET_STREAM:
        queueWork(&DeviceInfo::startSetStream, false);
        refreshPagesNow(false);
        break;
    case OP_TIME_CORRECTION:
        queueWork(&DeviceInfo::startTimeCorrection, false);
        refreshPagesNow(false);
        break;
    case OP_OSD_SET:
        queueWork(&DeviceInfo::startOSDSet, false);
        refreshPagesNow(false);
        break;
    case OP_OSD_QUERY:
        queueWork(&DeviceInfo::startQueryOSD, false);
        refreshPagesNow(false);
        break;
    case OP_RECOVERY:
        queueWork(defaultSelectionKind == 2 ? &DeviceInfo::startCloudRecoveryDeviceWork
                                            : &DeviceInfo::startRecoveryDevice,
                  false);
        refreshPagesNow(false);
        break;
    case OP_INITIAL:
        queueWork(&DeviceInfo::startInitialDevice, false);
        refreshPagesNow(false);
        break;
    case OP_REBOOT:
    case OP_INNER_REBOOT:
        setOperationStatus(34);
        queueWork(operationCode.load() == OP_REBOOT ? &DeviceInfo::startRebootDevice
                                                    : &DeviceInfo::startInerRebootDevice,
                  false);
        refreshPagesNow(false);
        break;
    case OP_CHANGE_DEVICE:
        setOperationStatus(38);
        queueWork(&DeviceInfo::startChangeDevice, false);
        refreshPagesNow(false);
        break;
    case OP_DEVELOPER_QUERY:
        setOperationStatus(43);
        queueWork(&DeviceInfo::startDeveloperPageQuery, false);
        refreshPagesNow(false);
        break;
    case OP_DEVELOPER_SET:
        setOperationStatus(47);
        queueWork(&DeviceInfo::startDeveloperPageSet, false);
        refreshPagesNow(false);
        break;
    default:
        logoutDevice();
        refreshPagesNow(true);
        break;
    }
}

void DeviceInfo::onUpgradeEvent(int code, int value)
{
    // A report handled after the upgrade ended (sent before the transfer was stopped) changes
    // nothing; nor does progress once the run is stopped: its end follows.
    if (upgradeEnded_)
        return;
    if ((code == 394 || code == 764) && operationStopped())
        return;
    switch (code) {
    case 394:
        upgradePercent = value;
        setOperationStatus(12);
        refreshPage(upgradePage, false);
        return;
    case 764:
        setOperationStatus(15);
        refreshPage(upgradePage, false);
        return;
    case 390: setOperationStatus(7); break;
    case 391: setOperationStatus(8); break;
    case 392: setOperationStatus(10); break;
    // 393 from the SDK: an image it refused; on the web road: a file that could not be opened.
    case 393: setOperationStatus(useWebRoad() ? 11 : 81); break;
    case 395: setOperationStatus(13); break;
    case 396: setOperationStatus(14); break;
    case upgrade_code::kStoppedWithImage: setOperationStatus(kStatusStoppedWithImage); break;
    default: setOperationStatus(9); break;
    }
    upgradeEnded_ = true;
    stopUpgradeDevice();
    logoutDevice();
    refreshPage(upgradePage, true);
}

void DeviceInfo::stopMultiHandle(void*& handle, int (*stop)(void*))
{
    void* running = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        running = handle;
        handle = nullptr;
    }
    // The stop waits for the multicast thread; no lock of ours may be held meanwhile.
    if (running && stop)
        stop(running);
}

namespace {

// Activation result code to status; 11009 ("need auth") is handled by the callers.
int activationStatus(int code)
{
    if (code >= 11000 && code <= 11007)
        return code - 10943;
    switch (code) {
    case 11010: return 67;
    case 11011: return 68;
    case 11013: return 70;
    default: return 65;
    }
}

}  // namespace

void DeviceInfo::onMultiActivateEvent(int code)
{
    if (code == 11009) {
        setOperationStatus(66);
        refreshPage(initialPage, false);
        return;
    }
    setOperationStatus(activationStatus(code));
    stopMultiHandle(multiActivateHandle, DeviceRoads::current().stopMultiActivate);
    // The activation has ended: the record is free again (a later search may retire it).
    loginActive = false;
    refreshPage(initialPage, true);
}

void DeviceInfo::onMultiUpdateEvent(int code)
{
    stopMultiHandle(multiUpdateHandle, DeviceRoads::current().stopMultiUpdate);
    setOperationStatus(code >= 11000 && code <= 11012 ? code - 10943 : 65);
    if (searchPage)
        searchPage->updateTableView(this, true, true);
    refreshPage(deviceInfoPage, true);
}

void DeviceInfo::onAutoUpgradeEvent(int code, int value)
{
    applyBatchEvent(static_cast<int>(batch::Event::Upgrade), code, value);
}

void DeviceInfo::onAutoUpgradeSearchEvent(int code)
{
    applyBatchEvent(static_cast<int>(batch::Event::Refind), code, 0);
}

void DeviceInfo::onAutoMultiActivateEvent(int code)
{
    applyBatchEvent(static_cast<int>(batch::Event::Activate), code, 0);
}

void DeviceInfo::applyBatchEvent(int eventKind, int code, int value)
{
    const auto event = static_cast<batch::Event>(eventKind);
    batch::State state;
    state.operation = operationCode.load();
    state.loginRetries = autoLoginRetries;
    state.rounds = autoUpgradeCount;
    state.flashWritten = autoFlashWritten;
    state.stopped = autoStopped;
    state.ended = autoRunEnded;
    const batch::Step step = batch::transition(state, event, code, batch::timings());
    if (step.actions == 0 && step.status == batch::kKeepStatus) {
        // A late result of a step already left; an activation result still ends its call.
        if (event == batch::Event::Activate)
            stopMultiHandle(autoActivateHandle, DeviceRoads::current().stopMultiActivate);
        return;
    }
    if (event == batch::Event::Upgrade && code == 394)
        autoUpgradePercent = value;
    if (step.status == batch::kDispatcherStatus)
        setOperationStatus(connectFailureStatus(code));
    else if (step.status != batch::kKeepStatus)
        setOperationStatus(step.status);
    operationCode = step.next.operation;
    autoLoginRetries = step.next.loginRetries;
    autoUpgradeCount = step.next.rounds;
    autoFlashWritten = step.next.flashWritten;
    autoRunEnded = step.next.ended;

    if (step.has(batch::StopUpload))
        stopAutoUpgrade();
    if (step.has(batch::StopActivate))
        stopMultiHandle(autoActivateHandle, DeviceRoads::current().stopMultiActivate);
    if (step.has(batch::UseActivatePassword))
        password = Singleton<WZAppSetting>::instance()->alternatePassword;
    if (step.has(batch::QueueUpgradeStep))
        queueWork(&DeviceInfo::startAutoUpgrade, false);
    if (step.has(batch::QueueRestoreStep))
        queueWork(&DeviceInfo::startAutoUpgradeRecovery, false);
    if (step.has(batch::QueueInitStep))
        queueWork(&DeviceInfo::startAutoUpgradeInit, false);
    if (step.has(batch::StartWait))
        startAutoUpgradeSearchWorkTimer();
    if (step.has(batch::StartRound))
        startAutoUpgradeSearchWork();
    if (step.has(batch::Logout) && step.has(batch::Login)) {
        // The failed session is closed before the next one opens, or every retry would leak one.
        logoutDevice([](DeviceInfo& d) { d.loginDevice(); });
    } else if (step.has(batch::Logout)) {
        logoutDevice();
    } else if (step.has(batch::Login)) {
        loginDevice();
    }
    const bool connectEvent = event == batch::Event::Connect;
    if (step.has(batch::EndRun)) {
        BatchRefindSearch::instance().leave(this);
        if (connectEvent)
            refreshPagesNow(true);
        else
            refreshPage(autoUpgradePage, true);
    } else if (step.has(batch::Refresh)) {
        if (connectEvent)
            refreshPagesNow(false);
        else
            refreshPage(autoUpgradePage, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Short operations
// ---------------------------------------------------------------------------------------------

void DeviceInfo::startCheckDevice()
{
    // A device this tool has just activated is asked again: the row then shows its answer.
    if (searchRsp.firstLogin == 0 && !activatedByTool) {
        setOperationStatus(26);
        // Nothing follows for an activated device: the initialise page learns its end here.
        if (operationCode.load() == OP_INITIAL)
            refreshPages(true);
        return;
    }
    loginActive = true;
    setOperationStatus(30);
    postConnectResult(this, 101);
}

void DeviceInfo::startModifyDeviceInfo()
{
    if (onWebSession()) {
        status = writeIdentityOverWeb();
        finishBlockingStep(true);
        return;
    }
    // The ONVIF facade has no factory identity parameter.
    if (foundByOnvif) {
        status = kStatusNotOnThisRoad;
        finishBlockingStep(true);
        return;
    }
    const DeviceRoads& roads = DeviceRoads::current();
    QByteArray backup = keyBackupParam;
    if (backup.size() != 1032)
        backup = QByteArray(1032, '\0');
    JTNetSetParamParamEx identity{};
    identity.main_type = 216;
    identity.sub_type = 700;
    identity.body = backup.constData();
    identity.body_length = static_cast<uint32_t>(backup.size());
    // Both records are parameter blocks sized by their own first word, as the device reads them.
    identity.structured = 1;
    int result = 6;
    if (sdkAccepted(roads.setParamEx(currentConnection(), &identity))) {
        result = 5;
        const QString key = keyId.trimmed();
        const QString board = boardId.trimmed();
        if (!(key.isEmpty() && !board.isEmpty())) {
            uint8_t ids[32] = {};
            putLe32(ids, 32);
            bool isHex = false;
            const uint32_t keyValue = key.toUInt(&isHex, 16);
            putLe32(ids + 4, isHex ? keyValue : 0);
            const QByteArray boardUtf8 = board.toUtf8();
            std::memcpy(ids + 8, boardUtf8.constData(), std::min(boardUtf8.size(), 16));
            ids[24] = 0xFF;
            JTNetSetParamParamEx keyBoard{};
            keyBoard.main_type = 216;
            keyBoard.sub_type = 582;
            keyBoard.body = ids;
            keyBoard.body_length = sizeof(ids);
            keyBoard.structured = 1;
            result = sdkAccepted(roads.setParamEx(currentConnection(), &keyBoard)) ? 5 : 6;
        }
        runOnGui([key, board](DeviceInfo& d) {
            d.keyId = key;
            d.boardId = board;
        });
    }
    status = result;
    finishBlockingStep(true);
}

void DeviceInfo::startLoadDefault(void* arg)
{
    DeviceInfo* record = recordOf(arg);
    if (!record)
        return;
    // A web login restores every group the device's Reset/Range offers, network included.
    if (record->onWebSession()) {
        record->finishOperation(record->resetOverWeb(&DeviceInfo::batchResetData), true);
        return;
    }
    uint8_t body[24] = {};
    putLe32(body, sizeof(body));
    std::memset(body + 4, 1, 8);
    JTNetSetParamParam request{};
    request.param_type = 521;
    request.param = body;
    bool accepted = false;
    if (record->foundByOnvif) {
        // The ONVIF facade takes parameter 521 as the device's own factory default. The call holds
        // no lock: a Stop closes the connection under it.
        void* conn = record->currentConnection();
        accepted = DeviceRoads::current().onvifSetParam(&conn, &request) == 1;
    } else {
        accepted = sdkAccepted(DeviceRoads::current().setParam(record->currentConnection(), &request));
    }
    record->finishOperation(accepted ? 5 : 6, true);
}

void DeviceInfo::startPtzRestore()
{
    // The PTZ defaults have no web-API request, and the ONVIF facade's PTZ command of that
    // number goes to the home position: neither login has a road for them.
    if (onWebSession() || foundByOnvif) {
        status = kStatusNotOnThisRoad;
        finishBlockingStep(true);
        return;
    }
    uint8_t command[256] = {};
    const bool ok = sdkAccepted(DeviceRoads::current().ptzControl(currentConnection(), 100, command));
    status = ok ? 5 : 6;
    finishBlockingStep(true);
}

void DeviceInfo::startEnableNTP()
{
    // Neither the web API nor the ONVIF facade (its parameter 524 sets nothing) has a request for
    // the time-server switch.
    if (onWebSession() || foundByOnvif) {
        setOperationStatus(kStatusNotOnThisRoad);
        finishBlockingStep(true);
        return;
    }
    const DeviceRoads& roads = DeviceRoads::current();
    uint8_t ntp[292] = {};
    putLe32(ntp, sizeof(ntp));
    JTNetQueryParamParamEx query{};
    query.param_type = 524;
    query.dest = ntp;
    query.param_length = sizeof(ntp);
    // A refused query leaves the record zero-filled: it must never be sent back.
    bool ok = sdkAccepted(roads.queryParamEx(currentConnection(), &query));
    if (ok) {
        ntp[56] = 1;
        JTNetSetParamParam set{};
        set.param_type = 524;
        set.param = ntp;
        ok = sdkAccepted(roads.setParam(currentConnection(), &set));
    }
    setOperationStatus(ok ? 5 : 6);
    finishBlockingStep(true);
}

void DeviceInfo::startQueryVersionNum()
{
    // The web API has no request for the system information.
    if (onWebSession()) {
        setOperationStatus(kStatusNotOnThisRoad);
        finishBlockingStep(true);
        return;
    }
    CSysInfBase info{};
    info.StructSize = sizeof(info);
    const OperationStop run = operationStop();
    const bool ok = foundByOnvif ? querySystemInfoOverOnvif(&info) : querySystemInfo(&info);
    if (ok) {
        const QString version = fixedText(info.SoftwareVer);
        // A later run has started from an empty version: this answer is not its own.
        runOnGui([version, run](DeviceInfo& d) {
            if (d.operationStop().sameRun(run))
                d.queriedVersion = version;
        });
    }
    setOperationStatus(ok ? 20 : 21);
    finishBlockingStep(true);
}

bool DeviceInfo::querySystemInfo(CSysInfBase* info)
{
    JTNetQueryParamParamEx query{};
    query.param_type = 502;
    query.dest = info;
    query.param_length = sizeof(*info);
    return sdkAccepted(DeviceRoads::current().queryParamEx(currentConnection(), &query));
}

bool DeviceInfo::querySystemInfoOverOnvif(CSysInfBase* info)
{
    // The ONVIF facade answers this page through the single-record callback only.
    const DeviceRoads& roads = DeviceRoads::current();
    if (!roads.onvifQueryParam)
        return false;
    JTNetQueryParamParam query{};
    query.param_type = 502;
    query.param_length = sizeof(*info);
    query.param_callback = [](const void* block, void* user) {
        if (block)
            std::memcpy(user, block, sizeof(CSysInfBase));
    };
    query.user = info;
    void* conn = currentConnection();
    return roads.onvifQueryParam(&conn, &query) == 1;
}

void DeviceInfo::finishBlockingStep(bool finished)
{
    const bool cut = operationStop().interrupted();
    runOnGui([finished, cut](DeviceInfo& d) {
        if (cut)
            d.setStoppedStatus();
        d.logoutDevice();
        d.refreshPagesNow(finished);
    });
}

QString DeviceInfo::startMatchVersionNum() const
{
    if (queriedVersion.isEmpty() || expectedVersion.isEmpty())
        return QString();
    return LoadStringFromID(queriedVersion == expectedVersion ? 146 : 147);
}

void DeviceInfo::startAutoUpgradeSearchWork()
{
    BatchRefindSearch::instance().join(this);
}

void DeviceInfo::startAutoUpgradeSearchWorkTimer()
{
    delete autoUpgradeSearchTimer;
    autoUpgradeSearchTimer = new QTimer();
    autoUpgradeSearchTimer->setSingleShot(true);
    autoUpgradeSearchTimer->setInterval(batch::timings().firstRoundWaitMs);
    connect(autoUpgradeSearchTimer, &QTimer::timeout, this,
            &DeviceInfo::checkAutoUpgradeSearchTimeout, Qt::DirectConnection);
    autoUpgradeSearchTimer->moveToThread(thread());
    autoUpgradeSearchTimer->start();
}
