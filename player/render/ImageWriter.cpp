/*
 * Turns packed RGB24 pictures into PNG, in memory or in a file, or into lossless JPEG 2000 files.
 * SaveRgb picks the output from the capture parameters and passes the picture to one of the three
 * encoders, which check its size first. Both PNG routes share write_png, while the JPEG 2000 route
 * drives OpenJPEG through small stdio callbacks. Files are written through an aside_file, and its
 * commit is reached only after the encoder has succeeded, so a failed encode does not replace the
 * target.
 */
#include "render/ImageWriter.h"

#include "hl/file/aside_file.h"

#include <openjpeg.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>

namespace jtplay {

namespace {

// Passed to libpng as its io pointer. The flag records that the vector could not grow.
struct PngSink {
    std::vector<uint8_t>* out;
    bool failed = false;
};

// Called by libpng for each piece of output. Exceptions are caught here because they must not
// unwind through libpng's C frames.
void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (...) {
        sink->failed = true;
        png_error(png, "out of memory");
    }
}

void png_flush_none(png_structp) {}

// libpng requires that its error handler does not return; the jump lands at the setjmp in
// write_png, which frees the structures and reports false.
void png_error_quiet(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_quiet(png_structp, png_const_charp) {}

// One PNG encode into either a FILE or a vector; false on any libpng error.
bool write_png(FILE* file, PngSink* sink, const uint8_t* rgb, int32_t width, int32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_quiet, png_warning_quiet);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Built before setjmp so that its destructor runs on the error path too; a vector created
    // after that point could be jumped over and leak.
    std::vector<png_bytep> rows(size_t(height), nullptr);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (file)
        png_init_io(png, file);
    else
        png_set_write_fn(png, sink, png_write_to_vector, png_flush_none);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The rows point into the caller's buffer and nothing is copied: at width 4, row 2 starts at
    // byte 24. The cast only satisfies libpng's pointer type, as writing with the identity
    // transform leaves the pixels alone.
    for (int32_t y = 0; y < height; ++y)
        rows[size_t(y)] = const_cast<png_bytep>(rgb + size_t(y) * size_t(width) * 3);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return !(sink && sink->failed);
}

// OpenJPEG's stream over the stdio stream of a file being written aside.
OPJ_SIZE_T opj_write_file(void* buffer, OPJ_SIZE_T n, void* file) {
    // A short write is reported as -1, the value by which OpenJPEG recognises a failed stream.
    return std::fwrite(buffer, 1, n, static_cast<FILE*>(file)) == n ? n : OPJ_SIZE_T(-1);
}
OPJ_OFF_T opj_skip_file(OPJ_OFF_T n, void* file) {
    return fseeko(static_cast<FILE*>(file), off_t(n), SEEK_CUR) == 0 ? n : -1;
}
// Positions count from the start of the file, which matches OpenJPEG's own count because the
// stream is handed over at its beginning.
OPJ_BOOL opj_seek_file(OPJ_OFF_T at, void* file) {
    return fseeko(static_cast<FILE*>(file), off_t(at), SEEK_SET) == 0 ? OPJ_TRUE : OPJ_FALSE;
}

}  // namespace

// At the largest edge the picture takes 16384 x 16384 x 3 = 805306368 bytes, which still fits a
// signed 32-bit integer.
bool ImageWriter::SizeOk(const uint8_t* rgb, int32_t width, int32_t height) {
    return rgb && width > 0 && height > 0 && width <= kMaxEdge && height <= kMaxEdge;
}

// On failure the vector is left empty, so a caller never sees part of a PNG.
bool ImageWriter::EncodePng(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& out) {
    out.clear();
    if (!SizeOk(rgb, width, height))
        return false;
    PngSink sink{&out};
    if (!write_png(nullptr, &sink, rgb, width, height)) {
        out.clear();
        return false;
    }
    return true;
}

bool ImageWriter::WritePngFile(const std::string& path, const uint8_t* rgb, int32_t width, int32_t height) {
    if (!SizeOk(rgb, width, height))
        return false;
    // Written aside and renamed by the commit, which also sees a full disk at the last flush.
    hl::aside_file out(path);
    if (out.open() != hl::aside_file::status::ok || out.stream() == nullptr)
        return false;
    return write_png(out.stream(), nullptr, rgb, width, height) && out.commit();
}

