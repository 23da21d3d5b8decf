// Network modify: the device SDK's 744-byte record and the multicast update request, byte for
// byte against hand-built references, and the roads' outcomes.
#include "DeviceRecordFixture.h"
#include "QConnectEvent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <array>

using namespace devtest;

namespace {

// The broadcast-modify record as the device SDK lays it out, written field by field.
std::array<uint8_t, 744> referenceRecord()
{
    // Starts out all zero, so each offset not written below is expected to be zero in the built
    // record too, gaps between fields included.
    std::array<uint8_t, 744> b{};
    b[0] = '1';
    b[1] = '2';
    std::memcpy(&b[16], "admin", 5);
    std::memcpy(&b[80], "secret", 6);
    // These are the values the record must end up with: cur is the address makeRecord puts in the
    // reply, and next, mask and gw are what the test passes in. The DNS servers come from the
    // reply, because the test passes empty text for them.
    const uint8_t cur[4] = {10, 1, 2, 3}, next[4] = {10, 1, 2, 77}, mask[4] = {255, 255, 0, 0},
                  gw[4] = {10, 1, 0, 1}, dns1[4] = {8, 8, 8, 8}, dns2[4] = {8, 8, 4, 4};
    std::memcpy(&b[144], cur, 4);
    std::memcpy(&b[148], next, 4);
    std::memcpy(&b[152], mask, 4);
    std::memcpy(&b[156], gw, 4);
    std::memcpy(&b[160], dns1, 4);
    std::memcpy(&b[164], dns2, 4);
    std::memcpy(&b[168], "00:11:22:33:44:55", 17);
    // device type 0x0102030405060708, little-endian
    for (int i = 0; i < 8; ++i)
        b[208 + i] = static_cast<uint8_t>(8 - i);
    b[216] = 0x28;   // media port 9000 = 0x2328
    b[217] = 0x23;
    b[220] = 0x90;   // web port 8080 = 0x1f90
    b[221] = 0x1f;
    b[224] = 2;      // static
    b[225] = 1;
    return b;
}

// Writes text as a JSON string, escaping the four characters the reference needs; other bytes pass
// through as they are, so a different control character would give invalid JSON. The request nests
// two levels, so a quote inside the info text becomes \" in the list and then \\\" in the request.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Compares the built struct with the hand-written bytes, which pins field offsets, byte order and
// padding together. A field added or resized in the struct shows up here as the first offset that
// differs.
TEST_F(DeviceRecordTest, BroadcastRecordMatchesTheSdkLayoutByteForByte)
{
    DeviceInfo* record = makeRecord();
    record->updateSearchIPInfo("10.1.2.77", 0, 8080, "10.1.0.1", "255.255.0.0", 2, "", "");
    JTNetNewDevInfoEx built{};
    ASSERT_TRUE(record->buildBroadcastModifyRecord(built));
    const auto reference = referenceRecord();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&built);
    // The loop stops at the first difference, because one shifted field would make nearly
    // everything after it differ as well.
    for (size_t i = 0; i < reference.size(); ++i)
        ASSERT_EQ(bytes[i], reference[i]) << "offset " << i;

    record->newNetMode = 0;
    ASSERT_TRUE(record->buildBroadcastModifyRecord(built));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&built)[224], 0) << "0 is DHCP";
}

// Two ways of handling text that is too long: the MAC is cut to its field, while addresses that do
// not parse and an overlong password make the build return false.
TEST_F(DeviceRecordTest, BroadcastRecordCutsTheMacAndRefusesWhatDoesNotFit)
{
    DeviceInfo* record = makeRecord();
    // 35 characters go in; the field has 32 bytes, so 31 characters and a terminating zero must
    // come out.
    setText(record->searchRsp.mac, "0123456789abcdef0123456789abcdefXYZ");
    record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
    JTNetNewDevInfoEx built{};
    ASSERT_TRUE(record->buildBroadcastModifyRecord(built));
    EXPECT_EQ(std::string(built.mac, 31), "0123456789abcdef0123456789abcde");
    EXPECT_EQ(built.mac[31], '\0');

    // One case for each kind of mistake: leading zeros, too few parts, a part above 255, letters,
    // and a leading space.
    const char* badAddresses[] = {"192.168.001.010", "10.1.2", "10.1.2.256", "a.b.c.d", " 10.1.2.3"};
    for (const char* bad : badAddresses) {
        record->newIp = QString::fromLatin1(bad);
        EXPECT_FALSE(record->buildBroadcastModifyRecord(built)) << bad;
    }
    // The good address is put back first, so the next refusal can come only from the second DNS
    // server.
    record->newIp = "10.1.2.77";
    record->newDns2 = "8.8.4";
    EXPECT_FALSE(record->buildBroadcastModifyRecord(built));
    record->newDns2 = "";
    EXPECT_TRUE(record->buildBroadcastModifyRecord(built)) << "an empty DNS server is none";
    // The password field runs from offset 80 to 143, which is 64 bytes, so 64 characters would
    // leave no room for the terminating zero.
    record->password = QString(64, QLatin1Char('p'));
    EXPECT_FALSE(record->buildBroadcastModifyRecord(built)) << "a password is never cut";
}

