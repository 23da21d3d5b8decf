// The decoder against ffmpeg: every picture of real clips, as I420, equals ffmpeg's own
// conversion to yuv420p, in order, none missing.
#include "player_media.h"

#include "decoder/FFmpegDecoder.h"
#include "jt_extra_data.h"
#include "picture/jt_picture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// CopyLastPicture takes the picture from the decoder, not from dec, so this must run right after
// the DecodeFrame or Drain that returned 0 and before the next one. A failure returns a text that
// cannot equal an MD5, so the comparison of the lists fails at that picture.
std::string picture_md5(CFFmpegDecoder& d, const __JT_DEC_FRAME_S__& dec)
{
    std::unique_ptr<__JT_PICTURE_S__, void (*)(__JT_PICTURE_S__*)> pic(jtplay::picture_alloc(dec.width, dec.height),
                                                                       jtplay::WZFreePicture);
    if (!pic || !d.CopyLastPicture(pic.get()))
        return "copy failed";
    return playtest::md5_hex(pic->dec.y, jtplay::i420_size(dec.width, dec.height));
}

class DecoderClip : public ::testing::TestWithParam<const char*> {};

TEST_P(DecoderClip, EveryPictureEqualsFfmpegInOrder)
{
    CFFmpegDecoder::LoadDll(nullptr);
    const playtest::Clip c = playtest::clip(GetParam());
    if (c.path.empty())
        GTEST_SKIP() << "ffmpeg could not make " << GetParam();
    auto frames = playtest::cut_frames(c);
    const auto want = playtest::ffmpeg_md5(c);
    ASSERT_FALSE(frames.empty());
    ASSERT_FALSE(want.empty());
    CFFmpegDecoder d(false, true);
    std::vector<std::string> got;
    for (auto& f : frames) {
        __JT_DEC_FRAME_S__ dec{};
        const int rc = d.DecodeFrame(f.head(), &dec);
        // 0 means a picture came out; -3 means this frame gave none, which is normal while the
        // decoder holds pictures back for reordering.
        ASSERT_TRUE(rc == 0 || rc == -3) << rc;
        if (rc == 0) {
            EXPECT_EQ(dec.width, c.width);
            EXPECT_EQ(dec.height, c.height);
            got.push_back(picture_md5(d, dec));
        }
    }
    // Pictures still held back after the last frame come out here. Without this loop the list
    // would end short for streams with B-frames.
    for (;;) {
        __JT_DEC_FRAME_S__ dec{};
        if (d.Drain(&dec) != 0)
            break;
        got.push_back(picture_md5(d, dec));
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Clips, DecoderClip,
                         ::testing::Values("h264_bf", "h265", "h264_1080", "h265_1080", "mjpeg420", "mjpeg422"));

TEST(Decoder, CodecByteSelectsCodec)
{
    CFFmpegDecoder::LoadDll(nullptr);
    // id is the CodecId expected after Init, and 0 marks the codec bytes that Init must refuse
    // with -1. Each case needs a new decoder, since an open one keeps its codec.
    struct Case {
        uint8_t codec;
        int id;
    } cases[] = {{1, 27}, {2, 27}, {9, 27}, {7, 173}, {8, 173}, {10, 173}, {4, 7}, {5, 7}, {0, 0}, {3, 0}, {6, 0}, {11, 0}};
    for (const Case& k : cases) {
        CFFmpegDecoder d(false, false);
        auto f = playtest::make_frame('I', k.codec, 1, 1, {0, 0, 0, 1, 0x65}, 64, 64);
        EXPECT_EQ(d.Init(f.head()), k.id == 0 ? -1 : 0) << int(k.codec);
        EXPECT_EQ(d.CodecId(), k.id) << int(k.codec);
    }
}

TEST(Decoder, OpenDecoderKeepsItsCodecAndUnInitReopens)
{
    CFFmpegDecoder::LoadDll(nullptr);
    CFFmpegDecoder d(false, false);
    auto h264 = playtest::make_frame('I', 2, 1, 1, {0, 0, 0, 1, 0x65}, 64, 48);
    auto hevc = playtest::make_frame('I', 8, 1, 1, {0, 0, 0, 1, 0x26}, 32, 32);
    ASSERT_EQ(d.Init(h264.head()), 0);
    // Init on an open decoder reports success but changes nothing: the codec stays 27 and the
    // width 64, though this head asks for codec byte 8 and width 32.
    EXPECT_EQ(d.Init(hevc.head()), 0);
    EXPECT_EQ(d.CodecId(), 27);
    EXPECT_EQ(d.Width(), 64);
    d.UnInit();
    EXPECT_EQ(d.Init(hevc.head()), 0);
    EXPECT_EQ(d.CodecId(), 173);
}

TEST(Decoder, LengthPrefixedSampleLeavesInStartCodeForm)
{
    CFFmpegDecoder::LoadDll(nullptr);
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    auto frames = playtest::cut_frames(c);
    ASSERT_FALSE(frames.empty());
    // The first access unit as an MP4 sample: every start code replaced by its unit's length.
    auto& f = frames[0];
    std::vector<uint8_t> annexb(f.bytes.begin() + 40, f.bytes.end());
    std::vector<uint8_t> sample;
    const uint8_t* p = annexb.data();
    const uint8_t* end = p + annexb.size();
    // Units split at 3- or 4-byte start codes.
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= annexb.size()) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t e = i;
                // A 4-byte start code is found at its second byte, so the zero before the match
                // belongs to the code, not to the unit. With a code at bytes 10 to 13 the match is
                // at 11 and the unit's end moves back to 10.
                if (e > start && p[e - 1] == 0)
                    --e;
                units.push_back({start, e});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    units.push_back({start, size_t(end - p)});
    for (auto [s, e] : units) {
        const uint32_t n = uint32_t(e - s);
        // The length is written in 4 bytes, most significant first: 300 becomes 0, 0, 1, 44. A
        // 4-byte start code fits exactly in its place.
        sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        sample.insert(sample.end(), p + s, p + e);
    }
    auto g = playtest::make_frame('I', 2, 1, 1, sample, c.width, c.height);
    CFFmpegDecoder d(false, false);
    __JT_DEC_FRAME_S__ dec{};
    const int rc = d.DecodeFrame(g.head(), &dec);
    EXPECT_TRUE(rc == 0 || rc == -3) << rc;
    // These look at the caller's own buffer: DecodeFrame overwrites the length there with 0, 0, 0,
    // 1.
    EXPECT_EQ(g.bytes[40], 0);
    EXPECT_EQ(g.bytes[43], 1);
}

