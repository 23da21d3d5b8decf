// The record of one device found by a search: its search reply, login data and transport, the
// parameters a page stores before it queues work, the operation in progress and one status per
// page. Operations are split over DeviceInfo*.cpp, one file per operation family.
//
// Threads. The record lives on the GUI thread, where its dispatcher (customEvent) runs. Work items
// run on the worker pool and read what the page stored before queueing; transport callbacks never
// touch the record: they post events, and the record applies their data on the GUI thread.
// Values that worker threads write while the GUI thread reads them are atomics (operation code,
// statuses, percentages, session flag); the transport handles are guarded by one lock, held
// across a start call and the store of its handle so that an early result never sees the handle
// missing.
//
// Lifetime. A record is owned by the device lists. A record still in use (queued work, an open
// session, a running multicast call or search) is not deleted when its list is replaced: it is
// retired and deletes itself on the GUI thread once it is idle.
#pragma once

#include "DeviceRoads.h"
#include "DeviceRowView.h"
#include "OperationStop.h"

#include <QByteArray>
#include <QDateTime>
#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class QJsonObject;
class QTimer;
class httpRequest;
namespace batch {
struct BatchTimings;
}
struct WebApiTarget;
struct CSysInfBase;
struct OsdValues;
struct WebReply;

// The web API's HTTP logout of one session, copied out of the record so a worker can send it.
struct HttpLogout {
    QByteArray url;
    QByteArray host;
    QByteArray cookie;
    QByteArray token;
    bool https = false;
    // True when the request was sent.
    bool send() const;
};

// The session of results reported while a record is logged out: no login has it.
constexpr uint64_t kNoDeviceSession = UINT64_MAX;

class DeviceInfo : public QObject {
    Q_OBJECT
public:
    // The status slot a page's table shows (argument of getStatus). 0 is the current status.
    enum PAGE_TYPE {
        PAGE_CURRENT = 0,
        PAGE_CHANGE_DEVICE = 1,
        PAGE_CHANGE_PASSWORD = 2,
        PAGE_EXPORT_EXCEL = 3,
        PAGE_EXTRANET_SEARCH = 4,
        PAGE_IMPORT_EXPORT = 5,
        PAGE_INITIAL = 6,
        PAGE_OSD = 7,
        PAGE_REBOOT = 8,
        PAGE_RECOVERY = 9,
        PAGE_SEARCH = 10,
        PAGE_STREAM = 11,
        PAGE_UPGRADE = 12,
        PAGE_AUTO_UPGRADE = 13,
        PAGE_COUNT = 14,
    };

    // The record's current operation.
    enum Operation {
        OP_MODIFY_IP = 0,
        OP_UPGRADE = 1,
        OP_MODIFY_DEVICE_INFO = 2,
        OP_LOAD_DEFAULT = 3,
        OP_PTZ_RESTORE = 4,
        OP_EXPORT = 5,
        OP_IMPORT = 6,
        OP_ENABLE_NTP = 7,
        OP_ONVIF_MODIFY_IP = 8,
        OP_ONVIF_QUERY_IP = 9,
        OP_QUERY_VERSION = 10,
        OP_MATCH_VERSION = 11,
        OP_SAVE_MAC = 12,
        OP_MODIFY_PASSWORD = 13,
        OP_QUERY_STREAM = 14,
        OP_SET_STREAM = 15,
        OP_TIME_CORRECTION = 16,
        OP_OSD_SET = 17,
        OP_OSD_QUERY = 18,
        OP_RECOVERY = 19,
        OP_INITIAL = 20,
        OP_REBOOT = 21,
        OP_INNER_REBOOT = 22,
        OP_CHANGE_DEVICE = 23,
        OP_DEVELOPER_QUERY = 24,
        OP_DEVELOPER_SET = 25,
        OP_AUTO_UPGRADE = 26,
        OP_AUTO_UPGRADE_SEARCH = 27,
        OP_UNUSED = 28,
        OP_AUTO_UPGRADE_RECOVERY = 29,
        OP_AUTO_UPGRADE_INIT = 30,
    };

