// The remote playback and download clients of the JSON media stream protocol, their handle
// records, and the wz_net_ functions that drive them.
#include "wz_net_record.h"

#include "jt_frame.h"
#include "le_bytes.h"
#include "net_log.h"
#include "wz_net_detail.h"

#include <boost/asio/dispatch.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace wz {

namespace {

using namespace detail;

// Unlike detail::parse() this accepts any JSON value, which write_types() needs because its text
// is an array and not an object.
bool parse_any(const std::string& text, Json::Value& v)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(text.data(), text.data() + text.size(), &v, &err);
}

// What a playback or download asks the device for.
struct record_request {
    // Dates are kept as MM/DD/YYYY and times as hh:mm:ss, the form format_date_time() writes and
    // the request body carries.
    std::string start_date, start_time, end_date, end_time;
    // The bounds of the original request. In reverse playback the original begin time becomes the
    // lower end of the range asked for.
    std::string orig_begin_date, orig_begin_time, orig_end_date, orig_end_time;
    uint32_t record_type = 0;
    int32_t frame_count = 0;
    uint32_t type_ex[4] = {};
    int32_t dst_flag = 0;
    std::string type_arr;  // compact JSON array text, or empty

    void read_types(const Json::Value& v)
    {
        // The two arms of the choice yield a temporary value, and binding it to the const
        // reference keeps it alive to the end of the function.
        const Json::Value& ex = v.isMember("record_type_ex") ? v["record_type_ex"] : Json::Value();
        // All four entries are written each time. A missing, short or non-array list gives zeros,
        // and so does an entry that is no whole number, so nothing stays from an earlier start.
        for (Json::ArrayIndex i = 0; i < 4; ++i)
            type_ex[i] = ex.isArray() && i < ex.size() && ex[i].isIntegral() ? static_cast<uint32_t>(ex[i].asInt64()) : 0;
        // The array is kept as text on one line, without comments or indentation, and
        // write_types() parses it again. Without an array in the text the former value stays.
        if (v.isMember("record_type_arr") && v["record_type_arr"].isArray()) {
            Json::StreamWriterBuilder w;
            w["commentStyle"] = "None";
            w["indentation"] = "";
            type_arr = Json::writeString(w, v["record_type_arr"]);
        }
    }
    // "record_type_ex" up to its last nonzero entry (entry 0 alone when all are zero), and the
    // record type array when it parses.
    void write_types(Json::Value& body) const
    {
        // Trailing zeros are cut but inner ones stay, since an entry's position counts: {5, 0, 7,
        // 0} is sent as [5, 0, 7].
        int last = 0;
        for (int i = 0; i < 4; ++i)
            if (type_ex[i] != 0)
                last = i;
        Json::Value ex(Json::arrayValue);
        for (int i = 0; i <= last; ++i)
            ex.append(static_cast<Json::UInt>(type_ex[i]));
        body["record_type_ex"] = ex;
        Json::Value arr;
        // The request calls this key "rec_type_arr", while the start text has it as
        // "record_type_arr".
        if (!type_arr.empty() && parse_any(type_arr, arr))
            body["rec_type_arr"] = arr;
    }
};

struct date_time {
    int year, month, day, hour, minute, second;
};

// Takes text of the form YYYY-MM-DD hh:mm:ss. Numbers are not checked against the calendar, and
// out is left alone when a separator is missing.
bool split_date_time(const std::string& t, date_time& out)
{
    // Each search begins after the separator found before it, and a miss is passed on to the end,
    // so testing e covers all five. In the usual form they sit at 4, 7, 10, 13 and 16.
    const size_t a = t.find('-');
    const size_t b = a == std::string::npos ? a : t.find('-', a + 1);
    const size_t c = b == std::string::npos ? b : t.find(' ', b + 1);
    const size_t d = c == std::string::npos ? c : t.find(':', c + 1);
    const size_t e = d == std::string::npos ? d : t.find(':', d + 1);
    if (e == std::string::npos)
        return false;
    // atoi stops at the next separator, so the fields need no cutting out. A field without digits
    // reads as 0.
    const char* s = t.c_str();
    // The 8-byte DateTime holds a 16-bit year and 8-bit fields.
    out = {static_cast<uint16_t>(std::atoi(s)),       static_cast<uint8_t>(std::atoi(s + a + 1)),
           static_cast<uint8_t>(std::atoi(s + b + 1)), static_cast<uint8_t>(std::atoi(s + c + 1)),
           static_cast<uint8_t>(std::atoi(s + d + 1)), static_cast<uint8_t>(std::atoi(s + e + 1))};
    return true;
}

