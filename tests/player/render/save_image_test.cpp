/*
 * Checks SaveImageWithoutLock in each way a picture can leave it. Modes 1 and 2 hand the encoded
 * bytes to a callback, mode 3 writes them to the path in target, and modes 0 and 5 are refused.
 * Wherever a picture comes out, ffmpeg decodes it and the result must equal the source RGB byte
 * for byte, so the encoding has to be lossless. The pixels travel beside the frame, which brings
 * only the dimensions.
 */
#include "CSafariRender.h"
#include "player_test_files.h"

#include <gtest/gtest.h>

using namespace player_test;

namespace {

struct Delivery {
    int calls = 0;
    std::vector<uint8_t> data;
    uint64_t value = 0;
};

void Collect(const uint8_t* data, uint32_t length, uint64_t value, void* user) {
    auto* d = static_cast<Delivery*>(user);
    ++d->calls;
    // Copied because the test decodes the bytes only after the save call has returned.
    d->data.assign(data, data + length);
    d->value = value;
}

__JT_DEC_FRAME_S__ Frame(int w, int h) {
    __JT_DEC_FRAME_S__ f{};
    f.width = w;
    f.height = h;
    return f;
}

TEST(SaveImage, CallbackModesDeliverPngOnceWithTypeOrTime) {
    TempDir dir;
    auto rgb = TestRgb(40, 30);
    auto frame = Frame(40, 30);
    for (uint32_t mode : {1u, 2u}) {
        Delivery d;
        _CAPTURE_CALLBACK_PARAM_ p{mode, reinterpret_cast<void*>(&Collect), &d, 1, 1715000000123456ull};
        ASSERT_TRUE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.value, mode == 1 ? 1u : 1715000000123456ull);
        ASSERT_TRUE(WriteFile(dir.File("cb.png"), d.data.data(), d.data.size()));
        EXPECT_EQ(DecodeRgbWithFfmpeg(dir.File("cb.png")), rgb);
    }
}

TEST(SaveImage, OtherModesCallNothing) {
    auto rgb = TestRgb(4, 4);
    auto frame = Frame(4, 4);
    for (uint32_t mode : {0u, 5u}) {
        Delivery d;
        _CAPTURE_CALLBACK_PARAM_ p{mode, reinterpret_cast<void*>(&Collect), &d, 1, 0};
        EXPECT_FALSE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
        EXPECT_EQ(d.calls, 0);
    }
}

struct FileCase {
    uint32_t type;
    const char* name;
    const char* magick;
};

class SaveImageFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SaveImageFile, WritesTheFormatOfTheType) {
    TempDir dir;
    // A row is 33 * 3 = 99 bytes, not a multiple of 4, so a mix-up between packed and padded rows
    // shows in the pixel comparison.
    auto rgb = TestRgb(33, 17);
    auto frame = Frame(33, 17);
    const std::string path = dir.File(GetParam().name);
    _CAPTURE_CALLBACK_PARAM_ p{3, const_cast<char*>(path.c_str()), nullptr, GetParam().type, 0};
    ASSERT_TRUE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
    EXPECT_EQ(RunCommand("identify -format '%m' '" + path + "'").out, GetParam().magick);
    EXPECT_EQ(DecodeRgbWithFfmpeg(path), rgb);
}

// The last case gives type 2 a .jpg name and still expects JP2: the type picks the format, not the
// extension.
INSTANTIATE_TEST_SUITE_P(Types, SaveImageFile,
                         ::testing::Values(FileCase{1, "a.png", "PNG"}, FileCase{2, "a.jp2", "JP2"},
                                           FileCase{2, "a.jpg", "JP2"}));

TEST(SaveImage, EncoderFailureIsReported) {
    auto rgb = TestRgb(4, 4);
    auto frame = Frame(4, 4);
    _CAPTURE_CALLBACK_PARAM_ p{3, const_cast<char*>("/nonexistent-dir/x.png"), nullptr, 1, 0};
    EXPECT_FALSE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
    // /dev/full opens normally but fails on write, so this reaches a later error than the missing
    // directory does.
    p.target = const_cast<char*>("/dev/full");
    EXPECT_FALSE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
    p.type = 2;
    p.target = const_cast<char*>("/nonexistent-dir/x.jp2");
    EXPECT_FALSE(CSafariRender::SaveImageWithoutLock(&frame, p, rgb.data()));
}

}  // namespace