    // Catalogue text number of a status value; -1 when the value has no text.
    static int statusTextId(int status);
    // Catalogue text of a network mode (0 DHCP, 1 PPPoE, 2 static, 3 3G, 4 Wi-Fi; others unknown).
    static int networkModeTextId(int mode);
    // The page slot an operation writes besides the current status; -1 for none.
    static int pageSlotOfOperation(int operation);
    // The road test every operation repeats: true for the JSON-API / multicast road.
    static bool useWebRoad();
    // The name and type change goes over the web API (some editions send it there on either
    // protocol setting).
    static bool changeDeviceOverWeb();
    // Status of an operation the road of the login cannot carry ("not available").
    static constexpr int kStatusNotOnThisRoad = 80;
    // Status of an upgrade stopped after the whole image had left: the device has it, its outcome
    // is not known.
    static constexpr int kStatusStoppedWithImage = 84;

    explicit DeviceInfo(QObject* parent = nullptr);
    ~DeviceInfo() override;

    // ---- Record (DeviceInfo.cpp) ----
    void updateDeviceInfo(const SearchDevRsp* reply, bool foundByOnvif);
    QString getStatus(int pageType) const;
    void updateUserAndPassword(const QString& user, const QString& pwd, const QString& text1,
                               const QString& text2, const QString& frameRate,
                               const QString& encode, const QString& resolution, int streamIdx,
                               int bitrateIdx, int bitrateValue, int customBitrate);
    void updateDefaultSelection(bool f0, bool f1, bool f2, bool f3, bool f4, bool f5, bool f6,
                                bool f7, bool f8, bool f9, bool f10);
    void updateDefaultSelection(bool f0, bool f1, bool f2, bool f3, bool f4, bool f5, bool f6,
                                bool f7, bool f8);
    void updateDefaultSelection(int cloudType);
    void updateTimecorrection(const QDateTime& dateTime);
    void updateOSDParam(int nameX, int nameY, int dateX, int dateY, const QString& channelName);
    void updateSearchIPInfo(const QString& ip, unsigned short mediaPort, unsigned short webPort,
                            const QString& gateway, const QString& mask, unsigned int netMode);
    void updateSearchIPInfo(const QString& ip, unsigned short mediaPort, unsigned short webPort,
                            const QString& gateway, const QString& mask, unsigned int netMode,
                            const QString& dns1, const QString& dns2);
    void updateUserPwdNameAndType(const QString& user, const QString& pwd, const QString& name,
                                  const QString& type);
    void updateActivateInfo(const QString& ipcPassword, bool sync);

    // ---- Accessors ----
    QString getDevP2PID() const;
    QString getNetworkModeString() const;
    QString getSysDate() const;
    bool getFirstLoginStatus() const;
    int getChannelNum() const;
    Qt::CheckState getHttpsCheckState() const { return httpsCheckState; }
    void updateKeyIDAndBoardID(const QString& key, const QString& board);
    // The factory identity record of parameter 700 (1,032 bytes; a shorter input is zero-filled).
    void updateKeyBackupParam(const void* record, size_t size);

    // ---- Login and logout (DeviceInfoLogin.cpp) ----
    void loginDevice();
    // Closes whatever the login opened. The record lets go of the session at once; the transport
    // calls (connection stop, JSON-API logout and destroy, HTTP logout) run in that order on the
    // pool, and `then`, when given, runs on the GUI thread after them.
    void logoutDevice(std::function<void(DeviceInfo&)> then = nullptr);
    int nativeHttpLogout();
    // The web API's HTTP logout of this session; none off the web road or without a usable address.
    std::optional<HttpLogout> httpLogoutRequest() const;
    QByteArray webLoginJson() const;
    static void connectionCallbackFun(uint32_t code, void* user);
    // The login whose results the record takes: a new one at every login and logout, so a result
    // of a session already ended (refused, failed or logged out) finds the record moved on.
    uint64_t currentSession() const { return sessionOpen_ ? session_.load() : kNoDeviceSession; }
    static void alarmRptCallbackFun(uint16_t type, void* data, uint32_t length, void* user);
    static void httpConnectionCallbackFunc(const char* json, void* user);
    static void httpAlarmCallbackFunc(const char* name, const char* json, void* user);
    void httpAlarmCallback(const char* name, const char* json);

