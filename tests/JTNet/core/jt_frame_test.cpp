/*
 * Pins down the byte layout of the 40-byte frame head and the helpers around it. Heads are
 * compared with bytes written out by hand, so an error made alike in encoding and decoding cannot
 * hide. The other cases fix which magics are accepted, which part of a payload is ciphered for a
 * frame type, and what a control frame takes over from a real one.
 */
#include "jt_frame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wznet;

TEST(JtFrameHead, VideoHeadMatchesHandBuiltBytes)
{
    const std::vector<uint8_t> bytes = {
        'W', 'Z', 'F', 'm', 'I', 2, 3, 1,                    // magic, type, codec, channel, flags
        0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x00, 0x00,      // frame number, payload length 256
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // time, pts
        0x80, 0x07, 0x38, 0x04, 25, 0, 0, 0};                // 1920 x 1080 at 25
    __JT_FRAME_S__ h;
    ASSERT_TRUE(jt_frame_head_decode(bytes.data(), bytes.size(), h));
    EXPECT_TRUE(jt_magic_plain(h.magic));
    EXPECT_EQ(h.type, 'I');
    EXPECT_EQ(h.codec, 2);
    EXPECT_EQ(h.channel, 3);
    EXPECT_EQ(h.flags, kJtFrameDecodeOnly);
    EXPECT_EQ(h.frame_no, 0x12345678u);
    EXPECT_EQ(h.FrameSize, 256u);
    EXPECT_EQ(h.time, 0x0807060504030201ull);
    EXPECT_EQ(h.pts, 0x100F0E0D0C0B0A09ull);
    EXPECT_EQ(h.video.width, 1920);
    EXPECT_EQ(h.video.height, 1080);
    EXPECT_EQ(h.video.fps, 25);
    EXPECT_EQ(jt_video_codec(h.codec), JtVideoCodec::h264);

    uint8_t out[kJtFrameHeadSize];
    jt_frame_head_encode(h, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kJtFrameHeadSize), bytes);
    EXPECT_FALSE(jt_frame_head_decode(bytes.data(), bytes.size() - 1, h));
}

TEST(JtFrameHead, AudioHeadMatchesHandBuiltBytes)
{
    __JT_FRAME_S__ h = jt_frame_head_new();
    h.type = 'A';
    h.codec = kJtAudioG711A;
    h.FrameSize = 640;
    h.AudioHead.sample_rate = 8000;
    h.AudioHead.channels = 1;
    h.AudioHead.bits = 16;
    h.AudioHead.PackLen = 320;
    uint8_t out[kJtFrameHeadSize];
    jt_frame_head_encode(h, out);
    // The audio fields start at offset 32 and are little-endian: 0x40, 0x1F is 0x1F40 = 8000
    // samples per second, and 0x40, 0x01 is 0x0140 = 320.
    const uint8_t tail[] = {0x40, 0x1F, 0, 0, 1, 16, 0x40, 0x01};
    EXPECT_EQ(0, memcmp(out + 32, tail, sizeof tail));
    EXPECT_EQ(0, memcmp(out, "WZFmA\x01", 6));
}

TEST(JtFrameHead, MagicChecksOfStrictAndRecordReaders)
{
    EXPECT_TRUE(jt_magic_plain("WZFm"));
    EXPECT_FALSE(jt_magic_plain("WZFe"));
    EXPECT_TRUE(jt_magic_record("WZFm"));
    EXPECT_TRUE(jt_magic_record("WZFe"));
    EXPECT_FALSE(jt_magic_record("WZFx"));
    EXPECT_FALSE(jt_magic_record("XZFm"));
}

TEST(JtFrameHead, CipherRegionPerTypeAndLength)
{
    // For 'J' and 'K' the region is at most 256 bytes and a whole number of 16-byte blocks. A
    // shorter payload leaves its odd bytes at the front plain: 100 = 4 + 6 x 16 gives offset 4 and
    // size 96, and 15 holds no whole block, so the size is 0. 'B' and 'C' go past 256: 300 gives
    // 12 + 288.
    struct Case {
        uint8_t type;
        size_t len, offset, size;
    } cases[] = {
        {'J', 300, 0, 256}, {'J', 100, 4, 96}, {'K', 256, 0, 256}, {'K', 15, 15, 0},
        {'B', 300, 12, 288}, {'C', 640, 0, 640}, {'B', 0, 0, 0},
    };
    for (const Case& c : cases) {
        JtCipherRegion r = jt_cipher_region(c.type, c.len);
        EXPECT_EQ(r.offset, c.offset) << c.type << " " << c.len;
        EXPECT_EQ(r.size, c.size) << c.type << " " << c.len;
    }
    EXPECT_EQ(jt_cipher_key_len('J'), 16u);
    EXPECT_EQ(jt_cipher_key_len('C'), 32u);
    EXPECT_EQ(jt_plain_type('K'), 'I');
    EXPECT_EQ(jt_plain_type('B'), 'A');
}

TEST(JtFrameHead, ControlFrameCopiesOnlyWhatCodesZeroAndOneAnnounce)
{
    __JT_FRAME_S__ f = jt_frame_head_new();
    f.type = 'I';
    f.codec = 8;
    f.channel = 2;
    f.flags = 0xFF;
    f.FrameSize = 1000;
    f.time = 42;
    // Code 1 copies type, codec and channel but masks the flags, 0xFF becoming 0x81. The frame
    // number holds the code itself, and length and time stay 0.
    __JT_FRAME_S__ c1 = jt_control_frame(1, &f);
    EXPECT_TRUE(jt_magic_plain(c1.magic));
    EXPECT_EQ(c1.type, 'I');
    EXPECT_EQ(c1.codec, 8);
    EXPECT_EQ(c1.channel, 2);
    EXPECT_EQ(c1.flags, 0x81);
    EXPECT_EQ(c1.frame_no, 1u);
    EXPECT_EQ(c1.FrameSize, 0u);
    EXPECT_EQ(c1.time, 0u);
    __JT_FRAME_S__ c2 = jt_control_frame(2, &f);
    EXPECT_EQ(c2.type, 0);
    EXPECT_EQ(c2.frame_no, 2u);
    // A half rounds up: 1500000 is 1.5 seconds and gives 2, while 1499 is 1.499 milliseconds and
    // gives 1.
    EXPECT_EQ(jt_time_seconds(1500000), 2u);
    EXPECT_EQ(jt_time_millis(1499), 1u);
}
