// The in-place rewrite of 4-byte start codes into unit lengths, on hand-built payloads, and MP4
// record files written from frames with 4-byte and with 3-byte start codes, read by ffprobe.
#include "JTPlay.h"
#include "jt_extra_data.h"
#include "test_media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using rectest::Frame;

namespace {

TEST(AnnexBToMp4, StartCodesBecomeUnitLengths)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* what;
        Bytes in;
        Bytes want;  // empty: unchanged
    } cases[] = {
        {"two units", {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC}, {0, 0, 0, 3, 0x67, 0xAA, 0xBB, 0, 0, 0, 2, 0x68, 0xCC}},
        {"a trailing zero stays with its unit", {0, 0, 0, 1, 0x65, 0x11, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 3, 0x65, 0x11, 0, 0, 0, 0, 1, 0x41}},
        {"a 3-byte code is unit data", {0, 0, 0, 1, 0x65, 0, 0, 1, 0x41}, {0, 0, 0, 5, 0x65, 0, 0, 1, 0x41}},
        {"an empty unit", {0, 0, 0, 1, 0, 0, 0, 1, 0x41}, {0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
        {"a lone start code", {0, 0, 0, 1}, {0, 0, 0, 0}},
        {"a 3-byte code first", {0, 0, 1, 0x65, 0x11}, {}},
        {"length prefixes already", {0, 0, 0, 2, 0x65, 0x11}, {}},
        {"too short", {0, 0, 0}, {}},
        {"empty", {}, {}},
    };
    for (const Case& k : cases) {
        Bytes data = k.in;
        const size_t r = wz_write_annexb_to_mp4(data.data(), data.size());
        EXPECT_EQ(r, k.want.empty() ? 0u : data.size()) << k.what;
        EXPECT_EQ(data, k.want.empty() ? k.in : k.want) << k.what;
    }
    EXPECT_EQ(wz_write_annexb_to_mp4(nullptr, 8), 0u);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The units of an Annex B payload behind 3- or 4-byte start codes.
std::vector<std::vector<uint8_t>> units_of(const uint8_t* p, size_t n)
{
    std::vector<size_t> codes;  // offset of each unit's first byte
    for (size_t i = 0; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            codes.push_back(i + 3);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < codes.size(); ++k) {
        size_t end = k + 1 < codes.size() ? codes[k + 1] - 3 : n;
        if (k + 1 < codes.size() && end > codes[k] && p[end - 1] == 0)
            --end;  // the zero of a 4-byte code
        units.emplace_back(p + codes[k], p + end);
    }
    return units;
}

// The frame with its payload rebuilt behind start codes of one length.
Frame with_codes(const Frame& f, size_t code_len)
{
    const size_t head = wznet::kJtFrameHeadSize;
    Frame g;
    g.bytes.assign(f.bytes.begin(), f.bytes.begin() + long(head));
    for (const auto& u : units_of(f.bytes.data() + head, f.len())) {
        g.bytes.insert(g.bytes.end(), code_len - 1, 0);
        g.bytes.push_back(1);
        g.bytes.insert(g.bytes.end(), u.begin(), u.end());
    }
    wznet::store_le32(g.bytes.data() + 12, uint32_t(g.bytes.size() - head));
    return g;
}

TEST(AnnexBToMp4, RoundTripsWithTheReverseRewrite)
{
    const auto frames = rectest::cut_frames(rectest::Media::h264);
    if (frames.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    for (const Frame& f : frames) {
        const Frame g = with_codes(f, 4);
        std::vector<uint8_t> payload(g.bytes.begin() + long(wznet::kJtFrameHeadSize), g.bytes.end());
        const auto original = payload;
        ASSERT_EQ(wz_write_annexb_to_mp4(payload.data(), payload.size()), payload.size());
        // Length prefixes throughout: each unit's length is where its start code was.
        size_t at = 0;
        for (const auto& u : units_of(original.data(), original.size())) {
            ASSERT_LE(at + 4 + u.size(), payload.size());
            EXPECT_EQ(be32(payload.data() + at), u.size());
            at += 4 + u.size();
        }
        EXPECT_EQ(at, payload.size());
        EXPECT_EQ(wz_write_mp4_to_annexb(payload.data(), payload.size()), payload.size());
        EXPECT_EQ(payload, original);
    }
}

// Size and MD5 of each video packet of a file as ffmpeg reads it, without the timestamps.
std::vector<std::string> packets_of(const std::string& path)
{
    int status = -1;
    const std::string out = rectest::run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f framemd5 -", &status);
    EXPECT_EQ(status, 0) << path;
    std::vector<std::string> packets;
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = out.find('\n', at);
        const std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? out.size() : eol + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash: keep the last two
        size_t comma = line.size();
        for (int k = 0; k < 2 && comma != std::string::npos; ++k)
            comma = line.rfind(',', comma - 1);
        packets.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
    }
    return packets;
}

// Record files written through the flat API from frames with 4-byte and with 3-byte start codes:
// ffprobe decodes every sample, and the samples are the ones ffmpeg's own MP4 muxer writes from
// the same stream.
TEST(AnnexBToMp4, RecordFilesHoldTheSamplesFfmpegWrites)
{
    const auto frames = rectest::cut_frames(rectest::Media::h264);
    if (frames.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    const std::string dir = rectest::temp_dir();
    const std::string reference = dir + "/ffmpeg.mp4";
    int status = -1;
    rectest::run("ffmpeg -nostdin -v error -y -f h264 -i '" + rectest::media_file(rectest::Media::h264) + "' -c copy '" +
                     reference + "'",
                 &status);
    ASSERT_EQ(status, 0);
    const auto want = packets_of(reference);
    ASSERT_EQ(want.size(), frames.size());
    for (size_t code_len : {4u, 3u}) {
        const std::string path = dir + "/codes" + std::to_string(code_len) + ".mp4";
        void* file = JTPlayCreateRecordFile(path.c_str());
        ASSERT_NE(file, nullptr);
        for (const Frame& f : frames) {
            Frame g = with_codes(f, code_len);
            ASSERT_EQ(JTPlayInputRecordFile(file, reinterpret_cast<__JT_FRAME_S__*>(g.bytes.data()), int(g.bytes.size())), 0);
        }
        ASSERT_EQ(JTPlayDestroyRecordFile(file), 0);
        auto probe = rectest::ffprobe_flat("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames,codec_name", path);
        EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264") << code_len;
        EXPECT_EQ(probe["streams.stream.0.nb_read_frames"], std::to_string(frames.size())) << code_len;
        EXPECT_EQ(packets_of(path), want) << code_len;
    }
}

}  // namespace