// The order changes from year first to month first, and short numbers are filled with zeros: hour
// 7, minute 8, second 9 gives 07:08:09.
void format_date_time(const date_time& dt, std::string& date, std::string& time)
{
    // The fields come from 16-bit and 8-bit values, so the longest date is 255/255/65535 with 13
    // characters and fits easily.
    char d[32], t[32];
    std::snprintf(d, sizeof d, "%02d/%02d/%04d", dt.month, dt.day, dt.year);
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", dt.hour, dt.minute, dt.second);
    date = d;
    time = t;
}

}  // namespace

// Turns a time text into the two strings of a request. On false both strings keep their values,
// which the packers rely on when they ignore the result.
bool request_date_time(const std::string& text, std::string& date, std::string& time)
{
    date_time dt{};
    if (!split_date_time(text, dt))
        return false;
    format_date_time(dt, date, time);
    return true;
}

// Gives a fixed text for a playback speed, which log_request() prints; the request itself carries
// the number. The strings are static and must not be freed.
const char* http_get_playback_control_msg(int speed)
{
    static const char* kReverse[] = {"reverse I skip 6", "reverse I skip 5", "reverse I skip 4",
                                     "reverse I skip 3", "reverse I skip 2", "reverse I skip 1"};
    static const char* kSkip[] = {"I skip 1", "I skip 2", "I skip 3", "I skip 4",
                                  "I skip 5", "I skip 6", "I skip 7", "I skip 8"};
    if (speed >= -7 && speed <= -2)
        return kReverse[speed + 7];
    switch (speed) {
    case -1: return "reverse I continuous";
    case 0: return "normal";
    case 1: return "I continuous";
    case 10: return "unknown";
    default: break;
    }
    if (speed >= 2 && speed <= 9)
        return kSkip[speed - 2];
    return "err msg";
}


namespace {

class download_client;
class remote_playback_client;

// ---------------------------------------------------------------------------------------------
// Download

class download_client : public stream_client {
public:
    download_client(io_context& io, base_client_wrapper* h) : stream_client(io, h, msg::kind_download) {}
    int start_outside(const char* json, bool by_file, const wznet::DownloadProgress& ctx);
    int start_reset();

protected:
    void packer_json_head(Json::Value& head) override { head["msg_type"] = static_cast<int>(msg::t_download); }
    void packer_json_body(Json::Value& body) override;

private:
    void log_request(const char* what);
    std::string password_;
};

// The handle record of a download, standing between the stream client and the application.
// start_download() installs its two static functions as the client's callbacks with the record as
// user pointer, and keeps the application's own callbacks in the caller_ fields. Frames thus pass
// through take_frame() and into the file.
class wz_download_client_wrapper : public client_wrapper<download_client> {
public:
    wz_download_client_wrapper() : client_wrapper("~wz_download_client_wrapper") {}
    // The base destructor stops the client as well, but it runs after the file and the progress
    // fields here have been destroyed. The stop therefore has to happen in this destructor.
    ~wz_download_client_wrapper() override
    {
        // The client goes first: its thread writes the file.
        stop_client(dtor_reason_);
        close_record_file();
    }
    // May be called repeatedly. It does nothing when the file was never opened or has been handed
    // over to a resume info.
    int close_record_file() override
    {
        if (file) {
            file->Close();
            file.reset();
        }
        return 0;
    }
    void set_password(const char* text) override { password = text ? text : ""; }

    // Passes the client's status text on unchanged. Statuses about writing and progress come from
    // report() and take_frame() instead.
    static void net_download_status_callback_fun(const char* json, void* user)
    {
        auto* w = static_cast<wz_download_client_wrapper*>(user);
        if (w && w->caller_status && json)
            w->caller_status(json, w->caller_user);
    }
    // The result is true whether or not the frame could be written; write failures reach the
    // application as a status text.
    static bool net_download_data_callback_fun(const uint8_t* frame, int len, void* user)
    {
        if (user && frame && len > 0)
            static_cast<wz_download_client_wrapper*>(user)->take_frame(frame, static_cast<size_t>(len));
        return true;
    }

