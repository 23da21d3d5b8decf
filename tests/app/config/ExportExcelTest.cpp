// The spreadsheet export: the rows taken from the records by edition and protocol, the file as
// independent readers see it (openpyxl, unzip, LibreOffice when installed), a failed save, and
// the page offscreen (no device checked, cancel, export, a failed save, records freed during a
// running export).
#include "AppTestSupport.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableModel.h"
#include "DeviceSheet.h"
#include "ExportExcel.h"
#include "FifoTrap.h"
#include "PageDialogs.h"
#include "XlsxSheet.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

using jttest::EditionScope;
using jttest::setText;

// Loads the ENU strings for the life of the object. The tests compare sheet titles and status
// texts with LoadStringFromID, so the scope has to stand before a snapshot or a page is made. The
// destructor unloads the strings even when an ASSERT leaves the test early.
class LanguageScope {
public:
    LanguageScope() { InitXmlLanguage(QStringLiteral(JT_APP_SOURCE_DIR "/Language/ENU.xml")); }
    ~LanguageScope() { UnInitXmlLanguage(); }
};

// The protocol is a process-wide setting, so a test that left it changed would alter the columns
// seen by later tests. The old value is saved before the constructor body overwrites it and goes
// back on every way out of the scope.
class ProtocolScope {
public:
    explicit ProtocolScope(int protocol) : saved_(Singleton<WZAppSetting>::instance()->currentProtocol)
    {
        Singleton<WZAppSetting>::instance()->currentProtocol = protocol;
    }
    ~ProtocolScope() { Singleton<WZAppSetting>::instance()->currentProtocol = saved_; }

private:
    int saved_;
};

// A record with every field the sheet reads.
void fill(DeviceInfo& d, int i)
{
    setText(d.searchRsp.ip, QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256).toLatin1());
    setText(d.searchRsp.mac, QStringLiteral("00:11:22:%1:%2:%3")
                                 .arg(i / 65536, 2, 16, QLatin1Char('0'))
                                 .arg((i / 256) % 256, 2, 16, QLatin1Char('0'))
                                 .arg(i % 256, 2, 16, QLatin1Char('0'))
                                 .toLatin1());
    setText(d.searchRsp.deviceName, QStringLiteral("cam-%1").arg(i).toLatin1());
    setText(d.searchRsp.deviceType, "IPC-X");
    setText(d.searchRsp.deviceVersion, "V1.2.3");
    setText(d.searchRsp.netmask, "255.255.0.0");
    setText(d.searchRsp.gateway, "10.0.0.1");
    setText(d.searchRsp.p2pId, QStringLiteral("P2P%1").arg(i).toLatin1());
    // The port runs from 9000 to 9099 and is never 0, because a zero port is a special case that
    // the edition 60 test sets for itself.
    d.searchRsp.mediaPort = 9000 + (i % 100);
    d.searchRsp.webPort = 80;
    d.searchRsp.channelCount = 1 + (i % 16);
    // Even records get 2 and odd ones 0, so both modes occur in any sheet of two or more rows.
    d.searchRsp.netMode = i % 2 ? 0 : 2;
}

// Each record sits in its own heap block, so its address stays the same when the vector is moved
// or returned. The raw pointers given to the sheet and the model depend on that.
std::vector<std::unique_ptr<DeviceInfo>> makeRecords(int n)
{
    std::vector<std::unique_ptr<DeviceInfo>> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<DeviceInfo>(nullptr));
        fill(*out.back(), i);
    }
    return out;
}

// The list borrows the records and keeps their order. It must not be used after the vector that
// owns them is cleared or replaced.
QList<DeviceInfo*> pointers(const std::vector<std::unique_ptr<DeviceInfo>>& records)
{
    QList<DeviceInfo*> list;
    for (const auto& r : records)
        list.append(r.get());
    return list;
}

// Exporting or reading a sheet of many thousand rows takes minutes on a loaded machine; the
// test's CTest limit stays above these.
constexpr int kExportLimitMs = 240000;
constexpr int kReaderLimitMs = 480000;

