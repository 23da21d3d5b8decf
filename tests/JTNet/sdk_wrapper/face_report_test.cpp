// The face and object snapshot report decoder against reports devsim builds: pictures, scene
// pictures, object types, attributes, times, and hostile lengths and counts that must be refused.
#include "face_snapshot_report.h"
#include "json_io.h"
#include "p2p_tunnel.h"
#include "protocols/SnapshotReport.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <unistd.h>

using devsim::SnapshotElement;
using devsim::SnapshotReport;

namespace face_report_test {

namespace {

// Text that does not parse gives a null value, so the member checks that follow fail as ordinary
// expectations.
Json::Value parse(const std::string& text)
{
    auto v = jtapi::parse_json(text.c_str(), text.size());
    return v ? *v : Json::Value();
}

std::optional<jtapi::snapshot_report> decode(const std::string& bytes)
{
    return jtapi::decode_snapshot_report(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Base64 of `bytes` as coreutils writes it.
std::string coreutils_base64(const std::string& bytes)
{
    // The process id keeps test processes that run side by side from writing the same file.
    const std::string path = ::testing::TempDir() + "/snapshot_b64_" + std::to_string(::getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before base64 reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    // -w0 turns off line wrapping, which would otherwise put newlines into longer texts.
    std::string out = jtnet_test::command_output("base64 -w0 " + path);
    std::remove(path.c_str());
    return out;
}

// Byte i is seed + 7 * i modulo 256, so 'a' gives 97, 104, 111 and so on. From 256 bytes up every
// byte value occurs, zero included, which would expose code that treats a picture as a C string.
std::string picture(char seed, size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<char>(seed + static_cast<char>(i * 7));
    return p;
}

// The id is above 2^31 and the score above 127, so reading either one through a signed type of the
// same width or a signed byte would change it.
SnapshotElement face(const std::string& p1, const std::string& p2 = {})
{
    SnapshotElement e;
    e.channel = 3;
    e.snap_id = 4000000001u;
    e.score = 250;
    e.blocks[0] = p1;
    e.blocks[1] = p2;
    return e;
}

// timegm reads the fields as UTC, so the expected values do not depend on the machine's time zone.
// The result fits 32 unsigned bits until early 2106, which covers the dates used below.
uint32_t utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<uint32_t>(timegm(&t));
}

}  // namespace

TEST(SnapshotReport, Version2FaceHasPicturesButNoAttributesFeatureOrBackground)
{
    SnapshotReport r;
    r.version = 2;
    // 300 bytes divide by three and encode without padding; 17 leave two over and end in one "=".
    // The second picture also starts with a byte above 127.
    const std::string p1 = picture('a', 300), p2 = picture('\x80', 17);
    r.elements = {face(p1, p2)};
    const auto d = decode(devsim::build_snapshot_report(r));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->objects.empty());
    // With no objects the text is empty, not a JSON document with an empty list.
    EXPECT_EQ(jtapi::snapshot_objects_json(*d), "");
    const Json::Value v = parse(jtapi::snapshot_faces_json(*d));
    ASSERT_EQ(v["FaceInfo"].size(), 1u) << v;
    const Json::Value& f = v["FaceInfo"][0];
    EXPECT_EQ(f["SnapId"].asUInt(), 4000000001u);
    EXPECT_EQ(f["Chn"].asInt(), 3);
    EXPECT_EQ(f["Score"].asInt(), 250);
    // No begin time is set in this test, so the expected one is the default that SnapshotElement
    // carries.
    EXPECT_EQ(f["StartTime"].asUInt(), utc(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(f["EndTime"].asUInt(), f["StartTime"].asUInt());  // no end time: the begin time
    EXPECT_EQ(f["Image2"].asString(), coreutils_base64(p1));
    EXPECT_EQ(f["Image3"].asString(), coreutils_base64(p2));
    EXPECT_FALSE(f.isMember("FaceAttr"));
    EXPECT_FALSE(f.isMember("Feature"));
    EXPECT_FALSE(f.isMember("Image4"));
}

TEST(SnapshotReport, ScenePictureFillsOnlyMissingBackgrounds)
{
    const std::string scene = picture('s', 999), own = picture('o', 40);
    SnapshotReport r;
    r.version = 4;
    r.elements = {face(picture('a', 10)), face(picture('b', 10))};
    // Block 3 is the element's own background. The second face has one and must keep it, while the
    // first takes the scene picture.
    r.elements[1].blocks[3] = own;
    r.scene = scene;
    const auto d = decode(devsim::build_snapshot_report(r));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->faces.size(), 2u);
    // Checked in the decoded record first and in the JSON afterwards, so a failure tells whether
    // decoding or encoding went wrong.
    EXPECT_EQ(d->faces[0].background, scene);
    EXPECT_EQ(d->faces[1].background, own);
    const Json::Value v = parse(jtapi::snapshot_faces_json(*d));
    EXPECT_EQ(v["FaceInfo"][0]["Image4"].asString(), coreutils_base64(scene));
    EXPECT_EQ(v["FaceInfo"][1]["Image4"].asString(), coreutils_base64(own));
}

TEST(SnapshotReport, ObjectTypesPicturesAndTimes)
{
    struct Case {
        uint8_t kind, sub;
        int type;
        bool picture_b;
    };
    // The sub kind matters for kinds 3 and 4: 3/1 gives type 3 and 3/2 gives 5, 4/1 gives 4 and
    // 4/2 gives 6. In these rows the even kinds are the ones that fill object_b.
    const Case cases[] = {{3, 2, 5, false}, {1, 1, 7, false}, {3, 1, 3, false}, {4, 2, 6, true},
                          {4, 1, 4, true},  {2, 0, 2, true},  {6, 3, 7, true},  {5, 0, 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.sub));
        SnapshotReport r;
        r.version = 3;
        SnapshotElement e;
        e.kind = c.kind;
        e.sub_kind = c.sub;
        e.channel = 1;
        // In 2100 the seconds no longer fit a signed 32-bit number, so this also checks that the
        // time stays unsigned up to the JSON.
        e.end = {2100, 2, 28, 1, 2, 3};
        e.blocks[0] = picture('p', 33);
        e.blocks[1] = picture('x', 5);   // skipped for objects, yet stepped over
        // Three blocks of different sizes follow one another, so a block that is skipped without
        // its length being counted would shift what comes after it.
        e.blocks[2] = picture('y', 12);
        r.elements = {e};
        const auto d = decode(devsim::build_snapshot_report(r));
        ASSERT_TRUE(d);
        ASSERT_EQ(d->objects.size(), 1u);
        EXPECT_TRUE(d->faces.empty());
        const Json::Value v = parse(jtapi::snapshot_objects_json(*d));
        const Json::Value& o = v["SnapedObjInfo"][0];
        EXPECT_EQ(o["Type"].asInt(), c.type);
        EXPECT_EQ(o["ObjectImage"].asString(), coreutils_base64(e.blocks[0]));
        EXPECT_EQ(d->objects[0].object_b.empty(), !c.picture_b);
        EXPECT_EQ(o["EndTime"].asUInt(), utc(2100, 2, 28, 1, 2, 3));
        // Neither a block 3 nor a scene picture was given, and the member is then left out instead
        // of being written empty.
        EXPECT_FALSE(o.isMember("Background"));
    }
}

TEST(SnapshotReport, AttributesAreCutTowardZeroIntoASignedByte)
{
    SnapshotReport r;
    r.version = 5;
    SnapshotElement e = face(picture('a', 4));
    // 37.9 becomes 37 and -3.7 becomes -3, not -4. NaN becomes 0, and 1e9 and -1e9 stop at 127 and
    // -128. In C++ a float to integer conversion out of range is undefined, so the limits have to
    // be applied before the cast.
    e.attributes = {37.9f, -3.7f, std::numeric_limits<float>::quiet_NaN(), 1e9f, -1e9f, 127.99f, 0.5f};
    e.blocks[2] = std::string("\x01\x02\x03\x04\x05\x06", 6);  // a feature with half a value too many
    r.elements = {e};
    const auto d = decode(devsim::build_snapshot_report(r));
    ASSERT_TRUE(d);
    const Json::Value a = parse(jtapi::snapshot_faces_json(*d))["FaceInfo"][0]["FaceAttr"];
    EXPECT_EQ(a["Age"].asInt(), 37);
    EXPECT_EQ(a["Beauty"].asInt(), -3);
    EXPECT_EQ(a["Race"].asInt(), 0);
    EXPECT_EQ(a["Expression"].asInt(), 127);
    EXPECT_EQ(a["Gender"].asInt(), -128);
    EXPECT_EQ(a["GlassType"].asInt(), 127);
    EXPECT_EQ(a["MouthMask"].asInt(), 0);
    EXPECT_TRUE(a["bFAttr"].asBool());
    // The feature is kept in whole values of four bytes, so six bytes leave four.
    EXPECT_EQ(d->faces[0].feature, std::string("\x01\x02\x03\x04", 4));
}

TEST(SnapshotReport, ShortHeadsAreReadAsZeros)
{
    SnapshotReport r;
    r.version = 5;
    SnapshotElement e = face(picture('a', 9));
    e.head_length = 36;  // ends before the times, kinds and attributes
    r.elements = {e};
    const auto d = decode(devsim::build_snapshot_report(r));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->faces.size(), 1u);
    EXPECT_EQ(d->faces[0].start_time, 0u);
    // face() set 250, yet the score lies beyond the 36 bytes and comes back as 0.
    EXPECT_EQ(d->faces[0].score, 0);
    // The picture is still found, which shows that the decoder steps over the head by its stated
    // length and not by the full size of the record.
    EXPECT_EQ(d->faces[0].face1, picture('a', 9));
}

// Each of these lies about a length or a count; the report is dropped whole, and nothing is
// read outside its bytes (the sanitizer build and the fuzz target watch that).
TEST(SnapshotReport, HostileLengthsAndCountsAreRefused)
{
    // The report is built inside the loop, under the trace that names the case.
    struct Case {
        const char* name;
        std::function<std::string()> build;
    };
    // Returns a fresh report by value, so one case's changes cannot reach the next.
    const auto base = [] {
        SnapshotReport r;
        r.version = 4;
        r.elements = {face(picture('a', 64), picture('b', 8))};
        return r;
    };
    // Some cases overstate a number, others cut a finished report short. A count of 0xFFFFFFFF and
    // a length of 0x7FFFFFFF would overflow 32-bit sums or products made before the check. The
    // five-byte text at the end needs its explicit length, because a plain literal would stop at
    // its first zero.
    const Case cases[] = {
        {"last block one byte short", [&] { auto s = devsim::build_snapshot_report(base()); s.pop_back(); return s; }},
        {"head length 0", [&] { auto r = base(); r.head_length = 0; return devsim::build_snapshot_report(r); }},
        {"head length 3", [&] { auto r = base(); r.head_length = 3; return devsim::build_snapshot_report(r); }},
        {"head length past the end", [&] { auto r = base(); r.head_length = 100000; auto s = devsim::build_snapshot_report(r); return s.substr(0, 200); }},
        {"huge count", [&] { auto r = base(); r.count_override = 0xFFFFFFFFu; return devsim::build_snapshot_report(r); }},
        {"scene flag with count 0", [&] { auto r = base(); r.scene = "x"; r.count_override = 0; return devsim::build_snapshot_report(r); }},
        {"element head length 0", [&] { auto r = base(); r.elements[0].head_length = 0; return devsim::build_snapshot_report(r); }},
        {"element head length 2", [&] { auto r = base(); r.elements[0].head_length = 2; return devsim::build_snapshot_report(r); }},
        {"element head past the end", [&] { auto r = base(); r.elements[0].block_length_override[0] = 0; r.elements[0].blocks[0].clear(); r.elements[0].blocks[1].clear(); r.elements[0].block_length_override[1] = 0; auto s = devsim::build_snapshot_report(r); s.resize(12 + 50); return s; }},
        {"block longer than the report", [&] { auto r = base(); r.elements[0].block_length_override[0] = 0x7FFFFFFF; return devsim::build_snapshot_report(r); }},
        {"scene block past the end", [&] { auto r = base(); r.scene = picture('s', 30); auto s = devsim::build_snapshot_report(r); s.resize(s.size() - 1); return s; }},
        {"shorter than a head", [] { return std::string("\x0c\x00\x00\x00\x01", 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.build()));
    }
    // A negative block length means the block is absent, not a step backwards.
    auto r = base();
    r.elements[0].block_length_override[1] = -8;
    // The picture's bytes are taken out too, so the negative length is all that sets this block
    // apart from an absent one.
    r.elements[0].blocks[1].clear();
    const auto d = decode(devsim::build_snapshot_report(r));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->faces[0].face2.empty());
    // Version 1 reports are ignored.
    r = base();
    // Starts again from the good version 4 report, so the version is the one reason left for a
    // refusal.
    r.version = 1;
    EXPECT_FALSE(decode(devsim::build_snapshot_report(r)));
}

TEST(SnapshotReport, CalendarSecondsMatchTheCLibrary)
{
    // 2000 is a leap year although it is a century, and 2100 is not: a rule of every fourth year
    // would put the 2105 date 86400 seconds too late. 2038-01-19 03:14:08 is 2^31 seconds, the
    // first value a signed 32-bit count cannot hold.
    const int dates[][6] = {{2000, 1, 1, 0, 0, 0}, {2000, 2, 29, 12, 0, 1}, {2038, 1, 19, 3, 14, 8},
                            {2100, 2, 28, 23, 59, 59}, {2105, 12, 31, 0, 0, 0}};
    // The function takes years since 2000, while utc() takes the full year.
    for (const auto& t : dates)
        EXPECT_EQ(jtapi::snapshot_seconds(t[0] - 2000, t[1], t[2], t[3], t[4], t[5]), utc(t[0], t[1], t[2], t[3], t[4], t[5]));
    // Months outside 1 to 12 answer 0 instead of running on into a neighbouring year.
    EXPECT_EQ(jtapi::snapshot_seconds(24, 13, 1, 0, 0, 0), 0u);
    EXPECT_EQ(jtapi::snapshot_seconds(24, 0, 1, 0, 0, 0), 0u);
}

TEST(P2PTunnelReport, StatusesAndInfo)
{
    jtapi::p2p_tunnel_report r{};
    // Statuses 2 to 4 share one word, and 1 and 5 have none and give an empty text. The info
    // member comes with 101 alone.
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {{0, "connecting"}, {1, ""}, {2, "close"}, {3, "close"}, {4, "close"}, {5, ""}, {101, "success"}};
    for (const auto& c : cases) {
        r.status = c.status;
        const Json::Value v = parse(jtapi::p2p_tunnel_report_json(r));
        EXPECT_EQ(v["status"].asString(), c.text) << c.status;
        EXPECT_EQ(v.isMember("info"), c.status == 101);
    }
    r.status = 101;
    r.real_ip_or_id = "ABCD-123456";
    // A port of 0 counts as unknown and is left out of info, as checked below.
    r.real_port = 0;
    r.protocol = "https";
    r.ip = "127.0.0.1";
    // Above 32767, so a port passed through a signed 16-bit number would show up as wrong.
    r.port = 44300;
    const Json::Value info = parse(jtapi::p2p_tunnel_report_json(r))["info"];
    EXPECT_EQ(info["real_ip_or_id"].asString(), "ABCD-123456");
    EXPECT_FALSE(info.isMember("real_port"));
    EXPECT_EQ(info["protocol"].asString(), "https");
    EXPECT_EQ(info["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(info["port"].asUInt(), 44300u);
    EXPECT_EQ(jtapi::p2p_check_type_number("shangyun v2"), 0);
    EXPECT_EQ(jtapi::p2p_check_type_number("tutk"), 2);
    EXPECT_EQ(jtapi::p2p_check_type_number("jt"), 24);
}
}  // namespace face_report_test
