/*
 * Searches a device's recordings by month or by day and hands the results to the caller's
 * callbacks. On a connection that uses the media protocol, the start functions pass the request to
 * the connection and keep its task id. Otherwise a thread of its own builds a JSON body, posts it
 * through HttpAPIRequest with the cookie and token of the last login, and turns the answer into
 * records. A search that cannot deliver ends in fail_month or fail_day, whose null call is also
 * what an empty result looks like. stop() and HttpAPIRequest share the stop flag under one mutex,
 * so no request is aimed once a stop has been noted.
 */
#include "record_search_v1.h"

#include "DevConnection.h"
#include "http_api_login.h"
#include "json_util.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace wznet {

namespace {

constexpr const char* kLabel = "WZRecordSearchV1Handle";
// In bytes; a body of exactly 254 still goes out. With "Mainstream" the fixed text takes 115,
// which leaves 139 for the quoted names and their commas: 23 names of three characters (137) fit,
// 24 (143) do not.
constexpr size_t kMonthBodyLimit = 254;

using day_callback = void (*)(const void*, void*);
using list_callback = void (*)(const void*, int, void*);

// Month first, the order parse_date_time reads back: 5 March 2024 becomes 03/05/2024.
std::string date_text(const JTNetRecordTime& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.month, t.day, t.year);
    return buf;
}

std::string time_text(const JTNetRecordTime& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return buf;
}

// Null for any other stream type; both searches test for it and fail before anything is sent.
const char* stream_word(int8_t stream_type)
{
    return stream_type == 0 ? "Mainstream" : stream_type == 1 ? "Substream" : nullptr;
}

// Reads numbers leniently: a missing or non-numeric member counts as 0, and a negative one wraps,
// so -1 becomes 4294967295.
uint32_t as_u32(const Json::Value& v) { return v.isUInt() ? v.asUInt() : v.isInt() ? static_cast<uint32_t>(v.asInt()) : 0; }

// One answer entry into the fields every record form shares.
struct entry_fields {
    JTNetRecordTime start{}, end{};
    uint32_t record_type = 0, size = 0, record_id = 0, disk_event_id = 0;
    int32_t record_type_ex[4] = {};
    bool dst = false, lock = false;
    char new_record_type[8] = {};
    std::string record_type_arr;
};

// `ids` and `arr` switch on the members that only some result forms carry; when off, those fields
// keep their zero or empty defaults. A member of the wrong type is treated like a missing one, so
// one odd field does not lose the entry.
entry_fields read_entry(const Json::Value& e, bool ids, bool arr)
{
    entry_fields f;
    // A member that is not a string gives empty text, which parse_date_time rejects, leaving the
    // time at zero.
    auto text = [&](const char* k) {
        const Json::Value& v = jmember(e, k);
        return v.isString() ? v.asString() : std::string();
    };
    parse_date_time(f.start, text("start_date"), text("start_time"));
    parse_date_time(f.end, text("end_date"), text("end_time"));
    f.record_type = as_u32(jmember(e, "record_type"));
    f.size = as_u32(jmember(e, "size"));
    if (ids) {
        f.record_id = as_u32(jmember(e, "record_id"));
        f.disk_event_id = as_u32(jmember(e, "disk_event_id"));
    }
    const Json::Value& ex = jmember(e, "record_type_ex");
    // At most four values are taken, the size of the target array; missing or non-integer ones
    // stay 0.
    for (Json::ArrayIndex i = 0; ex.isArray() && i < ex.size() && i < 4; ++i)
        f.record_type_ex[i] = ex[i].isInt() ? ex[i].asInt() : 0;
    f.dst = jmember(e, "dst_flag").isBool() && e["dst_flag"].asBool();
    f.lock = jmember(e, "lock").isBool() && e["lock"].asBool();
    const std::string nrt = text("new_record_type");
    // Copies at most 8 bytes and adds no terminator: shorter text is zero-padded, but text of 8
    // characters fills the field with no closing zero.
    std::memcpy(f.new_record_type, nrt.data(), std::min<size_t>(nrt.size(), sizeof f.new_record_type));
    if (arr && jmember(e, "record_type_arr").isArray()) {
        // The array is wrapped in an object again, so the caller receives compact JSON text of the
        // form {"record_type_arr":[...]}.
        Json::Value wrap(Json::objectValue);
        wrap["record_type_arr"] = e["record_type_arr"];
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        w["commentStyle"] = "None";
        f.record_type_arr = Json::writeString(w, wrap);
    }
    return f;
}