    record_request req;
    bool by_file = true;
    std::string file_name;
    uint32_t disk_event_id = 0, record_id = 0;
    // Zero means that the size is unknown, and then no percentage is reported.
    uint64_t file_size = 0;
    int32_t max_single_file = 0;
    // Bytes of accepted frames, frame heads included. After a resume it goes on from the earlier
    // count.
    uint64_t received = 0;
    std::string password;
    wz_net_status_callback caller_status = nullptr;
    wz_net_download_data_callback caller_data = nullptr;
    void* caller_user = nullptr;
    // Opened when the first accepted frame arrives, or taken over already open from a resume info.
    std::unique_ptr<CBaseRecordFile> file;
    int32_t last_percent = 0;
    // True for a fresh download. A resume with earlier progress starts with false, and the flag
    // goes to ctx.take() with every frame.
    bool writing = true;
    wznet::DownloadProgress ctx;

private:
    void take_frame(const uint8_t* frame, size_t len);
    void report(const char* status);
    bool open_file();
};

// Sends an object with just a "status" key. The text lives only for the length of the call, so the
// callback must copy it to keep it.
void wz_download_client_wrapper::report(const char* status)
{
    if (!caller_status)
        return;
    Json::Value v(Json::objectValue);
    v["status"] = status;
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), v);
    caller_status(text.c_str(), caller_user);
}

bool wz_download_client_wrapper::open_file()
{
    file = CreateRecordFile(file_name.c_str());
    if (!file)
        return false;
    if (file->Open(file_name.c_str(), false, password.c_str(), true, nullptr, false, 0) != 0) {
        // Dropping the object after a failed open makes take_frame() try again with the next
        // frame, since it opens whenever file is null.
        file.reset();
        return false;
    }
    return true;
}

// Runs for each frame of the client. A frame first has to pass ctx.take(), then goes to the
// application's data callback, then to the file, and last into the progress count.
void wz_download_client_wrapper::take_frame(const uint8_t* frame, size_t len)
{
    if (len < wznet::kJtFrameHeadSize)
        return;
    // The head carries the frame type in byte 4, the number as 32 bits at offset 8 and the time as
    // 64 bits at offset 16, both little-endian. The length check above must come before these
    // reads.
    const char type = static_cast<char>(frame[4]);
    const uint32_t number = wznet::load_le32(frame + 8);
    const uint64_t time = wznet::load_le64(frame + 16);
    // A refused frame is neither delivered nor counted, which is how a resumed download passes
    // over what it already has.
    if (!ctx.take(type, number, time, writing))
        return;
    const char* failure = nullptr;
    // The application sees the frame before the file does. A return of 0 counts as a failure, and
    // the frame is then not written to the file.
    if (caller_data && caller_data(frame, static_cast<int>(len), caller_user) == 0) {
        failure = "write frame failed";
    } else if (!file && !open_file()) {
        failure = "write frame failed";
    } else {
        int size = static_cast<int>(len);
        const int rc = file->WriteFrame(const_cast<uint8_t*>(frame), size, nullptr);
        // 2: written, and the day changed.
        if (rc == -8)
            failure = "encrypt frame failed";
        else if (rc == -4)
            failure = "need input password";
        else if (rc == -1)
            failure = "write frame failed";
        else if (rc != 0 && rc != 2)
            failure = "write frame unknown error";
    }
    if (failure)
        report(failure);
    // Each frame that got past ctx.take() counts, whatever became of its write, so the percentage
    // follows what has arrived.
    received += len;
    if (file_size == 0)
        return;  // no base for a per cent
    // Multiplying first keeps the fraction: 1500 of 2000 bytes gives 150000 / 2000 = 75, where
    // dividing first would give 0. The cap is needed because received may grow past file_size.
    const int32_t percent = static_cast<int32_t>(std::min<uint64_t>(received * 100 / file_size, 100));
    // Reporting only a changed value gives one status per per cent at most instead of one per
    // frame.
    if (percent != last_percent) {
        last_percent = percent;
        char text[64];
        std::snprintf(text, sizeof text, "{\"status\":\"download percent\", \"percent\":%d}", percent);
        if (caller_status)
            caller_status(text, caller_user);
    }
}

