/*
 * Fetches one picture per recorded file and reports each as JSON. The records come from a day
 * search (start) or from a cached record search looked up by index (start_index), and both paths
 * end in start_fetch. SDK callbacks hold a table number instead of the task; it leads to the
 * shared sink, which carries the callback, the settings and the maps linking records to indexes. A
 * delete looks its indexes up in what the day search stored and needs a running sink. Each start
 * begins with a stop, because the same sink is filled again.
 */
#include "remote_playback_thumbnails.h"

#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"
#include "le_bytes.h"
#include "msg_types.h"

#include "hl/callback_gate.h"
#include "task_fields.h"
#include "task_sink.h"
#include "hl/handle_table.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace jtapi {

using wznet::load_le16;
using wznet::load_le32;
using wznet::store_le32;
using wznet::kMainDeleteThumbnails;

// What the device SDK's callbacks reach through the handle number given as their user pointer.
// Callbacks of the search, the fetch and the delete arrive on several threads: every field is
// read and written under `mu`, and no call into the caller or the device SDK holds it.
struct remote_playback_thumbnails::sink {
    hl::callback_gate gate;  // the stop waits for deliveries under way
    std::mutex mu;
    bool started = false;
    jt_json_callback callback = nullptr;
    void* user = nullptr;
    bool reverse = false;
    std::string folder;
    uint64_t picture_type = 5;
    void* connection = nullptr;
    void* handle = nullptr;        // this sink's number in the table
    void* thumb_handle = nullptr;  // the running fetch
    int32_t delete_id = 0;
    // Two records that begin in the same second share one entry and emplace keeps the earlier
    // index, so with indexes 5 and 6 a picture of either is reported as 5. record_map still holds
    // both.
    std::map<uint64_t, uint32_t> time_index;  // begin-time seconds -> first record index
    std::map<uint32_t, thumb_record> record_map;
};

namespace {

using thumbnail_sinks = hl::handle_table<remote_playback_thumbnails::sink>;
// One counter for all tasks of the process, so tasks running side by side draw from the same
// sequence. The first index given out is 1, which leaves 0 free to mean "no match".
std::atomic<uint64_t> g_record_index{0};

// The begin time follows the 4-byte size word. The result is the key of time_index, so every
// lookup has to go through this function to match what was stored.
uint64_t begin_seconds(const uint8_t* record) { return date_time_seconds(record + 4); }

// The text is a temporary that dies when the callback returns, so a receiver that needs it later
// has to copy it.
void send(jt_json_callback cb, void* user, const Json::Value& v)
{
    if (cb)
        cb(write_styled(v).c_str(), user);
}

// Reports one fetched picture. The fetch hands back the record but no index, so the index is found
// again through the record's begin time.
void WZNetPlaybackThumbnailsCallbackFun(const void* result, void* user)
{
    auto s = started_sink<remote_playback_thumbnails::sink>(user);
    if (!s)
        return;
    // The pass has to live until the function returns: it covers the user callback, which is what
    // lets a stop wait for it.
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    const auto [cb, cb_user] = sink_callback(*s, &remote_playback_thumbnails::sink::callback);
    if (!cb)
        return;
    // A null result is passed on as null text instead of JSON, so the caller's callback must
    // expect a null pointer.
    if (!result) {
        cb(nullptr, cb_user);
        return;
    }
    const auto* d = static_cast<const ThumbnailsDecode*>(result);
    if (!d->info)
        return;
    const auto* record = static_cast<const uint8_t*>(d->info) + kThumbInfoRecordAt;
    // Stays 0 when the begin time is not in the index, which is the case for a record this run
    // neither searched nor looked up.
    uint32_t index = 0;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        auto it = s->time_index.find(begin_seconds(record));
        if (it != s->time_index.end())
            index = it->second;
    }
    Json::Value v(Json::objectValue);
    v["callback type"] = "thumbnail search";
    v["file name"] = d->path ? d->path : "";
    v["detail info"].append(thumb_element(record, index));
    send(cb, cb_user, v);
}

