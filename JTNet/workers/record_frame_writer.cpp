/*
 * Passes record frames to the installed writer, or to the file's own WriteFrame when none is set.
 */
#include "record_frame_writer.h"

#include "BaseRecordFile.h"

#include <atomic>

namespace wznet {

namespace {
std::atomic<record_frame_writer> g_writer{nullptr};
}

void set_record_frame_writer(record_frame_writer writer) { g_writer = writer; }

int write_record_frame(CBaseRecordFile* file, uint8_t* frame, int size)
{
    if (!file)
        return -1;
    // One load serves both test and call, so a concurrent change to null cannot come between them.
    if (record_frame_writer w = g_writer.load())
        return w(file, frame, size);
    int n = size;
    return file->WriteFrame(frame, n, nullptr);
}

}  // namespace wznet
