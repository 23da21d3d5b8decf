// Playback thumbnails through jt_start_playback_thumbnails(_index) against devsim: the task's own
// day search, the pictures the worker writes (read back by ImageMagick's identify), the delete
// request (message 426) the device receives and its reply, hostile replies, and the index start
// on the records of an earlier search.
#include "task_bed.h"

#include "json_io.h"
#include "msg_types.h"
#include "protocols/PictureDevice.h"
#include "protocols/RecordListDevice.h"
#include "tasks/remote_playback_thumbnails.h"
#include "test_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

using devsim::RecordEntry;
using devsim::RecordListDevice;
using jtapi::decode_delete_reply;

// Start of the first record. The fixture's last record ends 2100 seconds later, at 06:21:40, so
// the whole catalogue lies inside the day the searches ask for.
constexpr uint64_t kDay = 1765000000;  // 2025-12-06 05:46:40 UTC

// Gives text such as "JPEG 320x240". Error output is discarded, so a missing or broken picture
// shows up as a string that does not match.
std::string identify(const std::string& path) { return rectest::run("identify -format '%m %wx%h' '" + path + "' 2>/dev/null"); }

// The extension selects the image format and is part of the file name, so the JPEG and PNG sources
// can share one folder.
std::vector<uint8_t> picture(const std::string& dir, const std::string& ext, int w, int h)
{
    const std::string path = dir + "/src." + ext;
    rectest::run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                 " -frames:v 1 '" + path + "'");
    return rectest::read_file(path);
}

// Builds one element as both the request and the reply use it: its length at byte 0, the result at
// byte 4 and a 76-byte record at byte 72, which makes 148 bytes in all.
std::vector<uint8_t> delete_element(uint32_t length, uint32_t result, const std::vector<uint8_t>& record)
{
    // The buffer has at least 148 bytes while it is filled, so a smaller `length` cannot push the
    // writes out of range. The cut to the wanted size comes last.
    std::vector<uint8_t> e(std::max<size_t>(length, 148), 0);
    wznet::store_le32(e.data(), length);
    wznet::store_le32(e.data() + 4, result);
    std::memcpy(e.data() + 72, record.data(), std::min<size_t>(record.size(), 76));
    e.resize(length);
    return e;
}

TEST(ThumbnailDeleteReply, ElementsAreCheckedBeforeUse)
{
    RecordEntry a{0, kDay, kDay + 60, 1, 10};
    const auto rec = RecordListDevice::item_of(a, true);
    std::vector<uint8_t> two = delete_element(148, 0, rec);
    const auto second = delete_element(148, 7, rec);
    two.insert(two.end(), second.begin(), second.end());
    const auto ok = decode_delete_reply(two.data(), two.size());
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].result, 7u);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), (*ok)[0].record.begin()));
    // A reader that always stepped by 148 would find 52 stray bytes after this element and take
    // them for another one.
    const auto longer = delete_element(200, 0, rec);
    EXPECT_EQ(decode_delete_reply(longer.data(), longer.size())->size(), 1u) << "longer elements step by their length";

    // Each buffer breaks one rule. A length of 0 would never advance, 4 is less than the fields
    // need, and 149 runs one byte past the 148 present. The 5000 elements are each well formed, so
    // only the cap on their number can refuse them.
    std::vector<uint8_t> zero(148, 0), short_el(148, 0), past(148, 0), huge(148 * 5000, 0);
    wznet::store_le32(short_el.data(), 4);
    wznet::store_le32(past.data(), 149);
    wznet::store_le32(huge.data(), 148);
    const std::pair<const char*, std::vector<uint8_t>> hostile[] = {
        {"zero length", zero}, {"element shorter than its fields", short_el}, {"element past the reply", past},
        {"more elements than the cap", huge}, {"three bytes", std::vector<uint8_t>(3, 0xFF)}};
    for (const auto& [what, bytes] : hostile)
        EXPECT_FALSE(decode_delete_reply(bytes.data(), bytes.size())) << what;
    EXPECT_FALSE(decode_delete_reply(nullptr, 148));
}

