/*
 * Checks the private record format from both sides: what the writer puts on disk, byte by byte,
 * and what the reader makes of whole, cut, altered and wrongly opened files. A fixture helper
 * writes frames and works out where each one must lie, and later tests use those offsets to cut or
 * damage a file at a chosen spot. Expected values come from the input frames, from fixed layouts
 * and from a separate Python implementation of the protection. Further tests cover checksums,
 * seeking, bare streams, containers with several segments, the choice of class by file name and
 * the day change check.
 */
#include "BaseRecordFile.h"
#include "JTPrivateRecordFile.h"
#include "RecordProtection.h"
#include "test_media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace rectest;
using wznet::load_le32;
using wznet::load_le64;

namespace {

struct Written {
    std::vector<Frame> frames;     // frames the file holds, as given to the writer
    std::vector<uint64_t> offset;  // where each stored frame starts
    std::vector<uint64_t> end;     // where each stored frame ends (padding included)
};

class PrivateRecord : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string path(const char* name) const { return dir + "/" + name; }

    // Keeps its own account of the layout beside the writer, starting at the first frame offset.
    // WriteFrame changes size to the bytes stored, padding and protection included, so adding it
    // up gives the next frame's place. The checks are EXPECTs because the function returns a
    // value.
    Written write(const std::string& file, const std::vector<Frame>& frames, const char* password,
                  const backupspecialinfo_t* backup = nullptr, bool inHead = false)
    {
        CWZPrivateRecordFile w;
        EXPECT_EQ(0, w.Open(file.c_str(), false, password, true, backup, inHead, 0));
        Written out;
        uint64_t pos = jtrec::kFirstFrameOffset;
        bool started = false;
        for (const Frame& f : frames) {
            // The writer gets a copy, so whatever it does to the buffer cannot reach the frames
            // kept for comparison.
            std::vector<uint8_t> copy = f.bytes;
            int size = static_cast<int>(copy.size());
            const int rc = w.WriteFrame(copy.data(), size, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 2) << rc;
            started = started || f.type() == 'I';
            if (!started)
                continue;
            out.frames.push_back(f);
            out.offset.push_back(pos);
            pos += size;
            out.end.push_back(pos);
        }
        EXPECT_EQ(0, w.Close());
        return out;
    }

    static std::vector<Frame> read_all(CBaseRecordFile& r, int* last = nullptr) { return read_frames(r, last); }

    static void expect_same(const std::vector<Frame>& want, const std::vector<Frame>& got)
    {
        // The count is checked first because the loop below indexes got by the length of want.
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(want[i].bytes, got[i].bytes) << "frame " << i;
    }

    std::string dir;
};

backupspecialinfo_t sample_backup()
{
    backupspecialinfo_t b;
    // Neighbouring bytes differ, so a block stored shifted by a few bytes would show up.
    for (size_t i = 0; i < sizeof b.bytes; ++i)
        b.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

std::vector<Frame> synthetic(const std::string& types, uint64_t t0 = 1000000, size_t len = 300)
{
    std::vector<Frame> out;
    uint32_t n = 0;
    for (char t : types) {
        // The length runs through len to len + 4, which makes the padding differ from frame to
        // frame. With the defaults, frame 3 has 303 payload bytes and the time 1,120,000, as
        // frames are 40 ms apart in microseconds.
        std::vector<uint8_t> payload(len + n % 5);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 31 + n);
        Frame f = make_frame(static_cast<uint8_t>(t), t == 'A' ? 1 : 2, t0 + n * 40000, payload, n);
        // Audio frames repeat the payload length in 16 bits at header offset 38.
        if (t == 'A')
            wznet::store_le16(f.bytes.data() + 38, static_cast<uint16_t>(payload.size()));
        out.push_back(std::move(f));
        ++n;
    }
    return out;
}

struct RoundTripCase {
    const char* name;
    Media video;
    Media audio;
    const char* password;
    bool backup;
};

