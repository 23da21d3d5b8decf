// System information (502 with 803), cloud upload credentials (828), push registration (596), the
// live settings of one channel (820) and the image settings (508) against devsim.
#include "param_bed.h"

#include "tasks/player_api.h"

#include <cstring>

using namespace param_test;

namespace {

// Drives pages that need more than one plain record: a page joined with a second one, credentials
// with length limits, and settings addressed by channel. Records go into devsim's store, queries
// turn them into JSON, and saves are checked both by return code and by the bytes that arrive.
// Several tests depend on the order of calls, since what a query last delivered decides what a
// later save may send.
class SystemPages : public PageBed {};

TEST_F(SystemPages, SystemInformationWithAndWithoutTheExtendedRecord)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto info = sized(700, 0);
    std::memcpy(info.data() + 4, "front door", 10);
    std::memcpy(info.data() + 340, "ABC DEF", 7);  // a blank in the UID
    // The four address bytes lie in reading order at the odd offset 601, so they are copied
    // bytewise. In JSON each part is padded to three digits.
    const uint8_t gw[4] = {192, 168, 1, 1};
    std::memcpy(info.data() + 601, gw, 4);
    auto ext = sized(208, 0);
    ext[56] = 1;
    // Bits 63 and 0 together show that the value stays an unsigned 64-bit integer: a double has 53
    // bits of precision and would lose the lowest one.
    wznet::store_le64(ext.data() + 200, 0x8000000000000001ull);
    d.store->put(502, {info, {}});
    d.store->put(803, {ext, {}});
    int code = 0;
    // The flag makes the query fetch page 803 as well; its fields are merged into the same JSON
    // object.
    Json::Value v = parse(d.query(502, 900, &code, R"({"bQuerySecondParam":true})"));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(v["DeviceName"].asString(), "front door");
    EXPECT_EQ(v["GateWay"].asString(), "192.168.001.001");
    EXPECT_EQ(v["P2pUID"].asString(), "ABC DEF");
    EXPECT_EQ(v["P2PSwitch"].asInt(), 1);
    EXPECT_EQ(v["u64SysFeature"].asUInt64(), 0x8000000000000001ull);
    d.query(502, 900, &code, "not json");
    EXPECT_EQ(code, -1);
    // A query without the flag drops the extended record fetched earlier, so the P2P save that
    // follows has nothing to build on.
    v = parse(d.query(502, 900, &code, "{}"));
    EXPECT_FALSE(v.isMember("P2PSwitch"));
    // Without the extended query, a save of the P2P switch alone sends nothing: not a success.
    EXPECT_EQ(d.set(502, 2000, R"({"P2PSwitch":0})"), -1);
    EXPECT_EQ(d.store->set_order().size(), 0u);
    ASSERT_FALSE(d.query(502, 900, &code, R"({"bQuerySecondParam":true})").empty());
    // The switch belongs to page 803 alone, so page 502 must not be sent along with it.
    ASSERT_EQ(d.set(502, 2000, R"({"P2PSwitch":0})"), 0);
    EXPECT_EQ(d.store->set_order(), (std::vector<uint16_t>{803}));
    EXPECT_EQ(d.store->get(803).head[56], 0);
    // The new name is one character shorter than "front door", so the old last letter must not
    // remain behind it.
    ASSERT_EQ(d.set(502, 2000, R"({"DeviceName":"back door"})"), 0);
    const auto after = d.store->get(502).head;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 4)), "back door");
    EXPECT_EQ(after[340], 0) << "the UID with a blank is sent cleared";
    // The extended page fails: the system information still answers.
    d.store->refuse(803, 1);
    // An earlier query had succeeded for page 803; its P2PSwitch must not reappear when this one
    // is refused.
    v = parse(d.query(502, 900, &code, R"({"bQuerySecondParam":true})"));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(v.isMember("P2PSwitch"));
}

TEST_F(SystemPages, CloudCredentialsAndPushRegistration)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->put(828, {sized(776, 0), {}});
    // 300 characters exceed the 256-byte field, and the save must fail before anything is sent.
    // Page 828 is saved here without a query first.
    EXPECT_EQ(d.set(828, 2000, R"({"token":")" + std::string(300, 't') + "\"}"), -1) << "a token is refused, not cut";
    EXPECT_EQ(d.store->sets(828), 0);
    // 256 characters fill the field from byte 8 to 264, where the client key starts. No room is
    // left for a terminator, so the token is compared by length.
    ASSERT_EQ(d.set(828, 2000, R"({"token":")" + std::string(256, 't') + R"(","clientKey":"key"})"), 0);
    auto r = d.store->get(828).head;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 8), 256), std::string(256, 't'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 264)), "key");
    d.store->put(596, {sized(1824, 0), {}});
    // The JSON keys of this page contain blanks and must match exactly.
    ASSERT_EQ(d.set(596, 2000, R"({"msg type":3,"channel id":"c-1","time out":5000})"), 0);
    r = d.store->get(596).head;
    EXPECT_EQ(wznet::load_le32(r.data() + 4), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 288)), "c-1");
    EXPECT_EQ(r[32], 0) << "no device token: empty";
    // The device's refusal code 50 comes back to the caller as -18.
    d.store->refuse(596, 50);
    EXPECT_EQ(d.set(596, 2000, "{}"), -18) << "a refusal is not success";
}