    // ---- Dispatcher, status, work items (DeviceInfoDispatch.cpp) ----
    void setOperationStatus(int status);
    static void doModifyIPWork(void* arg);
    static void doUpgradeWork(void* arg);
    static void doModifyDeviceInfoWork(void* arg);
    static void doLoadDefaultWork(void* arg);
    static void doPtzRestoreWork(void* arg);
    static void doExportWork(void* arg);
    static void doImportWork(void* arg);
    static void doEnableNTPWork(void* arg);
    static void doOnvifModifyIPWork(void* arg);
    static void doOnvifQueryIPWork(void* arg);
    static void doQueryVersionNumWork(void* arg);
    static void doMatchVersionNumWork(void* arg);
    static void doSaveMacWork(void* arg);
    static void doModifyPasswordWork(void* arg);
    static void doQueryStreamWork(void* arg);
    static void doSetStreamWork(void* arg);
    static void doTimeCorrectionWork(void* arg);
    static void doOSDWork(void* arg);
    static void doQueryOSDWork(void* arg);
    static void doRecoveryDeviceWork(void* arg);
    static void doCloudRecoveryDeviceWork(void* arg);
    static void doInitialDevice(void* arg);
    static void doRebootDeviceWork(void* arg);
    static void doInerRebootDeviceWork(void* arg);
    static void doChangeDeviceWork(void* arg);
    static void doDeveloperPageQueryWork(void* arg);
    static void doDeveloperPageSetWork(void* arg);
    static void doAutoUpgradeWork(void* arg);
    static void doAutoUpgradeInitWork(void* arg);

    // Queues a work item for this record; the record counts as in use until the item has run.
    // Pages queue their work through this rather than EventLoop::addWork directly.
    void queueWork(WorkFn fn, bool priority);

    void startCheckDevice();
    void startModifyDeviceInfo();
    static void startLoadDefault(void* arg);
    void startPtzRestore();
    void startEnableNTP();
    void startQueryVersionNum();
    // The system information page (502) on the private road and on the ONVIF facade.
    bool querySystemInfo(CSysInfBase* info);
    bool querySystemInfoOverOnvif(CSysInfBase* info);
    QString startMatchVersionNum() const;
    void startAutoUpgradeSearchWork();
    void startAutoUpgradeSearchWorkTimer();

    // Asks every page whose pointer is set to redraw this record's row. Any thread: from a
    // worker the request is handed to the GUI thread.
    void refreshPages(bool finished);
    // Runs fn on the record's (GUI) thread; at once when already there.
    void runOnGui(std::function<void(DeviceInfo&)> fn);

    // ---- Network modify (DeviceInfoNetwork.cpp) ----
    void modifyDevice();
    void startOnvifModifyDevice();
    void startOnvifQueryDevice();
    // The broadcast-modify record of the device SDK, from the stored values; false when an
    // address text does not parse (nothing may go out as 0.0.0.0).
    bool buildBroadcastModifyRecord(JTNetNewDevInfoEx& out) const;
    // The request text of the multicast update.
    QByteArray buildMultiUpdateRequest() const;

    // ---- Multicast results (DeviceInfoMulticast.cpp) ----
    static void multiActivateCallbackFunc(const char* json, void* user);
    static void autoMultiActivateCallbackFunc(const char* json, void* user);
    static void multiUpdateCallbackFunc(const char* json, void* user);
    // The result code of one result object, by kind; the record's device id and status decide.
    enum class MultiKind { Activate, AutoActivate, Update };
    static int multiResultCode(MultiKind kind, const QByteArray& ownDevId, int currentStatus,
                               const char* json, bool* parsed);