// Runs the work function directly on the test thread; pump then delivers the result it posted to
// the record. On success the new address and media port replace those in searchRsp, and both
// attached pages are refreshed once.
TEST_F(DeviceRecordTest, SdkRoadModifySuccessCopiesTheNewValues)
{
    DeviceInfo* record = makeRecord();
    // A second page object, apart from the fixture's own, so the refreshes of each can be counted
    // separately.
    RecordingPage info;
    record->searchPage = &page;
    record->deviceInfoPage = &info;
    record->updateSearchIPInfo("10.1.2.77", 9100, 8080, "", "", 2, "", "");
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(rec().count("setNewDevInfoEx"), 1);
    EXPECT_EQ(rec().count("connectionStartEx"), 0) << "no login";
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_SEARCH].load(), 5);
    EXPECT_STREQ(record->searchRsp.ip, "10.1.2.77");
    EXPECT_EQ(record->searchRsp.mediaPort, 9100);
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_TRUE(page.refreshes[0].finished && page.refreshes[0].remove);
    ASSERT_EQ(info.refreshes.size(), 1u);
}

TEST_F(DeviceRecordTest, SdkRoadModifyFailureOrBadAddressKeepsTheReply)
{
    DeviceInfo* record = makeRecord();
    record->searchPage = &page;
    record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
    // setNewDevInfoEx returning 0 is a refusal by the SDK.
    rec().modifyResult = 0;
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(record->status.load(), 6);
    EXPECT_STREQ(record->searchRsp.ip, "10.1.2.3");
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_TRUE(page.refreshes[0].finished) << "a refusal ends the device as a change does";

    // Set straight on the record, so the text reaches buildBroadcastModifyRecord, which refuses
    // the leading zeros. The call count below therefore stays at 1, from the first attempt.
    record->newIp = "192.168.001.010";
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(rec().count("setNewDevInfoEx"), 1) << "an address that does not parse is not sent";
    EXPECT_EQ(record->status.load(), 6);
}

TEST_F(DeviceRecordTest, MulticastUpdateRequestMatchesTheReferenceText)
{
    // The road has to be chosen before updateSearchIPInfo: on this road the new web port goes to
    // webApiNewWebPort and newWebPort is left alone.
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->updateSearchIPInfo("10.1.2.77", 9100, 8080, "10.1.0.1", "255.255.0.0", 2, "", "");
    // Innermost level of the request. Keys are in alphabetical order, indented with tabs, with a
    // space on both sides of the colon; since the comparison is on text, a change of JSON writer
    // settings fails here.
    const std::string info =
        "{\n\t\"dhcp\" : \"static\",\n\t\"media port\" : 9100,\n\t\"web port\" : 8080,\n"
        "\t\"wired gateway\" : \"10.1.0.1\",\n\t\"wired ip\" : \"10.1.2.77\",\n"
        "\t\"wired mask\" : \"255.255.0.0\"\n}";
    // The info goes in as a quoted string, not as a nested object. The id and key are the reply's
    // devIdB64 and devEncB64, passed on unchanged.
    const std::string list = "{\n\t\"device\" : \n\t[\n\t\t{\n\t\t\t\"id\" : \"ZGV2aWNlLWlk\",\n"
                             "\t\t\t\"info\" : " + jsonString(info) + ",\n"
                             "\t\t\t\"key\" : \"a2V5LWtleS1rZXk=\",\n"
                             "\t\t\t\"password\" : \"secret\",\n"
                             "\t\t\t\"username\" : \"admin\"\n\t\t}\n\t]\n}";
    // The whole device list is quoted once more as the value of "data", so a reader has to parse
    // three times to reach the addresses.
    const std::string request =
        "{\n\t\"data\" : " + jsonString(list) + ",\n\t\"delay\" : 200,\n\t\"timeout\" : 8000\n}";
    EXPECT_EQ(record->buildMultiUpdateRequest().toStdString(), request);

    record->newNetMode = 0;
    // Each parse undoes one level of quoting: the request, then the "data" text, then the "info"
    // text of the first device.
    const QJsonObject outer = QJsonDocument::fromJson(record->buildMultiUpdateRequest()).object();
    const QJsonObject devices = QJsonDocument::fromJson(outer.value("data").toString().toUtf8()).object();
    const QString infoText = devices.value("device").toArray().at(0).toObject().value("info").toString();
    EXPECT_EQ(QJsonDocument::fromJson(infoText.toUtf8()).object().value("dhcp").toString(),
              QStringLiteral("dhcp"));
}