class PrivateRoundTrip : public PrivateRecord, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(PrivateRoundTrip, FramesComeBackIdentical)
{
    const RoundTripCase& c = GetParam();
    const auto video = cut_frames(c.video);
    const auto audio = cut_frames(c.audio);
    if (video.empty() || audio.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    // Frames before the first key frame are dropped by the writer.
    std::vector<Frame> frames = {audio[0], video[1]};
    // audio[0] already stands in the part to be dropped, so the rest starts at 1. video[1] must
    // not be a key frame, or the writer would start with it; the count check after write() would
    // then fail.
    const auto mixed = interleave(video, std::vector<Frame>(audio.begin() + 1, audio.end()));
    frames.insert(frames.end(), mixed.begin(), mixed.end());
    const backupspecialinfo_t backup = sample_backup();
    const std::string file = path("clip.jtr");
    const Written w = write(file, frames, c.password, c.backup ? &backup : nullptr);
    ASSERT_EQ(w.frames.size(), mixed.size());

    // 99 is none of the results expected here, so seeing it in the failure message means the code
    // was never set.
    int code = 99;
    auto r = OpenRecordFile(file.c_str(), true, c.password, true, nullptr, false, 0, &code);
    ASSERT_TRUE(r) << code;
    expect_same(mixed, read_all(*r));

    uint64_t start = 0, end = 0;
    EXPECT_EQ(0, r->GetTimeRange(start, end));
    EXPECT_EQ(start, video.front().time());
    uint64_t lastKey = 0;
    int keys = 0;
    for (const Frame& f : video)
        if (f.type() == 'I') {
            lastKey = f.time();
            ++keys;
        }
    // The range ends at the last key frame, not at the last frame written.
    EXPECT_EQ(end, lastKey);
    EXPECT_EQ(keys, r->GetKeyFrameCount());
    EXPECT_EQ(c.backup, r->HasBackupBlock());
    if (c.backup) {
        EXPECT_EQ(0, std::memcmp(r->BackupBlock().bytes, "BackInfo", 8));
        // The writer stamps fields in the first 128 bytes, such as the magic and the start time at
        // 112. The other 384 bytes must be the caller's own.
        EXPECT_EQ(0, std::memcmp(r->BackupBlock().bytes + 128, backup.bytes + 128, 384));
        EXPECT_EQ(start, load_le64(r->BackupBlock().bytes + 112));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, PrivateRoundTrip,
    ::testing::Values(RoundTripCase{"h264_aac_plain", Media::h264, Media::aac, nullptr, false},
                      RoundTripCase{"h264_aac_backup", Media::h264, Media::aac, nullptr, true},
                      RoundTripCase{"h265_g711_password", Media::h265, Media::g711a, "s3cret", false},
                      RoundTripCase{"h264_g726_password_backup", Media::h264, Media::g726, "pa55", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateRecord, PasswordDecidesWhetherAProtectedFileOpens)
{
    const auto frames = synthetic("IPPAPIPA");
    const std::string file = path("p.jtr");
    write(file, frames, "right");
    CWZPrivateRecordFile r;
    // A missing and an empty password both give -4, while a wrong one gives -7, the code a damaged
    // index also gets. The same object is opened again after each refusal, so a failed Open must
    // leave it usable.
    EXPECT_EQ(-4, r.Open(file.c_str(), true, nullptr, true, nullptr, false, 0));
    EXPECT_EQ(-4, r.Open(file.c_str(), true, "", true, nullptr, false, 0));
    EXPECT_EQ(-7, r.Open(file.c_str(), true, "wrong", true, nullptr, false, 0));
    ASSERT_EQ(0, r.Open(file.c_str(), true, "right", true, nullptr, false, 0));
    expect_same(frames, read_all(r));
}

TEST_F(PrivateRecord, PasswordInHeadIsCheckedBeforeAnyFrame)
{
    const auto frames = synthetic("IPPA");
    const std::string file = path("plur.jtr");
    write(file, frames, "camera1", nullptr, true);
    const auto bytes = read_file(file);
    // With the password in the head the file starts with another magic and holds a 16-byte encoded
    // field at offset 24. A wrong password is found by that field and gives -4, unlike the -7 of a
    // protected file without it.
    ASSERT_EQ(0, std::memcmp(bytes.data(), "PLURFile", 8));
    const auto field = jtrec::encode_password_field("camera1");
    ASSERT_TRUE(field);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 24, field->data(), 16));
    CWZPrivateRecordFile r;
    EXPECT_EQ(-4, r.Open(file.c_str(), true, "camera2", true, nullptr, false, 0));
    EXPECT_EQ(-4, r.Open(file.c_str(), true, "", true, nullptr, false, 0));
    ASSERT_EQ(0, r.Open(file.c_str(), true, "camera1", true, nullptr, false, 0));
    expect_same(frames, read_all(r));
}

TEST_F(PrivateRecord, ProtectionMatchesAnIndependentImplementation)
{
    const auto video = cut_frames(Media::h264);
    const auto audio = cut_frames(Media::g711a);
    ASSERT_FALSE(video.empty());
    auto frames = interleave(video, audio);
    // Adds a V frame, so that this type too goes through both implementations.
    frames.push_back(synthetic("V", video.back().time() + 1000)[0]);
    const backupspecialinfo_t backup = sample_backup();
    const std::string plain = path("plain.jtr"), prot = path("prot.jtr"), again = path("again.jtr");
    write(plain, frames, nullptr, &backup);
    write(prot, frames, "Secret-Pass", &backup);
    const auto bytes = read_file(prot);
    ASSERT_GT(bytes.size(), 56u);
    std::string salt;
    char hex[3];
    // The 16 bytes at offset 24 differ between files, so the script is given those of the file
    // just written. Without the same salt the two outputs could not match. They are passed as 32
    // hex digits.
    for (int i = 24; i < 40; ++i) {
        snprintf(hex, sizeof hex, "%02x", bytes[i]);
        salt += hex;
    }
    int status = -1;
    const std::string out = run(std::string(JT_PYTHON3) + " " + JT_RECORD_SCRIPTS + "/record_protect.py protect '" +
                                    plain + "' Secret-Pass " + salt + " '" + again + "' 2>&1",
                                &status);
    ASSERT_EQ(0, status) << out;
    const auto expected = read_file(again);
    // Both files start from the same frames and backup block, so they must agree in full. Going
    // byte by byte after the size check lets a failure name the first place where they part.
    ASSERT_EQ(expected.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(expected[i], bytes[i]) << "first difference at byte " << i;
}

// The fast checksum paths against a bit-at-a-time CRC-32 over lengths and offsets on both sides
// of their block sizes, chained from arbitrary start values.
TEST(RecordChecksum, MatchesBitwiseCrcForAnyLengthAndStart)
{
    // Nothing is inverted before or after, so results can be chained: the return value of one
    // piece is the start value of the next. 0u - (crc & 1u) is all ones or zero, which applies the
    // reflected CRC-32 polynomial only when the low bit is set.
    auto bitwise = [](uint32_t crc, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return crc;
    };
    std::vector<uint8_t> data(5000);
    // A fixed seed gives the same bytes on every run. The byte is taken from bit 16 up because the
    // low bits of such a generator repeat quickly.
    uint32_t seed = 12345;
    for (auto& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // The lengths sit just below, on and just above 16, 64, 80 and 128, where a block loop hands
    // over to its remainder. Offsets 1 and 7 make the start unaligned.
    for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 255, 256, 1000, 4096, 4999}) {
        for (size_t off : {0, 1, 7}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                // Drops only length 4999 at offset 7, which would run past the 5000 bytes.
                if (off + len > data.size())
                    continue;
                EXPECT_EQ(bitwise(start, data.data() + off, len), jtrec::crc32_update(start, data.data() + off, len))
                    << "length " << len << " offset " << off << " start " << start;
            }
        }
    }
}

TEST_F(PrivateRecord, ChecksumAndCipherSpans)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    // This is not the familiar CRC-32 of "abc", because the usual inversion of start value and
    // result is left out.
    EXPECT_EQ(0xCA6598D0u, jtrec::crc32_update(0, abc, 3));
    EXPECT_EQ(0x98D0, static_cast<uint16_t>(jtrec::crc32_update(0, abc, 3)));