    // ---- Operations of later families (one source file each) ----
    void startUpgradeDevice();                                     // DeviceInfoUpgrade.cpp
    void stopUpgradeDevice();
    // Stops a running upgrade on either road, after the run's Stop (stopOperationRun, which has cut
    // its upload already); the device then ends with 390 (upgrade failed), or, when the whole image
    // had left before the Stop, with upgrade_code::kStoppedWithImage.
    void cancelUpgrade();
    static void upgradeCallback(uint32_t code, uintptr_t value, void* user);
    // The upgrade variant the login response asks for: 7 when capability bit 8 of the word at
    // byte 556 is set, else 3.
    static int upgradeVariant(const uint8_t* loginResponse, size_t size);
    // The body of the web road's token request (key step done): proof, file name, size and the
    // first 1,024 bytes of the file.
    static std::string upgradeTokenBody(const std::string& cipher, int seq, const QString& fileName,
                                        const QByteArray& image);
    void startExportDevice();                                      // DeviceInfoExport.cpp
    static void startImportDevice(void* arg);
    static void exportBackupCallback(const void* data, uint32_t length, void* user);
    static void startmodifyPassword(void* arg);                    // DeviceInfoPassword.cpp
    // 79 when the new password (activatePassword) meets the device's rules, else the reason's
    // text number (250 to 258, 202 when the rules could not be read). Worker thread only.
    int checkAccountRules();
    static void startQueryStream(void* arg);                       // DeviceInfoStream.cpp
    static void startSetStream(void* arg);
    static void startTimeCorrection(void* arg);
    static void startOSDSet(void* arg);                            // DeviceInfoOsd.cpp
    static void startQueryOSD(void* arg);
    // The channel display as the device holds it, into the record (applied on the GUI thread).
    void showOsdValues(const OsdValues& values);
    static void startRecoveryDevice(void* arg);                    // DeviceInfoRecovery.cpp
    static void startCloudRecoveryDeviceWork(void* arg);
    bool startCheckCloudRange();
    bool startCheckRange();
    // Reset/Range, the key step, then Reset/Set with the groups `groupsFor` picks from those the
    // device offers: status 5 or 6, 26 without a range, 25 when the key step failed. Worker
    // thread only.
    int resetOverWeb(const std::function<QJsonObject(const std::array<bool, 11>&)>& groupsFor);
    static void startRebootDevice(void* arg);                      // DeviceInfoReboot.cpp
    static void startInerRebootDevice(void* arg);
    static void startInitialDevice(void* arg);                     // DeviceInfoInitial.cpp
    static void startChangeDevice(void* arg);                      // DeviceInfoChange.cpp
    // The factory identity over the web API: the name and type it can carry, else status 80.
    int writeIdentityOverWeb();
    static void startDeveloperPageQuery(void* arg);
    static void startDeveloperPageSet(void* arg);
    static void startAutoUpgrade(void* arg);                       // DeviceInfoAutoUpgrade.cpp
    static void startAutoUpgradeRecovery(void* arg);
    static void startAutoUpgradeInit(void* arg);
    void stopAutoUpgrade();
    static void autoUpgradeCallbackFunc(uint32_t code, uintptr_t value, void* user);
    // The upgrade step on either road; batchRun reports as 1024 instead of 1001.
    void startFirmwareUpgrade(bool batchRun);
    // Stop pressed on the batch page: the running step is stopped and the device ends with the
    // status its next result gives; no further step (no reset) starts.
    void cancelAutoUpgrade();
    // The groups a Reset/Range answer offers (order of resetRangeFlags); none when it is not JSON
    // with a "data" object.
    static std::optional<std::array<bool, 11>> parseResetRange(const std::string& body);
    // Every offered group restored, network with its parameters: the "data" groups (without the
    // proof) of the batch reset and of load defaults.
    static QJsonObject batchResetData(const std::array<bool, 11>& offered);
    // The batch activation request of one device; `password` as DevicePassword::newBytes gives it.
    static QByteArray batchActivateRequest(const QByteArray& devId, const QByteArray& devKey, const QByteArray& password,
                                           const batch::BatchTimings& t);

