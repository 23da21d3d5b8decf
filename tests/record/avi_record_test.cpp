/*
 * Puts clips through the AVI record writer and reader and checks them from three sides: the frames
 * read back, the chunks as parse_avi walks them, and the streams or packets ffprobe reports.
 * Frames carry a 40-byte head before the payload, and most expectations are offsets into that head
 * or into the written file. Tests on the AviRecord fixture write or generate a clip in a temporary
 * directory, finish it, and then reopen it for reading. Foreign, unfinished and junk files cover
 * the way through FFmpeg, the repair and the error codes.
 */
#include "BaseRecordFile.h"
#include "JTAVIRecordFile.h"
#include "avilib.h"
#include "test_media.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

using namespace rectest;
using wznet::load_le16;
using wznet::load_le32;
using wznet::load_le64;

namespace {

// The system's chunk list, parsed independently of avilib.
struct Chunk {
    std::string id;
    uint64_t offset;  // of the chunk header
    uint32_t size;
    // Lies outside the range that size counts, so it must be skipped separately when walking to
    // the next chunk.
    std::vector<uint8_t> head;  // the 40 bytes behind the data
};

struct ParsedAvi {
    uint32_t avihFlags = 0;
    uint32_t totalFrames = 0;
    std::vector<Chunk> chunks;
    // Raw 16-byte index entries: chunk id, flags, offset and size, 4 bytes each.
    std::vector<std::vector<uint8_t>> idx1;
    // One time per video frame in microseconds, taken from the JUNK chunk; audio has no entry
    // here.
    std::vector<uint64_t> times;
};

// Works at fixed offsets and so fits just the layout the system's writer produces, not AVI files
// from other tools. The header checks are EXPECTs: a mismatch is reported and the walk still goes
// on.
ParsedAvi parse_avi(const std::vector<uint8_t>& f)
{
    ParsedAvi p;
    EXPECT_GE(f.size(), 2048u);
    EXPECT_EQ(0, std::memcmp(f.data(), "RIFF", 4));
    // A RIFF size leaves out its own 8-byte header, hence the file length less 8.
    EXPECT_EQ(f.size() - 8, load_le32(f.data() + 4));
    EXPECT_EQ(0, std::memcmp(f.data() + 8, "AVI ", 4));
    EXPECT_EQ(0, std::memcmp(f.data() + 24, "avih", 4));
    // The avih data begins at 32, behind the id and size at 24; the flags are 12 bytes into it and
    // the frame count 16.
    p.avihFlags = load_le32(f.data() + 44);
    p.totalFrames = load_le32(f.data() + 48);
    // The header area is padded to a fixed length: LIST at 2036, its size at 2040, its type at
    // 2044, so the first chunk starts at 2048.
    EXPECT_EQ(0, std::memcmp(f.data() + 2036, "LIST", 4));
    EXPECT_EQ(0, std::memcmp(f.data() + 2044, "movi", 4));
    size_t i = 2048;
    while (i + 8 <= f.size()) {
        const std::string id(reinterpret_cast<const char*>(f.data() + i), 4);
        const uint32_t size = load_le32(f.data() + i + 4);
        if (id == "idx1") {
            for (size_t k = 0; k < size / 16; ++k)
                p.idx1.emplace_back(f.begin() + i + 8 + 16 * k, f.begin() + i + 8 + 16 * k + 16);
            // No pad byte is needed, as whole 16-byte entries add up to an even size. The walk
            // goes on because the JUNK chunk with the times comes after the index.
            i += 8 + size;
            continue;
        }
        // 8-byte little-endian times; nothing behind this chunk is looked at.
        if (id == "JUNK") {
            for (size_t k = 0; k < size / 8; ++k)
                p.times.push_back(load_le64(f.data() + i + 8 + 8 * k));
            break;
        }
        // Bytes that follow the data without being counted in size: the 40-byte head, and 8 more
        // for audio.
        const size_t extra = id == "01wb" ? 48 : 40;
        Chunk c{id, i, size, std::vector<uint8_t>(f.begin() + i + 8 + size, f.begin() + i + 8 + size + 40)};
        p.chunks.push_back(c);
        // Padding to an even position depends on size and extra together. A video chunk of size
        // 373 has 373 + 40 = 413 bytes behind its header, so one pad byte follows and the next
        // chunk is 8 + 413 + 1 = 422 bytes on.
        i += 8 + size + extra + ((size + extra) & 1);
    }
    return p;
}

// Loads FFmpeg before a test and unloads it after, since Open refuses foreign files without it. A
// test that unloads it midway must load it again to keep the pair balanced.
class AviRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = temp_dir();
        ffmpeg_load::LoadDll(nullptr);
    }
    void TearDown() override
    {
        ffmpeg_load::UnLoadDll();
        run("rm -rf '" + dir + "'");
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    // Writes the frames; returns those the file holds (from the first key frame on).
    static std::vector<Frame> write(const std::string& file, const std::vector<Frame>& frames)
    {
        CWZAVIRecordFile w;
        EXPECT_EQ(0, w.Open(file.c_str(), false, nullptr, false, nullptr, false, 0));
        std::vector<Frame> kept;
        for (const Frame& f : frames) {
            // The writer gets a mutable copy, so the caller's frames stay usable as the reference
            // for later comparisons.
            std::vector<uint8_t> copy = f.bytes;
            int size = static_cast<int>(copy.size());
            const int rc = w.WriteFrame(copy.data(), size, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 2) << rc;
            if (!kept.empty() || f.type() == 'I')
                kept.push_back(f);
        }
        // Must come before any reading: the index flag in the header is still clear while the file
        // is being written.
        EXPECT_EQ(0, w.Close());
        return kept;
    }

    static std::vector<Frame> read_all(CBaseRecordFile& r) { return read_frames(r); }

    std::string dir;
};