void download_client::log_request(const char* what)
{
    // The cast holds because client_wrapper::new_client() passes the record itself as handle, and
    // that record always matches the client's kind. The other methods of this class rely on the
    // same rule.
    auto& w = *static_cast<wz_download_client_wrapper*>(handle_);
    const std::string from = w.req.start_date + " " + w.req.start_time;
    const std::string to = w.req.end_date + " " + w.req.end_time;
    log(WZ_LOG_INFO, "%s, download_ch_%d, stream:%s, disk:%u, record:%u, time:%s --- %s", what, w.info.channel,
        w.stream_mode.c_str(), w.disk_event_id, w.record_id, from.c_str(), to.c_str());
}

// Returns -1 without a record, -3 for a text that does not parse, and frame_head_size_incorrect
// for a bad time or, when loading by file, a missing size. The record may be partly changed when
// an error comes back.
int download_client::start_outside(const char* json, bool by_file, const wznet::DownloadProgress& ctx)
{
    if (!handle_)
        return -1;
    auto& w = *static_cast<wz_download_client_wrapper*>(handle_);
    Json::Value v;
    if (!parse(json, v))
        return -3;
    // Cleared first, so a text without a password gives an empty one. open_file() takes it from
    // the record later, when the first frame comes.
    password_.clear();
    take(v, "password", password_);
    w.set_password(password_.c_str());
    if (!read_session_info(json, w.info, true))
        return -3;
    w.session_id.clear();
    w.check_id.clear();
    w.stream_mode = stream_mode_of(v);
    std::string begin, end;
    take(v, "begin time", begin);
    take(v, "end time", end);
    // A resumed download asks from its last key frame on, and the "begin time" of the text is then
    // ignored.
    if (ctx.last_key_time != 0)
        begin = utc_text(ctx.last_key_time);
    if (!request_date_time(begin, w.req.start_date, w.req.start_time) ||
        !request_date_time(end, w.req.end_date, w.req.end_time))
        return msg::frame_head_size_incorrect;
    take(v, "record type", w.req.record_type);
    take(v, "request frame count", w.req.frame_count);
    // A nonzero count comes from a resume, and start_download() has already put it into the
    // record, so it must not be cleared. The same goes for the file size below.
    if (ctx.received == 0)
        w.received = 0;
    take(v, "file name", w.file_name);
    w.by_file = by_file;
    if (ctx.file_size == 0)
        take(v, "file size", w.file_size);
    if (by_file) {
        take(v, "disk event id", w.disk_event_id);
        take(v, "record id", w.record_id);
        // A download by file needs its size, from the text or from the resume info. A download by
        // time may go without and then reports no percentage.
        if (w.file_size == 0)
            return msg::frame_head_size_incorrect;
    } else {
        take(v, "max single file size", w.max_single_file);
    }
    w.req.read_types(v);
    set_connection(w.info.host, w.info.port, w.info.channel, false, tag_of(w.info));
    start();
    log_request("<start_outside>");
    return 0;
}

// Used after a session update. Request, file, progress and byte count stay in the record, so the
// download goes on where it was.
int download_client::start_reset()
{
    auto& w = *static_cast<wz_download_client_wrapper*>(handle_);
    set_connection(w.info.host, w.info.port, w.info.channel, false, tag_of(w.info));
    start();
    log_request("<start_reset>");
    return 0;
}

void download_client::packer_json_body(Json::Value& body)
{
    auto& w = *static_cast<wz_download_client_wrapper*>(handle_);
    // After a drop the device starts a second before the last key frame; the frame dispatch
    // passes over what was delivered already.
    if (w.last.last_key_time > 1000000)
        (void)request_date_time(utc_text(w.last.last_key_time - 1000000), w.req.start_date, w.req.start_time);
    body["channel"] = w.info.channel;
    body["start_date"] = w.req.start_date;
    body["start_time"] = w.req.start_time;
    body["end_date"] = w.req.end_date;
    body["end_time"] = w.req.end_time;
    body["need_frame_num"] = w.req.frame_count;
    body["stream_mode"] = w.stream_mode;
    body["record_type"] = static_cast<Json::UInt>(w.req.record_type);
    w.req.write_types(body);
    // The two ids name a recording and go out only when loading by file; by time the range alone
    // selects the data.
    if (w.by_file) {
        body["disk_event_id"] = static_cast<Json::UInt>(w.disk_event_id);
        body["record_id"] = static_cast<Json::UInt>(w.record_id);
    }
    log_request("<packer_json_body>");
}

