// The network pages (511 with 600 and 548, 582) and the user accounts page (505) against devsim's
// parameter store: partial saves that keep the device reachable, the three-message save order and
// its failures, password masking per device, the password checks, and no secret in any log line.
#include "param_bed.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace param_test;

namespace {

// The log hook is given no user pointer, so its text is gathered in a string outside the fixture.
// The mutex covers lines that arrive from another thread while the test reads the string.
std::mutex g_log_mu;
std::string g_log_lines;

void log_hook(const char* line, int)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    // A null line is added as empty text, since appending a null pointer to a std::string is
    // undefined.
    g_log_lines += line ? line : "";
}

// Each test fills the store of its own simulated device, saves through the page, and compares the
// stored bytes with what was there before. The order of the sets is checked too, because one save
// of page 511 can send up to three messages, and a failure part of the way through decides what
// the device has already taken.
class NetUsers : public PageBed {};

// The address, mask, gateway, ports and texts all hold non-zero values, so a partial save that
// rebuilt the record from zeros instead of from the device's values would be noticed.
std::vector<uint8_t> net_record()
{
    auto r = sized(460, 0);
    const uint8_t ip[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
    std::memcpy(r.data() + 4, ip, 4);
    std::memcpy(r.data() + 8, mask, 4);
    std::memcpy(r.data() + 12, gw, 4);
    wznet::store_le32(r.data() + 16, 9000);
    wznet::store_le32(r.data() + 20, 80);
    std::memcpy(r.data() + 180, "wifi-user", 9);
    std::memcpy(r.data() + 108, "apn.example", 11);
    r[265] = 1;  // IPv6 on
    std::memcpy(r.data() + 400, "203.0.113.5", 11);
    return r;
}

// Fills the pages that a query of 511 joins: 511 itself, 600 with the IPv6 values and 548 with the
// RTSP port. Call it before the first query of 511, as the later saves depend on what that query
// found.
void put_network(devsim::ParamStore& s)
{
    s.put(511, {net_record(), {}});
    auto v6 = sized(136, 0);
    // The prefix length is a signed field: -64 is stored as 0xFFFFFFC0 and has to come back as
    // -64, not as a large unsigned number.
    wznet::store_le32(v6.data() + 4, static_cast<uint32_t>(-64));
    std::memcpy(v6.data() + 8, "fe80::1", 7);
    s.put(600, {v6, {}});
    auto rtsp = sized(88, 0);
    wznet::store_le32(rtsp.data() + 4, 554);
    s.put(548, {rtsp, {}});
}

TEST_F(NetUsers, NetworkQueryMergesTheThreePages)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    put_network(*d.store);
    const Json::Value v = parse(d.query(511, 1000));
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(compact(v["IPAddr"]), R"([{"item":192},{"item":168},{"item":1},{"item":10}])");
    EXPECT_EQ(v["Port"].asUInt(), 9000u);
    EXPECT_EQ(v["WirelessUser"].asString(), "wifi-user");
    EXPECT_EQ(v["ExternIP"].asString(), "203.0.113.5");
    EXPECT_EQ(v["prefixlen"].asInt(), -64);
    EXPECT_EQ(v["Local_ipv6_addr"].asString(), "fe80::1");
    EXPECT_EQ(v["RtspPort"].asUInt(), 554u);
    // This address is a plain array of numbers, unlike "IPAddr" above, which wraps each number in
    // an "item" object.
    EXPECT_EQ(compact(v["switchIPAddr"]), "[0,0,0,0]");

    // The IPv6 page fails: its keys are left out, the RTSP keys stay.
    d.store->refuse(600, 1);
    const Json::Value w = parse(d.query(511, 1000));
    EXPECT_FALSE(w.isMember("Local_ipv6_addr") || w.isMember("prefixlen"));
    EXPECT_TRUE(w.isMember("RtspPort"));
    // ... and a save then does not send it.
    ASSERT_EQ(d.set(511, 2000, R"({"WebPort":81})"), 0);
    // Whether page 600 is part of a save depends on the last query: it was refused there, so only
    // two messages go out, where a full query leads to three.
    EXPECT_EQ(d.store->set_order(), (std::vector<uint16_t>{548, 511}));

    // A refused network page answers "no right", not the zero-filled record.
    d.store->refuse(511, 50);
    int code = 0;
    d.query(511, 1000, &code);
    EXPECT_EQ(code, -18);
}