// vcodec and acodec are the names ffprobe prints; tag is the audio format number stored at byte
// 304 of the file.
struct AviCase {
    const char* name;
    Media video;
    Media audio;
    const char* vcodec;
    const char* acodec;
    int tag;
};

class AviRoundTrip : public AviRecord, public ::testing::WithParamInterface<AviCase> {};

// The written frames must come back byte for byte through OpenRecordFile, and the same file must
// satisfy both the independent parser and ffprobe.
TEST_P(AviRoundTrip, SystemReaderGivesBackEveryFrameAndToolsReadTheHeaders)
{
    const AviCase& c = GetParam();
    const auto video = cut_frames(c.video);
    const auto audio = cut_frames(c.audio);
    if (video.empty() || audio.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    std::vector<Frame> frames = {audio[0], video[1]};  // dropped: before the first key frame
    // audio[0] is left out as it was sent too early and dropped. video[1] goes in a second time,
    // now at its proper place, so mixed is exactly what the file should hold.
    const auto mixed = interleave(video, std::vector<Frame>(audio.begin() + 1, audio.end()));
    frames.insert(frames.end(), mixed.begin(), mixed.end());
    const std::string file = path("clip.avi");
    const auto kept = write(file, frames);
    ASSERT_EQ(mixed.size(), kept.size());

    auto r = OpenRecordFile(file.c_str(), true, nullptr, false, nullptr, false, 0);
    ASSERT_TRUE(r);
    const auto got = read_all(*r);
    ASSERT_EQ(mixed.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(mixed[i].bytes, got[i].bytes) << "frame " << i;
    // The range is that of the video frames; audio times do not widen it.
    uint64_t start = 0, end = 0;
    EXPECT_EQ(0, r->GetTimeRange(start, end));
    EXPECT_EQ(video.front().time(), start);
    EXPECT_EQ(video.back().time(), end);

    // The chunk list as written: key frames "00db", others "00dc", audio "01wb", each with its head.
    const ParsedAvi p = parse_avi(read_file(file));
    // 0x10 is the standard avih flag for a file that has an index.
    EXPECT_EQ(0x10u, p.avihFlags & 0x10);
    EXPECT_EQ(video.size(), p.totalFrames);
    ASSERT_EQ(mixed.size(), p.chunks.size());
    ASSERT_EQ(mixed.size(), p.idx1.size());
    std::vector<uint64_t> times;
    for (size_t i = 0; i < mixed.size(); ++i) {
        const Frame& f = mixed[i];
        const Chunk& ch = p.chunks[i];
        const char* want = f.type() == 'A' ? "01wb" : f.type() == 'I' ? "00db" : "00dc";
        ASSERT_EQ(want, ch.id) << i;
        // Audio is stored without its 4-byte pack head. A video chunk counts 40 bytes more than
        // the payload, so a payload of 333 bytes gives 373.
        EXPECT_EQ(f.type() == 'A' ? f.len() - 4 : f.len() + 40, ch.size) << i;
        EXPECT_EQ(0, std::memcmp(ch.head.data(), f.bytes.data(), 12)) << i;
        EXPECT_EQ(0, std::memcmp(p.idx1[i].data(), want, 4));
        // In an index entry 0x10 marks a key frame; P frames and audio have 0.
        EXPECT_EQ(f.type() == 'I' ? 0x10u : 0u, load_le32(p.idx1[i].data() + 4));
        // Index offsets count from the start of the file to the chunk header, not from the movi
        // list.
        EXPECT_EQ(ch.offset, load_le32(p.idx1[i].data() + 8));
        if (f.type() != 'A')
            times.push_back(f.time());
    }
    EXPECT_EQ(times, p.times);

    // FFmpeg's view of the headers.
    auto kv = ffprobe_flat("-show_streams -show_format", file);
    EXPECT_EQ(c.vcodec, kv["streams.stream.0.codec_name"]);
    EXPECT_EQ("160", kv["streams.stream.0.width"]);
    EXPECT_EQ("120", kv["streams.stream.0.height"]);
    EXPECT_EQ("25/1", kv["streams.stream.0.r_frame_rate"]);
    EXPECT_EQ(std::to_string(video.size()), kv["streams.stream.0.nb_frames"]);
    // The tolerance is a little more than one frame, which lasts 0.04 s at 25 frames per second.
    EXPECT_NEAR(video.size() / 25.0, std::stod(kv["streams.stream.0.duration"]), 0.05);
    EXPECT_EQ(c.acodec, kv["streams.stream.1.codec_name"]);
    EXPECT_EQ("avi", kv["format.format_name"]);
    const auto bytes = read_file(file);
    EXPECT_EQ(c.tag, load_le16(bytes.data() + 304));
}

INSTANTIATE_TEST_SUITE_P(
    Media, AviRoundTrip,
    ::testing::Values(AviCase{"h264_g711", Media::h264, Media::g711a, "h264", "pcm_alaw", 6},
                      AviCase{"h265_aac", Media::h265, Media::aac, "hevc", "aac", 0xFF},
                      AviCase{"h264_g726", Media::h264, Media::g726, "h264", "adpcm_g726", 0x45}),
    [](const auto& info) { return std::string(info.param.name); });

// ffprobe serves as the reference: the reader must deliver the same packets in the same order,
// with frame heads it makes up itself.
TEST_F(AviRecord, ForeignFileIsReadThroughFFmpegLikeFfprobe)
{
    const std::string h264 = media_file(Media::h264), alaw = media_file(Media::g711a);
    ASSERT_FALSE(h264.empty());
    const std::string file = path("foreign.avi");
    int status = -1;
    // Both streams are copied, not encoded again, so the packets keep the bytes of the source
    // media.
    run("ffmpeg -nostdin -v error -y -r 25 -i '" + h264 + "' -f alaw -ar 8000 -ac 1 -i '" + alaw +
            "' -c:v copy -c:a copy -f avi '" + file + "' 2>&1",
        &status);
    ASSERT_EQ(0, status);

    // Without the libraries a foreign file must be refused; the same object must then open it once
    // they are back.
    ffmpeg_load::UnLoadDll();
    CWZAVIRecordFile r;
    EXPECT_EQ(-1, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0)) << "needs the FFmpeg flag";
    ffmpeg_load::LoadDll(nullptr);
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    EXPECT_TRUE(r.ReadsThroughFFmpeg());
    const auto got = read_all(r);

    // ffprobe's packets in file order, from the first video key packet on.
    auto kv = ffprobe_flat("-show_packets -show_data_hash MD5", file);
    struct Pkt {
        bool video;
        bool key;
        std::string md5;
        size_t size;
    };
    std::vector<Pkt> pkts;
    // The reader starts at the first video key frame, so packets ahead of it, audio included, are
    // left out of the expectation.
    bool keySeen = false;
    for (size_t i = 0;; ++i) {
        const std::string k = "packets.packet." + std::to_string(i) + ".";
        // Looks the key up with count, as operator[] would insert an empty entry; the first
        // missing index ends the list.
        if (!kv.count(k + "codec_type"))
            break;
        const bool video = kv[k + "codec_type"] == "video";
        const bool key = kv[k + "flags"].find('K') != std::string::npos;
        if (video && key)
            keySeen = true;
        if (!keySeen)
            continue;
        pkts.push_back({video, key, kv[k + "data_hash"], std::stoul(kv[k + "size"])});
    }
    ASSERT_EQ(pkts.size(), got.size());
    uint32_t videoNo = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const Frame& f = got[i];
        const Pkt& p = pkts[i];
        ASSERT_EQ(p.video, f.type() != 'A') << i;
        const size_t skip = p.video ? 0 : 4;  // the pack head of G.711 frames
        ASSERT_EQ(p.size + skip, f.len()) << i;
        if (p.video) {
            ++videoNo;
            EXPECT_EQ(p.key ? 'I' : 'P', f.type());
            EXPECT_EQ(2, f.bytes[5]);
            EXPECT_EQ(160, load_le16(f.bytes.data() + 32));
            // Times come from the running number of the video frame, starting at 1: the first is 1
            // * 1000 / 25 * 1000 = 40000 microseconds, the second 80000.
            EXPECT_EQ(uint64_t(videoNo) * 1000 / 25 * 1000, f.time());
        } else {
            EXPECT_EQ(1, f.bytes[5]);
            EXPECT_EQ(0, std::memcmp(f.bytes.data() + 40, "\x00\x01", 2));
        }
        // Hashes the payload alone, behind the 40-byte head and, for audio, the 4-byte pack head
        // that the packet in the file lacks.
        EXPECT_EQ(p.md5, "MD5:" + md5_hex(f.bytes.data() + 40 + skip, f.len() - skip)) << i;
    }
    // start is preset to 1 so that the 0 expected below proves GetTimeRange wrote it.
    uint64_t start = 1, end = 0;
    EXPECT_EQ(0, r.GetTimeRange(start, end));
    EXPECT_EQ(0u, start);
    EXPECT_NEAR(2000000.0, static_cast<double>(end), 100000.0);
}

