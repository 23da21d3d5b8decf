// Every page of editions 5, 13, 23, 33 and 40 on both roads, and of editions 43 and 44 (whose
// search asks for their makers' ids only) on the multicast road, against the very bed `make run`
// starts (scripts/run-tool-devices.txt), clicked through as a user would: the tool's real main
// window with its shipped config.xml (edition changed) and texts, the road picked in the title
// bar's protocol menu, a search, then each page the tool bar shows: rows checked, fields typed, the
// page's buttons pressed, its dialogs answered; each run is followed to its end and its rows,
// summary and the devices' state afterwards are checked against what the device list promises.
//
// One bed for the program: its threads (worker pool, device SDK, ONVIF) start inside it; each case
// starts the devices afresh.
#include "AppTestSupport.h"
#include "MainWindowFixture.h"
#include "RepeatedSearch.h"
#include "RunBedArgs.h"

#include "AutoUpgrade.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxTableView.h"
#include "Default.h"
#include "DefaultSelection.h"
#include "DeviceConfig.h"
#include "DeviceInfoFrame.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "ExportExcel.h"
#include "ExtranetsearchFrame.h"
#include "FactoryIdentity.h"
#include "FixedField.h"
#include "HoverButton.h"
#include "HoverDialog.h"
#include "ImportExportFrame.h"
#include "InitialDevice.h"
#include "JTNet.h"
#include "JTOnvif.h"
#include "LineEdit.h"
#include "LoginFrame.h"
#include "MainFrame.h"
#include "NetBed.h"
#include "OSDConfig.h"
#include "PageDialogs.h"
#include "Reboot.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "SearchFrame.h"
#include "Selector.h"
#include "StreamConfigFrame.h"
#include "TitleBarFrame.h"
#include "ToolBarFrame.h"
#include "UpgradeFrame.h"
#include "User.h"
#include "WZDevice.h"
#include "maintenance/DefaultChoices.h"
#include "maintenance/FirmwareFiles.h"
#include "table/PaintedCells.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

namespace walk_through {

using jttest::eventually;

// Deadlines: generous, the machine runs other builds beside the walk.
constexpr int kSearchMs = 60000;
constexpr int kRunMs = 240000;
// The statuses of a network change that went through (device SDK, multicast).
const QList<int> kNetworkChanged = {5, 57};

// ---- The bed, once per program ----

class Bed {
public:
    static Bed& get()
    {
        static Bed bed;
        return bed;
    }
    bool ok() const { return bed_ && bed_->ok(); }
    std::string why() const { return why_; }
    netbed::NetBed& net() { return *bed_; }

private:
    Bed()
    {
        if (!netbed::NetBed::available(&why_))
            return;
        bed_ = std::make_unique<netbed::NetBed>();
        if (!bed_->ok()) {
            why_ = bed_->error();
            return;
        }
        // Every thread the tool starts from here on lives inside the bed.
        inTool_ = std::make_unique<netbed::NsGuard>(bed_->enterTool());
    }
    std::string why_;
    std::unique_ptr<netbed::NetBed> bed_;
    std::unique_ptr<netbed::NsGuard> inTool_;
};

// What the device list promises for each device, read from its arguments.
class DeviceList {
public:
    explicit DeviceList(const std::vector<std::string>& args)
    {
        count = std::stoi(runbed::valueOf(args, "--devices"));
        password = QString::fromStdString(runbed::valueOf(args, "--password"));
        devsim::Selector::parse(runbed::valueOf(args, "--activated-devices"), &activated_);
        devsim::Selector::parse(runbed::settingOf(args, "webapi.slow"), &slow_);
        // "<path>:<kind>[:<arg>][@<selector>]", several separated by ';'.
        std::string faults = runbed::settingOf(args, "webapi.fault");
        for (size_t at = 0; at <= faults.size();) {
            const size_t end = std::min(faults.find(';', at), faults.size());
            const std::string one = faults.substr(at, end - at);
            const size_t sel = one.find('@');
            devsim::Selector who = devsim::Selector::all();
            if (sel != std::string::npos)
                devsim::Selector::parse(one.substr(sel + 1), &who);
            if (one.find("/SystemUpgrade/") != std::string::npos)
                upgradeRefused_ = who;
            at = end + 1;
        }
    }
    bool activatedAtStart(int i) const { return activated_.contains(static_cast<uint32_t>(i)); }
    bool slow(int i) const { return slow_.contains(static_cast<uint32_t>(i)); }
    bool refusesWebUpgrade(int i) const { return upgradeRefused_.contains(static_cast<uint32_t>(i)); }
    int count = 0;
    QString password;

private:
    devsim::Selector activated_, slow_, upgradeRefused_;
};

// Dialogs the pages open outside their seam: recorded and closed, so the walk never hangs on one.
class StrayDialogs : public QObject {
public:
    StrayDialogs()
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                QStringList texts;
                for (QLabel* l : w->findChildren<QLabel*>())
                    if (!l->text().isEmpty())
                        texts << l->text();
                shown << texts.join(" | ");
                if (auto* d = qobject_cast<QDialog*>(w))
                    d->reject();
                else
                    w->close();
            }
        });
        timer_.start(100);
    }
    QStringList shown;

private:
    QTimer timer_;
};

// ---- Rows ----

enum class Expect { Success, Failure };

struct Row {
    int device;  // index in the device list
    DeviceInfo* record;
};

// The status a page's slot shows (slot 0: the record's current status).
int statusOf(const DeviceInfo* r, int slot)
{
    return slot > DeviceInfo::PAGE_CURRENT && slot < DeviceInfo::PAGE_COUNT ? r->pageStatus[slot].load() : r->status.load();
}

std::string describe(const DeviceInfo* r)
{
    return fixedText(r->searchRsp.ip).toStdString() + " (" + fixedText(r->searchRsp.deviceName).toStdString() + ")";
}

// ---- The walk ----