// Runs the reader script and returns its JSON. A failed start, a timeout or a non-zero exit adds a
// test failure and returns an empty object. Output that is not JSON also ends as an empty object,
// but without a failure here, so a caller should check for emptiness or for the values it expects.
QJsonObject readWithOpenpyxl(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(JT_READ_XLSX_SCRIPT), path});
    if (!p.waitForFinished(kReaderLimitMs) || p.exitCode() != 0) {
        ADD_FAILURE() << "openpyxl: " << p.readAllStandardError().constData();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// Keeps the cell's type in the comparison: a port written as the text "80" does not equal the
// number 80.
QJsonValue jsonOf(const SheetCell& c)
{
    return c.number ? QJsonValue(c.value) : QJsonValue(c.text);
}

// The cells a reader sees equal the sheet's: header, then every row, numbers as numbers.
void expectSameCells(const DeviceSheet& sheet, const QJsonArray& rows)
{
    // The extra row is the header. The ASSERTs in this helper leave only the helper, so the
    // calling test goes on after a mismatch.
    ASSERT_EQ(rows.size(), sheet.rows.size() + 1);
    const QJsonArray header = rows[0].toArray();
    ASSERT_EQ(header.size(), sheet.header.size());
    for (int c = 0; c < header.size(); ++c)
        EXPECT_EQ(header[c].toString(), sheet.header[c]) << "header " << c;
    for (int r = 0; r < sheet.rows.size(); ++r) {
        // Sheet row r is file row r + 1, because file row 0 holds the header.
        const QJsonArray got = rows[r + 1].toArray();
        ASSERT_EQ(got.size(), sheet.rows[r].size()) << "row " << r;
        for (int c = 0; c < got.size(); ++c) {
            const SheetCell& want = sheet.rows[r][c];
            // An empty text cell reads back as no value.
            if (!want.number && want.text.isEmpty()) {
                EXPECT_TRUE(got[c].isNull() || got[c].toString().isEmpty()) << "row " << r << " col " << c;
                continue;
            }
            // Stops at the first wrong cell. One shifted column in a sheet of 10,000 rows would
            // otherwise print a failure for nearly every cell.
            ASSERT_EQ(got[c], jsonOf(want)) << "row " << r << " col " << c;
        }
    }
}

// ---- Rows by edition and protocol ----

struct ColumnCase {
    int edition;
    int protocol;
    // 12 with the media port column, 11 without it.
    int columns;
};

class SheetColumns : public ::testing::TestWithParam<ColumnCase> {};

// The snapshot call gets only the records, so the edition and protocol scopes must be in place
// before it. The sizes are asserted first because the checks after them index into the header and
// the first row.
TEST_P(SheetColumns, MediaPortColumnFollowsEditionAndProtocol)
{
    LanguageScope language;
    EditionScope edition(GetParam().edition);
    ProtocolScope protocol(GetParam().protocol);
    auto records = makeRecords(1);
    const DeviceSheet sheet = DeviceSheet::snapshot(pointers(records));
    ASSERT_EQ(sheet.header.size(), GetParam().columns);
    ASSERT_EQ(sheet.rows[0].size(), GetParam().columns);
    EXPECT_EQ(sheet.header.contains(LoadStringFromID(33)), GetParam().columns == 12);
    EXPECT_EQ(sheet.header.front(), LoadStringFromID(32));
    EXPECT_EQ(sheet.header.back(), LoadStringFromID(127));
    // The web port follows the address or the media port.
    const int web = GetParam().columns == 12 ? 2 : 1;
    EXPECT_EQ(sheet.header[web], LoadStringFromID(42));
    EXPECT_TRUE(sheet.rows[0][web].number);
    EXPECT_EQ(sheet.rows[0][web].value, 80);
}

// The media port column is missing for edition 43 with protocol 1 and for edition 44 with protocol
// 2. Edition 43 with protocol 0 has it, which shows that the edition alone does not decide, and
// editions 5 and 60 keep it with protocol 1.
INSTANTIATE_TEST_SUITE_P(Editions, SheetColumns,
                         ::testing::Values(ColumnCase{43, 1, 11}, ColumnCase{44, 2, 11}, ColumnCase{43, 0, 12},
                                           ColumnCase{5, 1, 12}, ColumnCase{60, 1, 12}));

TEST(SheetRows, EditionSixtyWritesNotApplicableAndPadsAddresses)
{
    LanguageScope language;
    DeviceInfo d;
    fill(d, 7);
    d.searchRsp.mediaPort = 0;
    setText(d.searchRsp.netmask, "255.255.0.0");
    setText(d.searchRsp.gateway, "10.0.0.1");
    {
        EditionScope e(60);
        const SheetRow row = DeviceSheet::rowOf(d, 60, true);
        EXPECT_FALSE(row[1].number);
        EXPECT_EQ(row[1].text, QStringLiteral("N/A"));
        EXPECT_EQ(row[7].text, QStringLiteral("255.255.000.000"));
        EXPECT_EQ(row[8].text, QStringLiteral("010.000.000.001"));
    }
    // The same record under edition 5 keeps 0 as a number and leaves the addresses unpadded, so
    // the changes above come from the edition and not from the data.
    const SheetRow row = DeviceSheet::rowOf(d, 5, true);
    EXPECT_TRUE(row[1].number);
    EXPECT_EQ(row[1].value, 0);
    EXPECT_EQ(row[7].text, QStringLiteral("255.255.0.0"));
}

// The peer id is the last cell of the row. The first character decides: "-bad" gives an empty
// cell, while "x1" is kept whole.
TEST(SheetRows, PeerIdNotStartingWithLetterOrDigitIsEmpty)
{
    LanguageScope language;
    DeviceInfo d;
    fill(d, 1);
    setText(d.searchRsp.p2pId, "-bad");
    EXPECT_TRUE(DeviceSheet::rowOf(d, 5, true).back().text.isEmpty());
    setText(d.searchRsp.p2pId, "x1");
    EXPECT_EQ(DeviceSheet::rowOf(d, 5, true).back().text, QStringLiteral("x1"));
}

// ---- The file as readers see it ----

TEST(SheetFile, TenThousandRowsReadBackByOpenpyxlAndUnzip)
{
    LanguageScope language;
    QTemporaryDir dir;
    auto records = makeRecords(10000);
    // A name that a spreadsheet would take for a formula must stay text.
    setText(records[3]->searchRsp.deviceName, "=SUM(A1:A2)");
    // The two escaped bytes are one UTF-8 letter, so this name checks that text outside ASCII
    // survives the save and the reading back.
    setText(records[4]->searchRsp.deviceName, "Kamera \xc3\xbc");
    DeviceSheet sheet = DeviceSheet::snapshot(pointers(records));
    const QString path = dir.filePath(QStringLiteral("devices.xlsx"));
    // Starting at -1 lets the first report be 0. Each report must be higher than the last, so
    // whole percents from 0 to 100 allow at most 101 calls, however many rows there are.
    int lastPercent = -1;
    int calls = 0;
    QString error;
    ASSERT_TRUE(sheet.write(path, [&](int p) { EXPECT_GT(p, lastPercent); lastPercent = p; ++calls; }, &error))
        << qPrintable(error);
    EXPECT_EQ(lastPercent, 100);
    EXPECT_LE(calls, 101);

    const QJsonObject seen = readWithOpenpyxl(path);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen["sheets"].toArray().size(), 1);
    // 10,000 records and the header row.
    EXPECT_EQ(seen["max_row"].toInt(), 10001);
    EXPECT_EQ(seen["max_column"].toInt(), 12);
    EXPECT_TRUE(seen["centred"].toBool());
    const QJsonArray widths = seen["widths"].toArray();
    ASSERT_EQ(widths.size(), 12);
    for (int c = 0; c < 12; ++c) {
        // Readers see the width with the library's padding for the cell margins (under one unit).
        EXPECT_GE(widths[c].toDouble(), DeviceSheet::columnWidths()[c]) << "column " << c;
        EXPECT_LT(widths[c].toDouble(), DeviceSheet::columnWidths()[c] + 1) << "column " << c;
    }
    expectSameCells(sheet, seen["rows"].toArray());
    // Record 3 is file row 4 because of the header, and column 4 is the device name.
    EXPECT_EQ(seen["rows"].toArray()[4].toArray()[4].toString(), QStringLiteral("=SUM(A1:A2)"));

    // The -t option makes unzip check every entry of the archive against its checksum. A missing
    // unzip program also fails here, since execute then returns a negative value.
    EXPECT_EQ(QProcess::execute(QStringLiteral("unzip"), {QStringLiteral("-tqq"), path}), 0);

}