// Starts the fetch of the records; a fetch running before is ended first, and one that a stop
// overtook is ended again at once.
void start_fetch(remote_playback_thumbnails::sink& s, const std::vector<thumb_record>& list)
{
    JTNetThumbnailsParam p;
    std::memset(&p, 0, sizeof p);
    std::string folder;
    void* conn;
    void* old;
    {
        // Everything needed is copied under the lock because the SDK calls below run without it.
        // Taking the old handle out in the same step keeps a second caller from ending the same
        // fetch again.
        std::lock_guard<std::mutex> lock(s.mu);
        folder = s.folder;
        conn = s.connection;
        p.value = s.picture_type;
        old = s.thumb_handle;
        s.thumb_handle = nullptr;
    }
    if (old)
        JTNetStopGetPlaybackThumbnails(&old);
    p.list_param = list.data();
    p.list_param_size = list.size();
    p.callback = &WZNetPlaybackThumbnailsCallbackFun;
    p.user = s.handle;
    // Points into the local copy, not into s.folder, which may be reassigned once the lock is
    // released.
    p.output_dir = folder.c_str();
    // Without a connection or records nothing is started and h stays null, which start_index later
    // reads as failure.
    void* h = conn && !list.empty() ? JTNetStartGetPlaybackThumbnails(conn, &p) : nullptr;
    bool running;
    {
        // The check and the store share one lock. If a stop has already cleared started, the
        // handle is not stored where that stop would no longer look for it, and it is ended below
        // instead.
        std::lock_guard<std::mutex> lock(s.mu);
        running = s.started;
        if (running)
            s.thumb_handle = h;
    }
    if (h && !running)
        JTNetStopGetPlaybackThumbnails(&h);
}

// Turns the day search's result into numbered records, reports them in one "day search" message
// and then starts the picture fetch for the same list. An empty or null result produces no
// message.
void WZNetNewQueryRecordDetailThumbnailsCallbackFunEx(const void* items, int count, void* user)
{
    auto s = started_sink<remote_playback_thumbnails::sink>(user);
    if (!s || !items || count <= 0)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    const auto* src = static_cast<const uint8_t*>(items);
    const size_t step = load_le32(src);
    // A record size below its own size word cannot step through the records.
    if (step < 4)
        return;
    std::vector<thumb_record> list;
    // The size depends on the count handed in, so a failed allocation drops the delivery here
    // instead of throwing into the SDK's thread.
    try {
        list.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return;
    }
    // Brings every record to kThumbRecordSize: a shorter one keeps zeros at its end, a longer one
    // is cut. The size word is rewritten to match the copy, while the source is still walked by
    // its own step.
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].fill(0);
        std::memcpy(list[i].data(), src + i * step, std::min(step, kThumbRecordSize));
        store_le32(list[i].data(), kThumbRecordSize);
    }
    jt_json_callback cb;
    void* cb_user;
    Json::Value report(Json::objectValue);
    report["callback type"] = "day search";
    Json::Value& details = report["detail info"] = Json::Value(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // Reversing comes before numbering, so indexes follow the reported order: for records A,
        // B, C the first index goes to C and the last to A. The fetch uses the same reversed list.
        if (s->reverse)
            std::reverse(list.begin(), list.end());
        for (const auto& r : list) {
            const uint32_t index = static_cast<uint32_t>(g_record_index.fetch_add(1) + 1);
            s->time_index.emplace(begin_seconds(r.data()), index);
            s->record_map[index] = r;
            details.append(thumb_element(r.data(), index));
        }
        cb = s->callback;
        cb_user = s->user;
    }
    // Sent before the fetch starts, so the caller knows the indexes by the time pictures refer to
    // them. The callback may stop the task, hence the check that follows.
    send(cb, cb_user, report);
    if (still_delivering(*s))
        start_fetch(*s, list);
}

// Reports the device's answer to a delete, one status per record. Other message types are dropped
// before the user pointer is looked up.
void WZRemoteTestCallbackFun(uint32_t type, const void* data, uint32_t length, void* user)
{
    if (type != kMainDeleteThumbnails)
        return;
    auto s = started_sink<remote_playback_thumbnails::sink>(user);
    if (!s)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    jt_json_callback cb;
    void* cb_user;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        cb = s->callback;
        cb_user = s->user;
        // The answer ends this delete, so its id is forgotten even when no callback is set; a
        // later stop or delete then has nothing left to cancel.
        s->delete_id = 0;
    }
    if (!cb)
        return;
    Json::Value v(Json::objectValue);
    v["callback type"] = "thumbnail delete";
    const auto elements = data && length ? decode_delete_reply(static_cast<const uint8_t*>(data), length)
                                         : std::optional<std::vector<delete_result>>{};
    // A reply that is missing, cannot be decoded or holds no elements is still reported, but
    // without "detail info". The lock below covers only the lookups and is released before the
    // callback runs.
    if (elements && !elements->empty()) {
        Json::Value& details = v["detail info"] = Json::Value(Json::arrayValue);
        std::lock_guard<std::mutex> lock(s->mu);
        for (const auto& e : *elements) {
            auto it = s->time_index.find(begin_seconds(e.record.data()));
            Json::Value el = thumb_element(e.record.data(), it == s->time_index.end() ? 0 : it->second);
            el["status"] = e.result == 0 ? "success" : "fail";
            details.append(el);
        }
    }
    send(cb, cb_user, v);
}

}  // namespace