    // ---- Web API key exchange and protections (DeviceInfoWebApi.cpp) ----
    // Address, port, scheme and session of this record's web-API requests.
    WebApiTarget webApiTarget() const;
    // The secondary authentication of the login password under a base64 salt: false (out
    // emptied) when the salt or the count is refused.
    bool pbkdf2Encode(const std::string& salt, std::string& out, int iterations) const;
    // Seals activatePassword for the device key text (without its marker): 0, or -1 when refused.
    int accessString(const std::string& deviceKey, std::string& ownKey, std::string& cipher) const;
    static std::string base64Encode(const char* bytes, int length);
    // Empty for a null or invalid text.
    static std::string base64Decode(const char* text, int length);

    // ---- Stop of the running operation (DeviceInfo.cpp) ----
    // A page's run starts on the record: a Stop of an earlier run no longer applies. GUI thread.
    void beginOperationRun();
    // Stop: no step of the current run sends anything more. An upload is cut first, on either road,
    // before any lock or wait (its connection reset: nothing more of the image reaches the device,
    // not even what the kernel held unsent); a web request under way
    // is cut at once and later ones fail as cancelled; the login's transport is told before this
    // returns, so no probe, poll, keep-alive or request of it begins afterwards. The transport is
    // then closed off this thread, so a device-SDK step waiting on the device wakes and later ones
    // find no connection; the record stays in use until that close has ended. A step not yet
    // begun, or cut short, ends the device with `status` instead of its own outcome. A login still
    // under way, on any road, is given up at once: a session it already opened gets its logout and
    // the device ends with `status` now. GUI thread.
    void stopOperationRun(int status);
    // The Stop of many records' runs at once (a page's Stop): as stopOperationRun for each; every
    // upload of them is reset in one sweep first, every transport is told before any is closed,
    // and they close side by side.
    static void stopOperationRuns(const QList<DeviceInfo*>& records, int status);
    // The current run's Stop, for steps and requests made on other threads.
    OperationStop operationStop() const;
    bool operationStopped() const { return operationStop().stopped(); }
    // When the current run was stopped: the device ends with the Stop's status, whatever the
    // login opened is closed, and true comes back. Any thread.
    bool endIfStopped();
    // The private protocol's (or ONVIF's) connection a step sends its next request on; none once
    // the run is stopped. Read before each request, never kept across one.
    void* currentConnection() const;

    // ---- Lifetime ----
    // True while queued work, an open session, a multicast call, a search or an upload may still
    // reach the record.
    bool inUse() const;
    // Called by the device lists instead of delete: deletes now when idle, else once idle.
    void retire();
    bool isRetired() const { return retired_; }
    // Posts ev to the record when it still exists; the event is dropped otherwise. Safe from any
    // thread and for a record that has been deleted.
    static bool postToRecord(void* user, QEvent* ev);

    // ---- Data: search reply ----
    SearchDevRsp searchRsp;
    QString ipv6Address;
    bool foundByOnvif = false;
    // The address text is an IPv4 literal. It comes from the device: when it is not one, no
    // network road (login, logout) uses it and a login ends with status 2.
    bool addressValid = false;
    // Checks the address field and notes the result; after every change of the field.
    void checkAddress();

    // ---- Login ----
    QString userName;
    QString password;
    std::atomic<bool> loginActive{false};
    QByteArray webCookie;
    QByteArray webToken;
    bool webHttps = false;
    int webDeviceType = 0;

