// Writing media frames into a record file without a play instance: the frame writer shared by
// the record-file entry points (and later the stream recorder and the converter).
#pragma once

#include "BaseRecordFile.h"

namespace jtplay {

// Deciphers an enciphered frame with the file's stream key, rewrites three-byte start codes into
// the file's scratch buffer and writes the frame. size: the bytes present at frame (head and
// payload), at any address (a misaligned frame is copied first). The file's WriteFrame result
// (0, 2 a new day), or -1.
int InputRecordFileFrame(CBaseRecordFile* file, __JT_FRAME_S__* frame, int& size);

}  // namespace jtplay
