/*
 * Downloads one record, or a time range described by such a record, through the device SDK.
 * find_download_record turns the request into a plan from the channel's search cache, and start()
 * turns the plan into the parameter block of one of two SDK calls. The worker's callbacks know
 * only the handle of a sink, which holds the caller's callbacks apart from the task. stop()
 * detaches that sink first and ends the worker afterwards, while pause() and resume() act on a
 * copy of the SDK handle.
 */
#include "download_record.h"

#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"
#include "le_bytes.h"

#include "hl/callback_gate.h"
#include "task_fields.h"
#include "task_sink.h"
#include "hl/handle_table.h"

#include <cstdio>
#include <cstring>

namespace jtapi {

using wznet::load_le32;
using wznet::store_le32;

// The worker gets this object's table handle as its user value, not the task's address, so its
// callbacks do not touch the task itself.
struct download_record::sink {
    hl::callback_gate gate;  // the stop waits for deliveries under way
    std::mutex mu;
    bool started = false;
    jt_json_callback status = nullptr;
    jt_download_data_callback data = nullptr;
    void* user = nullptr;
};

namespace {

using download_sinks = hl::handle_table<download_record::sink>;
constexpr size_t kFileNameField = 512;
constexpr size_t kMaxFileName = 255;

// Byte offset of the four 32-bit extended types inside a record item, which depends on the item's
// layout. The third type, for instance, lies at 28 + 8 = 36 in an item of kDetailSize3 bytes and
// at 48 + 8 = 56 in the others.
size_t type_ex_offset(size_t item_size) { return item_size == kDetailSize3 ? 28 : 48; }

void WZNetDownloadRecordStatusCallbackExFun(uint32_t code, uint32_t value, uint32_t, void* user)
{
    auto s = started_sink<download_record::sink>(user);
    if (!s)
        return;
    // The pass is held until the function returns, so the gate counts the caller's callback as
    // under way for its whole run.
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    const auto [cb, cb_user] = sink_callback(*s, &download_record::sink::status);
    if (cb)
        cb(write_styled(download_status_json(code, value)).c_str(), cb_user);
}

// HTTP status text goes to the same caller callback as the numeric codes, but unchanged: it is
// JSON already.
void WZNetDownloadRecordHttpStatusCallbackExFun(const char* json, void* user)
{
    if (!json)
        return;
    auto s = started_sink<download_record::sink>(user);
    if (!s)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    const auto [cb, cb_user] = sink_callback(*s, &download_record::sink::status);
    if (cb)
        cb(json, cb_user);
}

// Answers 1 whenever no caller takes the frame (no frame, no started sink, gate shut or no data
// callback); otherwise the caller's own result goes back to the worker.
int WZNetDownloadRecordDataCallbackFun(const void* frame, uint32_t length, void* user)
{
    if (!frame || !user)
        return 1;
    auto s = started_sink<download_record::sink>(user);
    if (!s)
        return 1;
    const auto pass = s->gate.enter();
    if (!pass)
        return 1;
    const auto [cb, cb_user] = sink_callback(*s, &download_record::sink::data);
    return cb ? cb(frame, length, cb_user) : 1;
}

}  // namespace

// The value is copied into "percent" for every code, not just for 295. Code 295 with value 40
// gives "download percent" and 40; an unlisted code such as 293 gives "unknown error" with its
// value.
Json::Value download_status_json(uint32_t code, uint32_t value)
{
    const char* text = "unknown error";
    switch (code) {
    case 290: text = "download close"; break;
    case 291: text = "download ok"; break;
    case 292: text = "no file"; break;
    case 294: text = "storage record file err"; break;
    case 295: text = "download percent"; break;
    case 306: text = "device playback"; break;
    case 307: text = "hdd format"; break;
    case 308: text = "not enough bandwidth"; break;
    case 310: text = "no authority"; break;
    case 311: text = "modify hdd"; break;
    default: break;
    }
    Json::Value v(Json::objectValue);
    v["status"] = text;
    v["percent"] = value;
    return v;
}

// Works on a copy of the cached record, so the changes made for a download by time stay in the
// plan and leave the search cache as it was.
std::optional<download_plan> find_download_record(record_search_state& records, const char* json, bool by_time)
{
    const auto parsed = parse_json(json);
    if (!parsed)
        return std::nullopt;
    const request r(*parsed);
    if (!r.has("channel"))
        return std::nullopt;
    const uint32_t index = static_cast<uint32_t>(r.uint("index"));
    const uint64_t channel = r.uint("channel");
    // Compared as unsigned before the cast, so a huge channel number cannot turn into a negative
    // one and pass the limit.
    auto cache = channel < static_cast<uint64_t>(kMaxRecordChannels) ? records.existing(static_cast<int64_t>(channel)) : nullptr;
    if (!cache)
        return std::nullopt;
    std::optional<found_record> found;
    // The request does not name the record format, so 3, 4 and 5 are tried in turn and the first
    // that holds the index wins.
    for (int format = 3; format <= 5 && !found; ++format)
        found = cache->find(format, index);
    if (!found)
        return std::nullopt;
    download_plan plan{std::move(*found), 0};
    // A download by file takes the record as found; total_size stays 0 and the time and type
    // fields of the request are not read.
    if (!by_time)
        return plan;
    JTNetRecordTime begin{}, end{};
    read_time(begin, r.text("begin time"));
    read_time(end, r.text("end time"));
    found_record& t = plan.record;
    if (r.has("streamtype"))
        t.stream_type = static_cast<int32_t>(r.integer("streamtype"));
    // The record type lies at byte 20 of the item; start() reads it back from there for a download
    // by time.
    if (r.has("type"))
        store_le32(t.item.data() + 20, static_cast<uint32_t>(r.uint("type")));
    const Json::Value& types = r.raw("new type");
    if (!types.isNull()) {
        // The record holds four extended types: a longer list would be cut into another filter.
        if (!types.isArray() || types.size() > 4)
            return std::nullopt;
        const size_t at = type_ex_offset(t.item.size());
        // Only as many slots as the request lists are overwritten. Two types in an item with
        // offset 48 go to bytes 48 and 52, while those at 56 and 60 keep the template's values.
        for (Json::ArrayIndex i = 0; i < types.size(); ++i)
            store_le32(t.item.data() + at + 4 * i, number_u32(types[i]));
    }
    // Only format 5 takes the type array from the request. A value that is missing or not an array
    // leaves the record's own one in place.
    if (t.format == 5) {
        const Json::Value& arr = r.raw("record type arr");
        if (arr.isArray())
            t.record_type_array = write_compact(arr);
    }
    uint8_t b[8], e[8];
    std::memcpy(b, &begin, 8);
    std::memcpy(e, &end, 8);
    plan.total_size = cache->estimate_bytes(t.format, b, e);
    return plan;
}

download_record::download_record(CWZDevice* device, void* connection, const std::string& log_name)
    : base_instance(device, 1, "download_record", log_name.c_str()), connection_(connection)
{
}

download_record::~download_record() { stop(); }

// Answers 0, -3 for JSON that cannot be read, -14 for an empty file name and -1 when the SDK gives
// no download handle. A download already running is stopped first, even if the new request is then
// refused.
int download_record::start(const download_plan& plan, const char* json, jt_json_callback status, void* user,
                           bool by_time, jt_download_data_callback data)
{
    stop();
    const auto parsed = parse_json(json);
    std::string file, password;
    int64_t max_mb = 0;
    JTNetRecordTime begin{}, end{};
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        file = r.text("file name");
        password = r.text("password");
        max_mb = r.integer("max single file size");
        read_time(begin, r.text("begin time"));
        read_time(end, r.text("end time"));
    } catch (const bad_request&) {
        write_api_log("[%s] call <download_record start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    // A record file needs a name: the worker would otherwise report a storage error later.
    if (file.empty())
        return -14;
    // A longer name is cut to 255 bytes, which keeps the copies below bounded and leaves a zero
    // after the name in the 512-byte field.
    file.resize(std::min(file.size(), kMaxFileName));
    auto s = std::make_shared<sink>();
    s->status = status;
    s->data = data;
    s->user = user;
    s->started = true;
    // The sink is filled, started, opened and listed before the SDK call, because the worker may
    // report before that call returns.
    s->gate.open();
    void* sink_handle = download_sinks::instance().add(s);

    const found_record& rec = plan.record;
    const size_t at = type_ex_offset(rec.item.size());
    uint32_t types[4];
    for (int i = 0; i < 4; ++i)
        types[i] = load_le32(rec.item.data() + at + 4 * static_cast<size_t>(i));
    // Points into the plan's own string, so the plan has to stay alive and unchanged during the
    // SDK call.
    const char* arr = rec.record_type_array ? rec.record_type_array->c_str() : nullptr;
    void* h = nullptr;
    if (!by_time) {
        std::vector<char> names(kFileNameField, 0);
        std::memcpy(names.data(), file.data(), file.size());
        JTNetDownloadByFileParam p;
        std::memset(&p, 0, sizeof p);
        p.channel = rec.channel;
        p.stream_type = static_cast<int8_t>(rec.stream_type & 0xFF);
        // Formats 3, 4 and 5 become list types 1, 2 and 3.
        p.list_type = rec.format - 2;
        p.records = rec.item.data();
        p.file_names = names.data();
        p.count = 1;
        p.status_callback = &WZNetDownloadRecordStatusCallbackExFun;
        p.user = sink_handle;
        p.max_single_file_mb = static_cast<int32_t>(max_mb);
        p.http_status_callback = &WZNetDownloadRecordHttpStatusCallbackExFun;
        p.data_callback = &WZNetDownloadRecordDataCallbackFun;
        p.password = password.empty() ? nullptr : password.c_str();
        std::memcpy(p.record_type_ex, types, sizeof types);
        p.record_type_array = arr;
        // Without a connection or a sink handle the SDK is not called, and the null handle is
        // treated like a start it refused.
        h = connection_ && sink_handle ? JTNetStartDownloadByFile(connection_, &p) : nullptr;
    } else {
        JTNetDownloadByTimeParam p;
        std::memset(&p, 0, sizeof p);
        p.channel = static_cast<uint32_t>(rec.channel);
        // Taken from the item, so it is the request's "type" if there was one and otherwise the
        // template's.
        p.record_type = load_le32(rec.item.data() + 20);
        p.stream_type = static_cast<int8_t>(rec.stream_type & 0xFF);
        p.begin = begin;
        p.end = end;
        std::memcpy(p.file_name, file.data(), file.size());
        p.segment_count = 1;
        p.total_size = plan.total_size;
        p.status_callback = &WZNetDownloadRecordStatusCallbackExFun;
        p.user = sink_handle;
        p.max_single_file_mb = static_cast<int32_t>(max_mb);
        p.http_status_callback = &WZNetDownloadRecordHttpStatusCallbackExFun;
        p.data_callback = &WZNetDownloadRecordDataCallbackFun;
        p.password = password.empty() ? nullptr : password.c_str();
        std::memcpy(p.record_type_ex, types, sizeof types);
        p.record_type_array = arr;
        h = connection_ && sink_handle ? JTNetStartDownloadByTime(connection_, &p) : nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        handle_ = h;
        started_ = h != nullptr;
        sink_ = s;
        sink_handle_ = sink_handle;
        channel_ = rec.channel;
    }
    // The worker did not start: the sink leaves the table and is marked as not started, so nothing
    // can be delivered through it.
    if (!h) {
        download_sinks::instance().take(sink_handle);
        std::lock_guard<std::mutex> lock(s->mu);
        s->started = false;
    }
    write_api_log("[%s ch:%d] call <download_record start> result:%s\n", log_name_.c_str(), channel_,
                  h ? "success" : "fail");
    return h ? 0 : -1;
}

void download_record::stop()
{
    void* h;
    void* sink_handle;
    std::shared_ptr<sink> s;
    {
        // Handle, sink handle and sink are moved out in one step under the lock. Of two stops
        // running at once, one gets them and the other returns early. The lock is free again
        // before the sink is closed and the worker stopped.
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !handle_)
            return;
        started_ = false;
        h = handle_;
        handle_ = nullptr;
        sink_handle = sink_handle_;
        sink_handle_ = nullptr;
        s = std::move(sink_);
    }
    // Cleared before the worker stops: what arrives meanwhile is no longer passed on.
    close_sink(sink_handle, s, [](sink& k) {
        k.status = nullptr;
        k.data = nullptr;
        k.user = nullptr;
    });
    if (h)
        JTNetStopDownloadFile(&h);
    write_api_log("[%s ch:%d] call <download_record stop> result:success\n", log_name_.c_str(), channel_);
}

// -5 when no download is running; otherwise 0, whatever the SDK makes of the request.
int download_record::pause()
{
    // Outside the task's lock: the pause waits for the worker, whose callback may stop the task.
    void* h = handle();
    if (!h)
        return -5;
    JTNetPauseDownloadFile(&h);
    return 0;
}

int download_record::resume()
{
    void* h = handle();
    if (!h)
        return -5;
    JTNetResumeDownloadFile(&h);
    return 0;
}

void* download_record::handle()
{
    // The lock covers only the copying of the handle, so the SDK call that uses it runs without
    // the lock.
    std::lock_guard<std::mutex> lock(lock_);
    return handle_;
}

void download_record::shut() { shut_sink(lock_, sink_); }

}  // namespace jtapi
