/*
 * Drives the search page without a network by letting each test play the search side. The fixture
 * points SearchMethods::current() at FakeSearch, whose start function records the callback and
 * user pointer that the page hands over. A test calls SearchOnLineDevice, feeds answers to the
 * recorded callback from a second thread with play(), and then runs the event loop until
 * searchFinished arrives or settle() returns. Only after that can the table and DeviceInfoMng's
 * lanList be read for the outcome. The fakes' counters, the edition, the protocol setting and
 * DeviceInfoMng are shared by the whole process, so tests set or restore what they depend on.
 */
#include "AppTestSupport.h"
#include "bounded_wait.h"
#include "CheckBoxHeaderView.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeviceInfoMng.h"
#include "FifoTrap.h"
#include "LineEdit.h"
#include "MacListWriter.h"
#include "SearchFrame.h"
#include "SearchMethods.h"
#include "TableViewSortProxy.h"
#include "ToolBarFrame.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using jttest::EditionScope;

namespace {

// A scripted multicast component: the test plays the search thread.
struct FakeSearch {
    static std::mutex lock;
    static std::vector<std::pair<SearchMethods::MultiCallback, void*>> started;
    static std::vector<std::string> requests;
    static int stops;
    static bool sdkAvailable;

    // Keeps the callback and a copy of the request text, so a test can answer this search later
    // and inspect what was asked. The handle is the number of searches recorded so far: the first
    // gets 1, the second 2, and it is not null because the entry is added before the size is read.
    static void* start(const char* request, SearchMethods::MultiCallback cb, void* user)
    {
        std::lock_guard<std::mutex> l(lock);
        started.emplace_back(cb, user);
        requests.emplace_back(request);
        return reinterpret_cast<void*>(started.size());
    }
    // Counts the call but leaves the entry in started. That lets a test play a late result or end
    // mark through a search the page has already stopped.
    static int stop(void*)
    {
        std::lock_guard<std::mutex> l(lock);
        ++stops;
        return 0;
    }
    // Copies the whole parameter block, so its callback and user pointer can still be called after
    // the page's own block is gone. The return value tells the page whether the method exists:
    // false makes the search end with a notice.
    static bool sdk(const JTNetSearchDevParam* p)
    {
        ++sdkCalls;
        sdkParam = *p;
        return sdkAvailable;
    }
    // Counts the call and hands back no handle, so ONVIF results are not played in these tests;
    // they check only whether the method was chosen.
    static void* onvif(JTNetSearchDevParam*)
    {
        ++onvifCalls;
        return nullptr;
    }
    static int sdkCalls;
    static int onvifCalls;
    static JTNetSearchDevParam sdkParam;
    static void onvifStop(void** h) { *h = nullptr; }
};
std::mutex FakeSearch::lock;
std::vector<std::pair<SearchMethods::MultiCallback, void*>> FakeSearch::started;
std::vector<std::string> FakeSearch::requests;
int FakeSearch::stops = 0;
bool FakeSearch::sdkAvailable = false;
int FakeSearch::sdkCalls = 0;
int FakeSearch::onvifCalls = 0;
JTNetSearchDevParam FakeSearch::sdkParam{};

// Builds one answer as the search thread would deliver it. The arguments go in without JSON
// escaping, so they must not hold quotes or backslashes. Some tests edit the result by searching
// for the exact texts "static" and "media port":9000, so changing the fixed part here means
// changing those too.
std::string device(const char* ip, const char* mac, const char* name = "cam")
{
    return std::string(R"({"wired ip":")") + ip + R"(","mac":")" + mac + R"(","dev name":")" + name
           + R"(","media port":9000,"web port":8080,"wired mask":"255.255.255.0","wired gateway":"10.0.0.1",)"
           + R"("dhcp":"static","activated":true,"channel num":1})";
}

class SearchFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        jttest::registerTypes();
        // Installed before the page is constructed, so whatever search the page starts goes to the
        // fakes.
        SearchMethods::current() = SearchMethods{&FakeSearch::start, &FakeSearch::stop, &FakeSearch::sdk,
                                                 &FakeSearch::onvif, &FakeSearch::onvifStop};
        // Only the multicast records are reset here. sdkAvailable and the SDK and ONVIF counters
        // carry over between tests, so a test that uses them zeroes them or sets them back itself.
        FakeSearch::started.clear();
        FakeSearch::requests.clear();
        FakeSearch::stops = 0;
        SearchFrame::notice = [this](QWidget*, const QString&) { ++notices; };
        page = std::make_unique<SearchFrame>();
        page->resize(1200, 600);
        page->show();
    }
    void TearDown() override
    {
        // The page goes while the fakes are still installed, so a search it stops on its way out
        // reaches FakeSearch and not the real component.
        page.reset();
        SearchMethods::current() = SearchMethods::real();
        // The setting lives in a singleton that outlasts the fixture; left at 1 it would change
        // the search method of the next test.
        Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    }

    // Plays one search: results on a thread of their own, then the end mark.
    void play(size_t search, const std::vector<std::string>& results, bool end = true)
    {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_LT(search, FakeSearch::started.size());
        auto [cb, user] = FakeSearch::started[search];
        // The init captures copy the two structured bindings, which C++17 does not let a lambda
        // capture by plain name.
        testwait::bounded_thread t([cb = cb, user = user, results, end] {
            for (const std::string& r : results)
                cb(r.c_str(), user);
            // A null result is the end mark. With end set to false the search stays open, which
            // the watchdog test needs.
            if (end)
                cb(nullptr, user);
        });
        // After the join every callback has returned, but the page finishes its part in the event
        // loop. This is why a test may create its searchFinished spy after play() and still see
        // the signal.
        t.join();
    }

    // Waits until everything posted to the page so far (and what that posts in turn) has run:
    // a marker queued behind it has been delivered.
    void settle()
    {
        // The first queued call runs after all events already waiting for the page. It then queues
        // the marker, which lands behind anything those events posted in turn. One queued call
        // alone would miss that second round.
        std::atomic<int> markers{0};
        QMetaObject::invokeMethod(page.get(), [&] {
            QMetaObject::invokeMethod(page.get(), [&] { ++markers; }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
        // The limit of five seconds turns a page that never reaches its events into a failed
        // assertion instead of a hang.
        QElapsedTimer deadline;
        deadline.start();
        while (markers.load() == 0 && deadline.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(markers.load(), 1) << "the page did not get to its posted events";
    }

    // Reads through the view's model, so the addresses come in the order and with the filter the
    // user sees. Column 1 holds the address.
    QStringList shownAddresses()
    {
        QStringList out;
        QAbstractItemModel* m = page->m_pNormalView->model();
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r, 1).data().toString();
        return out;
    }

    std::unique_ptr<SearchFrame> page;
    int notices = 0;
};

}  // namespace

TEST_F(SearchFrameTest, SearchHandsSortedUniqueDevicesToTableAndLists)
{
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    ASSERT_EQ(FakeSearch::started.size(), 1u);
    EXPECT_NE(FakeSearch::requests[0].find("\"timeout\":3000"), std::string::npos);
    play(0, {device("10.0.0.20", "m1"), device("10.0.0.3", "m2"), "not json", device("9.1.1.1", "m3"),
             device("10.0.0.3", "m2", "again"), device("10.0.0.3", "m4")});
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(shownAddresses(), QStringList({"9.1.1.1", "10.0.0.3", "10.0.0.3", "10.0.0.20"}));
    const QList<DeviceInfo*>& lan = Singleton<DeviceInfoMng>::instance()->lanList;
    ASSERT_EQ(lan.size(), 4);
    for (DeviceInfo* d : lan) {
        // The answers came in on the player's thread, yet the records must belong to the GUI
        // thread, which shows and later deletes them.
        EXPECT_EQ(d->thread(), QThread::currentThread());
        EXPECT_EQ(d->searchCheckState, Qt::Unchecked);
        // The first answer of a device wins; the later copy named "again" must not replace it.
        EXPECT_STRNE(d->searchRsp.deviceName, "again");
    }
}

TEST_F(SearchFrameTest, Edition42FillsTheTableOnceAfterBothSearches)
{
    EditionScope ed(42);
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    ASSERT_EQ(FakeSearch::started.size(), 2u);
    EXPECT_NE(FakeSearch::requests[0].find("298"), std::string::npos);
    EXPECT_EQ(FakeSearch::requests[1].find("manufactures"), std::string::npos);
    play(0, {device("10.0.0.2", "a")});
    // Gives a premature searchFinished the chance to show up; without it the check for zero
    // signals would pass simply because no event had run.
    settle();
    EXPECT_EQ(done.size(), 0);
    play(1, {device("10.0.0.1", "b"), device("10.0.0.2", "a")});
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.1", "10.0.0.2"}));
}

// A LAN of ten thousand devices, each answering twice (one copy per socket): every device is
// taken in once, and the duplicate check keeps up with the results as they arrive.
TEST_F(SearchFrameTest, TenThousandDevicesAnsweringTwiceGiveOneRowEach)
{
    constexpr int kDevices = 10000;
    std::vector<std::string> results;
    results.reserve(2 * kDevices);
    for (int copy = 0; copy < 2; ++copy)
        for (int i = 0; i < kDevices; ++i) {
            const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            results.push_back(device(ip.c_str(), ("02:00:00:00:" + std::to_string(i)).c_str()));
        }
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    QElapsedTimer taken;
    taken.start();
    play(0, results);
    // The time is only recorded, not checked, so a slow machine does not fail the test.
    RecordProperty("take_in_ms", static_cast<int>(taken.elapsed()));
    ASSERT_TRUE(done.wait(30000));
    const QStringList shown = shownAddresses();
    ASSERT_EQ(shown.size(), kDevices);
    EXPECT_EQ(shown.first(), "10.1.0.1");
    EXPECT_EQ(shown.last(), "10.1.39.250");
    EXPECT_EQ(Singleton<DeviceInfoMng>::instance()->lanList.size(), kDevices);
}

// The second search stops the first, whose end mark then still arrives. The page must tell by the
// user pointer that it belongs to the old search, or the new one would finish with an empty table.
TEST_F(SearchFrameTest, EndOfAReplacedSearchDoesNotEndTheNewOne)
{
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    page->SearchOnLineDevice();
    ASSERT_EQ(FakeSearch::started.size(), 2u);
    EXPECT_EQ(FakeSearch::stops, 1);
    play(0, {});
    settle();
    EXPECT_EQ(done.size(), 0);
    play(1, {device("10.0.0.9", "x")});
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.9"}));
}

// Protocol 1 selects the SDK search here, and the fake reports it as missing. The page must show
// one notice, start no multicast search in its place and still signal the end. QSignalSpy::wait
// counts only signals emitted while it waits, so that end has to come from the event loop, not
// from inside SearchOnLineDevice.
TEST_F(SearchFrameTest, UnavailableMethodIsReportedAndTheSearchEnds)
{
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(FakeSearch::started.empty());
    EXPECT_EQ(page->normalModel->rowCount(), 0);
}

// A search whose end mark never comes is stopped once by the page itself, and the devices heard
// until then are still shown.
TEST_F(SearchFrameTest, SearchWithoutAnEndIsEndedByTheWatchdog)
{
    const int saved = SearchFrame::searchWatchdogMs;
    // The limit is static and so applies to every page; the old value is put back at the end.
    SearchFrame::searchWatchdogMs = 200;
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.5", "y")}, false);
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(FakeSearch::stops, 1);
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.5"}));
    play(0, {}, true);  // a late end of the stopped search changes nothing
    settle();
    EXPECT_EQ(done.size(), 1);
    SearchFrame::searchWatchdogMs = saved;
}

// The arrangement is 2 until the page is first laid out. From then on the width decides, with the
// border at 1580: 1579 gives 1 and 1580 gives 0.
TEST_F(SearchFrameTest, BottomFrameArrangementFollowsWidth)
{
    SearchFrame fresh;
    EXPECT_EQ(fresh.getBottomLayoutMode(), 2);
    fresh.resize(1579, 500);
    fresh.show();
    QApplication::processEvents();
    EXPECT_EQ(fresh.getBottomLayoutMode(), 1);
    fresh.resize(1580, 500);
    QApplication::processEvents();
    EXPECT_EQ(fresh.getBottomLayoutMode(), 0);
    EXPECT_FALSE(fresh.isBottomShown());
}

TEST_F(SearchFrameTest, RowClickFillsFieldsAndHeaderBoxEntersStartAddressMode)
{
    page->SearchOnLineDevice();
    std::string dhcp = device("10.0.0.8", "d1");
    // Six characters are replaced because that is the length of "static"; the 17 used below is the
    // length of "media port":9000 with its quotes.
    dhcp.replace(dhcp.find("static"), 6, "dhcp");
    std::string noPort = device("10.0.0.7", "d2");
    noPort.replace(noPort.find("\"media port\":9000"), 17, "\"media port\":0");
    play(0, {dhcp, noPort});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    QAbstractItemModel* m = page->m_pNormalView->model();
    page->onClickTableView(m->index(0, 3));
    EXPECT_TRUE(page->isBottomShown());
    EXPECT_EQ(page->m_pEditIP->text(), "10.0.0.7");
    // A media port of 0 means there is none to show, so the field stays empty.
    EXPECT_EQ(page->m_pEditPort->text(), "");
    EXPECT_EQ(page->m_pEditWebPort->text(), "8080");
    EXPECT_EQ(page->m_pEditNetMask->text(), "255.255.255.0");
    page->onClickTableView(m->index(1, 3));
    // A device on DHCP selects entry 0 and locks the address field, since its address is not typed
    // in by hand.
    EXPECT_EQ(page->m_pComNetMode->currentIndex(), 0);
    EXPECT_FALSE(page->m_pEditIP->isEnabled());

    // The header box switches to working on several devices. The address field then takes a start
    // address, so it is emptied and relabelled, and a row click must no longer overwrite it. A
    // second press leaves the mode.
    jttest::pressHeaderBox(page->m_pNormalView);
    EXPECT_TRUE(page->isMultiSelect());
    EXPECT_EQ(page->m_pLableIP->text(), LoadStringFromID(45));
    EXPECT_EQ(page->m_pEditIP->text(), "");
    page->onClickTableView(m->index(0, 3));
    EXPECT_EQ(page->m_pEditIP->text(), "");
    jttest::pressHeaderBox(page->m_pNormalView);
    EXPECT_FALSE(page->isMultiSelect());
    EXPECT_TRUE(page->isBottomShown());
}

TEST_F(SearchFrameTest, Edition60ShowsPaddedMaskAndNAForZeroPort)
{
    EditionScope ed(60);
    page->SearchOnLineDevice();
    std::string noPort = device("10.0.0.7", "d2");
    noPort.replace(noPort.find("\"media port\":9000"), 17, "\"media port\":0");
    play(0, {noPort});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    page->onClickTableView(page->m_pNormalView->model()->index(0, 3));
    EXPECT_EQ(page->m_pEditPort->text(), "N/A");
    EXPECT_EQ(page->m_pEditNetMask->text(), "255.255.255.000");
}

// Receives the addresses the page asks the desktop to open, so no browser starts. QDesktopServices
// calls the slot by its name, so open must stay a slot taking a QUrl, and the class needs the moc
// include further down.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(SearchFrameTest, AddressClickOpensWebPageOnlyForAnIpLiteral)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    page->SearchOnLineDevice();
    // The second device reports a host name with a path where its address should be. Built into a
    // link, that text would lead to a place of the device's choosing.
    play(0, {device("10.0.0.4", "a"), device("evil.example/x?", "b")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    QAbstractItemModel* m = page->m_pNormalView->model();
    page->onClickTableView(m->index(0, 1));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), "http://10.0.0.4:8080");
    // With HTTPS ticked on the record, the scheme changes and port 443 replaces the reported web
    // port 8080.
    Singleton<DeviceInfoMng>::instance()->lanList[0]->httpsCheckState = Qt::Checked;
    page->onClickTableView(m->index(0, 1));
    ASSERT_EQ(catcher.urls.size(), 2);
    EXPECT_EQ(catcher.urls[1].toString(), "https://10.0.0.4:443");
    page->onClickTableView(m->index(1, 1));
    EXPECT_EQ(catcher.urls.size(), 2);
    // The handlers are registered for the whole process, so they are removed while the catcher
    // still exists.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(SearchFrameTest, ModifyRefusesAStartAddressThatCannotBeHandedOut)
{
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.4", "a"), device("10.0.0.5", "b")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    // Several devices are selected, so the address typed in is the first of a run to be handed
    // out.
    jttest::pressHeaderBox(page->m_pNormalView);
    page->m_pComNetMode->setCurrentIndex(1);
    // Each entry breaks one rule: a last octet of 255, an octet with a leading zero, and only
    // three octets. Each must give its own notice, queue no work and leave the button usable.
    for (const char* bad : {"10.0.0.255", "192.168.01.5", "10.0.0"}) {
        page->m_pEditIP->setText(bad);
        page->OnBtnModifyClicked();
        EXPECT_TRUE(page->workListCopy().isEmpty()) << bad;
        EXPECT_TRUE(page->m_pBtnModify->isEnabled());
    }
    EXPECT_EQ(notices, 3);
    for (DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        EXPECT_TRUE(d->getStatus(DeviceInfo::PAGE_SEARCH).isEmpty());
}

// The MAC list is written off the GUI thread; a list left unwritten ends in a notice on the page
// that says which file and why, and a list written says nothing.
TEST_F(SearchFrameTest, AMacListLeftUnwrittenIsNoticedOnThePage)
{
    jttest::ShippedTexts texts;
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkdir("INIT"));
    // TEMP belongs to the whole process, and the list's path is derived from it, so the old value
    // is kept for the end.
    const QByteArray saved = qgetenv("TEMP");
    qputenv("TEMP", temp.path().toLocal8Bit());
    QStringList shown;
    SearchFrame::notice = [&shown](QWidget*, const QString& text) { shown << text; };
    const QString list = temp.filePath("INIT/Macaddress.txt");
    {
        // The trap occupies the list's own path, so the write cannot succeed. The writer must
        // notice this without springing the trap. The inner scope ends the trap before the same
        // path is written normally.
        FifoTrap fifo(list);
        ASSERT_TRUE(fifo.ok());
        page->macListWriter->add({"aa:bb:cc:dd:ee:01"});
        EXPECT_TRUE(jttest::eventually([&] { return !shown.isEmpty(); }, 10000));
        EXPECT_FALSE(fifo.sprung());
    }
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], LoadStringFromID(409).arg(list));
    EXPECT_TRUE(shown[0].contains(list));

    // The same address is added again after the failure and must now reach the file, in upper case
    // and exactly once.
    page->macListWriter->add({"aa:bb:cc:dd:ee:01"});
    EXPECT_TRUE(jttest::eventually([&] { return !page->macListWriter->busy(); }, 10000));
    EXPECT_EQ(shown.size(), 1);
    QFile written(list);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("AA:BB:CC:DD:EE:01\n"));
    qputenv("TEMP", saved);
}