bool ImageWriter::WriteJp2File(const std::string& path, const uint8_t* rgb, int32_t width, int32_t height) {
    if (!SizeOk(rgb, width, height))
        return false;
    opj_image_cmptparm_t cmpt[3] = {};
    for (auto& c : cmpt) {
        // A step of 1 in both directions means no component is subsampled, so the image area set
        // below equals the size in pixels.
        c.dx = c.dy = 1;
        c.w = OPJ_UINT32(width);
        c.h = OPJ_UINT32(height);
        c.prec = 8;
        c.sgnd = 0;
    }
    std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)> image(opj_image_create(3, cmpt, OPJ_CLRSPC_SRGB),
                                                                     opj_image_destroy);
    if (!image)
        return false;
    image->x0 = image->y0 = 0;
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);
    const size_t n = size_t(width) * size_t(height);
    // OpenJPEG keeps one plane of integers per component, so the packed bytes are split: pixel 1
    // takes bytes 3, 4 and 5 into the three planes.
    for (size_t i = 0; i < n; ++i) {
        image->comps[0].data[i] = rgb[i * 3];
        image->comps[1].data[i] = rgb[i * 3 + 1];
        image->comps[2].data[i] = rgb[i * 3 + 2];
    }
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    params.tcp_rates[0] = 0;  // lossless
    params.cp_disto_alloc = 1;
    params.tcp_mct = 1;       // colour transform for the three components
    // Fewer resolution levels for small pictures: each level halves the smallest edge.
    int levels = 1;
    // A smallest edge of 16 gives 5 levels, since 16 >> 4 is 1 but 16 >> 5 is 0. An edge of 1
    // stays at 1 level, and from 32 upwards the cap of 6 applies.
    while (levels < 6 && (std::min(width, height) >> levels) >= 1)
        ++levels;
    params.numresolution = levels;

    std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec(opj_create_compress(OPJ_CODEC_JP2),
                                                                      opj_destroy_codec);
    if (!codec || !opj_setup_encoder(codec.get(), &params, image.get()))
        return false;
    // Written aside and renamed once whole; OpenJPEG seeks back to finish its boxes.
    hl::aside_file out(path);
    if (out.open() != hl::aside_file::status::ok || out.stream() == nullptr)
        return false;
    // Declared after the output file, so it is destroyed before the stdio stream it writes to goes
    // away. OPJ_FALSE makes it an output stream.
    std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE),
                                                                        opj_stream_destroy);
    if (!stream)
        return false;
    // The null free function leaves the stdio stream in the hands of the aside_file.
    opj_stream_set_user_data(stream.get(), out.stream(), nullptr);
    opj_stream_set_write_function(stream.get(), opj_write_file);
    opj_stream_set_skip_function(stream.get(), opj_skip_file);
    opj_stream_set_seek_function(stream.get(), opj_seek_file);
    if (!opj_start_compress(codec.get(), image.get(), stream.get()))
        return false;
    if (!opj_encode(codec.get(), stream.get()))
        return false;
    if (!opj_end_compress(codec.get(), stream.get()))
        return false;
    // The end flushed OpenJPEG's own buffer (destroying its stream would not); the commit then
    // flushes the stdio stream and sees a full disk there.
    return out.commit();
}

// The mode decides how param.target is read: as a function pointer in modes 1 and 2, as a path in
// mode 3. A wrong pairing would call or read an unrelated address.
bool ImageWriter::SaveRgb(int32_t width, int32_t height, const _CAPTURE_CALLBACK_PARAM_& param, const uint8_t* rgb) {
    if (!rgb)
        return false;
    switch (param.mode) {
    case 1:
    case 2: {
        auto fn = reinterpret_cast<JTCaptureResultFun>(param.target);
        std::vector<uint8_t> png;
        if (!fn || !EncodePng(rgb, width, height, png))
            return false;
        // The bytes belong to the local vector, so the callback must copy what it wants to keep
        // before it returns.
        fn(png.data(), uint32_t(png.size()), param.mode == 1 ? uint64_t(param.type) : param.time, param.user);
        return true;
    }
    case 3: {
        const char* path = static_cast<const char*>(param.target);
        if (!path)
            return false;
        return param.type == 2 ? WriteJp2File(path, rgb, width, height) : WritePngFile(path, rgb, width, height);
    }
    default:
        return false;
    }
}

}  // namespace jtplay
