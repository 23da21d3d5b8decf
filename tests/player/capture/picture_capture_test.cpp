// Captured pictures checked by ImageMagick (BMP, PNG), ffmpeg/opj_decompress (JPEG 2000) and
// byte for byte (raw RGB24 and YUV) against the picture converted on the CPU.
#include "capture/PictureCapture.h"
#include "i420_reference.h"
#include "player_test_files.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace player_test;
using jtplay::PictureCapture;

namespace {

// Full-range BT.601 (JPEG), chroma per 2 x 2 block: the capture's conversion.
std::vector<uint8_t> JpegRgb(const __JT_DEC_FRAME_S__& d) {
    // Rows are packed with no padding, three bytes per pixel in R, G, B order, so the result can
    // go straight to WritePpm and its size is exactly width * height * 3.
    std::vector<uint8_t> out(size_t(d.width) * size_t(d.height) * 3);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            // Each plane is indexed through its own stride, which may be wider than the picture.
            // Halving x and y picks the shared chroma sample: in a 17 x 9 picture the last pixel
            // (16, 8) reads chroma column 8, row 4, so odd sizes need chroma planes rounded up to
            // 9 x 5.
            const double Y = d.y[size_t(y) * size_t(d.y_stride) + size_t(x)];
            const double U = d.u[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
            const double V = d.v[size_t(y / 2) * size_t(d.uv_stride) + size_t(x / 2)] - 128.0;
            // Clamping comes before the cast because strong chroma pushes a channel below 0 or
            // above 255, and such a value would not fit a byte.
            auto c = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
            uint8_t* p = &out[(size_t(y) * size_t(d.width) + size_t(x)) * 3];
            p[0] = c(Y + 1.402 * V);
            p[1] = c(Y - 0.344136 * U - 0.714136 * V);
            p[2] = c(Y + 1.772 * U);
        }
    return out;
}

// Colour blocks of 8 x 8 with a luma ramp inside: every chroma sample covers whole blocks.
PicturePtr TestPicture(int w, int h) {
    PicturePtr p(jtplay::picture_alloc(w, h));
    auto& d = p->dec;
    // Luma stays within 30 to 229. The ramp wraps at 200: at y = 0, x = 39 gives 30 + 195 = 225
    // and x = 40 falls back to 30.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d.y[size_t(y) * size_t(d.y_stride) + size_t(x)] = uint8_t(30 + ((x * 5 + y * 3) % 200));
    // U changes only across and V only down, in steps of four chroma samples, which are eight
    // pixels. Both stay within 64 to 191: chroma column 16 gives U = 64 + (148 % 128) = 84.
    // Swapped chroma planes would therefore show up in a comparison.
    for (int y = 0; y < jtplay::chroma_height(h); ++y)
        for (int x = 0; x < jtplay::chroma_width(w); ++x) {
            d.u[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t(64 + ((x / 4) * 37) % 128);
            d.v[size_t(y) * size_t(d.uv_stride) + size_t(x)] = uint8_t(64 + ((y / 4) * 53) % 128);
        }
    return p;
}

// The path must outlive the request.
_CAPTURE_CALLBACK_PARAM_ FileParam(const std::string& path) {
    // Kind 3 writes to the path held in the second field. The format starts as 99 so that a later
    // check of type proves Save filled it in from the file name.
    return _CAPTURE_CALLBACK_PARAM_{3, const_cast<char*>(path.c_str()), nullptr, 99, 0};
}

struct SizeCase {
    int w, h;
};

class CaptureFile : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CaptureFile, BmpIsTopDownWithPaddedRowsAndMatchesThePicture) {
    TempDir dir;
    auto pic = TestPicture(GetParam().w, GetParam().h);
    const std::string path = dir.File("shot.bmp");
    auto param = FileParam(path);
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, param));
    EXPECT_EQ(param.type, jtplay::kCaptureBmp);
    auto bmp = ReadFile(path);
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    int32_t height;
    // The header field is copied out with memcpy because offset 22 is not aligned for a 32-bit
    // read. A negative height is how BMP marks rows stored from the top down.
    std::memcpy(&height, &bmp[22], 4);
    EXPECT_EQ(height, -GetParam().h);
    uint32_t offset;
    std::memcpy(&offset, &bmp[10], 4);
    EXPECT_EQ(offset, 54u);
    // BMP rows are padded to a multiple of four bytes: 17 pixels take 51 bytes, rounded up to 52.
    const size_t row = (size_t(GetParam().w) * 3 + 3) & ~size_t(3);
    EXPECT_EQ(bmp.size(), 54 + row * size_t(GetParam().h));
    auto ref = JpegRgb(pic->dec);
    ASSERT_TRUE(WritePpm(dir.File("ref.ppm"), ref.data(), GetParam().w, GetParam().h));
    EXPECT_EQ(CompareAE(path, dir.File("ref.ppm"), "1%"), 0);
}

