// The parameter import and export page offscreen against devsim on both roads: export, import
// the file, export again gives the same file, up to the largest parameter set each road brings;
// an import larger than any export is refused with a status of its own; the proposed file name
// loses path parts; the page's own checks.
#include "ImportExportPageFixture.h"
#include "LineEdit.h"

#include <QComboBox>

namespace {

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
    // The export writes no more than the import takes.
    QByteArray reply(parambackup::kHeadSize + parambackup::kMaxContent, 'r');
    for (int i = 4; i < 8; ++i)
        reply[i] = char((uint32_t(parambackup::kMaxContent) >> (8 * (i - 4))) & 0xff);
    EXPECT_EQ(parambackup::exportContent(reply).value_or(QByteArray()).size(), parambackup::kMaxContent);
    reply.append('r');
    for (int i = 4; i < 8; ++i)
        reply[i] = char((uint32_t(parambackup::kMaxContent + 1) >> (8 * (i - 4))) & 0xff);
    EXPECT_FALSE(parambackup::exportContent(reply));
    EXPECT_TRUE(parambackup::fileFromParamText(QByteArray(parambackup::kMaxContent, 'p'), true));
    EXPECT_FALSE(parambackup::fileFromParamText(QByteArray(parambackup::kMaxContent + 1, 'p'), true));
    EXPECT_FALSE(parambackup::fileFromParamText(QByteArray(parambackup::kMaxContent + 3, 'A').toBase64(), false));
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

// The largest parameter sets the web road brings (the web client takes answers of up to 8 MiB),
// in both encodings, go back to the device whole and come out again the same. The exchanges run
// with the tool's own time-outs (a minute for one): the fixture's shorter ones are met by small
// answers, but an 8 MB answer on a busy machine takes longer than they allow, and the export then
// fails with the time-out.
TEST_F(ImportExportPage, TheLargestWebExportsGoBackWhole)
{
    httpCurl::set_default_timeouts(0, 0, 0, 0);
    runLimitMs_ = 150000;
    devsim::WebApiConfig cfg;
    cfg.body_limit = 32u << 20;
    addDevices(1, cfg);
    ImportExportFrame page;
    checkAll(page);
    // Base64: 6,000,000 bytes of every value, sent as 8,000,000 characters in lines of 76 (the
    // answer just below the client's 8 MiB).
    QByteArray bytes(6000000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + (i >> 11)) & 0xff);
    QByteArray text;
    const QByteArray encoded = bytes.toBase64();
    for (int at = 0; at < encoded.size(); at += 76)
        text += encoded.mid(at, 76) + "\n";
    devices_[0]->set_state("param_text", text.toStdString());
    page.encodeCombo()->setCurrentIndex(0);
    roundTrip(page);
    EXPECT_TRUE(readAll(dir_.filePath("first.txt")) == bytes);
    EXPECT_TRUE(devices_[0]->state()["param_text"].asString() == encoded.toStdString());
    // Plain text: 8,000,000 characters.
    QByteArray plain(8000000, 'a');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(0x21 + (i * 7 + (i >> 13)) % 94);
    devices_[0]->set_state("param_text", plain.toStdString());
    page.encodeCombo()->setCurrentIndex(1);
    roundTrip(page);
    EXPECT_TRUE(readAll(dir_.filePath("first.txt")) == plain);
    EXPECT_TRUE(devices_[0]->state()["param_text"].asString() == plain.toStdString());
    EXPECT_EQ(devices_[0]->state()["param_sets"].asInt(), 2);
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

// The private protocol carries larger blocks than the web road: one as large as the import takes
// is exported, imported and exported again whole; one byte more is no file the import could send
// back, so the export fails and leaves the file it would have replaced.
TEST_F(ImportExportPage, APrivateExportIsNoLargerThanTheImportTakes)
{
    devsim::MediaSessionHost media;
    auto store = addPrivateDevice(media);
    ASSERT_TRUE(store);
    std::vector<uint8_t> content(size_t(parambackup::kMaxContent));
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 131 + (i >> 11));
    store->set_backup(content);
    ImportExportFrame page;
    checkAll(page);
    roundTrip(page);
    EXPECT_EQ(readAll(dir_.filePath("first.txt")).size(), parambackup::kMaxContent);
    EXPECT_TRUE(store->backup() == content) << "the device holds another block";
    EXPECT_EQ(store->imports(), 1);

    content.push_back(0x5a);
    store->set_backup(content);
    const QString kept = dir_.filePath("first.txt");
    const QByteArray before = readAll(kept);
    dialogs_.saveFiles << kept;
    ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
    EXPECT_EQ(slot(0), 17);
    EXPECT_TRUE(readAll(kept) == before) << "the file was replaced";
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