// Prepares the whole record before the client starts, because callbacks may use it from then on.
// Exceptions pass through to the two API functions, which turn them into null.
void* start_download(const wz_net_download_param* p, bool by_file)
{
    if (!p)
        return nullptr;
    auto h = std::make_shared<wz_download_client_wrapper>();
    h->caller_status = p->status_cb;
    h->caller_data = p->data_cb;
    h->caller_user = p->user;
    h->status_cb = &wz_download_client_wrapper::net_download_status_callback_fun;
    h->data_cb = &wz_download_client_wrapper::net_download_data_callback_fun;
    // A plain pointer is used, since a shared one held inside the record would keep the record
    // alive for ever. Its destructor stops the client before the fields go.
    h->user = h.get();
    h->writing = true;
    if (p->resume) {
        // Only the progress part of the resume info is copied, while the open file is moved over
        // separately below.
        h->ctx = *p->resume;
        // With earlier progress, frames are matched against it before writing begins again, and
        // rewind() prepares the copy for that. An empty progress is treated like a fresh download.
        if (!h->ctx.empty()) {
            h->writing = false;
            h->ctx.rewind();
        }
        h->file = std::move(p->resume->file);
        h->file_size = h->ctx.file_size;
        h->received = h->ctx.received;
    }
    if (h->new_client()->start_outside(p->json, by_file, h->ctx) != 0) {
        // The client must have stopped before the file is given back. Without the move below, the
        // record's destructor would close the caller's file.
        h->stop_client("start failed");
        if (p->resume)
            p->resume->file = std::move(h->file);  // the caller's file stays the caller's
        return nullptr;
    }
    return register_client_handle(h);
}

// ---------------------------------------------------------------------------------------------
// Remote playback

class remote_playback_client : public stream_client {
public:
    remote_playback_client(io_context& io, base_client_wrapper* h) : stream_client(io, h, msg::kind_playback) {}
    int start_outside(const wz_net_playback_param* p, bool resume);
    int start_reset();

protected:
    void packer_json_head(Json::Value& head) override { head["msg_type"] = static_cast<int>(msg::t_playback); }
    void packer_json_body(Json::Value& body) override;

private:
    void log_request(const char* what);
};

class wz_remote_playback_client_wrapper : public client_wrapper<remote_playback_client> {
public:
    wz_remote_playback_client_wrapper() : client_wrapper("~wz_remote_playback_client_wrapper") {}
    record_request req;
};

void remote_playback_client::log_request(const char* what)
{
    auto& w = *static_cast<wz_remote_playback_client_wrapper*>(handle_);
    const std::string from = w.req.start_date + " " + w.req.start_time;
    const std::string to = w.req.end_date + " " + w.req.end_time;
    log(WZ_LOG_INFO, "%s, playback_ch_%d, stream:%s, time:%s --- %s, speed:%s", what, w.info.channel,
        w.stream_mode.c_str(), from.c_str(), to.c_str(), http_get_playback_control_msg(w.speed_control));
}