TEST(Decoder, MalformedPayloadsFailWithoutHarm)
{
    CFFmpegDecoder::LoadDll(nullptr);
    const std::vector<std::vector<uint8_t>> payloads = {
        {0, 0, 0, 9, 1, 2},              // a length past the end
        {0xff, 0xff, 0xff, 0xff},        // a huge length
        {0, 0, 0, 1, 0x65, 0x88, 0x84},  // a truncated slice
        {1},
    };
    for (const auto& pl : payloads) {
        CFFmpegDecoder d(false, false);
        auto f = playtest::make_frame('I', 2, 1, 1, pl, 64, 64);
        // DecodeFrame can rewrite lengths in the caller's buffer, so a payload whose lengths do
        // not fit must leave it untouched, not half converted. The first one names 9 bytes where 2
        // follow.
        const std::vector<uint8_t> before = f.bytes;
        __JT_DEC_FRAME_S__ dec{};
        const int rc = d.DecodeFrame(f.head(), &dec);
        EXPECT_TRUE(rc == -1 || rc == -3) << rc;
        EXPECT_EQ(f.bytes, before);
    }
}

TEST(Decoder, NotStartedLibraryRefuses)
{
    // The flag is static and so shared by all decoders in the process; the LoadDll call at the end
    // is needed for tests that run afterwards.
    CFFmpegDecoder::s_ffmpeg_init_success = false;
    CFFmpegDecoder d(false, false);
    auto f = playtest::make_frame('I', 2, 1, 1, {0, 0, 0, 1, 0x65}, 64, 64);
    __JT_DEC_FRAME_S__ dec{};
    EXPECT_EQ(d.DecodeFrame(f.head(), &dec), -1);
    CFFmpegDecoder::LoadDll(nullptr);
}

TEST(Decoder, HardwareLimitStoredNotNegative)
{
    CFFmpegDecoder::SetMaxHardwareDecodeNumber(-5);
    EXPECT_EQ(CFFmpegDecoder::s_ffmpeg_max_hardware_decode_num, 0);
    CFFmpegDecoder::SetMaxHardwareDecodeNumber(3);
    EXPECT_EQ(CFFmpegDecoder::s_ffmpeg_max_hardware_decode_num, 3);
    __JT_PICTURE_S__* p = jtplay::picture_alloc(4, 4);
    // The same pointer comes back, not a copy, so there is one picture to free.
    EXPECT_EQ(CFFmpegDecoder::GetSwPicture(p), p);
    jtplay::WZFreePicture(p);
}

TEST(StartCode, KmpSearchFindsFourByteCodes)
{
    const uint8_t a[] = {0, 0, 0, 0, 1};
    // The match starts at the second of four zeros: when the fourth arrives, the search must keep
    // three of them matched instead of starting over.
    EXPECT_EQ(kmp_avc_find_startcode(a, a + 5), a + 1);
    const uint8_t b[] = {0, 0, 1};
    // The end pointer means that nothing was found: a 3-byte start code does not count here.
    EXPECT_EQ(kmp_avc_find_startcode(b, b + 3), b + 3);
}

}  // namespace
