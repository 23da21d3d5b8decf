/*
 * Checks the device table model together with its sort and filter proxy. Device records are loaded
 * with updateDeviceInfo, and the tests then read cells, headers, check states and proxy order for
 * various page types. The column layout and several cell texts depend on the edition, so an
 * EditionScope is opened before the model is built and stays open while it is used. Check states
 * live in the device records, which lets two models on the same list be compared.
 */
#include "AppTestSupport.h"
#include "CheckBoxTableModel.h"
#include "TableViewSortProxy.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QSignalSpy>

using jttest::DeviceSpec;
using jttest::EditionScope;
using jttest::Records;

namespace {

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { jttest::registerTypes(); }
    // Builds a model of one page type and requests its proxy before any devices are loaded. An
    // edition a test needs must already be in force here.
    std::unique_ptr<CheckBoxTableModel> make(CheckBoxTableModel::_ModelType type, int checkColumn = 0)
    {
        auto m = std::make_unique<CheckBoxTableModel>(nullptr, type, checkColumn);
        m->getTableModel();
        return m;
    }
    // Models hand back pointers to these very records, so the records have to outlive each model.
    // As a fixture member they do, since models are locals of the test body.
    Records recs;
};

// Reads the source model, not the proxy, so row numbers follow loading order whatever sort or
// filter is active.
QVariant cell(CheckBoxTableModel& m, int row, int col)
{
    return m.data(m.index(row, col), Qt::DisplayRole);
}

}  // namespace

