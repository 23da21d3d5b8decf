/*
 * Downloads recordings into local files, by a list of records or by a time range. SetFileParam or
 * SetTimeParam fills the request records and names first; the task then runs RecvFiles, which
 * repeats Attempt until the download ends, is stopped or runs out of retries. Attempt either
 * receives frames on its own socket, handing them to OnFrame and OnFileEnd, or goes to
 * HttpAttempt, where a media client does the work and reports through the two static callbacks.
 * The shared DownloadResumeInfo carries the position across reconnects and from a paused worker to
 * the one that resumes it.
 */
#include "DevDownloadRecordImpl.h"

#include "le_bytes.h"
#include "json_road.h"
#include "record_frame_writer.h"
#include "wz_net_record.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace wznet {

namespace {

constexpr size_t kNameWidth = 512;
constexpr uint8_t kPackFileEnd = 3;
// Passed together to the read-ahead calls: 8 chunks of 256 KiB come to 2 MiB.
constexpr size_t kReadAheadChunk = 256 * 1024;
constexpr size_t kReadAheadChunks = 8;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Lays a time out in 8 bytes: a little-endian year, five single bytes and a zero. wire_time reads
// the same layout back, so the two must change together.
void put_record_time(uint8_t* p, const JTNetRecordTime& t, bool day_only)
{
    store_le16(p, t.year);
    p[2] = t.month;
    p[3] = t.day;
    p[4] = day_only ? 0 : t.hour;
    p[5] = day_only ? 0 : t.minute;
    p[6] = day_only ? 0 : t.second;
    p[7] = 0;
}

// The result is in whole seconds since the start of 1970, not microseconds: 1970-01-02 00:00:01
// gives 86401. From January 2038 on the 32-bit value turns negative, which is why the end limit
// reads it back as unsigned.
int32_t convert_utc_to_microsecond(const JTNetRecordTime& t)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    for (int y = 1970; y < t.year; ++y)
        days += leap(y) ? 366 : 365;
    for (int m = 1; m < t.month && m <= 12; ++m)
        days += (m == 2 && leap(t.year)) ? 29 : kDays[m - 1];
    // Days count from 1, so the first of a month adds nothing; a day of 0 is treated the same way.
    days += t.day > 0 ? t.day - 1 : 0;
    return static_cast<int32_t>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
}

JTNetRecordTime record_time_of(uint64_t seconds)
{
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    JTNetRecordTime t{};
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint8_t>(tm.tm_mon + 1);
    t.day = static_cast<uint8_t>(tm.tm_mday);
    t.hour = static_cast<uint8_t>(tm.tm_hour);
    t.minute = static_cast<uint8_t>(tm.tm_min);
    t.second = static_cast<uint8_t>(tm.tm_sec);
    return t;
}

