// Record download over the private protocol: one request (kMainDownload) for every record still to
// fetch, then the frames on the worker's own socket, written into record files (split by size,
// named after the record's file name), with per-cent progress, reconnection and pause/resume.
#pragma once

#include "BaseRecordFile.h"
#include "GetPrivateKey.h"
#include "download_resume.h"
#include "JTNet.h"
#include "job_worker.h"
#include "json_road.h"
#include "pack_frame.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wznet {

enum : uint32_t {
    JTNetMsgDownloadClose = 290,
    JTNetMsgDownloadOK = 291,
    JTNetMsgDownloadStorageFileError = 294,
    JTNetMsgDownloadPercent = 295,
};

// Seconds since 1970 (UTC) of a calendar time.
int32_t convert_utc_to_microsecond(const JTNetRecordTime& t);
JTNetRecordTime record_time_of(uint64_t seconds);
// The 8-byte time of the wire records; `day_only` writes 00:00:00.
void put_record_time(uint8_t* p, const JTNetRecordTime& t, bool day_only = false);
// "<name without extension>_YYYY-MM-DD_hh-mm-ss.<ext>" for the piece starting at `time_us`.
std::string split_file_name(const std::string& name, uint64_t time_us);

class DevDownloadRecordImpl : public job_worker, public std::enable_shared_from_this<DevDownloadRecordImpl> {
public:
    // `previous`: the worker of the download's last run, whose end this one's task waits for
    // before it touches the resume record (a pause from a callback does not wait for it).
    DevDownloadRecordImpl(std::shared_ptr<DevConnection> conn, std::shared_ptr<DownloadResumeInfo> resume,
                          std::shared_ptr<DevDownloadRecordImpl> previous = nullptr);
    ~DevDownloadRecordImpl() override;

    [[nodiscard]] bool SetFileParam(const JTNetDownloadByFileParam& p, bool resume);
    [[nodiscard]] bool SetTimeParam(const JTNetDownloadByTimeParam& p, bool resume);
    static void* DownloadRecordRecvFiles(void* arg);
    // reason 0 stop, 1 pause (the open file stays in the resume record).
    void Stop(uint8_t reason);

private:
    enum class step { next_attempt, end_task, receive_on };
    void RecvFiles();
    bool Attempt();
    // One session of the JSON media road: a fresh stream key, a download client started (or
    // renewed) with it, and a wait until its session ends. False ends the task.
    bool HttpAttempt();
    std::string SessionText(const std::string& id, const std::string& key, bool enc, int login_type,
                            uint32_t index, bool full);
    void wake() override { key_.stop(); }
    static void http_status_callback_fun(const char* text, void* user);
    static int http_data_callback_fun(const uint8_t* frame, int len, void* user);
    step OnFrame(const uint8_t* frame, size_t size);
    step OnFileEnd();
    // What both kinds of download take alike from their parameters.
    template <typename P>
    void TakeCommon(const P& p, bool resume, bool by_time);
    void Status(uint32_t code, uint32_t value, uint32_t index);
    bool OpenFile(const std::string& name);
    void CloseFile();
    std::vector<uint8_t> RequestBody();

    std::shared_ptr<DownloadResumeInfo> resume_;
    std::shared_ptr<DevDownloadRecordImpl> previous_;
    int retries_ = 6;
    bool by_time_ = false;
    int32_t channel_ = 0, stream_type_ = 0, list_type_ = 2;
    uint32_t pass_through_ = 0;
    size_t record_stride_ = 76;
    std::vector<std::vector<uint8_t>> records_;
    std::vector<std::string> names_;
    JTNetDownloadStatusCallback status_ = nullptr;
    JTNetDownloadDataCallback data_ = nullptr;
    JTNetJsonStatusCallback http_status_ = nullptr;
    std::string type_array_;
    void* user_ = nullptr;
    int64_t max_file_ = -1;
    std::unique_ptr<backupspecialinfo_t> special_;
    uint64_t end_limit_ = 0;
    std::string password_;
    std::atomic<uint8_t> reason_{0};  // set by Stop on the caller's thread
    bool resume_flag_ = false;
    // State of the run (saved into the resume record by a pause).
    bool writing_ = true;
    std::unique_ptr<CBaseRecordFile> file_;
    bool opened_before_ = false;
    uint32_t index_ = 0;
    uint64_t total_ = 0, in_file_ = 0, first_time_ = 0, total_size_ = 0;
    uint32_t record_size_ = 0;
    int32_t duration_ = 0, segments_left_ = 1;
    bool first_frame_ = true;
    uint32_t last_percent_ = 0, last_report_ms_ = 0;
    PackFrameBuf fb_;
    // The JSON media road.
    GetPrivateKey key_;
    json_session session_;
    std::atomic<bool> finished_{false};
    void* client_ = nullptr;  // the task's thread only
    bool json_road_ = false;
};

}  // namespace wznet
