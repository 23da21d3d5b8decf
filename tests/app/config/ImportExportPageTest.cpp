// The parameter import and export page offscreen against devsim on both roads: export, import
// the file, export again gives the same file; an import above 393,216 bytes is refused; the
// proposed file name loses path parts; the page's own checks.
#include "ConfigPageFixture.h"
#include "FifoTrap.h"
#include "ImportExportFrame.h"
#include "LineEdit.h"
#include "ParamBackup.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ImportExportPage : public ConfigPage {
protected:
    int slot(int i) const { return statusOf(i, DeviceInfo::PAGE_IMPORT_EXPORT); }
    // Runs a button and waits until every checked record holds one of `ends`.
    bool runUntil(ImportExportFrame& page, QPushButton* button, QList<int> ends)
    {
        for (DeviceInfo* r : records_)
            r->pageStatus[DeviceInfo::PAGE_IMPORT_EXPORT] = -1;
        QTest::mouseClick(button, Qt::LeftButton);
        return eventually(
            [&] {
                for (int i = 0; i < records_.size(); ++i)
                    if (!ends.contains(slot(i)))
                        return false;
                return !page.controller().busy() && allIdle();
            },
            30000);
    }
    // Export, import that file, export again: the two files are the same.
    void roundTrip(ImportExportFrame& page)
    {
        const QString first = dir_.filePath("first.txt");
        const QString second = dir_.filePath("second.txt");
        dialogs_.saveFiles << first;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        ASSERT_EQ(slot(0), 16);
        dialogs_.files << first;
        ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19}));
        ASSERT_EQ(slot(0), 18);
        dialogs_.saveFiles << second;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        ASSERT_EQ(slot(0), 16);
        EXPECT_FALSE(readAll(first).isEmpty());
        EXPECT_EQ(readAll(first), readAll(second));
    }
    void importTooLarge(ImportExportFrame& page)
    {
        const QString big = dir_.filePath("big.txt");
        writeAll(big, QByteArray(parambackup::kMaxContent + 1, 'x'));
        dialogs_.files << big;
        ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19}));
        EXPECT_EQ(slot(0), 19);
    }

    // A device that speaks the private protocol, with its parameter store.
    std::shared_ptr<devsim::ParamStore> addPrivateDevice(devsim::MediaSessionHost& media)
    {
        Singleton<WZAppSetting>::instance()->currentProtocol = 1;
        devsim::MediaSessionConfig cfg;
        cfg.password = webbed::kPassword;
        auto dev = media.add(cfg);
        if (!dev)
            return nullptr;
        auto store = std::make_shared<devsim::ParamStore>();
        store->attach(*dev);
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.mediaPort = dev->port();
        r->checkAddress();
        QList<DeviceInfo*> records{r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
        return store;
    }
    // Imports files that hold no parameter set to send: one whose read fails, a folder, a FIFO and
    // an empty file. Each ends the import as failed (the empty one with a status of its own) and
    // `sent` (what reached the device) does not move.
    void importsNothingFromUnreadableFiles(ImportExportFrame& page, const std::function<int()>& sent)
    {
        const int before = sent();
        const QString folder = dir_.filePath("folder.txt");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString empty = dir_.filePath("empty.txt");
        writeAll(empty, "");
        const QString pipe = dir_.filePath("fifo.txt");
        FifoTrap fifo(pipe);
        ASSERT_TRUE(fifo.ok());
        // /proc/self/mem is a regular file whose first read fails (EIO): nothing is mapped at 0.
        const std::pair<QString, int> cases[] = {{"/proc/self/mem", 19}, {folder, 19}, {pipe, 19}, {empty, 82}};
        for (const auto& [path, status] : cases) {
            SCOPED_TRACE(path.toStdString());
            dialogs_.files << path;
            ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19, 82}));
            EXPECT_EQ(slot(0), status);
            EXPECT_EQ(sent(), before) << "something was sent";
        }
        EXPECT_FALSE(fifo.sprung()) << "the import waited on the FIFO";
        EXPECT_TRUE(fifo.intact());
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_IMPORT_EXPORT), LoadStringFromID(412));
    }

    QTemporaryDir dir_;
};