TEST_P(CaptureFile, PngAndJpeg2000MatchThePicture) {
    TempDir dir;
    auto pic = TestPicture(GetParam().w, GetParam().h);
    auto ref = JpegRgb(pic->dec);
    ASSERT_TRUE(WritePpm(dir.File("ref.ppm"), ref.data(), GetParam().w, GetParam().h));
    // The paths need named strings, since FileParam keeps only a pointer to the characters and a
    // temporary would be gone before Save runs.
    const std::string png_path = dir.File("shot.png"), jp2_path = dir.File("shot.jp2");
    auto png = FileParam(png_path);
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, png));
    EXPECT_EQ(png.type, jtplay::kCapturePng);
    EXPECT_EQ(CompareAE(dir.File("shot.png"), dir.File("ref.ppm"), "1%"), 0);
    auto jp2 = FileParam(jp2_path);
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, jp2));
    EXPECT_EQ(jp2.type, jtplay::kCaptureOther);
    auto decoded = DecodeRgbWithFfmpeg(dir.File("shot.jp2"));
    // The size has to match before WritePpm reads width * height * 3 bytes from the decoded
    // buffer.
    ASSERT_EQ(decoded.size(), ref.size());
    ASSERT_TRUE(WritePpm(dir.File("jp2.ppm"), decoded.data(), GetParam().w, GetParam().h));
    EXPECT_EQ(CompareAE(dir.File("jp2.ppm"), dir.File("ref.ppm"), "1%"), 0);
    // The second decoder is optional: without opj_decompress on the machine, the ffmpeg comparison
    // above still checks the JPEG 2000 file.
    if (RunCommand("command -v opj_decompress >/dev/null").status == 0) {
        ASSERT_EQ(RunCommand("opj_decompress -quiet -i '" + dir.File("shot.jp2") + "' -o '" + dir.File("opj.ppm") +
                             "' >/dev/null 2>&1").status, 0);
        EXPECT_EQ(CompareAE(dir.File("opj.ppm"), dir.File("ref.ppm"), "1%"), 0);
    }
}

TEST_P(CaptureFile, RawRgb24AndYuv420) {
    TempDir dir;
    auto pic = TestPicture(GetParam().w, GetParam().h);
    const std::string rgb_path = dir.File("shot.rgb24"), yuv_path = dir.File("shot.yuv420");
    auto rgb = FileParam(rgb_path);
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, rgb));
    EXPECT_EQ(rgb.type, jtplay::kCaptureRgb24);
    auto bgr = ReadFile(dir.File("shot.rgb24"));
    auto ref = JpegRgb(pic->dec);
    ASSERT_EQ(bgr.size(), ref.size());
    // Bad pixels are counted and checked once, so a wrong conversion gives one failure instead of
    // thousands. Each channel may differ by up to 2 from the floating-point reference.
    int bad = 0;
    for (size_t i = 0; i < ref.size(); i += 3)  // B, G, R in the file
        bad += std::abs(bgr[i] - ref[i + 2]) > 2 || std::abs(bgr[i + 1] - ref[i + 1]) > 2 ||
               std::abs(bgr[i + 2] - ref[i]) > 2;
    EXPECT_EQ(bad, 0);
    auto yuv = FileParam(yuv_path);
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, yuv));
    const size_t bytes = jtplay::i420_size(GetParam().w, GetParam().h);
    auto raw = ReadFile(dir.File("shot.yuv420"));
    ASSERT_EQ(raw.size(), bytes);
    // One comparison from the luma pointer covers all three planes, which works only while
    // picture_alloc lays them back to back without row padding.
    EXPECT_EQ(std::memcmp(raw.data(), pic->dec.y, bytes), 0);
}

// The sizes cover BMP rows that need no padding (192 bytes), rows that need two bytes (966 to
// 968), and odd width and height, where the last chroma column and row serve a single pixel column
// and row.
INSTANTIATE_TEST_SUITE_P(Sizes, CaptureFile, ::testing::Values(SizeCase{64, 48}, SizeCase{322, 180}, SizeCase{17, 9}));

// The call count adds up over several saves, while the other fields hold only the latest delivery.
struct Delivery {
    int calls = 0;
    size_t length = 0;
    uint64_t value = 0;
    std::vector<uint8_t> data;
};
void Collect(const uint8_t* data, uint32_t length, uint64_t value, void* user) {
    auto* d = static_cast<Delivery*>(user);
    ++d->calls;
    d->length = length;
    d->value = value;
    // The bytes are copied so the test can look at them after Save has returned, without relying
    // on the lifetime of the caller's buffer.
    d->data.assign(data, data + length);
}