    // Transport handles; read and written under sessionLock.
    mutable std::mutex sessionLock;
    void* connection = nullptr;
    void* apiDevice = nullptr;
    void* multiActivateHandle = nullptr;
    void* multiUpdateHandle = nullptr;
    void* autoActivateHandle = nullptr;
    void* autoSearchHandle = nullptr;
    // Also read without the lock, by a Stop's first sweep (stale handles are refused).
    std::atomic<void*> upgradeHandle{nullptr};

    // ---- New network parameters ----
    QString newIp;
    unsigned short newMediaPort = 0;
    unsigned short newWebPort = 0;
    QString newGateway;
    QString newMask;
    QString newDns1;
    QString newDns2;
    int newNetMode = 2;
    int32_t webApiNewWebPort = 0;

    // ---- Operation parameters ----
    QString activatePassword;   // first further text: new password, first password
    QString confirmPassword;
    int streamIndex = 0;
    QString streamResolutionText;
    QString chosenResolution;
    QString streamFrameRateText;
    int chosenFrameRate = 0;
    QString streamEncodeText;
    int encodeTypeIndex = 0;
    int bitrate = 0;
    int customBitrate = 0;
    int bitrateIndex = 0;
    QDateTime timeToSet;
    QString osdName;
    int osdNameX = 0;
    int osdNameY = 0;
    int osdDateX = 0;
    int osdDateY = 0;
    int defaultSelectionKind = 0;
    std::array<bool, 11> defaultGroupFlags{};
    std::array<bool, 9> defaultGroupFlags2{};
    std::array<bool, 11> resetRangeFlags{};
    int cloudResetType = 0;
    QStringList factoryTypeItems;
    QByteArray newDeviceName;
    QByteArray newDeviceType;
    QByteArray connIpcPassword;  // the bytes every road sends (DevicePassword)
    bool ipcPasswordKept = true;
    bool syncIpcPassword = false;
    // The record shows the device activated because an activation of this tool said so, not
    // because the device's search reply did: an initialisation asks the device again. Until the
    // next search reply.
    std::atomic<bool> activatedByTool{false};
    QString keyId;
    QString boardId;
    QByteArray keyBackupParam;  // 1,032 bytes, parameter 700
    QString telnetSwitch;
    QString exportDiskSwitch;
    QString queriedVersion;     // the device's firmware version (version query)
    QString expectedVersion;    // the firmware file's version (upgrade page)
    QString upgradeFilePath;
    QString importFilePath;     // the parameter file an import sends
    bool paramRawText = true;   // the parameter text travels as it is (false: base64 on the web road)

    // ---- Operation state ----
    std::atomic<int> operationCode{-1};
    std::atomic<int> status{-1};
    std::array<std::atomic<int>, PAGE_COUNT> pageStatus;
    std::atomic<int> upgradePercent{-1};
    std::atomic<int> autoUpgradePercent{0};
    int autoUpgradeCount = 0;   // batch-search rounds
    int autoLoginRetries = 0;
    bool autoDeviceFound = false;
    bool autoFlashWritten = false;  // the batch run's device reported its flash written (391)
    std::atomic<bool> autoStopped{false};  // the batch run was stopped (steps read it on the pool)
    bool autoRunEnded = false;      // the device's batch run is over: late results are dropped
    QTimer* autoUpgradeSearchTimer = nullptr;
    httpRequest* uploadThread = nullptr;

    // ---- Query results ----
    QByteArray userParamHead;
    QVector<QByteArray> userRecords;
    QString streamResolution;
    QString streamFrameRate;
    QString streamEncodeType;
    int32_t streamBitrate = 0;
    QString streamBitrateMode;  // the web query's "bitrate_mode", sent back by a sub/mobile set
    int streamQueriedIndex = -1; // the stream the query values above belong to; -1: none queried
    QString osdChannelName;
    QString osdNamePosition;
    QString osdDatePosition;