// A CSV holds the displayed result of a cell. If the name beginning with "=" had been stored as a
// formula, its line would show the computed result and differ from the text in the snapshot.
TEST(SheetFile, LibreOfficeConvertsToTheSameRows)
{
    const QString office = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (office.isEmpty())
        GTEST_SKIP() << "libreoffice-calc is not installed: the LibreOffice comparison is skipped";
    LanguageScope language;
    QTemporaryDir dir;
    auto records = makeRecords(10000);
    setText(records[3]->searchRsp.deviceName, "=SUM(A1:A2)");
    const DeviceSheet sheet = DeviceSheet::snapshot(pointers(records));
    const QString path = dir.filePath(QStringLiteral("devices.xlsx"));
    // Both the progress callback and the error string may be left out.
    ASSERT_TRUE(sheet.write(path, nullptr, nullptr));
    QProcess conv;
    conv.setWorkingDirectory(dir.path());
    // The profile goes into the temporary folder, so the conversion neither touches the user's own
    // LibreOffice settings nor collides with an instance that is already running.
    conv.start(office, {QStringLiteral("--headless"), QStringLiteral("-env:UserInstallation=file://") + dir.filePath("lo"),
                        QStringLiteral("--convert-to"), QStringLiteral("csv"), QStringLiteral("--outdir"), dir.path(), path});
    ASSERT_TRUE(conv.waitForFinished(kReaderLimitMs));
    QFile csv(dir.filePath(QStringLiteral("devices.csv")));
    // The exit code is not looked at; a conversion that failed shows up here as a CSV that cannot
    // be opened.
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the final newline, which would otherwise count as
    // one more line.
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 10001);
    EXPECT_EQ(lines[0], sheet.header.join(QLatin1Char(',')));
    // A sample is enough here: the first rows, the row with the formula-like name, its neighbour
    // and the last row. The plain comma join works because none of the test values contains a
    // comma or a quote.
    for (int r : {0, 1, 3, 4, 9999}) {
        QStringList cells;
        for (const SheetCell& c : sheet.rows[r])
            cells << (c.number ? QString::number(c.value) : c.text);
        EXPECT_EQ(lines[r + 1].trimmed(), cells.join(QLatin1Char(','))) << "row " << r;
    }
}