// Reads the record at fixed offsets: begin time at 4, end time at 12, type at 20 and size at 24.
// Each time is a 16-bit little-endian year followed by one byte each for month, day, hour, minute
// and second. The caller must supply at least 28 bytes.
Json::Value thumb_element(const uint8_t* r, uint32_t index)
{
    // Room for unchecked field values too: a 5-digit year and five 3-digit bytes make 25
    // characters per time, so two times, the separator and the terminator need 54.
    char buf[64];
    const uint8_t* b = r + 4;
    const uint8_t* e = r + 12;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d - %04d-%02d-%02d %02d:%02d:%02d", load_le16(b), b[2],
                  b[3], b[4], b[5], b[6], load_le16(e), e[2], e[3], e[4], e[5], e[6]);
    Json::Value v(Json::objectValue);
    v["index"] = index;
    v["time"] = buf;
    v["size"] = load_le32(r + 24);
    v["type"] = load_le32(r + 20);
    return v;
}

remote_playback_thumbnails::remote_playback_thumbnails(CWZDevice* device, void* connection, const std::string& log_name,
                                                       std::shared_ptr<record_search_state> records)
    : base_instance(device, 8, "remote_playback_thumbnails", log_name.c_str()),
      connection_(connection),
      records_(std::move(records)),
      sink_(std::make_shared<sink>())
{
    // The sink needs its own copy because start_fetch also runs from the search callback, which
    // reaches the sink but not the task. No lock is needed, as nothing else knows the sink yet.
    sink_->connection = connection_;
}

// Inside a destructor this call resolves to this class's own stop. It returns at once when nothing
// is running.
remote_playback_thumbnails::~remote_playback_thumbnails() { stop(); }

namespace {

struct common_request {
    std::string folder;
    uint64_t picture_type = 5;
    bool reverse = false;
};

common_request read_common(const request& r)
{
    common_request c;
    c.folder = r.text("file directory");
    // Any text other than "png", including a missing one that reads as empty, selects 5, the same
    // default the sink starts with.
    c.picture_type = r.text("picture type") == "png" ? 6 : 5;
    c.reverse = r.boolean("reverse callback");
    return c;
}

}  // namespace

// Starts a day search whose callback then starts the fetch. Returns 0, -3 for a request that
// cannot be read, or -1 when there is no connection or handle or the search is refused. A search
// already running is ended even if the new request turns out to be bad.
int remote_playback_thumbnails::start(const char* json, jt_json_callback callback, void* user)
{
    stop();
    const auto parsed = parse_json(json);
    JTNetQueryRecordFileByDayParam p;
    std::memset(&p, 0, sizeof p);
    common_request c;
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        c = read_common(r);
        channel_ = static_cast<int32_t>(r.uint("channel"));
        p.channel = channel_;
        p.record_type = static_cast<uint32_t>(r.uint("record type"));
        p.stream_type = static_cast<int8_t>(stream_type_code(r.text("stream type")));
        p.extra_value = static_cast<uint32_t>(r.uint("count"));
        read_time(p.start, r.text("begin time"));
        read_time(p.end, r.text("end time"));
    } catch (const bad_request&) {
        write_api_log("[%s] call <remote_playback_thumbnails start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    void* handle = nullptr;
    {
        // The sink is complete and marked started before its number enters the table and the
        // search begins, because a delivery may arrive before the start call has returned.
        std::lock_guard<std::mutex> lock(sink_->mu);
        sink_->callback = callback;
        sink_->user = user;
        sink_->folder = c.folder;
        sink_->picture_type = c.picture_type;
        sink_->reverse = c.reverse;
        sink_->started = true;
    }
    sink_->gate.open();
    handle = thumbnail_sinks::instance().add(sink_);
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        // start_fetch passes this number on as the user pointer of the fetch, so it must be in
        // place before the search can deliver.
        sink_->handle = handle;
    }
    p.result_form = 4;
    p.callback = reinterpret_cast<void*>(&WZNetNewQueryRecordDetailThumbnailsCallbackFunEx);
    p.user = handle;
    const int id = connection_ && handle ? JTNetAsyncQueryRecordFileByDay(connection_, &p) : 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        search_id_ = id;
        started_ = id != 0;
        sink_handle_ = handle;
    }
    // A refused search leaves no trace: the number goes out of the table, and clearing started
    // makes a later delete return -1.
    if (!id) {
        thumbnail_sinks::instance().take(handle);
        std::lock_guard<std::mutex> lock(sink_->mu);
        sink_->started = false;
    }
    write_api_log("[%s ch:%d] call <remote_playback_thumbnails start> result:%s\n", log_name_.c_str(), channel_,
                  id ? "success" : "fail");
    return id ? 0 : -1;
}