TEST_F(NetUsers, PartialNetworkSaveKeepsTheDeviceReachable)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    put_network(*d.store);
    ASSERT_FALSE(d.query(511, 1000).empty());
    ASSERT_EQ(d.set(511, 2000, R"({"WebPort":8080,"RtspPort":8554,"Global_ipv6_addr":"2001:db8::5"})"), 0);
    // RTSP ports, network, IPv6: the device's order.
    EXPECT_EQ(d.store->set_order(), (std::vector<uint16_t>{548, 511, 600}));
    const auto net = d.store->get(511).head;
    const auto want = net_record();
    EXPECT_EQ(wznet::load_le32(net.data() + 20), 8080u);
    // The first four bytes hold the record's length and 20 to 23 the web port that was changed;
    // each other byte must equal the record as it was before the save.
    for (size_t i = 4; i < 460; ++i)
        if (i < 20 || i >= 24) {
            EXPECT_EQ(net[i], want[i]) << i;
        }
    EXPECT_EQ(wznet::load_le32(d.store->get(548).head.data() + 4), 8554u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.store->get(600).head.data() + 48)), "2001:db8::5");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.store->get(600).head.data() + 8)), "fe80::1");

    // Address, mask or port made zero: refused, nothing sent.
    const size_t sent = d.store->set_order().size();
    EXPECT_EQ(d.set(511, 2000, R"({"Port":0})"), -1);
    EXPECT_EQ(d.set(511, 2000, R"({"IPAddr":[{"item":0},{"item":0},{"item":0},{"item":0}]})"), -1);
    EXPECT_EQ(d.set(511, 2000, R"({"NetMask":[{"item":0},{"item":0},{"item":0},{"item":0}]})"), -1);
    EXPECT_EQ(d.store->set_order().size(), sent);
    // A save with "IsSetWifi" 1 never sends the IPv6 page.
    ASSERT_EQ(d.set(511, 2000, R"({"IsSetWifi":1,"NetworkMode":4,"WirelessPwd":"secret-psk"})"), 0);
    // Page 600 would come last if it were sent, so finding 511 at the end shows that it was left
    // out.
    EXPECT_EQ(d.store->set_order().back(), 511);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.store->get(511).head.data() + 216)), "secret-psk");
    // A key longer than its field is refused, not cut.
    EXPECT_EQ(d.set(511, 2000, R"({"NetworkMode":4,"WirelessPwd":")" + std::string(37, 'k') + "\"}"), -1);
    // Groups: PPPoE by mode 1 writes its texts and leaves the 3G texts.
    ASSERT_EQ(d.set(511, 2000, R"({"NetworkMode":1,"PPPOEuser":"dsl","Password":"pw","APN":"other"})"), 0);
    const auto after = d.store->get(511).head;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 36)), "dsl");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 108)), "apn.example");
}

TEST_F(NetUsers, NetworkSaveStopsAtTheFirstFailedPage)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    put_network(*d.store);
    ASSERT_FALSE(d.query(511, 1000).empty());
    // The RTSP page fails alone: the save fails and the network page is not sent.
    d.store->refuse(548, 1);
    EXPECT_EQ(d.set(511, 2000, R"({"WebPort":81})"), -1);
    EXPECT_EQ(d.store->set_order(), (std::vector<uint16_t>{548}));
    d.store->refuse(548, 0);
    // A refusal of the network or IPv6 page is "no right", not success.
    d.store->refuse(511, 50);
    EXPECT_EQ(d.set(511, 2000, R"({"WebPort":81})"), -18);
    d.store->refuse(511, 0);
    // The IPv6 page goes out last, so the two pages before it have already been sent when this
    // refusal arrives. The caller still gets an error, although part of the save may be in place.
    d.store->refuse(600, 50);
    EXPECT_EQ(d.set(511, 2000, R"({"WebPort":81})"), -18);
}

