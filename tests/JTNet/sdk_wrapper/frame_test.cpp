// The frame every jt_ entry shares: handles looked up in the table, result codes, request
// reading, text out, the log line, start-up records and the search and modify requests.
#include "jt_sdk_wrapper.h"
#include "player/core/global_config.h"

#include "CWZDevice.h"
#include "api_log.h"
#include "json_io.h"
#include "wrapper_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace jtapi {
// Declared by hand, so these must be kept in step with the definitions: a changed parameter list
// fails at link time, but a changed return type may go unnoticed.
int transport_mask(const request& r, bool* real);
int p2p_type_number(const std::string& word);
}
namespace search_modify {
void address_bytes(const std::string& text, uint8_t out[4]);
Json::Value result_json(const SearchDevRsp& rsp, uint8_t oem_type);
}

namespace {

using jtapi_test::parse;

// Filled by hook() without a lock. The lines outlive the HookGuard that collected them, until the
// next clear.
std::vector<std::string> g_lines;
void hook(const char* line, int zero)
{
    EXPECT_EQ(zero, 0);
    // Stores a copy of the text, so the tests do not depend on how long the caller's buffer lives.
    g_lines.emplace_back(line);
}

// Clears old lines before the hook goes in, and takes the hook out again even when a failed ASSERT
// leaves the test early.
struct HookGuard {
    HookGuard()
    {
        g_lines.clear();
        jtapi::set_log_hook(&hook);
    }
    ~HookGuard() { jtapi::set_log_hook(nullptr); }
};

// Wraps entries with different parameters as a call on a handle, so one loop can try them with the
// same bad handles.
struct handle_case {
    const char* entry;
    std::function<int(void*)> call;
    int expected;
};

TEST(WrapperFrame, NullStaleAndMadeUpHandlesAnswerTheirCodes)
{
    // Real parameter blocks, so that the handle is the one thing wrong in these calls. The lambdas
    // hold them by reference.
    simple_command_param cmd{};
    cms_register_callback_param cms{};
    const std::vector<handle_case> cases = {
        {"get_device_type", [](void* h) { return jt_get_device_type(h); }, -1},
        {"get_channel_number", [](void* h) { return jt_get_channel_number(h); }, -1},
        {"get_analogy_channel_number", [](void* h) { return jt_get_analogy_channel_number(h); }, -1},
        {"reset_connection", [](void* h) { return jt_reset_connection(h); }, -4},
        {"send_simple_command", [&](void* h) { return jt_send_simple_command(h, &cmd); }, -4},
        {"set_even_check_data", [](void* h) { return jt_set_even_check_data(h, "x"); }, -1},
        {"cms_register_callback", [&](void* h) { return jt_cms_register_callback(h, &cms); }, -5},
        {"device_login", [](void* h) { return jt_device_login(h, "{}", nullptr, nullptr, nullptr); }, -4},
        {"device_logout", [](void* h) { return jt_device_logout(h); }, -4},
        {"get_login_rsp", [](void* h) { char b[64]; return jt_get_login_rsp(h, b, sizeof b); }, -4},
        {"has_authority", [](void* h) { return jt_has_authority(h, R"({"term":"preview"})"); }, 0},
        {"has_ability", [](void* h) { return jt_has_ability(h, R"({"term":"main stream"})"); }, 0},
        {"remote_test", [](void* h) { return jt_remote_test(h, 366, "{}", nullptr, nullptr); }, -4},
    };
    // A handle that was valid once. An entry that followed the pointer instead of looking it up
    // would touch a destroyed device.
    void* destroyed = jt_create_device();
    ASSERT_NE(destroyed, nullptr);
    ASSERT_EQ(jt_destroy_device(destroyed), 0);
    int on_stack = 0;
    // Three handles times thirteen entries make 39 calls. The two has_ entries answer 0, the same
    // as a plain "no", while the others have negative codes.
    for (void* h : {static_cast<void*>(nullptr), destroyed, static_cast<void*>(&on_stack)})
        for (const auto& c : cases)
            EXPECT_EQ(c.call(h), c.expected) << c.entry << " with handle " << h;
    EXPECT_EQ(jt_destroy_device(nullptr), 0);
    EXPECT_EQ(jt_destroy_device(destroyed), 0);  // twice: harmless
    // The handle travels inside the record here; a zeroed record and a null one get the same code.
    device_login_param p{};
    EXPECT_EQ(jt_device_login_ex(&p), -4);
    EXPECT_EQ(jt_device_login_ex(nullptr), -4);
}

TEST(WrapperFrame, FreshDeviceAnswersFromZeroedRecords)
{
    void* d = jt_create_device();
    EXPECT_EQ(jt_get_device_type(d), 0);
    EXPECT_EQ(jt_get_channel_number(d), 0);
    char buf[16384];
    // An ASSERT, because after a failure buf may hold nothing that can be parsed.
    ASSERT_EQ(jt_get_login_rsp(d, buf, sizeof buf), 0);
    const Json::Value rsp = parse(buf);
    EXPECT_EQ(rsp["ChannelNum"].asInt(), 0);
    EXPECT_EQ(rsp["DeviceName"].asString(), "");
    // Members without a value to report are left out, unlike DeviceName, which is present and
    // empty.
    EXPECT_FALSE(rsp.isMember("http_api_version"));
    EXPECT_FALSE(rsp.isMember("UI52Type"));
    // Styled: tab indentation, members sorted by name.
    EXPECT_NE(std::string(buf).find("\n\t\"AIAnalyzeCap\""), std::string::npos);
    EXPECT_LT(std::string(buf).find("\"AIAnalyzeCap\""), std::string(buf).find("\"ZeroChFlag\""));
    // On a device that never logged in, the authority is refused while the main stream counts as
    // an ability.
    EXPECT_EQ(jt_has_authority(d, R"({"term":"preview","channel":0})"), 0);
    EXPECT_EQ(jt_has_ability(d, R"({"term":"main stream","channel":0})"), 1);
    EXPECT_EQ(jt_send_simple_command(d, nullptr), 0);
    simple_command_param cmd{890, 610, 0, 0};
    EXPECT_EQ(jt_send_simple_command(d, &cmd), 0);  // no connection: nothing sent, still 0
    EXPECT_EQ(jt_set_even_check_data(d, "x"), -1);
    EXPECT_EQ(jt_reset_connection(d), 0);
    jt_destroy_device(d);
}

TEST(WrapperFrame, RequestsThatDoNotParseOrHoldWrongTypesAreRefused)
{
    HookGuard guard;
    void* d = jt_create_device();
    // The first text does not parse, the next two parse but are no objects, and the rest are
    // objects with a member of the wrong type or, for -1.5e300, out of range. They all end in the
    // same code.
    const char* bad[] = {"{", "[1,2]", "\"text\"", R"({"port":"x1"})", R"({"port":{}})", R"({"password":[1]})",
                         R"({"disable auto send msg":"yes"})", R"({"media port":-1.5e300})"};
    for (const char* text : bad)
        EXPECT_EQ(jt_device_login(d, text, nullptr, nullptr, nullptr), -3) << text;
    EXPECT_EQ(jt_device_login(d, nullptr, nullptr, nullptr, nullptr), -3);
    ASSERT_FALSE(g_lines.empty());
    // This reference is used up before the next call, which could add a line and move the strings
    // in g_lines.
    const std::string& line = g_lines.back();
    EXPECT_EQ(line.substr(line.size() - std::strlen("error:jt_parse_json_error\n")), "error:jt_parse_json_error\n");
    // The prefix is 21 characters long, with its brackets at 0 and 20.
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[20], ']');
    // The has_ entries have no code for a bad request and answer 0.
    EXPECT_EQ(jt_has_authority(d, "{"), 0);
    EXPECT_EQ(jt_has_ability(d, R"({"term":"main stream","channel":"zero"})"), 0);
    EXPECT_EQ(jt_has_ability(d, R"({"term":"main stream","channel":-1})"), 0);
    EXPECT_EQ(jt_remote_test(d, 366, "{", nullptr, nullptr), -3);
    EXPECT_EQ(jt_search_device("{", nullptr, nullptr), -3);
    EXPECT_EQ(jt_search_device(R"({"start ip":{}})", nullptr, nullptr), -3);
    // Returns a handle instead of a code, so a bad request shows as null.
    EXPECT_EQ(jt_start_search_device("nope", nullptr, nullptr), nullptr);
    EXPECT_EQ(jt_stop_search_device(nullptr), 0);
    // The address of a local was never a search handle, and stopping it must do nothing.
    int junk = 0;
    EXPECT_EQ(jt_stop_search_device(&junk), 0);
    EXPECT_EQ(jt_modify_device("{"), -3);
    EXPECT_EQ(jt_modify_device(R"({"media port":"eighty"})"), -3);
    EXPECT_EQ(jt_sdk_wrapper_init("{"), -3);
    EXPECT_EQ(jt_init_log("{"), -3);
    EXPECT_EQ(jt_init_log_ex(nullptr), -1);
    jt_destroy_device(d);
}

