// Local recording of a stream play: frames written to a record file chosen by the path's
// extension, a switch to a new file at the next key frame, size splits with time-stamped names,
// and a snapshot picture from the first key frame of each file. The owner serialises every call
// (the stream play holds its main mutex).
#pragma once

#include "BaseRecordFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace jtplay {

class LocalRecorder {
public:
    // Messages to the owner: 31 a record file could not be opened, 32 a frame was not written.
    static constexpr int kMsgOpenFailed = 31;
    static constexpr int kMsgWriteFailed = 32;

    struct Events {
        std::function<void(int code)> message;
        std::function<void()> cross_day;  // the writer saw the UTC day change
        // Decode key (may be null) then frame and save the picture under path; true when saved.
        std::function<bool(const __JT_FRAME_S__* key, const __JT_FRAME_S__* frame, const std::string& path)> snapshot;
        // The frame writer (the player's InputRecordFileFrame); by default the file's WriteFrame.
        std::function<int(CBaseRecordFile* file, __JT_FRAME_S__* frame, int& size)> write;
    };

    LocalRecorder() = default;
    explicit LocalRecorder(Events events);
    void SetEvents(Events events) { events_ = std::move(events); }
    ~LocalRecorder();

    // JTFILE_INFO form: 0 (also when already recording), -1 when the file cannot be made.
    int Start(const char* path, const char* picture_path, int32_t record_at_output);
    // JTFILE_INFO_EX form: size limit in MiB (0 none), backup block and password optional.
    int StartEx(const char* path, const char* picture_path, int32_t size_mib, const backupspecialinfo_t* backup,
                const char* password);
    // Closes the file; its time range goes to begin and end. 0.
    int Stop(uint64_t& begin, uint64_t& end);
    // A new file from the next key frame on; -1 while one is pending or for a path without ".".
    int Switch(const char* next_path, const char* next_password);
    // The stream play's tidy step: limits and paths go, an open file stays.
    void Tidy();

    // RecordWithoutLock: one frame of FrameSize + 40 bytes; key is the last 'I' frame kept by the
    // decode task (may be null).
    void Record(__JT_FRAME_S__* frame, const __JT_FRAME_S__* key);

    // Fills the open file's range; -1 in every case, as the stream instance answers.
    int GetPlayFileTimeRange(uint64_t& begin, uint64_t& end);

    bool Recording() const { return recording_ && file_ != nullptr; }
    bool RecordAtOutput() const { return record_at_output_ != 0; }
    const std::string& CurrentPath() const { return record_path_; }

    // "<path up to its last dot>_YYYY-MM-DD-hh-mm-ss.<extension>" for a time in microseconds
    // (rounded to whole seconds, UTC); a path without "." gets the suffix at its end.
    static std::string SplitName(const std::string& path, uint64_t time_us);

private:
    std::unique_ptr<CBaseRecordFile> OpenFile(const std::string& path, const std::string& password);
    int Write(__JT_FRAME_S__* frame);
    void Message(int code);

    Events events_;
    std::unique_ptr<CBaseRecordFile> file_;
    bool recording_ = false;
    bool switch_pending_ = false;
    bool wait_key_ = true;
    std::string next_path_, next_password_;
    int32_t record_at_output_ = 0;
    uint64_t size_limit_ = 0;
    uint64_t written_ = 0;
    std::string record_path_, record_password_, picture_path_, pending_picture_path_;
    std::unique_ptr<backupspecialinfo_t> backup_;
};

}  // namespace jtplay