    // A 1,000-byte I frame: only its first 256 payload bytes are enciphered, 11 bytes are added.
    std::vector<uint8_t> payload(1000, 0x5A);
    std::vector<Frame> frames = {make_frame('I', 2, 5000000, payload, 1)};
    std::vector<uint8_t> audio(20);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<uint8_t>(i + 1);
    frames.push_back(make_frame('A', 1, 5000100, audio, 2));
    const std::string file = path("spans.jtr");
    write(file, frames, "pw");
    const auto bytes = read_file(file);
    const uint8_t* f = bytes.data() + 56;
    EXPECT_EQ(0, std::memcmp(f, "WZFe", 4));
    // The length field in the header counts the added bytes: 1000 + 11.
    EXPECT_EQ(1011u, load_le32(f + 12));
    EXPECT_NE(0, std::memcmp(f + 40, payload.data(), 256));
    EXPECT_EQ(0, std::memcmp(f + 40 + 256, payload.data() + 256, 744));
    // The added bytes follow the payload directly. They begin with their own tag and their length
    // 11 in little-endian order, then a 1; the last two are not compared here.
    EXPECT_EQ(0, std::memcmp(f + 40 + 1000, "WZFt\x0b\0\0\0\x01", 9));
    const uint8_t* a = f + 40 + 1016;  // 1011 padded to 1016
    EXPECT_EQ(0, std::memcmp(a, "WZFe", 4));
    // Audio keeps its first 4 bytes readable and has the next 16 enciphered, which uses up the 20
    // bytes given.
    EXPECT_EQ(0, std::memcmp(a + 40, audio.data(), 4));
    EXPECT_NE(0, std::memcmp(a + 44, audio.data() + 4, 16));
}

