#pragma once

#include <vector>

#include "DeviceRowView.h"
#include "JTNet.h"
#include "MacListFile.h"

#include <QFrame>
#include <QList>
#include <QModelIndex>
#include <QMutex>
#include <QSet>
#include <QTimer>

#include <functional>

class AutoUpgrade;
class ChangeDevice;
class ChangePassword;
class CheckBoxTableModel;
class CheckBoxTableView;
class DeveloperPage;
class DeviceInfo;
class DeviceInfoFrame;
class ExportExcel;
class ImportExportFrame;
class InitialDevice;
class LineEdit;
class MacListWriter;
class OSDConfig;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class RebootDevice;
class RecoveryDevice;
class StreamConfigFrame;
class ToolBarFrame;
class UpgradeFrame;

// Page 0 of the main window: the devices found on the LAN in one of two stacked tables (private
// protocol and multicast, or ONVIF), and below them the login and network fields that modify IP
// sends to the current or the checked devices.
class SearchFrame : public QFrame, public SearchRowView {
    Q_OBJECT
public:
    enum EventType {
        SearchFinishedEvent = 1002,
        WorkListEmptyEvent = 1003,
    };

    explicit SearchFrame(QWidget* parent = nullptr);
    ~SearchFrame() override;

    // Controls.
    void enableWidget(bool enable);
    void showOrHideBottomFrame(bool show);
    void InitText();

    // Search run.
    void SearchOnLineDevice();
    void clearDeviceInfo();
    // A result of the running search (null: its end); foundByOnvif selects the ONVIF transport.
    void addDeviceInfo(const SearchDevRsp* rsp, bool foundByOnvif = false);
    void refreshDeviceInfo();
    void OnProtocolTypeChangedResponce(int index);
    void SetUpgradeAndDeviceInfoFrame(UpgradeFrame* upgrade, DeviceInfoFrame* deviceInfo,
                                      ImportExportFrame* importExport, ChangePassword* changePassword,
                                      ExportExcel* exportExcel, StreamConfigFrame* streamConfig, OSDConfig* osd,
                                      RecoveryDevice* recovery, InitialDevice* initial, RebootDevice* reboot,
                                      ChangeDevice* changeDevice, DeveloperPage* developer, AutoUpgrade* autoUpgrade);
    static void JTNetSearchDevCallbackFun(const SearchDevRsp* rsp, void* user);
    static void MultiSearchDeviceCallbackFun(const char* json, void* user);

    // Work list, accessors and filter.
    void updateTableView(DeviceInfo* record, bool finished, bool done) override;
    DeviceInfo* GetCurrentSelDevice();
    void GetUserAndPassword(QString& user, QString& password);
    void setFilterCol(int column);
    void setFilterString(const QString& text);

    // A search that reports no end within this time is ended by the page (the components give
    // their end after a few seconds; one that never does must not leave the tool bar disabled).
    static int searchWatchdogMs;
    // Shows a short notice to the user over the page (a message box unless replaced, as tests do).
    static std::function<void(QWidget* page, const QString&)> notice;
    // Search tokens still out, over every page (callbacks of a search reach the page through one).
    static size_t liveSearchTokens();

    ToolBarFrame* toolBar = nullptr;
    // Adds the modified devices' addresses to the MAC list; its result ends in a notice when the
    // list was left unwritten.
    MacListWriter* macListWriter = nullptr;

    // Widgets and state, read by the main window's double click and by tests.
    CheckBoxTableModel* normalModel = nullptr;
    CheckBoxTableModel* onvifModel = nullptr;
    CheckBoxTableView* currentView = nullptr;
    CheckBoxTableModel* currentModel = nullptr;
    CheckBoxTableView* m_pNormalView = nullptr;
    CheckBoxTableView* m_pOnvifView = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    QFrame* SearchFrameBottom = nullptr;
    QGroupBox* m_pGroupUserInfo = nullptr;
    QGroupBox* m_pGroupDevInfo = nullptr;
    QLabel* m_pLabelUserName = nullptr;
    LineEdit* m_pEditUserName = nullptr;
    QLabel* m_pLabelPassword = nullptr;
    LineEdit* m_pEditPassword = nullptr;
    QLabel* m_pLabelNetWorkMode = nullptr;
    QComboBox* m_pComNetMode = nullptr;
    QLabel* m_pLableIP = nullptr;
    QLineEdit* m_pEditIP = nullptr;
    QLabel* m_pLabelMediaPort = nullptr;
    QLineEdit* m_pEditPort = nullptr;
    QLabel* m_pLabelWebPort = nullptr;
    QLineEdit* m_pEditWebPort = nullptr;
    QLabel* m_pLabelGateway = nullptr;
    QLineEdit* m_pEditGateway = nullptr;
    QLabel* m_pLabelNetMask = nullptr;
    QLineEdit* m_pEditNetMask = nullptr;
    QLabel* m_pLabelDNS1 = nullptr;
    QLineEdit* m_pEditDNS1 = nullptr;
    QLabel* m_pLabelDNS2 = nullptr;
    QLineEdit* m_pEditDNS2 = nullptr;
    QPushButton* m_pBtnActivate = nullptr;
    QPushButton* m_pBtnQuery = nullptr;
    QPushButton* m_pBtnModify = nullptr;

