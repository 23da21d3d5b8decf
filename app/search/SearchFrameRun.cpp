// The search run: method choice, results into device records, duplicates, the end of a search
// with its sort and hand-over, and the refresh of every other page.
#include "SearchFrame.h"

#include "AutoUpgrade.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeveloperPage.h"
#include "DeviceInfo.h"
#include "DeviceInfoFrame.h"
#include "DeviceInfoMng.h"
#include "FixedField.h"
#include "ExportExcel.h"
#include "ImportExportFrame.h"
#include "InitialDevice.h"
#include "MultiSearchReply.h"
#include "OSDConfig.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "SearchMethods.h"
#include "Singleton.h"
#include "StreamConfigFrame.h"
#include "TableViewSortProxy.h"
#include "ToolBarFrame.h"
#include "UpgradeFrame.h"
#include "WZAppSetting.h"
#include "hl/handle_table.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr int kLanguageChanged = 1005;
constexpr int kProtocolChanged = 1017;
constexpr int kAutoRefresh = 1019;
// Text of the notice for a search method whose module is not there yet.
constexpr int kMethodUnavailableText = 395;

// Callbacks of the search components carry one of these as a number from the handle table; a page
// that is gone, or a search that a newer one replaced, finds nothing there instead of a stale
// pointer. A token goes when its search can report no more: at the stop of the multicast and
// ONVIF searches, at the end of an SDK search (which has no stop).
struct SearchToken {
    SearchFrame* page;
    int generation;
    bool onvif;  // the ONVIF search was selected when the search started
    bool sdk;    // an SDK search reports through it
};

hl::handle_table<SearchToken>& tokens()
{
    return hl::handle_table<SearchToken>::instance();
}

}  // namespace

size_t SearchFrame::liveSearchTokens()
{
    return tokens().size();
}

// The page's token bookkeeping (GUI thread, except where noted).
struct SearchTokenOps {
    static void* newToken(SearchFrame* page, bool onvif, bool sdk)
    {
        void* token = tokens().add(std::make_shared<SearchToken>(SearchToken{page, ++page->searchGeneration, onvif, sdk}));
        page->searchTokens.push_back(token);
        return token;
    }

    // GUI thread. Drops the page's tokens that match; callbacks still holding one find nothing.
    template <typename Pred>
    static void dropTokens(SearchFrame* page, Pred drop)
    {
        auto& out = page->searchTokens;
        out.erase(std::remove_if(out.begin(), out.end(), [&](void* token) {
                      std::shared_ptr<SearchToken> t = tokens().find(token);
                      if (t && !drop(*t))
                          return false;
                      tokens().take(token);
                      return true;
                  }),
                  out.end());
    }

    // The end of a search reaches the page on its thread, and only while no newer search replaced it.
    // Called under the table's lock, which keeps the page alive.
    static void postSearchEnd(void* handle, const SearchToken& token)
    {
        const int generation = token.generation;
        const bool sdk = token.sdk;
        SearchFrame* page = token.page;
        QMetaObject::invokeMethod(page, [page, generation, sdk, handle] {
            if (sdk) {
                tokens().take(handle);
                dropTokens(page, [](const SearchToken&) { return false; });  // forget the dropped one
            }
            if (generation == page->searchGeneration)
                page->onSearchEnded();
        }, Qt::QueuedConnection);
    }
};

SearchFrame::~SearchFrame()
{
    stopSearches();
    SearchTokenOps::dropTokens(this, [](const SearchToken&) { return true; });
    releasePending();
    Singleton<WZAppSetting>::instance()->PopWindowObject(this);
}

// Records of a search that was never handed over belong to nobody else.
void SearchFrame::releasePending()
{
    QList<DeviceInfo*> pending;
    {
        QMutexLocker lock(&listLock);
        pending.swap(pendingList);
        pendingKeys.clear();
    }
    for (DeviceInfo* record : pending)
        record->retire();
}

void SearchFrame::stopSearches()
{
    SearchMethods& methods = SearchMethods::current();
    if (onvifSearchHandle)
        methods.stopOnvif(&onvifSearchHandle);
    for (void** h : {&multiSearchHandle, &multiSearchHandle2}) {
        if (*h) {
            methods.stopMulti(*h);
            *h = nullptr;
        }
    }
    // Stopped searches report no more; an SDK search keeps its token until its own end.
    SearchTokenOps::dropTokens(this, [](const SearchToken& t) { return !t.sdk; });
}

void SearchFrame::SetUpgradeAndDeviceInfoFrame(UpgradeFrame* upgrade, DeviceInfoFrame* deviceInfo,
                                               ImportExportFrame* importExport, ChangePassword* changePassword,
                                               ExportExcel* exportExcel, StreamConfigFrame* streamConfig,
                                               OSDConfig* osd, RecoveryDevice* recovery, InitialDevice* initial,
                                               RebootDevice* reboot, ChangeDevice* changeDevice,
                                               DeveloperPage* developer, AutoUpgrade* autoUpgrade)
{
    upgradeFrame = upgrade;
    deviceInfoFrame = deviceInfo;
    importExportFrame = importExport;
    changePasswordFrame = changePassword;
    exportExcelFrame = exportExcel;
    streamConfigFrame = streamConfig;
    osdConfigFrame = osd;
    recoveryFrame = recovery;
    initialFrame = initial;
    rebootFrame = reboot;
    changeDeviceFrame = changeDevice;
    developerFrame = developer;
    autoUpgradeFrame = autoUpgrade;
}