struct WalkCase {
    int edition;
    int road;  // 0 the multicast/web-API road, 1 the device SDK's private road
};

std::string caseName(const ::testing::TestParamInfo<WalkCase>& info)
{
    return "Edition" + std::to_string(info.param.edition) + (info.param.road == 0 ? "WebRoad" : "PrivateRoad");
}

class Walk : public AppFixture, public ::testing::WithParamInterface<WalkCase> {
protected:
    static void SetUpTestSuite()
    {
        if (!Bed::get().ok())
            return;
        jttest::registerTypes();
        JTNetInit();
        JTNetSetEncription(1);
        JTOnvifInit();
        RURarizIetSearchTimeout(2, 2, 2);
        EventLoop::getLoop()->startLoop();
    }
    static void TearDownTestSuite()
    {
        if (!Bed::get().ok())
            return;
        EventLoop::getLoop()->stopLoop();
        EventLoop::getLoop()->waitForWorkers(60000);
        JTNetRelease();
        JTOnvifRelease();
    }

    void SetUp() override
    {
        if (!Bed::get().ok())
            GTEST_SKIP() << Bed::get().why();
        args_ = runbed::arguments();
        ASSERT_FALSE(args_.empty());
        list_ = std::make_unique<DeviceList>(args_);
        log_ = ::testing::TempDir() + "walk-devsim-" + std::to_string(getpid()) + ".log";
        devsim_ = Bed::get().net().startDevsim(args_, std::chrono::seconds(60), log_);
        ASSERT_GT(devsim_.pid(), 0);
        for (int i = 0; i < list_->count; ++i)
            activated_.push_back(list_->activatedAtStart(i));

        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir(temp_.path()).mkpath("INIT"));
        qputenv("TEMP", temp_.path().toLocal8Bit());
        loadShippedConfig(GetParam().edition);
        ASSERT_EQ(setting()->edition, GetParam().edition);
        QFile qss(QStringLiteral(":/qss/Resource/JTDeviceTool.qss"));
        if (qss.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));

        previousDialogs_ = PageDialogs::install(&dialogs_);
        previousNotice_ = SearchFrame::notice;
        SearchFrame::notice = [this](QWidget*, const QString& text) { notices_ << text; };
        RecoveryDevice::setDialogRunner([this](DefaultSelection& d) { answerSelection(d); });
    }

    void TearDown() override
    {
        std::cout << "walk of edition " << GetParam().edition << " road " << GetParam().road << ":\n  "
                  << journal_.join("\n  ").toStdString() << std::endl;
        if (window_) {
            // Whatever still runs ends before the records and the window go.
            eventually([] { return allIdle(); }, 60000);
            window_.reset();
        }
        RecoveryDevice::setDialogRunner(nullptr);
        if (previousDialogs_)
            PageDialogs::install(previousDialogs_);
        if (previousNotice_)
            SearchFrame::notice = previousNotice_;
        qApp->setStyleSheet(QString());
        devsim_.stop();
        AppFixture::TearDown();
        if (HasFailure())
            std::cout << "devsim's log: " << log_ << std::endl;
        else
            std::remove(log_.c_str());
    }

    static bool allIdle()
    {
        for (DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
            if (d->inUse())
                return false;
        return true;
    }

    ToolBarFrame* bar() const { return window_->toolBar(); }
    SearchFrame* searchPage() const { return static_cast<SearchFrame*>(window_->page(MainFrame::PageSearch)); }
    template <typename Page>
    Page* page(int index) const
    {
        return static_cast<Page*>(window_->page(index));
    }

    // ---- Searching ----

    // Starts the window (its first search runs while it is built) and waits for that search.
    void openWindow()
    {
        window_ = std::make_unique<MainFrame>();
        QSignalSpy done(searchPage(), &SearchFrame::searchFinished);
        window_->show();
        ASSERT_TRUE(done.count() > 0 || done.wait(kSearchMs)) << "the first search never ended";
    }

    // The road as a user picks it: the protocol menu of the title bar.
    void pickRoad(int road)
    {
        const QVector<int> offered = setting()->protocols;
        const int item = offered.indexOf(road);
        ASSERT_GE(item, 0) << "edition " << setting()->edition << " does not offer road " << road;
        QAction* action = window_->titleBar()->protocolItems().value(item);
        ASSERT_NE(action, nullptr);
        action->trigger();
        ASSERT_EQ(setting()->currentProtocol, road);
        QApplication::processEvents();
    }

    // Presses the tool bar's Search button until a search finds every device of the list; the
    // device records by their index in the device list.
    void search()
    {
        bool ended = true;
        const auto once = [&] {
            QSignalSpy done(searchPage(), &SearchFrame::searchFinished);
            QTest::mouseClick(bar()->pageButton(ToolBarFrame::BtnSearch), Qt::LeftButton);
            ended = done.count() > 0 || done.wait(kSearchMs);
            if (ended)
                mapRecords();
            return ended;
        };
        const bool found = jttest::searchUntil(once, [this] { return everyDeviceFound(); });
        ASSERT_TRUE(ended) << "the search never ended";
        ASSERT_TRUE(found) << records_.size() << " of " << list_->count << " found";
    }

    // Maps the found records to the device list by MAC (the first search fixes each device's
    // index by its address, devsim's devices counting up from the first).
    void mapRecords()
    {
        const QList<DeviceInfo*>& lan = Singleton<DeviceInfoMng>::instance()->lanList;
        if (macIndex_.isEmpty()) {
            const quint32 base = QHostAddress(QString::fromLatin1(netbed::NetBed::deviceBase())).toIPv4Address();
            for (DeviceInfo* d : lan) {
                const quint32 ip = QHostAddress(fixedText(d->searchRsp.ip)).toIPv4Address();
                macIndex_.insert(fixedText(d->searchRsp.mac).toLower(), static_cast<int>(ip - base));
            }
        }
        records_.clear();
        for (DeviceInfo* d : lan) {
            const int i = macIndex_.value(fixedText(d->searchRsp.mac).toLower(), -1);
            if (i >= 0)
                records_[i] = d;
        }
    }

    DeviceInfo* record(int device) const { return records_.value(device, nullptr); }
    int deviceOf(const DeviceInfo* r) const
    {
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (it.value() == r)
                return it.key();
        return -1;
    }
    bool everyDeviceFound() const { return records_.size() == list_->count; }

    // ---- Pages ----

    // Shows a page as the user does: its tool-bar button.
    void open(int button, int index)
    {
        QPushButton* b = bar()->pageButton(button);
        ASSERT_TRUE(b->isVisibleTo(bar()));
        ASSERT_TRUE(b->isEnabled()) << ToolBarFrame::buttonName(button);
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_EQ(window_->pageStack()->currentIndex(), index) << ToolBarFrame::buttonName(button);
    }

    // Checks the rows of the given devices (all with the header box when every row is wanted).
    void checkRows(OperationPageFrame* p, const QList<int>& devices)
    {
        p->model()->updateTableViewCheckState(Qt::Unchecked);
        p->model()->updateTableHeadCheckState();
        QAbstractItemModel* proxy = p->tableView()->model();
        if (devices.size() == proxy->rowCount()) {
            jttest::pressHeaderBox(p->tableView());
        } else {
            for (int row = 0; row < proxy->rowCount(); ++row) {
                const QModelIndex index = proxy->index(row, 0);
                if (devices.contains(deviceOf(p->model()->objectPointFromIndex(index))))
                    p->model()->setCheckState(index, Qt::Checked);
            }
            p->model()->updateTableHeadCheckState();
        }
        ASSERT_EQ(p->model()->getCheckedDevices().size(), devices.size());
    }
    QList<int> allDevices() const
    {
        QList<int> out;
        for (int i = 0; i < list_->count; ++i)
            out << i;
        return out;
    }

    // Presses a page's button and waits for its run to end and its devices to be idle.
    void run(OperationPageFrame* p, QPushButton* button)
    {
        ASSERT_TRUE(button->isVisibleTo(p)) << button->objectName().toStdString();
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        const int shown = dialogs_.messages.size();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(p->controller().busy() || p->controller().runList().isEmpty())
            << "no run started; messages: " << messagesSince(shown);
        ASSERT_TRUE(eventually([&] { return !p->controller().busy() && button->isEnabled() && allIdle(); }, kRunMs))
            << "the run never ended";
    }

    std::string messagesSince(int from) const
    {
        std::string out;
        for (int i = from; i < dialogs_.messages.size(); ++i)
            out += std::to_string(dialogs_.messages[i].textId) + " ";
        return out;
    }

    // Every checked row ends with a status the user can read, the one `expected` promises for its
    // device; the table shows each row as its record holds it and the summary agrees with them.
    void expectRows(OperationPageFrame* p, const std::function<Expect(int device)>& expected,
                    const std::function<void(int device, int status)>& more = {})
    {
        const int slot = p->controller().statusSlot();
        const QList<int> success = p->controller().successStatuses();
        const QList<DeviceInfo*> ran = p->controller().runList();
        ASSERT_FALSE(ran.isEmpty());
        int done = 0, failed = 0;
        QMap<QString, QStringList> outcome;  // status text: devices
        for (DeviceInfo* r : ran) {
            const int device = deviceOf(r);
            ASSERT_GE(device, 0) << describe(r);
            const int status = statusOf(r, slot);
            const QString text = r->getStatus(slot);
            EXPECT_FALSE(text.isEmpty()) << describe(r) << " status " << status << " has no text";
            const bool ok = success.contains(status);
            (ok ? done : failed) += 1;
            outcome[(ok ? "ok " : "failed ") + text] << QString::number(device);
            EXPECT_EQ(ok, expected(device) == Expect::Success)
                << describe(r) << " ended with " << status << " '" << text.toStdString() << "'";
            if (more)
                more(device, status);
        }
        QStringList line;
        for (auto it = outcome.begin(); it != outcome.end(); ++it)
            line << it.key() + ": " + it.value().join(',');
        journal_ << currentPage_ + " " + line.join("; ");
        const auto s = p->controller().summary();
        EXPECT_EQ(s.done, done);
        EXPECT_EQ(s.failed, failed);
        EXPECT_EQ(s.running, 0);
        EXPECT_EQ(p->summaryLabel()->text(), LoadStringFromID(401).arg(done).arg(failed).arg(0));
        // What the table shows: the status cell of every row is its record's status text.
        const int column = CheckBoxTableModel::columnTextNumbers(p->model()->type(), setting()->edition).indexOf(44);
        ASSERT_GE(column, 0);
        QAbstractItemModel* proxy = p->tableView()->model();
        for (int row = 0; row < proxy->rowCount(); ++row) {
            DeviceInfo* r = p->model()->objectPointFromIndex(proxy->index(row, column));
            if (r && ran.contains(r)) {
                EXPECT_EQ(proxy->index(row, column).data().toString(), r->getStatus(slot)) << describe(r);
            }
        }
    }

    int firstActivated() const
    {
        for (int i = 0; i < list_->count; ++i)
            if (activated_[i])
                return i;
        return -1;
    }

    // The proxy index of a record's row in a view, at `column`.
    static QModelIndex rowIndex(CheckBoxTableView* view, CheckBoxTableModel* model, DeviceInfo* r, int column)
    {
        QAbstractItemModel* proxy = view->model();
        for (int row = 0; row < proxy->rowCount(); ++row)
            if (model->objectPointFromIndex(proxy->index(row, column)) == r)
                return proxy->index(row, column);
        return {};
    }

    // A click on a data column of a record's row (column 1 would open its web page).
    void clickRow(OperationPageFrame* p, DeviceInfo* r)
    {
        const QModelIndex index = rowIndex(p->tableView(), p->model(), r, 3);
        ASSERT_TRUE(index.isValid());
        QTest::mouseClick(p->tableView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          p->tableView()->visualRect(index).center());
    }

    // A new search reports the name and type written to the activated devices.
    void expectNamesFound(const char* name, const char* type)
    {
        ASSERT_NO_FATAL_FAILURE(search());
        for (int i = 0; i < list_->count; ++i) {
            if (!activated_[i])
                continue;
            ASSERT_NE(record(i), nullptr) << "device " << i;
            EXPECT_EQ(fixedText(record(i)->searchRsp.deviceName), QLatin1String(name)) << "device " << i;
            EXPECT_EQ(fixedText(record(i)->searchRsp.deviceType), QLatin1String(type)) << "device " << i;
        }
    }

    // The default rule: what an activated device does, a device still waiting for its first
    // password cannot.
    Expect byActivation(int device) const { return activated_[device] ? Expect::Success : Expect::Failure; }

    void answerSelection(DefaultSelection& d)
    {
        ++selections_;
        jttest::chooseAllButTheNetwork(d);
    }

public:
    // ---- The walk of each page ----

    void walkSearch();
    void walkUpgrade();
    void walkConfig();
    void walkDeviceInfo();
    void walkImportExport();
    void walkExportExcel();
    void walkExtranetSearch();
    void walkChangePassword();
    void walkStream();
    void walkOsd();
    void walkRecovery();
    void walkInitial();
    void walkReboot();
    void walkChangeDevice();
    void walkAutoUpgrade();
    void walkHover();

    void moveOnSearchPage(int device, const QString& address);
    void versionRuns(UpgradeFrame* p);
    void streamRuns();
    void osdRuns();
    void configDialogRuns();
    void moveOnDeviceInfoPage(DeviceInfoFrame* p, const QString& start, const QList<int>& devices);

protected:
    std::vector<std::string> args_;
    std::unique_ptr<DeviceList> list_;
    std::string log_;
    netbed::Process devsim_;
    std::vector<bool> activated_;
    QTemporaryDir temp_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previousDialogs_ = nullptr;
    std::function<void(QWidget*, const QString&)> previousNotice_;
    QStringList notices_;
    int selections_ = 0;
    StrayDialogs strays_;
    std::unique_ptr<MainFrame> window_;
    QHash<QString, int> macIndex_;
    // What each run showed, for the log of the walk.
    QString currentPage_;
    QStringList journal_;
    QMap<int, DeviceInfo*> records_;
};

