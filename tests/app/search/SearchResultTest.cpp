/*
 * Checks how multicast search replies are turned into SearchDevRsp records and what search
 * requests carry, then how MacListFile::add extends the MAC list on disk. The reply tests work on
 * strings alone. The list tests share a fixture that points TEMP at a fresh folder, which is where
 * MacListFile::path() then leads; a test has to create INIT there itself before add will write.
 * The last test runs one add in a forked child and gets its memory figures back through a pipe.
 */
#include "EditionOemType.h"
#include "FifoTrap.h"
#include "MacListFile.h"
#include "MultiSearchReply.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The values differ from field to field within a group, so two swapped keys show up as a mismatch.
TEST(MultiSearchReply, FillsEveryFieldFromItsKey)
{
    const char* json = R"({"wired ip":"10.0.0.7","wired mask":"255.255.255.0","wired gateway":"10.0.0.1",
        "wired dns1":"8.8.8.8","wired dns2":"1.1.1.1","media port":9000,"web port":80,"rtsp port":70554,
        "dhcp":"static","dev type":"IPC","software":"V1.2","dev name":"door","mac":"aa:bb:cc:dd:ee:ff",
        "manufacture":"maker","p2pid":"P2P1","serial number":"SN9","channel num":4,"sys channel num":2,
        "analog num":1,"activated":true,"dev data":"2021-7-3","dev id":"aWQ=","dev enc":"a2V5",
        "ipv6":"fe80::1"})";
    SearchDevRsp r;
    ASSERT_TRUE(MultiSearchReply::parse(json, &r));
    EXPECT_STREQ(r.ip, "10.0.0.7");
    EXPECT_STREQ(r.netmask, "255.255.255.0");
    EXPECT_STREQ(r.gateway, "10.0.0.1");
    EXPECT_STREQ(r.dns1, "8.8.8.8");
    EXPECT_STREQ(r.dns2, "1.1.1.1");
    EXPECT_EQ(r.mediaPort, 9000);
    EXPECT_EQ(r.webPort, 80);
    // The port in the reply is larger than 16 bits can hold, and only its low 16 bits are kept:
    // 70554 - 65536 = 5018.
    EXPECT_EQ(r.rtspPort, 70554 & 0xffff);
    EXPECT_EQ(r.netMode, 2);
    EXPECT_STREQ(r.deviceType, "IPC");
    EXPECT_STREQ(r.deviceVersion, "V1.2");
    EXPECT_STREQ(r.deviceName, "door");
    EXPECT_STREQ(r.mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_STREQ(r.manufacture, "maker");
    EXPECT_STREQ(r.p2pId, "P2P1");
    EXPECT_STREQ(r.serialNumber, "SN9");
    EXPECT_EQ(r.channelCount, 4);
    EXPECT_EQ(r.sysChannelCount, 2);
    EXPECT_EQ(r.analogChannelCount, 1);
    // firstLogin is the reverse of "activated": true in the reply gives 0 here.
    EXPECT_EQ(r.firstLogin, 0);
    EXPECT_EQ(r.timeYear, 2021);
    EXPECT_EQ(r.timeMonth, 7);
    EXPECT_EQ(r.timeDay, 3);
    EXPECT_STREQ(r.devIdB64, "aWQ=");
    EXPECT_STREQ(r.devEncB64, "a2V5");
    EXPECT_STREQ(r.ipv6Text, "fe80::1");
    // No key in this reply feeds these two, so they must read as empty and zero.
    EXPECT_EQ(r.hostName[0], 0);
    EXPECT_EQ(r.httpsPort, 0);
}