// Returns -1 for a missing record, parameter or data callback, -3 for a text that does not parse,
// and frame_head_size_incorrect for a bad time. With resume the session ids stay, while times,
// speed and callbacks are taken anew.
int remote_playback_client::start_outside(const wz_net_playback_param* p, bool resume)
{
    if (!handle_ || !p || !p->data_cb)
        return -1;
    auto& w = *static_cast<wz_remote_playback_client_wrapper*>(handle_);
    Json::Value v;
    if (!parse(p->json, v))
        return -3;
    if (!read_session_info(p->json, w.info, true))
        return -3;
    if (!resume) {
        w.session_id.clear();
        w.check_id.clear();
    }
    w.stream_mode = stream_mode_of(v);
    // One row for each time in the text, with the place it goes to. The first two are needed, the
    // original bounds are optional.
    struct {
        const char* key;
        std::string* date;
        std::string* time;
        bool needed;
    } const times[] = {{"begin time", &w.req.start_date, &w.req.start_time, true},
                       {"end time", &w.req.end_date, &w.req.end_time, true},
                       {"original begin time", &w.req.orig_begin_date, &w.req.orig_begin_time, false},
                       {"original end time", &w.req.orig_end_date, &w.req.orig_end_time, false}};
    for (const auto& t : times) {
        std::string text;
        date_time dt{};
        // A missing optional time clears its strings, so none stays from an earlier start. A
        // missing needed one goes on with empty text and fails in split_date_time(). An optional
        // time that is present but malformed is an error too.
        if (!take(v, t.key, text) && !t.needed) {
            t.date->clear();
            t.time->clear();
            continue;
        }
        if (!split_date_time(text, dt))
            return msg::frame_head_size_incorrect;
        // A time of all zeros stands for no time and is stored as two empty strings, not as
        // 00/00/0000.
        if (dt.year == 0 && dt.month == 0 && dt.day == 0 && dt.hour == 0 && dt.minute == 0 && dt.second == 0) {
            t.date->clear();
            t.time->clear();
        } else {
            format_date_time(dt, *t.date, *t.time);
        }
    }
    take(v, "record type", w.req.record_type);
    take(v, "request frame count", w.req.frame_count);
    // On a resume the record still has the former speed, so it goes back to normal unless the text
    // names another.
    w.speed_control = 0;
    take(v, "speed control", w.speed_control);
    w.first_notice = p->first_notice != 0;
    w.second_notice = p->second_notice != 0;
    // Must happen before start(): packer_json_body() would otherwise replace the requested begin
    // with the last key frame of the former playback.
    w.last.reset();
    w.data_cb = p->data_cb;
    w.status_cb = p->status_cb;
    w.user = p->user;
    w.req.read_types(v);
    take(v, "dst_flag", w.req.dst_flag);
    set_connection(w.info.host, w.info.port, w.info.channel, false, tag_of(w.info));
    start();
    log_request("<start_outside>");
    return 0;
}

// The last-frame record is not reset here, so after a session update the playback goes on from its
// last key frame.
int remote_playback_client::start_reset()
{
    auto& w = *static_cast<wz_remote_playback_client_wrapper*>(handle_);
    set_connection(w.info.host, w.info.port, w.info.channel, false, tag_of(w.info));
    start();
    log_request("<start_reset>");
    return 0;
}

void remote_playback_client::packer_json_body(Json::Value& body)
{
    auto& w = *static_cast<wz_remote_playback_client_wrapper*>(handle_);
    // After a drop the device goes on from the last key frame; the dispatch passes over what was
    // delivered already.
    if (w.last.last_key_time != 0)
        (void)request_date_time(utc_text(w.last.last_key_time), w.req.start_date, w.req.start_time);
    // Copies are used because the reverse case below swaps the bounds. The record keeps its own
    // values for the log and for the next request.
    std::string start_date = w.req.start_date, start_time = w.req.start_time, end_date = w.req.end_date,
                end_time = w.req.end_time;
    // Playing backwards, the start becomes the upper end and the original begin time the lower
    // one, on the same date. From 14:00:00 with an original begin of 09:00:00 the range is
    // 09:00:00 to 14:00:00; without one it begins at 00:00:00.
    if (w.speed_control < 0) {
        end_date = w.req.start_date;
        end_time = w.req.start_time;
        start_time = w.req.orig_begin_time.empty() ? "00:00:00" : w.req.orig_begin_time;
    }
    body["channel"] = w.info.channel;
    body["stream_mode"] = w.stream_mode;
    body["need_frame_num"] = w.req.frame_count;
    body["play_speed"] = w.speed_control;
    body["record_type"] = static_cast<Json::UInt>(w.req.record_type);
    body["start_date"] = start_date;
    body["start_time"] = start_time;
    body["end_date"] = end_date;
    body["end_time"] = end_time;
    w.req.write_types(body);
    body["dst_flag"] = w.req.dst_flag;
    log_request("<packer_json_body>");
}