// Adds a picture device and a record list device to the logged-in bed, both attached to the same
// simulated device, and gives each test a scratch folder of its own.
class Thumbnails : public task_test::TaskBed {
protected:
    void SetUp() override
    {
        TaskBed::SetUp();
        // The process id keeps parallel runs apart, and the folder is emptied first in case an
        // earlier process with the same id left files behind.
        dir = ::testing::TempDir() + "/jt_thumbs_" + std::to_string(::getpid());
        rectest::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
        devsim::PictureDeviceConfig pcfg;
        pcfg.jpeg = picture(dir, "jpg", 320, 240);
        pcfg.png = picture(dir, "png", 160, 90);
        pcfg.kinds = {1, 2};
        pictures = std::make_shared<devsim::PictureDevice>(pcfg);
        pictures->attach(*dev);
        // Four records of five minutes, starting ten minutes apart. Their sizes, 1000 to 1003, are
        // all different, so a test can tell from a reported size which record it belongs to.
        for (int i = 0; i < 4; ++i)
            catalogue.push_back(RecordEntry{2, kDay + 600u * i, kDay + 600u * i + 300, 1, 1000u + i});
        devsim::RecordListConfig lcfg;
        lcfg.catalogue = catalogue;
        list = std::make_shared<RecordListDevice>(lcfg);
        list->attach(*dev);
    }
    // The device and the SDK are shut down before the folder is removed, so the pictures' folder
    // outlasts the tasks that write to it.
    void TearDown() override
    {
        TaskBed::TearDown();
        rectest::run("rm -rf '" + dir + "'");
    }
    // Parses the result events in order of arrival. After a day start, element 0 is the search
    // report and the pictures follow.
    std::vector<Json::Value> reports(jtapi_test::recorder& r)
    {
        std::vector<Json::Value> out;
        for (const auto& t : r.texts("result"))
            out.push_back(jtapi_test::parse(t));
        return out;
    }
    // `extra` is placed just before the closing brace, so it has to begin with a comma. The
    // pics/day folder does not exist yet; the task has to create it.
    std::string day_json(const std::string& extra = "")
    {
        return R"({"channel":2,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59","file directory":")" + dir +
               R"(/pics/day")" + extra + "}";
    }

    std::string dir;
    std::vector<RecordEntry> catalogue;
    std::shared_ptr<devsim::PictureDevice> pictures;
    std::shared_ptr<RecordListDevice> list;
};

TEST_F(Thumbnails, DaySearchFetchesOnePicturePerRecord)
{
    // With a usual mask of 022, a folder created with mode 0777 would also end up as 0755 and the
    // check below would prove nothing. Clearing the mask makes the mode visible as the code asked
    // for it. The old mask is put back before any assertion can leave the test.
    const mode_t old = ::umask(0);
    jtapi_test::recorder r;
    void* task = jt_start_playback_thumbnails(device, day_json().c_str(), &jtapi_test::recorder::result, &r);
    ::umask(old);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("end", 1, std::chrono::seconds(20)));
    const auto got = reports(r);
    // One report for the day search and one for each of the four records, five in all.
    ASSERT_EQ(got.size(), 1u + catalogue.size());
    ASSERT_EQ(got[0]["callback type"].asString(), "day search");
    const Json::Value& found = got[0]["detail info"];
    ASSERT_EQ(found.size(), catalogue.size());
    // Ties each picture report back to the search by the record's begin time, without assuming
    // that the two lists run in step.
    std::map<std::string, uint32_t> index_of_time;
    for (Json::ArrayIndex i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i]["size"].asUInt(), catalogue[i].size);
        if (i) {
            EXPECT_EQ(found[i]["index"].asUInt(), found[i - 1]["index"].asUInt() + 1);
        }
        index_of_time[found[i]["time"].asString()] = found[i]["index"].asUInt();
    }
    const char* const kinds[] = {"JPEG 320x240", "PNG 160x90"};
    for (size_t i = 1; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]["callback type"].asString(), "thumbnail search");
        ASSERT_EQ(got[i]["detail info"].size(), 1u);
        const Json::Value& e = got[i]["detail info"][0];
        EXPECT_EQ(e["index"].asUInt(), index_of_time[e["time"].asString()]) << "the index of the record's begin time";
        // The device's answers alternate between its two pictures: reports 1 and 3 are the JPEG, 2
        // and 4 the PNG.
        EXPECT_EQ(identify(got[i]["file name"].asString()), kinds[(i - 1) % 2]);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/pics/day").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the picture folder is not group- or world-writable";
    // A single query shows that the pictures are fetched from the records already found, without
    // searching again for each one.
    const auto q = list->queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].main, wznet::kMainRecordQueryNew);
    EXPECT_EQ(jt_stop_playback_thumbnails(task), 0);
    EXPECT_EQ(jt_stop_playback_thumbnails(task), -5);
}