TEST(ParamBackup, BlockNameCleaningAndProposedName)
{
    EXPECT_EQ(parambackup::importName("/tmp/camera.txt"), QStringLiteral("camera"));
    EXPECT_EQ(parambackup::importName("/tmp/cameras"), QStringLiteral("cam"));
    const auto block = parambackup::importBlock(QString(40, 'n'), "abc");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 43);
    EXPECT_EQ(static_cast<uint8_t>(block->at(0)), 43);
    EXPECT_EQ(static_cast<uint8_t>(block->at(4)), 3);
    EXPECT_EQ(block->at(8 + 31), '\0') << "the name field stays terminated";
    EXPECT_FALSE(parambackup::importBlock("a", QByteArray(parambackup::kMaxContent + 1, 'x')));
    EXPECT_TRUE(parambackup::importBlock("a", QByteArray(parambackup::kMaxContent, 'x')));
    EXPECT_EQ(*parambackup::fileFromParamText("a b\r\nc\xc3\xa4", true), QByteArray("abc"));
    EXPECT_EQ(*parambackup::fileFromParamText("aGVs\nbG8=", false), QByteArray("hello"));
    EXPECT_FALSE(parambackup::fileFromParamText("not*base64", false));
    EXPECT_EQ(parambackup::proposedFileName("../cam/1"), QStringLiteral("cam1.txt"));
    EXPECT_EQ(parambackup::proposedFileName("...."), QStringLiteral("device.txt"));
    EXPECT_FALSE(parambackup::exportContent(QByteArray(39, '\0')));
}

TEST_F(ImportExportPage, WebRoadRoundTripInBothEncodings)
{
    addDevices(1);
    std::snprintf(records_[0]->searchRsp.deviceName, sizeof records_[0]->searchRsp.deviceName, "../gate/1");
    ImportExportFrame page;
    checkAll(page);
    // Base64: the device's text is cleaned and decoded into the file.
    page.encodeCombo()->setCurrentIndex(0);
    const QString plain = dir_.filePath("plain.txt");
    dialogs_.saveFiles << plain;
    ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
    EXPECT_EQ(slot(0), 16);
    EXPECT_EQ(readAll(plain), QByteArray("sys.name=devsim"));
    EXPECT_EQ(dialogs_.proposedFiles.value(0), QStringLiteral("gate1.txt"));
    roundTrip(page);
    EXPECT_EQ(devices_[0]->state()["param_text"].asString(), "c3lzLm5hbWU9ZGV2c2lt");
    // Plain text.
    page.encodeCombo()->setCurrentIndex(1);
    roundTrip(page);
    const int sets = devices_[0]->state()["param_sets"].asInt();
    importTooLarge(page);
    EXPECT_EQ(devices_[0]->state()["param_sets"].asInt(), sets) << "nothing is sent";
    // A cancelled save dialog is a failed web export.
    ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
    EXPECT_EQ(slot(0), 17);
}

TEST_F(ImportExportPage, PrivateRoadRoundTrip)
{
    devsim::MediaSessionHost media;
    auto store = addPrivateDevice(media);
    ASSERT_TRUE(store);
    QByteArray content("[net]\nip=10.0.0.2\n");
    content.append('\0').append("\xff\x01 binary", 9);
    store->set_backup(std::vector<uint8_t>(content.begin(), content.end()));
    ImportExportFrame page;
    checkAll(page);
    roundTrip(page);
    EXPECT_EQ(readAll(dir_.filePath("first.txt")), content);
    EXPECT_EQ(store->backup_name(), "first");
    EXPECT_EQ(store->imports(), 1);
    importTooLarge(page);
    EXPECT_EQ(store->imports(), 1) << "nothing is sent";
}