// The "dhcp" text is matched with its case: "dhcp" gives 0, while "DHCP" gives 5, the same value
// as a missing key. A device counts as awaiting its first login unless the reply says "activated":
// true. A date with a part missing, such as "2021-7", yields year 0 and not 2021.
TEST(MultiSearchReply, MissingKeysReadAsZeroAndNetModeIsExact)
{
    struct Case { const char* json; int netMode; int firstLogin; int year; };
    const Case cases[] = {
        {R"({"dhcp":"dhcp"})", 0, 1, 0},
        {R"({"dhcp":"DHCP"})", 5, 1, 0},
        {R"({"dhcp":"pppoe","activated":false})", 1, 1, 0},
        {R"({"dhcp":"3g","dev data":"2021-7"})", 3, 1, 0},
        {R"({"dhcp":"wifi","dev data":""})", 4, 1, 0},
        {R"({})", 5, 1, 0},
        {R"({"dev data":"1999-12-31","activated":true})", 5, 0, 1999},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps a value left by the case before from passing as a
        // default.
        SearchDevRsp r;
        ASSERT_TRUE(MultiSearchReply::parse(c.json, &r)) << c.json;
        EXPECT_EQ(r.netMode, c.netMode) << c.json;
        EXPECT_EQ(r.firstLogin, c.firstLogin) << c.json;
        EXPECT_EQ(r.timeYear, c.year) << c.json;
        EXPECT_EQ(r.ip[0], 0);
        EXPECT_EQ(r.mediaPort, 0);
    }
}

TEST(MultiSearchReply, CutsLongTextsAndRefusesNonObjects)
{
    const std::string longName(100, 'n');
    // The address is 26 characters long, more than its field holds, so both texts must be cut one
    // short of the field's size to leave room for the terminating zero.
    const std::string json = R"({"dev name":")" + longName + R"(","wired ip":"1.2.3.4.5.6.7.8.9.10.11.12"})";
    SearchDevRsp r;
    ASSERT_TRUE(MultiSearchReply::parse(json.c_str(), &r));
    EXPECT_EQ(std::string(r.deviceName), longName.substr(0, sizeof r.deviceName - 1));
    EXPECT_EQ(std::strlen(r.ip), sizeof r.ip - 1);
    // "[1,2]" and "42" are valid JSON but not objects, so being well formed is not enough; the
    // others are empty, not JSON or cut off.
    for (const char* bad : {"", "not json", "[1,2]", "{\"wired ip\":", "42"})
        EXPECT_FALSE(MultiSearchReply::parse(bad, &r)) << bad;
    EXPECT_FALSE(MultiSearchReply::parse(nullptr, &r));
}

TEST(MultiSearchReply, RequestsCarryManufacturersForTheirEditions)
{
    // Reads a request back through JsonCpp, so the checks don't depend on key order or spacing. It
    // uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    auto parse = [](const QByteArray& text) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string err;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        EXPECT_TRUE(r->parse(text.constData(), text.constData() + text.size(), &v, &err));
        return v;
    };
    const Json::Value plain = parse(MultiSearchReply::searchRequest(1, false));
    EXPECT_EQ(plain["delay"].asInt(), 200);
    EXPECT_EQ(plain["timeout"].asInt(), 3000);
    EXPECT_FALSE(plain.isMember("manufactures"));
    EXPECT_FALSE(plain.isMember("must understand"));
    const Json::Value e43 = parse(MultiSearchReply::searchRequest(43, false));
    EXPECT_TRUE(e43["must understand"].asBool());
    ASSERT_EQ(e43["manufactures"].size(), 3u);
    EXPECT_EQ(e43["manufactures"][0].asString(), "313");
    EXPECT_EQ(parse(MultiSearchReply::searchRequest(42, false))["manufactures"][1].asString(), "298");
    // With the second argument true, edition 42 loses the manufacturer list it has in the line
    // above.
    EXPECT_FALSE(parse(MultiSearchReply::searchRequest(42, true)).isMember("manufactures"));
    EXPECT_EQ(MultiSearchReply::oemType(44), 11);
    // An edition without a type of its own gives 0.
    EXPECT_EQ(MultiSearchReply::oemType(2), 0);
    // Edition 56 is known to the search page only.
    EXPECT_EQ(MultiSearchReply::oemType(56), 16);
    EXPECT_EQ(editionOemType(56), 0);
    EXPECT_EQ(editionOemType(53), 15);
}