TEST_F(Thumbnails, ReverseReportsAndFetchesTheOtherWayRound)
{
    jtapi_test::recorder r;
    void* task = jt_start_playback_thumbnails(device, day_json(R"(,"reverse callback":true)").c_str(),
                                              &jtapi_test::recorder::result, &r);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("end", 1, std::chrono::seconds(20)));
    const auto got = reports(r);
    ASSERT_EQ(got.size(), 1u + catalogue.size());
    const Json::Value& found = got[0]["detail info"];
    // The first entry has to be catalogue[3], of size 1003, and the last catalogue[0], of size
    // 1000.
    for (Json::ArrayIndex i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i]["size"].asUInt(), catalogue[catalogue.size() - 1 - i].size);
    // Indexes are therefore given out in report order, not in order of time.
    EXPECT_LT(found[0]["index"].asUInt(), found[1]["index"].asUInt()) << "indexes still increase along the report";
    EXPECT_EQ(got[1]["detail info"][0]["size"].asUInt(), catalogue.back().size) << "the fetch starts at the last record";
    EXPECT_EQ(jt_stop_playback_thumbnails(task), 0);
}

TEST_F(Thumbnails, DeleteSendsTheStoredRecordsAndReportsTheReply)
{
    jtapi_test::recorder r;
    void* task = jt_start_playback_thumbnails(device, day_json().c_str(), &jtapi_test::recorder::result, &r);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("end", 1, std::chrono::seconds(20)));
    // Copied rather than bound by reference, because reports() returns a temporary vector that is
    // gone after this statement.
    const Json::Value found = reports(r)[0]["detail info"];
    // The second and fourth records are chosen, so a request that simply took the first ones would
    // not match.
    const uint32_t i1 = found[1]["index"].asUInt(), i3 = found[3]["index"].asUInt();
    const auto rec1 = RecordListDevice::item_of(catalogue[1], true), rec3 = RecordListDevice::item_of(catalogue[3], true);
    // The reply elements hold no index, only the record's bytes, so the task has to match those
    // bytes to name the index in its report. Result 0 is expected as "success" and 5 as "fail".
    std::vector<uint8_t> reply = delete_element(148, 0, rec1);
    const auto failed = delete_element(148, 5, rec3);
    reply.insert(reply.end(), failed.begin(), failed.end());
    // The answer must be in place before the delete is called, since the device replies as soon as
    // the request arrives.
    dev->set_answers(wznet::kMainDeleteThumbnails, 0xFFFF, {devsim::MediaAnswer{0, reply, 0}});

    // The last index belongs to no record. It is left out of the request without failing the call:
    // the body checked below has two elements, 296 bytes.
    const std::string json = R"({"index":[)" + std::to_string(i1) + "," + std::to_string(i3) + ",99999999]}";
    ASSERT_EQ(jt_delete_playback_thumbnails(task, json.c_str()), 0);
    // The call returns before the device's reply is reported, and "end" has already been seen for
    // the fetch, so the wait looks for the delete report itself.
    ASSERT_TRUE(r.wait([](const auto& ev) {
        for (const auto& e : ev)
            if (e.kind == "result" && jtapi_test::parse(e.text)["callback type"].asString() == "thumbnail delete")
                return true;
        return false;
    }));
    const auto sent = received(wznet::kMainDeleteThumbnails);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> want = delete_element(148, 0, rec1);
    const auto second = delete_element(148, 0, rec3);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(sent[0].body, want) << "one 148-byte element per known index, the record from byte 72";
    const Json::Value del = reports(r).back();
    ASSERT_EQ(del["detail info"].size(), 2u);
    EXPECT_EQ(del["detail info"][0]["index"].asUInt(), i1);
    EXPECT_EQ(del["detail info"][0]["status"].asString(), "success");
    EXPECT_EQ(del["detail info"][1]["index"].asUInt(), i3);
    EXPECT_EQ(del["detail info"][1]["status"].asString(), "fail");

    // An empty or absent index list gives -14, a list with no known record -7, broken JSON -3 and
    // a null task -5. The count checked afterwards stays at 1, so none of these calls reached the
    // device.
    EXPECT_EQ(jt_delete_playback_thumbnails(task, R"({"index":[]})"), -14);
    EXPECT_EQ(jt_delete_playback_thumbnails(task, R"({})"), -14);
    EXPECT_EQ(jt_delete_playback_thumbnails(task, R"({"index":[12345678]})"), -7) << "indexes of no record here";
    EXPECT_EQ(jt_delete_playback_thumbnails(task, "{"), -3);
    EXPECT_EQ(jt_delete_playback_thumbnails(nullptr, R"({"index":[1]})"), -5);
    EXPECT_EQ(received(wznet::kMainDeleteThumbnails).size(), 1u);
    EXPECT_EQ(jt_stop_playback_thumbnails(task), 0);
}

