/*
 * Drives the search page without a network: scripted functions replace the search methods, keep
 * the callback of each started search, and let a test deliver device answers from a second thread.
 * The page takes the results over on the test thread, so a test starts a search, plays its answers
 * and waits for searchFinished before it reads the table or the LAN list. The script's records,
 * the settings and the device lists are shared by the whole process; the fixture clears the
 * records before each test and puts the real methods and protocol 0 back afterwards.
 */
#include "AppTestSupport.h"
#include "CheckBoxHeaderView.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeviceInfoMng.h"
#include "LineEdit.h"
#include "SearchFrame.h"
#include "SearchMethods.h"
#include "TableViewSortProxy.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using jttest::EditionScope;

namespace {

// A scripted multicast component: the test plays the search thread.
struct FakeSearch {
    // Held while start() and stop() change the records below, whichever thread calls them.
    static std::mutex lock;
    // Callback and user pointer of each search in starting order; the index is the search number
    // that play() takes, and `requests` runs parallel to it.
    static std::vector<std::pair<SearchMethods::MultiCallback, void*>> started;
    static std::vector<std::string> requests;
    static int stops;
    // While false, starting the SDK search is refused, which is how a test gets an unavailable
    // method.
    static bool sdkAvailable;

    static void* start(const char* request, SearchMethods::MultiCallback cb, void* user)
    {
        std::lock_guard<std::mutex> l(lock);
        started.emplace_back(cb, user);
        requests.emplace_back(request);
        // The handle is the new count, so the first search gets 1 and none gets null.
        return reinterpret_cast<void*>(started.size());
    }
    static int stop(void*)
    {
        std::lock_guard<std::mutex> l(lock);
        ++stops;
        return 0;
    }
    static bool sdk(const JTNetSearchDevParam*) { return sdkAvailable; }
    static void* onvif(JTNetSearchDevParam*) { return nullptr; }
    static void onvifStop(void** h) { *h = nullptr; }
};
std::mutex FakeSearch::lock;
std::vector<std::pair<SearchMethods::MultiCallback, void*>> FakeSearch::started;
std::vector<std::string> FakeSearch::requests;
int FakeSearch::stops = 0;
bool FakeSearch::sdkAvailable = false;

// One answer as the multicast component words it. The values are pasted in unescaped, so they must
// not contain quotes. Tests that need another port or mode replace the exact text written here, so
// a change of spacing or of these values breaks their find() calls.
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
        // Installed before the page exists, so no search of the page can reach the real network.
        SearchMethods::current() = SearchMethods{&FakeSearch::start, &FakeSearch::stop, &FakeSearch::sdk,
                                                 &FakeSearch::onvif, &FakeSearch::onvifStop};
        FakeSearch::started.clear();
        FakeSearch::requests.clear();
        FakeSearch::stops = 0;
        // Notices are counted instead of shown: a message box would wait for a user.
        SearchFrame::notice = [this](QWidget*, const QString&) { ++notices; };
        page = std::make_unique<SearchFrame>();
        page->resize(1200, 600);
        page->show();
    }
    void TearDown() override
    {
        // The page goes first, while the scripted functions are still in place, so whatever its
        // destruction stops still reaches them.
        page.reset();
        SearchMethods::current() = SearchMethods::real();
        // The settings are shared between tests, and one of them selects protocol 1.
        Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    }

    // Plays one search: results on a thread of their own, then the end mark.
    void play(size_t search, const std::vector<std::string>& results, bool end = true)
    {
        ASSERT_LT(search, FakeSearch::started.size());
        auto [cb, user] = FakeSearch::started[search];
        // The names are captured as copies by initialisers because C++17 does not let a lambda
        // capture structured bindings directly.
        std::thread t([cb = cb, user = user, results, end] {
            for (const std::string& r : results)
                cb(r.c_str(), user);
            if (end)
                cb(nullptr, user);
        });
        // After the join every callback has returned, but the page has not yet finished the
        // search: that happens once the test thread runs its event loop. A test may therefore
        // create its signal spy after play() and still catch searchFinished.
        t.join();
    }

    QStringList shownAddresses()
    {
        QStringList out;
        // Read through the view's own model, so the addresses come in the order and with the
        // filter the user sees; column 1 is the address.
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
        // The answers came in on another thread, yet the records must belong to the one that runs
        // the page.
        EXPECT_EQ(d->thread(), QThread::currentThread());
        EXPECT_EQ(d->searchCheckState, Qt::Unchecked);
        // The first answer of a device wins; the repeat does not overwrite its name.
        EXPECT_STRNE(d->searchRsp.deviceName, "again");
    }
}