// The text occupies bytes 8 to 23, which leaves room for 15 characters and a closing NUL; byte 24
// already belongs to the device type.
TEST_F(NetUsers, BoardIdIsCutToFifteenAndShownOnlyWhenPrintable)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    auto r = sized(32, 0);
    wznet::store_le32(r.data() + 4, 0xFFFFFFF0u);
    std::memcpy(r.data() + 8, "ABCDEFGH", 8);
    r[24] = 7;
    d.store->put(582, {r, {}});
    Json::Value v = parse(d.query(582, 1000));
    EXPECT_EQ(v["KeyID"].asUInt(), 0xFFFFFFF0u);
    EXPECT_EQ(v["BoardID"].asString(), "ABCDEFGH");
    EXPECT_EQ(v["DeviceType"].asInt(), 7);
    ASSERT_EQ(d.set(582, 2000, R"({"BoardID":"AB"})"), 0);
    auto after = d.store->get(582).head;
    // All 8 bytes are compared, because a shorter text must also clear what the old one left:
    // without that, "AB" over "ABCDEFGH" would still read as the old text.
    EXPECT_EQ(std::memcmp(after.data() + 8, "AB\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(wznet::load_le32(after.data() + 4), 0xFFFFFFF0u) << "a missing key keeps its value";
    ASSERT_EQ(d.set(582, 2000, R"({"BoardID":"ABCDEFGHIJKLMNOPQRST"})"), 0);
    after = d.store->get(582).head;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 8)), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(after[23], 0);
    // One unprintable byte at the start is enough to have the whole text shown as empty, although
    // "BCDEFGH" still follows it.
    r[8] = 0xFF;
    d.store->put(582, {r, {}});
    EXPECT_EQ(parse(d.query(582, 1000))["BoardID"].asString(), "");
}

// The short password is written twice, at 8 and at 16, as the record holds it in two fields of 8
// bytes. The texts are copied without a NUL and without a length check, so a caller must keep
// shortpw within 8 characters; a longer one would run into the next field.
std::vector<uint8_t> user(const char* name, const char* c32, const char* shortpw)
{
    auto r = sized(272, 0);
    std::memcpy(r.data() + 24, name, std::strlen(name));
    std::memcpy(r.data() + 80, c32, std::strlen(c32));
    std::memcpy(r.data() + 8, shortpw, std::strlen(shortpw));
    std::memcpy(r.data() + 16, shortpw, std::strlen(shortpw));
    wznet::store_le32(r.data() + 40, 0x1234);
    r[64] = 0x21;
    return r;
}

void put_users(devsim::ParamStore& s)
{
    // The head is filled with 0x5A after its length, so a save that rebuilt it instead of sending
    // it back would be seen in the comparison of the heads.
    std::vector<uint8_t> head(48, 0x5A);
    wznet::store_le32(head.data(), 48);
    // The second user has a short password but no long one, which is the case that separates
    // "IsHavePsw" from the mere presence of a short password.
    s.put(505, {head, {user("admin", "Adm1n-long-pass", "adm1"), user("guest", "", "gst"), user("op", "0p-pass", "op")}});
}

