// The IP-camera channel page (530) against devsim: channel list, cameras found (310) without the
// bound ones, bind, modify, unbind and the remote network command (848).
#include "param_bed.h"

#include <cstring>

using namespace param_test;

namespace {

class IpcPage : public PageBed {};

std::vector<uint8_t> channel(const uint8_t ip[4], uint32_t port, bool enabled)
{
    auto r = sized(768, 0);
    std::memcpy(r.data() + 8, ip, 4);
    wznet::store_le32(r.data() + 12, port);
    r[90] = enabled ? 1 : 0;
    return r;
}

std::vector<uint8_t> camera(const uint8_t ip[4], uint32_t port, const char* kind)
{
    auto r = sized(408, 0);
    std::memcpy(r.data() + 4, ip, 4);
    wznet::store_le32(r.data() + 24, port);
    std::memcpy(r.data() + 32, kind, std::strlen(kind));
    const uint8_t mask[4] = {255, 255, 255, 0};
    std::memcpy(r.data() + 8, mask, 4);
    return r;
}

TEST_F(IpcPage, ListsFindsBindsChangesAndUnbinds)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.query(530, 1300), "[]\n") << "no query yet";
    const uint8_t a[4] = {10, 0, 0, 5}, b[4] = {10, 0, 0, 6}, n[4] = {10, 0, 0, 7};
    std::vector<std::vector<uint8_t>> chans(41, sized(768, 0));
    chans[0] = channel(a, 80, true);
    for (int c = 0; c < 41; ++c)
        wznet::store_le32(chans[c].data() + 4, c < 32 ? 1u << c : static_cast<uint32_t>(c - 65536));
    d.store->put(530, {{}, chans});
    d.store->put_search({camera(a, 80, "IPC"), camera(b, 80, "IPC"), camera(n, 80, "NVR1")});
    const Json::Value list = parse(d.query(530, 1000));
    ASSERT_EQ(list.size(), 41u);
    EXPECT_EQ(list[0]["IP3"].asInt(), 5);
    EXPECT_EQ(list[0]["mask"].asString(), "0.0.0.0");
    const Json::Value found = parse(d.query(530, 1100));
    ASSERT_EQ(found.size(), 1u) << "the bound camera and the recorder are left out";
    EXPECT_EQ(found[0]["IPAddr"].asString(), "10.0.0.6");
    EXPECT_EQ(found[0]["Netmask_0"].asInt(), 255);

    // Bind the found camera to channels 5 and 40; "Enable" absent binds it enabled.
    Json::Value add = found[0];
    add["boundchannel"] = 5;
    add["ip"] = "10.0.0.6";
    add["username"] = "admin";
    add["password"] = "cam-pass";
    Json::Value add40 = add;
    add40["boundchannel"] = 40;
    Json::Value cmd;
    cmd["type"] = 0;
    cmd["data"].append(add);
    cmd["data"].append(add40);
    ASSERT_EQ(d.set(530, 2000, compact(cmd)), 0);
    auto stored = d.store->get(530).records;
    ASSERT_EQ(stored.size(), 41u);
    EXPECT_EQ(wznet::load_le32(stored[5].data() + 4), 32u);
    EXPECT_EQ(stored[5][90], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored[5].data() + 328)), "10.0.0.6");
    EXPECT_EQ(stored[5][284], 255) << "the netmask of the search";
    EXPECT_EQ(wznet::load_le32(stored[40].data() + 4), 0xFFFF0000u + 40);
    // A channel beyond the list, or a password longer than its field: refused.
    cmd["data"][0]["boundchannel"] = 41;
    EXPECT_EQ(d.set(530, 2000, compact(cmd)), -1);
    cmd["data"][0]["boundchannel"] = 5;
    cmd["data"][0]["password"] = std::string(37, 'p');
    EXPECT_EQ(d.set(530, 2000, compact(cmd)), -1);

    // Modify keeps what it is not given.
    ASSERT_EQ(d.set(530, 2000, R"({"type":1,"data":{"boundchannel":5,"devalias":"gate"}})"), 0);
    stored = d.store->get(530).records;
    ASSERT_EQ(stored.size(), 41u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored[5].data() + 288)), "gate");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored[5].data() + 52)), "cam-pass");
    EXPECT_EQ(d.set(530, 2000, R"({"type":1,"data":{"boundchannel":-1}})"), -1);

    // Unbind channel 0: its camera is found again after the list is read again.
    ASSERT_EQ(d.set(530, 2000, R"({"type":2,"data":[{"deleteindex":0}]})"), 0);
    ASSERT_EQ(d.store->get(530).records.size(), 41u);
    EXPECT_EQ(d.store->get(530).records[0][90], 0);
    EXPECT_EQ(d.store->get(530).records[5][90], 1);
    EXPECT_EQ(d.set(530, 2000, R"({"type":2,"data":[{"deleteindex":99}]})"), -1);
    ASSERT_FALSE(d.query(530, 1000).empty());
    d.store->put_search({camera(a, 80, "IPC")});
    EXPECT_EQ(parse(d.query(530, 1100)).size(), 1u);

    // The remote network command builds its record from the request alone.
    ASSERT_EQ(d.set(530, 2000, R"({"type":3,"data":{"ipaddr":[10,0,0,9],"httpPort":8080,"DevTypeULL_High":1,"DevTypeULL_Low":2}})"), 0);
    const auto net = d.store->get(848).head;
    ASSERT_EQ(net.size(), 832u);
    EXPECT_EQ(net[316 + 3], 9);
    EXPECT_EQ(wznet::load_le64(net.data() + 8), (uint64_t{1} << 32) + 2);
    EXPECT_EQ(d.set(530, 2000, R"({"type":7,"data":{}})"), -1);
    // The recorder finds nothing: one empty record.
    d.store->put_search({sized(408, 0)});
    EXPECT_EQ(d.query(530, 1100), "[]\n");
}

}  // namespace