// Used for forms 1 and 3. The ids are not copied here, which is why search_day reads the entries
// for these forms with `ids` off.
void fill(JTNetRecordFileInfo& r, const entry_fields& f)
{
    std::memset(&r, 0, sizeof r);
    r.size = 56;
    r.start = f.start;
    r.end = f.end;
    r.record_type = f.record_type;
    r.file_size = f.size;
    std::memcpy(r.record_type_ex, f.record_type_ex, sizeof r.record_type_ex);
    std::memcpy(r.new_record_type, f.new_record_type, sizeof r.new_record_type);
    r.lock = f.lock;
}

// Used for forms 2, 4 and 5. The caller gives the size to report: 76 for a record on its own, 84
// for one inside the form 5 structure. The device's daylight saving flag gets through only when
// `dst` is set, which form 4 does.
void fill(JTNetRecordFileInfoEx& r, const entry_fields& f, bool dst, uint32_t size)
{
    std::memset(&r, 0, sizeof r);
    r.size = size;
    r.start = f.start;
    r.end = f.end;
    r.record_type = f.record_type;
    r.file_size = f.size;
    r.record_id = f.record_id;
    r.disk_event_id = f.disk_event_id;
    r.daylight_saving = dst && f.dst;
    std::memcpy(r.record_type_ex, f.record_type_ex, sizeof r.record_type_ex);
    std::memcpy(r.new_record_type, f.new_record_type, sizeof r.new_record_type);
    r.lock = f.lock;
}

// The callback's real type depends on result_form: forms 1 and 2 take one record, forms 3 to 5 a
// list and a count. It must be cast to the matching type before the call; a form outside 1 to 5
// has no known type, so nothing is called.
void fail_day(const JTNetQueryRecordFileByDayParam& req)
{
    if (!req.callback)
        return;
    if (req.result_form == 1 || req.result_form == 2)
        reinterpret_cast<day_callback>(req.callback)(nullptr, req.user);
    else if (req.result_form >= 3 && req.result_form <= 5)
        reinterpret_cast<list_callback>(req.callback)(nullptr, 0, req.user);
}

// When both callbacks are given, the per-day one wins, the same order in which search_month
// delivers its results.
void fail_month(const JTNetQueryRecordFileByMonthParam& req)
{
    if (req.day_callback)
        req.day_callback(nullptr, req.user);
    else if (req.day_list_callback)
        req.day_list_callback(nullptr, 0, req.user);
}

// Returns false when there is no callback to tell, so that search_month can fall back to its
// ordinary failure call. The error record lives on this stack frame and must not be kept after the
// callback returns.
bool no_permission(const Json::Value& answer, JTNetRecordErrorCallback cb, void* user)
{
    if (!cb)
        return false;
    const Json::Value& e = jmember(answer, "error_code");
    if (e.isString() && e.asString() == "no_permission") {
        JTNetRecordSearchError err{};
        err.kind = 1;
        cb(&err, user);
    }
    return true;
}

}  // namespace

// Date and clock are parsed separately, and each is stored whole or not at all: "03/15" yields two
// numbers instead of three and leaves the date untouched. The range checks protect the narrowing
// to 8 and 16 bits; they do not check the calendar, so month 13 is stored as it is.
void parse_date_time(JTNetRecordTime& t, const std::string& date, const std::string& clock)
{
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(date.c_str(), "%d/%d/%d", &month, &day, &year) == 3 && month >= 0 && month <= 255 &&
        day >= 0 && day <= 255 && year >= 0 && year <= 65535) {
        t.month = static_cast<uint8_t>(month);
        t.day = static_cast<uint8_t>(day);
        t.year = static_cast<uint16_t>(year);
    }
    if (std::sscanf(clock.c_str(), "%d:%d:%d", &hour, &minute, &second) == 3 && hour >= 0 && hour <= 255 &&
        minute >= 0 && minute <= 255 && second >= 0 && second <= 255) {
        t.hour = static_cast<uint8_t>(hour);
        t.minute = static_cast<uint8_t>(minute);
        t.second = static_cast<uint8_t>(second);
    }
}