// The masking belongs to the device the client kind was named for: every later query of it,
// current or default values, stays masked; another device does not. A save never writes a masked
// value as a password, whatever the client kind.
TEST_F(NetUsers, PasswordsAreMaskedForTheDeviceOfThatClientKind)
{
    ParamDevice a(host), b(host);
    ASSERT_TRUE(a.ok && b.ok);
    put_users(*a.store);
    put_users(*b.store);
    a.store->put_default(505, a.store->get(505));
    // Only this query names the client kind. The later ones pass none, so their masking can come
    // only from what the device remembered.
    const Json::Value masked = parse(a.query(505, 900, nullptr, R"({"nClient":165})"));
    ASSERT_EQ(masked.size(), 3u);
    EXPECT_EQ(masked[0]["Password"].asString(), "********");
    // The masks have a fixed width and do not give away the length: "adm1" with 4 characters shows
    // as 8 stars and "Adm1n-long-pass" with 15 as 13. An empty long password stays empty.
    EXPECT_EQ(masked[0]["c32Password"].asString(), "*************");
    EXPECT_EQ(masked[0]["IsHavePsw"].asInt(), 1);
    EXPECT_EQ(masked[1]["c32Password"].asString(), "");
    EXPECT_EQ(masked[1]["IsHavePsw"].asInt(), 0);
    EXPECT_EQ(masked[0]["bChangedPsw"].asInt(), 0);
    for (const int type : {1000, 1200}) {
        const Json::Value later = parse(a.query(505, type));
        ASSERT_EQ(later.size(), 3u) << type;
        EXPECT_EQ(later[0]["Password"].asString(), "********") << type;
        EXPECT_EQ(later[0]["Password2"].asString(), "********") << type;
        EXPECT_EQ(later[0]["c32Password"].asString(), "*************") << type;
        EXPECT_EQ(later[2]["Password"].asString(), "********") << type;
    }
    // Another device is not masked.
    const Json::Value clear = parse(b.query(505, 1000));
    EXPECT_EQ(clear[0]["c32Password"].asString(), "Adm1n-long-pass");
    EXPECT_FALSE(clear[0].isMember("IsHavePsw"));
    // The masked answer sent back unchanged changes no password.
    const auto before = a.store->get(505);
    // The masked list goes back just as it was received, and the records must stay equal byte for
    // byte; otherwise a client that reads and saves the list would turn every password into stars.
    ASSERT_EQ(a.set(505, 2000, compact(masked)), 0);
    const auto after = a.store->get(505);
    for (size_t u = 0; u < 3; ++u)
        EXPECT_EQ(hex(after.records[u]), hex(before.records[u])) << u;
    EXPECT_EQ(hex(after.head), hex(before.head));

    // On the unmasked device, masked values given back (even marked changed) keep the stored
    // passwords; other members are saved.
    Json::Value back = parse(b.query(505, 1000));
    for (Json::Value& u : back) {
        u["Password"] = "********";
        u["Password2"] = "********";
        u["c32Password"] = "*************";
        // Marking the password as changed is the harder case, as the flag alone would tell the
        // page to write the stars.
        u["bChangedPsw"] = 1;
    }
    back[1]["UserName"] = "visitor";
    const auto stored = b.store->get(505);
    ASSERT_EQ(b.set(505, 2000, compact(back)), 0);
    const auto saved = b.store->get(505);
    for (size_t u = 0; u < 3; ++u) {
        const uint8_t* was = stored.records[u].data();
        const uint8_t* now = saved.records[u].data();
        using bytes = std::vector<uint8_t>;
        // Bytes 8 to 23 cover both short passwords and 80 to 111 the long one. Each is compared as
        // raw bytes, so a remainder behind a shorter text would count as a change too.
        EXPECT_EQ(hex(bytes(now + 8, now + 24)), hex(bytes(was + 8, was + 24))) << "short passwords of user " << u;
        EXPECT_EQ(hex(bytes(now + 80, now + 112)), hex(bytes(was + 80, was + 112))) << "long password of user " << u;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.records[1].data() + 24)), "visitor");
}

