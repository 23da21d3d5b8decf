// How the record download worker writes a frame into its record file. The player's frame writer
// (which removes the protection of protected frames with the file's key and mends start codes)
// is installed here by whoever links the player beside the device SDK; without it the file's own
// WriteFrame writes the frame as it came.
#pragma once

#include <cstdint>

class CBaseRecordFile;

namespace wznet {

// (file, frame: head and payload, size: the bytes at frame) -> 0 or the file's non-negative
// WriteFrame result on success, negative on failure.
using record_frame_writer = int (*)(CBaseRecordFile* file, uint8_t* frame, int size);

// Null restores the file's own WriteFrame.
void set_record_frame_writer(record_frame_writer writer);
int write_record_frame(CBaseRecordFile* file, uint8_t* frame, int size);

}  // namespace wznet