void SearchFrame::clearDeviceInfo()
{
    normalModel->clearDeviceInfo();
    onvifModel->clearDeviceInfo();
    QList<DeviceInfo*> empty;
    releasePending();
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(empty);
}

void SearchFrame::SearchOnLineDevice()
{
    if (toolBar)
        toolBar->setWidgetEnable(false);
    clearDeviceInfo();
    showOrHideBottomFrame(false);

    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const int ed = settings->edition;
    const bool onvif = onvifSearchSelected();
    stopSearches();
    const bool sdkRoad = !onvif && !(ed == 22 || ed == 47 || settings->currentProtocol == 0);
    void* token = SearchTokenOps::newToken(this, onvif, sdkRoad);
    searching = true;
    bool started = false;

    if (onvif) {
        JTNetSearchDevParam param{};
        param.callback = &SearchFrame::JTNetSearchDevCallbackFun;
        param.user = token;
        param.oemType = MultiSearchReply::oemType(ed);
        onvifSearchHandle = SearchMethods::current().startOnvif(&param);
        started = onvifSearchHandle != nullptr;
    } else if (!sdkRoad) {
        const QByteArray request = MultiSearchReply::searchRequest(ed, false);
        multiSearchHandle = SearchMethods::current().startMulti(request.constData(), &SearchFrame::MultiSearchDeviceCallbackFun, token);
        if (ed == 42) {
            const QByteArray plain = MultiSearchReply::searchRequest(ed, true);
            multiSearchHandle2 = SearchMethods::current().startMulti(plain.constData(), &SearchFrame::MultiSearchDeviceCallbackFun, token);
        }
        started = multiSearchHandle != nullptr;
        if (!started && multiSearchHandle2) {
            // Only the plain search runs: its end alone completes the search.
            firstSearchEnded = true;
            started = true;
        }
    } else {
        JTNetSearchDevParam param{};
        param.callback = &SearchFrame::JTNetSearchDevCallbackFun;
        param.user = token;
        param.oemType = MultiSearchReply::oemType(ed);
        started = SearchMethods::current().startSdk(&param);
    }
    refreshTimer.start(1000);
    if (!started) {
        // Nothing will report an end: finish now, with an empty table and the tool bar back.
        tokens().take(token);
        SearchTokenOps::dropTokens(this, [](const SearchToken&) { return false; });
        notice(this, LoadStringFromID(kMethodUnavailableText));
        firstSearchEnded = false;
        QMetaObject::invokeMethod(this, "onSearchEnded", Qt::QueuedConnection);
        return;
    }
    watchdog.start(searchWatchdogMs);
}

void SearchFrame::OnRefreshTimeOut()
{
    refreshTimer.stop();
}

// Hands a search component's result (null: the end) to the page of a search still running;
// the token table keeps the page alive meanwhile.
template <typename Result, typename ToRecord>
static void deliverResult(void* user, const Result* result, ToRecord toRecord)
{
    // Under the table's lock: the page cannot drop the token (and go) meanwhile.
    tokens().visit(user, [&](const SearchToken& token) {
        if (!result) {
            SearchTokenOps::postSearchEnd(user, token);
            return;
        }
        SearchDevRsp rsp;
        std::memset(&rsp, 0, sizeof rsp);
        if (toRecord(result, &rsp))
            token.page->addDeviceInfo(&rsp, token.onvif);
    });
}

void SearchFrame::JTNetSearchDevCallbackFun(const SearchDevRsp* rsp, void* user)
{
    // The SDK and ONVIF searches fill only the wire part; the rest of the record reads as zero.
    deliverResult(user, rsp, [](const SearchDevRsp* in, SearchDevRsp* out) {
        std::memcpy(out, in, JTNET_SEARCH_RSP_WIRE_SIZE);
        return true;
    });
}

void SearchFrame::MultiSearchDeviceCallbackFun(const char* json, void* user)
{
    deliverResult(user, json, [](const char* in, SearchDevRsp* out) {
        if (MultiSearchReply::parse(in, out))
            return true;
        // One bad result is dropped; the search goes on to its real end.
        qWarning() << "search: result is not a JSON object, dropped";
        return false;
    });
}

