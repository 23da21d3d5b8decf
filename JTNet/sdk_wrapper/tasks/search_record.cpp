/*
 * Searches a channel's recordings and reports them as JSON, either the days of a month that have
 * recordings or the single records of a time range. start reads the request, fills a new sink and
 * gives launch the SDK call to make. Deliveries find the sink through a table number, send one
 * JSON text per result and close with a null text. Record results go through the shared cache
 * first, which supplies the index each one is reported under. stop withdraws the sink before it
 * ends the SDK search.
 */
#include "search_record.h"

#include "JTNet.h"
#include "api_log.h"
#include "json_io.h"
#include "le_bytes.h"

#include "hl/callback_gate.h"
#include "task_fields.h"
#include "task_sink.h"
#include "hl/handle_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace jtapi {

using wznet::load_le16;
using wznet::load_le32;

// What the device SDK's callbacks reach, through a handle number given as their user pointer: a
// delivery that races the stop finds nothing or a sink that no longer delivers, never a freed task.
struct search_record::sink {
    hl::callback_gate gate;  // the stop waits for deliveries under way
    std::mutex mu;
    bool started = false;
    // start leaves day null whenever a month callback is given, so a sink serves one kind of
    // search.
    jt_json_callback month = nullptr;
    jt_json_callback day = nullptr;
    void* user = nullptr;
    int64_t channel = 0;
    int32_t stream_type = 0;
    // Shared with the task, so a delivery can fill the cache without touching the task itself.
    std::shared_ptr<record_search_state> records;
};

namespace {

using search_sinks = hl::handle_table<search_record::sink>;
constexpr size_t kOutlineSize = 12;

// The casts narrow without a check, so callers have to pass values already in range, as start does
// with a month and last day it has verified.
void put_time(JTNetRecordTime& t, int y, int mo, int d, int h, int mi, int s)
{
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint8_t>(mo);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(h);
    t.minute = static_cast<uint8_t>(mi);
    t.second = static_cast<uint8_t>(s);
    t.extra = 0;
}

// The begin time sits at offset 4 and the end time at 12, each a 16-bit little-endian year
// followed by five single bytes, so the item must have at least 19 bytes.
std::string time_text(const uint8_t* item)
{
    char buf[64];
    const uint8_t* b = item + 4;
    const uint8_t* e = item + 12;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d - %04d-%02d-%02d %02d:%02d:%02d", load_le16(b), b[2],
                  b[3], b[4], b[5], b[6], load_le16(e), e[2], e[3], e[4], e[5], e[6]);
    return buf;
}

// Reports each day of the month search as its own JSON text and then sends null as the end mark.
// An empty result sends just the null.
void WZNetQueryRecordDayOutlineCallbackFunEx(const void* items, uint64_t count, void* user)
{
    auto s = started_sink<search_record::sink>(user);
    if (!s)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    auto [month, cb_user] = sink_callback(*s, &search_record::sink::month);
    if (!month)
        return;
    const auto* src = static_cast<const uint8_t*>(items);
    // The first record's size word gives the step for all of them. Null items or a zero count make
    // it 0, which skips the loop; a step below 4 could not even hold the size word.
    const size_t step = src && count ? load_le32(src) : 0;
    if (step >= 4) {
        for (uint64_t i = 0; i < count && still_delivering(*s); ++i) {
            // Starting from zeros means a record shorter than 8 bytes yields day 0 instead of
            // reading into its neighbour.
            uint8_t item[kOutlineSize] = {};
            std::memcpy(item, src + i * step, std::min(step, kOutlineSize));
            Json::Value v(Json::objectValue);
            // In the layout time_text reads, the size word fills bytes 0-3, the year 4-5 and the
            // month 6, which puts the day at 7.
            v["day"] = item[7];
            month(write_styled(v).c_str(), cb_user);
        }
    }
    // A caller that stopped the search from its own callback gets no closing report.
    if (still_delivering(*s))
        month(nullptr, cb_user);
}

// The count is tested before the cast, since -1 would become an enormous size. No items gives an
// empty list, which the caller treats like an unreadable one: just the end mark is sent.
std::optional<std::vector<detail_item>> src_items(int format, const void* items, int count)
{
    if (!items || count <= 0)
        return std::vector<detail_item>{};
    return read_detail_items(format, items, static_cast<size_t>(count));
}

