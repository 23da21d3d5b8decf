// Requests that ride on an HTTP API login, against devsim's web API device: the stream-key fetch
// and the record searches by month and by day (and the same searches over the media protocol
// against devsim's media session device), with their answers checked field by field.
#include "http_login_bed.h"

#include "DevConnection.h"
#include "hl/handle_table.h"
#include "GetPrivateKey.h"
#include "json_util.h"
#include "le_bytes.h"

#include <gtest/gtest.h>

#include <future>

using namespace httpbed;

namespace {

// The HTTP tests start a devsim web device, log in over it with start(), plant or stall the answer
// of one target and run a request on the login handle. What comes back is checked on two sides:
// the values or callback records the caller received, and the request the device logged. Sink is
// shared by the test and the search callbacks under its mutex; the tests wait for the call that
// ends a search, stop the search, and only then read the records. The last test works on the plain
// login fixture with a media device and closes its handle itself.
class HttpApiRequests : public HttpLogin {
protected:
    void start(WebApiConfig cfg = {})
    {
        dev = host.web(cfg);
        ASSERT_TRUE(dev);
        h = login(dev->port(), 2);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(obs.wait_for("h151"));
    }
    void TearDown() override
    {
        if (h)
            stop(h);
    }
    // Walks the whole log and keeps the latest match, so after two searches on one target it gives
    // the second. The result is a copy, or empty when the target was not asked for.
    std::optional<devsim::WebApiRequest> last(const std::string& target)
    {
        std::optional<devsim::WebApiRequest> out;
        for (const auto& r : dev->requests())
            if (r.target == target)
                out = r;
        return out;
    }
    // The raw pointer keeps nothing alive: use it only while the login handle h is open.
    wznet::DevConnection* connection() { return hl::handle_table<wznet::DevConnection>::instance().find(h).get(); }

    std::shared_ptr<WebApiDevice> dev;
    void* h = nullptr;
};

// One planted answer and the expected outcome. A null id means that neither id nor key is
// compared, so key is read only where id is set.
struct KeyCase {
    const char* name;
    int status;
    const char* body;
    bool ok;
    const char* id;
    const char* key;
};

class StreamKey : public HttpApiRequests, public ::testing::WithParamInterface<KeyCase> {};

// Records of one search as the callbacks saw them.
struct Sink {
    // Guards the members below while callbacks may still arrive.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> records;
    std::vector<std::string> arrays;
    int nulls = 0;
    int lists = 0;
    // Counts 1 for an error of the expected kind and 100 for another, so a wrong error cannot pass
    // as an expected count of 0 or 1.
    int no_permission = 0;
    // Bytes in one record. The callbacks are not told the size, so the request builders set it
    // before the search starts.
    size_t len = 0;
    bool stopped = false;
    int after_stop = 0;

    // Call with mu held: it reads a flag that the test sets under the same mutex.
    void note_after_stop()
    {
        if (stopped)
            ++after_stop;
    }
    // Per-record callback. A null record is counted and adds nothing to records; any other is
    // copied, so that the test can read it after the callback has returned.
    static void one(const void* rec, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->note_after_stop();
        if (!rec) {
            ++s->nulls;
            return;
        }
        auto* p = static_cast<const uint8_t*>(rec);
        s->records.emplace_back(p, p + s->len);
    }
    // List callback: count records lie back to back at a stride of len bytes, so with len 76 the
    // record at index 2 covers bytes 152 to 227. A null list counts in both lists and nulls.
    static void list(const void* recs, int count, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->note_after_stop();
        ++s->lists;
        if (!recs) {
            ++s->nulls;
            return;
        }
        auto* p = static_cast<const uint8_t*>(recs);
        for (int i = 0; i < count; ++i) {
            s->records.emplace_back(p + i * s->len, p + (i + 1) * s->len);
            // The record size tells the layout: only this one holds a text pointer. The text is
            // copied now, as the saved record bytes hold just the address; a null pointer is kept
            // as an empty string.
            if (s->len == sizeof(JTNetRecordFileInfoEx2)) {
                auto* r = reinterpret_cast<const JTNetRecordFileInfoEx2*>(p + i * s->len);
                s->arrays.emplace_back(r->record_type_array ? r->record_type_array : "");
            }
        }
    }
    static void day_list(const void* recs, uint64_t count, void* user) { list(recs, static_cast<int>(count), user); }
    static void denied(const JTNetRecordSearchError* e, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->no_permission += e && e->kind == 1 ? 1 : 100;
    }
};

// Also sets the sink's record size, so pass the sink that will receive the calls, and keep it
// alive until the search has been stopped.
JTNetQueryRecordFileByMonthParam month_request(Sink& sink)
{
    JTNetQueryRecordFileByMonthParam m{};
    // Bits count from 0 and channel names from 1: 0x3 is sent as CH1 and CH2.
    m.channel_mask[0] = 0x3;
    m.start.year = 2026;
    m.start.month = 12;
    m.start.day = 1;
    m.day_callback = &Sink::one;
    m.user = &sink;
    sink.len = sizeof(JTNetRecordDayInfo);
    return m;
}

// The first group is empty, so the records must come from the second. Its entries are a full one,
// one that crosses midnight and lacks the optional fields, and one with no dates and no end time.
const char* kDayAnswer = R"({"data":{"record":[[],[
  {"start_date":"12/14/2026","start_time":"08:30:05","end_date":"12/14/2026","end_time":"09:00:00",
   "record_type":4,"size":1048576,"record_id":77,"disk_event_id":9,"record_type_ex":[1,2,3,4,5],
   "dst_flag":true,"lock":true,"new_record_type":"motion_human","record_type_arr":[{"type":"face"}]},
  {"start_date":"12/14/2026","start_time":"23:59:59","end_date":"12/15/2026","end_time":"00:00:10",
   "record_type":1,"size":42},
  {"start_time":"10:00:00","record_type":2}
]]}})";