TEST_F(PrivateRecord, FramesTheCipherCannotTakeAreRefused)
{
    CWZPrivateRecordFile w;
    ASSERT_EQ(0, w.Open(path("short.jtr").c_str(), false, "pw", true, nullptr, false, 0));
    // Ten payload bytes are too few once a password is set. Without one, a 13-byte payload is
    // stored, as WriterLayoutEdges shows.
    auto tiny = make_frame('I', 2, 1000, std::vector<uint8_t>(10, 1));
    int size = static_cast<int>(tiny.bytes.size());
    EXPECT_EQ(-8, w.WriteFrame(tiny.bytes.data(), size, nullptr));
    // The payload is long enough this time, so the time of zero alone is the reason for -8.
    // Neither refusal spoils the file, and Close still returns 0.
    auto zeroTime = make_frame('I', 2, 0, std::vector<uint8_t>(64, 1));
    size = static_cast<int>(zeroTime.bytes.size());
    EXPECT_EQ(-8, w.WriteFrame(zeroTime.bytes.data(), size, nullptr));
    EXPECT_EQ(0, w.Close());
}

TEST_F(PrivateRecord, TamperedIndexOrPayloadIsDetected)
{
    const auto frames = synthetic("IPPPIPPA");
    const std::string file = path("t.jtr");
    const Written w = write(file, frames, "pw");
    auto bytes = read_file(file);
    const uint64_t indexOffset = load_le64(bytes.data() + 16);

    auto badIndex = bytes;
    // The index has a 16-byte head and its first item begins with the time. One changed bit there
    // is enough for Open to fail before any frame is read.
    badIndex[indexOffset + 16 + 3] ^= 0x01;  // a time byte of the first item
    write_file(path("idx.jtr"), badIndex);
    CWZPrivateRecordFile r;
    EXPECT_EQ(-7, r.Open(path("idx.jtr").c_str(), true, "pw", true, nullptr, false, 0));

    auto badP = bytes;
    // Skips the 40-byte header to hit the payload, so the index stays intact and Open succeeds.
    // The damage shows only when the frame is read.
    badP[w.offset[1] + 40 + 10] ^= 0x40;  // payload of the first P frame
    write_file(path("p.jtr"), badP);
    ASSERT_EQ(0, r.Open(path("p.jtr").c_str(), true, "pw", true, nullptr, false, 0));
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    std::vector<int> codes;
    // Reading goes on after an error, since each call moves to the next frame even when it fails.
    for (size_t i = 0; i < frames.size(); ++i) {
        int size = static_cast<int>(buf.size());
        codes.push_back(r.ReadFrame(buf.data(), size));
    }
    EXPECT_EQ((std::vector<int>{0, -9, -9, -9, 0, 0, 0, 0}), codes);
}

