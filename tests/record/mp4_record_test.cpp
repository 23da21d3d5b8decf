/*
 * Writes MP4 clips through the record classes and checks that they come back byte for byte, with
 * the right time range, key frames and seek results. Frames are cut from media made by ffmpeg or
 * built by hand, written under a temporary directory and read back by a second object once the
 * writer has closed. Files muxed by ffmpeg itself take the other reading path and are compared
 * packet by packet with ffprobe. The last tests go below the record class, to the atoms, muxer and
 * demuxer, for 64-bit box forms, truncated files and failing writes.
 */
#include "JTMP4RecordFile.h"
#include "mp4_atoms.h"
#include "mp4_demuxer.h"
#include "test_media.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <sstream>

using namespace rectest;
using wznet::load_le32;

namespace {

// The system's devices send 4-byte start codes; 3-byte ones come back as 4-byte ones.
Frame long_start_codes(const Frame& f)
{
    if (f.type() == 'A')
        return f;
    std::vector<uint8_t> p(f.bytes.begin() + 40, f.bytes.end()), out;
    for (size_t i = 0; i < p.size(); ++i) {
        // The look back at p[i - 1] keeps a 4-byte code from growing to five bytes. 00 00 01 65
        // becomes 00 00 00 01 65, while in 00 00 00 01 the match at i = 1 is dropped because p[0]
        // is already zero.
        if (i + 3 <= p.size() && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (i == 0 || p[i - 1] != 0)) {
            out.push_back(0);
        }
        out.push_back(p[i]);
    }
    // The payload may have grown, so the frame is built anew rather than patched. make_frame is
    // not given the eight header bytes at 32, so they are carried over by hand; without them the
    // byte comparison of whole frames would fail.
    Frame g = make_frame(f.type(), f.bytes[5], f.time(), out, load_le32(f.bytes.data() + 8));
    std::memcpy(g.bytes.data() + 32, f.bytes.data() + 32, 8);
    return g;
}

std::vector<Frame> long_codes(const std::vector<Frame>& in)
{
    std::vector<Frame> out;
    for (const Frame& f : in)
        out.push_back(long_start_codes(f));
    return out;
}

class Mp4Record : public ::testing::Test {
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
    std::string path(const char* n) const { return dir + "/" + n; }
    static void write(const std::string& file, const std::vector<Frame>& frames)
    {
        auto w = CreateRecordFile(file.c_str());
        // A fatal assertion in this helper ends only the helper. The calling test runs on and then
        // fails at its own Open or comparison.
        ASSERT_NE(nullptr, dynamic_cast<CWZMP4RecordFile*>(w.get()));
        ASSERT_EQ(0, w->Open(file.c_str(), false, nullptr, false, nullptr, false, 0));
        for (const Frame& f : frames) {
            // WriteFrame takes a writable buffer and a size variable, so it gets a copy and the
            // caller's frames stay fit for comparison.
            auto b = f.bytes;
            int size = static_cast<int>(b.size());
            const int rc = w->WriteFrame(b.data(), size, nullptr);
            ASSERT_TRUE(rc == 0 || rc == 2) << rc;
        }
        ASSERT_EQ(0, w->Close());
    }
    std::string dir;
};

struct Case {
    const char* name;
    Media video;
    Media audio;  // h264 for none
};

class Mp4RecordRoundTrip : public Mp4Record, public ::testing::WithParamInterface<Case> {};

TEST_P(Mp4RecordRoundTrip, OwnFilesGiveBackTheFramesThatWentIn)
{
    const Case& c = GetParam();
    // Without this step a clip with 3-byte start codes would differ from what the reader returns,
    // although nothing was lost.
    const auto video = long_codes(cut_frames(c.video));
    const auto audio = c.audio == Media::h264 ? std::vector<Frame>{} : cut_frames(c.audio);
    if (video.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    const auto frames = interleave(video, audio);
    const std::string file = path("clip.mp4");
    write(file, frames);
    CWZMP4RecordFile r;
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    EXPECT_FALSE(r.ReadsThroughFFmpeg());
    const auto got = read_frames(r);
    ASSERT_EQ(frames.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(frames[i].bytes, got[i].bytes) << "frame " << i;
    // Only video counts for the range, and it ends at the last video frame, key frame or not. The
    // private format ends its range at the last key frame instead.
    uint64_t start = 0, end = 0;
    ASSERT_EQ(0, r.GetTimeRange(start, end));
    EXPECT_EQ(video.front().time(), start);
    EXPECT_EQ(video.back().time(), end);
    int keys = 0;
    for (const Frame& f : video)
        keys += f.type() == 'I';
    EXPECT_EQ(keys, r.GetKeyFrameCount());
}

INSTANTIATE_TEST_SUITE_P(Media, Mp4RecordRoundTrip,
                         ::testing::Values(Case{"h264_aac", Media::h264, Media::aac},
                                           Case{"h265_g711", Media::h265, Media::g711a},
                                           Case{"h264_only", Media::h264, Media::h264}),
                         [](const auto& info) { return std::string(info.param.name); });

Frame nal_frame(uint8_t type, uint32_t n)
{
    // 0x65 and 0x41 are the H.264 NAL header bytes of an IDR and a non-IDR slice, so a V frame
    // looks like a P frame in its payload. The filler starts at n + 1 and never reaches zero for
    // the small n used here, so it cannot form a second start code.
    std::vector<uint8_t> p = {0, 0, 0, 1, static_cast<uint8_t>(type == 'I' ? 0x65 : 0x41)};
    for (int i = 0; i < 50; ++i)
        p.push_back(static_cast<uint8_t>(i + n + 1));
    Frame f = make_frame(type, 2, 1000000 + uint64_t(n) * 40000, p, n);
    wznet::store_le16(f.bytes.data() + 32, 64);
    wznet::store_le16(f.bytes.data() + 34, 48);
    return f;
}

TEST_F(Mp4Record, SeekLandsOnKeyFramesAndTheirReference)
{
    // 0 I, 1 P, 2 V, 3 P, 4 I, 5 P
    std::vector<Frame> frames = {nal_frame('I', 0), nal_frame('P', 1), nal_frame('V', 2),
                                 nal_frame('P', 3), nal_frame('I', 4), nal_frame('P', 5)};
    write(path("seek.mp4"), frames);
    CWZMP4RecordFile r;
    ASSERT_EQ(0, r.Open(path("seek.mp4").c_str(), true, nullptr, false, nullptr, false, 0));
    ASSERT_EQ(3, r.GetKeyFrameCount());
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // ReadFrame takes the buffer's capacity in size, so it is set afresh for each call. The check
    // is an EXPECT because a fatal assertion cannot be used in a lambda that returns a value.
    auto next = [&](uint8_t* flags = nullptr) {
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(0, r.ReadFrame(buf.data(), size));
        if (flags)
            *flags = buf[7];
        return load_le32(buf.data() + 8);
    };
    uint8_t flags = 0;
    ASSERT_EQ(0, r.SeekByTime(frames[2].time()));
    EXPECT_EQ(0u, next(&flags));
    EXPECT_EQ(1, flags & 1);
    EXPECT_EQ(2u, next(&flags));
    EXPECT_EQ(0, flags & 1);
    EXPECT_EQ(3u, next());
    ASSERT_EQ(0, r.SeekByTime(frames[3].time()));
    EXPECT_EQ(4u, next(&flags));
    EXPECT_EQ(0, flags & 1);
    ASSERT_EQ(0, r.SeekByKeyFrameIndex(0));
    EXPECT_EQ(0u, next());
    // No key frame lies at or after frame 5, so the forward search finds nothing. Index 3 is one
    // past the last of three.
    EXPECT_EQ(-1, r.SeekByTime(frames[5].time()));
    EXPECT_EQ(-1, r.SeekByKeyFrameIndex(3));
}

struct Foreign {
    const char* name;
    const char* extra;
};

class Mp4RecordForeign : public Mp4Record, public ::testing::WithParamInterface<Foreign> {};

TEST_P(Mp4RecordForeign, FilesOfFfmpegAreReadLikeFfprobe)
{
    const std::string h264 = media_file(Media::h264), aac = media_file(Media::aac);
    const std::string file = path("ff.mp4");
    int status = -1;
    // With -c copy the packets are remuxed, not encoded again, so their hashes can be compared
    // later.
    run("ffmpeg -nostdin -v error -y -f h264 -r 25 -i '" + h264 + "' -i '" + aac + "' -c copy " + GetParam().extra +
            " '" + file + "' 2>&1",
        &status);
    ASSERT_EQ(0, status);
    mp4_demuxer d;
    EXPECT_EQ(-2, d.open(file.c_str())) << "no frame table: not the system's own file";
    CWZMP4RecordFile r;
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    EXPECT_TRUE(r.ReadsThroughFFmpeg());
    const auto got = read_frames(r);

    auto kv = ffprobe_flat("-show_packets -show_data_hash MD5", file);
    // Packets are numbered without gaps in the flat output, so the first missing number is the
    // count.
    size_t n = 0;
    while (kv.count("packets.packet." + std::to_string(n) + ".size"))
        ++n;
    ASSERT_EQ(n, got.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string k = "packets.packet." + std::to_string(i) + ".";
        const Frame& f = got[i];
        const bool video = kv[k + "codec_type"] == "video";
        ASSERT_EQ(video, f.type() != 'A') << i;
        std::vector<uint8_t> payload(f.bytes.begin() + 40, f.bytes.end());
        if (video) {
            EXPECT_EQ(kv[k + "flags"].find('K') != std::string::npos ? 'I' : 'P', f.type()) << i;
            // start codes back to the 4-byte lengths of the packet
            size_t at = 0;
            // A start code and a length field both take four bytes, so the swap works in place and
            // leaves the size as ffprobe reports it. A unit of 5 bytes at offset 0 puts next at 9,
            // and 9 - 0 - 4 gives the length 00 00 00 05.
            while (at + 4 <= payload.size()) {
                size_t next = at + 4;
                while (next + 4 <= payload.size() &&
                       !(payload[next] == 0 && payload[next + 1] == 0 && payload[next + 2] == 0 && payload[next + 3] == 1))
                    ++next;
                // The search gives up with up to three bytes unread; they belong to the last unit.
                if (next + 4 > payload.size())
                    next = payload.size();
                const uint32_t len = static_cast<uint32_t>(next - at - 4);
                payload[at] = static_cast<uint8_t>(len >> 24);
                payload[at + 1] = static_cast<uint8_t>(len >> 16);
                payload[at + 2] = static_cast<uint8_t>(len >> 8);
                payload[at + 3] = static_cast<uint8_t>(len);
                at = next;
            }
        } else {
            // An ADTS header of the stream's own profile (LC) and rate (16 kHz), mono.
            ASSERT_GE(payload.size(), 7u);
            EXPECT_EQ(0xFF, payload[0]);
            // 0x60 is 01 1000 00 in bits: profile 1 for LC, then rate index 8 for 16 kHz. The
            // channel count is split, its high bit in byte 2 and its low two bits at the top of
            // byte 3.
            EXPECT_EQ(0x60, payload[2] & 0xFC) << i;
            EXPECT_EQ(1, ((payload[2] & 1) << 2) | (payload[3] >> 6)) << i;
            payload.erase(payload.begin(), payload.begin() + 7);
        }
        ASSERT_EQ(std::stoul(kv[k + "size"]), payload.size()) << i;
        EXPECT_EQ(kv[k + "data_hash"], "MD5:" + md5_hex(payload.data(), payload.size())) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mp4RecordForeign,
                         ::testing::Values(Foreign{"plain", ""}, Foreign{"faststart", "-movflags +faststart"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mp4Record, LargeOffsetsUse64BitBoxes)
{
    mp4file f;
    ASSERT_EQ(0, f.open(path("boxes.bin").c_str(), false));
    atom_trak t(f, WZ_TRAK_VIDEO, 2, 90000, 64, 48, nullptr);
    t.update_samle_info(100, 10, 0, true);
    // 2^32 is the first offset that 32 bits cannot hold, and one such chunk turns the whole table
    // into co64. It then takes 8 + 4 + 4 + 2 * 8 = 32 bytes, with the second entry at byte 24.
    t.update_samle_info(4294967296ull, 10, 3600, false);
    t.build_chunks_write();
    atom_stco stco(f, t);
    stco.write();
    stco.update_size();
    EXPECT_STREQ("co64", stco.type());
    const auto& b = stco.own_bytes();
    ASSERT_EQ(32u, b.size());
    EXPECT_EQ(0, std::memcmp(b.data() + 4, "co64", 4));
    EXPECT_EQ(2u, mp4::be32(b.data() + 12));
    EXPECT_EQ(1u, mp4::be32(b.data() + 24));  // high word of 2^32
    EXPECT_EQ(0u, mp4::be32(b.data() + 28));

    atom_trak small(f, WZ_TRAK_VIDEO, 2, 90000, 64, 48, nullptr);
    // This sample starts at 4294967290 and ends beyond 2^32. Only the start is stored, so the
    // 32-bit table still does.
    small.update_samle_info(4294967295ull - 5, 10, 0, true);
    small.build_chunks_write();
    atom_stco stco32(f, small);
    stco32.write();
    EXPECT_STREQ("stco", stco32.type());

    // The media data header: 32-bit size behind the 8-byte "free", or a 64-bit header in its place.
    atom_basic root(f, nullptr);
    auto* mdat = new atom_mdat(f);
    atom_basic::add_child_atom(&root, mdat);
    root.write_to_file();
    mdat->update_file_size(1000);
    f.close();
    auto bytes = read_file(path("boxes.bin"));
    ASSERT_EQ(16u, bytes.size());
    EXPECT_EQ(1008u, mp4::be32(bytes.data() + 8));
    ASSERT_EQ(0, f.open(path("boxes2.bin").c_str(), false));
    mp4file& g = f;
    atom_basic root2(g, nullptr);
    auto* mdat2 = new atom_mdat(g);
    atom_basic::add_child_atom(&root2, mdat2);
    root2.write_to_file();
    // 4294967288 + 8 is exactly 2^32, too much for a 32-bit size. The 16 bytes become one header
    // with size field 1 and a 64-bit size of 4294967288 + 16, which is 1 in the high word and 8 in
    // the low one.
    mdat2->update_file_size(4294967288ull);
    f.close();
    bytes = read_file(path("boxes2.bin"));
    EXPECT_EQ(1u, mp4::be32(bytes.data()));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 4, "mdat", 4));
    EXPECT_EQ(1u, mp4::be32(bytes.data() + 8));
    EXPECT_EQ(8u, mp4::be32(bytes.data() + 12));
    root.delete_child_atom();
    root2.delete_child_atom();
}

TEST_F(Mp4Record, CutAndBrokenFilesFailCleanly)
{
    const auto video = long_codes(cut_frames(Media::h264));
    write(path("whole.mp4"), video);
    const auto bytes = read_file(path("whole.mp4"));
    for (size_t cut : {size_t(10), size_t(40), bytes.size() / 2, bytes.size() - 100, bytes.size() - 1}) {
        write_file(path("cut.mp4"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
        // The demuxer is asked directly, because CWZMP4RecordFile can turn to FFmpeg for files the
        // demuxer rejects. Even one missing byte at the end must make it fail.
        mp4_demuxer d;
        const int rc = d.open(path("cut.mp4").c_str());
        EXPECT_NE(0, rc) << cut;
    }
    mp4_muxer m;
    // /dev/full opens normally and fails when data reaches it. Buffering may hide that from
    // WriteFrame, so its result is left aside and close() has to report the loss.
    ASSERT_EQ(0, m.open("/dev/full"));
    auto f = video[0].bytes;
    int size = static_cast<int>(f.size());
    m.WriteFrame(f.data(), size);
    EXPECT_EQ(-1, m.close()) << "a write that failed is reported";
    write_file(path("imkh.mp4"), std::vector<uint8_t>{'I', 'M', 'K', 'H', 0, 0, 0, 0});
    mp4_demuxer d;
    EXPECT_EQ(-5, d.open(path("imkh.mp4").c_str()));
}

}  // namespace
