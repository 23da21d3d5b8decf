/*
 * Takes one frame through size check, alignment, deciphering and start code rewriting, in that
 * order, before the record file writes it; a failure at any step gives -1 and nothing is written.
 */
#include "record/PlayRecordFile.h"

#include "stream/AlignedFrame.h"
#include "stream/FrameDecipher.h"
#include "stream/StartCodeNormaliser.h"

namespace jtplay {

int InputRecordFileFrame(CBaseRecordFile* file, __JT_FRAME_S__* frame, int& size)
{
    if (file == nullptr)
        return -1;
    if (frame == nullptr)
        return file->WriteFrame(nullptr, size, nullptr);
    if (size < int(wznet::kJtFrameHeadSize))
        return -1;
    AlignedFrame aligned;
    frame = aligned.align(frame, size_t(size));
    if (frame == nullptr)
        return -1;
    // The head's payload length must fit in what the caller handed over.
    if (uint64_t(frame->FrameSize) + 40 > uint64_t(unsigned(size)))
        return -1;
    // Deciphering has to come before the rewrite below, which looks for start codes in the plain
    // payload.
    if (!file->StreamKey().empty() && frame->FrameSize != 0 && wznet::jt_is_enciphered_type(frame->type))
        decipher_frame(file->StreamKey(), frame, frame->FrameSize);
    uint8_t* scratch = nullptr;
    try {
        scratch = file->ScratchFrame();
    } catch (...) {
        return -1;
    }
    if (scratch == nullptr)
        return -1;
    __JT_FRAME_S__* out = normalise_start_codes(frame, scratch, jtrec::kMaxFrameBytes, false);
    if (out == nullptr)
        return -1;  // the rewritten frame would not fit the scratch buffer
    // The length is worked out again from the rewritten frame, because its payload can be longer
    // than the one handed in.
    int n = static_cast<int>(wznet::kJtFrameHeadSize + out->FrameSize);
    return file->WriteFrame(out, n, nullptr);
}

}  // namespace jtplay