// A file cut at any byte opens as far as its frames are whole.
struct CutCase {
    const char* name;
    const char* password;
    bool backup;
};

class PrivateCut : public PrivateRecord, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PrivateCut, OpensAsFarAsItsFramesAreWhole)
{
    const CutCase& c = GetParam();
    const auto frames = synthetic("IPPVPAIPPVPPAIPP");
    const backupspecialinfo_t backup = sample_backup();
    const std::string file = path("full.jtr");
    const Written w = write(file, frames, c.password, c.backup ? &backup : nullptr);
    const auto bytes = read_file(file);
    const uint64_t indexOffset = load_le64(bytes.data() + 16);
    // The index must start right where the last frame ends. This also confirms the offsets worked
    // out by write(), on which the cuts below rest.
    ASSERT_EQ(indexOffset, w.end.back());

    struct Cut {
        const char* where;
        uint64_t at;
    };
    // The cuts go through the file from front to back. The 32-bit value at index offset + 12 is
    // the length of the items behind the 16-byte index head, so adding both gives the end of the
    // index.
    std::vector<Cut> cuts = {
        {"inside the head", 20},
        {"inside the media info", 48},
        {"inside the first frame head", 56 + 20},
        {"inside the first payload", w.offset[0] + 100},
        {"at a frame boundary", w.end[4]},
        {"inside a middle frame", w.offset[7] + 45},
        {"inside the last frame", w.end.back() - 3},
        {"inside the index head", indexOffset + 9},
        {"inside the index items", indexOffset + 16 + 20},
        {"behind the index", indexOffset + 16 + load_le32(bytes.data() + indexOffset + 12)},
    };
    // The 512-byte backup block follows the index, so 300 bytes further on is well inside it.
    if (c.backup)
        cuts.push_back({"inside the backup block", indexOffset + 16 + load_le32(bytes.data() + indexOffset + 12) + 300});
    // Only a protected file has a tail, and it is the last thing in the file.
    if (c.password)
        cuts.push_back({"inside the tail", bytes.size() - 5});
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.where);
        ASSERT_LE(cut.at, bytes.size());
        const std::string cutFile = path("cut.jtr");
        write_file(cutFile, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut.at));
        // Counts the frames that end at or before the cut, which is what the reader has to deliver
        // without a complete index.
        size_t whole = 0;
        while (whole < w.end.size() && w.end[whole] <= cut.at)
            ++whole;
        // The last frame may lack only its padding and still be whole.
        if (whole < w.frames.size() && w.offset[whole] + 40 + w.frames[whole].len() + (c.password ? 11 : 0) <= cut.at)
            ++whole;
        CWZPrivateRecordFile r;
        const int rc = r.Open(cutFile.c_str(), true, c.password, true, nullptr, false, 0);
        // The first four cuts leave no whole frame, and then Open itself fails instead of giving
        // an empty recording.
        if (whole == 0) {
            EXPECT_EQ(-1, rc);
            continue;
        }
        ASSERT_EQ(0, rc);
        int last = 0;
        expect_same(std::vector<Frame>(w.frames.begin(), w.frames.begin() + whole), read_all(r, &last));
        // Reading stops with the plain end code -1 and not with an error for the partial frame
        // behind it. The cut three bytes before the end of the last frame shows both sides:
        // unprotected, its 340 bytes are padded to 344 and 341 remain, so it counts; protected, it
        // needs 351 and only 349 remain.
        EXPECT_EQ(-1, last);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PrivateCut,
                         ::testing::Values(CutCase{"plain", nullptr, false}, CutCase{"plain_backup", nullptr, true},
                                           CutCase{"protected", "pw", false},
                                           CutCase{"protected_backup", "pw", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SeekCase {
    const char* name;
    const char* password;
    std::vector<uint32_t> numbers;  // frame numbers delivered after the seek, first few
};

class PrivateSeek : public PrivateRecord, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(PrivateSeek, SeekIntoAVFrameSpanDeliversItsKeyFrameFirst)
{
    const SeekCase& c = GetParam();
    // 0 I, 1 P, 2 P, 3 V, 4 P, 5 I, 6 P
    const auto frames = synthetic("IPPVPIP");
    write(path("s.jtr"), frames, c.password);
    CWZPrivateRecordFile r;
    ASSERT_EQ(0, r.Open(path("s.jtr").c_str(), true, c.password, true, nullptr, false, 0));
    ASSERT_EQ(3, r.GetKeyFrameCount());
    ASSERT_EQ(0, r.SeekByTime(frames[4].time()));
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    std::vector<uint32_t> got;
    std::vector<uint8_t> flags;
    for (size_t i = 0; i < c.numbers.size(); ++i) {
        int size = static_cast<int>(buf.size());
        ASSERT_EQ(0, r.ReadFrame(buf.data(), size));
        got.push_back(load_le32(buf.data() + 8));
        flags.push_back(buf[7]);
    }
    EXPECT_EQ(c.numbers, got);
    EXPECT_EQ(1, flags[0] & 1) << "the key frame handed in front is decode-only";
    EXPECT_EQ(0, flags[1] & 1);

    // Index 2 is the last of the three key frames, frame 5. A seek by index does not accept it,
    // while the seek by time at the end of this test does reach it.
    EXPECT_EQ(-1, r.SeekByKeyFrameIndex(2));
    ASSERT_EQ(0, r.SeekByKeyFrameIndex(1));
    int size = static_cast<int>(buf.size());
    ASSERT_EQ(0, r.ReadFrame(buf.data(), size));
    EXPECT_EQ(0u, load_le32(buf.data() + 8)) << "index item 1 is the V frame: its I frame first";
    EXPECT_EQ(1, buf[7] & 1);
    ASSERT_EQ(0, r.SeekByTime(frames[6].time()));
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, r.ReadFrame(buf.data(), size));
    EXPECT_EQ(5u, load_le32(buf.data() + 8));
    EXPECT_EQ(0, buf[7] & 1);
}

INSTANTIATE_TEST_SUITE_P(Files, PrivateSeek,
                         ::testing::Values(SeekCase{"plain", nullptr, {0, 3, 4}},
                                           SeekCase{"protected", "pw", {0, 2, 3, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateRecord, LeadingReferenceFrameIsMarkedAndNotCountedInTheRange)
{
    const auto frames = synthetic("IVPPIP");
    write(path("lead.jtr"), frames, nullptr);
    CWZPrivateRecordFile r;
    ASSERT_EQ(0, r.Open(path("lead.jtr").c_str(), true, nullptr, true, nullptr, false, 0));
    uint64_t start = 0, end = 0;
    r.GetTimeRange(start, end);
    EXPECT_EQ(frames[1].time(), start);
    EXPECT_EQ(frames[4].time(), end);
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    int size = static_cast<int>(buf.size());
    ASSERT_EQ(0, r.ReadFrame(buf.data(), size));
    EXPECT_EQ(1, buf[7] & 1);
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, r.ReadFrame(buf.data(), size));
    EXPECT_EQ(0, buf[7] & 1);
}

TEST_F(PrivateRecord, WriterLayoutEdges)
{
    // No frame: 56 bytes, state "Data", and nothing a reader can open.
    const std::string empty = path("empty.jtr");
    // Neither P nor A can start a recording, so both frames are dropped and only the head and
    // media info are written. The state stays "Data"; a file closed with frames in it says "Full".
    write(empty, synthetic("PA"), nullptr);
    const auto e = read_file(empty);
    ASSERT_EQ(56u, e.size());
    EXPECT_EQ(0, std::memcmp(e.data() + 12, "Data", 4));
    CWZPrivateRecordFile r;
    EXPECT_EQ(-1, r.Open(empty.c_str(), true, nullptr, true, nullptr, false, 0));

    // A 13-byte payload is stored as 40 + 16 bytes.
    CWZPrivateRecordFile w;
    ASSERT_EQ(0, w.Open(path("pad.jtr").c_str(), false, nullptr, true, nullptr, false, 0));
    auto f = make_frame('I', 2, 1000, std::vector<uint8_t>(13, 9));
    int size = static_cast<int>(f.bytes.size());
    ASSERT_EQ(0, w.WriteFrame(f.bytes.data(), size, nullptr));
    // The caller gets back the stored size: 40 + 13 = 53, rounded up to a multiple of 8. The index
    // then starts at 56 + 56 = 112.
    EXPECT_EQ(56, size);
    ASSERT_EQ(0, w.Close());
    const auto bytes = read_file(path("pad.jtr"));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 12, "Full", 4));
    EXPECT_EQ(56u + 56u, load_le64(bytes.data() + 16));
}

TEST_F(PrivateRecord, FailedWriteIsReportedAndNeverClosedAsGood)
{
    CWZPrivateRecordFile w;
    ASSERT_EQ(0, w.Open("/dev/full", false, nullptr, true, nullptr, false, 0));
    auto f = make_frame('I', 2, 1000, std::vector<uint8_t>(100, 9));
    int size = static_cast<int>(f.bytes.size());
    EXPECT_EQ(0, w.WriteFrame(f.bytes.data(), size, nullptr));  // still in the stream buffer
    // The 100 bytes reach the device only when Close flushes them, so Close is the last chance to
    // report the loss.
    EXPECT_EQ(-1, w.Close());
    // Two MiB do not fit in the stream buffer, so this time WriteFrame meets the error itself.
    // Close must still return -1 afterwards.
    auto big = make_frame('I', 2, 1000, std::vector<uint8_t>(2 << 20, 9));
    ASSERT_EQ(0, w.Open("/dev/full", false, nullptr, true, nullptr, false, 0));
    size = static_cast<int>(big.bytes.size());
    EXPECT_EQ(-1, w.WriteFrame(big.bytes.data(), size, nullptr));
    EXPECT_EQ(-1, w.Close());
}

TEST_F(PrivateRecord, BareStreamOpensOnlyWhenPlain)
{
    auto frames = synthetic("IPPIP");
    std::vector<uint8_t> bare;
    for (const Frame& f : frames) {
        bare.insert(bare.end(), f.bytes.begin(), f.bytes.end());
        // Every frame in the stream must start on a multiple of 8, so the gap is filled with
        // zeros. The first frame of 340 bytes is followed by the next at 344.
        bare.resize(jtrec::round_up8(bare.size()));
    }
    write_file(path("bare.h264"), bare);
    CWZPrivateRecordFile r;
    ASSERT_EQ(0, r.Open(path("bare.h264").c_str(), true, nullptr, true, nullptr, false, 0));
    expect_same(frames, read_all(r));
    EXPECT_EQ(2, r.GetKeyFrameCount());
    // Turns the first frame tag into the one used for enciphered frames. A stream without a head
    // cannot be opened then, even though the frames are otherwise unchanged.
    bare[3] = 'e';
    write_file(path("bare2.h264"), bare);
    EXPECT_EQ(-1, r.Open(path("bare2.h264").c_str(), true, nullptr, true, nullptr, false, 0));
}

TEST_F(PrivateRecord, ContainerSegmentsOpenByNumber)
{
    const auto a = synthetic("IPP", 1000000), b = synthetic("IPPP", 9000000);
    write(path("a.jtr"), a, nullptr);
    write(path("b.jtr"), b, nullptr);
    const auto fa = read_file(path("a.jtr")), fb = read_file(path("b.jtr"));
    // 12 bytes of head, 4 more and two 24-byte entries make 64 bytes, so the first segment starts
    // at 64.
    std::vector<uint8_t> comv(12 + 4 + 48, 0);
    std::memcpy(comv.data(), "COMV", 4);
    wznet::store_le16(comv.data() + 4, 2);
    wznet::store_le16(comv.data() + 8, 4);
    const uint64_t offA = comv.size(), offB = offA + fa.size();
    for (int i = 0; i < 2; ++i) {
        // The pointer goes into the vector, so the segments may be appended only after both
        // entries are filled.
        uint8_t* e = comv.data() + 16 + 24 * i;
        wznet::store_le32(e, 24);
        std::memcpy(e + 4, "LIST", 4);
        wznet::store_le32(e + 12, static_cast<uint32_t>(i == 0 ? fa.size() : fb.size()));
        // The offset counts from the start of the container. Each segment is copied in unchanged,
        // and the index offset in its head still counts from the start of that segment.
        wznet::store_le64(e + 16, i == 0 ? offA : offB);
    }
    comv.insert(comv.end(), fa.begin(), fa.end());
    comv.insert(comv.end(), fb.begin(), fb.end());
    write_file(path("c.comv"), comv);
    CWZPrivateRecordFile r;
    // Segment 1 is opened first, so a reader that ignored the number and took the first segment
    // would fail here. Numbers start at 0, and 2 is past the end.
    ASSERT_EQ(0, r.Open(path("c.comv").c_str(), true, nullptr, true, nullptr, false, 1));
    expect_same(b, read_all(r));
    ASSERT_EQ(0, r.Open(path("c.comv").c_str(), true, nullptr, true, nullptr, false, 0));
    expect_same(a, read_all(r));
    EXPECT_EQ(-1, r.Open(path("c.comv").c_str(), true, nullptr, true, nullptr, false, 2));
}

TEST(RecordFileChoice, ThreeCharactersAfterTheLastDot)
{
    EXPECT_EQ(nullptr, CreateRecordFile("nodot"));
    EXPECT_NE(nullptr, dynamic_cast<CWZPrivateRecordFile*>(CreateRecordFile("clip.AVI").get()));
    // Only the part after the last dot matters, and "bak" is an ending that falls to the private
    // format as well.
    EXPECT_NE(nullptr, dynamic_cast<CWZPrivateRecordFile*>(CreateRecordFile("clip.avi.bak").get()));
    EXPECT_NE(nullptr, dynamic_cast<CWZPrivateRecordFile*>(CreateRecordFile("clip.jtr").get()));
    // The cast also gives null when no object was made, so this shows only that four characters do
    // not lead to the private class.
    EXPECT_EQ(nullptr, dynamic_cast<CWZPrivateRecordFile*>(CreateRecordFile("clip.avix").get()));
}

// Makes the inherited CrossDay callable from the test.
class DayProbe : public CWZPrivateRecordFile {
public:
    bool Cross(uint64_t t) { return CrossDay(t); }
};

TEST(RecordCrossDay, EveryFifthCallComparesUtcDays)
{
    DayProbe p;
    const uint64_t day = 86400ull * 1000000;
    const uint64_t t0 = 20000 * day + 3600ull * 1000000;
    // The first four calls return false without looking at the time. Had one of them stored its
    // day, five days ahead, the fifth call with t0 would have seen a change.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(p.Cross(t0 + day * 5));
    EXPECT_FALSE(p.Cross(t0));  // first check stores the day
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(p.Cross(t0 + day));
    // The fifth call after the stored one compares day 20001 with day 20000 and reports the
    // change.
    EXPECT_TRUE(p.Cross(t0 + day));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(p.Cross(t0 + day));
    // The new day was stored along with the report, so the next comparison finds the same day and
    // a crossing is reported once.
    EXPECT_FALSE(p.Cross(t0 + day + 1000));
}

TEST(RecordBackupBlock, WriterStampsMagicAndSize)
{
    backupspecialinfo_t b;
    // A filler that the writer would not produce by itself shows which bytes it stamps: magic,
    // size and start time are replaced, while byte 16 stays 0xEE.
    std::memset(b.bytes, 0xEE, sizeof b.bytes);
    const std::string dir = temp_dir();
    const std::string file = dir + "/b.jtr";
    {
        CWZPrivateRecordFile w;
        ASSERT_EQ(0, w.Open(file.c_str(), false, nullptr, true, &b, false, 0));
        auto f = make_frame('I', 2, 7000000, std::vector<uint8_t>(50, 1));
        int size = static_cast<int>(f.bytes.size());
        ASSERT_EQ(0, w.WriteFrame(f.bytes.data(), size, nullptr));
        ASSERT_EQ(0, w.Close());
    }
    const auto bytes = read_file(file);
    // Without a password nothing follows the backup block, so it is the last 512 bytes of the
    // file.
    const uint8_t* block = bytes.data() + bytes.size() - 512;
    EXPECT_EQ(0, std::memcmp(block, "BackInfo", 8));
    EXPECT_EQ(512u, load_le32(block + 8));
    EXPECT_EQ(7000000u, load_le64(block + 112));
    EXPECT_EQ(0xEE, block[16]);
    run("rm -rf '" + dir + "'");
}

}  // namespace