WZRecordSearchV1Handle::WZRecordSearchV1Handle(std::shared_ptr<DevConnection> owner)
    : owner_(std::move(owner)), client_(std::make_shared<client_type>(kLabel))
{
}

std::shared_ptr<WZRecordSearchV1Handle> WZRecordSearchV1Handle::start_month(const std::shared_ptr<DevConnection>& conn,
                                                                           const JTNetQueryRecordFileByMonthParam& req)
{
    auto h = std::make_shared<WZRecordSearchV1Handle>(conn);
    h->media_ = conn->IsMediaProtocol();
    if (h->media_) {
        h->task_id_ = conn->_QuerySet(&req, 111, timeout_task_type::async_record_by_month, 0);
        return h;
    }
    // The thread holds a plain pointer, not a share in the handle, so the handle must outlive the
    // search; stop() waits for it through result_. The request is captured by value because the
    // caller's structure may be gone by then.
    h->result_ = std::async(std::launch::async, [raw = h.get(), req] { raw->search_month(req); });
    return h;
}

std::shared_ptr<WZRecordSearchV1Handle> WZRecordSearchV1Handle::start_day(const std::shared_ptr<DevConnection>& conn,
                                                                         const JTNetQueryRecordFileByDayParam& req)
{
    // Indexed by result_form - 1: forms 1 and 3, which deliver the shorter record, use 111, while
    // 2, 4 and 5 use 112. The range test below guards the index; for a form outside it no request
    // is sent.
    static const unsigned kMain[] = {111, 112, 111, 112, 112};
    auto h = std::make_shared<WZRecordSearchV1Handle>(conn);
    h->media_ = conn->IsMediaProtocol();
    if (h->media_) {
        if (req.result_form >= 1 && req.result_form <= 5)
            h->task_id_ = conn->_QuerySet(&req, kMain[req.result_form - 1], timeout_task_type::async_record_by_day, 0);
        return h;
    }
    // The caller's text may go once the start returns: the search keeps its own copy.
    std::string arr = req.record_type_array ? req.record_type_array : "";
    h->result_ = std::async(std::launch::async, [raw = h.get(), req, arr = std::move(arr)] { raw->search_day(req, arr); });
    return h;
}

// Over HTTP this blocks until the search thread has ended, so it must not be called from a search
// callback: that runs on the very thread being waited for.
void WZRecordSearchV1Handle::stop()
{
    if (media_) {
        if (owner_->logged_in() && task_id_)
            owner_->_RemoteTestStop(task_id_, nullptr);
        return;
    }
    {
        // The lock is released before the wait below. HttpAPIRequest takes the same mutex on the
        // search thread, so holding it while waiting could block both.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopped_ = true;
    }
    client_->stop(kLabel, false);
    if (result_.valid())
        result_.wait();
    // Drops the finished result, so a second stop finds nothing to wait for.
    result_ = {};
}

// True means only that a non-empty body arrived without a transport error. The HTTP status may
// still be a failure, and callers must check it. Without a cookie, token or address it gives up
// before touching the client.
bool WZRecordSearchV1Handle::HttpAPIRequest(wz::client_info&& info, std::string& answer, wz::http::status& status)
{
    const DevConnection::login_info login = owner_->GetLoginInfo();
    if (login.cookie.empty() || login.csrf_token.empty() || login.address.empty())
        return false;
    {
        // The flag is tested and the client aimed under one lock, so a concurrent stop falls
        // either before both or after both.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stopped_)
            return false;
        aim_http_client(*client_, login);
    }
    info.https = login.https;
    // Copied first, because `info` is moved into post and the target is needed again for the stop
    // call below.
    const std::string target = info.target;
    bool ok = false;
    // The handler writes to `status`, `answer` and `ok` by reference, so it must not run after
    // this function has returned.
    client_->post(std::move(info),
                  [&](boost::system::error_code first, boost::system::error_code, const client_type::response_type& res) {
                      if (first)
                          return;
                      status = res.result();
                      if (!res.body().empty()) {
                          answer = res.body();
                          ok = true;
                      }
                  },
                  false);
    client_->stop(target.c_str(), false);
    return ok;
}

