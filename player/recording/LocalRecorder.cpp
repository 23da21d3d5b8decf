/*
 * Records stream frames into a file and moves on to a new one on request or past a size limit.
 * Start or StartEx opens the first file, Record handles each frame, and Stop closes the file and
 * reports its time range. Both kinds of change open the next file before replacing file_, so a
 * failed open leaves the recording in the old file. wait_key_ marks a file whose first key frame
 * is still to be handled, and a non-empty pending_picture_path_ a snapshot still to be taken.
 */
#include "recording/LocalRecorder.h"

#include <cstdio>
#include <ctime>
#include <new>

namespace jtplay {

namespace {

// An 'I' frame counts on its own. A 'V' frame counts only when an 'I' frame is at hand, because
// Record writes that one in front of it.
bool IsKeyFor(const __JT_FRAME_S__* frame, const __JT_FRAME_S__* key) {
    return frame->type == 'I' || (frame->type == 'V' && key != nullptr);
}

}  // namespace

LocalRecorder::LocalRecorder(Events events) : events_(std::move(events)) {}

LocalRecorder::~LocalRecorder() {
    if (file_)
        file_->Close();
}

void LocalRecorder::Message(int code) {
    if (events_.message)
        events_.message(code);
}

std::string LocalRecorder::SplitName(const std::string& path, uint64_t time_us) {
    // Adding half a second rounds to the nearest one: 1,500,000 gives 2 seconds and 1,499,999
    // gives 1. For time 0, "clip.mp4" becomes "clip_1970-01-01-00-00-00.mp4".
    const time_t secs = time_t((time_us + 500000) / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%04d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// Opens with the current backup_, so StartEx has to set that first. An empty password is passed on
// as null with its flag false. On each failure the result is null and file_ is untouched.
std::unique_ptr<CBaseRecordFile> LocalRecorder::OpenFile(const std::string& path, const std::string& password) {
    if (path.find('.') == std::string::npos)
        return nullptr;
    std::unique_ptr<CBaseRecordFile> file;
    try {
        file = CreateRecordFile(path.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!file)
        return nullptr;
    const bool with_password = !password.empty();
    if (file->Open(path.c_str(), false, with_password ? password.c_str() : nullptr, with_password, backup_.get(), false,
                   0) != 0)
        return nullptr;
    return file;
}

int LocalRecorder::Start(const char* path, const char* picture_path, int32_t record_at_output) {
    size_limit_ = 0;
    written_ = 0;
    record_path_.clear();
    picture_path_.clear();
    pending_picture_path_.clear();
    if (recording_)
        return 0;
    file_.reset();
    if (!path)
        return -1;
    // The plain start opens without password and without backup block.
    std::unique_ptr<CBaseRecordFile> file;
    if (std::string(path).find('.') != std::string::npos) {
        try {
            file = CreateRecordFile(path);
        } catch (const std::bad_alloc&) {
        }
        if (file && file->Open(path, false, nullptr, true, nullptr, false, 0) != 0)
            file.reset();
    }
    if (!file)
        return -1;
    // The state changes only once the file is open, so a failed start leaves recording_ false.
    file_ = std::move(file);
    record_path_ = path;
    record_password_.clear();
    picture_path_ = picture_path ? picture_path : "";
    record_at_output_ = record_at_output;
    recording_ = true;
    wait_key_ = true;
    pending_picture_path_ = picture_path_;
    return 0;
}

int LocalRecorder::StartEx(const char* path, const char* picture_path, int32_t size_mib,
                           const backupspecialinfo_t* backup, const char* password) {
    size_limit_ = 0;
    written_ = 0;
    record_path_.clear();
    picture_path_.clear();
    pending_picture_path_.clear();
    if (recording_)
        return 0;
    file_.reset();
    if (!path)
        return -1;
    // Zero or a negative size means no limit; 2 gives 2,097,152 bytes. Widening before the
    // multiplication keeps large sizes from overflowing.
    size_limit_ = size_mib > 0 ? uint64_t(size_mib) * 1048576u : 0;
    backup_.reset();
    // A copy is kept because files opened later by a switch or a split need the block after this
    // call has returned.
    if (backup)
        backup_ = std::make_unique<backupspecialinfo_t>(*backup);
    const std::string pw = password ? password : "";
    file_ = OpenFile(path, pw);
    if (!file_)
        return -1;
    record_path_ = path;
    record_password_ = pw;
    picture_path_ = picture_path ? picture_path : "";
    record_at_output_ = 0;
    recording_ = true;
    wait_key_ = true;
    pending_picture_path_ = picture_path_;
    return 0;
}

// The range is asked for after Close. begin and end stay as the caller set them when nothing is
// being recorded. A switch still pending is dropped.
int LocalRecorder::Stop(uint64_t& begin, uint64_t& end) {
    if (recording_) {
        if (file_) {
            file_->Close();
            file_->GetTimeRange(begin, end);
            file_.reset();
        }
        recording_ = false;
    }
    switch_pending_ = false;
    wait_key_ = true;
    size_limit_ = 0;
    written_ = 0;
    record_path_.clear();
    picture_path_.clear();
    pending_picture_path_.clear();
    return 0;
}

// Only stores the request; Record opens the file at the next key frame.
int LocalRecorder::Switch(const char* next_path, const char* next_password) {
    // A path without "." could never be opened and would keep every key frame out of the file.
    if (switch_pending_ || !next_path || std::string(next_path).find('.') == std::string::npos)
        return -1;
    next_path_ = next_path;
    next_password_ = next_password ? next_password : "";
    switch_pending_ = true;
    return 0;
}

// With the limit at 0 Record makes no more size splits, yet it goes on writing to the open file.
void LocalRecorder::Tidy() {
    size_limit_ = 0;
    written_ = 0;
    record_path_.clear();
    picture_path_.clear();
    pending_picture_path_.clear();
}

int LocalRecorder::Write(__JT_FRAME_S__* frame) {
    int size = int(frame->FrameSize) + 40;
    if (events_.write)
        return events_.write(file_.get(), frame, size);
    return file_->WriteFrame(frame, size, nullptr);
}

// The order of the steps matters. A switch comes before the write, so the key frame lands in the
// new file; the size check comes after it, so the frame that passes the limit is counted first.
void LocalRecorder::Record(__JT_FRAME_S__* frame, const __JT_FRAME_S__* key) {
    if (!recording_ || !file_ || !frame)
        return;
    // 1. A pending switch takes effect at a key frame.
    if (switch_pending_ && IsKeyFor(frame, key)) {
        auto next = OpenFile(next_path_, next_password_);
        if (!next) {
            // switch_pending_ stays set, so the open is tried again, with another message on
            // failure, at the next key frame.
            Message(kMsgOpenFailed);
        } else {
            file_ = std::move(next);
            written_ = 0;
            record_path_ = next_path_;
            record_password_ = next_password_;
            switch_pending_ = false;
            wait_key_ = true;
        }
    }
    // 2. The frame itself.
    CBaseRecordFile* written_to = file_.get();
    const int r = Write(frame);
    if (r == -1)
        Message(kMsgWriteFailed);
    else if (r == 2 && events_.cross_day)
        events_.cross_day();
    written_ += uint64_t(frame->FrameSize) + 40;
    // 3. Size split at a key frame past the limit.
    if (size_limit_ > 0 && written_ > size_limit_ && frame->type == 'I' && !record_path_.empty()) {
        // With a limit of 1 MiB, exactly 1,048,576 bytes do not split; one byte more does, at an
        // 'I' frame. record_path_ keeps the name without a time, so suffixes do not pile up over
        // several splits.
        const std::string name = SplitName(record_path_, frame->time);
        auto next = OpenFile(name, record_password_);
        if (!next) {
            // written_ stays above the limit, so the next 'I' frame tries the split again.
            Message(kMsgOpenFailed);
        } else {
            file_ = std::move(next);
            written_ = 0;
            wait_key_ = true;
            if (!picture_path_.empty())
                pending_picture_path_ = SplitName(picture_path_, frame->time);
        }
    }
    // 4. The first key frame of a new file, and its snapshot.
    if (wait_key_ && IsKeyFor(frame, key)) {
        // A 'V' frame needs its 'I' frame in front. An 'I' frame already stored in this file by
        // step 2 is not written a second time.
        if (frame->type == 'V') {
            __JT_FRAME_S__* k = const_cast<__JT_FRAME_S__*>(key);
            if (Write(k) == -1)
                Message(kMsgWriteFailed);
            if (Write(frame) == -1)
                Message(kMsgWriteFailed);
        } else if (file_.get() != written_to) {
            // After a split, step 2 has put this frame at the end of the old file, so the new one
            // needs its own copy to begin with a key frame.
            if (Write(frame) == -1)
                Message(kMsgWriteFailed);
        }
        if (!pending_picture_path_.empty()) {
            if (events_.snapshot)
                events_.snapshot(frame->type == 'V' ? key : nullptr, frame, pending_picture_path_);
            // Cleared whatever the snapshot returned, so there is one attempt for each path.
            pending_picture_path_.clear();
        }
        wait_key_ = false;
    }
}

int LocalRecorder::GetPlayFileTimeRange(uint64_t& begin, uint64_t& end) {
    if (file_)
        file_->GetTimeRange(begin, end);
    return -1;
}

}  // namespace jtplay