// The pages, in the order of the walk: the ones that change what the others find come last.
struct PageWalk {
    int button;
    void (Walk::*walk)();
};
const PageWalk kPages[] = {
    {ToolBarFrame::BtnSearch, &Walk::walkSearch},
    {ToolBarFrame::BtnUpgrade, &Walk::walkUpgrade},
    {ToolBarFrame::BtnImportExport, &Walk::walkImportExport},
    {ToolBarFrame::BtnExportExcel, &Walk::walkExportExcel},
    {ToolBarFrame::BtnExtranetSearch, &Walk::walkExtranetSearch},
    {ToolBarFrame::BtnStreamConfig, &Walk::walkStream},
    {ToolBarFrame::BtnOSDConfig, &Walk::walkOsd},
    {ToolBarFrame::BtnDeviceInfo, &Walk::walkDeviceInfo},
    {ToolBarFrame::BtnChangeDevice, &Walk::walkChangeDevice},
    {ToolBarFrame::BtnChangePassword, &Walk::walkChangePassword},
    {ToolBarFrame::BtnConfig, &Walk::walkConfig},
    {ToolBarFrame::BtnHover, &Walk::walkHover},
    {ToolBarFrame::BtnRecoveryDevice, &Walk::walkRecovery},
    {ToolBarFrame::BtnInitialDevice, &Walk::walkInitial},
    {ToolBarFrame::BtnAutoUpgrade, &Walk::walkAutoUpgrade},
    {ToolBarFrame::BtnRebootDevice, &Walk::walkReboot},
};