// gtest builds a new fixture object for each test, so every test starts with an empty folder of
// its own and QTemporaryDir removes it afterwards. INIT is deliberately left out, since its
// absence is a case of its own.
class MacListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Has to be read before the next line overwrites TEMP, as TearDown puts this value back
        // for the tests that follow in the same process.
        saved = qgetenv("TEMP");
        qputenv("TEMP", dir.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("TEMP", saved); }
    // Gives an empty string when the file can't be opened, so a missing file and an empty one look
    // the same here; a test that needs the difference checks for existence itself.
    QString readFile()
    {
        QFile f(MacListFile::path());
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
    }
    QTemporaryDir dir;
    QByteArray saved;
};

TEST_F(MacListTest, WrittenOnlyWhenTheFolderExists)
{
    // add reports the missing folder and does not create it, nor does it leave a file behind.
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:01"}), MacListFile::Result::NoFolder);
    EXPECT_FALSE(QFile::exists(MacListFile::path()));
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:01"}), MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "AA:BB:CC:DD:EE:01\n");
}

TEST_F(MacListTest, KeepsExistingLinesAndAddsEachAddressOnce)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    {
        QFile f(MacListFile::path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("AA:BB:CC:DD:EE:01\nsomething kept\n");
    }
    // The first address is already listed, only spelled otherwise. The next two are one new
    // address in two spellings and give one line. The last two are not addresses and are dropped
    // without failing the call.
    EXPECT_EQ(MacListFile::add({"aa-bb-cc-dd-ee-01", "AABBCCDDEE02", "aa:bb:cc:dd:ee:02", "not a mac", ""}),
              MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "AA:BB:CC:DD:EE:01\nsomething kept\nAA:BB:CC:DD:EE:02\n");
    // Written is also the result when there was nothing left to add.
    EXPECT_EQ(MacListFile::add({"AA:BB:CC:DD:EE:02"}), MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "AA:BB:CC:DD:EE:01\nsomething kept\nAA:BB:CC:DD:EE:02\n");
}

TEST_F(MacListTest, AFileThatCannotBeReadWholeIsLeftAsItIs)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    // Sparse: past what one read can return, so a rewrite would keep none of its lines.
    constexpr qint64 kHuge = qint64(3) << 30;
    {
        QFile f(MacListFile::path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("AA:BB:CC:DD:EE:01\n");
        // Grows the file to its full length without writing data, so the test needs little real
        // disk space.
        ASSERT_TRUE(f.resize(kHuge));
    }
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:02"}), MacListFile::Result::WriteFailed);
    // Only the size is compared, because the file is too large to read back in one piece.
    EXPECT_EQ(QFileInfo(MacListFile::path()).size(), kHuge);
}

TEST_F(MacListTest, NormalisesOnlyTwelveHexDigits)
{
    EXPECT_EQ(MacListFile::normalise("00:11:22:aa:bb:cc"), "00:11:22:AA:BB:CC");
    // Separators are dropped and the digits grouped anew in pairs, so dotted groups of four end up
    // in the same form as colon pairs.
    EXPECT_EQ(MacListFile::normalise("0011.22aa.bbcc"), "00:11:22:AA:BB:CC");
    EXPECT_EQ(MacListFile::normalise("00:11:22:aa:bb"), "");
    EXPECT_EQ(MacListFile::normalise("00:11:22:aa:bb:cg"), "");
    EXPECT_EQ(MacListFile::normalise("../../etc"), "");
}

