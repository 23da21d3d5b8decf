// PNG decoding: pictures built here with zlib, checked by their layout and, for colour pictures,
// against ffmpeg's own decoding of the same file.
#include "player_media.h"

#include "png/wz_png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

namespace {

// Appends one PNG chunk: big-endian length, four-letter type, data and CRC. The length counts the
// data alone, so a 13-byte IHDR takes 25 bytes in the file and an empty IEND takes 12.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    const uint32_t n = uint32_t(data.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    // Marks the type field, since the CRC covers type and data but not the length.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
    out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// rows: raw scanlines without the filter byte.
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, const std::vector<std::vector<uint8_t>>& rows,
                              const std::vector<uint8_t>& plte = {}, const std::vector<uint8_t>& trns = {})
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The three closing zeros select deflate, the standard filter set and no interlacing.
    std::vector<uint8_t> ihdr = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                                 uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                                 depth, colour, 0, 0, 0};
    chunk(out, "IHDR", ihdr);
    // PNG wants the palette before tRNS, and both before IDAT.
    if (!plte.empty())
        chunk(out, "PLTE", plte);
    if (!trns.empty())
        chunk(out, "tRNS", trns);
    std::vector<uint8_t> raw;
    for (auto& r : rows) {
        // Filter type 0 means the row's bytes are stored as they are.
        raw.push_back(0);
        raw.insert(raw.end(), r.begin(), r.end());
    }
    // compressBound gives the worst case; compress then sets n to the real size, and the buffer is
    // cut to it.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, raw.data(), uLong(raw.size()));
    z.resize(n);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

// Owns the block the decoder returns and frees it with delete[]. The image head lies at the
// block's start, so image() and row() need a non-null block; the tests assert that first.
struct Decoded {
    uint8_t* block = nullptr;
    ~Decoded() { delete[] block; }
    const wz_png_image* image() const { return reinterpret_cast<const wz_png_image*>(block); }
    const uint8_t* row(uint32_t i) const { return reinterpret_cast<const uint8_t*>(image()->pixels) + size_t(i) * image()->stride; }
};

class Png : public ::testing::Test {
protected:
    // Runs before each test, because decoding is refused while the loaded flag is false.
    void SetUp() override { wz_png::load_dll(nullptr); }
};

TEST_F(Png, RefusesShortOrForeignData)
{
    // One byte short of the 8-byte PNG signature.
    const uint8_t seven[7] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a};
    EXPECT_EQ(wz_png::read_from_memory(seven, 7, 56), nullptr);
    // Long enough to hold a signature, so only the content can get it refused.
    const uint8_t foreign[16] = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_EQ(wz_png::read_from_memory(foreign, 16, 56), nullptr);
}

TEST_F(Png, RgbRowsEqualFfmpegsDecoding)
{
    std::vector<std::vector<uint8_t>> rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 20, 30, 40, 50, 60, 70, 80, 90}};
    const auto png = make_png(3, 2, 8, 2, rows);
    Decoded d;
    d.block = wz_png::read_from_memory(png.data(), png.size(), 56);
    ASSERT_NE(d.block, nullptr);
    EXPECT_EQ(d.image()->width, 3u);
    EXPECT_EQ(d.image()->height, 2u);
    // Three RGB pixels take 9 bytes, rounded up to a multiple of 4.
    EXPECT_EQ(d.image()->stride, 12u);
    EXPECT_FALSE(d.image()->has_alpha);
    const std::string path = playtest::temp_dir() + "/x.png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    const std::string raw = playtest::run("ffmpeg -nostdin -loglevel error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(raw.size(), 18u);
    // Rows are compared one at a time because ffmpeg packs them at 9 bytes while the decoder's
    // stride is 12; the padding is left out.
    for (uint32_t y = 0; y < 2; ++y)
        EXPECT_EQ(0, std::memcmp(d.row(y), raw.data() + y * 9, 9)) << y;
}