TEST(WrapperFrame, LogLinesExistOnlyWithAHookAndAreCut)
{
    // There is no guard yet, so lines left by an earlier test have to be cleared here.
    g_lines.clear();
    jtapi::write_api_log("[%s] call <x> result:success\n", "a");
    EXPECT_TRUE(g_lines.empty());
    HookGuard guard;
    // Uncut, this would be 22 characters of prefix, 6 of "[dev] ", 400 of 'y' and a newline, 429
    // in all; 255 arrive.
    jtapi::write_api_log("[%s] %s\n", "dev", std::string(400, 'y').c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].size(), 255u);
    EXPECT_EQ(g_lines[0].substr(22, 5), "[dev]");
}

TEST(WrapperFrame, TextGoesOutOnlyWhenItFitsWithItsZero)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Seven characters and the zero fill the eight bytes exactly. One more is refused, and the
    // buffer keeps its old content instead of a cut text.
    EXPECT_EQ(jtapi::copy_out("1234567", buf, 8), 0);
    EXPECT_STREQ(buf, "1234567");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(jtapi::copy_out("12345678", buf, 8), -6);
    EXPECT_EQ(buf[0], 'x');
    // An empty text is refused with the same code as one that is too long.
    EXPECT_EQ(jtapi::copy_out("", buf, 8), -6);
    EXPECT_EQ(jtapi::copy_out("1", nullptr, 8), -6);

    char v[8];
    std::memset(v, 'x', sizeof v);
    // "1.6.7" needs six bytes with its zero. Unlike copy_out, this entry clears the buffer before
    // it refuses.
    EXPECT_EQ(jt_get_sdk_version(v, 5), -6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(v[i], 0);
    EXPECT_EQ(jt_get_sdk_version(v, 6), 0);
    EXPECT_STREQ(v, "1.6.7");
    // A null buffer or a size of 0 has a code of its own, apart from the -6 for a buffer that is
    // too small.
    EXPECT_EQ(jt_get_sdk_version(nullptr, 6), -14);
    EXPECT_EQ(jt_get_sdk_version(v, 0), -14);
}

