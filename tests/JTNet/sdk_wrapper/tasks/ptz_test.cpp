// PTZ requests through jt_ptz_control and jt_new_ptz_control: the command number and the 44-byte
// record the device receives, against records built by hand from the command tables.
#include "task_bed.h"

#include "api_log.h"
#include "msg_types.h"

#include <array>
#include <mutex>
#include <string>

namespace {

using record = std::array<uint8_t, 44>;

// Stores five 32-bit values little-endian at bytes 0, 4, 8, 12 and 16, so words(2, 0, 5) holds 2
// in byte 0 and 5 in byte 8. Bytes 20 to 43 stay zero from the value initialisation, so comparing
// the whole body also checks that nothing stray is sent there.
record words(uint32_t ch, uint32_t second, uint32_t third, uint32_t fourth = 0, uint32_t fifth = 0)
{
    record r{};
    const uint32_t w[] = {ch, second, third, fourth, fifth};
    for (int i = 0; i < 5; ++i)
        wznet::store_le32(r.data() + 4 * i, w[i]);
    return r;
}

// From byte 8 on this record is packed in single bytes: the count, a constant 5, the speed, a zero
// at byte 11, then one preset a byte from 12. Thirty-two presets end exactly at byte 43; a longer
// list would write past the array.
record cruise_set(uint32_t ch, uint8_t count, uint8_t speed, std::vector<uint8_t> presets)
{
    record r = words(ch, 1, 0);
    r[8] = count;
    r[9] = 5;
    r[10] = speed;
    for (size_t i = 0; i < presets.size(); ++i)
        r[12 + i] = presets[i];
    return r;
}

// json is a borrowed pointer, to a literal or to a string with static storage, so a case can be
// copied as long as that storage is left alone. lens selects jt_new_ptz_control instead of
// jt_ptz_control.
struct ptz_case {
    bool lens;
    const char* json;
    int command;
    record bytes;
};

std::vector<ptz_case> cases()
{
    // For moves the second word is 0 for start and 1 for stop, and a request without a flag counts
    // as start. Presets send the index plus one, so index 7 arrives as 8. Lens commands use 2 for
    // stop, as 0 and 1 already tell zoom out from zoom in under command 103.
    std::vector<ptz_case> c = {
        {false, R"({"ptz type":"normal","operation":"left","flag":"start","channel":2,"speed":5})", 3, words(2, 0, 5)},
        {false, R"({"ptz type":"normal","operation":"left","flag":"stop","channel":2,"speed":5})", 3, words(2, 1, 5)},
        {false, R"({"ptz type":"normal","operation":"left","channel":2,"speed":5})", 3, words(2, 0, 5)},
        {false, R"({"ptz type":"normal","operation":"scan line","channel":1,"speed":3})", 51, words(1, 0, 3)},
        {false, R"({"ptz type":"normal","operation":"privacy mode","channel":0})", 121, words(0, 0, 0)},
        {false, R"({"ptz type":"preset","operation":"call","channel":1,"index":0})", 93, words(1, 1, 3)},
        {false, R"({"ptz type":"preset","operation":"set","channel":3,"index":7})", 91, words(3, 8, 3)},
        {false, R"({"ptz type":"preset","operation":"clear","channel":0,"index":2})", 92, words(0, 3, 3)},
        {false, R"({"ptz type":"cruise","flag":"stop","channel":1,"speed":4,"time":30})", 51, words(1, 1, 1, 30, 4)},
        {false, R"({"ptz type":"call cruise","channel":2})", 54, words(2, 1, 0)},
        {false, R"({"ptz type":"set cruise","channel":1,"preset count":3,"speed":6,"pps":[4,9,2]})", 53,
         cruise_set(1, 3, 6, {4, 9, 2})},
        {true, R"({"ptz type":"normal","operation":"zoom in","flag":"start","channel":1,"speed":2})", 103, words(1, 1, 2)},
        {true, R"({"ptz type":"normal","operation":"zoom in","flag":"stop","channel":1,"speed":2})", 103, words(1, 2, 2)},
        {true, R"({"ptz type":"normal","operation":"zoom out","flag":"start","channel":1})", 103, words(1, 0, 0)},
        {true, R"({"ptz type":"normal","operation":"focus far","flag":"start","channel":0,"speed":1})", 104, words(0, 1, 1)},
        {true, R"({"ptz type":"normal","operation":"auto focus","flag":"go","channel":0})", 105, words(0, 0, 0)},
        {true, R"({"ptz type":"normal","operation":"refresh","flag":"start","channel":3})", 107, words(3, 0, 0)},
        {true, R"({"ptz type":"normal","operation":"restore","flag":"start","channel":3})", 100, words(3, 0, 0)},
    };
    // Every command of the tables, each once.
    static std::vector<std::string> texts;
    // A second call empties this list, so the json pointers of an earlier result must not be used
    // after it.
    texts.clear();
    // The cases keep c_str() pointers into these strings, and a reallocation could move the
    // characters of short ones. The loops below add 17 + 3 + 18 = 38 strings, which fits the 64
    // reserved; larger tables need a larger reserve.
    texts.reserve(64);
    const std::pair<const char*, int> normal[] = {
        {"up", 1},          {"down", 2},         {"left", 3},        {"right", 4},      {"up left", 5},
        {"up right", 6},    {"down left", 7},    {"down right", 8},  {"zoom in", 11},   {"zoom out", 12},
        {"focus near", 13}, {"focus far", 14},   {"iris open", 15},  {"iris close", 16}, {"auto scan", 21},
        {"scan line", 51},  {"privacy mode", 121}};
    for (const auto& [op, cmd] : normal) {
        texts.push_back(std::string(R"({"ptz type":"normal","flag":"start","channel":7,"speed":9,"operation":")") + op + "\"}");
        c.push_back({false, texts.back().c_str(), cmd, words(7, 0, 9)});
    }
    const std::pair<const char*, int> preset[] = {{"set", 91}, {"clear", 92}, {"call", 93}};
    // Index 4 gives 5 in the second word, and the third word is 3 although the request names no
    // speed.
    for (const auto& [op, cmd] : preset) {
        texts.push_back(std::string(R"({"ptz type":"preset","channel":2,"index":4,"operation":")") + op + "\"}");
        c.push_back({false, texts.back().c_str(), cmd, words(2, 5, 3)});
    }
    struct lens_case {
        const char* op;
        int cmd;
        // Second word expected for the start flag. It tells apart operations that share a command
        // number: 104 with 0 is focus near, 104 with 1 is focus far.
        uint32_t start;
    };
    const lens_case lens[] = {{"restore", 100, 0},   {"zoom position", 101, 0}, {"focus position", 102, 0},
                              {"zoom out", 103, 0},  {"zoom in", 103, 1},       {"focus near", 104, 0},
                              {"focus far", 104, 1}, {"auto focus", 105, 0},    {"refresh", 107, 0}};
    for (const auto& l : lens) {
        for (const char* flag : {"start", "stop"}) {
            texts.push_back(std::string(R"({"ptz type":"normal","channel":3,"speed":4,"flag":")") + flag +
                            R"(","operation":")" + l.op + "\"}");
            // Zoom in, for example, expects words(3, 1, 4) for start and words(3, 2, 4) for stop;
            // the stop record no longer shows which direction was running.
            c.push_back({true, texts.back().c_str(), l.cmd, words(3, std::string(flag) == "start" ? l.start : 2, 4)});
        }
    }
    std::vector<uint8_t> all32(32);
    std::string pps;
    for (int i = 0; i < 32; ++i) {
        all32[i] = static_cast<uint8_t>(i + 1);
        pps += (i ? "," : "") + std::to_string(i + 1);
    }
    static std::string full = R"({"ptz type":"set cruise","channel":0,"preset count":32,"speed":1,"pps":[)" + pps + "]}";
    // The largest list the record can hold, filling bytes 12 to 43. A count of 33 is among the
    // refused requests further down.
    c.push_back({false, full.c_str(), 53, cruise_set(0, 32, 1, all32)});
    return c;
}

class PtzTest : public task_test::TaskBed {
protected:
    void SetUp() override
    {
        TaskBed::SetUp();
        // The answer has to be in place before a request is sent. The base SetUp runs first
        // because dev is used here.
        dev->set_answers(wznet::kMainPtzControl, 0xFFFF, {devsim::MediaAnswer{wznet::kAckOk, {}, 0}});
    }
};

TEST_F(PtzTest, DeviceReceivesTheHandBuiltRecordOfEveryCommand)
{
    const auto all = cases();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.lens ? jt_new_ptz_control(device, c.json) : jt_ptz_control(device, c.json), 0);
        const auto got = received(wznet::kMainPtzControl);
        // The received list grows over the whole loop, so a size of i + 1 proves that each request
        // sent exactly one record. It is an ASSERT because the checks on back() would otherwise
        // look at the record of an earlier case.
        ASSERT_EQ(got.size(), i + 1);
        EXPECT_EQ(got.back().sub, c.command);
        EXPECT_EQ(got.back().body, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    }
}