TEST_F(SearchFrameTest, FilterSettersReachTheModelInUse)
{
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.4", "a", "door"), device("10.0.0.5", "b", "yard")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    // Column 5 holds the device name. DOOR finds "door", so the filter ignores case, and an empty
    // filter shows all rows again.
    page->setFilterCol(5);
    page->setFilterString("DOOR");
    EXPECT_EQ(page->m_pNormalView->model()->rowCount(), 1);
    page->setFilterString("");
    EXPECT_EQ(page->m_pNormalView->model()->rowCount(), 2);
}

#include "SearchFrameTest.moc"

// Other pages show the same records: a new search replaces them, and the pages' models let go
// of their rows before any record goes (run under ASan, a late read is a use after free).
TEST_F(SearchFrameTest, PageModelsLetGoOfRecordsBeforeASearchReplacesThem)
{
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.1", "a"), device("10.0.0.2", "b"), device("10.0.0.3", "c")});
    ASSERT_TRUE(done.wait(3000));
    // A copy of the pointers, not of the records: once the next search starts, they must not be
    // followed.
    QList<DeviceInfo*> lan = Singleton<DeviceInfoMng>::instance()->lanList;
    ASSERT_EQ(lan.size(), 3);

    CheckBoxTableModel upgrade(nullptr, CheckBoxTableModel::UpgradeModel, 0);
    CheckBoxTableModel reboot(nullptr, CheckBoxTableModel::RebootDeviceModel, 0);
    for (CheckBoxTableModel* m : {&upgrade, &reboot})
        m->updateDeviceInfo(lan);
    ASSERT_EQ(upgrade.rowCount(), 3);
    ASSERT_EQ(reboot.rowCount(), 3);
    // At the announcement every row still reads a live record.
    int announced = 0;
    // Reads every cell from inside the reset announcement, the last moment when the models still
    // have their rows. Had a record been deleted before it, these reads would touch freed memory.
    for (CheckBoxTableModel* m : {&upgrade, &reboot})
        QObject::connect(m, &QAbstractItemModel::modelAboutToBeReset, [m, &announced] {
            for (int r = 0; r < m->rowCount(); ++r)
                for (int c = 0; c < m->columnCount(); ++c)
                    m->data(m->index(r, c));
            ++announced;
        });

    page->SearchOnLineDevice();
    // Checked without running the event loop: both models must be emptied within the
    // SearchOnLineDevice call itself.
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(upgrade.rowCount(), 0);
    EXPECT_EQ(reboot.rowCount(), 0);
    // The lists of checked and filtered devices must be empty as well, since they would otherwise
    // hand out pointers to deleted records.
    EXPECT_TRUE(upgrade.getCheckedDevices().isEmpty());
    EXPECT_TRUE(upgrade.getFilteredDevices().isEmpty());
    play(1, {device("10.0.0.9", "z")});
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.9"}));
}