TEST(WrapperFrame, RequestMembersReadByTheLenientRules)
{
    // Numbers and booleans turn into text, and true reads as 1. A null member counts as absent.
    const Json::Value v = parse(R"({"t":12,"b":true,"n":null,"s":"7","d":2.9,"neg":-3})");
    const jtapi::request r(v);
    EXPECT_EQ(r.text("t"), "12");
    EXPECT_EQ(r.text("b"), "true");
    EXPECT_EQ(r.text("absent"), "");
    EXPECT_EQ(r.text("n"), "");
    EXPECT_EQ(r.uint("b"), 1u);
    // The fraction is cut off, so 2.9 reads as 2.
    EXPECT_EQ(r.uint("d"), 2u);
    EXPECT_EQ(r.integer("neg"), -3);
    EXPECT_FALSE(r.boolean("absent"));
    EXPECT_TRUE(r.boolean("t"));
    EXPECT_FALSE(r.has("n"));
    // The leniency goes one way: a number reads as text, but the text "7" does not read as a
    // number. A negative number is no unsigned one and throws too, where a cast would wrap it.
    EXPECT_THROW(r.uint("s"), jtapi::bad_request);
    EXPECT_THROW(r.uint("neg"), jtapi::bad_request);
    EXPECT_THROW(r.boolean("s"), jtapi::bad_request);
}