TEST_F(PtzTest, RequestsThatNameNoCommandAreRefusedWithoutSending)
{
    // Among the rows are channels outside the signed 32-bit range (4294967295, and 2147483648, one
    // past its maximum), a negative channel, and a preset count one above the 32 places. The two
    // lens rows fail because that entry takes neither the preset type nor the move operations.
    const std::pair<bool, const char*> refused[] = {
        {false, R"({"ptz type":"normal","operation":"sideways","channel":1})"},
        {false, R"({"ptz type":"normal","operation":"up","channel":4294967295})"},
        {false, R"({"ptz type":"preset","operation":"goto","channel":1})"},
        {false, R"({"ptz type":"preset","operation":"call","channel":-1})"},
        {false, R"({"ptz type":"set cruise","channel":0,"preset count":33})"},
        {false, R"({"ptz type":"cruise","channel":2147483648})"},
        {false, R"({"ptz type":"tilt"})"},
        {false, R"({})"},
        {true, R"({"ptz type":"preset","operation":"zoom in","flag":"start"})"},
        {true, R"({"ptz type":"normal","operation":"up","flag":"start"})"},
    };
    for (const auto& [lens, json] : refused) {
        SCOPED_TRACE(json);
        EXPECT_EQ(lens ? jt_new_ptz_control(device, json) : jt_ptz_control(device, json), -12);
    }
    // Text that is not JSON and a type member that is not a string both give -3, apart from the
    // -12 for a readable request that names no command. A null device gives -4 even with a valid
    // request.
    EXPECT_EQ(jt_ptz_control(device, "{not json"), -3);
    EXPECT_EQ(jt_new_ptz_control(device, R"({"ptz type":["normal"]})"), -3);
    EXPECT_EQ(jt_ptz_control(nullptr, R"({"ptz type":"normal","operation":"up"})"), -4);
    // Checked once at the end, since one record from any of the calls above would make the list
    // non-empty.
    EXPECT_TRUE(received(wznet::kMainPtzControl).empty());
}

