// The resume record of one download: what a pause keeps (the open record file among it) so that
// the resumed download appends to the same file and skips what was already written. The download
// handle keeps it; the private-protocol worker and the JSON media download client both use it.
#pragma once

#include "BaseRecordFile.h"

#include <cstdint>
#include <memory>

namespace wznet {

// Everything but the open file: copied whole by the pause and start entries.
struct DownloadProgress {
    char last_type = 0;
    uint64_t last_key_time = 0;
    uint64_t last_time = 0;
    uint32_t last_no = 0;
    uint64_t last_taken_time = 0;  // of the last frame of any type, audio included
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
    // download) frames written before the pause are passed over: false. Audio taken after the
    // last video frame is not taken again, and audio sent after it but not yet taken is not lost
    // either: both are told by the time of the last frame taken.
    bool take(char type, uint32_t no, uint64_t time, bool& writing)
    {
        if (!writing) {
            const bool video = type == 'I' || type == 'P' || type == 'V';
            if ((video && no > last_no && time > last_key_time) || (last_taken_time != 0 && time > last_taken_time))
                writing = true;
            else
                return false;
        }
        last_taken_time = time;
        if (type != 'A') {
            if (type != 'P')
                last_key_time = time;
            last_type = type;
            last_time = time;
            last_no = no;
        }
        return true;
    }
};

struct DownloadResumeInfo : DownloadProgress {
    std::unique_ptr<CBaseRecordFile> file;
};

}  // namespace wznet