struct ShortForeignCase {
    const char* name;
    const char* encoder;  // ffmpeg's arguments for the one frame
    bool dropIndex;       // cut idx1 off, so the chunk ends the file
};

class AviShortForeign : public AviRecord, public ::testing::WithParamInterface<ShortForeignCase> {};

// A foreign file whose only video chunk ends closer to the end of the file than a frame head:
// the head the system's layout would put there cannot be read, which must send the file to
// FFmpeg rather than read it as an empty file of ours.
TEST_P(AviShortForeign, FirstChunkNearTheEndIsReadThroughFFmpeg)
{
    const std::string file = path("one.avi");
    int status = -1;
    const std::string out = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 1 " +
                                    std::string(GetParam().encoder) + " -f avi '" + file + "' 2>&1",
                                &status);
    ASSERT_EQ(0, status) << out;
    std::vector<uint8_t> bytes = read_file(file);
    // The first video chunk, found by walking the RIFF lists.
    size_t movi = 0, chunk = 0;
    // Starts behind the 12 bytes of RIFF, size and form type, and steps over whole top-level
    // chunks; an odd size is followed by a pad byte.
    for (size_t i = 12; i + 12 <= bytes.size();) {
        const uint32_t size = load_le32(bytes.data() + i + 4);
        if (std::memcmp(bytes.data() + i, "LIST", 4) == 0 && std::memcmp(bytes.data() + i + 8, "movi", 4) == 0) {
            movi = i;
            // The first chunk lies behind LIST, the list size and the movi type, 4 bytes each.
            chunk = i + 12;
            break;
        }
        i += 8 + size + (size & 1);
    }
    ASSERT_NE(0u, chunk);
    // The first two characters of the id are the stream number, so the comparison starts at the
    // third.
    ASSERT_EQ(0, std::memcmp(bytes.data() + chunk + 2, "dc", 2));
    const uint32_t chunkSize = load_le32(bytes.data() + chunk + 4);
    size_t end = chunk + 8 + chunkSize + (chunkSize & 1);
    if (GetParam().dropIndex) {
        // Both enclosing sizes must shrink with the file, or RIFF and movi would claim bytes that
        // are gone. Each counts from behind its own 8-byte header to the new end.
        bytes.resize(end);
        wznet::store_le32(bytes.data() + 4, static_cast<uint32_t>(end - 8));
        wznet::store_le32(bytes.data() + movi + 4, static_cast<uint32_t>(end - movi - 8));
        write_file(file, bytes);
    }
    // An index with one entry takes 8 + 16 = 24 bytes, which leaves no room for a 40-byte head;
    // with the index cut off there is at most the pad byte.
    ASSERT_LT(bytes.size() - (chunk + 8 + chunkSize), 40u) << "the arrangement this test is about";

    avi_t* avi = AVI_open_input_file(file.c_str(), 1);
    ASSERT_NE(nullptr, avi) << AVI_strerror();
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // At the avilib level the unreadable head shows up as -8 instead of an end of file with no
    // frames.
    EXPECT_EQ(-8, AVI_read_data(avi, buf.data(), static_cast<long>(buf.size())));
    AVI_close(avi);

    CWZAVIRecordFile r;
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    EXPECT_TRUE(r.ReadsThroughFFmpeg());
    const auto got = read_all(r);
    auto kv = ffprobe_flat("-show_packets -show_data_hash MD5", file);
    ASSERT_EQ("video", kv["packets.packet.0.codec_type"]);
    ASSERT_EQ(0u, kv.count("packets.packet.1.codec_type"));
    ASSERT_EQ(1u, got.size());
    const Frame& f = got[0];
    EXPECT_EQ('I', f.type());
    EXPECT_EQ(std::stoul(kv["packets.packet.0.size"]), f.len());
    EXPECT_EQ(64, load_le16(f.bytes.data() + 32));
    EXPECT_EQ(48, load_le16(f.bytes.data() + 34));
    EXPECT_EQ(kv["packets.packet.0.data_hash"], "MD5:" + md5_hex(f.bytes.data() + 40, f.len()));
}