void SearchFrame::addDeviceInfo(const SearchDevRsp* rsp, bool onvif)
{
    if (!rsp) {
        QMetaObject::invokeMethod(this, "onSearchEnded", Qt::QueuedConnection);
        return;
    }
    auto* record = new DeviceInfo(nullptr);
    record->updateDeviceInfo(rsp, onvif);
    // One record per address and MAC: a device answers once per socket and search.
    const SearchDevRsp& r = record->searchRsp;
    QByteArray key(r.ip, static_cast<int>(strnlen(r.ip, sizeof r.ip)));
    key.append('\0').append(r.mac, static_cast<int>(strnlen(r.mac, sizeof r.mac)));
    QMutexLocker lock(&listLock);
    if (pendingKeys.contains(key)) {
        lock.unlock();
        delete record;
        return;
    }
    pendingKeys.insert(key);
    record->moveToThread(QCoreApplication::instance()->thread());
    pendingList.append(record);
}

void SearchFrame::onSearchEnded()
{
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    if (settings->edition == 42 && !firstSearchEnded && settings->currentProtocol != 1 && !onvifSearchSelected()
        && multiSearchHandle && multiSearchHandle2) {
        firstSearchEnded = true;
        return;
    }
    refreshDeviceInfo();
    firstSearchEnded = false;
}

void SearchFrame::onSearchWatchdog()
{
    if (!searching)
        return;
    qWarning() << "search: no end reported in time, ending the search";
    stopSearches();
    ++searchGeneration;  // results and ends of the stopped search no longer count
    refreshDeviceInfo();
    firstSearchEnded = false;
}

void SearchFrame::refreshDeviceInfo()
{
    watchdog.stop();
    searching = false;
    {
        QMutexLocker lock(&listLock);
        std::sort(pendingList.begin(), pendingList.end(), [](DeviceInfo* a, DeviceInfo* b) {
            return compareIPAddress(fieldText(a->searchRsp.ip), fieldText(b->searchRsp.ip));
        });
        // Handed over: from here the device lists own these records.
        QList<DeviceInfo*> sorted;
        sorted.swap(pendingList);
        pendingKeys.clear();
        Singleton<DeviceInfoMng>::instance()->addDeviceInfo(sorted);
        currentModel->updateDeviceInfo(sorted);
    }
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(SearchFinishedEvent)));
}

void SearchFrame::refreshPages()
{
    if (upgradeFrame)
        upgradeFrame->updateTableViewAll();
    if (deviceInfoFrame)
        deviceInfoFrame->OnSearchDeviceDone();
    if (importExportFrame)
        importExportFrame->updateTableViewAll();
    if (changePasswordFrame)
        changePasswordFrame->updateTableViewAll();
    if (exportExcelFrame)
        exportExcelFrame->updateTableViewAll();
    if (streamConfigFrame)
        streamConfigFrame->updateTableViewAll();
    if (osdConfigFrame)
        osdConfigFrame->updateTableViewAll();
    if (recoveryFrame)
        recoveryFrame->updateTableViewAll();
    if (initialFrame)
        initialFrame->updateTableViewAll();
    if (rebootFrame)
        rebootFrame->updateTableViewAll();
    if (changeDeviceFrame)
        changeDeviceFrame->updateTableViewAll();
    if (developerFrame)
        developerFrame->updateTableViewAll();
    if (autoUpgradeFrame)
        autoUpgradeFrame->updateTableViewAll();
}

void SearchFrame::customEvent(QEvent* event)
{
    switch (static_cast<int>(event->type())) {
    case SearchFinishedEvent:
        if (toolBar)
            toolBar->setWidgetEnable(true);
        refreshPages();
        normalModel->updateTableViewCheckState(Qt::Checked);
        normalModel->updateTableViewCheckState(Qt::Unchecked);
        normalModel->updateTableViewHttpsCheckState(Qt::Checked);
        normalModel->updateTableViewHttpsCheckState(Qt::Unchecked);
        emit searchFinished();
        break;
    case WorkListEmptyEvent:
        enableWidget(true);
        break;
    case kLanguageChanged:
    case kProtocolChanged:
        InitText();
        break;
    case kAutoRefresh:
        SearchOnLineDevice();
        break;
    default:
        break;
    }
}

void SearchFrame::OnProtocolTypeChangedResponce(int index)
{
    stackedWidget->setCurrentIndex(index);
    if (index == 0) {
        currentView = m_pNormalView;
        currentModel = normalModel;
        m_pBtnQuery->hide();
    } else {
        currentView = m_pOnvifView;
        currentModel = onvifModel;
        const int ed = Singleton<WZAppSetting>::instance()->edition;
        std::vector<int> hidden = {2, 4, 6, 7, 8, 9, 11, 12};
        if (ed == 20 || ed == 42)
            hidden = {2, 3, 5, 7, 8, 9, 10, 12, 13};
        else if (ed == 34 || ed == 53)
            hidden = {3, 8, 9, 10, 11, 12, 13};
        else if (ed == 38)
            hidden = {2, 7, 8, 9, 10, 11, 12, 13};
        for (int c : hidden)
            m_pOnvifView->setColumnHidden(c, true);
        m_pBtnQuery->show();
    }
    SearchOnLineDevice();
}
