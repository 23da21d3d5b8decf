// The files the tool writes where the user chose, on a disk that fills up: the parameter export on
// both roads and the spreadsheet of the device list fail, say so, keep the file the name held
// before byte for byte and leave no cut file; with room again they replace it.
#include "DeviceSheet.h"
#include "ImportExportPageFixture.h"
#include "SmallDisk.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Printable, as a device's plain parameter text is; `seed` makes each set its own.
QByteArray parameterText(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(0x21 + (i * 7 + seed * 13 + (i >> 9)) % 94);
    return out;
}

class ExportToAFullDisk : public ImportExportPage {
protected:
    // A 512 KiB disk holding the earlier backup of 135,000 bytes and 16 KiB free; the device's
    // parameter set is 200,000 bytes.
    void exportOverTheBackup(ImportExportFrame& page, const std::function<void(const QByteArray&)>& deviceHolds)
    {
        jttest::SmallDisk disk(512 * 1024);
        if (!disk.ok())
            GTEST_SKIP() << qPrintable(disk.error());
        const QString backup = disk.filePath(QStringLiteral("backup.txt"));
        const QByteArray earlier = parameterText(135000, 1);
        writeAll(backup, earlier);
        const QByteArray current = parameterText(200000, 2);
        deviceHolds(current);
        ASSERT_TRUE(disk.leaveFree(16 * 1024));

        dialogs_.saveFiles << backup;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        EXPECT_EQ(slot(0), 17);
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_IMPORT_EXPORT), LoadStringFromID(122));
        EXPECT_TRUE(bytesOf(backup) == earlier) << "the backup is gone: " << bytesOf(backup).size() << " bytes left";
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("backup.txt")});

        const QString fresh = disk.filePath(QStringLiteral("new.txt"));
        dialogs_.saveFiles << fresh;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        EXPECT_EQ(slot(0), 17);
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("backup.txt")}) << "a cut file is left";

        ASSERT_TRUE(disk.removeFiller());
        dialogs_.saveFiles << backup;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        EXPECT_EQ(slot(0), 16);
        EXPECT_TRUE(bytesOf(backup) == current);
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("backup.txt")});
    }
};

TEST_F(ExportToAFullDisk, KeepsTheEarlierBackupOnTheWebRoad)
{
    addDevices(1);
    ImportExportFrame page;
    checkAll(page);
    exportOverTheBackup(page, [this](const QByteArray& text) { devices_[0]->set_state("param_text", text.toStdString()); });
}

TEST_F(ExportToAFullDisk, KeepsTheEarlierBackupOnThePrivateRoad)
{
    devsim::MediaSessionHost media;
    auto store = addPrivateDevice(media);
    ASSERT_TRUE(store);
    ImportExportFrame page;
    checkAll(page);
    exportOverTheBackup(page, [&store](const QByteArray& content) {
        store->set_backup(std::vector<uint8_t>(content.begin(), content.end()));
    });
}

// The spreadsheet library opens the file itself: on a disk with 16 KiB left, a sheet of 3,000
// devices leaves the earlier sheet as it was; with room again it takes its place, whole.
TEST(SpreadsheetOnAFullDisk, KeepsTheEarlierSheet)
{
    jttest::SmallDisk disk(1024 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << qPrintable(disk.error());
    DeviceSheet sheet;
    for (int c = 1; c <= 12; ++c)
        sheet.header << QStringLiteral("column %1").arg(c);
    auto rowsOf = [&sheet](int n) {
        sheet.rows.clear();
        for (int i = 0; i < n; ++i) {
            SheetRow row;
            row << SheetCell::ofText(QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255));
            for (int c = 2; c <= 12; ++c)
                row << (c % 3 ? SheetCell::ofText(QStringLiteral("cell %1-%2-%3").arg(i).arg(c).arg(i * 7919 % 10007))
                              : SheetCell::ofNumber(i * 31 + c));
            sheet.rows << row;
        }
    };
    const QString path = disk.filePath(QStringLiteral("devices.xlsx"));
    QString error;
    rowsOf(5);
    ASSERT_TRUE(sheet.write(path, nullptr, &error)) << qPrintable(error);
    const QByteArray earlier = bytesOf(path);
    ASSERT_FALSE(earlier.isEmpty());
    ASSERT_TRUE(disk.leaveFree(16 * 1024));

    rowsOf(3000);
    EXPECT_FALSE(sheet.write(path, nullptr, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(bytesOf(path) == earlier) << "the earlier sheet is gone: " << bytesOf(path).size() << " bytes left";
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("devices.xlsx")});

    ASSERT_TRUE(disk.removeFiller());
    error.clear();
    ASSERT_TRUE(sheet.write(path, nullptr, &error)) << qPrintable(error);
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("devices.xlsx")});
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(JT_READ_XLSX_SCRIPT), path});
    ASSERT_TRUE(reader.waitForFinished(120000));
    ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().constData();
    const QJsonObject seen = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    EXPECT_EQ(seen[QStringLiteral("max_row")].toInt(), 3001);
}

}  // namespace