    // ---- Table state, one per table model type 0..14 ----
    Qt::CheckState searchCheckState = Qt::Unchecked;
    Qt::CheckState upgradeCheckState = Qt::Unchecked;
    Qt::CheckState deviceInfoCheckState = Qt::Unchecked;
    Qt::CheckState importExportCheckState = Qt::Unchecked;
    Qt::CheckState changePasswordCheckState = Qt::Unchecked;
    Qt::CheckState exportExcelCheckState = Qt::Unchecked;
    Qt::CheckState extranetSearchCheckState = Qt::Unchecked;
    Qt::CheckState streamConfigCheckState = Qt::Unchecked;
    Qt::CheckState osdConfigCheckState = Qt::Unchecked;
    Qt::CheckState recoveryCheckState = Qt::Unchecked;
    Qt::CheckState initialCheckState = Qt::Unchecked;
    Qt::CheckState rebootCheckState = Qt::Unchecked;
    Qt::CheckState changeDeviceCheckState = Qt::Unchecked;
    Qt::CheckState developerCheckState = Qt::Unchecked;
    Qt::CheckState autoUpgradeCheckState = Qt::Unchecked;
    Qt::CheckState httpsCheckState = Qt::Unchecked;
    QModelIndex searchIndex;
    QModelIndex upgradeIndex;
    QModelIndex deviceInfoIndex;
    QModelIndex importExportIndex;
    QModelIndex changePasswordIndex;
    QModelIndex exportExcelIndex;
    QModelIndex extranetSearchIndex;
    QModelIndex streamConfigIndex;
    QModelIndex osdConfigIndex;
    QModelIndex recoveryIndex;
    QModelIndex initialIndex;
    QModelIndex rebootIndex;
    QModelIndex changeDeviceIndex;
    QModelIndex developerIndex;
    QModelIndex autoUpgradeIndex;

    // ---- Pages told about results; set by a page before it queues work, never owned ----
    SearchRowView* searchPage = nullptr;
    DeviceRowView* upgradePage = nullptr;
    DeviceRowView* importExportPage = nullptr;
    DeviceRowView* changePasswordPage = nullptr;
    DeviceRowView* exportExcelPage = nullptr;
    DeviceRowView* deviceInfoPage = nullptr;
    DeviceRowView* extranetSearchPage = nullptr;
    DeviceRowView* streamConfigPage = nullptr;
    DeviceRowView* osdConfigPage = nullptr;
    DeviceRowView* recoveryPage = nullptr;
    DeviceRowView* initialPage = nullptr;
    DeviceRowView* rebootPage = nullptr;
    DeviceRowView* changeDevicePage = nullptr;
    DeviceRowView* developerPage = nullptr;
    DeviceRowView* autoUpgradePage = nullptr;

public slots:
    void checkUpgradeResult(bool ok);
    void checkAutoUpgradeResult(bool ok);
    void checkAutoUpgradeSearchTimeout();

protected:
    void customEvent(QEvent* event) override;

private:
    // Dispatcher parts (DeviceInfoDispatch.cpp).
    void onConnectEvent(int code);
    // Posts a connection result of the current session to a live record.
    static void postConnectResult(void* user, int code);
    // A new session at every login (open) and logout (closed); results reported while no session
    // is open belong to none.
    void beginSession(bool open)
    {
        sessionOpen_ = open;
        const uint64_t session = session_.fetch_add(1) + 1;
        if (open)
            loginSession_ = session;
    }
    void onConnected();
    void onUpgradeEvent(int code, int value);
    void onMultiActivateEvent(int code);
    void onMultiUpdateEvent(int code);
    void onAutoUpgradeEvent(int code, int value);
    void onAutoUpgradeSearchEvent(int code);
    void onAutoMultiActivateEvent(int code);
    // Applies one batch event through the transition function (BatchUpgradeMachine.h).
    void applyBatchEvent(int eventKind, int code, int value);
    void refreshPagesNow(bool finished);
    void refreshPage(DeviceRowView* page, bool finished);
    // Queues a step of this record's operation (a closure) on the pool.
    // False when the pool refused it (the step then never runs).
    bool queueTask(std::function<void(DeviceInfo*)> fn, bool priority);
    // The end of a step that ran on the pool: logout and refresh, on the GUI thread. A step the
    // Stop cut short ends with the Stop's status (setStoppedStatus).
    void finishBlockingStep(bool finished);
    // The stopped run's status for the device (GUI thread): the Stop's, but a batch run's device
    // whose flash is written keeps the status that says so.
    void setStoppedStatus();
    // True when the login takes the JSON device API, which opens no private-protocol connection:
    // on the web road, and for an operation whose requests go over the web API, so that they
    // carry this login's session.
    bool onWebSession() const
    {
        return !foundByOnvif && (useWebRoad() || (operationCode.load() == OP_CHANGE_DEVICE && changeDeviceOverWeb()));
    }
    // A name and a type (each only when not empty) written with the web API's factory set.
    WebReply postFactoryNameAndType(const QByteArray& name, const QByteArray& type) const;
    // The end of an operation on a worker thread: status, refresh of the pages, logout.
    void finishOperation(int status, bool finished);
    // Stops and clears one multicast handle (GUI thread).
    void stopMultiHandle(void*& handle, int (*stop)(void*));