std::string split_file_name(const std::string& name, uint64_t time_us)
{
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // The time is rounded to the nearest second: 86399600000 microseconds becomes 86400 seconds,
    // so "a.mp4" turns into "a_1970-01-02_00-00-00.mp4".
    const JTNetRecordTime t = record_time_of((time_us + 500000) / 1000000);
    char buf[64];
    std::snprintf(buf, sizeof buf, "_%04d-%02d-%02d_%02d-%02d-%02d.", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return stem + buf + ext;
}

DevDownloadRecordImpl::DevDownloadRecordImpl(std::shared_ptr<DevConnection> conn,
                                             std::shared_ptr<DownloadResumeInfo> resume,
                                             std::shared_ptr<DevDownloadRecordImpl> previous)
    : job_worker(std::move(conn), "download", 1), resume_(std::move(resume)), previous_(std::move(previous))
{
}

DevDownloadRecordImpl::~DevDownloadRecordImpl() = default;

namespace {

// A file name of the caller: at most one 512-byte field, and a record is named by it alone.
bool take_name(const char* p, size_t width, std::string& out)
{
    out.assign(p, strnlen(p, width));
    return !out.empty();
}

}  // namespace

// Adds one request record and one name per entry, so that index_ addresses both lists. It returns
// false for a list that is missing, empty, over 100000 entries or of an unknown type, and for an
// empty name.
bool DevDownloadRecordImpl::SetFileParam(const JTNetDownloadByFileParam& p, bool resume)
{
    if (!p.records || !p.file_names || p.count <= 0 || p.count > 100000 || p.list_type < 1 || p.list_type > 3)
        return false;
    // The caller's records are 56, 76 or 84 bytes apart depending on the list type. This is the
    // step through the input only: an 84-byte record is walked as 84 bytes but copied as its first
    // 56.
    const size_t form = p.list_type == 1 ? 56 : p.list_type == 2 ? 76 : 84;
    const auto* src = static_cast<const uint8_t*>(p.records);
    for (int32_t i = 0; i < p.count; ++i) {
        const uint8_t* r = src + size_t(i) * form;
        // The request carries 76-byte records for list type 2 and 56-byte ones otherwise.
        records_.emplace_back(r, r + (p.list_type == 2 ? 76 : 56));
        std::string name;
        if (!take_name(p.file_names + size_t(i) * kNameWidth, kNameWidth, name))
            return false;
        names_.push_back(name);
    }
    list_type_ = p.list_type;
    record_stride_ = p.list_type == 2 ? 76 : 56;
    TakeCommon(p, resume, false);
    return true;
}

// Builds a single 76-byte record that describes the time range, so the rest of the class can treat
// both kinds of download alike. SessionText reads the same offsets back.
bool DevDownloadRecordImpl::SetTimeParam(const JTNetDownloadByTimeParam& p, bool resume)
{
    std::vector<uint8_t> r(76, 0);
    store_le32(r.data(), 76);
    put_record_time(r.data() + 4, p.begin);
    put_record_time(r.data() + 12, p.end);
    store_le32(r.data() + 20, p.record_type);
    // SessionText knows the words at 28 and 32 as record id and disk event id, and sends them for
    // a download by file only.
    store_le32(r.data() + 28, 0xFFFFFFFFu);
    store_le32(r.data() + 32, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i)
        store_le32(r.data() + 48 + 4 * i, p.record_type_ex[i]);
    records_.push_back(r);
    std::string name;
    if (!take_name(p.file_name, sizeof p.file_name, name))
        return false;
    names_.push_back(name);
    list_type_ = 2;
    record_stride_ = 76;
    segments_left_ = p.segment_count > 0 ? p.segment_count : 1;
    total_size_ = p.total_size;
    duration_ = convert_utc_to_microsecond(p.end) - convert_utc_to_microsecond(p.begin);
    // Frame times are in microseconds, so the limit is too. An end at second 1000 gives
    // 1005000000, which leaves five seconds of slack before OnFrame takes the range as finished.
    end_limit_ = (uint64_t(uint32_t(convert_utc_to_microsecond(p.end))) + 5) * 1000000ull;
    TakeCommon(p, resume, true);
    return true;
}

template <typename P>
void DevDownloadRecordImpl::TakeCommon(const P& p, bool resume, bool by_time)
{
    channel_ = static_cast<int32_t>(p.channel);
    stream_type_ = p.stream_type;
    pass_through_ = p.pass_through;
    status_ = p.status_callback;
    data_ = p.data_callback;
    user_ = p.user;
    // A limit of 2 MB becomes 2097152 bytes. Zero or less is kept as -1, which OnFrame reads as no
    // splitting.
    max_file_ = p.max_single_file_mb > 0 ? int64_t(p.max_single_file_mb) * 1048576 : -1;
    password_ = p.password ? p.password : "";
    if (p.special_info) {
        // A copy is kept because files are opened later, on the task, long after the caller's
        // pointer was handed over.
        special_ = std::make_unique<backupspecialinfo_t>();
        std::memcpy(special_->bytes, p.special_info, sizeof special_->bytes);
    }
    resume_flag_ = resume;
    by_time_ = by_time;
    http_status_ = p.http_status_callback;
    // A download by file sends no record type array.
    type_array_ = by_time && p.record_type_array ? p.record_type_array : "";
    key_.set_connection(conn_.get(), channel_);
    key_.set_running(true);
}

void DevDownloadRecordImpl::Stop(uint8_t reason)
{
    // Stored before the base class stops the task, because RecvFiles reads it after its loop to
    // choose between saving the state and closing the file.
    reason_ = reason;
    job_worker::Stop();
}

void DevDownloadRecordImpl::Status(uint32_t code, uint32_t value, uint32_t index)
{
    if (status_)
        deliver([&] { status_(code, value, index, user_); });
}

void* DevDownloadRecordImpl::DownloadRecordRecvFiles(void* arg)
{
    auto self = task_holder<DevDownloadRecordImpl>(arg);
    self->RecvFiles();
    self->task_done(0);
    return nullptr;
}

std::vector<uint8_t> DevDownloadRecordImpl::RequestBody()
{
    std::vector<uint8_t> body(24, 0);
    store_le32(body.data(), 24);
    store_le32(body.data() + 8, static_cast<uint32_t>(channel_));
    body[12] = static_cast<uint8_t>(stream_type_);
    body[13] = !by_time_ && list_type_ == 2 ? 1 : 0;
    store_le32(body.data() + 20, pass_through_);
    // Records already finished are left out, so a reconnect asks only for the rest. With three
    // 56-byte records and index_ at 1 the body is 24 + 112 = 136 bytes.
    for (size_t i = index_; i < records_.size(); ++i)
        body.insert(body.end(), records_[i].begin(), records_[i].begin() + static_cast<long>(record_stride_));
    return body;
}

// The whole life of the task: take over or reset the resume state, run attempts, then save or
// close. Nothing else may use the resume state meanwhile, as it is changed frame by frame.
void DevDownloadRecordImpl::RecvFiles()
{
    if (previous_) {
        // The earlier worker shares the resume state and fills it in at its very end, so it has to
        // finish before anything is read here.
        previous_->WaitEnded();
        previous_.reset();
    }
    DownloadResumeInfo& r = *resume_;
    if (resume_flag_ && r.json) {
        // Left as the media client left it: the resumed client takes it.
    } else if (resume_flag_ && r.saved) {
        file_ = std::move(r.file);
        opened_before_ = r.opened_before;
        index_ = r.index;
        total_ = r.total;
        record_size_ = r.record_size;
        in_file_ = r.in_file;
        first_time_ = r.first_time;
        // A stored zero does not override what this call's own parameters gave.
        total_size_ = r.total_size ? r.total_size : total_size_;
        last_percent_ = r.last_percent;
        last_report_ms_ = r.last_report_ms;
        segments_left_ = r.segments_left ? r.segments_left : segments_left_;
        first_frame_ = first_time_ == 0;
        // With a mark from before the pause, frames are first matched against it and skipped;
        // without one, writing begins at once.
        writing_ = r.empty();
    } else {
        // A fresh start drops whatever an earlier download left, an open file included.
        r = DownloadResumeInfo{};
        writing_ = true;
        last_report_ms_ = now_ms32();
    }
    r.saved = false;
    for (bool first = true; running_ && retries_ > 0; first = false) {
        // The first attempt goes out at once; later ones wait in back_off, which can also end the
        // loop.
        if ((!first && !back_off()) || !Attempt())
            break;
    }
    // Read once, so that the client and the saved state are handled for the same reason. Reason 1
    // is the pause; any other ends the download for good.
    const uint8_t reason = reason_;
    if (client_) {
        if (reason == 1) {
            (void)wz_net_stop_download_by_pause(client_, resume_.get());
            resume_->json = true;
        } else {
            (void)wz_net_stop_download(client_);
        }
        client_ = nullptr;
    }
    if (json_road_) {
        CloseFile();
    } else if (reason == 1) {
        // The open file moves into the resume state instead of being closed, so the resumed worker
        // goes on writing to the same file.
        r.file = std::move(file_);
        r.opened_before = opened_before_;
        r.index = index_;
        r.total = total_;
        r.record_size = record_size_;
        r.in_file = in_file_;
        r.first_time = first_time_;
        r.duration = duration_;
        r.total_size = total_size_;
        r.last_percent = last_percent_;
        r.last_report_ms = last_report_ms_;
        r.segments_left = segments_left_;
        r.saved = true;
    } else {
        CloseFile();
    }
}

void DevDownloadRecordImpl::CloseFile()
{
    if (file_) {
        file_->Close();
        file_.reset();
    }
}

// False covers both a name for which no writer could be created and a writer that failed to open.
// An empty password is passed on as null.
bool DevDownloadRecordImpl::OpenFile(const std::string& name)
{
    file_ = CreateRecordFile(name.c_str());
    if (!file_)
        return false;
    return file_->Open(name.c_str(), false, password_.empty() ? nullptr : password_.c_str(), false, special_.get(),
                       false, 0) == 0;
}

// False ends the task.
bool DevDownloadRecordImpl::Attempt()
{
    socket_.close();
    if (!wait_logged_in(*conn_, &stop_ev_, &running_))
        return false;
    view_ = conn_->WorkerView();
    if (!view_.media_protocol)
        return HttpAttempt();
    DownloadResumeInfo& r = *resume_;
    // The device starts again at the last key frame: what was written since is skipped, not
    // written twice.
    if (!r.empty()) {
        writing_ = false;
        r.rewind();
    }
    // The request is narrowed to begin at the last key frame. Times on the wire have whole
    // seconds, so 12700000 microseconds asks from second 12, and frames already written may come
    // again.
    if (r.last_key_time && index_ < records_.size())
        put_record_time(records_[index_].data() + 4, record_time_of(r.last_key_time / 1000000));
    std::vector<uint8_t> body = RequestBody();
    // RequestBody leaves this word at zero, since it belongs to the current connection.
    store_le32(body.data() + 4, view_.request_word);
    MsgHeadWrap head = worker_head(view_, kMainDownload, 0, static_cast<uint32_t>(body.size()));
    head.reserved = by_time_ ? 1 : 0;
    char text[48];
    std::snprintf(text, sizeof text, "[stream] download_ch_%d", channel_);
    auto answer = std::make_unique<MsgBuf>();
    // A failure to connect or to get an answer is retried, as the device may only be out of reach
    // for now.
    if (!socket_.open(view_, socket_times{3, 5, 1 << 20, 5000}) || !conn_->logged_in() ||
        !socket_.exchange(view_, head, body.data(), *answer, text))
        return running_;
    switch (answer->head.ack) {
    case kAckOk: break;
    // These refusals are reported with the index of the record and end the download. An answer not
    // listed here leads to another attempt.
    case kAckNoPermission: case kAckNoPlaybackAuth: Status(310, 0, index_); running_ = false; return false;
    case kAckNoBandwidth: Status(308, 0, index_); running_ = false; return false;
    case kAckDevicePlayback: Status(306, 0, index_); running_ = false; return false;
    case kAckHddFormat: Status(307, 0, index_); running_ = false; return false;
    case kAckModifyHdd: Status(311, 0, index_); running_ = false; return false;
    default:
        return running_;
    }
    session_opened();
    // Only a listed record carries its size; a time range measures progress by the total size or
    // the duration.
    if (!by_time_ && index_ < records_.size())
        record_size_ = load_le32(records_[index_].data() + 24);
    FrameBuf fv1;
    PackBuf pack;
    // Half a frame left from the previous connection must not be joined to packs of this one.
    fb_.reset();
    // Frames come back to back in small packs or envelopes: a thread of the socket receives them
    // in chunks (and opens part of the envelopes) while this one writes what came before.
    const bool envelopes = view_.protection_mode == 4;
    if (!(envelopes ? socket_.sock().StartEnvelopeReadAhead(kReadAheadChunk, kReadAheadChunks)
                    : socket_.sock().StartReadAhead(kReadAheadChunk, kReadAheadChunks)))
        return running_;
    for (;;) {
        step s = step::receive_on;
        // Cleared so that a failed receive which sets no system error can be told from one that
        // does. Only the former uses up a retry.
        errno = 0;
        if (envelopes) {
            MsgHeadWrap inner;
            if (!socket_.sock().RecvFrameV1(fv1, &inner)) {
                if (errno == 0)
                    --retries_;
                return running_;
            }
            // Messages of other kinds are passed over and receiving goes on.
            if (inner.main == kMainFrame)
                s = OnFrame(fv1.frame(), fv1.frame_len);
            else if (inner.main == kMainFileEnd)
                s = OnFileEnd();
        } else {
            if (!socket_.sock().RecvPack(pack)) {
                if (errno == 0)
                    --retries_;
                return running_;
            }
            if (pack.head.pack_type == kPackFileEnd)
                s = OnFileEnd();
            else if (AddPackToFrame(fb_, pack, true))
                s = OnFrame(fb_.frame(), fb_.frame_len());
        }
        if (s == step::end_task)
            return false;
        // When the login is lost this leaves the loop, and the next attempt waits for a new login
        // before connecting.
        if (s == step::next_attempt || !running_ || !conn_->logged_in())
            return running_;
    }
}

namespace {

JTNetRecordTime wire_time(const uint8_t* t) { return JTNetRecordTime{load_le16(t), t[2], t[3], t[4], t[5], t[6], 0}; }

}  // namespace

// Builds the JSON text for the media client. The full form describes the download and is used to
// start a client; the short one only carries new session data to a client already running. The
// text holds the key, so the caller wipes it after use.
std::string DevDownloadRecordImpl::SessionText(const std::string& id, const std::string& key, bool enc,
                                               int login_type, uint32_t index, bool full)
{
    Json::Value v = session_json(view_, id, key, login_type, index);
    if (full) {
        const uint8_t* rec = records_[0].data();
        v["version"] = enc ? "v0" : "v1";
        v["channel"] = channel_;
        v["stream type"] = stream_words(stream_type_);
        v["record type"] = load_le32(rec + 20);
        v["begin time"] = time_text(wire_time(rec + 4));
        v["end time"] = time_text(wire_time(rec + 12));
        v["request frame count"] = 200;
        v["file name"] = names_[0];
        if (by_time_) {
            v["file size"] = static_cast<Json::UInt64>(total_size_);
            // Turns the byte limit back into megabytes, with 0 for no limit.
            v["max single file size"] = max_file_ < 0 ? 0 : static_cast<int>(max_file_ / 1048576);
        } else {
            v["file size"] = load_le32(rec + 24);
            v["disk event id"] = load_le32(rec + 32);
            v["record id"] = load_le32(rec + 28);
        }
        v["password"] = password_;
        Json::Value ex(Json::arrayValue);
        for (int i = 0; i < 4; ++i)
            ex.append(record_stride_ >= 48 + 4 * size_t(i) + 4 ? load_le32(rec + 48 + 4 * i) : 0u);
        v["record_type_ex"] = ex;
        Json::Value arr;
        if (!type_array_.empty() && parse_json_text(type_array_.c_str(), arr))
            v["record_type_arr"] = arr;
    }
    return Json::writeString(Json::StreamWriterBuilder(), v);
}

// Runs one session through the media client and waits for it to end. The client outlives a single
// attempt: it is created once, then given fresh session data after each loss, and RecvFiles stops
// it.
bool DevDownloadRecordImpl::HttpAttempt()
{
    json_road_ = true;
    // A session of the JSON media road downloads one record into one file.
    if (names_.size() != 1 || records_.size() != 1) {
        Status(JTNetMsgDownloadStorageFileError, 0, index_);
        retries_ = 0;
        return false;
    }
    std::string id, key;
    bool enc = false;
    int login_type = 0;
    if (!key_.get_private_key(id, key, enc, login_type))
        return running_;
    std::string text = SessionText(id, key, enc, login_type, session_.begin(), client_ == nullptr);
    // The key is in the text by now, so this copy is wiped early; the text follows once the client
    // has been called.
    OPENSSL_cleanse(&key[0], key.size());
    bool ok;
    if (client_) {
        ok = wz_net_update_session_info(client_, text.c_str()) == 0;
    } else {
        // The client gets this object as its user pointer, so both callbacks depend on the worker
        // existing until RecvFiles has stopped the client. Resume data goes along only if the
        // media client itself was paused before.
        wz_net_download_param dp{text.c_str(), &http_status_callback_fun, &http_data_callback_fun, this,
                                 resume_flag_ && resume_->json ? resume_.get() : nullptr};
        client_ = by_time_ ? wz_net_start_download_by_time(&dp) : wz_net_start_download_by_file(&dp);
        ok = client_ != nullptr;
        resume_->json = false;
    }
    OPENSSL_cleanse(&text[0], text.size());
    if (!ok && !client_) {
        // A start that the client refuses (a record it cannot ask for) does not get better.
        Status(JTNetMsgDownloadStorageFileError, 0, index_);
        retries_ = 0;
        return false;
    }
    // A failed update with a client present is not final: the session is marked as ended and
    // another attempt follows.
    if (ok)
        session_opened();
    else
        session_.end();
    wait_while(session_.alive());
    // Set by the status callback at the end of the record. Without it the session was merely lost,
    // and the attempt is repeated.
    if (finished_) {
        if (!by_time_)
            Status(JTNetMsgDownloadOK, 0, 0);
        Status(JTNetMsgDownloadClose, 0, 0);
        retries_ = 0;
        return false;
    }
    return running_;
}

void DevDownloadRecordImpl::http_status_callback_fun(const char* text, void* user)
{
    auto* self = static_cast<DevDownloadRecordImpl*>(user);
    std::string status;
    if (!self || !self->session_.take_status(text, status))
        return;
    // The client reports the end of the record as "file net end".
    const bool end = status == "file net end";
    if (end) {
        // Has to come before the session ends, because HttpAttempt looks at this flag as soon as
        // its wait is over.
        self->finished_ = true;
        self->session_.end();
    }
    if (!self->http_status_)
        return;
    // The client's own end text is replaced by two messages, ok and then close, sent within one
    // delivery.
    self->deliver([&] {
        if (end) {
            self->http_status_("{\"status\":\"download ok\"}", self->user_);
            self->http_status_("{\"status\":\"download close\"}", self->user_);
        } else {
            self->http_status_(text, self->user_);
        }
    });
}

int DevDownloadRecordImpl::http_data_callback_fun(const uint8_t* frame, int len, void* user)
{
    auto* self = static_cast<DevDownloadRecordImpl*>(user);
    if (!self || !frame || !self->data_)
        return 1;
    // Without a data callback, or when the call can no longer be delivered, the client gets 1.
    return self->deliver_value([&] { return self->data_(frame, static_cast<uint32_t>(len), self->user_); }, 1);
}

// Takes one whole frame: filters out repeats after a reconnect, offers it to the caller, writes
// it, then updates progress and checks the end of the range. Each return of end_task closes the
// task for good.
DevDownloadRecordImpl::step DevDownloadRecordImpl::OnFrame(const uint8_t* frame, size_t size)
{
    DownloadResumeInfo& r = *resume_;
    const char type = static_cast<char>(frame[4]);
    const uint32_t no = jt_frame_no(frame);
    const uint64_t time = load_le64(frame + 16);
    // Kept because take already moves the mark forward, and a frame that is never delivered has to
    // be undone below.
    const ResumeMark before = r;
    const bool was_writing = writing_;
    if (!r.take(type, no, time, writing_))
        return step::receive_on;
    bool write = true;
    if (data_) {
        bool offered = false;
        // The caller's callback may keep a frame out of the file by returning 0. Such a frame
        // still counts towards the progress.
        write = deliver_value(
            [&] {
                offered = true;
                return data_(frame, static_cast<uint32_t>(size), user_) != 0;
            },
            false);
        // A stop (a pause among them) came first: the frame went nowhere, so it is not taken and
        // a resume gets it again.
        if (!offered) {
            static_cast<ResumeMark&>(r) = before;
            writing_ = was_writing;
            return step::end_task;
        }
    }
    if (write) {
        if (file_ && type == 'I' && max_file_ >= 0 && int64_t(in_file_) > max_file_) {
            CloseFile();
            if (!OpenFile(split_file_name(names_[index_], time))) {
                Status(JTNetMsgDownloadStorageFileError, 0, index_);
                retries_ = 0;
                return step::end_task;
            }
            in_file_ = 0;
        } else if (!file_) {
            // The file is opened with the first frame to be written, not before, so a record that
            // yields none leaves no file behind.
            const std::string& name = names_[index_];
            if (name.find('.') == std::string::npos || !OpenFile(name)) {
                Status(JTNetMsgDownloadStorageFileError, 0, index_);
                retries_ = 0;
                return step::end_task;
            }
            // Reported once per download; the flag survives a pause, so a resumed worker does not
            // repeat it.
            if (!opened_before_) {
                opened_before_ = true;
                Status(JTNetMsgDownloadPercent, 1, index_);
            }
        }
        if (write_record_frame(file_.get(), const_cast<uint8_t*>(frame), static_cast<int>(size)) != 0) {
            Status(JTNetMsgDownloadStorageFileError, 0, index_);
            retries_ = 0;
            return step::end_task;
        }
    }
    if (first_frame_) {
        first_time_ = time;
        first_frame_ = false;
    }
    total_ += size;
    uint64_t percent = 0;
    if (!by_time_)
        percent = record_size_ ? total_ * 100 / record_size_ : 0;
    else if (total_size_)
        percent = total_ * 100 / total_size_;
    else if (time > first_time_ && duration_ > 0)
        percent = ((time - first_time_) / 1000000) * 100 / uint64_t(duration_);
    // The announced size may be smaller than what arrives, so the value is capped.
    if (percent > 100)
        percent = 100;
    const uint32_t now = now_ms32();
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x100 it is 512. A change that comes too early is not lost, as last_percent_ moves only with
    // a report.
    if (percent != last_percent_ && now - last_report_ms_ >= 301) {
        Status(JTNetMsgDownloadPercent, static_cast<uint32_t>(percent), index_);
        last_percent_ = static_cast<uint32_t>(percent);
        last_report_ms_ = now;
    }
    in_file_ += size;
    // The frame that passes the limit has been written by now.
    if (by_time_ && (type == 'V' || type == 'I') && time > end_limit_) {
        last_percent_ = 0;
        last_report_ms_ = now_ms32();
        first_frame_ = true;
        if (segments_left_-- <= 1) {
            CloseFile();
            Status(JTNetMsgDownloadClose, 0, 0);
            retries_ = 0;
            return step::end_task;
        }
        first_time_ = 0;
        record_size_ = 0;
    }
    return step::receive_on;
}

// Handles the device's end mark. For a time range it closes one segment, for a list one record; in
// both cases the connection stays open while more is due.
DevDownloadRecordImpl::step DevDownloadRecordImpl::OnFileEnd()
{
    last_report_ms_ = now_ms32();
    if (by_time_) {
        // The count is compared before it is lowered: with 2 segments the first end mark leaves 1
        // and goes on, the second finds 1 and finishes.
        if (segments_left_-- <= 1) {
            CloseFile();
            Status(JTNetMsgDownloadClose, 0, 0);
            retries_ = 0;
            return step::end_task;
        }
        first_time_ = 0;
        last_percent_ = 0;
        record_size_ = 0;
        first_frame_ = true;
        return step::receive_on;
    }
    // Closed before the report, so the file is complete when the caller hears of it. The index is
    // raised only afterwards, so the report names the finished record.
    CloseFile();
    Status(JTNetMsgDownloadOK, 0, index_);
    ++index_;
    fb_.reset();
    // Nothing of the next record is written yet: a drop before its first frame skips nothing.
    static_cast<ResumeMark&>(*resume_) = ResumeMark{};
    if (index_ >= names_.size()) {
        Status(JTNetMsgDownloadClose, 0, 0);
        retries_ = 0;
        return step::end_task;
    }
    // The request already listed all remaining records, so the next one follows on this
    // connection. Its counters start from zero, and its first written frame opens the next name
    // because file_ is empty.
    record_size_ = load_le32(records_[index_].data() + 24);
    first_time_ = 0;
    last_percent_ = 0;
    in_file_ = 0;
    total_ = 0;
    first_frame_ = true;
    return step::receive_on;
}

}  // namespace wznet