// A sheet of three devices, saved where no spreadsheet can go.
class SheetSave : public ::testing::Test {
protected:
    // Members are built in order of declaration, so the strings are loaded before the sheet below
    // takes its titles.
    LanguageScope language;
    QTemporaryDir dir;
    // The records are temporaries and are freed at the end of this line, so the sheet must hold
    // copies of all it needs by then.
    const DeviceSheet sheet = DeviceSheet::snapshot(pointers(makeRecords(3)));
    QString error;
};

TEST_F(SheetSave, IntoAMissingFolderFailsAndLeavesNoFile)
{
    // The parent folder is never created, so the file cannot be opened for writing.
    const QString path = dir.filePath(QStringLiteral("missing/devices.xlsx"));
    EXPECT_FALSE(sheet.write(path, nullptr, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

// A FIFO chosen as the spreadsheet: the save fails at once and leaves it, rather than waiting for
// a reader (the library opens the path itself).
TEST_F(SheetSave, OntoAFifoFailsWithoutWaiting)
{
    const QString path = dir.filePath(QStringLiteral("devices.xlsx"));
    FifoTrap fifo(path);
    ASSERT_TRUE(fifo.ok());
    EXPECT_FALSE(sheet.write(path, nullptr, &error));
    EXPECT_FALSE(fifo.sprung()) << "the save waited on the FIFO";
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(fifo.intact());
}

// ---- The page ----

class ExportPage : public ::testing::Test {
protected:
    // The scripted dialogs go in before the page exists, so no real message box or file dialog can
    // open and block the run.
    void SetUp() override
    {
        previous_ = PageDialogs::install(&dialogs_);
        records_ = makeRecords(5);
        QList<DeviceInfo*> list = pointers(records_);
        page_ = std::make_unique<ExportExcel>();
        page_->model()->updateDeviceInfo(list);
    }
    // The page goes first, while the records its model points to and the scripted dialogs still
    // exist. Only then do the earlier dialogs come back.
    void TearDown() override
    {
        page_.reset();
        PageDialogs::install(previous_);
    }
    // Ticks every row through the header box, as a user would. The page is shown first so that the
    // header is laid out and can take the press.
    void checkAll()
    {
        page_->show();
        jttest::pressHeaderBox(page_->tableView());
        ASSERT_EQ(page_->model()->getCheckedDevices().size(), page_->model()->getDevices().size());
    }
    // Returns the result carried by the finish signal. The wait runs the event loop and counts
    // only a signal that arrives during it, so the export must finish after click() has returned.
    // A timeout and a failed export both give false.
    bool clickAndWait()
    {
        QSignalSpy done(page_.get(), &ExportExcel::exportFinished);
        page_->exportButton()->click();
        if (!done.wait(kExportLimitMs))
            return false;
        return done.front().front().toBool();
    }

    LanguageScope language_;
    ScriptedPageDialogs dialogs_;
    PageDialogs* previous_ = nullptr;
    std::vector<std::unique_ptr<DeviceInfo>> records_;
    std::unique_ptr<ExportExcel> page_;
    QTemporaryDir dir_;
};

// The fixture fills the table but ticks nothing. The page must notice this before it asks for a
// file, so the save dialog is never requested.
TEST_F(ExportPage, NoDeviceCheckedShowsMessageAndAsksForNoFile)
{
    page_->exportButton()->click();
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 51);
    EXPECT_EQ(dialogs_.messages[0].titleId, 6);
    EXPECT_EQ(dialogs_.saveRequests, 0);
}

// No path is queued in saveFiles, and the scripted dialog then answers as if the user had
// cancelled.
TEST_F(ExportPage, CancelledDialogWritesNothing)
{
    checkAll();
    QSignalSpy done(page_.get(), &ExportExcel::exportFinished);
    page_->exportButton()->click();
    EXPECT_EQ(dialogs_.saveRequests, 1);
    EXPECT_TRUE(page_->isSetExportExcelDone());
    EXPECT_TRUE(page_->exportButton()->isEnabled());
    // Runs the event loop for a moment, so that a finish signal still in the queue would reach the
    // spy before the count is checked.
    QTest::qWait(50);
    EXPECT_EQ(done.size(), 0);
    // -1 is the status of a record that no export has touched; a cancelled dialog must leave it
    // so.
    for (const auto& r : records_)
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_EXPORT_EXCEL].load(), -1);
}