// Fetches pictures for records an earlier record search left in the cache, without asking the
// device for a list again. Returns 0, -3 for a bad request, -14 when no index is given, -7 when
// none of them is cached, or -1 when the fetch does not start.
int remote_playback_thumbnails::start_index(const char* json, jt_json_callback callback, void* user)
{
    stop();
    const auto parsed = parse_json(json);
    std::vector<uint32_t> wanted;
    uint64_t channel = 0;
    common_request c;
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        const Json::Value& indexes = r.raw("index");
        if (!indexes.isNull() && !indexes.isArray())
            throw bad_request("index");
        if (indexes.isArray())
            for (const auto& v : indexes)
                wanted.push_back(number_u32(v));
        channel = r.uint("channel");
        c = read_common(r);
    } catch (const bad_request&) {
        write_api_log("[%s] call <remote_playback_thumbnails start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    if (wanted.empty())
        return -14;
    std::vector<thumb_record> list;
    std::vector<uint32_t> found_indexes;
    // The range is checked while the channel is still unsigned; a huge value would turn negative
    // in the cast and get past an upper bound.
    auto cache = records_ && channel < static_cast<uint64_t>(kMaxRecordChannels)
                     ? records_->existing(static_cast<int64_t>(channel))
                     : nullptr;
    // Indexes that are not cached are skipped, and both lists grow together to stay aligned. For
    // 3, 9, 4 with 9 unknown, list has two records and found_indexes is 3, 4.
    if (cache)
        for (uint32_t index : wanted)
            if (auto f = cache->find(4, index)) {
                thumb_record r{};
                std::memcpy(r.data(), f->item.data(), kThumbRecordSize);
                list.push_back(r);
                found_indexes.push_back(index);
            }
    if (list.empty())
        return -7;
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        // Registers the caller's own indexes, so the pictures are reported under the numbers of
        // the earlier search.
        for (size_t i = 0; i < list.size(); ++i)
            sink_->time_index.emplace(begin_seconds(list[i].data()), found_indexes[i]);
        sink_->callback = callback;
        sink_->user = user;
        sink_->folder = c.folder;
        sink_->picture_type = c.picture_type;
        sink_->reverse = c.reverse;
        sink_->started = true;
    }
    sink_->gate.open();
    void* handle = thumbnail_sinks::instance().add(sink_);
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        sink_->handle = handle;
    }
    if (handle)
        start_fetch(*sink_, list);
    // start_fetch returns nothing, so a stored fetch handle is the sign that it worked.
    bool fetching;
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        fetching = sink_->thumb_handle != nullptr;
        if (!fetching)
            sink_->started = false;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        started_ = fetching;
        sink_handle_ = handle;
    }
    if (!fetching)
        thumbnail_sinks::instance().take(handle);
    write_api_log("[%s ch:%d] call <remote_playback_thumbnails start_index> result:%s\n", log_name_.c_str(), channel_,
                  fetching ? "success" : "fail");
    return fetching ? 0 : -1;
}