// Has Python's json module read the request, so a quoting mistake shared by the reference helper
// and the production code would still be noticed. The script fails if "data" or "info" is an
// object instead of a string.
TEST_F(DeviceRecordTest, MulticastUpdateRequestNestsStringsAsAnIndependentParserSeesIt)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
    const QByteArray text = record->buildMultiUpdateRequest();
    QProcess py;
    py.start("/usr/bin/python3",
             {"-c", "import json,sys\n"
                    "r=json.load(sys.stdin)\n"
                    "assert isinstance(r['data'],str)\n"
                    "d=json.loads(r['data'])\n"
                    "assert len(d['device'])==1\n"
                    "i=d['device'][0]['info']\n"
                    "assert isinstance(i,str)\n"
                    "i=json.loads(i)\n"
                    "print(r['delay'],r['timeout'],i['wired ip'],i['web port'],i['dhcp'])\n"});
    ASSERT_TRUE(py.waitForStarted());
    py.write(text);
    // json.load reads until end of input, so without closing the channel the script would keep
    // waiting and waitForFinished would run out after 10 seconds.
    py.closeWriteChannel();
    ASSERT_TRUE(py.waitForFinished(10000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    // Web port 80 is the reply's own, kept because 0 was passed in; trimmed() removes the newline
    // that print adds.
    EXPECT_EQ(py.readAllStandardOutput().trimmed(), QByteArray("200 8000 10.1.2.77 80 static"));
}

// Walks one record through three starts: accepted by the engine, refused by the engine, and not
// possible for lack of an identity. Only the last two end the operation at once.
TEST_F(DeviceRecordTest, MulticastRoadOutcomesBeforeAnyResult)
{
    useWebRoad();
    DeviceInfo* record = makeRecord();
    record->searchPage = &page;
    record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(rec().count("startMultiUpdate"), 1);
    // The record itself is the user pointer given to the engine, so a later result can be led back
    // to it.
    EXPECT_EQ(rec().lastUser, record);
    EXPECT_NE(record->multiUpdateHandle, nullptr);
    EXPECT_EQ(record->status.load(), -1) << "the result comes later as event 1023";
    EXPECT_TRUE(page.refreshes.empty());
    // The recorded start never delivers a result that would clear the handle, so it is cleared by
    // hand to let the next start begin with no update under way.
    record->multiUpdateHandle = nullptr;

    // A request the engine refuses starts nothing, so the record ends the operation itself.
    rec().multiStartFails = true;
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(record->status.load(), 6);
    ASSERT_EQ(page.refreshes.size(), 1u);
    rec().multiStartFails = false;

    // No multicast identity: not supported.
    page.refreshes.clear();
    record->searchRsp.devIdB64[0] = '\0';
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(record->status.load(), 58);
    ASSERT_EQ(page.refreshes.size(), 1u);
    EXPECT_TRUE(page.refreshes[0].finished) << "not supported ends the device";
    // The accepted and the refused start both count, since the recorder notes a call before it
    // answers; the start without an identity never gets as far as the engine.
    EXPECT_EQ(rec().count("startMultiUpdate"), 2);
}

TEST_F(DeviceRecordTest, Editions43And44OnProtocolOneGetNotSupported)
{
    // SetUp has already chosen protocol 1, so changing the edition alone gives the unsupported
    // combination. Neither the multicast nor the SDK call may be made.
    Singleton<WZAppSetting>::instance()->edition = 43;
    DeviceInfo* record = makeRecord();
    record->updateSearchIPInfo("10.1.2.77", 0, 0, "", "", 2, "", "");
    DeviceInfo::doModifyIPWork(record);
    pump();
    EXPECT_EQ(record->status.load(), 58);
    EXPECT_EQ(rec().count("startMultiUpdate") + rec().count("setNewDevInfoEx"), 0);
}

// An ONVIF modify reads the device's 460-byte record, changes the fields that have new values and
// writes the whole record back. With no new address, the one just read must survive.
TEST_F(DeviceRecordTest, OnvifModifyKeepsTheReadAddressWhenNoNewOne)
{
    Singleton<WZAppSetting>::instance()->onvifTimeoutsSet = true;
    DeviceInfo* record = makeRecord();
    record->foundByOnvif = true;
    record->updateSearchIPInfo("", 0, 8081, "10.1.0.254", "255.0.0.0", 0);
    // updateSearchIPInfo fills an empty address from the reply, so newIp is emptied afterwards to
    // reach the case with no new address.
    record->newIp.clear();
    std::vector<uint8_t> read(460, 0);
    // The first two bytes hold the record's size, low byte first: 0x01cc is 460.
    read[0] = 0xcc;
    read[1] = 0x01;
    const uint8_t ip[4] = {10, 1, 2, 3};
    std::memcpy(&read[4], ip, 4);
    rec().onvifReadRecord = read;
    record->operationCode = 8;
    record->loginDevice();
    EXPECT_EQ(rec().count("onvifConnectionStart"), 1);
    // Stands in for the connection callback. sendEvent delivers at once, but the read and write
    // are queued as work, so nothing is sent to the device until runWork.
    QConnectEvent connected(101);
    QCoreApplication::sendEvent(record, &connected);
    runWork();
    ASSERT_EQ(rec().lastOnvifSet.size(), 460u);
    const std::vector<uint8_t>& set = rec().lastOnvifSet;
    EXPECT_EQ(std::vector<uint8_t>(set.begin() + 4, set.begin() + 8),
              std::vector<uint8_t>({10, 1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(set.begin() + 8, set.begin() + 16),
              std::vector<uint8_t>({255, 0, 0, 0, 10, 1, 0, 254}));
    // Low byte first: 0x91 | 0x1f << 8 is 145 + 7936 = 8081. The shift binds tighter than the or.
    EXPECT_EQ(set[20] | set[21] << 8, 8081);
    EXPECT_EQ(set[24], 0);
    EXPECT_EQ(record->status.load(), 5);
    EXPECT_EQ(rec().count("onvifConnectionStop"), 1);
    EXPECT_STREQ(record->searchRsp.netmask, "255.0.0.0");
    // TearDown restores the edition and the protocol but not this flag, so the test puts it back
    // itself.
    Singleton<WZAppSetting>::instance()->onvifTimeoutsSet = false;
}

TEST_F(DeviceRecordTest, OnvifQueryFillsTheReplyOrFails)
{
    DeviceInfo* record = makeRecord();
    record->foundByOnvif = true;
    std::vector<uint8_t> read(460, 0);
    // Address, mask and gateway lie one after another from offset 4, four bytes each.
    const uint8_t net[12] = {192, 168, 7, 9, 255, 255, 255, 0, 192, 168, 7, 1};
    std::memcpy(&read[4], net, 12);
    // Low byte of the web port; the high byte at offset 21 stays zero, giving 0x0050 = 80.
    read[20] = 0x50;
    read[24] = 2;
    rec().onvifReadRecord = read;
    record->operationCode = 9;
    record->loginDevice();
    QConnectEvent connected(101);
    QCoreApplication::sendEvent(record, &connected);
    runWork();
    EXPECT_EQ(record->pageStatus[DeviceInfo::PAGE_SEARCH].load(), 20);
    EXPECT_STREQ(record->searchRsp.ip, "192.168.7.9");
    EXPECT_STREQ(record->searchRsp.gateway, "192.168.7.1");
    EXPECT_EQ(record->searchRsp.webPort, 80);

    // The same record logs in again, this time with a failing read. The connection must be closed
    // on this path too, hence two stops in the end.
    rec().onvifQueryResult = 0;
    record->loginDevice();
    QCoreApplication::sendEvent(record, &connected);
    runWork();
    EXPECT_EQ(record->status.load(), 21);
    EXPECT_EQ(rec().count("onvifConnectionStop"), 2);
}