QAbstractButton* toolButton(ToolBarFrame* bar, int button)
{
    return button == ToolBarFrame::BtnHover ? static_cast<QAbstractButton*>(bar->hoverButton()) : bar->pageButton(button);
}

TEST_P(Walk, EveryPageOfTheEditionWorksOnItsRoad)
{
    openWindow();
    pickRoad(GetParam().road);
    ASSERT_NO_FATAL_FAILURE(search());

    QStringList walked;
    for (const PageWalk& w : kPages) {
        QAbstractButton* b = toolButton(bar(), w.button);
        if (!b || !b->isVisibleTo(bar()))
            continue;
        SCOPED_TRACE(ToolBarFrame::buttonName(w.button));
        currentPage_ = QString::fromLatin1(ToolBarFrame::buttonName(w.button));
        (this->*w.walk)();
        walked << QString::fromLatin1(ToolBarFrame::buttonName(w.button));
        if (HasFatalFailure())
            return;
    }
    // Every page button the edition shows was walked.
    for (int b = 0; b <= ToolBarFrame::BtnHover; ++b) {
        QAbstractButton* button = toolButton(bar(), b);
        if (button && button->isVisibleTo(bar())) {
            EXPECT_TRUE(walked.contains(QString::fromLatin1(ToolBarFrame::buttonName(b))))
                << ToolBarFrame::buttonName(b) << " has no walk";
        }
    }
    EXPECT_TRUE(strays_.shown.isEmpty()) << strays_.shown.join("\n").toStdString();
    EXPECT_TRUE(notices_.isEmpty()) << notices_.join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Editions, Walk,
                         ::testing::Values(WalkCase{5, 0}, WalkCase{5, 1}, WalkCase{13, 0}, WalkCase{13, 1},
                                           WalkCase{23, 0}, WalkCase{23, 1}, WalkCase{33, 0}, WalkCase{33, 1},
                                           WalkCase{40, 0}, WalkCase{40, 1}, WalkCase{43, 0}, WalkCase{44, 0}),
                         caseName);