TEST_F(PtzTest, DeviceAnswersMapToResults)
{
    const char* up = R"({"ptz type":"normal","operation":"up","channel":0,"speed":1})";
    dev->set_answers(wznet::kMainPtzControl, 0xFFFF, {devsim::MediaAnswer{wznet::kAckNoPermission, {}, 0}});
    EXPECT_EQ(jt_ptz_control(device, up), -18);
    // Setting the answers again replaces the permission refusal set above, so the same request now
    // meets code 7, which has no result of its own here and becomes -1.
    dev->set_answers(wznet::kMainPtzControl, 0xFFFF, {devsim::MediaAnswer{7, {}, 0}});
    EXPECT_EQ(jt_ptz_control(device, up), -1) << "a refusal is not reported as success";
}

TEST_F(PtzTest, DeviceWithoutConnectionGivesMinus12)
{
    // The requests below are valid, so their -12 comes from the missing connection alone. It is
    // the same value as for an unknown command, so a caller cannot tell the two apart by the
    // result.
    ASSERT_EQ(jt_device_logout(device), 0);
    EXPECT_EQ(jt_ptz_control(device, R"({"ptz type":"normal","operation":"up","channel":0})"), -12);
    EXPECT_EQ(jt_new_ptz_control(device, R"({"ptz type":"normal","operation":"refresh","channel":0})"), -12);
}

}  // namespace

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;

void log_hook(const char* line, int)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    // The text is copied into the list, so nothing here depends on the line pointer after the hook
    // returns. The lock pairs with the one in logged().
    g_log.emplace_back(line);
}

bool logged(const std::string& part)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST_F(PtzTest, LogLinesNameTheDeviceAndTheOutcome)
{
    // The hook is set before the first request and removed before the lines are searched, so the
    // list holds what these four calls logged. g_log is not cleared, which matters if another test
    // installs the hook.
    jtapi::set_log_hook(&log_hook);
    EXPECT_EQ(jt_ptz_control(device, R"({"ptz type":"cruise","channel":1})"), 0);
    EXPECT_EQ(jt_new_ptz_control(device, R"({"ptz type":"normal","operation":"refresh","channel":1})"), 0);
    EXPECT_EQ(jt_ptz_control(device, R"({"ptz type":"normal","operation":"north"})"), -12);
    EXPECT_EQ(jt_new_ptz_control(device, "[1,"), -3);
    jtapi::set_log_hook(nullptr);
    EXPECT_TRUE(logged("[127.0.0.1] call <ptz_control start cruise> result:success"));
    EXPECT_TRUE(logged("[127.0.0.1] call <new_ptz_control start normal> result:success"));
    // A failed request logs the name of its error and leaves out the PTZ type that the success
    // lines carry: -12 appears as jt_parse_ptz_param_error and -3 as jt_parse_json_error.
    EXPECT_TRUE(logged("[127.0.0.1] call <ptz_control start> error:jt_parse_ptz_param_error"));
    EXPECT_TRUE(logged("[127.0.0.1] call <new_ptz_control start> error:jt_parse_json_error"));
}

}  // namespace
