// PNG pictures held in memory decoded into 8-bit rows through libpng, for pictures drawn over
// the video.
#pragma once

#include <cstddef>
#include <cstdint>

// The image record at the start of the block read_from_memory returns (56 bytes).
struct wz_png_image {
    uint64_t pixels;  // address of the first row (block + header)
    uint8_t zero0[24];
    uint32_t width;
    uint32_t height;
    uint32_t stride;  // bytes per row: width x channels rounded up to a multiple of 4
    uint8_t zero1[5];
    bool has_alpha;   // 4 channels
    uint8_t zero2[6];
};
static_assert(sizeof(wz_png_image) == 56, "the PNG image record is 56 bytes");

class wz_png {
public:
    static int load_dll(const char* path);
    static int unload_dll();
    // One block: `header` bytes (at least 56) holding the image record, then the rows, then the
    // row table (at the next pointer-aligned offset). Null on any failure, including data that
    // ends early. Free with delete[].
    static uint8_t* read_from_memory(const uint8_t* data, size_t size, size_t header);

    static bool s_png_init_success;
};