struct mask_case {
    const char* json;
    int mask;
    bool real;
};

TEST(WrapperFrame, TransportMaskFollowsTheProtocolWords)
{
    // The mask adds up 1 for media, 2 for http and 4 for https, so "media,http" gives 3. "https"
    // alone gives 4 and not 6, so the "http" inside it must not count. A specific real_protocol
    // wins over protocol and sets real; "auto" allows all three.
    const mask_case cases[] = {
        {R"({"real_protocol":"auto","protocol":"media"})", 7, false},
        {R"({"real_protocol":"https","protocol":"media"})", 4, true},
        {R"({"protocol":"https"})", 4, false},
        {R"({"protocol":"media,http"})", 3, false},
        {R"({"protocol":"http https"})", 6, false},
        {R"({"protocol":"media"})", 1, false},
        {R"({"protocol":"tcp"})", 0, false},
        {R"({"enable_http_check":true})", 7, false},
        {R"({"enable_http_check":false})", 1, false},
        {R"({})", 0, false},
    };
    for (const auto& c : cases) {
        const Json::Value v = parse(c.json);
        // Starts as true, so the cases that expect false fail if the function leaves it unwritten.
        bool real = true;
        EXPECT_EQ(jtapi::transport_mask(jtapi::request(v), &real), c.mask) << c.json;
        EXPECT_EQ(real, c.real) << c.json;
    }
    EXPECT_EQ(jtapi::p2p_type_number("ip"), 0);
    EXPECT_EQ(jtapi::p2p_type_number("jt"), 24);
    // The words are matched with their case, and an unknown word gives 0, the same as "ip".
    EXPECT_EQ(jtapi::p2p_type_number("JT"), 0);
    EXPECT_EQ(jtapi::p2p_type_number("ddns"), 23);
    EXPECT_EQ(jtapi::p2p_type_number(""), 0);
}