// ---- Pages ----

void Walk::walkSearch()
{
    // Every device of the list is in the table.
    EXPECT_EQ(searchPage()->currentModel->rowCount(), list_->count);
    // One device to a new address and back, found there each time.
    const int device = firstActivated();
    const QString home = fixedText(record(device)->searchRsp.ip);
    const quint32 base = QHostAddress(QString::fromLatin1(netbed::NetBed::deviceBase())).toIPv4Address();
    moveOnSearchPage(device, QHostAddress(base + 100).toString());
    moveOnSearchPage(device, home);
}

void Walk::moveOnSearchPage(int device, const QString& address)
{
    SearchFrame* s = searchPage();
    ASSERT_EQ(window_->pageStack()->currentWidget(), s);
    const QModelIndex index = rowIndex(s->currentView, s->currentModel, record(device), 2);
    ASSERT_TRUE(index.isValid());
    QTest::mouseClick(s->currentView->viewport(), Qt::LeftButton, Qt::NoModifier, s->currentView->visualRect(index).center());
    ASSERT_FALSE(s->isMultiSelect());
    s->m_pEditIP->setText(address);
    QTest::mouseClick(s->m_pBtnModify, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return s->workListCopy().isEmpty() && s->m_pBtnModify->isEnabled() && allIdle(); }, kRunMs));
    const int status = record(device)->pageStatus[DeviceInfo::PAGE_SEARCH].load();
    EXPECT_TRUE(kNetworkChanged.contains(status)) << "status " << status << " '" << record(device)->getStatus(DeviceInfo::PAGE_SEARCH).toStdString() << "'";
    ASSERT_NO_FATAL_FAILURE(search());
    ASSERT_NE(record(device), nullptr);
    EXPECT_EQ(fixedText(record(device)->searchRsp.ip), address);
}

void Walk::walkUpgrade()
{
    open(ToolBarFrame::BtnUpgrade, MainFrame::PageUpgrade);
    auto* p = page<UpgradeFrame>(MainFrame::PageUpgrade);
    const QString file = QString::fromStdString(jttest::makePartsFirmware(temp_.filePath("fw.sw").toStdString(), 2, 64u << 10));
    dialogs_.files << file;
    QTest::mouseClick(p->openFileButton(), Qt::LeftButton);
    ASSERT_EQ(p->filePathEdit()->text(), file);
    checkRows(p, allDevices());
    run(p, p->upgradeButton());
    const bool web = setting()->currentProtocol == 0;
    expectRows(p, [&](int i) {
        if (web && list_->refusesWebUpgrade(i))
            return Expect::Failure;
        return byActivation(i);
    }, [&](int i, int status) {
        if (web && list_->refusesWebUpgrade(i) && activated_[i]) {
            EXPECT_EQ(DeviceInfo::statusTextId(status), 22) << "device " << i << " shows Upgrade failed";
        }
    });
    versionRuns(p);
}

void Walk::versionRuns(UpgradeFrame* p)
{
    auto* query = p->findChild<QPushButton*>("m_pBtnQuery");
    auto* match = p->findChild<QPushButton*>("m_pBtnMatch");
    auto* version = p->findChild<QLineEdit*>("m_pEditVersion");
    ASSERT_TRUE(query && match && version);
    if (!query->isVisibleTo(p))
        return;
    // The private road reads each device's firmware version, the one its search reported; the
    // web API has no request for it, and every row says so.
    const bool web = setting()->currentProtocol == 0;
    const auto expected = [&](int i) { return web ? Expect::Failure : byActivation(i); };
    const auto read = [&](int i, int status) {
        if (!activated_[i])
            return;  // its login fails first
        if (web) {
            EXPECT_EQ(status, DeviceInfo::kStatusNotOnThisRoad) << "device " << i;
        } else {
            EXPECT_EQ(record(i)->queriedVersion, fixedText(record(i)->searchRsp.deviceVersion)) << "device " << i;
        }
    };
    checkRows(p, allDevices());
    run(p, query);
    expectRows(p, expected, read);
    // The match leaves the page's controls as they are: its run ends when its devices have.
    version->setText(fixedText(record(firstActivated())->searchRsp.deviceVersion));
    checkRows(p, allDevices());
    QTest::mouseClick(match, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return p->controller().isDone() && allIdle(); }, kRunMs)) << "the match never ended";
    expectRows(p, expected, [&](int i, int status) {
        read(i, status);
        if (!web && activated_[i]) {
            EXPECT_EQ(record(i)->startMatchVersionNum(), LoadStringFromID(146)) << "device " << i;
        }
    });
}

void Walk::walkImportExport()
{
    open(ToolBarFrame::BtnImportExport, MainFrame::PageImportExport);
    auto* p = page<ImportExportFrame>(MainFrame::PageImportExport);
    // The parameters of one device, saved to a file ...
    const int source = firstActivated();
    const QString file = temp_.filePath("parameters.txt");
    dialogs_.saveFiles << file;
    checkRows(p, {source});
    run(p, p->exportButton());
    expectRows(p, [](int) { return Expect::Success; });
    ASSERT_GT(QFileInfo(file).size(), 0) << "nothing saved";
    // ... and sent to every device.
    dialogs_.files << file;
    checkRows(p, allDevices());
    run(p, p->importButton());
    expectRows(p, [this](int i) { return byActivation(i); });
}