void WZRecordSearchV1Handle::search_month(JTNetQueryRecordFileByMonthParam req)
{
    try {
        std::string items;
        bool all = true;
        for (uint32_t w : req.channel_mask)
            all = all && w == 0xFFFFFFFFu;
        // With every mask bit set, a single empty name stands for all channels. This also keeps
        // the body far below its limit, however long the names are.
        if (all) {
            items = "\"\"";
        } else {
            for (size_t ch = 0; ch < 256; ++ch) {
                // One bit per channel, 32 to a word: channel 37 is bit 5 of word 1. A selected
                // channel without a name fails the whole search instead of being left out.
                if (!(req.channel_mask[ch / 32] & (1u << (ch % 32))))
                    continue;
                const std::string name = owner_->channel_name(ch);
                if (name.empty())
                    return fail_month(req);
                if (!items.empty())
                    items += ",";
                // Quoted as JSON: a device-given name cannot break the body.
                items += Json::valueToQuotedString(name.c_str());
            }
        }
        const char* stream = stream_word(req.stream_type);
        if (!stream)
            return fail_month(req);
        const std::string body = "{\"version\":\"1.0\",\"data\":{\"channel\":[" + items + "],\"start_date\":\"" +
                                 date_text(req.start) + "\",\"stream_type\":\"" + stream +
                                 "\",\"search_type\":\"Record\"}}";
        // A body longer than the device reads is refused rather than cut into broken JSON.
        if (body.size() > kMonthBodyLimit)
            return fail_month(req);
        wz::client_info info;
        info.target = "/API/Playback/SearchMonth/Get";
        info.body = body;
        std::string answer;
        wz::http::status status{};
        Json::Value v;
        if (!HttpAPIRequest(std::move(info), answer, status) || !jparse(answer, v))
            return fail_month(req);
        if (status == wz::http::status::bad_request) {
            if (!no_permission(v, req.no_permission_callback, req.user))
                fail_month(req);
            return;
        }
        if (status != wz::http::status::ok)
            return fail_month(req);
        const Json::Value& d = jmember(v, "data");
        const Json::Value& has = jmember(d, "is_has_rec");
        const Json::Value& types = jmember(d, "record_type");
        // The two arrays run in parallel, one element per day, so differing lengths would pair a
        // day with the wrong type.
        if (!has.isArray() || !types.isArray() || has.size() != types.size() || has.empty())
            return fail_month(req);
        std::vector<JTNetRecordDayInfo> days;
        // The position gives the day: with is_has_rec [0,1] and record_type [0,5], one record
        // results, for day 2 with extra 5. Year and month come from the request, and only the low
        // byte of the type is kept.
        for (Json::ArrayIndex i = 0; i < has.size(); ++i) {
            const bool recorded = has[i].isInt() ? has[i].asInt() != 0 : has[i].isBool() && has[i].asBool();
            if (!recorded)
                continue;
            JTNetRecordDayInfo day{};
            day.size = sizeof day;
            day.day.year = req.start.year;
            day.day.month = req.start.month;
            day.day.day = static_cast<uint8_t>(i + 1);
            day.day.extra = static_cast<uint8_t>(as_u32(types[i]) & 0xFF);
            days.push_back(day);
        }
        // The per-day form ends with a null call. The list form makes a single call, whose array
        // is valid only until the callback returns.
        if (req.day_callback) {
            for (const auto& day : days)
                req.day_callback(&day, req.user);
            req.day_callback(nullptr, req.user);
        } else if (req.day_list_callback) {
            req.day_list_callback(days.empty() ? nullptr : days.data(), days.size(), req.user);
        }
    } catch (...) {
        // Nothing crosses the search thread; the caller still gets its closing call.
        fail_month(req);
    }
}