TEST_F(MacListTest, DigitsOfOtherScriptsAreNotHexDigits)
{
    // Arabic-Indic nine, fullwidth nine, fullwidth A, Devanagari one, superscript two.
    const QString last[] = {QString(QChar(0x0669)), QString(QChar(0xFF19)), QString(QChar(0xFF21)),
                            QString(QChar(0x0967)), QString(QChar(0x00B2))};
    QStringList macs;
    for (const QString& c : last) {
        // Eleven ASCII digits and one foreign one. Qt's QChar::digitValue gives these decimal
        // digits a value too, so a check built on Unicode digits would let them through.
        const QString mac = QStringLiteral("00:12:34:56:78:9") + c;
        EXPECT_EQ(MacListFile::normalise(mac), "") << mac.toStdString();
        macs.append(mac);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    // One real address at the end shows that the refused ones before it don't stop the rest of the
    // list from being added.
    macs.append("00:12:34:56:78:9a");
    EXPECT_EQ(MacListFile::add(macs), MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "00:12:34:56:78:9A\n");
}

namespace {

// The text as UTF-16 bytes, little- or big-endian, with a byte-order mark when asked.
QByteArray utf16(const QString& text, bool littleEndian, bool bom = true)
{
    QByteArray out;
    if (bom)
        out = littleEndian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (const QChar c : text) {
        // Shifting out the two bytes makes the result independent of the host's byte order. U+00FC
        // becomes FC 00 in little-endian and 00 FC in big-endian.
        const char low = char(c.unicode() & 0xff), high = char(c.unicode() >> 8);
        out.append(littleEndian ? low : high).append(littleEndian ? high : low);
    }
    return out;
}

// Bytes no editor writes: every byte value, NULs among them, in a fixed shuffle.
QByteArray binaryBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    quint32 x = 0x12345678;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of a generator that wraps at a power of two
        // repeat after short periods.
        out[i] = char(x >> 24);
    }
    return out;
}

// One starting file and what the add must make of it. For a refused file, appended stays empty, so
// the same comparison proves that nothing was touched.
struct MacListCase {
    const char* name;
    QByteArray before;
    MacListFile::Result result;
    QByteArray appended;  // what the add puts after the old bytes
};