// Common path of the three record callbacks: copy the items, store them in the channel's cache,
// report each with the index the cache gave it, then send null as the end mark.
void deliver_details(int format, const void* items, int count, void* user)
{
    auto s = started_sink<search_record::sink>(user);
    if (!s)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    jt_json_callback day;
    void* cb_user;
    int64_t channel;
    int32_t stream_type;
    std::shared_ptr<record_search_state> records;
    {
        // Copied out in one step so that neither the cache nor the user callback runs under the
        // lock.
        std::lock_guard<std::mutex> lock(s->mu);
        day = s->day;
        cb_user = s->user;
        channel = s->channel;
        stream_type = s->stream_type;
        records = s->records;
    }
    if (!day)
        return;
    // Read once: the cache and the results come from the same copies.
    auto list = src_items(format, items, count);
    std::vector<uint32_t> indexes;
    bool stored = false;
    const size_t n = list ? list->size() : 0;
    if (n && records) {
        if (auto cache = records->slot(channel))
            stored = cache->store(format, stream_type, *list, &indexes, records->address(), records->port());
    }
    // Results go out only when the cache gave exactly one index per item. Without a cache, or with
    // a failed store, the caller gets just the end mark.
    if (stored && indexes.size() == n) {
        // Checked before every item, because the callback may stop the search in the middle of the
        // list.
        for (size_t i = 0; i < n && still_delivering(*s); ++i) {
            const detail_item& d = (*list)[i];
            day(write_styled(detail_json(format, d.bytes.data(), indexes[i], d.text ? &*d.text : nullptr)).c_str(),
                cb_user);
        }
    }
    if (still_delivering(*s))
        day(nullptr, cb_user);
}

// The SDK does not pass the record format to its callback, so each format has its own entry point
// that adds the number. start must pair result_form with the matching one.
void WZNetQueryRecordDetailCallbackFunEx(const void* items, int count, void* user) { deliver_details(3, items, count, user); }
void WZNetNewQueryRecordDetailCallbackFunEx(const void* items, int count, void* user)
{
    deliver_details(4, items, count, user);
}
void WZNetQueryRecordExternCallbackExFun(const void* items, int count, void* user) { deliver_details(5, items, count, user); }

// Tells the caller that the search was denied. A kind of 0 is not reported, and no null end mark
// follows the status text.
void WZNetQueryRecordStatusCallbackFun(const JTNetRecordSearchError* info, void* user)
{
    auto s = started_sink<search_record::sink>(user);
    if (!s || !info || info->kind == 0)
        return;
    const auto pass = s->gate.enter();
    if (!pass)
        return;
    jt_json_callback day, month;
    void* cb_user;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        day = s->day;
        month = s->month;
        cb_user = s->user;
    }
    Json::Value v(Json::objectValue);
    v["status"] = "no authority";
    const std::string text = write_styled(v);
    if (day)
        day(text.c_str(), cb_user);
    if (month)
        month(text.c_str(), cb_user);
}

}  // namespace

// Turns channel numbers separated by spaces into a 256-bit set; an empty text or "all" selects
// every channel. A single number out of range rejects the whole text, which start answers with
// -14.
std::optional<std::array<uint32_t, 8>> month_channel_mask(const std::string& text)
{
    std::array<uint32_t, 8> mask{};
    if (text.empty() || text == "all") {
        mask.fill(0xFFFFFFFFu);
        return mask;
    }
    size_t from = 0;
    while (true) {
        const size_t space = text.find(' ', from);
        const std::string piece = text.substr(from, space == std::string::npos ? std::string::npos : space - from);
        const long n = std::strtol(piece.c_str(), nullptr, 10);
        // A channel past the 256 bits would set a bit of another channel or write past the set.
        if (n < 0 || n >= kMaxRecordChannels)
            return std::nullopt;
        // Word n / 32, bit n % 32: channel 33 sets bit 1 of mask[1], so "0 33" gives mask[0] = 1
        // and mask[1] = 2.
        mask[static_cast<size_t>(n / 32)] |= 1u << (n % 32);
        if (space == std::string::npos)
            break;
        from = space + 1;
    }
    return mask;
}

