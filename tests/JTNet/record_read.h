// Reads a record file back with the record-file readers: every frame (head and payload), with the
// reader's decode-only mark taken off so that it compares with the frame that was written.
#pragma once

#include "BaseRecordFile.h"
#include "JTFrameHead.h"
#include "jt_frame.h"

#include <string>
#include <vector>

namespace workers_test {

using Frames = std::vector<std::vector<uint8_t>>;

inline Frames read_frames(const std::string& path)
{
    Frames out;
    auto f = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    if (!f)
        return out;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    for (;;) {
        int size = static_cast<int>(buf.size());
        if (f->ReadFrame(buf.data(), size) != 0)
            break;
        const size_t n = wznet::jt_frame_size(buf.data()) + 40;
        std::vector<uint8_t> frame(buf.begin(), buf.begin() + static_cast<long>(n));
        frame[7] &= static_cast<uint8_t>(~wznet::kJtFrameDecodeOnly);
        out.push_back(std::move(frame));
    }
    f->Close();
    return out;
}

}  // namespace workers_test