TEST_F(ModelTest, PassesModelTesterThroughLoadClearFilterAndSort)
{
    auto m = make(CheckBoxTableModel::SearchModel);
    TableViewSortProxy* proxy = m->getTableModel();
    // Both testers are attached while the model is empty, so they observe each later insert,
    // removal and layout change. Fatal mode aborts the run at the first inconsistency.
    QAbstractItemModelTester srcTester(m.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester proxyTester(proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (int i = 0; i < 30; ++i)
        recs.add({qPrintable(QStringLiteral("10.0.%1.%2").arg(i % 3).arg(200 - i)), "mac", i % 2 ? "odd" : "even",
                  9000 + i});
    m->updateDeviceInfo(recs.list);
    EXPECT_EQ(proxy->rowCount(), 30);
    for (int col = 0; col < m->columnCount(); ++col) {
        proxy->sort(col, Qt::AscendingOrder);
        proxy->sort(col, Qt::DescendingOrder);
    }
    proxy->sort(1, Qt::AscendingOrder);
    // The lowest subnet, 10.0.0, takes each i divisible by 3. The largest such i is 27, which
    // gives 200 - 27 = 173 as the lowest address.
    EXPECT_EQ(proxy->data(proxy->index(0, 1)).toString(), "10.0.0.173");
    m->applyFilterColumn(5);
    m->applyFilterString("ODD");
    EXPECT_EQ(proxy->rowCount(), 15);
    EXPECT_EQ(m->getFilteredDevices().size(), 15);
    // Both updates arrive while the filter is active. Record 3 is odd and visible, while row 4 is
    // even and hidden, so the proxy has to cope with a change to a row it does not show.
    m->refreshDevice(recs.list.at(3));
    m->updateDeviceStatus(m->index(4, m->columnCount() - 1), false);
    m->applyFilterString("");
    EXPECT_EQ(proxy->rowCount(), 30);
    m->clearDeviceInfo();
    EXPECT_EQ(proxy->rowCount(), 0);
    m->updateDeviceInfo(recs.list);
    QEvent languageChanged(static_cast<QEvent::Type>(1005));
    // Handling this event must leave the loaded rows in place.
    QCoreApplication::sendEvent(m.get(), &languageChanged);
    EXPECT_EQ(proxy->rowCount(), 30);
}

TEST_F(ModelTest, ColumnListsFollowPageTypeAndEdition)
{
    struct Case { int type; int edition; QVector<int> columns; };
    // The position in the list is the column index and the value is the number of the header text.
    // Editions without a search list of their own, here 1, 62 and -1, share this one.
    const QVector<int> searchDefault = {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 198, 44};
    // Some editions insert a column and so shift those behind it. In edition 42, text 158 takes
    // index 2 and pushes 33 from index 2 to 3. Types outside the known range give an empty list.
    const Case cases[] = {
        {0, 1, searchDefault},
        {0, 62, searchDefault},
        {0, -1, searchDefault},
        {0, 42, {31, 32, 158, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
        {0, 34, {31, 32, 44, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 198, 127}},
        {0, 40, {31, 191, 33, 42, 60, 190, 36, 44}},
        {0, 41, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 192, 44}},
        {1, 53, {31, 32, 44, 33, 34, 60, 36, 39, 142}},
        {1, 44, {31, 191, 42, 34, 60, 190, 36, 44}},
        {6, 23, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
        {7, 43, {31, 32, 42, 34, 60, 35, 175, 176, 177, 181, 44}},
        {10, 46, {31, 32, 42, 33, 34, 60, 36, 198, 44}},
        {10, 1, {31, 32, 33, 34, 60, 36, 198, 44}},
        {12, 40, {31, 32, 33, 60, 35, 36, 44}},
        {14, 61, {31, 32, 33, 34, 60, 36, 44}},
        {14, 1, {31, 32, 33, 34, 60, 36, 44, 142, 145}},
        {15, 1, {}},
        {-1, 1, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckBoxTableModel::columnTextNumbers(c.type, c.edition), c.columns)
            << "type " << c.type << " edition " << c.edition;
    // The range reaches past the editions used elsewhere on both sides, so unknown ones must also
    // give nine columns.
    for (int ed = -1; ed <= 63; ++ed)
        EXPECT_EQ(CheckBoxTableModel::columnTextNumbers(13, ed).size(), 9) << ed;
    // Every page type has a list with the row number first in every edition.
    for (int type = 0; type < 15; ++type)
        for (int ed = 0; ed <= 61; ++ed)
            EXPECT_EQ(CheckBoxTableModel::columnTextNumbers(type, ed).value(0), 31);
}

TEST_F(ModelTest, HeaderCountMatchesColumnListAndIgnoresOrientation)
{
    // Edition 31 has twelve columns, so section 11 is the last valid one and section 12 already
    // has no header.
    EditionScope ed(31);
    auto m = make(CheckBoxTableModel::SearchModel);
    EXPECT_EQ(m->columnCount(), 12);
    EXPECT_EQ(m->headerData(3, Qt::Horizontal), m->headerData(3, Qt::Vertical));
    EXPECT_FALSE(m->headerData(12, Qt::Horizontal).isValid());
    EXPECT_FALSE(m->headerData(1, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // Cells cannot be edited through the ordinary item interface; the tests change check marks
    // with setCheckState and setHttpsCheckState.
    EXPECT_FALSE(m->setData(m->index(0, 0), 1, Qt::EditRole));
}

// The cell under each header shows what the header names, for every page type and edition twist.
TEST_F(ModelTest, CellsShowTheContentOfTheirHeader)
{
    // The media port is 0 on purpose: most editions show it as the number 0, while edition 60
    // shows the text N/A.
    DeviceInfo* d = recs.add({"10.0.0.7", "aa:bb", "front door", 0, 8080, 4});
    jttest::setText(d->searchRsp.manufacture, "maker");
    jttest::setText(d->searchRsp.deviceType, "IPC");
    jttest::setText(d->searchRsp.deviceVersion, "V1.2");
    jttest::setText(d->searchRsp.serialNumber, "SN1");
    d->queriedVersion = "R2.1";
    d->telnetSwitch = "on";
    d->streamBitrate = 4096;
    // The expected value is a QVariant so that its type counts too, such as the number 0 against a
    // text.
    struct Case { int type; int edition; int column; QVariant expected; };
    const Case cases[] = {
        {0, 1, 0, 1},
        {0, 1, 1, "10.0.0.7"},
        {0, 1, 2, 0},
        {0, 60, 2, "N/A"},
        {0, 1, 3, 8080},
        {0, 1, 4, 4},
        {0, 1, 5, "front door"},
        {0, 7, 5, "front door"},
        {0, 60, 8, "255.255.255.000"},
        {0, 60, 9, "010.000.000.001"},
        {0, 1, 8, "255.255.255.0"},
        {0, 1, 10, "aa:bb"},
        {0, 1, 13, true},
        {0, 57, 12, "SN1"},
        {0, 42, 2, ""},
        {1, 1, 7, "R2.1"},
        {1, 1, 8, ""},
        {2, 44, 2, 8080},
        {5, 60, 8, "255.255.255.000"},
        {6, 60, 9, "255.255.255.000"},
        {13, 1, 6, "on"},
        {13, 60, 2, "N/A"},
        {13, 1, 2, 0},
        {14, 33, 2, 0},
    };
    for (const Case& c : cases) {
        // The scope and the model are made anew for each case, so no columns of the previous
        // edition carry over.
        EditionScope ed(c.edition);
        auto m = make(static_cast<CheckBoxTableModel::_ModelType>(c.type));
        m->updateDeviceInfo(recs.list);
        const QVariant v = cell(*m, 0, c.column);
        EXPECT_EQ(v, c.expected) << "type " << c.type << " edition " << c.edition << " column " << c.column;
        // QVariant equality in Qt 5 may convert between types, so true could equal 1. Comparing
        // the types closes that gap, which matters because sorting depends on the kind of value.
        EXPECT_EQ(v.type(), c.expected.type()) << "type " << c.type << " column " << c.column;
        // One past the last row and one past the last column must give an invalid value, not a
        // read beyond the list.
        EXPECT_FALSE(m->showSearchData(1, 0).isValid());
        EXPECT_FALSE(m->showSearchData(0, m->columnCount()).isValid());
    }
    // In edition 7 the name column depends on the channel count. With four channels the table
    // above expects the device name; with one channel the manufacturer is shown.
    d->searchRsp.channelCount = 1;
    EditionScope ed(7);
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    EXPECT_EQ(cell(*m, 0, 5), "maker");
}

TEST_F(ModelTest, FixedWidthTextWithoutNulShowsWholeField)
{
    DeviceInfo* d = recs.add({"10.0.0.1"});
    // Every byte is filled and no terminator is left, so the text has to end at the size of the
    // array.
    std::memset(d->searchRsp.deviceName, 'x', sizeof d->searchRsp.deviceName);
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    EXPECT_EQ(cell(*m, 0, 5).toString(), QString(int(sizeof d->searchRsp.deviceName), QLatin1Char('x')));
}

TEST_F(ModelTest, PagesKeepOnlyTheirDevices)
{
    // The two records differ in firstLogin and in channel count, one against four, which are the
    // properties that can tell them apart on the restricted pages.
    recs.add({"10.0.0.1", "m1", "one", 1, 1, 1})->searchRsp.firstLogin = 1;
    recs.add({"10.0.0.2", "m2", "four", 1, 1, 4});
    // Each pair is a page type and the number of rows it should keep. Types 7, 8 and 10 drop one
    // of the two devices; types 0 and 11 keep both.
    for (auto [type, rows] : {std::pair{7, 1}, {8, 1}, {10, 1}, {0, 2}, {11, 2}}) {
        auto m = make(static_cast<CheckBoxTableModel::_ModelType>(type));
        m->updateDeviceInfo(recs.list);
        EXPECT_EQ(m->rowCount(), rows) << type;
    }
    // A page leaves devices out of its own rows only; the caller's list stays complete.
    EXPECT_EQ(recs.list.size(), 2);
}

TEST_F(ModelTest, PresentationRolesFollowEdition)
{
    recs.add({"10.0.0.1"});
    // The colours are those of the hovered row's background, the text in column 1 and the text in
    // column 2. A default QColor stands for no colour from the model, as an invalid variant
    // converts to an invalid QColor.
    struct Case { int edition; QColor hover; QColor first; QColor other; };
    const Case cases[] = {
        {59, {251, 251, 194}, {243, 108, 33}, {0, 0, 0}},
        {55, {255, 255, 254}, {0, 82, 198}, QColor()},
        {54, {109, 110, 113}, {240, 240, 240}, {240, 240, 240}},
    };
    for (const Case& c : cases) {
        EditionScope ed(c.edition);
        auto m = make(CheckBoxTableModel::SearchModel);
        m->updateDeviceInfo(recs.list);
        // The background is set only for the hovered row, so none may be returned before
        // setHoverRow.
        EXPECT_FALSE(m->data(m->index(0, 1), Qt::BackgroundRole).isValid());
        m->setHoverRow(0);
        EXPECT_EQ(m->data(m->index(0, 1), Qt::BackgroundRole).value<QBrush>().color(), c.hover);
        EXPECT_EQ(m->data(m->index(0, 1), Qt::ForegroundRole).value<QColor>(), c.first);
        EXPECT_EQ(m->data(m->index(0, 2), Qt::ForegroundRole).value<QColor>(), c.other);
        // 132 is Qt::AlignCenter, the sum of AlignHCenter (4) and AlignVCenter (128).
        EXPECT_EQ(m->data(m->index(0, 2), Qt::TextAlignmentRole).toInt(), 132);
        EXPECT_FALSE(m->data(m->index(0, 1), Qt::FontRole).isValid());
    }
    EditionScope ed(57);
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    // 75 is QFont::Bold on the Qt 5 weight scale. Edition 57 makes only the address column bold
    // here; column 2 keeps the view's font.
    EXPECT_EQ(m->data(m->index(0, 1), Qt::FontRole).value<QFont>().weight(), 75);
    EXPECT_FALSE(m->data(m->index(0, 2), Qt::FontRole).isValid());
}

TEST_F(ModelTest, FlagsGiveCheckBoxesToCheckColumnAndColumnTwo)
{
    recs.add({"10.0.0.1"});
    // A check column of -1 removes the row box from column 0, while column 2 stays checkable for
    // the https state.
    auto onvif = make(CheckBoxTableModel::SearchModel, -1);
    onvif->updateDeviceInfo(recs.list);
    EXPECT_FALSE(onvif->flags(onvif->index(0, 0)) & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(onvif->flags(onvif->index(0, 2)) & Qt::ItemIsUserCheckable);
    EXPECT_EQ(onvif->flags(QModelIndex()), Qt::NoItemFlags);
    auto normal = make(CheckBoxTableModel::UpgradeModel);
    normal->updateDeviceInfo(recs.list);
    EXPECT_TRUE(normal->flags(normal->index(0, 0)) & Qt::ItemIsUserCheckable);
}

TEST_F(ModelTest, HeaderStateSummarisesVisibleRows)
{
    for (int i = 0; i < 5; ++i)
        recs.add({qPrintable(QStringLiteral("10.0.0.%1").arg(i + 1)), "m", i < 2 ? "hidden" : "shown"});
    auto m = make(CheckBoxTableModel::SearchModel);
    // This second page shares the same records, yet each page type keeps its check state in a
    // separate field. A tick on the search page must therefore not appear on the reboot page.
    auto other = make(CheckBoxTableModel::RebootDeviceModel);
    m->updateDeviceInfo(recs.list);
    other->updateDeviceInfo(recs.list);
    TableViewSortProxy* proxy = m->getTableModel();
    QSignalSpy head(m.get(), &CheckBoxTableModel::dataChangeToheader);

    m->setCheckState(proxy->index(0, 0), Qt::Checked);
    m->updateTableHeadCheckState();
    // takeLast reads the newest signal and removes it, so the following checks cannot pick up this
    // one again. One of five rows is ticked, hence the partial state.
    EXPECT_EQ(head.takeLast().at(0).value<Qt::CheckState>(), Qt::PartiallyChecked);
    EXPECT_EQ(other->getCheckState(other->getTableModel()->index(0, 0)), Qt::Unchecked);

    m->applyFilterColumn(5);
    m->applyFilterString("SHOWN");
    ASSERT_EQ(proxy->rowCount(), 3);
    // Only visible rows are changed. Record 0 keeps its earlier tick although it is hidden, and
    // record 1 stays clear.
    m->updateTableViewCheckState(Qt::Checked);
    // Checked devices are collected from visible rows, so the count is 3 although four records are
    // ticked.
    EXPECT_EQ(m->getCheckedDevices().size(), 3);
    EXPECT_EQ(recs.list[1]->searchCheckState, Qt::Unchecked);
    EXPECT_EQ(recs.list[0]->searchCheckState, Qt::Checked);
    m->updateTableHeadCheckState();
    EXPECT_EQ(head.takeLast().at(0).value<Qt::CheckState>(), Qt::Checked);

    m->applyFilterString("");
    // With all five rows back in view, four are ticked, and the header falls from checked to
    // partial.
    m->updateTableHeadCheckState();
    EXPECT_EQ(head.takeLast().at(0).value<Qt::CheckState>(), Qt::PartiallyChecked);
    EXPECT_EQ(m->getCheckedDevices().size(), 4);
    EXPECT_EQ(m->getCheckedDevices().first(), recs.list[0]);

    QSignalSpy https(m.get(), &CheckBoxTableModel::dataChangeToHttpsHeader);
    // Clearing has to reset both headers, or a box would stay ticked above an empty table.
    m->clearDeviceInfo();
    EXPECT_EQ(head.takeLast().at(0).value<Qt::CheckState>(), Qt::Unchecked);
    EXPECT_EQ(https.takeLast().at(0).value<Qt::CheckState>(), Qt::Unchecked);
    EXPECT_TRUE(m->getCheckedDevices().isEmpty());
}

TEST_F(ModelTest, HttpsStateBelongsToSearchAndRangePagesOnly)
{
    recs.add({"10.0.0.1"});
    auto search = make(CheckBoxTableModel::SearchModel);
    auto upgrade = make(CheckBoxTableModel::UpgradeModel);
    search->updateDeviceInfo(recs.list);
    upgrade->updateDeviceInfo(recs.list);
    // The upgrade page has no https state: setting it leaves the record untouched, and reading it
    // gives unchecked even after the search page has ticked the same record.
    upgrade->setHttpsCheckState(upgrade->getTableModel()->index(0, 2), Qt::Checked);
    EXPECT_EQ(recs.list[0]->httpsCheckState, Qt::Unchecked);
    search->setHttpsCheckState(search->getTableModel()->index(0, 2), Qt::Checked);
    EXPECT_EQ(search->getHttpsCheckState(search->getTableModel()->index(0, 2)), Qt::Checked);
    EXPECT_EQ(upgrade->getHttpsCheckState(upgrade->getTableModel()->index(0, 2)), Qt::Unchecked);
    search->updateTableHttpsHeadCheckState();
    EXPECT_EQ(search->getHttpsCheckedDevices().size(), 1);
}

TEST_F(ModelTest, FilterColumnIsRemappedByEdition)
{
    // index is the choice given to applyFilterColumn, key the column the proxy really filters on.
    // In edition 42, choice 2 becomes column 3 because an extra column sits at index 2.
    // getFilterColumn still returns the choice.
    struct Case { int edition; int index; int key; };
    const Case cases[] = {{42, 2, 3}, {34, 2, 3}, {1, 2, 2}, {34, 1, 1}, {44, 2, 3}, {42, 4, 5}, {42, 6, 6}};
    for (const Case& c : cases) {
        EditionScope ed(c.edition);
        auto m = make(CheckBoxTableModel::SearchModel);
        m->applyFilterColumn(c.index);
        EXPECT_EQ(m->getTableModel()->filterKeyColumn(), c.key) << c.edition << " " << c.index;
        EXPECT_EQ(m->getFilterColumn(), c.index);
    }
}

TEST_F(ModelTest, FilterIsCaseInsensitiveRegularExpression)
{
    recs.add({"10.0.0.1", "m", "ABC"});
    recs.add({"10.0.0.2", "m", "xyz"});
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    m->applyFilterColumn(5);
    m->applyFilterString("abc");
    EXPECT_EQ(m->getTableModel()->rowCount(), 1);
    // The anchors and the alternation work only if the text is taken as a pattern; as plain text
    // it would match no row.
    m->applyFilterString("^(abc|XYZ)$");
    EXPECT_EQ(m->getTableModel()->rowCount(), 2);
    m->applyFilterString("");
    EXPECT_EQ(m->getTableModel()->rowCount(), 2);
}

TEST_F(ModelTest, Edition16ImportExportChecksOneDeviceNameAtATime)
{
    EditionScope ed(16);
    int notices = 0;
    const auto saved = CheckBoxTableModel::mismatchNotice;
    // The notice hook is shared by all models and this lambda refers to a local counter. The saved
    // hook must be put back before the test returns, or the counter would be used after its
    // lifetime.
    CheckBoxTableModel::mismatchNotice = [&] { ++notices; };
    recs.add({"10.0.0.1", "m1", "X"});
    recs.add({"10.0.0.2", "m2", "Y"});
    recs.add({"10.0.0.3", "m3", "X"});
    auto m = make(CheckBoxTableModel::ImportExportModel);
    m->updateDeviceInfo(recs.list);
    TableViewSortProxy* p = m->getTableModel();
    m->setCheckState(p->index(0, 0), Qt::Checked);
    // X is already ticked, so Y is refused with one notice and its record stays unchecked.
    m->setCheckState(p->index(1, 0), Qt::Checked);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(recs.list[1]->importExportCheckState, Qt::Unchecked);
    m->setCheckState(p->index(2, 0), Qt::Checked);
    EXPECT_EQ(recs.list[2]->importExportCheckState, Qt::Checked);
    m->setCheckState(p->index(0, 0), Qt::Unchecked);
    m->setCheckState(p->index(2, 0), Qt::Unchecked);
    // Once both X rows are clear, no name is held any more and Y can be ticked without a further
    // notice.
    m->setCheckState(p->index(1, 0), Qt::Checked);
    EXPECT_EQ(recs.list[1]->importExportCheckState, Qt::Checked);
    EXPECT_EQ(notices, 1);
    CheckBoxTableModel::mismatchNotice = saved;
}

TEST_F(ModelTest, SortsNumbersAndAddressesByValue)
{
    recs.add({"10.0.0.20", "a", "n", 12});
    recs.add({"10.0.0.3", "b", "n", 5});
    recs.add({"9.1.1.1", "c", "n", 100});
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    TableViewSortProxy* p = m->getTableModel();
    p->sort(1, Qt::AscendingOrder);
    EXPECT_EQ(p->index(0, 1).data().toString(), "9.1.1.1");
    EXPECT_EQ(p->index(2, 1).data().toString(), "10.0.0.20");
    p->sort(2, Qt::AscendingOrder);
    EXPECT_EQ(p->index(0, 2).data().toInt(), 5);
    EXPECT_EQ(p->index(2, 2).data().toInt(), 100);
    // A bool column keeps the order it had.
    p->sort(13, Qt::AscendingOrder);
    EXPECT_EQ(p->index(0, 2).data().toInt(), 5);
}

// Edition 60 mixes numbers and "N/A" in the media-port column; the order stays consistent.
TEST_F(ModelTest, SortsMixedKindsConsistently)
{
    EditionScope ed(60);
    // Both zero ports become N/A, so the column holds three numbers and two texts. Ascending order
    // puts the numbers first by value and the texts after them.
    for (int port : {80, 0, 9000, 0, 554})
        recs.add({"10.0.0.1", "m", "n", port});
    auto m = make(CheckBoxTableModel::SearchModel);
    m->updateDeviceInfo(recs.list);
    TableViewSortProxy* p = m->getTableModel();
    p->sort(2, Qt::AscendingOrder);
    QStringList shown;
    for (int r = 0; r < p->rowCount(); ++r)
        shown << p->index(r, 2).data().toString();
    EXPECT_EQ(shown, QStringList({"80", "554", "9000", "N/A", "N/A"}));
}

// Only an address of four numeric parts, none above 255, is padded. Anything else comes back
// unchanged: three parts, a part of 256 or a letter. An existing leading zero is absorbed, so 04
// becomes 004.
TEST(PadIP, PadsEveryPartToThreeDigits)
{
    EXPECT_EQ(CheckBoxTableModel::padIP("192.168.1.5"), "192.168.001.005");
    EXPECT_EQ(CheckBoxTableModel::padIP("192.168.100.100"), "192.168.100.100");
    EXPECT_EQ(CheckBoxTableModel::padIP("1.2.3.04"), "001.002.003.004");
    EXPECT_EQ(CheckBoxTableModel::padIP("1.2.3"), "1.2.3");
    EXPECT_EQ(CheckBoxTableModel::padIP("1.2.3.256"), "1.2.3.256");
    EXPECT_EQ(CheckBoxTableModel::padIP("1.2.x.4"), "1.2.x.4");
}