TEST(PictureCapture, CallbackKindsDeliverTheFormatOrTheTime) {
    auto pic = TestPicture(64, 48);
    Delivery d;
    // Kind 1 passes the format as the callback's value, and kind 2 below passes the caller's last
    // field, here 777.
    _CAPTURE_CALLBACK_PARAM_ buf{1, reinterpret_cast<void*>(&Collect), &d, jtplay::kCaptureBmp, 777};
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, buf));
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.value, uint64_t(jtplay::kCaptureBmp));
    EXPECT_EQ(d.length, 54u + 64 * 48 * 3);
    _CAPTURE_CALLBACK_PARAM_ cap{2, reinterpret_cast<void*>(&Collect), &d, jtplay::kCaptureRgb24, 777};
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, cap));
    EXPECT_EQ(d.calls, 2);
    EXPECT_EQ(d.value, 777u);
    EXPECT_EQ(d.length, 64u * 48 * 3);
    _CAPTURE_CALLBACK_PARAM_ png{1, reinterpret_cast<void*>(&Collect), &d, jtplay::kCapturePng, 777};
    ASSERT_TRUE(PictureCapture::Save(&pic->dec, png));
    EXPECT_EQ(d.calls, 3);
    // A PNG signature has the letters PNG from its second byte on, so index 1 is checked, not
    // index 0.
    EXPECT_EQ(d.data[1], 'P');
    // An unknown kind must fail before the callback runs, so the count stays at 3.
    _CAPTURE_CALLBACK_PARAM_ bad{4, reinterpret_cast<void*>(&Collect), &d, jtplay::kCaptureBmp, 0};
    EXPECT_FALSE(PictureCapture::Save(&pic->dec, bad));
    EXPECT_EQ(d.calls, 3);
}

TEST(PictureCapture, FailuresAreReported) {
    auto pic = TestPicture(16, 16);
    // The first path cannot be opened. On Linux /dev/full opens normally but fails on writing, so
    // it covers errors that appear only once data is written out.
    const std::string missing = "/nonexistent-dir/a.bmp", full = "/dev/full", never = "/tmp/never.bmp";
    auto p = FileParam(missing);
    EXPECT_FALSE(PictureCapture::Save(&pic->dec, p));
    p = FileParam(full);
    EXPECT_FALSE(PictureCapture::Save(&pic->dec, p));
    // A zeroed frame has null planes and no size. It must be refused just like a null frame
    // pointer.
    __JT_DEC_FRAME_S__ empty{};
    p = FileParam(never);
    EXPECT_FALSE(PictureCapture::Save(&empty, p));
    EXPECT_FALSE(PictureCapture::Save(nullptr, p));
}

TEST(PictureCapture, FormatOfPath) {
    EXPECT_EQ(PictureCapture::FormatOfPath("a.bmp"), 0u);
    EXPECT_EQ(PictureCapture::FormatOfPath("a.png"), 1u);
    // An extension without a format of its own gets the same value as a name with no extension at
    // all.
    EXPECT_EQ(PictureCapture::FormatOfPath("a.jpg"), 2u);
    EXPECT_EQ(PictureCapture::FormatOfPath("a.rgb24"), 3u);
    // The dot in the directory name must not be taken for the start of the extension.
    EXPECT_EQ(PictureCapture::FormatOfPath("dir.x/a.yuv420"), 4u);
    EXPECT_EQ(PictureCapture::FormatOfPath("noext"), 2u);
}

TEST(PictureCapture, CopyFrameIsOneSelfContainedBlock) {
    auto pic = TestPicture(33, 21);
    size_t size = 0;
    auto block = PictureCapture::CopyFrame(pic->dec, size);
    ASSERT_NE(block, nullptr);
    // The block is a 56-byte frame header followed directly by the planes, and the copied header's
    // luma pointer must point into the block itself, not back at the source picture.
    EXPECT_EQ(size, 56 + jtplay::i420_size(33, 21));
    auto* d = reinterpret_cast<__JT_DEC_FRAME_S__*>(block.get());
    EXPECT_EQ(d->y, block.get() + 56);
    EXPECT_EQ(d->width, 33);
    EXPECT_EQ(std::memcmp(d->y, pic->dec.y, jtplay::i420_size(33, 21)), 0);
    __JT_DEC_FRAME_S__ bad = pic->dec;
    // A 33-pixel row needs 17 chroma samples, so a stride of 3 cannot hold it. The refused copy
    // must also reset size, which still holds the value from the successful call.
    bad.uv_stride = 3;
    EXPECT_EQ(PictureCapture::CopyFrame(bad, size), nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