TEST_F(SearchFrameTest, Edition42FillsTheTableOnceAfterBothSearches)
{
    EditionScope ed(42);
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    // This edition starts two searches for one click, the first with 298 in its request and the
    // second without a manufacturer list.
    ASSERT_EQ(FakeSearch::started.size(), 2u);
    EXPECT_NE(FakeSearch::requests[0].find("298"), std::string::npos);
    EXPECT_EQ(FakeSearch::requests[1].find("manufactures"), std::string::npos);
    play(0, {device("10.0.0.2", "a")});
    // Runs the event loop for a while, so that a signal sent too early would have arrived before
    // the check that there is none.
    QTest::qWait(100);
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
    // The second copies come only after all the first ones, so each of them is looked up among the
    // full ten thousand.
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
    // Covers the callbacks alone, not the filling of the table. The time is recorded in the test
    // report and has no limit of its own.
    RecordProperty("take_in_ms", static_cast<int>(taken.elapsed()));
    ASSERT_TRUE(done.wait(30000));
    const QStringList shown = shownAddresses();
    ASSERT_EQ(shown.size(), kDevices);
    EXPECT_EQ(shown.first(), "10.1.0.1");
    EXPECT_EQ(shown.last(), "10.1.39.250");
    EXPECT_EQ(Singleton<DeviceInfoMng>::instance()->lanList.size(), kDevices);
}

TEST_F(SearchFrameTest, EndOfAReplacedSearchDoesNotEndTheNewOne)
{
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    page->SearchOnLineDevice();
    ASSERT_EQ(FakeSearch::started.size(), 2u);
    // Starting the second search stops the first.
    EXPECT_EQ(FakeSearch::stops, 1);
    // The end mark of the first search arrives late; it must not be taken for the end of the
    // second, whose devices are still to come.
    play(0, {});
    QTest::qWait(100);
    EXPECT_EQ(done.size(), 0);
    play(1, {device("10.0.0.9", "x")});
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.9"}));
}

TEST_F(SearchFrameTest, UnavailableMethodIsReportedAndTheSearchEnds)
{
    // Protocol 1 takes the SDK road, which the script refuses. The page has to give one notice,
    // start no multicast search instead, and still send searchFinished so that nobody waits
    // forever.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(FakeSearch::started.empty());
    EXPECT_EQ(page->normalModel->rowCount(), 0);
}

TEST_F(SearchFrameTest, SearchWithoutAnEndIsEndedByTheWatchdog)
{
    const int saved = SearchFrame::searchWatchdogMs;
    // The limit is a static of the page, so it is shortened for this test and put back at the end.
    SearchFrame::searchWatchdogMs = 200;
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    page->SearchOnLineDevice();
    // One device and no end mark, so only the watchdog can finish this search. It stops the search
    // and keeps what was found so far.
    play(0, {device("10.0.0.5", "y")}, false);
    ASSERT_TRUE(done.wait(3000));
    EXPECT_EQ(FakeSearch::stops, 1);
    EXPECT_EQ(shownAddresses(), QStringList({"10.0.0.5"}));
    play(0, {}, true);  // a late end of the stopped search changes nothing
    QTest::qWait(100);
    EXPECT_EQ(done.size(), 1);
    SearchFrame::searchWatchdogMs = saved;
}