// A page searched many times keeps no token of a finished search.
TEST_F(SearchFrameTest, TokensOfEndedSearchesAreDropped)
{
    const size_t before = SearchFrame::liveSearchTokens();
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    for (int i = 0; i < 20; ++i) {
        page->SearchOnLineDevice();
        play(FakeSearch::started.size() - 1, {device("10.0.0.1", "a")});
        ASSERT_TRUE(done.wait(3000));
        // One token above the starting count is allowed, because a finished multicast search may
        // keep its token until the next search begins. Growth with each round would fail here.
        EXPECT_LE(SearchFrame::liveSearchTokens(), before + 1) << "search " << i;
    }
    // The SDK search has no stop: its token goes with its end.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    FakeSearch::sdkAvailable = true;
    page->SearchOnLineDevice();
    ASSERT_TRUE(FakeSearch::sdkParam.callback);
    // The new search has dropped the token of the last multicast one, so only its own is left.
    EXPECT_EQ(SearchFrame::liveSearchTokens(), before + 1);
    testwait::bounded_thread([] { FakeSearch::sdkParam.callback(nullptr, FakeSearch::sdkParam.user); }).join();
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(SearchFrame::liveSearchTokens(), before);
    FakeSearch::sdkAvailable = false;
    // A late result through the dropped token reaches nothing.
    SearchDevRsp late{};
    // The SDK parameter block still carries the old user pointer, so this plays a result that
    // arrives after its search has ended.
    std::snprintf(late.ip, sizeof late.ip, "10.0.0.77");
    testwait::bounded_thread([&late] { FakeSearch::sdkParam.callback(&late, FakeSearch::sdkParam.user); }).join();
    page.reset();
    EXPECT_EQ(SearchFrame::liveSearchTokens(), before) << "the page's tokens go with it";
}

