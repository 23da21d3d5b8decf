/*
 * Encodes generated RGB pixels as PNG and JPEG 2000 and has other programs read the result, so an
 * error common to the writer and its own library can't hide. Both formats must give back the exact
 * pixels. Bad sizes, null pixels and failed writes must answer false.
 */
#include "ImageWriter.h"
#include "player_test_files.h"

#include <gtest/gtest.h>

using jtplay::ImageWriter;
using namespace player_test;

namespace {

struct Size {
    int w, h;
};

class ImageWriterSizes : public ::testing::TestWithParam<Size> {};

// The reference is a PPM of the same pixels, and no pixel may differ. The identify call also
// proves format and size, which a comparison of pixels doesn't name.
TEST_P(ImageWriterSizes, PngFileMatchesThePixels) {
    TempDir dir;
    const auto [w, h] = GetParam();
    auto rgb = TestRgb(w, h);
    ASSERT_TRUE(ImageWriter::WritePngFile(dir.File("a.png"), rgb.data(), w, h));
    ASSERT_TRUE(WritePpm(dir.File("ref.ppm"), rgb.data(), w, h));
    EXPECT_EQ(CompareAE(dir.File("a.png"), dir.File("ref.ppm")), 0);
    EXPECT_EQ(RunCommand("identify -format '%m %w %h' '" + dir.File("a.png") + "'").out,
              "PNG " + std::to_string(w) + " " + std::to_string(h));
}

TEST_P(ImageWriterSizes, PngInMemoryDecodesToThePixels) {
    TempDir dir;
    const auto [w, h] = GetParam();
    auto rgb = TestRgb(w, h);
    std::vector<uint8_t> png;
    ASSERT_TRUE(ImageWriter::EncodePng(rgb.data(), w, h, png));
    // The encoder's bytes go to disk unchanged, so ffmpeg judges exactly what was in memory.
    ASSERT_TRUE(WriteFile(dir.File("m.png"), png.data(), png.size()));
    EXPECT_EQ(DecodeRgbWithFfmpeg(dir.File("m.png")), rgb);
}

TEST_P(ImageWriterSizes, Jpeg2000FileIsLosslessForAnIndependentDecoder) {
    TempDir dir;
    const auto [w, h] = GetParam();
    auto rgb = TestRgb(w, h);
    const std::string path = dir.File("a.jp2");
    ASSERT_TRUE(ImageWriter::WriteJp2File(path, rgb.data(), w, h));
    auto bytes = ReadFile(path);
    // JP2 signature box.
    ASSERT_GE(bytes.size(), 12u);
    // A JP2 file opens with a 12-byte box: four bytes of length, then this type.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "jP  ");
    // ffmpeg's own JPEG 2000 decoder shares no code with OpenJPEG.
    EXPECT_EQ(DecodeRgbWithFfmpeg(path), rgb);
    // A further check that runs only where the tool is installed.
    if (RunCommand("command -v opj_decompress >/dev/null").status == 0) {
        ASSERT_EQ(RunCommand("opj_decompress -quiet -i '" + path + "' -o '" + dir.File("b.ppm") + "' >/dev/null 2>&1").status, 0);
        ASSERT_TRUE(WritePpm(dir.File("ref.ppm"), rgb.data(), w, h));
        EXPECT_EQ(CompareAE(dir.File("b.ppm"), dir.File("ref.ppm")), 0);
    }
}

// A row of 7 pixels takes 21 bytes, not a multiple of 4, so a writer that assumed padded rows
// would fail there.
INSTANTIATE_TEST_SUITE_P(Pictures, ImageWriterSizes,
                         ::testing::Values(Size{1, 1}, Size{7, 3}, Size{320, 180}, Size{1280, 720}));

TEST(ImageWriter, RefusesBadInput) {
    TempDir dir;
    std::vector<uint8_t> png;
    uint8_t px[3] = {1, 2, 3};
    EXPECT_FALSE(ImageWriter::EncodePng(nullptr, 1, 1, png));
    EXPECT_FALSE(ImageWriter::EncodePng(px, 0, 1, png));
    EXPECT_FALSE(ImageWriter::EncodePng(px, 1, -1, png));
    EXPECT_FALSE(ImageWriter::WriteJp2File(dir.File("x.jp2"), px, 0, 0));
}

TEST(ImageWriter, UnwritablePathIsAFailure) {
    uint8_t px[3] = {1, 2, 3};
    EXPECT_FALSE(ImageWriter::WritePngFile("/nonexistent-dir/a.png", px, 1, 1));
    EXPECT_FALSE(ImageWriter::WriteJp2File("/nonexistent-dir/a.jp2", px, 1, 1));
    // A full device: the encoder's failure is reported, not hidden.
    EXPECT_FALSE(ImageWriter::WritePngFile("/dev/full", px, 1, 1));
}

}  // namespace