// The list in a save is matched to the stored users by position, and a member that is not given
// keeps its value, so most entries here carry only what the check is about.
TEST_F(NetUsers, UserSaveChecksAndRights)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    put_users(*d.store);
    ASSERT_FALSE(d.query(505, 1000).empty());
    // Two users given the same new password: refused, nothing sent.
    EXPECT_EQ(d.set(505, 2000, R"([{"needCheckPswSame":1,"bChangedPsw":0},{"bChangedPsw":1,"c32Password":"same"},
        {"bChangedPsw":1,"c32Password":"same"}])"), -1);
    // A new password equal to another user's stored one is not told apart (no oracle).
    ASSERT_EQ(d.set(505, 2000, R"([{"needCheckPswSame":1,"bChangedPsw":0},{"bChangedPsw":1,"c32Password":"0p-pass"}])"), 0);
    // The current password must be the login's.
    EXPECT_EQ(d.set(505, 2000, R"([{"CheckCurPsw":"wrong","bChangedPsw":0}])"), -1);
    const int sets = d.store->sets(505);
    // The password accepted here is not the stored "Adm1n-long-pass" of the first user: the check
    // compares with the one used for the login, not with the record.
    ASSERT_EQ(d.set(505, 2000, R"([{"CheckCurPsw":"pw123456","bChangedPsw":0}])"), 0);
    EXPECT_EQ(d.store->sets(505), sets + 1);
    // The first user's rights never change; the others' do; "UserRtsp" moves bit 4 only.
    ASSERT_EQ(d.set(505, 2000, R"([{"UserSetRight":1,"UserRtsp":0,"bChangedPsw":0},
        {"UserSetRight":7,"UserRtsp":3,"PreviewChannel_EX":[{"item":4294967295}],"bChangedPsw":0}])"), 0);
    auto users = d.store->get(505).records;
    // "UserSetRight" 1 was given for this user as well, yet the stored 0x1234 stays.
    EXPECT_EQ(wznet::load_le32(users[0].data() + 40), 0x1234u);
    EXPECT_EQ(users[0][64], 0x21);
    EXPECT_EQ(wznet::load_le32(users[1].data() + 40), 7u);
    // Any non-zero "UserRtsp" sets the one bit: 3 turns 0x21 into 0x21 | 0x10 = 0x31, and the
    // neighbouring bits stay as they were.
    EXPECT_EQ(users[1][64], 0x31);
    // 4294967295 is beyond a signed 32-bit number, so the channel mask has to be read as unsigned
    // to keep all 32 bits.
    EXPECT_EQ(wznet::load_le32(users[1].data() + 144), 0xFFFFFFFFu);
    // A password longer than its field is refused rather than cut.
    EXPECT_EQ(d.set(505, 2000, R"([{},{"c32Password":")" + std::string(33, 'p') + "\"}]"), -1);
    // Nine characters are one too many for the 8-byte short password; the 33 above are one too
    // many for the 32-byte long one.
    EXPECT_EQ(d.set(505, 2000, R"([{"Password":"123456789"}])"), -1);
    // An 11-character name keeps its first 10.
    ASSERT_EQ(d.set(505, 2000, R"([{"UserName":"abcdefghijk","bChangedPsw":0}])"), 0);
    users = d.store->get(505).records;
    // The length is given explicitly so that the comparison covers just the 10 characters kept and
    // does not depend on a NUL after them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(users[0].data() + 24), 10), "abcdefghij");
}

// Set type 800 takes the new password as bare text, not as JSON, while 801 takes an object with
// both name and password. Neither needs a query first, and both change only the first record.
TEST_F(NetUsers, ModifyPasswordAndUserOfTheFirstUser)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    put_users(*d.store);
    ASSERT_EQ(d.set(505, 800, "twelve-chars"), 0);
    auto u = d.store->get(505).records[0];
    // One password fills both kinds of field: the 12 characters are cut to "twelve-c" in the short
    // one and kept whole in the long one. Only a text that does not fit the long field, such as 33
    // characters, is refused.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.data() + 8), 8), "twelve-c");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.data() + 80)), "twelve-chars");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.store->get(505).records[1].data() + 80)), "");
    EXPECT_EQ(d.set(505, 800, std::string(33, 'x')), -1);
    ASSERT_EQ(d.set(505, 801, R"({"UserName":"abcdefghijk","Password":"new-pass"})"), 0);
    u = d.store->get(505).records[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.data() + 24), 10), "abcdefghij");
    // The full name of 11 characters is kept at 112, next to the field at 24 that holds only its
    // first 10.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.data() + 112)), "abcdefghijk");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.data() + 80)), "new-pass");
    d.store->refuse(505, 50);
    EXPECT_EQ(d.set(505, 800, "x"), -18);
}