// The search method follows the edition and the protocol setting, and the protocol switch
// (ONVIF view) starts a new search with the ONVIF method.
TEST_F(SearchFrameTest, MethodChoiceFollowsEditionAndProtocol)
{
    // One row of the choice table: an edition and a protocol setting, with the searches they must
    // start.
    struct Case {
        int edition;
        int protocol;
        int multiStarts;  // 0: the SDK search
        bool plainSecond; // edition 42's second, plain request
    };
    // Protocol 1 normally leads to the SDK search, but editions 22 and 47 stay with multicast.
    // Edition 42 starts two multicast searches under protocol 0 and a single SDK search under
    // protocol 1.
    const Case cases[] = {
        {0, 0, 1, false},  {0, 1, 0, false},  {22, 1, 1, false}, {47, 1, 1, false},
        {42, 0, 2, true},  {42, 1, 0, false}, {16, 0, 1, false}, {16, 1, 0, false},
    };
    FakeSearch::sdkAvailable = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "edition " << c.edition << " protocol " << c.protocol);
        EditionScope ed(c.edition);
        Singleton<WZAppSetting>::instance()->currentProtocol = c.protocol;
        FakeSearch::started.clear();
        FakeSearch::requests.clear();
        FakeSearch::sdkCalls = 0;
        FakeSearch::onvifCalls = 0;
        page->SearchOnLineDevice();
        EXPECT_EQ(FakeSearch::started.size(), static_cast<size_t>(c.multiStarts));
        EXPECT_EQ(FakeSearch::sdkCalls, c.multiStarts == 0 ? 1 : 0);
        // The tool bar names the first protocol entry by the same rule.
        EXPECT_EQ(SearchMethods::ownSearchIsMulticast(c.edition, c.protocol), c.multiStarts > 0);
        EXPECT_EQ(FakeSearch::onvifCalls, 0);
        if (c.plainSecond) {
            EXPECT_EQ(FakeSearch::requests.at(1).find("manufactures"), std::string::npos);
        }
    }
    // The protocol switch: where the edition shows the selector, its ONVIF entry searches with
    // the ONVIF method only; elsewhere the view changes but the method does not.
    struct Switch {
        int edition;
        bool selector;
    };
    for (const Switch& c : {Switch{0, false}, Switch{16, false}, Switch{20, true}, Switch{42, true},
                            Switch{53, true}}) {
        SCOPED_TRACE(testing::Message() << "switch in edition " << c.edition);
        EditionScope ed(c.edition);
        Singleton<WZAppSetting>::instance()->currentProtocol = 0;
        ToolBarFrame bar;
        page->toolBar = &bar;
        FakeSearch::started.clear();
        FakeSearch::onvifCalls = 0;
        bar.protocolCombo()->setCurrentIndex(1);
        page->OnProtocolTypeChangedResponce(1);
        EXPECT_EQ(page->currentModel, page->onvifModel);
        // The count must be exact: a selector edition makes one ONVIF call for the switch, the
        // others none. Those start a multicast search instead, as the next check shows.
        EXPECT_EQ(FakeSearch::onvifCalls, c.selector ? 1 : 0);
        EXPECT_EQ(FakeSearch::started.empty(), c.selector);
        bar.protocolCombo()->setCurrentIndex(0);
        page->OnProtocolTypeChangedResponce(0);
        EXPECT_EQ(page->currentModel, page->normalModel);
        // Still the count from the first switch, so going back must not start another ONVIF
        // search.
        EXPECT_EQ(FakeSearch::onvifCalls, c.selector ? 1 : 0);
        settle();
        // The tool bar is local to this round of the loop, so the page has to let go of it before
        // it is destroyed.
        page->toolBar = nullptr;
    }
    FakeSearch::sdkAvailable = false;
}