void Walk::walkExportExcel()
{
    open(ToolBarFrame::BtnExportExcel, MainFrame::PageExportExcel);
    auto* p = page<ExportExcel>(MainFrame::PageExportExcel);
    const QString file = temp_.filePath("devices.xlsx");
    dialogs_.saveFiles << file;
    checkRows(p, allDevices());
    QSignalSpy finished(p, &ExportExcel::exportFinished);
    QTest::mouseClick(p->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(kRunMs));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_GT(QFileInfo(file).size(), 0);
    const int column = CheckBoxTableModel::columnTextNumbers(p->model()->type(), setting()->edition).indexOf(44);
    ASSERT_GE(column, 0);
    QAbstractItemModel* proxy = p->tableView()->model();
    ASSERT_EQ(proxy->rowCount(), list_->count);
    for (int row = 0; row < proxy->rowCount(); ++row) {
        DeviceInfo* r = p->model()->objectPointFromIndex(proxy->index(row, column));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_EXPORT_EXCEL].load(), ExportExcel::kExported) << describe(r);
        EXPECT_EQ(proxy->index(row, column).data().toString(), LoadStringFromID(DeviceInfo::statusTextId(ExportExcel::kExported)))
            << describe(r);
    }
}

void Walk::walkExtranetSearch()
{
    open(ToolBarFrame::BtnExtranetSearch, MainFrame::PageExtranetSearch);
    auto* p = page<ExtranetsearchFrame>(MainFrame::PageExtranetSearch);
    const quint32 first = QHostAddress(QString::fromLatin1(netbed::NetBed::deviceBase())).toIPv4Address();
    const quint32 last = first + static_cast<quint32>(list_->count) - 1;
    p->firstEdit()->setText(QHostAddress(first).toString());
    p->lastEdit()->setText(QHostAddress(last).toString());
    QSignalSpy done(p, &ExtranetsearchFrame::searchFinished);
    QTest::mouseClick(p->queryButton(), Qt::LeftButton);
    ASSERT_TRUE(done.count() > 0 || done.wait(kSearchMs)) << "the range search never ended";
    // Every device of the range answers, once; the range search tries the host addresses .2 to
    // .254 only (the first host address is the gateway's as a rule).
    QSet<int> found;
    QAbstractItemModel* proxy = p->tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row)
        if (DeviceInfo* r = p->model()->objectPointFromIndex(proxy->index(row, 1)))
            found.insert(macIndex_.value(fixedText(r->searchRsp.mac).toLower(), -1));
    QSet<int> tried;
    for (int i = 0; i < list_->count; ++i) {
        const quint32 last = QHostAddress(fixedText(record(i)->searchRsp.ip)).toIPv4Address() & 0xFF;
        if (last >= 2 && last <= 254)
            tried.insert(i);
    }
    EXPECT_EQ(proxy->rowCount(), tried.size());
    EXPECT_EQ(found, tried);
}

void Walk::walkStream()
{
    open(ToolBarFrame::BtnStreamConfig, MainFrame::PageStreamConfig);
    streamRuns();
}