TEST_F(ExportPage, ExportWritesCheckedRowsAndMarksThem)
{
    checkAll();
    const QString path = dir_.filePath(QStringLiteral("page.xlsx"));
    dialogs_.saveFiles << path;
    ASSERT_TRUE(clickAndWait());
    EXPECT_TRUE(page_->exportButton()->isEnabled());
    EXPECT_EQ(page_->statusLabel()->text(), QStringLiteral("Export Processing  100%"));
    for (const auto& r : records_)
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_EXPORT_EXCEL].load(), ExportExcel::kExported);
    EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_EXPORT_EXCEL), LoadStringFromID(121));
    const QJsonObject seen = readWithOpenpyxl(path);
    // Five records and the header.
    EXPECT_EQ(seen["max_row"].toInt(), 6);
    EXPECT_TRUE(dialogs_.messages.isEmpty());
}

TEST_F(ExportPage, FailedSaveIsReportedAndMarkedFailed)
{
    checkAll();
    dialogs_.saveFiles << dir_.filePath(QStringLiteral("no/such/folder/page.xlsx"));
    EXPECT_FALSE(clickAndWait());
    // False from clickAndWait could also mean a timeout. The failed mark on each record and the
    // single message show that the export did run and end in failure.
    for (const auto& r : records_)
        EXPECT_EQ(r->pageStatus[DeviceInfo::PAGE_EXPORT_EXCEL].load(), ExportExcel::kExportFailed);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 122);
    EXPECT_TRUE(page_->exportButton()->isEnabled());
}

TEST_F(ExportPage, RecordsFreedDuringExportDoNotReachTheFile)
{
    // Many rows, so the task is still running when the records go.
    records_ = makeRecords(20000);
    QList<DeviceInfo*> list = pointers(records_);
    page_->model()->updateDeviceInfo(list);
    checkAll();
    const QString path = dir_.filePath(QStringLiteral("freed.xlsx"));
    dialogs_.saveFiles << path;
    QSignalSpy done(page_.get(), &ExportExcel::exportFinished);
    page_->exportButton()->click();
    // The button is disabled before click() returns, and click() on a disabled button does
    // nothing. This is what keeps a second export from starting.
    EXPECT_FALSE(page_->exportButton()->isEnabled());
    // A second click while it runs starts nothing.
    page_->exportButton()->click();
    EXPECT_EQ(dialogs_.saveRequests, 1);
    // A new search replaces the records: the model lets go, then they are freed.
    page_->model()->clearDeviceInfo();
    // The names are changed before the records are freed, so an export that still read the live
    // records could put "changed" in the file. The names checked at the end must come from copies
    // taken at the click.
    for (auto& r : records_)
        setText(r->searchRsp.deviceName, "changed");
    records_.clear();
    ASSERT_TRUE(done.wait(kExportLimitMs));
    EXPECT_TRUE(done.front().front().toBool());
    const QJsonObject seen = readWithOpenpyxl(path);
    const QJsonArray rows = seen["rows"].toArray();
    ASSERT_EQ(rows.size(), 20001);
    // File row 1 is record 0 and row 20000 is record 19999, so both ends of the sheet keep the
    // names from before the change.
    EXPECT_EQ(rows[1].toArray()[4].toString(), QStringLiteral("cam-0"));
    EXPECT_EQ(rows[20000].toArray()[4].toString(), QStringLiteral("cam-19999"));
}

}  // namespace