// Each file holds AA:BB:CC:DD:EE:01 in some form (when it is text); the add asks for it and for
// AA:BB:CC:DD:EE:04.
std::vector<MacListCase> macListCases()
{
    using R = MacListFile::Result;
    // Added lines must use the file's own line break and encoding, without a second byte-order
    // mark. A last line without a break gets one first: "AA:BB:CC:DD:EE:01" is followed by a
    // break, the new address and another break.
    const QByteArray mac04 = "AA:BB:CC:DD:EE:04";
    return {
        {"Utf8", "AA:BB:CC:DD:EE:01\nKamera Flur \xC3\xBC\n", R::Written, mac04 + "\n"},
        {"Utf8WithBom", "\xEF\xBB\xBF" "aa:bb:cc:dd:ee:01\nAA:BB:CC:DD:EE:02\n", R::Written, mac04 + "\n"},
        {"Utf16LeCrlf", utf16("AA:BB:CC:DD:EE:01\r\nAA:BB:CC:DD:EE:02\r\nAA:BB:CC:DD:EE:03\r\n", true), R::Written,
         utf16(mac04 + "\r\n", true, false)},
        {"Utf16BeWithoutFinalBreak", utf16(QStringLiteral("Flur \u00FC\u4E2D\nAA:BB:CC:DD:EE:01"), false), R::Written,
         utf16("\n" + mac04 + "\n", false, false)},
        {"Latin1", "Kamera \xE9tage\n aa.bb.cc.dd.ee.01\t\n", R::Written, mac04 + "\n"},
        {"Crlf", "AA:BB:CC:DD:EE:01\r\nsomething\r\n", R::Written, mac04 + "\r\n"},
        {"WithoutFinalBreak", "AA:BB:CC:DD:EE:01", R::Written, "\n" + mac04 + "\n"},
        {"CrlfWithoutFinalBreak", "x\r\nAABBCCDDEE01", R::Written, "\r\n" + mac04 + "\r\n"},
        {"Empty", "", R::Written, "AA:BB:CC:DD:EE:01\n" + mac04 + "\n"},
        {"EverythingThere", "AA:BB:CC:DD:EE:04\nAA:BB:CC:DD:EE:01\n", R::Written, ""},
        {"Binary", "AA:BB:CC:DD:EE:01\n" + binaryBytes(4096), R::NotText, ""},
        {"BinaryOfFiveMegabytes", binaryBytes(5 << 20), R::NotText, ""},
        {"Utf16WithoutBom", utf16("AA:BB:CC:DD:EE:01\n", true, false), R::NotText, ""},
        {"Utf16CutInAChar", utf16("AA:BB:CC:DD:EE:01\n", true) + "A", R::NotText, ""},
    };
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MacListCase. Failures then show the case's name and not the struct's raw bytes.
void PrintTo(const MacListCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacListEncodingTest : public MacListTest, public ::testing::WithParamInterface<MacListCase> {};

}  // namespace

TEST_P(MacListEncodingTest, OldBytesStayAndNewLinesFollowTheFilesEncoding)
{
    const MacListCase& c = GetParam();
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    {
        QFile f(MacListFile::path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(c.before), c.before.size());
    }
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:01", "aa-bb-cc-dd-ee-04"}), c.result);
    QFile f(MacListFile::path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    EXPECT_EQ(after.size(), c.before.size() + c.appended.size());
    // Compared inside EXPECT_TRUE so that a failure prints the last 64 bytes in hex and not up to
    // five megabytes.
    EXPECT_TRUE(after == c.before + c.appended) << after.right(64).toHex(' ').toStdString();
    // A second add finds both addresses and changes nothing.
    if (c.result == MacListFile::Result::Written) {
        EXPECT_EQ(MacListFile::add({"AA:BB:CC:DD:EE:04", "aabbccddee01"}), MacListFile::Result::Written);
        f.seek(0);
        EXPECT_TRUE(f.readAll() == after);
    }
}

// The case name becomes the end of the test name, so names must be unique and made of letters,
// digits or underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Encodings, MacListEncodingTest, ::testing::ValuesIn(macListCases()),
                         [](const ::testing::TestParamInfo<MacListCase>& info) { return std::string(info.param.name); });

TEST_F(MacListTest, APathThatIsNoRegularFileIsNeitherOpenedNorReplaced)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    {
        // Opening a FIFO to read normally blocks until a writer comes, so add has to look at the
        // file type before it opens the path. The scope ends the trap before the same path is used
        // for a folder.
        FifoTrap fifo(MacListFile::path());
        ASSERT_TRUE(fifo.ok());
        EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:01"}), MacListFile::Result::NotRegularFile);
        EXPECT_FALSE(fifo.sprung()) << "the add waited on the FIFO";
        EXPECT_TRUE(fifo.intact());
    }
    // Makes the list's path itself a folder, and one with content, so a replacement would be
    // noticed by the loss of "inside".
    ASSERT_TRUE(QDir(dir.path()).mkpath("INIT/Macaddress.txt/inside"));
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:01"}), MacListFile::Result::NotRegularFile);
    EXPECT_TRUE(QFileInfo(MacListFile::path() + "/inside").isDir());
}

namespace {

// The second number in statm is the resident size in pages; with 4096-byte pages each counts as 4
// kB. The unit matches ru_maxrss on Linux, from which this value is later subtracted. Gives 0 when
// the file can't be read.
long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The first number in statm is the whole address space in pages, the quantity that RLIMIT_AS
// limits.
long virtualBytes()
{
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return pages * sysconf(_SC_PAGESIZE);
}

}  // namespace

