#include "EditionOemType.h"
#include "MacListFile.h"
#include "MultiSearchReply.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <json/json.h>

#include <cstdlib>
#include <cstring>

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
    EXPECT_EQ(r.firstLogin, 0);
    EXPECT_EQ(r.timeYear, 2021);
    EXPECT_EQ(r.timeMonth, 7);
    EXPECT_EQ(r.timeDay, 3);
    EXPECT_STREQ(r.devIdB64, "aWQ=");
    EXPECT_STREQ(r.devEncB64, "a2V5");
    EXPECT_STREQ(r.ipv6Text, "fe80::1");
    EXPECT_EQ(r.hostName[0], 0);
    EXPECT_EQ(r.httpsPort, 0);
}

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
    const std::string json = R"({"dev name":")" + longName + R"(","wired ip":"1.2.3.4.5.6.7.8.9.10.11.12"})";
    SearchDevRsp r;
    ASSERT_TRUE(MultiSearchReply::parse(json.c_str(), &r));
    EXPECT_EQ(std::string(r.deviceName), longName.substr(0, sizeof r.deviceName - 1));
    EXPECT_EQ(std::strlen(r.ip), sizeof r.ip - 1);
    for (const char* bad : {"", "not json", "[1,2]", "{\"wired ip\":", "42"})
        EXPECT_FALSE(MultiSearchReply::parse(bad, &r)) << bad;
    EXPECT_FALSE(MultiSearchReply::parse(nullptr, &r));
}

TEST(MultiSearchReply, RequestsCarryManufacturersForTheirEditions)
{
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
    EXPECT_FALSE(parse(MultiSearchReply::searchRequest(42, true)).isMember("manufactures"));
    EXPECT_EQ(MultiSearchReply::oemType(44), 11);
    EXPECT_EQ(MultiSearchReply::oemType(2), 0);
    // Edition 56 is known to the search page only.
    EXPECT_EQ(MultiSearchReply::oemType(56), 16);
    EXPECT_EQ(editionOemType(56), 0);
    EXPECT_EQ(editionOemType(53), 15);
}

class MacListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        saved = qgetenv("TEMP");
        qputenv("TEMP", dir.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("TEMP", saved); }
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
    EXPECT_EQ(MacListFile::add({"aa-bb-cc-dd-ee-01", "AABBCCDDEE02", "aa:bb:cc:dd:ee:02", "not a mac", ""}),
              MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "AA:BB:CC:DD:EE:01\nsomething kept\nAA:BB:CC:DD:EE:02\n");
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
        ASSERT_TRUE(f.resize(kHuge));
    }
    EXPECT_EQ(MacListFile::add({"aa:bb:cc:dd:ee:02"}), MacListFile::Result::WriteFailed);
    EXPECT_EQ(QFileInfo(MacListFile::path()).size(), kHuge);
}

TEST_F(MacListTest, NormalisesOnlyTwelveHexDigits)
{
    EXPECT_EQ(MacListFile::normalise("00:11:22:aa:bb:cc"), "00:11:22:AA:BB:CC");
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
        const QString mac = QStringLiteral("00:12:34:56:78:9") + c;
        EXPECT_EQ(MacListFile::normalise(mac), "") << mac.toStdString();
        macs.append(mac);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("INIT"));
    macs.append("00:12:34:56:78:9a");
    EXPECT_EQ(MacListFile::add(macs), MacListFile::Result::Written);
    EXPECT_EQ(readFile(), "00:12:34:56:78:9A\n");
}