// Ends search, fetch and delete, then resets the sink for the next start. lock_ is released before
// the waiting and the SDK calls: a user callback that itself calls stop needs it, and holding it
// here would block both threads.
void remote_playback_thumbnails::stop()
{
    int32_t search;
    void* handle;
    {
        std::lock_guard<std::mutex> lock(lock_);
        void* fetch;
        {
            // lock_ is held while mu is taken. Code that needs both has to keep this order, or two
            // threads can block each other.
            std::lock_guard<std::mutex> slock(sink_->mu);
            fetch = sink_->thumb_handle;
        }
        // The fetch is checked as well as the search, because a run begun by start_index has no
        // search id.
        if (!started_ && !search_id_ && !fetch)
            return;
        started_ = false;
        search = search_id_;
        search_id_ = 0;
        handle = sink_handle_;
        sink_handle_ = nullptr;
    }
    // The sink goes from the table first: a callback that starts now finds nothing. Deliveries
    // under way end before the fetch is read: one of them may be starting it.
    void* fetch = nullptr;
    int32_t del = 0;
    close_sink(handle, sink_, [&](sink& k) {
        fetch = k.thumb_handle;
        k.thumb_handle = nullptr;
        del = k.delete_id;
        k.delete_id = 0;
    });
    if (connection_ && search)
        JTNetAsyncQueryRecordFileStop(connection_, search);
    if (fetch)
        JTNetStopGetPlaybackThumbnails(&fetch);
    if (connection_ && del) {
        JTNetRemoteTestParam p{};
        p.test_type = kMainDeleteThumbnails;
        JTNetRemoteTestStopEx(connection_, &p, del);
    }
    {
        // record_map is kept while time_index is cleared, so an index reported by an earlier day
        // search can still be deleted once a new run is started.
        std::lock_guard<std::mutex> lock(sink_->mu);
        sink_->picture_type = 5;
        sink_->reverse = false;
        sink_->callback = nullptr;
        sink_->user = nullptr;
        sink_->time_index.clear();
    }
    write_api_log("[%s ch:%d] call <remote_playback_thumbnails stop> result:success\n", log_name_.c_str(), channel_);
}

// Sends the stored records of the given indexes to the device; the outcome arrives later in
// WZRemoteTestCallbackFun. Returns 0 once sent, -3 for a bad request, -14 for no indexes, -7 when
// none is known, or -1 when the task is not running or the request fails.
int remote_playback_thumbnails::delete_playback_thumbnails(const char* json)
{
    const auto parsed = parse_json(json);
    std::vector<int64_t> wanted;
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        const Json::Value& indexes = r.raw("index");
        if (!indexes.isNull() && !indexes.isArray())
            throw bad_request("index");
        if (indexes.isArray())
            for (const auto& v : indexes) {
                if (!v.isNumeric())
                    throw bad_request("index");
                wanted.push_back(v.asInt64());
            }
    } catch (const bad_request&) {
        write_api_log("[%s] call <delete_playback_thumbnails> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
    if (wanted.empty())
        return -14;
    std::vector<uint8_t> body;
    int32_t old_id;
    bool running;
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        for (int64_t index : wanted) {
            // Checked before the cast, which would wrap: 4294967297 would become 1 and delete
            // another record's thumbnail.
            if (index < 0 || index > static_cast<int64_t>(UINT32_MAX))
                continue;
            auto it = sink_->record_map.find(static_cast<uint32_t>(index));
            if (it == sink_->record_map.end())
                continue;
            // Elements lie back to back, so the third one found starts at 2 * kDeleteElementSize.
            // Growing with zeros leaves every byte outside the size word and the record at 0.
            const size_t at = body.size();
            try {
                body.resize(at + kDeleteElementSize, 0);
            } catch (const std::bad_alloc&) {
                return -1;
            }
            store_le32(body.data() + at, kDeleteElementSize);
            std::memcpy(body.data() + at + kDeleteRecordAt, it->second.data(), kThumbRecordSize);
        }
        old_id = sink_->delete_id;
        sink_->delete_id = 0;
        running = sink_->started;
    }
    if (body.empty())
        return -7;
    JTNetRemoteTestParam p{};
    p.test_type = kMainDeleteThumbnails;
    if (connection_ && old_id)
        JTNetRemoteTestStopEx(connection_, &p, old_id);
    void* handle;
    {
        std::lock_guard<std::mutex> lock(lock_);
        handle = sink_handle_;
    }
    if (!connection_ || !running || !handle)
        return -1;
    p.body = body.data();
    p.body_length = static_cast<uint32_t>(body.size());
    p.user = handle;
    p.callback = reinterpret_cast<void*>(&WZRemoteTestCallbackFun);
    const int id = JTNetRemoteTestEx(connection_, &p);
    {
        std::lock_guard<std::mutex> lock(sink_->mu);
        sink_->delete_id = id;
    }
    return id ? 0 : -1;
}

void remote_playback_thumbnails::shut() { shut_sink(lock_, sink_); }

}  // namespace jtapi