// form runs from 1 to 5 and decides both the callback's signature and the record size; another
// value would index outside kLen.
JTNetQueryRecordFileByDayParam day_request(Sink& sink, int form)
{
    JTNetQueryRecordFileByDayParam d{};
    // Counted from 0, so the request names CH2.
    d.channel = 1;
    d.record_type = 0xFF;
    d.start = {2026, 12, 14, 0, 0, 0, 0};
    d.end = {2026, 12, 14, 23, 59, 59, 0};
    d.result_form = form;
    // The callback field is untyped, so the function stored must match the form: one record per
    // call for forms 1 and 2, a list for 3 to 5.
    d.callback = form <= 2 ? reinterpret_cast<void*>(&Sink::one) : reinterpret_cast<void*>(&Sink::list);
    d.user = &sink;
    // Entry 0 stays zero, which makes the array 0, 5, 7 and lets the test see where the sent list
    // is cut.
    d.record_type_ex[1] = 5;
    d.record_type_ex[2] = 7;
    static const size_t kLen[] = {56, 76, 56, 76, sizeof(JTNetRecordFileInfoEx2)};
    sink.len = kLen[form - 1];
    return d;
}

}  // namespace

TEST_P(StreamKey, FetchReturnsTheFirstPairWithTheSession)
{
    const KeyCase& c = GetParam();
    start();
    dev->set_answer("/API/Web/Get_Private_Key", c.status, c.body);
    wznet::GetPrivateKey fetch(connection(), 3);
    fetch.set_running(true);
    // The outputs start with values that no row expects, so a match proves that the fetch wrote
    // them, even where it clears them on failure.
    std::string id = "x", key = "x";
    bool enc = false;
    int type = -1;
    EXPECT_EQ(fetch.get_private_key(id, key, enc, type), c.ok);
    EXPECT_TRUE(enc);
    EXPECT_EQ(type, 0);
    if (c.id) {
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(key, c.key);
    }
    const auto req = last("/API/Web/Get_Private_Key");
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->session_valid);
    EXPECT_EQ(req->body, R"({"number":1})");
}