TEST_F(SearchFrameTest, BottomFrameArrangementFollowsWidth)
{
    SearchFrame fresh;
    // Mode 2 holds before the page has been laid out. Once shown, the width decides: 1579 gives
    // mode 1 and 1580 gives mode 0.
    EXPECT_EQ(fresh.getBottomLayoutMode(), 2);
    fresh.resize(1579, 500);
    fresh.show();
    // The mode follows the resize event, so pending events are handled before it is read.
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
    dhcp.replace(dhcp.find("static"), 6, "dhcp");
    std::string noPort = device("10.0.0.7", "d2");
    // 17 is the length of the searched text with its quotes, colon and 9000; the answer then
    // carries port 0.
    noPort.replace(noPort.find("\"media port\":9000"), 17, "\"media port\":0");
    play(0, {dhcp, noPort});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    QAbstractItemModel* m = page->m_pNormalView->model();
    page->onClickTableView(m->index(0, 3));
    EXPECT_TRUE(page->isBottomShown());
    EXPECT_EQ(page->m_pEditIP->text(), "10.0.0.7");
    EXPECT_EQ(page->m_pEditPort->text(), "");
    EXPECT_EQ(page->m_pEditWebPort->text(), "8080");
    EXPECT_EQ(page->m_pEditNetMask->text(), "255.255.255.0");
    page->onClickTableView(m->index(1, 3));
    // Index 0 is the DHCP mode, in which the address cannot be edited.
    EXPECT_EQ(page->m_pComNetMode->currentIndex(), 0);
    EXPECT_FALSE(page->m_pEditIP->isEnabled());

    // Selecting all turns the address field into a start address: the label changes to text 45,
    // the field is emptied, and a row click no longer fills it. A second press leaves this mode
    // with the bottom part still shown.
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
    // Each part of the mask is padded to three digits, so the final 0 becomes 000.
    EXPECT_EQ(page->m_pEditNetMask->text(), "255.255.255.000");
}

// Stands in for the browser. QDesktopServices calls the handler by the slot's name, so the class
// needs Q_OBJECT and, being declared in a .cpp file, the .moc include at the end.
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
    play(0, {device("10.0.0.4", "a"), device("evil.example/x?", "b")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    QAbstractItemModel* m = page->m_pNormalView->model();
    page->onClickTableView(m->index(0, 1));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), "http://10.0.0.4:8080");
    // With HTTPS checked, the link takes port 443 in place of the device's web port 8080. Entry 0
    // of the LAN list is the device shown in row 0.
    Singleton<DeviceInfoMng>::instance()->lanList[0]->httpsCheckState = Qt::Checked;
    page->onClickTableView(m->index(0, 1));
    ASSERT_EQ(catcher.urls.size(), 2);
    EXPECT_EQ(catcher.urls[1].toString(), "https://10.0.0.4:443");
    // Row 1 holds an address text that is no IP address; the click must open nothing, so the count
    // stays at 2.
    page->onClickTableView(m->index(1, 1));
    EXPECT_EQ(catcher.urls.size(), 2);
    // The catcher lives on this test's stack, so the handlers must be gone before it is.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(SearchFrameTest, ModifyRefusesAStartAddressThatCannotBeHandedOut)
{
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.4", "a"), device("10.0.0.5", "b")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    jttest::pressHeaderBox(page->m_pNormalView);
    page->m_pComNetMode->setCurrentIndex(1);
    // One address ends in 255, one has a part with a leading zero, and one has only three parts.
    // Each is refused with one notice, hence 3 below, and leaves no work queued, no status on a
    // device and the button ready for another try.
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

TEST_F(SearchFrameTest, FilterSettersReachTheModelInUse)
{
    page->SearchOnLineDevice();
    play(0, {device("10.0.0.4", "a", "door"), device("10.0.0.5", "b", "yard")});
    QSignalSpy done(page.get(), &SearchFrame::searchFinished);
    ASSERT_TRUE(done.wait(3000));
    page->setFilterCol(5);
    // The filter ignores case: "DOOR" finds the device named "door" in column 5. An empty filter
    // shows both rows again.
    page->setFilterString("DOOR");
    EXPECT_EQ(page->m_pNormalView->model()->rowCount(), 1);
    page->setFilterString("");
    EXPECT_EQ(page->m_pNormalView->model()->rowCount(), 2);
}

#include "SearchFrameTest.moc"