// Returns 0 for a month outside 1 to 12, which start uses to reject the request. Century years are
// leap years only when divisible by 400: February has 29 days in 2000 and 28 in 1900.
int last_day_of_month(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Builds the report of one record. Format 3 ends after the first four fields; formats 4 and 5
// carry the further ones, and 5 may add the record type array.
Json::Value detail_json(int format, const uint8_t* item, uint32_t index, const std::string* record_type_array)
{
    Json::Value v(Json::objectValue);
    v["index"] = index;
    v["time"] = time_text(item);
    v["size"] = load_le32(item + 24);
    v["type"] = load_le32(item + 20);
    if (format == 3)
        return v;
    const record_view r(item, detail_size(format));
    v["record id"] = r.i32(28);
    v["disk event id"] = r.i32(32);
    v["dst flag"] = r.u8(38);
    // Finds the last non-zero of the four type words so that trailing zeros are dropped but inner
    // ones kept: 1, 0, 4, 0 is reported as [1, 0, 4]. Four zeros still give [0].
    int last = 0;
    for (int i = 0; i < 4; ++i)
        if (r.u32(48 + 4 * static_cast<size_t>(i)))
            last = i;
    Json::Value types(Json::arrayValue);
    for (int i = 0; i <= last; ++i)
        types.append(r.u32(48 + 4 * static_cast<size_t>(i)));
    v["new reocrd type"] = types;
    v["new str record type"] = r.text(64, 8);
    v["lock"] = r.u8(72) != 0;
    if (format == 5 && record_type_array) {
        const auto parsed = parse_json(record_type_array->c_str());
        // The object test has to come first, since JsonCpp does not allow a lookup by name on
        // other value types. Text that does not fit simply leaves the field out.
        if (parsed && parsed->isObject() && (*parsed)["record_type_arr"].isArray()) {
            Json::Value copy(Json::arrayValue);
            for (const auto& e : (*parsed)["record_type_arr"])
                copy.append(e);
            v["record type arr"] = copy;
        }
    }
    return v;
}

search_record::search_record(CWZDevice* device, void* connection, const std::string& log_name,
                             std::shared_ptr<record_search_state> records)
    : base_instance(device, 9, "search_record", log_name.c_str()), connection_(connection), records_(std::move(records))
{
}

search_record::~search_record() { stop(); }

// A month callback selects the month search, otherwise the day search runs. Returns 0, -3 for a
// request that cannot be read, -14 for a bad month or channel list, or -1 when the search does not
// start. The previous search is ended first, even if the request then fails.
int search_record::start(const char* json, jt_json_callback month_callback, jt_json_callback day_callback, void* user,
                         bool new_detail)
{
    stop();
    const auto parsed = parse_json(json);
    const bool month = month_callback != nullptr;
    try {
        if (!parsed)
            throw bad_request("not JSON");
        const request r(*parsed);
        const int stream = stream_type_code(r.text("stream type"));
        const uint32_t record_type = static_cast<uint32_t>(r.uint("record type"));
        const uint32_t count = static_cast<uint32_t>(r.uint("count"));
        // A new sink for every search, so a delivery still holding the previous one cannot mix its
        // results into this search.
        auto s = std::make_shared<sink>();
        s->month = month_callback;
        s->day = month ? nullptr : day_callback;
        s->user = user;
        s->stream_type = stream;
        s->records = records_;
        if (month) {
            short year = 0;
            signed char mon = 0;
            // Both values start at 0, so text that does not parse leaves month 0, for which
            // last_day_of_month returns 0.
            std::sscanf(r.text("time").c_str(), "%hd-%hhd", &year, &mon);
            const int last = last_day_of_month(year, mon);
            const auto mask = month_channel_mask(r.text("channel"));
            if (!last || !mask)
                return -14;
            JTNetQueryRecordFileByMonthParam p;
            std::memset(&p, 0, sizeof p);
            std::memcpy(p.channel_mask, mask->data(), sizeof p.channel_mask);
            p.record_type = record_type;
            p.stream_type = static_cast<int8_t>(stream);
            // Covers the whole month: "2024-02" runs from 2024-02-01 00:00:00 to 2024-02-29
            // 23:59:59.
            put_time(p.start, year, mon, 1, 0, 0, 0);
            put_time(p.end, year, mon, last, 23, 59, 59);
            p.day_list_callback = &WZNetQueryRecordDayOutlineCallbackFunEx;
            p.no_permission_callback = &WZNetQueryRecordStatusCallbackFun;
            // A month search covers a set of channels, so the log lines show 0 instead of a single
            // one.
            channel_ = 0;
            // Capturing by reference works because launch makes the call before it returns, while
            // p still exists.
            return launch(std::move(s), [&](void* handle) {
                p.user = handle;
                return connection_ ? JTNetAsyncQueryRecordFileByMonthV1(connection_, &p) : nullptr;
            }, true);
        }
        JTNetQueryRecordFileByDayParam p;
        std::memset(&p, 0, sizeof p);
        read_time(p.start, r.text("begin time"));
        read_time(p.end, r.text("end time"));
        channel_ = static_cast<uint32_t>(r.uint("channel"));
        s->channel = channel_;
        p.channel = static_cast<int32_t>(channel_);
        p.record_type = record_type;
        p.stream_type = static_cast<int8_t>(stream);
        const Json::Value& ex = r.raw("record_type_ex");
        // Takes at most four entries; missing ones stay 0 from the memset and further ones are
        // ignored.
        if (ex.isArray())
            for (Json::ArrayIndex i = 0; i < ex.size() && i < 4; ++i)
                p.record_type_ex[i] = number_u32(ex[i]);
        const Json::Value& arr = r.raw("record type arr");
        // Kept in a member because the request points into its text. The stop at the top has ended
        // the previous search before the text changes.
        record_type_array_.clear();
        if (arr.isArray())
            record_type_array_ = write_compact(arr);
        if (r.boolean("enable_smart_search")) {
            p.smart_search = 1;
            const Json::Value& region = r.raw("smart_region");
            // A null region turns the smart search off again despite the flag. An array fills up
            // to 18 rows and leaves the rest 0.
            if (region.isNull())
                p.smart_search = 0;
            else if (region.isArray())
                for (Json::ArrayIndex i = 0; i < region.size() && i < 18; ++i)
                    p.smart_region[i] = number_u32(region[i]);
        }
        // Format 3 needs both a zero count and new_detail unset; either of them selects 4. A
        // record type array overrides both with 5.
        int format = count != 0 || new_detail ? 4 : 3;
        if (arr.isArray())
            format = 5;
        p.result_form = format;
        p.callback = format == 3 ? reinterpret_cast<void*>(&WZNetQueryRecordDetailCallbackFunEx)
                     : format == 4 ? reinterpret_cast<void*>(&WZNetNewQueryRecordDetailCallbackFunEx)
                                   : reinterpret_cast<void*>(&WZNetQueryRecordExternCallbackExFun);
        p.no_permission_callback = &WZNetQueryRecordStatusCallbackFun;
        p.extra_value = count;
        p.record_type_array = record_type_array_.empty() ? nullptr : record_type_array_.c_str();
        // The empty store comes before the request goes out; done later, it could replace results
        // the search has already delivered.
        if (records_)
            if (auto cache = records_->slot(channel_))
                (void)cache->store(3, 0, nullptr, 0, nullptr, records_->address(), records_->port());
        return launch(std::move(s), [&](void* handle) {
            p.user = handle;
            return connection_ ? JTNetAsyncQueryRecordFileByDayV1(connection_, &p) : nullptr;
        }, false);
    } catch (const bad_request&) {
        write_api_log("[%s] call <search_record start> error:jt_parse_json_error\n", log_name_.c_str());
        return -3;
    }
}

// Puts the sink in the table, makes the SDK call with its number and records the outcome. Returns
// 0, or -1 when no number or no search was obtained.
template <typename Call>
int search_record::launch(std::shared_ptr<sink> s, Call&& call, bool month)
{
    // No lock is needed while the sink is still unknown to other threads. It must be started with
    // its gate open before the call, since results may arrive before the call returns.
    s->started = true;
    s->gate.open();
    void* handle = search_sinks::instance().add(s);
    void* search = handle ? call(handle) : nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        search_ = search;
        started_ = search != nullptr;
        sink_ = s;
        sink_handle_ = handle;
        month_search_ = month;
    }
    if (!search) {
        search_sinks::instance().take(handle);
        std::lock_guard<std::mutex> lock(s->mu);
        s->started = false;
    }
    write_api_log("[%s ch:%d] call <%s start> result:%s\n", log_name_.c_str(), static_cast<int>(channel_),
                  month ? "search_record_month" : "search_record_day", search ? "success" : "fail");
    return search ? 0 : -1;
}

// Moves the state out under lock_ and does the rest without it, because a user callback being
// waited for may call stop itself. A second stop finds nothing left and returns.
void search_record::stop()
{
    void* search;
    std::shared_ptr<sink> s;
    void* handle;
    bool month;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_ && !search_)
            return;
        started_ = false;
        search = search_;
        search_ = nullptr;
        s = std::move(sink_);
        handle = sink_handle_;
        sink_handle_ = nullptr;
        month = month_search_;
    }
    // The sink goes first: a delivery that starts now finds nothing.
    close_sink(handle, s, [](sink& k) {
        // With its callbacks cleared, a delivery that found the sink earlier but has not read them
        // yet returns without reporting.
        k.month = nullptr;
        k.day = nullptr;
        k.user = nullptr;
    });
    if (connection_ && search)
        JTNetAsyncQueryRecordFileStopV1(connection_, search);
    write_api_log("[%s ch:%d] call <%s stop> result:success\n", log_name_.c_str(), static_cast<int>(channel_),
                  month ? "search_record_month" : "search_record_day");
}

void search_record::shut() { shut_sink(lock_, sink_); }

}  // namespace jtapi