    bool isBottomShown() const { return bottomShown; }
    bool isMultiSelect() const { return multiSelect; }
    int getBottomLayoutMode() const { return bottomLayoutMode; }
    QList<DeviceInfo*> workListCopy();

signals:
    void SearchFrameDoubleClick();
    // The search has ended and every page has been refreshed (after event 1002).
    void searchFinished();

public slots:
    // The end of the running search, on the page's thread (queued by the components' callbacks).
    void onSearchEnded();

    void onClickTableView(const QModelIndex& index);
    void onHeadCheckChanged(Qt::CheckState state);
    void OnBtnModifyClicked();
    void OnNetModeChanged(int index);
    void OnDoubleClickTableView(const QModelIndex& index);
    void OnRefreshTimeOut();
    void on_m_pBtnQuery_clicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void customEvent(QEvent* event) override;

private slots:
    void onSearchWatchdog();

private:
    friend struct SearchTokenOps;
    void buildForm();
    void CreateWidget();
    void CreateLayout();
    void CreateConnection();
    void ShowOneRowBottomFrame();
    void ShowTwoRowBottomFrame();
    void takeFieldsOutOfLayouts();
    bool onvifSearchSelected() const;
    void fillFieldsFromRecord(DeviceInfo* record, bool setMode);
    void openWebPage(DeviceInfo* record);
    void stopSearches();
    void releasePending();
    void refreshPages();
    // Replaces the work list: the checked devices in start-address mode, else the current row.
    QList<DeviceInfo*> chooseWorkDevices();
    void markWorking(const QList<DeviceInfo*>& devices);
    void refreshRow(DeviceInfo* record);
    void macListWritten(MacListFile::Result result, const QString& file);

    bool bottomShown = true;
    bool multiSelect = false;
    QMutex listLock;
    QList<DeviceInfo*> workList;
    QList<DeviceInfo*> pendingList;
    QSet<QByteArray> pendingKeys;  // address and MAC of each pending record
    int bottomLayoutMode = 2;
    QVBoxLayout* m_pHBoxLayout = nullptr;
    QHBoxLayout* userRowLayout = nullptr;
    QHBoxLayout* devRowLayout = nullptr;
    QGridLayout* userGridLayout = nullptr;
    QGridLayout* devGridLayout = nullptr;
    QTimer refreshTimer;
    QTimer watchdog;
    void* multiSearchHandle = nullptr;
    void* multiSearchHandle2 = nullptr;
    void* onvifSearchHandle = nullptr;
    bool firstSearchEnded = false;
    bool searching = false;
    // The search whose end still counts, and the tokens this page has handed out (GUI thread).
    int searchGeneration = 0;
    std::vector<void*> searchTokens;

    UpgradeFrame* upgradeFrame = nullptr;
    DeviceInfoFrame* deviceInfoFrame = nullptr;
    ImportExportFrame* importExportFrame = nullptr;
    ChangePassword* changePasswordFrame = nullptr;
    ExportExcel* exportExcelFrame = nullptr;
    StreamConfigFrame* streamConfigFrame = nullptr;
    OSDConfig* osdConfigFrame = nullptr;
    RecoveryDevice* recoveryFrame = nullptr;
    InitialDevice* initialFrame = nullptr;
    RebootDevice* rebootFrame = nullptr;
    ChangeDevice* changeDeviceFrame = nullptr;
    DeveloperPage* developerFrame = nullptr;
    AutoUpgrade* autoUpgradeFrame = nullptr;
};