TEST_F(SystemPages, LiveChannelSettingsFollowAQueryOfTheSameChannel)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto c0 = sized(1248, 0), c1 = sized(1248, 0);
    // The mask has bit 1 set, 1 << 1 = 2, for channel 1.
    wznet::store_le32(c1.data() + 4, 2);
    c1[96] = 0x01;  // a control character first: no name shown
    c1[225] = 1;
    wznet::store_le16(c1.data() + 56, 1920);
    d.store->put(820, {{}, {c0, c1}});
    // On this page the second argument is the channel number, not a type such as 1000 or 2000.
    EXPECT_EQ(d.set(820, 1, R"({"enSiren":1})"), -1) << "no query before";
    const Json::Value v = parse(d.query(820, 1));
    EXPECT_EQ(v["chn"].asInt(), 1);
    EXPECT_EQ(v["ChName"].asString(), "");
    EXPECT_EQ(v["solution"][0]["solutionWidth"].asInt(), 1920);
    // The last query was for channel 1, so its record must not be used to save channel 0.
    EXPECT_EQ(d.set(820, 0, R"({"enSiren":1})"), -1) << "another channel";
    ASSERT_EQ(d.set(820, 1, R"({"enSiren":1,"ChName":"yard"})"), 0);
    const auto after = d.store->get(820).records[1];
    EXPECT_EQ(after[226], 1);
    EXPECT_EQ(after[225], 1) << "the white light is kept";
    EXPECT_EQ(wznet::load_le32(after.data() + 4), 2u) << "the channel mask is kept";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 96)), "yard");
}

TEST_F(SystemPages, ImageSettingsOfAllChannelsAndOfOne)
{
    device_info many;
    // Channel 40 is used below, so the device has to report more than 40 channels.
    many.channels = 48;
    ParamDevice d(host, many);
    ASSERT_TRUE(d.ok);
    std::vector<std::vector<uint8_t>> recs(41, sized(96, 0));
    // Channels 0 to 31 are selected by one bit each. From 32 on the selector is the channel number
    // minus 65536: 40 gives 0xFFFF0028.
    for (int c = 0; c < 41; ++c)
        wznet::store_le32(recs[c].data() + 4, c < 32 ? 1u << c : static_cast<uint32_t>(c - 65536));
    // Two values share this word: the low two bits hold ColorMode 2 and the bits above them
    // DisplayRule 5, together 2 + 20 = 22.
    wznet::store_le16(recs[40].data() + 14, 0x0002 | (5 << 2));
    recs[40][88] = 6;
    d.store->put(508, {{}, recs});
    const Json::Value all = parse(d.query(508, 1000));
    ASSERT_EQ(all.size(), 41u);
    EXPECT_FALSE(all[0].isMember("ch"));
    EXPECT_EQ(all[40]["DisplayRule"].asInt(), 5);
    EXPECT_EQ(all[40]["SunRiseTime"]["Hour"].asInt(), 6);
    // A channel number as type returns one object instead of an array and adds the sound value.
    const Json::Value one = parse(d.query(508, 40));
    EXPECT_EQ(one["ColorMode"].asInt(), 2);
    ASSERT_TRUE(one.isMember("sound"));
    EXPECT_EQ(one["sound"].asInt(), JTPlayGetPlayVolume()) << "the player's process-wide volume";
    // Key 5 goes to the player's volume and still sends the record with the sun times.
    ASSERT_EQ(d.set(508, 40, R"({"key":5,"sound":10,"SunRiseTime":{"Hour":5,"Minute":41},"SunSetTime":{"Hour":19,"Minute":7}})"), 0);
    bool sent5 = false;
    // The record was stored with sunrise hour 6, so hour 5 under channel 40's selector can only
    // come from this save.
    for (const auto& r : d.store->get(508).records)
        if (wznet::load_le32(r.data() + 4) == static_cast<uint32_t>(40 - 65536) && r[88] == 5) {
            sent5 = true;
            EXPECT_EQ(r[89], 41);
            EXPECT_EQ(r[92], 19);
            EXPECT_EQ(r[93], 7);
            EXPECT_EQ(r[9], recs[40][9]) << "the image values are kept";
        }
    EXPECT_TRUE(sent5);
    // A volume that is not a number makes the save fail.
    EXPECT_EQ(d.set(508, 40, R"({"key":5,"sound":"loud"})"), -1);
    ASSERT_EQ(d.set(508, 40, R"({"key":1,"Brightness":77})"), 0);
    auto sent = d.store->get(508).records;
    // The one-channel record went to devsim's store of the channel its selector names: 40 is
    // beyond the 32 selector bits, so look for it by its brightness.
    bool found = false;
    for (const auto& r : sent)
        if (r[9] == 77) {
            found = true;
            EXPECT_EQ(wznet::load_le32(r.data() + 4), static_cast<uint32_t>(40 - 65536));
            EXPECT_EQ(r[88], 5) << "no SunRiseTime: kept from the last save";
        }
    EXPECT_TRUE(found);
}

}  // namespace