// Runs saves with passwords, keys and tokens while every log is switched on, then searches both
// the hook's text and the log files. A new page that takes a secret should be added here with a
// value of its own, so that a failure names the page that wrote it.
TEST_F(NetUsers, NoSecretOfThesePagesInAnyLogLine)
{
    // The process id in the name keeps test runs that go on at the same time from reading or
    // removing each other's logs.
    const auto dir = std::filesystem::temp_directory_path() / ("param_log_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string log_json = R"({"directory":")" + dir.string() +
                                 R"(","enable net log":true,"enable main loop log":true,"enable p2p log":true,"enable http log":true})";
    init_log_ex_param lp{log_json.c_str(), &log_hook};
    ASSERT_EQ(jt_init_log_ex(&lp), 0);
    {
        ParamDevice d(host);
        ASSERT_TRUE(d.ok);
        put_network(*d.store);
        put_users(*d.store);
        ASSERT_FALSE(d.query(511, 1000).empty());
        ASSERT_EQ(d.set(511, 2000, R"({"NetworkMode":4,"WirelessPwd":"psk-Secr3t-9"})"), 0);
        ASSERT_EQ(d.set(511, 2000, R"({"NetworkMode":1,"Password":"pppoe-Secr3t-7"})"), 0);
        ASSERT_FALSE(d.query(505, 1000).empty());
        ASSERT_EQ(d.set(505, 2000, R"([{},{"bChangedPsw":1,"c32Password":"user-Secr3t-5"}])"), 0);
        ASSERT_EQ(d.set(505, 800, "admin-Secr3t-3"), 0);
        ASSERT_FALSE(d.query(505, 1000).empty());
        d.store->put(514, {sized(264, 0), {}});
        ASSERT_FALSE(d.query(514, 1000).empty());
        ASSERT_EQ(d.set(514, 2000, R"({"SendEmailPW":"mail-Secr3t-1"})"), 0);
        ASSERT_FALSE(d.query(514, 1000).empty());
        d.store->put(828, {sized(776, 0), {}});
        ASSERT_EQ(d.set(828, 2000, R"({"token":"dbx-Secr3t-2","clientSecret":"dbx-Secr3t-4","refreshToken":"dbx-Secr3t-6"})"), 0);
        d.store->put(596, {sized(1824, 0), {}});
        ASSERT_EQ(d.set(596, 2000, R"({"device token":"push-Secr3t-8","api key":"push-Secr3t-0","secret key":"push-Secr3t-a"})"), 0);
        ASSERT_EQ(d.set(530, 2000, R"({"type":3,"data":{"Password":"cam-Secr3t-b"}})"), 0);
        d.store->put(805, {sized(196, 0), {sized(164, 0)}});
        ASSERT_FALSE(d.query(805, 1000).empty());
        ASSERT_EQ(d.set(805, 2000, R"([{"Dropboxtoken":"cloud-Secr3t-c"}])"), 0);
    }
    jt_sdk_wrapper_uninit(nullptr);
    // The same settings are given again with a null hook, so that later log lines no longer reach
    // this test's string.
    init_log_ex_param off{log_json.c_str(), nullptr};
    jt_init_log_ex(&off);
    std::string all;
    {
        std::lock_guard<std::mutex> lock(g_log_mu);
        all = g_log_lines;
    }
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    // Without this check the search below would pass on empty logs and prove nothing.
    EXPECT_FALSE(all.empty()) << "the logs were written";
    // "Adm1n-long-pass" is not saved by this test: it comes from the stored users and passes only
    // through the queries, so the reading side is covered too.
    for (const char* secret : {"psk-Secr3t-9", "pppoe-Secr3t-7", "user-Secr3t-5", "admin-Secr3t-3", "Adm1n-long-pass",
                               "mail-Secr3t-1", "dbx-Secr3t-2", "dbx-Secr3t-4", "dbx-Secr3t-6", "push-Secr3t-8",
                               "push-Secr3t-0", "push-Secr3t-a", "cam-Secr3t-b", "cloud-Secr3t-c"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    std::filesystem::remove_all(dir);
    // The SDK was shut down above, so it is started again for the tests that follow in the same
    // process.
    ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
}

}  // namespace