// In the no_key row the fetch fails and yet hands out the id it found. For an unreadable body or a
// refused cookie only the result, enc and type are checked.
INSTANTIATE_TEST_SUITE_P(
    Answers, StreamKey,
    ::testing::Values(
        KeyCase{"two_pairs", 200, R"({"id_keys":[{"id":"k1","key":"s1"},{"id":"k2","key":"s2"}]})", true, "k1", "s1"},
        KeyCase{"empty_list", 200, R"({"id_keys":[]})", false, "", ""},
        KeyCase{"no_key", 200, R"({"id_keys":[{"id":"k1"}]})", false, "k1", ""},
        KeyCase{"not_a_list", 200, R"({"id_keys":"k1"})", false, "", ""},
        KeyCase{"not_json", 200, "<html>", false, nullptr, nullptr},
        KeyCase{"refused_cookie", 401, "", false, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpApiRequests, StopEndsAPendingKeyFetchAtOnce)
{
    WebApiConfig cfg;
    cfg.stall_target = "/API/Web/Get_Private_Key";
    start(cfg);
    wznet::GetPrivateKey fetch(connection(), 0);
    fetch.set_running(true);
    // The future is declared after fetch and so is destroyed first; its destructor waits for the
    // task, which therefore cannot outlive the object it uses.
    auto pending = std::async(std::launch::async, [&] {
        std::string id, key;
        bool enc = false;
        int type = 0;
        return fetch.get_private_key(id, key, enc, type);
    });
    // Without this wait the stop could come before the request was sent, and no pending fetch
    // would be tested.
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Web/Get_Private_Key") == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    fetch.stop();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::string id, key;
    bool enc = false;
    int type = 0;
    // A stopped fetcher stays stopped: the new call fails without a request, so the device still
    // counts one.
    EXPECT_FALSE(fetch.get_private_key(id, key, enc, type));
    EXPECT_EQ(dev->count("/API/Web/Get_Private_Key"), 1);
}

// The two answer arrays run in parallel and index i stands for day i + 1: the ones at index 1 and
// 3 give days 2 and 4, with types 261 and 7 from the same places.
TEST_F(HttpApiRequests, MonthSearchSendsTheChannelsAndReportsTheRecordedDays)
{
    start();
    dev->set_answer("/API/Playback/SearchMonth/Get", 200,
                    R"({"data":{"is_has_rec":[0,1,0,1],"record_type":[0,261,0,7]}})");
    Sink sink;
    auto m = month_request(sink);
    void* s = JTNetAsyncQueryRecordFileByMonthV1(h, &m);
    ASSERT_NE(s, nullptr);
    // The null call follows the last recorded day, so both records are in the sink once it has
    // been counted.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sink.mu);
        return sink.nulls == 1;
    }));
    JTNetAsyncQueryRecordFileStopV1(h, s);
    ASSERT_EQ(sink.records.size(), 2u);
    JTNetRecordDayInfo d2, d4;
    std::memcpy(&d2, sink.records[0].data(), sizeof d2);
    std::memcpy(&d4, sink.records[1].data(), sizeof d4);
    EXPECT_EQ(d2.size, 12u);
    EXPECT_EQ(d2.day.year, 2026);
    EXPECT_EQ(d2.day.month, 12);
    EXPECT_EQ(d2.day.day, 2);
    EXPECT_EQ(d2.day.extra, 5);  // the low byte of 261
    EXPECT_EQ(d4.day.day, 4);
    EXPECT_EQ(d4.day.extra, 7);
    EXPECT_EQ(last("/API/Playback/SearchMonth/Get")->body,
              R"({"version":"1.0","data":{"channel":["CH1","CH2"],"start_date":"12/01/2026",)"
              R"("stream_type":"Mainstream","search_type":"Record"}})");
    EXPECT_TRUE(last("/API/Playback/SearchMonth/Get")->session_valid);

    // All channels, the list callback.
    Sink all;
    m = month_request(all);
    // With every mask bit set the request carries a single empty name instead of a list of
    // channels.
    for (auto& w : m.channel_mask)
        w = 0xFFFFFFFFu;
    // With only the list callback set, both days arrive in one call, so the wait is for a list and
    // not for a null.
    m.day_callback = nullptr;
    m.day_list_callback = &Sink::day_list;
    m.stream_type = 1;
    s = JTNetAsyncQueryRecordFileByMonthV1(h, &m);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(all.mu);
        return all.lists == 1;
    }));
    JTNetAsyncQueryRecordFileStopV1(h, s);
    EXPECT_EQ(all.records.size(), 2u);
    EXPECT_NE(last("/API/Playback/SearchMonth/Get")->body.find(R"("channel":[""])"), std::string::npos);
    EXPECT_NE(last("/API/Playback/SearchMonth/Get")->body.find("Substream"), std::string::npos);
}

// nulls and denied are the exact numbers of closing calls expected. A stream_type other than 0
// marks a search that must fail before any request is sent.
struct MonthFailCase {
    const char* name;
    int status;
    const char* body;
    bool with_denied_callback;
    int8_t stream_type;
    int nulls, denied;
};

class MonthFailures : public HttpApiRequests, public ::testing::WithParamInterface<MonthFailCase> {};

