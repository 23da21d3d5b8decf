// Records of the broadcast tool and the start conditions of the interface tools (no traffic).
#include "CBoardCastTool.h"
#include "JTNet.h"
#include "io_context_pool.h"
#include "le_bytes.h"
#include "wz_boardcast_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BroadcastTool, BodyCarriesNameAndPasswordOnlyWhenTheyFit)
{
    auto b = wznet::wz_boardcast_client::tool_body("home", "pw");
    EXPECT_EQ(wznet::load_le32(b.data()), 76u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "home");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[40])), "pw");

    const std::string n36(36, 'n');
    b = wznet::wz_boardcast_client::tool_body(n36, std::string(37, 'p'));
    EXPECT_EQ(std::memcmp(&b[4], n36.data(), 36), 0);  // no room for a NUL at 36
    for (size_t i = 40; i < 76; ++i)
        EXPECT_EQ(b[i], 0) << i;  // 37 characters: sent as an empty field
}

TEST(BroadcastTool, AnswerJsonReadsTheRecordWithinItsLength)
{
    uint8_t rec[120] = {};
    wznet::store_le32(rec, 96);
    rec[4] = 10;
    rec[5] = 77;
    rec[6] = 1;
    rec[7] = 9;
    const uint8_t mac[6] = {0x02, 0x4a, 0x54, 0, 0, 9};
    std::memcpy(rec + 8, mac, 6);
    std::memcpy(rec + 24, "CAM", 3);
    std::memcpy(rec + 60, "V2", 2);
    std::string json = wznet::CBoardCastTool::AnswerJson(rec, sizeof rec);
    EXPECT_NE(json.find("\"ip\" : \"10.77.1.9\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"mac addr\" : \"02:4a:54:00:00:09\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"device type\" : \"CAM\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"device version\" : \"V2\""), std::string::npos) << json;

    // A record that says it is 60 bytes long has no version; text MACs are taken as they stand.
    wznet::store_le32(rec, 60);
    std::memcpy(rec + 8, "AA-BB-CC-DD-EE", 15);
    json = wznet::CBoardCastTool::AnswerJson(rec, sizeof rec);
    EXPECT_EQ(json.find("device version"), std::string::npos) << json;
    EXPECT_NE(json.find("\"mac addr\" : \"AA-BB-CC-DD-EE\""), std::string::npos) << json;

    // No MAC (first byte 0) and no type.
    uint8_t bare[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    json = wznet::CBoardCastTool::AnswerJson(bare, sizeof bare);
    EXPECT_EQ(json.find("mac addr"), std::string::npos);
    EXPECT_EQ(json.find("device type"), std::string::npos);
    EXPECT_NE(json.find("\"ip\" : \"1.2.3.4\""), std::string::npos) << json;
}

void ignore_rsp(const SearchDevRsp*, void*) {}
void ignore_json(const char*, void*) {}

TEST(InterfaceTools, StartRefusesWhatCannotRun)
{
    JTNetSearchDeviceParam p{};
    p.callback = &ignore_rsp;
    // The I/O contexts do not run before JTNetInit.
    EXPECT_EQ(JTNetStartSearchDevice(&p), nullptr);
    JTNetBoardCastToolParam t{};
    t.callback = &ignore_json;
    EXPECT_EQ(JTNetStartBoardCastTool(&t), nullptr);

    wz_net_init(nullptr);
    EXPECT_EQ(JTNetStartSearchDevice(nullptr), nullptr);
    JTNetSearchDeviceParam no_cb{};
    EXPECT_EQ(JTNetStartSearchDevice(&no_cb), nullptr);
    for (const auto& range : {std::make_pair("10.0.0.1", "nonsense"), std::make_pair("::1", "::2"),
                              std::make_pair("10.0.0.9", "10.0.0.1")}) {
        p.beginIp = range.first;
        p.endIp = range.second;
        EXPECT_EQ(JTNetStartSearchDevice(&p), nullptr) << range.first << " " << range.second;
    }
    JTNetBoardCastToolParam no_tool_cb{};
    EXPECT_EQ(JTNetStartBoardCastTool(&no_tool_cb), nullptr);
    void* none = nullptr;
    JTNetStopSearchDevice(&none);
    JTNetStopSearchDevice(nullptr);
    JTNetStopBoardCastTool(&none);
    // A handle the SDK did not give out (or already freed) is refused, not freed.
    int foreign = 0;
    void* fake = &foreign;
    JTNetStopSearchDevice(&fake);
    EXPECT_EQ(fake, nullptr);
    fake = &foreign;
    JTNetStopBoardCastTool(&fake);
    EXPECT_EQ(fake, nullptr);
    wz_net_uninit(nullptr);
}

}  // namespace