void Walk::streamRuns()
{
    auto* p = page<StreamConfigFrame>(MainFrame::PageStreamConfig);
    ASSERT_EQ(window_->pageStack()->currentWidget(), p);
    p->streamCombo()->setCurrentIndex(0);
    checkRows(p, allDevices());
    run(p, p->queryButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    // The template: the user clicks the row of a device whose values were read.
    clickRow(p, record(firstActivated()));
    if (setting()->currentProtocol == 0) {
        ASSERT_EQ(p->streamTemplate().streamIndex, 0) << "the clicked row gave no template";
    }
    run(p, p->setButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    run(p, p->setTimeButton());
    expectRows(p, [this](int i) { return byActivation(i); });
}

void Walk::walkOsd()
{
    open(ToolBarFrame::BtnOSDConfig, MainFrame::PageOSDConfig);
    osdRuns();
}

void Walk::osdRuns()
{
    auto* p = page<OSDConfig>(MainFrame::PageOSDConfig);
    ASSERT_EQ(window_->pageStack()->currentWidget(), p);
    checkRows(p, allDevices());
    run(p, p->queryButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    p->channelNameEdit()->setText(QStringLiteral("walk"));
    p->xEdit()->setText(QStringLiteral("40"));
    p->yEdit()->setText(QStringLiteral("50"));
    p->dateXEdit()->setText(QStringLiteral("60"));
    p->dateYEdit()->setText(QStringLiteral("70"));
    run(p, p->setButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    // The devices keep what was set: a new query reads it back.
    run(p, p->queryButton());
    expectRows(p, [this](int i) { return byActivation(i); }, [this](int i, int) {
        if (activated_[i]) {
            EXPECT_EQ(record(i)->osdChannelName, QStringLiteral("walk")) << "device " << i;
        }
    });
}

void Walk::walkDeviceInfo()
{
    open(ToolBarFrame::BtnDeviceInfo, MainFrame::PageDeviceInfo);
    auto* p = page<DeviceInfoFrame>(MainFrame::PageDeviceInfo);
    // The name and the type, as the identity values both roads carry.
    for (int f = 0; f < FactoryIdentity::FieldCount; ++f)
        p->identityCheck(f)->setChecked(false);
    p->identityCheck(FactoryIdentity::DeviceName)->setChecked(true);
    p->identityEdit(FactoryIdentity::DeviceName)->setText(QStringLiteral("walk-name"));
    p->identityCheck(FactoryIdentity::DeviceType)->setChecked(true);
    p->identityEdit(FactoryIdentity::DeviceType)->setText(QStringLiteral("walk-type"));
    checkRows(p, allDevices());
    run(p, p->setButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    expectNamesFound("walk-name", "walk-type");

    open(ToolBarFrame::BtnDeviceInfo, MainFrame::PageDeviceInfo);
    checkRows(p, allDevices());
    run(p, p->findChild<QPushButton*>("m_pBtnDefault"));
    expectRows(p, [this](int i) { return byActivation(i); });

    // PTZ defaults: the private road's; the web road answers at the click that it has none.
    QPushButton* ptz = p->findChild<QPushButton*>("m_pBtnPTZDefault");
    checkRows(p, allDevices());
    if (setting()->currentProtocol == 0) {
        const int shown = dialogs_.messages.size();
        QTest::mouseClick(ptz, Qt::LeftButton);
        EXPECT_FALSE(p->controller().busy());
        ASSERT_EQ(dialogs_.messages.size(), shown + 1);
        EXPECT_EQ(dialogs_.messages.back().textId, 261);
    } else {
        run(p, ptz);
        expectRows(p, [this](int i) { return byActivation(i); });
    }

    // New addresses for every device, counted up from one start; then the devices that moved
    // back where they were.
    QMap<int, QString> home;
    for (int i = 0; i < list_->count; ++i)
        home[i] = fixedText(record(i)->searchRsp.ip);
    moveOnDeviceInfoPage(p, QStringLiteral("10.77.2.1"), allDevices());
    QList<int> moved;
    for (int i = 0; i < list_->count; ++i)
        if (fixedText(record(i)->searchRsp.ip) != home[i])
            moved << i;
    ASSERT_FALSE(moved.isEmpty());
    moveOnDeviceInfoPage(p, home[moved.first()], moved);
    for (int i : moved)
        EXPECT_EQ(fixedText(record(i)->searchRsp.ip), home[i]) << "device " << i;
}

void Walk::moveOnDeviceInfoPage(DeviceInfoFrame* p, const QString& start, const QList<int>& devices)
{
    open(ToolBarFrame::BtnDeviceInfo, MainFrame::PageDeviceInfo);
    checkRows(p, devices);
    // The checked devices take the addresses in turn.
    QMap<int, QString> planned;
    const QStringList addresses = DeviceInfoFrame::consecutiveAddresses(start, devices.size());
    const QList<DeviceInfo*> checked = p->model()->getCheckedDevices();
    for (int k = 0; k < checked.size(); ++k)
        planned[deviceOf(checked[k])] = addresses.value(k);
    clickRow(p, record(firstActivated()));
    p->startIpEdit()->setText(start);
    run(p, p->modifyButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    ASSERT_NO_FATAL_FAILURE(search());
    for (int i : devices) {
        if (activated_[i]) {
            EXPECT_EQ(fixedText(record(i)->searchRsp.ip), planned.value(i)) << "device " << i;
        }
    }
}

void Walk::walkChangeDevice()
{
    open(ToolBarFrame::BtnChangeDevice, MainFrame::PageChangeDevice);
    auto* p = page<ChangeDevice>(MainFrame::PageChangeDevice);
    checkRows(p, allDevices());
    p->nameCheck()->setChecked(true);
    p->nameEdit()->setText(QStringLiteral("walk-cam"));
    p->typeCheck()->setChecked(true);
    p->typeEdit()->setText(QStringLiteral("walk-model"));
    run(p, p->changeButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    expectNamesFound("walk-cam", "walk-model");
}

void Walk::walkChangePassword()
{
    open(ToolBarFrame::BtnChangePassword, MainFrame::PageChangePassword);
    auto* p = page<ChangePassword>(MainFrame::PageChangePassword);
    const QString given = list_->password;
    const QString changed = QStringLiteral("Walk2pass9");
    // There and back: the way back logs in with the new password, so the devices kept it.
    for (const auto& [from, to] : {std::make_pair(given, changed), std::make_pair(changed, given)}) {
        checkRows(p, allDevices());
        p->passwordEdit()->setText(from);
        p->newPasswordEdit()->setText(to);
        p->confirmEdit()->setText(to);
        run(p, p->modifyButton());
        expectRows(p, [this](int i) { return byActivation(i); });
    }
}

void Walk::walkConfig()
{
    const int device = firstActivated();
    // A double click on a device of the search table opens the login page filled with it.
    ASSERT_NO_FATAL_FAILURE(search());
    CheckBoxTableView* view = searchPage()->currentView;
    const QModelIndex index = rowIndex(view, searchPage()->currentModel, record(device), 2);
    ASSERT_TRUE(index.isValid());
    const QPoint at = view->visualRect(index).center();
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(window_->pageStack()->currentIndex(), MainFrame::PageLogin);
    configDialogRuns();
}

void Walk::configDialogRuns()
{
    auto* login = page<LoginFrame>(MainFrame::PageLogin);
    DeviceConfig* dialog = login->dialog();
    const QString given = list_->password;
    if (login->passwordEdit()->text().isEmpty())
        login->passwordEdit()->setText(given);
    const auto loggedIn = [&] { return login->session().status == 101 && dialog->isEnabled(); };
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually(loggedIn, kSearchMs))
        << "login to " << login->ipEdit()->text().toStdString() << ":" << login->portEdit()->text().toStdString()
        << " ended with " << login->session().status;
    EXPECT_EQ(dialog->statusLabel()->text(), LoadStringFromID(15));

    const auto set = [&](QPushButton* button) {
        QSignalSpy finished(dialog, &DeviceConfig::setFinished);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(finished.count() > 0 || finished.wait(kRunMs)) << "the set never ended";
        return finished.count() > 0 && finished.at(0).at(0).toBool();
    };
    // Restore defaults, everything but the network.
    QTest::mouseClick(dialog->pageButton(DeviceConfig::DefaultPage), Qt::LeftButton);
    Default* defaults = dialog->defaultPage();
    ASSERT_TRUE(eventually([&] { return !defaults->rangePending(); }, kSearchMs));
    if (!defaults->allBox()->isChecked())
        defaults->allBox()->click();
    defaults->keepNetworkButton()->click();
    EXPECT_TRUE(set(dialog->setButton())) << dialog->statusLabel()->text().toStdString();
    EXPECT_EQ(dialog->statusLabel()->text(), LoadStringFromID(defaults->successText()));

    // A new password, there and back: each time the bar logs in again with it by itself.
    QTest::mouseClick(dialog->pageButton(DeviceConfig::UserPage), Qt::LeftButton);
    User* user = dialog->userPage();
    for (const QString& to : {QStringLiteral("Walk2pass9"), given}) {
        user->newPasswordEdit()->setText(to);
        user->confirmPasswordEdit()->setText(to);
        EXPECT_TRUE(set(dialog->setButton())) << dialog->statusLabel()->text().toStdString();
        EXPECT_TRUE(eventually([&] { return login->session().password == to && loggedIn(); }, kSearchMs))
            << "no login with the new password: " << login->session().status;
    }

    // Reboot.
    QTest::mouseClick(dialog->pageButton(DeviceConfig::RebootPage), Qt::LeftButton);
    EXPECT_TRUE(set(dialog->rebootPage()->rebootButton())) << dialog->statusLabel()->text().toStdString();
    EXPECT_EQ(dialog->statusLabel()->text(), LoadStringFromID(dialog->rebootPage()->successText()));
    login->session().Logout();
}

void Walk::walkHover()
{
    HoverButton* hover = bar()->hoverButton();
    const auto choose = [&](int choice, int index) {
        QTest::mouseClick(hover, Qt::LeftButton);
        ASSERT_TRUE(hover->hoverDialog()->isVisible()) << "no choices shown";
        QTest::mouseClick(hover->hoverDialog()->choice(choice), Qt::LeftButton);
        ASSERT_EQ(window_->pageStack()->currentIndex(), index);
    };
    choose(1, MainFrame::PageStreamConfig);
    streamRuns();
    choose(2, MainFrame::PageOSDConfig);
    osdRuns();
    // The configuration: the user types the device's address and port on the login bar.
    choose(0, MainFrame::PageLogin);
    auto* login = page<LoginFrame>(MainFrame::PageLogin);
    DeviceInfo* r = record(firstActivated());
    login->ipEdit()->setText(fixedText(r->searchRsp.ip));
    login->portEdit()->setText(QString::number(setting()->currentProtocol == 1 ? r->searchRsp.mediaPort : r->searchRsp.webPort));
    login->userEdit()->setText(setting()->defaultUser);
    login->passwordEdit()->setText(list_->password);
    configDialogRuns();
}

void Walk::walkRecovery()
{
    open(ToolBarFrame::BtnRecoveryDevice, MainFrame::PageRecoveryDevice);
    auto* p = page<RecoveryDevice>(MainFrame::PageRecoveryDevice);
    checkRows(p, allDevices());
    run(p, p->recoverButton());
    expectRows(p, [this](int i) { return byActivation(i); });
    if (p->rebootButton()->isVisibleTo(p)) {
        checkRows(p, allDevices());
        run(p, p->rebootButton());
        expectRows(p, [this](int i) { return byActivation(i); });
    }
}

void Walk::walkInitial()
{
    open(ToolBarFrame::BtnInitialDevice, MainFrame::PageInitialDevice);
    auto* p = page<InitialDevice>(MainFrame::PageInitialDevice);
    // Every row the page shows.
    QList<int> shown;
    QAbstractItemModel* proxy = p->tableView()->model();
    for (int row = 0; row < proxy->rowCount(); ++row)
        shown << deviceOf(p->model()->objectPointFromIndex(proxy->index(row, 1)));
    ASSERT_FALSE(shown.isEmpty());
    checkRows(p, shown);
    p->passwordEdit()->setText(list_->password);
    p->confirmEdit()->setText(list_->password);
    if (setting()->currentProtocol != 0) {
        // Activation is a multicast request: the private road says so at the click.
        const int shown = dialogs_.messages.size();
        QTest::mouseClick(p->initialiseButton(), Qt::LeftButton);
        EXPECT_FALSE(p->controller().busy());
        ASSERT_EQ(dialogs_.messages.size(), shown + 1);
        EXPECT_EQ(dialogs_.messages.back().textId, 261);
        return;
    }
    run(p, p->initialiseButton());
    // Only a device waiting for its first password takes one.
    expectRows(p, [this](int i) { return activated_[i] ? Expect::Failure : Expect::Success; });
    for (int i = 0; i < list_->count; ++i)
        activated_[i] = true;
    ASSERT_NO_FATAL_FAILURE(search());
    for (int i = 0; i < list_->count; ++i) {
        ASSERT_NE(record(i), nullptr);
        EXPECT_TRUE(record(i)->getFirstLoginStatus()) << "device " << i << " still waits for its first password";
    }
}

void Walk::walkAutoUpgrade()
{
    open(ToolBarFrame::BtnAutoUpgrade, MainFrame::PageAutoUpgrade);
    auto* p = page<AutoUpgrade>(MainFrame::PageAutoUpgrade);
    const QString file = QString::fromStdString(jttest::makePartsFirmware(temp_.filePath("batch.sw").toStdString(), 2, 64u << 10));
    dialogs_.files << file;
    QTest::mouseClick(p->openFileButton(), Qt::LeftButton);
    checkRows(p, allDevices());
    if (setting()->currentProtocol != 0) {
        const int shown = dialogs_.messages.size();
        QTest::mouseClick(p->upgradeButton(), Qt::LeftButton);
        EXPECT_FALSE(p->controller().busy());
        ASSERT_EQ(dialogs_.messages.size(), shown + 1);
        EXPECT_EQ(dialogs_.messages.back().textId, 261);
        return;
    }
    run(p, p->upgradeButton());
    // Devices waiting for their first password are activated first, then upgraded like the rest.
    expectRows(p, [this](int i) { return list_->refusesWebUpgrade(i) ? Expect::Failure : Expect::Success; });
    for (int i = 0; i < list_->count; ++i)
        activated_[i] = true;
}

void Walk::walkReboot()
{
    open(ToolBarFrame::BtnRebootDevice, MainFrame::PageRebootDevice);
    auto* p = page<RebootDevice>(MainFrame::PageRebootDevice);
    checkRows(p, allDevices());
    run(p, p->rebootButton());
    expectRows(p, [this](int i) { return byActivation(i); });
}

}  // namespace walk_through