// The start still returns a handle in each failing case; the failure shows only in the callbacks,
// as one closing call and no records.
TEST_P(MonthFailures, EndWithTheNullCallOrTheNoPermissionCall)
{
    const MonthFailCase& c = GetParam();
    start();
    dev->set_answer("/API/Playback/SearchMonth/Get", c.status, c.body);
    Sink sink;
    auto m = month_request(sink);
    m.stream_type = c.stream_type;
    if (c.with_denied_callback)
        m.no_permission_callback = &Sink::denied;
    void* s = JTNetAsyncQueryRecordFileByMonthV1(h, &m);
    ASSERT_NE(s, nullptr);
    // A stop while the search runs would end it early: wait for its last call first.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sink.mu);
        return sink.nulls + sink.no_permission > 0;
    }));
    JTNetAsyncQueryRecordFileStopV1(h, s);
    EXPECT_EQ(sink.nulls, c.nulls);
    EXPECT_EQ(sink.no_permission, c.denied);
    EXPECT_TRUE(sink.records.empty());
    if (c.stream_type != 0) {
        EXPECT_EQ(dev->count("/API/Playback/SearchMonth/Get"), 0);
    }
}

// The refusal goes to the no-permission callback in place of the null call, and falls back to the
// null call when that callback is not set. Arrays of unequal length give no day at all, not even
// the ones that pair up.
INSTANTIATE_TEST_SUITE_P(
    Answers, MonthFailures,
    ::testing::Values(
        MonthFailCase{"lengths_differ", 200, R"({"data":{"is_has_rec":[0,1],"record_type":[0]}})", false, 0, 1, 0},
        MonthFailCase{"empty", 200, R"({"data":{"is_has_rec":[],"record_type":[]}})", false, 0, 1, 0},
        MonthFailCase{"no_data", 200, R"({"result":"ok"})", false, 0, 1, 0},
        MonthFailCase{"denied", 400, R"({"error_code":"no_permission"})", true, 0, 0, 1},
        MonthFailCase{"denied_no_callback", 400, R"({"error_code":"no_permission"})", false, 0, 1, 0},
        MonthFailCase{"server_error", 500, R"({"x":1})", false, 0, 1, 0},
        MonthFailCase{"bad_stream", 200, "{}", false, 2, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class DaySearchForms : public HttpApiRequests, public ::testing::WithParamInterface<int> {};

TEST_P(DaySearchForms, ReportsTheFirstNonEmptyGroupFieldByField)
{
    const int form = GetParam();
    start();
    dev->set_answer("/API/Playback/SearchRecord/Search", 200, kDayAnswer);
    Sink sink;
    auto d = day_request(sink, form);
    void* s = JTNetAsyncQueryRecordFileByDayV1(h, &d);
    ASSERT_NE(s, nullptr);
    // Forms 1 and 2 end with a null record and the others deliver a single list, so either count
    // shows that all records are in.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sink.mu);
        return sink.nulls + sink.lists > 0;
    }));
    JTNetAsyncQueryRecordFileStopV1(h, s);
    ASSERT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(sink.nulls, form <= 2 ? 1 : 0);
    EXPECT_EQ(sink.lists, form <= 2 ? 0 : 1);
    const auto& r0 = sink.records[0];
    // The first word is the record's own length: 56, 76, 56, 76 and 84 for forms 1 to 5. The
    // fields up to offset 28 sit at the same places in all forms, so they are read by offset
    // before the layouts part.
    EXPECT_EQ(wznet::load_le32(r0.data()), form == 5 ? 84u : sink.len == 56 ? 56u : 76u);
    JTNetRecordTime start{}, end{};
    std::memcpy(&start, r0.data() + 4, 8);
    std::memcpy(&end, r0.data() + 12, 8);
    EXPECT_EQ(start.year, 2026);
    EXPECT_EQ(start.month, 12);
    EXPECT_EQ(start.day, 14);
    EXPECT_EQ(start.hour, 8);
    EXPECT_EQ(start.minute, 30);
    EXPECT_EQ(start.second, 5);
    EXPECT_EQ(end.hour, 9);
    EXPECT_EQ(wznet::load_le32(r0.data() + 20), 4u);
    EXPECT_EQ(wznet::load_le32(r0.data() + 24), 1048576u);
    if (sink.len == 56) {
        JTNetRecordFileInfo r;
        std::memcpy(&r, r0.data(), sizeof r);
        EXPECT_EQ(r.record_type_ex[3], 4);
        EXPECT_EQ(std::string(r.new_record_type, 8), "motion_h");
        EXPECT_TRUE(r.lock);
    } else {
        // Form 5 is read through this struct too, as its record begins with the same fields.
        JTNetRecordFileInfoEx r;
        std::memcpy(&r, r0.data(), sizeof r);
        EXPECT_EQ(r.record_id, 77u);
        EXPECT_EQ(r.disk_event_id, 9u);
        // The answer sets dst_flag, but only form 4 passes it on; forms 2 and 5 report 0.
        EXPECT_EQ(r.daylight_saving, form == 4 ? 1 : 0);
        EXPECT_EQ(r.record_type_ex[0], 1);
        EXPECT_EQ(std::string(r.new_record_type, 8), "motion_h");
        EXPECT_TRUE(r.lock);
    }
    // The third entry has no dates: its times stay 0 except what it names.
    JTNetRecordTime third{};
    std::memcpy(&third, sink.records[2].data() + 4, 8);
    EXPECT_EQ(third.year, 0);
    EXPECT_EQ(third.hour, 10);
    // The text is the entry's array wrapped in an object under its own name; an entry without the
    // array gives no text.
    if (form == 5) {
        EXPECT_EQ(sink.arrays[0], R"({"record_type_arr":[{"type":"face"}]})");
        EXPECT_EQ(sink.arrays[1], "");
    }
    Json::Value body;
    ASSERT_TRUE(wznet::jparse(last("/API/Playback/SearchRecord/Search")->body, body));
    const Json::Value& data = body["data"];
    EXPECT_EQ(data["channel"][0].asString(), "CH2");
    EXPECT_EQ(data["start_date"].asString(), "12/14/2026");
    EXPECT_EQ(data["end_time"].asString(), "23:59:59");
    EXPECT_EQ(data["stream_mode"].asString(), "Mainstream");
    EXPECT_EQ(data["record_type"].asUInt(), 0xFFu);
    EXPECT_EQ(data["record_type_ex"].size(), 2u);  // [0, 5]: cut after the first non-zero entry
    EXPECT_FALSE(data.isMember("smart_region"));
}