// Does the work of find_as() for the records of this file, going through find_client_handle(). A
// download handle passed to a playback function gives null and so -5.
template <typename W>
std::shared_ptr<W> find_record_client(void* handle)
{
    return std::dynamic_pointer_cast<W>(find_client_handle(handle));
}

}  // namespace

}  // namespace wz

using namespace wz;

// The start text must give a nonzero "file size" unless a resume info brings one. Every failure,
// exceptions included, comes back as null.
void* wz_net_start_download_by_file(const wz_net_download_param* p)
{
    try {
        return start_download(p, true);
    } catch (...) {
        return nullptr;
    }
}

// Selects by time range alone, so the disk event and record ids are neither read nor sent.
void* wz_net_start_download_by_time(const wz_net_download_param* p)
{
    try {
        return start_download(p, false);
    } catch (...) {
        return nullptr;
    }
}

// Without a resume info the file is closed, which ends the download for good.
int wz_net_stop_download(void* handle) { return wz_net_stop_download_by_pause(handle, nullptr); }

int wz_net_stop_download_by_pause(void* handle, wznet::DownloadResumeInfo* resume)
{
    if (on_stream_thread())
        return -1;
    try {
        // The kind is checked while the handle is still registered, so a playback handle passed by
        // mistake stays usable.
        if (!find_record_client<wz_download_client_wrapper>(handle))
            return -5;
        auto h = std::dynamic_pointer_cast<wz_download_client_wrapper>(take_client_handle(handle));
        if (!h)
            return -5;
        const int rc = h->stop_client("wz_net_stop_download");
        // The client has stopped: nothing writes the file or the state any more.
        if (resume) {
            // Copies just the progress part. The size and byte count are then set from the record,
            // which kept them up to date while frames came in. The result can go to a start
            // function as it is.
            static_cast<wznet::DownloadProgress&>(*resume) = h->ctx;
            resume->file_size = h->file_size;
            resume->received = h->received;
            // Moving the file leaves the record without one, so its destructor, which runs on
            // leaving here, does not close it.
            resume->file = std::move(h->file);
        } else {
            h->close_record_file();
        }
        return rc;
    } catch (...) {
        return -1;
    }
}

void* wz_net_start_remote_playback(const wz_net_playback_param* p)
{
    try {
        auto h = std::make_shared<wz_remote_playback_client_wrapper>();
        if (h->new_client()->start_outside(p, false) != 0)
            return nullptr;
        return register_client_handle(h);
    } catch (...) {
        return nullptr;
    }
}

// The count argument is ignored. A return of 0 says that the request was handed to the client's
// context, not that the device has answered.
int wz_net_remote_playback_request_more(void* handle, int)
{
    auto h = find_record_client<wz_remote_playback_client_wrapper>(handle);
    if (!h)
        return -5;
    std::shared_ptr<stream_client> c = h->client;
    if (!c)
        return -1;
    // The work runs on the client's own I/O context, and the captured pointer keeps the client
    // alive until then. As nothing is stopped here, the call is also allowed on a stream thread.
    boost::asio::dispatch(c->io(), [c] { c->handle_request_more(true); });
    return 0;
}

// The client is stopped but the record stays registered, so the handle can be resumed and must
// still be stopped in the end.
int wz_net_pause_remote_playback(void* handle)
{
    if (on_stream_thread())
        return -1;
    auto h = find_record_client<wz_remote_playback_client_wrapper>(handle);
    return h ? h->stop_client("pause_remote_playback") : -5;
}

int wz_net_resume_remote_playback(void* handle, const wz_net_playback_param* p)
{
    if (on_stream_thread())
        return -1;
    try {
        auto h = find_record_client<wz_remote_playback_client_wrapper>(handle);
        if (!h)
            return -5;
        // The former client has to stop before the record is filled again, because its packer
        // reads the same fields. A failed start leaves the handle registered without a running
        // playback.
        h->stop_client("resume_remote_playback");
        return h->new_client()->start_outside(p, true);
    } catch (...) {
        return -1;
    }
}

int wz_net_stop_playback(void* handle)
{
    if (on_stream_thread())
        return -1;
    if (!find_record_client<wz_remote_playback_client_wrapper>(handle))
        return -5;
    // Another thread may have taken the handle since the check above, hence the second test for
    // null.
    auto h = take_client_handle(handle);
    return h ? h->stop_client("wz_net_stop_playback") : -5;
}