TEST(WrapperFrame, AddressTextsBecomeFourBytesOrZeros)
{
    // Leading zeros are read as decimal, so "010" is 10 and not the octal 8, but a part with ten
    // digits is refused. One bad part zeroes the whole address, not just its own byte.
    const struct {
        const char* text;
        uint8_t bytes[4];
    } cases[] = {
        {"10.77.1.5", {10, 77, 1, 5}},     {"010.0.0.1", {10, 0, 0, 1}},  {"255.255.255.255", {255, 255, 255, 255}},
        {"10.0.0", {0, 0, 0, 0}},          {"10.0.0.1.", {0, 0, 0, 0}},   {"10.0.0.256", {0, 0, 0, 0}},
        {"10..0.1", {0, 0, 0, 0}},         {"", {0, 0, 0, 0}},            {" 10.0.0.1", {0, 0, 0, 0}},
        {"10.0.0.1x", {0, 0, 0, 0}},       {"0000000010.0.0.1", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Filled with nines, so a refusal that leaves the output untouched is caught.
        uint8_t out[4] = {9, 9, 9, 9};
        search_modify::address_bytes(c.text, out);
        EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.text;
    }
}

TEST(WrapperFrame, SearchResultMembersFollowTheRecord)
{
    SearchDevRsp rsp;
    // The fields not set below, such as the hour, minute and second, are zero.
    std::memset(&rsp, 0, sizeof rsp);
    std::strcpy(rsp.ip, "10.77.1.2");
    // A name whose first byte is 0x80 comes out empty, although readable text follows it.
    rsp.hostName[0] = static_cast<char>(0x80);
    std::strcpy(rsp.hostName + 1, "host");
    rsp.netMode = 2;
    rsp.timeYear = 2024;
    // There is no month 13, so the whole "system time" member is left out.
    rsp.timeMonth = 13;
    rsp.timeDay = 1;
    // The twelve bytes not listed are zero and show as groups of 0000.
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(rsp.ipv6Binary, v6, 16);
    std::strcpy(rsp.httpApiVersion, "v2");
    rsp.httpsPort = 443;
    rsp.alarmInCount = 4;
    Json::Value v = search_modify::result_json(rsp, 0);
    EXPECT_EQ(v["ip"].asString(), "10.77.1.2");
    EXPECT_EQ(v["host name"].asString(), "");
    EXPECT_EQ(v["network mode"].asString(), "static");
    EXPECT_FALSE(v.isMember("system time"));
    EXPECT_EQ(v["ipv6"].asString(), "2001:0db8:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(v["https_port"].asUInt(), 443u);
    EXPECT_FALSE(v.isMember("input pin count"));
    // Several fields change together with the type, which goes from 0 to 11, so a failure below
    // can have more than one cause.
    rsp.timeMonth = 12;
    // Bytes 1 to 3 are still set, so a zero first byte is enough to drop the address.
    rsp.ipv6Binary[0] = 0;
    // Turns "v2" into "-2", which is not passed on as a version.
    rsp.httpApiVersion[0] = '-';
    v = search_modify::result_json(rsp, 11);
    EXPECT_EQ(v["system time"].asString(), "2024-12-01 00:00:00");
    EXPECT_FALSE(v.isMember("ipv6"));
    EXPECT_FALSE(v.isMember("http_api_version"));
    EXPECT_FALSE(v.isMember("https_port"));
    EXPECT_EQ(v["input pin count"].asInt(), 4);
}

TEST(WrapperFrame, ModifyRefusesCredentialsThatDoNotFit)
{
    HookGuard guard;
    // A password of 65 characters is refused as a whole and not cut to fit.
    const std::string json = R"({"user":"admin","password":")" + std::string(65, 'p') + R"("})";
    EXPECT_EQ(jt_modify_device(json.c_str()), -1);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines.back().find("<modify_device> result:fail"), std::string::npos);
    // Looks through every line collected, since the password must not reach the log in part
    // either.
    for (const auto& l : g_lines)
        EXPECT_EQ(l.find("ppppp"), std::string::npos);
}

TEST(WrapperFrame, EntriesWithEmptyReceiversAnswerZero)
{
    EXPECT_EQ(jt_network_status_changed(nullptr), 0);
    EXPECT_EQ(jt_set_operator_plmn("46000"), 0);
    void* d = jt_create_device();
    // A missing callback record is accepted on a live device, whereas a bad handle answers -5.
    EXPECT_EQ(jt_cms_register_callback(d, nullptr), 0);
    jt_destroy_device(d);
}

}  // namespace

