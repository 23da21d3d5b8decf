/*
 * Decodes a PNG held in memory into a single heap block, so the caller has one pointer to keep and
 * free. read_from_memory works only once load_dll has set the shared flag. libpng pulls its input
 * through a cursor over the caller's bytes, is asked to deliver 8-bit samples, and writes straight
 * into the rows of the block. Errors raised by libpng, a short read among them, come back to one
 * setjmp point that releases everything and returns null.
 */
#include "png/wz_png.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>

bool wz_png::s_png_init_success = false;

namespace {

struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

// offset never passes size, so size - offset cannot wrap, while offset + length could. With size
// 100 and offset 90, a length of 10 is copied and 11 is an error. png_error does not return.
void png_read_data(png_structp png, png_bytep out, png_size_t length)
{
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // A read past the end of the data is a libpng error, so a truncated picture fails.
    if (r == nullptr || length > r->size - r->offset)
        png_error(png, "read past the end of the PNG data");
    std::memcpy(out, r->data + r->offset, length);
    r->offset += length;
}

// Palette transparency that needs no alpha channel: every entry 255 but at most one 0.
bool simple_alpha(png_structp png, png_infop info)
{
    png_bytep trans = nullptr;
    int count = 0;
    png_color_16p colour = nullptr;
    if (png_get_tRNS(png, info, &trans, &count, &colour) == 0 || trans == nullptr)
        return true;
    // Entries 255, 0, 255 give one zero and true; 255, 128 stops at 128 with false; 0, 0 counts
    // two zeros and gives false.
    int zeros = 0;
    for (int i = 0; i < count; ++i) {
        if (trans[i] == 0)
            ++zeros;
        else if (trans[i] != 255)
            return false;
    }
    return zeros <= 1;
}

}  // namespace

int wz_png::load_dll(const char*)
{
    s_png_init_success = true;
    return 0;
}

int wz_png::unload_dll()
{
    return 0;
}

uint8_t* wz_png::read_from_memory(const uint8_t* data, size_t size, size_t header_size)
{
    // A smaller request is raised to 56, so the record fits in front of the first row.
    const size_t header = header_size < sizeof(wz_png_image) ? sizeof(wz_png_image) : header_size;
    // The signature check reads 8 bytes, so shorter data has to be turned away before it.
    if (!s_png_init_success || data == nullptr || size <= 7 || png_sig_cmp(data, 0, 8) != 0)
        return nullptr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        std::printf("Couldn't allocate memory for PNG file or incompatible PNG dll");
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        std::printf("Couldn't create image information for PNG file");
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    // Kept volatile: read after a long jump.
    uint8_t* volatile block = nullptr;
    MemoryReader reader{data, size, 0};
    // libpng errors jump back to here. Before the allocation block is still null, and delete[] on
    // null does nothing.
    if (setjmp(png_jmpbuf(png))) {
        std::printf("Error reading the PNG file.");
        png_destroy_read_struct(&png, &info, nullptr);
        delete[] block;
        return nullptr;
    }
    png_set_read_fn(png, &reader, png_read_data);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_set_packing(png);
    if (colour == PNG_COLOR_TYPE_GRAY)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colour == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) && !simple_alpha(png, info))
        png_set_expand(png);
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // From here info describes the converted rows, so the header and the channel count are read
    // after this call.
    png_read_update_info(png, info);
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    const unsigned channels = png_get_channels(png, info);
    // 5 pixels of 3 channels take 15 bytes and get a stride of 16; 4 pixels of 4 channels stay at
    // 16.
    const size_t stride = (size_t(width) * channels + 3) & ~size_t(3);
    // Dividing keeps the test itself from overflowing for a huge height.
    if (width == 0 || height == 0 || height > (SIZE_MAX - header) / (stride + sizeof(png_bytep)))
        png_error(png, "bad size");
    // The row table follows the rows, moved up to pointer alignment.
    const size_t table = (header + size_t(height) * stride + sizeof(png_bytep) - 1) & ~(sizeof(png_bytep) - 1);
    // With 8-byte pointers, a header of 56 and one row of 4 bytes end at 60, so the table starts
    // at 64 and the total is 72.
    const size_t total = table + size_t(height) * sizeof(png_bytep);
    block = new (std::nothrow) uint8_t[total];
    if (block == nullptr) {
        std::printf("Out of memory");
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    std::memset(block, 0, header);
    auto** rows = reinterpret_cast<png_bytep*>(block + table);
    for (png_uint_32 i = 0; i < height; ++i)
        rows[i] = block + header + size_t(i) * stride;
    png_read_image(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    // The record is filled only after a complete decode. Its pixels address points into this same
    // block, so it does not survive a copy or the delete.
    auto* rec = reinterpret_cast<wz_png_image*>(block);
    rec->pixels = reinterpret_cast<uint64_t>(block + header);
    rec->width = width;
    rec->height = height;
    rec->stride = static_cast<uint32_t>(stride);
    rec->has_alpha = channels == 4;
    return block;
}
