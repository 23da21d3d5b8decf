// The resume record of one download: what a pause keeps (the open record file among it) so that
// the resumed download appends to the same file and skips what was already written. The download
// handle keeps it; the private-protocol worker and the JSON media download client both use it.
#pragma once

#include "BaseRecordFile.h"
#include "resume_mark.h"

#include <cstdint>
#include <memory>

namespace wznet {

// Everything but the open file: copied whole by the pause and start entries.
struct DownloadProgress : ResumeMark {
    uint64_t file_size = 0;
    uint64_t received = 0;
    bool opened_before = false;
    uint32_t index = 0;
    uint64_t total = 0;
    uint32_t record_size = 0;
    uint64_t in_file = 0;
    uint64_t first_time = 0;
    int32_t duration = 0;
    uint64_t total_size = 0;
    uint32_t last_percent = 0;
    uint32_t last_report_ms = 0;
    int32_t segments_left = 0;
    bool saved = false;  // a pause of the private road saved its run here
    bool json = false;   // a pause of the JSON media road left its client's state here

    // The resume skip and the bookkeeping of one frame. While `writing` is false (a resumed
    // download) frames taken before are passed over: false.
    bool take(char type, uint32_t no, uint64_t time, bool& writing)
    {
        if (!writing) {
            if (!is_new(static_cast<uint8_t>(type), no, time))
                return false;
            writing = true;
        }
        taken(static_cast<uint8_t>(type), no, time);
        return true;
    }
};

struct DownloadResumeInfo : DownloadProgress {
    std::unique_ptr<CBaseRecordFile> file;
};

}  // namespace wznet