TEST_F(Png, OutputsBySourceType)
{
    // Grey and palette pictures stay at one byte a pixel, but grey with alpha becomes RGBA. 16-bit
    // samples keep their high byte (0x1234 gives 0x12), and 1-bit samples spread to 0 or 255 (0xA0
    // gives 255, 0, 255, then zeros). A palette whose tRNS holds only 0 and 255 keeps its indices
    // and reports no alpha; a value between, such as 128, turns the picture into RGBA.
    struct Case {
        const char* name;
        std::vector<uint8_t> png;
        uint32_t stride;
        bool alpha;
        std::vector<uint8_t> first_row;
    } cases[] = {
        {"rgba 5x1", make_png(5, 1, 8, 6, {std::vector<uint8_t>(20, 7)}), 20, true, std::vector<uint8_t>(20, 7)},
        {"grey 16-bit", make_png(2, 2, 16, 0, {{0x12, 0x34, 0xAB, 0xCD}, {0, 0, 0xFF, 0xFF}}), 4, false, {0x12, 0xAB}},
        {"grey 1-bit", make_png(8, 1, 1, 0, {{0xA0}}), 8, false, {255, 0, 255, 0, 0, 0, 0, 0}},
        {"grey alpha", make_png(1, 1, 8, 4, {{9, 200}}), 4, true, {9, 9, 9, 200}},
        {"palette simple tRNS", make_png(3, 1, 8, 3, {{0, 1, 2}}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, {255, 0, 255}), 4, false, {0, 1, 2}},
        {"palette real alpha", make_png(2, 1, 8, 3, {{0, 1}}, {1, 2, 3, 4, 5, 6}, {255, 128}), 8, true, {1, 2, 3, 255, 4, 5, 6, 128}},
        {"palette no tRNS", make_png(2, 1, 8, 3, {{1, 0}}, {1, 2, 3, 4, 5, 6}), 4, false, {1, 0}},
    };
    for (auto& k : cases) {
        Decoded d;
        d.block = wz_png::read_from_memory(k.png.data(), k.png.size(), 56);
        ASSERT_NE(d.block, nullptr) << k.name;
        EXPECT_EQ(d.image()->stride, k.stride) << k.name;
        EXPECT_EQ(d.image()->has_alpha, k.alpha) << k.name;
        // Only the listed bytes are compared, so row padding may hold anything.
        EXPECT_EQ(std::vector<uint8_t>(d.row(0), d.row(0) + k.first_row.size()), k.first_row) << k.name;
    }
}

TEST_F(Png, TruncatedDataFailsInsteadOfReadingPastIt)
{
    std::vector<std::vector<uint8_t>> rows(64, std::vector<uint8_t>(64 * 3, 0));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            rows[y][x] = uint8_t(x * y + 7);
    // The varied rows keep the compressed data large enough for the half-size cut to fall inside
    // IDAT.
    const auto png = make_png(64, 64, 8, 2, rows);
    // The cuts lose IEND and the last CRC byte of IDAT, then half the file, then all but 7 bytes
    // after IHDR (8 + 25 = 33), then all but the signature and one byte.
    for (size_t cut : {png.size() - 13, png.size() / 2, size_t(40), size_t(9)}) {
        // The cut copy lives in a buffer of exactly its size, so a read past it would show in
        // the sanitizer run.
        std::unique_ptr<uint8_t[]> part(new uint8_t[cut]);
        std::memcpy(part.get(), png.data(), cut);
        EXPECT_EQ(wz_png::read_from_memory(part.get(), cut, 56), nullptr) << cut;
    }
}

TEST_F(Png, NotLoadedRefuses)
{
    const auto png = make_png(1, 1, 8, 2, {{1, 2, 3}});
    // The flag is shared by all tests. The picture itself is whole, so the flag is the only reason
    // to refuse it.
    wz_png::s_png_init_success = false;
    EXPECT_EQ(wz_png::read_from_memory(png.data(), png.size(), 56), nullptr);
    // Sets the decoder up again for later code; the check above is an EXPECT, so this line is
    // reached even when it fails.
    wz_png::load_dll(nullptr);
}

}  // namespace