TEST_F(Thumbnails, HostileDeleteRepliesGiveABareReport)
{
    jtapi_test::recorder r;
    void* task = jt_start_playback_thumbnails(device, day_json().c_str(), &jtapi_test::recorder::result, &r);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("end", 1, std::chrono::seconds(20)));
    const uint32_t i0 = reports(r)[0]["detail info"][0]["index"].asUInt();
    std::vector<uint8_t> zero(148, 0), short_el(300, 0), huge(148 * 5000, 0);
    wznet::store_le32(short_el.data(), 4);
    wznet::store_le32(huge.data(), 148);
    // The last reply is empty. The second is 300 bytes long but claims an element of 4, so having
    // enough bytes does not make it valid.
    const std::vector<uint8_t> hostile[] = {zero, short_el, huge, {}};
    int seen = 0;
    for (const auto& bytes : hostile) {
        dev->set_answers(wznet::kMainDeleteThumbnails, 0xFFFF, {devsim::MediaAnswer{0, bytes, 0}});
        // The call still returns 0, because the request itself is sound and only the reply is bad.
        // The same index works in every round, so an unreadable reply does not make the task
        // forget the record.
        ASSERT_EQ(jt_delete_playback_thumbnails(task, (R"({"index":[)" + std::to_string(i0) + "]}").c_str()), 0);
        ++seen;
        // The recorder keeps events from earlier rounds, so the wait is for the running total;
        // looking for any delete report would succeed at once from the second round on.
        ASSERT_TRUE(r.wait([&](const auto& ev) {
            int n = 0;
            for (const auto& e : ev)
                n += e.kind == "result" && jtapi_test::parse(e.text)["callback type"].asString() == "thumbnail delete";
            return n == seen;
        }));
        const Json::Value last = reports(r).back();
        // The report carries its type and nothing else, so no partly decoded element gets through
        // to the caller.
        EXPECT_EQ(last.getMemberNames(), std::vector<std::string>{"callback type"}) << bytes.size();
    }
    EXPECT_EQ(jt_stop_playback_thumbnails(task), 0);
}

TEST_F(Thumbnails, IndexStartFetchesRecordsOfAnEarlierSearch)
{
    jtapi_test::recorder s;
    // With a count of 1 each record comes in a report of its own, which is why four result texts
    // are expected.
    void* search = jt_search_record_by_day(
        device, R"({"channel":2,"count":1,"begin time":"2025-12-6 0:0:0","end time":"2025-12-6 23:59:59"})",
        &jtapi_test::recorder::result, &s);
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(s.wait_kind("end"));
    // The search is stopped before its indexes are used, so they have to remain known to the
    // device object after the search task has ended.
    jt_stop_search_record(search);
    const auto found = s.texts("result");
    ASSERT_EQ(found.size(), catalogue.size());
    // The third record is asked for before the first, so fetching in order of time would be
    // noticed.
    const uint32_t a = jtapi_test::parse(found[2])["index"].asUInt(), b = jtapi_test::parse(found[0])["index"].asUInt();

    jtapi_test::recorder r;
    // Index 7 matches no record and is skipped, leaving two reports. No search report comes first
    // here, so got[0] is already a picture.
    const std::string json = R"({"channel":2,"index":[)" + std::to_string(a) + "," + std::to_string(b) +
                             R"(,7],"file directory":")" + dir + R"(/pics/index"})";
    void* task = jt_start_playback_thumbnails_index(device, json.c_str(), &jtapi_test::recorder::result, &r);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(r.wait_kind("end", 1, std::chrono::seconds(20)));
    const auto got = reports(r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["detail info"][0]["index"].asUInt(), a) << "fetched in the given order";
    EXPECT_EQ(got[0]["detail info"][0]["size"].asUInt(), catalogue[2].size);
    EXPECT_EQ(got[1]["detail info"][0]["index"].asUInt(), b);
    EXPECT_EQ(identify(got[0]["file name"].asString()), "JPEG 320x240");
    EXPECT_EQ(jt_delete_playback_thumbnails(task, (R"({"index":[)" + std::to_string(a) + "]}").c_str()), -7)
        << "an index start keeps no records to delete";
    EXPECT_EQ(jt_stop_playback_thumbnails(task), 0);

    // The list is empty, absent, without a known record or not an array, or the JSON is broken.
    // Two cases use a valid index with the wrong channel: 256, one more than a byte can hold, and
    // 3, which is not the channel that was searched.
    const std::string refused[] = {
        R"({"channel":2,"index":[]})", R"({"channel":2})", R"({"channel":2,"index":[7]})",
        R"({"channel":256,"index":[)" + std::to_string(a) + "]}", R"({"channel":3,"index":[)" + std::to_string(a) + "]}",
        R"({"channel":2,"index":"all"})", "{"};
    for (const auto& j : refused)
        EXPECT_EQ(jt_start_playback_thumbnails_index(device, j.c_str(), &jtapi_test::recorder::result, &r), nullptr) << j;
}

}  // namespace