INSTANTIATE_TEST_SUITE_P(OneFrame, AviShortForeign,
                         ::testing::Values(ShortForeignCase{"mjpeg", "-c:v mjpeg", false},
                                           ShortForeignCase{"h264", "-c:v libx264 -pix_fmt yuv420p", false},
                                           ShortForeignCase{"mjpeg_without_index", "-c:v mjpeg", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frame n lies n * 40 ms after the first, so n = 3 has the time 1120000. XOR with n makes payloads
// of different frames differ, so a mix-up shows in the byte comparison.
Frame video_frame(uint8_t type, uint32_t n, uint16_t w = 160, uint16_t h = 120, size_t len = 333)
{
    std::vector<uint8_t> payload(len);
    for (size_t i = 0; i < len; ++i)
        payload[i] = static_cast<uint8_t>(i ^ n);
    Frame f = make_frame(type, 2, 1000000 + uint64_t(n) * 40000, payload, n);
    wznet::store_le16(f.bytes.data() + 32, w);
    wznet::store_le16(f.bytes.data() + 34, h);
    f.bytes[36] = 25;
    return f;
}

// The size changes at the second key frame, and the heads must keep the width and height of their
// own frame. The last payload is 40 bytes, just as long as a head.
TEST_F(AviRecord, ResolutionChangeStillReadsBackByteExact)
{
    std::vector<Frame> frames = {video_frame('I', 0), video_frame('P', 1), video_frame('I', 2, 320, 240),
                                 video_frame('P', 3, 320, 240, 40)};
    write(path("change.avi"), frames);
    CWZAVIRecordFile r;
    ASSERT_EQ(0, r.Open(path("change.avi").c_str(), true, nullptr, false, nullptr, false, 0));
    const auto got = read_all(r);
    ASSERT_EQ(frames.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(frames[i].bytes, got[i].bytes) << i;
}

// Chunks around the size of the reader's 1 MiB read window and chunks that straddle its end.
TEST_F(AviRecord, FramesOfAnySizeReadBackByteExact)
{
    const size_t window = 1 << 20;
    // With 8 bytes of chunk header and 40 counted beyond the payload, window - 48 ends exactly on
    // the window, 1048528 + 48 = 1048576, and window - 47 is one byte over. The two of 700000 fit
    // a window singly but not together.
    const size_t sizes[] = {333, window - 100, window - 48, window - 47, window + 1, 1, 700000, 700000, 5, 2000000};
    std::vector<Frame> frames;
    uint32_t n = 0;
    for (size_t len : sizes) {
        frames.push_back(video_frame(n % 3 == 0 ? 'I' : 'P', n, 160, 120, len));
        ++n;
        Frame a = make_frame('A', 1, 1000000 + uint64_t(n) * 40000, std::vector<uint8_t>(164, static_cast<uint8_t>(n)));
        // The pack length in the head must match the payload: audio with less data than it
        // announces is not written.
        wznet::store_le16(a.bytes.data() + 38, 164);
        frames.push_back(a);
    }
    write(path("sizes.avi"), frames);
    CWZAVIRecordFile r;
    ASSERT_EQ(0, r.Open(path("sizes.avi").c_str(), true, nullptr, false, nullptr, false, 0));
    const auto got = read_all(r);
    ASSERT_EQ(frames.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Audio is compared from the payload on, so its head may differ; video must match head
        // included.
        if (frames[i].type() == 'A')
            EXPECT_EQ(std::vector<uint8_t>(frames[i].bytes.begin() + 40, frames[i].bytes.end()),
                      std::vector<uint8_t>(got[i].bytes.begin() + 40, got[i].bytes.end())) << i;
        else
            EXPECT_EQ(frames[i].bytes, got[i].bytes) << i;
    }
}

// A V frame can be shown from the key frame before it without the P frames in between, so a seek
// into its span may skip those.
TEST_F(AviRecord, SeekByTimeLandsOnKeyFrames)
{
    // 0 I, 1 P, 2 V, 3 P, 4 I, 5 P
    std::vector<Frame> frames = {video_frame('I', 0), video_frame('P', 1), video_frame('V', 2),
                                 video_frame('P', 3), video_frame('I', 4), video_frame('P', 5)};
    write(path("seek.avi"), frames);
    CWZAVIRecordFile r;
    ASSERT_EQ(0, r.Open(path("seek.avi").c_str(), true, nullptr, false, nullptr, false, 0));
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // Reads one frame and returns its number from bytes 8 to 11. size is set to the buffer's
    // capacity again before each read, as the call takes it by variable.
    auto next = [&](uint8_t* flags = nullptr) {
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(0, r.ReadFrame(buf.data(), size));
        if (flags)
            *flags = buf[7];
        return load_le32(buf.data() + 8);
    };
    uint8_t flags = 0;
    ASSERT_EQ(0, r.SeekByTime(frames[3].time()));  // inside the V frame's span
    EXPECT_EQ(0u, next(&flags));
    // Bit 0 of byte 7 is set on the key frame that is delivered ahead of the V frame, and clear on
    // the V frame itself.
    EXPECT_EQ(1, flags & 1);
    EXPECT_EQ(2u, next(&flags));
    EXPECT_EQ(0, flags & 1);
    EXPECT_EQ(3u, next());
    ASSERT_EQ(0, r.SeekByTime(frames[5].time()));
    EXPECT_EQ(4u, next(&flags));
    EXPECT_EQ(0, flags & 1);
    ASSERT_EQ(0, r.SeekByTime(frames[1].time()));  // before the second frame: back to the first
    EXPECT_EQ(0u, next());
}

// The head announces a pack of 164 bytes while the payload has 100. The write call still passes,
// but the file must hold the video chunk alone, 333 + 40 = 373 bytes.
TEST_F(AviRecord, AudioShorterThanItsPackWritesNothing)
{
    std::vector<Frame> frames = {video_frame('I', 0)};
    Frame a = make_frame('A', 1, 1000100, std::vector<uint8_t>(100, 7));
    wznet::store_le16(a.bytes.data() + 38, 164);
    frames.push_back(a);
    write(path("short.avi"), frames);
    const ParsedAvi p = parse_avi(read_file(path("short.avi")));
    ASSERT_EQ(1u, p.chunks.size());
    EXPECT_EQ("00db", p.chunks[0].id);
    EXPECT_EQ(373u, p.chunks[0].size);
}

TEST_F(AviRecord, UnfinishedFileIsRepairedInPlace)
{
    const auto video = cut_frames(Media::h264);
    ASSERT_FALSE(video.empty());
    const std::string file = path("open.avi"), copy = path("copy.avi");
    {
        CWZAVIRecordFile w;
        ASSERT_EQ(0, w.Open(file.c_str(), false, nullptr, false, nullptr, false, 0));
        for (const Frame& f : video) {
            auto b = f.bytes;
            int size = static_cast<int>(b.size());
            ASSERT_GE(w.WriteFrame(b.data(), size, nullptr), 0);
        }
        // Taken while the writer is still open, so the frames already have to be in the file by
        // then; the index flag is not.
        write_file(copy, read_file(file));  // what a crash would leave
        ASSERT_EQ(0, w.Close());
    }
    EXPECT_EQ(0u, load_le32(read_file(copy).data() + 44) & 0x10);
    // Works on the copy by path; the flag set afterwards and the full read-back show that the
    // index was rebuilt from the frames.
    ASSERT_EQ(0, AVI_repair(copy.c_str()));
    EXPECT_EQ(0x10u, load_le32(read_file(copy).data() + 44) & 0x10);
    CWZAVIRecordFile r;
    ASSERT_EQ(0, r.Open(copy.c_str(), true, nullptr, false, nullptr, false, 0));
    const auto got = read_all(r);
    ASSERT_EQ(video.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(video[i].bytes, got[i].bytes) << i;
}

TEST_F(AviRecord, FailuresAreReported)
{
    CWZAVIRecordFile w;
    EXPECT_EQ(-1, w.Open((dir + "/missing/x.avi").c_str(), false, nullptr, false, nullptr, false, 0));
    // Linux lets /dev/full be opened but fails writes to it with no space left, so Open must
    // notice that its header did not get out.
    EXPECT_EQ(-1, w.Open("/dev/full", false, nullptr, false, nullptr, false, 0));
    // Long enough for a whole header but without RIFF; FFmpeg, which is loaded here, must not
    // accept it either.
    write_file(path("junk.avi"), std::vector<uint8_t>(4096, 'x'));
    EXPECT_EQ(-1, w.Open(path("junk.avi").c_str(), true, nullptr, false, nullptr, false, 0));
    // The error number is a global: one outside the table gets the general text.
    AVI_errno = 20;
    EXPECT_STREQ("avilib - Unkown Error", AVI_strerror());
    AVI_errno = 9;
    EXPECT_STREQ("avilib - Not an AVI file", AVI_strerror());
    // None of the opens above succeeded, so there are no key frames to count or seek to.
    EXPECT_EQ(0, w.GetKeyFrameCount());
    EXPECT_EQ(-1, w.SeekByKeyFrameIndex(0));
}

TEST(AviFormatTag, NamesTheCodecOfTheFrames)
{
    EXPECT_EQ(0x0006, jtrec::avi_audio_format_tag(1));
    EXPECT_EQ(0x0007, jtrec::avi_audio_format_tag(2));
    // The cast in the message prints the number; a uint8_t would be streamed as a character.
    for (uint8_t g726 : {4, 5, 6, 7, 36, 37, 38, 39})
        EXPECT_EQ(0x0045, jtrec::avi_audio_format_tag(g726)) << int(g726);
    EXPECT_EQ(0x00FF, jtrec::avi_audio_format_tag(10));
}

}  // namespace
