// Opening a file through libavformat for the record readers of foreign AVI and MP4 files.
#pragma once

struct AVFormatContext;

namespace jtrec {
// Opens the input and reads its stream information, printing the readers' messages with tag;
// false (and *ctx null) on failure.
bool ffmpeg_open_input(AVFormatContext** ctx, const char* path, const char* tag, int line);
}  // namespace jtrec