    // Login parts (DeviceInfoLogin.cpp).
    void httpConnectionCallback(const char* json);
    // The run was stopped while its login was under way (or before it began): the device ends
    // with the Stop's status, the login's transport is closed and no step of the run follows.
    void abandonLogin();

    // Multicast parts (DeviceInfoMulticast.cpp).
    static void postMultiResult(MultiKind kind, const char* json, void* user);

    // Lifetime.
    void releaseIfRetired();
    static void acceptPosted();
    void workStarted() { pendingWork_.fetch_add(1); }
    void workEnded();
    // A transport close the Stop ran off the GUI thread has ended (GUI thread).
    void closeEnded();
    static void runWorkTicket(void* ticket);

public:
    // Frees a work item queued through `queueWork` without running it, for a pool that discards
    // what it has not run. The record must still exist.
    static void dropWorkTicket(void* ticket);

private:
    std::atomic<int> pendingWork_{0};
    std::atomic<int> pendingCloses_{0};
    // The run's Stop cut its private-road upload (the handle taken): the run still ends, and
    // whether the whole image had left before the cut (GUI thread).
    bool transferCutByStop_ = false;
    bool imageOutAtStop_ = false;
    // The single upgrade has reported its end: a late report changes nothing (GUI thread).
    bool upgradeEnded_ = false;
    std::atomic<uint64_t> session_{1};
    std::atomic<bool> sessionOpen_{false};
    OperationStop operationStop_;        // under sessionLock
    std::atomic<int> stopStatus_{9};     // the status a run stopped before its step ends with
    // A login was started and has not reported yet; set under sessionLock.
    std::atomic<bool> loginPending_{false};
    // The stopped run has ended its device (once per run).
    std::atomic<bool> stopEnded_{false};
    // The session the last login opened: a step may close the session to results (an accepted
    // reboot) while its login still waits for its logout.
    std::atomic<uint64_t> loginSession_{0};
    // The login whose answer gave webCookie and webToken (GUI thread).
    uint64_t webSessionOf_ = 0;
    bool retired_ = false;

    friend class DeviceInfoTestAccess;
};

// Results of the user page's device-SDK query (DeviceInfoWebApi.cpp): one record per call, copied
// into the record given as `user` (a DeviceInfo): the head (48 bytes) and the items (272). The
// stream and OSD queries read their entries into a buffer of their own (DeviceInfoStream.cpp,
// DeviceInfoOsd.cpp), so the record holds no list of them.
void userParamHeadCallback(const void* record, void* user);
void userParamItemCallback(const void* record, void* user);