// The end of the range is excluded, so this runs forms 1 to 5.
INSTANTIATE_TEST_SUITE_P(Forms, DaySearchForms, ::testing::Range(1, 6));

TEST_F(HttpApiRequests, StopEndsARunningDaySearchWithNoCallbackAfterIt)
{
    WebApiConfig cfg;
    cfg.stall_target = "/API/Playback/SearchRecord/Search";
    start(cfg);
    Sink sink;
    auto d = day_request(sink, 3);
    void* s = JTNetAsyncQueryRecordFileByDayV1(h, &d);
    // The search must be waiting for its answer before the stop, or a running search would not be
    // tested.
    ASSERT_TRUE(eventually([&] { return dev->count("/API/Playback/SearchRecord/Search") == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    JTNetAsyncQueryRecordFileStopV1(h, s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        // The stop itself brings about the closing null call, and that call has been made by the
        // time the stop returns.
        EXPECT_EQ(sink.nulls, 1);
        // Set only after the stop has returned and under the mutex, so the closing call above is
        // not counted as late while any later one is.
        sink.stopped = true;
    }
    JTNetAsyncQueryRecordFileStopV1(h, s);  // a second stop finds nothing
    // Gives a late callback time to show itself before the count is read.
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_EQ(sink.after_stop, 0);
}

TEST_F(HttpLogin, RecordSearchesOverTheMediaProtocolUseTheTimedRequests)
{
    auto media = host.media();
    ASSERT_TRUE(media);
    // Three 12-byte day records, each starting with its length.
    std::vector<uint8_t> days(36);
    for (size_t i = 0; i < 3; ++i) {
        wznet::store_le32(days.data() + 12 * i, 12);
        // The first byte after the length differs per record (0xE0, 0xE1, 0xE2), so a swapped or
        // repeated record would be noticed.
        days[12 * i + 4] = static_cast<uint8_t>(0xE0 + i);
    }
    media->set_answers(111, 102, {{0, days, 0}});
    void* h = login(media->port(), 1);
    ASSERT_TRUE(obs.wait_for("s101"));
    Sink sink;
    auto m = month_request(sink);
    void* s = JTNetAsyncQueryRecordFileByMonthV1(h, &m);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sink.mu);
        return sink.nulls == 1;
    }));
    JTNetAsyncQueryRecordFileStopV1(h, s);
    // The 36 bytes are cut into three records of 12, the size month_request() put in the sink, and
    // each must match its source bytes unchanged.
    ASSERT_EQ(sink.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(sink.records[i].begin(), sink.records[i].end(), days.begin() + 12 * i));
    stop(h);
}