void WZRecordSearchV1Handle::search_day(JTNetQueryRecordFileByDayParam req, std::string record_type_array)
{
    try {
        // Checked before the cast to size_t, which would turn a negative channel into a huge
        // index.
        if (req.channel < 0 || req.channel > 255)
            return fail_day(req);
        const std::string name = owner_->channel_name(static_cast<size_t>(req.channel));
        const char* stream = stream_word(req.stream_type);
        if (name.empty() || !stream)
            return fail_day(req);
        Json::Value data(Json::objectValue);
        data["channel"].append(name);
        data["start_date"] = date_text(req.start);
        data["end_date"] = date_text(req.end);
        data["start_time"] = time_text(req.start);
        data["end_time"] = time_text(req.end);
        data["record_type"] = req.record_type;
        data["stream_mode"] = stream;
        Json::Value ex(Json::arrayValue);
        // Takes values up to and including the first non-zero one: {0,0,4,1} is sent as [0,0,4].
        // If all are zero, the last element is 0 and the member is left out of the request.
        for (uint32_t t : req.record_type_ex) {
            ex.append(t);
            if (t != 0)
                break;
        }
        if (ex.size() > 0 && ex[ex.size() - 1].asUInt() != 0)
            data["record_type_ex"] = ex;
        if (req.smart_search) {
            for (uint32_t r : req.smart_region)
                data["smart_region"].append(r);
        }
        Json::Value arr;
        // The pointer in `req` only tells whether text was given; what gets parsed is the copy.
        // Text that is not valid JSON is left out and the search goes on without it.
        if (req.record_type_array && jparse(record_type_array, arr))
            data["record_type_arr"] = arr;
        Json::Value top(Json::objectValue);
        top["data"] = data;
        top["version"] = "1.0";
        Json::StreamWriterBuilder w;
        wz::client_info info;
        info.target = "/API/Playback/SearchRecord/Search";
        info.body = Json::writeString(w, top);
        std::string answer;
        wz::http::status status{};
        Json::Value v;
        if (!HttpAPIRequest(std::move(info), answer, status) || !jparse(answer, v))
            return fail_day(req);
        if (status == wz::http::status::bad_request && jmember(v, "data").isNull() && req.no_permission_callback) {
            no_permission(v, req.no_permission_callback, req.user);
            return;
        }
        if (status != wz::http::status::ok)
            return fail_day(req);
        const Json::Value& groups = jmember(jmember(v, "data"), "record");
        if (!groups.isArray() || !req.callback || req.result_form < 1 || req.result_form > 5)
            return fail_day(req);
        // The request names one channel, and only the first non-empty group is delivered: the
        // return after the switch ends the search there.
        for (const Json::Value& group : groups) {
            if (!group.isArray() || group.empty())
                continue;
            const int form = req.result_form;
            std::vector<entry_fields> entries;
            // Forms 1 and 3 have no ids, and only form 5 carries the type array text.
            for (const Json::Value& e : group)
                entries.push_back(read_entry(e, form != 1 && form != 3, form == 5));
            const int count = static_cast<int>(entries.size());
            switch (form) {
            // Each record lives for one callback only, so a caller that wants to keep it must copy
            // it. The null call marks the end.
            case 1:
                for (const auto& f : entries) {
                    JTNetRecordFileInfo r;
                    fill(r, f);
                    reinterpret_cast<day_callback>(req.callback)(&r, req.user);
                }
                reinterpret_cast<day_callback>(req.callback)(nullptr, req.user);
                break;
            case 2:
                for (const auto& f : entries) {
                    JTNetRecordFileInfoEx r;
                    fill(r, f, false, 76);
                    reinterpret_cast<day_callback>(req.callback)(&r, req.user);
                }
                reinterpret_cast<day_callback>(req.callback)(nullptr, req.user);
                break;
            case 3: {
                std::vector<JTNetRecordFileInfo> list(entries.size());
                for (size_t i = 0; i < entries.size(); ++i)
                    fill(list[i], entries[i]);
                reinterpret_cast<list_callback>(req.callback)(list.data(), count, req.user);
                break;
            }
            case 4: {
                std::vector<JTNetRecordFileInfoEx> list(entries.size());
                for (size_t i = 0; i < entries.size(); ++i)
                    fill(list[i], entries[i], true, 76);
                reinterpret_cast<list_callback>(req.callback)(list.data(), count, req.user);
                break;
            }
            default: {
                std::vector<JTNetRecordFileInfoEx2> list(entries.size());
                for (size_t i = 0; i < entries.size(); ++i) {
                    fill(list[i].info, entries[i], false, 84);
                    // Points into `entries`, which is not changed after this and lives until the
                    // callback has returned; the text is not valid beyond that call.
                    list[i].record_type_array =
                        entries[i].record_type_arr.empty() ? nullptr : entries[i].record_type_arr.c_str();
                }
                reinterpret_cast<list_callback>(req.callback)(list.data(), count, req.user);
                break;
            }
            }
            return;
        }
        // Reached when there was no non-empty group, so a day without recordings still gets its
        // closing call.
        fail_day(req);
    } catch (...) {
        // Nothing may escape the search thread; an exception from parsing or from the caller's own
        // callback ends here too.
        fail_day(req);
    }
}

}  // namespace wznet