// One add to a list of one-character lines just under the size cap, in a child process of its own
// so that its peak resident size is the add's. Its address space is capped at ten times the
// file's size above what it had, so that a copy per line fails rather than swamping the machine.
TEST_F(MacListTest, AListNearItsSizeCapCostsLessThanTenTimesItsSize)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    // Each line takes two bytes, so the file ends about 32 bytes below the cap, which leaves room
    // for the 18 bytes of the new line.
    const qint64 lines = MacListFile::kMaxFileBytes / 2 - 16;
    const qint64 size = lines * 2;
    {
        QFile f(MacListFile::path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block = QByteArray("a\n").repeated(1 << 16);
        for (qint64 left = lines; left > 0;) {
            const qint64 n = std::min<qint64>(left, 1 << 16);
            ASSERT_EQ(f.write(block.constData(), n * 2), n * 2);
            left -= n;
        }
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing may leave the child but its report: an exception here would run the rest of the
        // test program a second time.
        int code = 1;
        try {
            ::close(out[0]);
            // Taken before the add, so that memory the child inherited from the test program is
            // not counted as the add's.
            const long before = residentKb();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // The sanitizers reserve far more address space than they use.
            const rlimit cap{rlim_t(virtualBytes() + 10 * size), rlim_t(virtualBytes() + 10 * size)};
            ::setrlimit(RLIMIT_AS, &cap);
#endif
            QElapsedTimer clock;
            clock.start();
            const int result = int(MacListFile::add({"aa:bb:cc:dd:ee:02"}));
            const qint64 ms = clock.elapsed();
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            char line[128];
            // The parent reads these four numbers back with sscanf, so order and types must match
            // the format there.
            const int n = std::snprintf(line, sizeof line, "%d %ld %ld %lld", result, before, usage.ru_maxrss, ms);
            code = ::write(out[1], line, size_t(n)) == n ? 0 : 1;
        } catch (...) {
            // Running into the address space cap ends up here as std::bad_alloc; the exit code 2
            // lets the parent tell it from a failed report.
            code = 2;
        }
        ::_exit(code);
    }
    ::close(out[1]);
    // The parent's write end is closed just before this. Were it still open, the read below would
    // not see the end of the pipe when the child exits.
    QByteArray report;
    pollfd p{out[0], POLLIN, 0};
    QElapsedTimer deadline;
    deadline.start();
    constexpr qint64 kDeadlineMs = 45000;  // the add takes about a second
    while (deadline.elapsed() < kDeadlineMs) {
        // Waits a second at most, so the deadline is looked at again even when the child sends
        // nothing.
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char buf[128];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero means that the child has closed its end, normally by exiting.
        if (n <= 0)
            break;
        report.append(buf, int(n));
    }
    ::close(out[0]);
    // Without the kill, waitpid below would hang along with a stuck child. A killed child then
    // fails the WIFEXITED check.
    if (deadline.elapsed() >= kDeadlineMs)
        ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the add did not end well (2: it ran out of the memory allowed): status " << status;
    int result = -1;
    long before = 0, peak = 0;
    long long ms = 0;
    // An empty or cut report fails here, before its numbers are used.
    ASSERT_EQ(std::sscanf(report.constData(), "%d %ld %ld %lld", &result, &before, &peak, &ms), 4) << report.constData();
    EXPECT_EQ(result, int(MacListFile::Result::Written));
    // Both figures are in kB, so the product is in bytes like size.
    const qint64 grew = qint64(peak - before) * 1024;
    EXPECT_LT(grew, 10 * size);
    std::printf("add() to a list of %lld bytes: peak resident size %lld kB above the start, %lld ms\n", size,
                grew / 1024, ms);
    RecordProperty("peak_growth_kb", std::to_string(grew / 1024));
    RecordProperty("add_ms", std::to_string(ms));

    // The old lines come through whole, the new one follows.
    QFile f(MacListFile::path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 17 characters of address and one line break; the old text already ends in a break, so none
    // is put in between.
    ASSERT_EQ(f.size(), size + 18);
    const QByteArray block = QByteArray("a\n").repeated(1 << 16);
    // Reads in pieces that begin on a line boundary, so each can be compared with the start of the
    // same block, the shorter last one too.
    for (qint64 at = 0; at < size; at += block.size()) {
        const QByteArray got = f.read(std::min<qint64>(block.size(), size - at));
        ASSERT_TRUE(got == block.left(got.size())) << "at " << at;
    }
    // The loop stopped exactly at the old end, so what remains is the added line alone.
    EXPECT_EQ(f.readAll(), QByteArray("AA:BB:CC:DD:EE:02\n"));
}
