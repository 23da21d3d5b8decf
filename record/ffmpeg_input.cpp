/*
 * Runs libavformat's open and then its stream probe; a failed probe closes the context that the
 * open had already made, so a caller owns one only after true.
 */
#include "ffmpeg_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

namespace jtrec {

bool ffmpeg_open_input(AVFormatContext** ctx, const char* path, const char* tag, int line)
{
    if (avformat_open_input(ctx, path, nullptr, nullptr) < 0) {
        std::printf("[%s], L:%d Could not open input file\n", tag, line);
        return false;
    }
    if (avformat_find_stream_info(*ctx, nullptr) < 0) {
        std::printf("[%s], L:%d Failed to retrieve input stream information\n", tag, line);
        avformat_close_input(ctx);
        return false;
    }
    return true;
}

}  // namespace jtrec