TEST_F(ImportExportPage, AFileWithNothingToSendReachesNoDeviceOnEitherRoad)
{
    {
        SCOPED_TRACE("web road");
        addDevices(1);
        ImportExportFrame page;
        checkAll(page);
        importsNothingFromUnreadableFiles(page, [this] { return devices_[0]->state()["param_sets"].asInt(); });
    }
    {
        SCOPED_TRACE("private road");
        devsim::MediaSessionHost media;
        auto store = addPrivateDevice(media);
        ASSERT_TRUE(store);
        ImportExportFrame page;
        checkAll(page);
        importsNothingFromUnreadableFiles(page, [&store] { return store->imports(); });
    }
}

// The export's file chosen in the save dialog is a FIFO: the export fails at once and leaves it.
TEST_F(ImportExportPage, AnExportToAFifoFailsWithoutWaiting)
{
    addDevices(1);
    ImportExportFrame page;
    checkAll(page);
    const QString pipe = dir_.filePath("export.txt");
    FifoTrap fifo(pipe);
    ASSERT_TRUE(fifo.ok());
    dialogs_.saveFiles << pipe;
    ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
    EXPECT_EQ(slot(0), 17);
    EXPECT_FALSE(fifo.sprung()) << "the export waited on the FIFO";
    EXPECT_TRUE(fifo.intact());
}

// A device that refuses the export, or answers without its parameter text, gets no file written
// and its row says the export failed.
TEST_F(ImportExportPage, AWebExportTheDeviceRefusedWritesNoFile)
{
    addDevices(1);
    ImportExportFrame page;
    checkAll(page);
    const char* const kGet = "/API/Maintenance/ParamManagement/Get";
    for (const char* result : {"fail", "success"}) {
        SCOPED_TRACE(result);
        // "success" without any "data": no parameter text either.
        devices_[0]->set_fault(kGet, devsim::WebFault::refuse, result);
        const QString file = dir_.filePath(QStringLiteral("refused-%1.txt").arg(QLatin1String(result)));
        dialogs_.saveFiles << file;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        EXPECT_EQ(slot(0), 17);
        EXPECT_FALSE(QFile::exists(file));
    }
}

// A device of devsim as `make run` plays it has a parameter set to export on either road, and
// takes the file back.
TEST_F(ImportExportPage, ABedDeviceExportsItsParameterSetOnBothRoads)
{
    addBedDevice("127.77.9.1", 18087);
    ImportExportFrame page;
    checkAll(page);
    for (int protocol : {0, 1}) {
        SCOPED_TRACE(protocol);
        Singleton<WZAppSetting>::instance()->currentProtocol = protocol;
        const QString file = dir_.filePath(QStringLiteral("bed%1.txt").arg(protocol));
        dialogs_.saveFiles << file;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        EXPECT_EQ(slot(0), 16);
        EXPECT_FALSE(readAll(file).isEmpty()) << "an empty parameter set";
        dialogs_.files << file;
        ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19}));
        EXPECT_EQ(slot(0), 18);
    }
}

TEST_F(ImportExportPage, PageChecks)
{
    addDevices(2);
    ImportExportFrame page;
    // Import asks for the file first, then finds nothing checked.
    const QString file = dir_.filePath("p.txt");
    writeAll(file, "x=1");
    dialogs_.files << file;
    page.show();
    page.updateTableViewAll();
    QTest::mouseClick(page.importButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.fileRequests, 1);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 51);
    // A missing file ends the click silently.
    checkAll(page);
    dialogs_.files << dir_.filePath("missing.txt");
    QTest::mouseClick(page.importButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.size(), 1);
    EXPECT_FALSE(page.controller().busy());
    // Export works on one device only.
    QTest::mouseClick(page.exportButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 120);
    EXPECT_EQ(dialogs_.saveRequests, 0);
    EXPECT_TRUE(page.exportButton()->isEnabled());
    EXPECT_EQ(page.encodeCombo()->currentIndex(), 1);
}

}  // namespace