namespace {

// A task that counts what the device object did to it.
struct counting_task : base_instance {
    // The name "preview" turns up again in the log line that logout writes.
    counting_task(CWZDevice* d, int* stops, int* gone, bool sync)
        : base_instance(d, 6, "preview", "dev"), stops_(stops), gone_(gone), sync_(sync)
    {
    }
    ~counting_task() override { ++*gone_; }
    void stop() override { ++*stops_; }
    // Fixed by the constructor; the device asks this to choose between stop() and deactivate().
    bool in_sync_playback() override { return sync_; }
    int deactivate() override
    {
        deactivated = true;
        return 0;
    }
    // The counters belong to the test, because they are read after the task has been deleted.
    int* stops_;
    int* gone_;
    bool sync_;
    bool deactivated = false;
};

TEST(WrapperTasks, StopAndLogoutEndEveryTaskOnceAndOperationsDefault)
{
    HookGuard guard;
    void* h = jt_create_device();
    // This hold on the device lasts until d.reset() at the end of the test.
    auto d = CWZDevice::get_device(h);
    ASSERT_TRUE(d);
    int stops = 0, gone = 0;
    void* first = nullptr;
    void* second = nullptr;
    // The device takes ownership, and first receives the handle for later calls.
    ASSERT_EQ(d->add_session(std::make_unique<counting_task>(d.get(), &stops, &gone, false), &first), 0);
    ASSERT_EQ(d->add_session(std::make_unique<counting_task>(d.get(), &stops, &gone, false), &second), 0);
    // The cast from void* is right only as long as add_session hands out a base_instance pointer.
    auto* task = static_cast<base_instance*>(first);
    // counting_task does not override these operations, so the answers are the base class's
    // defaults.
    EXPECT_EQ(task->switch_stream_type(R"({"stream type":"sub stream"})"), -1);
    EXPECT_EQ(task->seek_by_time("2020-01-01 00:00:00"), -1);
    EXPECT_EQ(task->get_decoded_frame(), nullptr);
    EXPECT_FALSE(task->started());
    EXPECT_EQ(d->is_session_exist(task), 1);
    EXPECT_EQ(d->stop_session(task), 0);
    // The task is already deleted here, so the pointer may serve as a key to look up but must not
    // be followed.
    EXPECT_EQ(d->stop_session(task), 0);  // twice: the second finds nothing
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(d->is_session_exist(task), 0);
    // The second task was left running, so logout has to stop and delete it, which brings both
    // counts to 2.
    EXPECT_EQ(jt_device_logout(h), 0);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(gone, 2);
    bool logged = false;
    for (const auto& l : g_lines)
        logged = logged || l.find("call <logout_clear_instance> name:preview") != std::string::npos;
    EXPECT_TRUE(logged);

    // A task that a sync playback group holds is only deactivated; it goes with the group's hold.
    auto owned = std::make_unique<counting_task>(d.get(), &stops, &gone, true);
    // Taken before the move, which leaves owned empty.
    counting_task* raw = owned.get();
    ASSERT_EQ(d->add_session(std::move(owned), nullptr), 0);
    auto held = d->session(raw);  // the group's hold
    ASSERT_TRUE(held);
    EXPECT_EQ(d->stop_session(raw), 0);
    EXPECT_TRUE(raw->deactivated);
    // Still 2: stop() was not called, and the task is out of the device's list but alive through
    // held. That is also why raw can still be read above.
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(gone, 2);
    // Drops the last hold, so the destructor runs here and raises gone to 3.
    held.reset();
    EXPECT_EQ(gone, 3);
    // Released before the destroy call, so that this test no longer keeps the device alive.
    d.reset();
    jt_destroy_device(h);
}

}  // namespace

TEST(WrapperFrame, InitHandsThePlayerItsSettings)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/jt_wrapper_cache_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The first piece is made a std::string because two literals cannot be joined with +.
    const std::string json = std::string(R"({"jt_audio_aec_model1_file":"m1.bin","jt_audio_aec_model2_file":"m2.bin",)") +
                             R"("jt_audio_aec_model_key":"key","near_vol":7,"enable hw render":true,)" +
                             R"("max hardware decode num":2,"cache_directory":")" + dir + R"("})";
    ASSERT_EQ(jt_sdk_wrapper_init(json.c_str()), 0);
    // One object shared by the whole process, so these settings can still be there for tests that
    // run later.
    const auto& c = jtplay::global_config::instance();
    EXPECT_EQ(c.aec_model1, "m1.bin");
    EXPECT_EQ(c.aec_model2, "m2.bin");
    EXPECT_EQ(c.aec_key, "key");
    EXPECT_EQ(c.near_volume, 7);
    EXPECT_EQ(c.hardware_render, 1);
    // The cache directory reaches the player under the name more_info.
    EXPECT_EQ(c.more_info, dir);
    EXPECT_EQ(jt_sdk_wrapper_uninit(nullptr), 0);
    std::system((std::string("rm -rf '") + dir + "'").c_str());
}
