// The tunnel adapters over scripted and absent kits: port pool, media-port query, connection ids,
// protocol names, kit codes, a start stopped at once, and the SDK's P2P entries.
#include "bounded_wait.h"
#include "JTNet.h"

#include "CWZP2PTunnel.h"
#include "KitTunnels.h"
#include "ini_config.h"
#include "platform/p2p_kits_scripted.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace wznet;
namespace asio = boost::asio;

namespace {

// The result callback has no user pointer, so what it receives goes into static members that all
// tests of this program share. The mutex is needed because the adapters call back from threads of
// their own while the test thread counts.
struct callbacks {
    static std::mutex mutex;
    static std::vector<std::pair<uint16_t, P2P_RESULT_BLOCK>> got;
    static void result(uint16_t port, P2P_RESULT* r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stores a copy of the block, so a test can look at it after the callback has returned.
        got.emplace_back(port, r->block);
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    // Polls count() every 10 ms until n results are there or the time is up. The count is taken
    // once more for the answer, so a result that comes during the last sleep still gives true.
    static bool wait(size_t n, std::chrono::milliseconds within)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        while (count() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return count() >= n;
    }
};
std::mutex callbacks::mutex;
std::vector<std::pair<uint16_t, P2P_RESULT_BLOCK>> callbacks::got;

// Until no agent of the adapter is live: a start or stop task counts its agent down as its last
// step, so after this neither touches the adapter or the kit again.
bool wait_agents_done(const CP2PTunnel& t, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (t.live_agents() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // Reads the counter again instead of assuming a time-out, since the last agent may have
    // finished during the final sleep.
    return t.live_agents() == 0;
}

// Builds a start request whose result goes to callbacks. A device_port of 0 makes the adapter find
// out the port itself, and login_type picks the kit's family for VV (see TunnelKitCodes).
START_THREAD_INFO request(const char* id, uint16_t device_port = 80, uint8_t login_type = 0)
{
    START_THREAD_INFO q;
    std::strncpy(q.did, id, sizeof q.did - 1);
    q.device_port = device_port;
    q.login_type = login_type;
    q.result_cb = callbacks::result;
    return q;
}

// The scripted kits and the recorded results are both process-wide. Results are emptied before
// each test, because the tests index got from 0, and the kits are taken out afterwards, because
// the test for absent kits relies on finding none.
struct KitFixture : ::testing::Test {
    void SetUp() override { callbacks::got.clear(); }
    void TearDown() override
    {
        p2p_kits::install_vv(nullptr);
        p2p_kits::install_tutk(nullptr);
    }
};

// A device side of a mapped port answering the media-port request with the given reply.
struct media_peer {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from construction on, so a
    // query that connects before the thread reaches accept() waits in the backlog instead of being
    // refused.
    asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string asked;
    std::optional<testwait::bounded_thread> t;  // ends before the socket it serves goes
    explicit media_peer(std::string reply)
    {
        // Serves exactly one connection: read the eight request bytes, write the reply, then close
        // the socket as the lambda ends. The close matters for the short reply, which the other
        // side sees as a stream that ends early and not as one that stalls.
        t.emplace([this, reply] {
            asio::ip::tcp::socket s(io);
            acc.accept(s);
            char ask[8];
            boost::system::error_code ec;
            asio::read(s, asio::buffer(ask), ec);
            // A request that breaks off leaves asked empty, so the later comparison fails instead
            // of reading bytes of ask that were never filled.
            asked.assign(ask, ec ? 0 : 8);
            asio::write(s, asio::buffer(reply), ec);
        }, "the media peer");
    }
    // Ends the thread, after which asked can be read without racing against its assignment.
    void join() { t.reset(); }
    uint16_t port() { return acc.local_endpoint().port(); }
};

}  // namespace

// The range 10000 to 60000 without 50000 holds 50000 ports, so 3000 draws leave plenty free. Port
// 50000 is kept out because the adapters use that number for asking the device about its port.
TEST(TunnelPorts, AvailablePortInRangeNeverFiftyThousandNeverTwice)
{
    CTavikP2PTunnel pool;
    std::set<uint16_t> seen;
    for (int i = 0; i < 3000; ++i) {
        const uint16_t p = pool.GetAvailablePort();
        ASSERT_NE(p, 50000);
        ASSERT_GE(p, 10000);
        ASSERT_LE(p, 60000);
        ASSERT_TRUE(seen.insert(p).second) << p;
    }
    EXPECT_EQ(pool.ports_in_use(), 3000u);
    pool.ClearPortFromVec(*seen.begin());
    // Port 0 was never handed out, so clearing it must change nothing: of the two calls only the
    // first lowers the count, from 3000 to 2999.
    pool.ClearPortFromVec(0);
    EXPECT_EQ(pool.ports_in_use(), 2999u);
}

TEST(TunnelPorts, PortHeldByAnotherProgramIsSkipped)
{
    // Hold most of a narrow band is not possible here; check the tried bind instead.
    asio::io_context io;
    // Stays bound for the whole test, so the pool's trial bind on this port fails and the pool has
    // to go on to another one.
    asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
    CTavikP2PTunnel pool;
    for (int i = 0; i < 2000; ++i)
        ASSERT_NE(pool.GetAvailablePort(), busy.local_endpoint().port());
}

TEST(TunnelMediaPort, ReplyBytesGiveThePort)
{
    {
        // The port sits at offset 8 with the low byte first: A0 0F is 0x0FA0, which is 4000. The
        // length 16 has to be given, since a string built from the literal alone would end at the
        // first zero byte.
        media_peer peer(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\xA0\x0F\x00\x00\x00\x00\x00\x00", 16));
        EXPECT_EQ(CP2PTunnel::GetMediaPortFromDevice(peer.port()), 4000);
        peer.join();
        // Must come after join(), which orders the thread's write of asked before this read.
        EXPECT_EQ(peer.asked, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
    }
    {
        // Only the first byte differs from the reply above. With 0 there the port bytes are
        // ignored and the result is 0.
        media_peer peer(std::string("\x00\x00\x00\x00\x00\x00\x00\x00\xA0\x0F\x00\x00\x00\x00\x00\x00", 16));
        EXPECT_EQ(CP2PTunnel::GetMediaPortFromDevice(peer.port()), 0);
    }
    {
        // The port bytes are present here, yet ten bytes are not a whole reply, so the query gives
        // 0 and not 4000.
        media_peer peer(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\xA0\x0F", 10));  // short
        EXPECT_EQ(CP2PTunnel::GetMediaPortFromDevice(peer.port()), 0);
    }
}

TEST(TunnelIds, KindsShareOneCounter)
{
    std::set<int64_t> ids;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(ids.insert(CP2PTunnel::GenerateConnID()).second);
    // The set is ordered, so its first element is the smallest id. Ids from 1 upwards leave 0 free
    // as the value by which a start says it failed.
    EXPECT_GE(*ids.begin(), 1);
}

TEST(TunnelNames, ProtocolBitsAndNames)
{
    // A single known bit gives its own name; no bit at all, or a combination such as 8 | 2, gives
    // "auto".
    struct { int32_t bits; const char* name; } table[] = {
        {8 | 64, "auto"}, {64, "media"}, {2, "http"}, {8, "https"}, {0, "auto"}, {8 | 2, "auto"}};
    for (const auto& c : table)
        EXPECT_STREQ(CWZP2PTunnel::protocol_name(c.bits), c.name) << c.bits;
    EXPECT_EQ(CWZP2PTunnel::parse_protocol(1 | 2 | 8), "auto, http, https");
    // The names do not follow the size of the bits: "media" belongs to 64, the highest bit here,
    // and still comes second.
    EXPECT_EQ(CWZP2PTunnel::parse_protocol(64 | 4 | 16 | 32), "telnet, media, http_only, https_only");
    EXPECT_EQ(CWZP2PTunnel::parse_protocol(0), "");
}

TEST(TunnelKitCodes, TutkOnlineStatesAndVvFamilies)
{
    struct { int kit; int state; } table[] = {{-58, -8}, {-18, -4}, {-12, -2}, {-10, -3},
                                              {-8, -7},  {-7, -6},  {-6, -5},  {-99, -1}};
    for (const auto& c : table)
        EXPECT_EQ(CTutkP2PTunnel::online_state(c.kit), c.state) << c.kit;
    // The family decides which set of kit calls is used. It shows up in the scripted kit's log as
    // the digit in "add_port2" or "query1".
    EXPECT_EQ(CVVSeeP2PTunnel::family(5), 2);
    EXPECT_EQ(CVVSeeP2PTunnel::family(20), 2);
    EXPECT_EQ(CVVSeeP2PTunnel::family(7), 1);
    EXPECT_EQ(CVVSeeP2PTunnel::family(0), 1);
}

TEST_F(KitFixture, AbsentKitsLeaveAdaptersUninitialisedAndReportZero)
{
    CVVSeeP2PTunnel vv(5);
    CTutkP2PTunnel tutk;
    EXPECT_FALSE(vv.initialised());
    EXPECT_FALSE(tutk.initialised());
    auto q = request("VV12345");
    // Without a kit the start still returns an id; the failure arrives later through the callback,
    // as port 0.
    EXPECT_NE(vv.StartGetIPAndPortV1(&q), 0);
    auto t = request("TK12345");
    EXPECT_NE(tutk.StartGetIPAndPortV1(&t), 0);
    ASSERT_TRUE(callbacks::wait(2, 5s));
    EXPECT_EQ(callbacks::got[0].first, 0);
    EXPECT_EQ(callbacks::got[1].first, 0);
    EXPECT_EQ(tutk.mapping_count(), 0u);
    EXPECT_EQ(vv.mapping_count(), 1u);  // VV keeps a not-failed entry until the SDK stops it
    JTP2POnlineParam p{};
    JTP2POnlineInfo i{};
    EXPECT_EQ(vv.CheckP2POnline(&p, &i), -1);
    EXPECT_EQ(tutk.CheckP2POnline(&p, &i), -1);
}

TEST_F(KitFixture, VvMapsAndReportsRelay)
{
    auto kit = std::make_shared<p2p_kits::scripted_vv>();
    // The first two status polls answer 0, which means still in progress, so the adapter has to
    // keep polling before it can report the port.
    kit->port_status_results = {0, 0};
    kit->relay = 1;
    // The kit has to be installed before the adapter is constructed, since initialised() is
    // already checked right afterwards.
    p2p_kits::install_vv(kit);
    CVVSeeP2PTunnel vv(5);
    ASSERT_TRUE(vv.initialised());
    auto q = request("VV12345", 80, 5);
    const int64_t conn = vv.StartGetIPAndPortV1(&q);
    ASSERT_NE(conn, 0);
    ASSERT_TRUE(callbacks::wait(1, 5s));
    const uint16_t port = callbacks::got[0].first;
    EXPECT_NE(port, 0);
    EXPECT_EQ(callbacks::got[0].second.proxy, 1);
    EXPECT_EQ(callbacks::got[0].second.conn, conn);
    EXPECT_TRUE(vv.port_in_use(port));
    // Login type 5 uses the second family.
    const auto calls = kit->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "add_port2 80 " + std::to_string(port)), calls.end());
    EXPECT_EQ(vv.StopGetIPAndPort(conn), 1);
    // The stop returns before the mapping is taken down, so the port may be looked up only when
    // the agents are done.
    ASSERT_TRUE(wait_agents_done(vv, 20s));
    EXPECT_FALSE(vv.port_in_use(port));
    EXPECT_EQ(vv.StopGetIPAndPort(conn), 1);  // no entry: only the log line
}

TEST_F(KitFixture, StartStoppedAtOnceMakesNoCallbackAndReturnsPorts)
{
    auto kit = std::make_shared<p2p_kits::scripted_vv>();
    kit->port_status_last = 0;  // the mapping stays in progress
    p2p_kits::install_vv(kit);
    CVVSeeP2PTunnel vv(7);
    auto q = request("VV12345", 80, 7);
    const int64_t conn = vv.StartGetIPAndPortV1(&q);
    ASSERT_NE(conn, 0);
    EXPECT_EQ(vv.StopGetIPAndPort(conn), 1);
    // Leaves time for a wrong callback to show up; checking the count straight after the stop
    // would prove little.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(callbacks::count(), 0u);
    for (int i = 0; i < 300 && vv.ports_in_use() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The adapter is a local object and the kit is removed in TearDown, so no start or stop task
    // may still be running when the test ends.
    ASSERT_TRUE(wait_agents_done(vv, 20s));
    EXPECT_EQ(vv.ports_in_use(), 0u);
    EXPECT_EQ(vv.mapping_count(), 0u);
}

TEST_F(KitFixture, VvWithoutDevicePortAsksTheDeviceOverPortFiftyThousand)
{
    auto kit = std::make_shared<p2p_kits::scripted_vv>();
    kit->query_ex_result = 1;
    kit->query_ex_port = 8080;
    p2p_kits::install_vv(kit);
    CVVSeeP2PTunnel vv(5);
    auto q = request("VV12345", 0, 0);
    ASSERT_NE(vv.StartGetIPAndPortV1(&q), 0);
    ASSERT_TRUE(callbacks::wait(1, 5s));
    const auto calls = kit->calls();
    // The request names no device port, so 8080 can only come from the scripted query. Login type
    // 0 selects the first family, hence "add_port1", although the adapter itself was built with 5.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "add_port1 8080 " + std::to_string(callbacks::got[0].first)),
              calls.end());
}

TEST_F(KitFixture, TutkFailedTemporaryMappingMapsFiftyThousandItself)
{
    auto kit = std::make_shared<p2p_kits::scripted_tutk>();
    kit->temp_mapping_result = -1;
    p2p_kits::install_tutk(kit);
    CTutkP2PTunnel tutk;
    ASSERT_TRUE(tutk.initialised());
    auto q = request("TK12345", 0);
    ASSERT_NE(tutk.StartGetIPAndPortV1(&q), 0);
    ASSERT_TRUE(callbacks::wait(1, 5s));
    EXPECT_NE(callbacks::got[0].first, 0);
    EXPECT_EQ(callbacks::got[0].second.proxy, 1);
    const auto calls = kit->calls();
    // Counted and not just searched for, because one "map 50000" alone would not satisfy the test:
    // exactly two are expected once the temporary mapping has failed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "map 50000"), 2);
}

TEST_F(KitFixture, TutkOnlineCheckCodes)
{
    auto kit = std::make_shared<p2p_kits::scripted_tutk>();
    p2p_kits::install_tutk(kit);
    CTutkP2PTunnel tutk;
    JTP2POnlineParam p{};
    std::strcpy(p.id, "TK12345");
    JTP2POnlineInfo i{};
    kit->online_result = -18;
    EXPECT_EQ(tutk.CheckP2POnline(&p, &i), -1);
    EXPECT_EQ(i.state, -4);
    kit->online_result = 0;
    kit->online_answer = 1;
    // The return value says whether the check itself worked and the state says what it found: here
    // 0 together with -15, while the failed check above gave -1 together with -4.
    EXPECT_EQ(tutk.CheckP2POnline(&p, &i), 0);
    EXPECT_EQ(i.state, -15);
}

TEST_F(KitFixture, VvOnlineCheckFamilyByKind)
{
    auto kit = std::make_shared<p2p_kits::scripted_vv>();
    kit->query_result = 0;
    p2p_kits::install_vv(kit);
    CVVSeeP2PTunnel vv(5);
    JTP2POnlineParam p{};
    std::strcpy(p.id, "VV1");
    p.kind = 5;
    JTP2POnlineInfo i{};
    EXPECT_EQ(vv.CheckP2POnline(&p, &i), 0);
    EXPECT_EQ(i.state, -15);
    p.kind = 7;
    kit->query_result = 1;
    EXPECT_EQ(vv.CheckP2POnline(&p, &i), 0);
    EXPECT_EQ(i.state, 0);
    const auto calls = kit->calls();
    // Looks at the end of the log, so calls the adapter made earlier do not matter. Kind 5 asked
    // through the second family and kind 7 through the first, on one and the same adapter.
    EXPECT_EQ(calls[calls.size() - 2], "query2 VV1");
    EXPECT_EQ(calls.back(), "query1 VV1");
}

TEST(TunnelKinds, EnginelessKindsAndSdkEntries)
{
    EXPECT_EQ(CTavikP2PTunnel::instance().StartGetIPAndPortV1(nullptr), 0);
    START_THREAD_INFO q = request("X1234");
    EXPECT_EQ(CShangYunP2PTunnel_V2::instance().StartGetIPAndPortV1(&q), 0);
    EXPECT_EQ(tunnel_by_type("K23"), nullptr);
    EXPECT_EQ(JTNetInitP2P(3), -1);
    EXPECT_EQ(JTNetCheckP2POnlineStatus(nullptr, nullptr), -1);
    JTP2POnlineParam p{};
    JTP2POnlineInfo i{};
    p.kind = 9;
    EXPECT_EQ(JTNetCheckP2POnlineStatus(&p, &i), -1);
}

TEST(TunnelSettings, KitServersAndAccountComeFromTheIniFile)
{
    // A writable array, because mkstemp replaces the six X in place with the name it picked.
    char path[] = "/tmp/jt_kits_iniXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[JTNetP2PKits]\nvv_server_a = a.example\nvv_port = 9000\ntutk_account = acct0001\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    auto& kits = p2p_kits::kit_settings::instance();
    // A copy, whereas kits is a reference to the process-wide settings. The checks after the file
    // is applied are EXPECT and not ASSERT, so a failed one still reaches the line that puts the
    // saved values back.
    const auto saved = kits;
    (void)apply_ini_config(path);
    EXPECT_EQ(kits.vv_server_a, "a.example");
    EXPECT_EQ(kits.vv_port, 9000);
    EXPECT_EQ(kits.tutk_account, "acct0001");
    EXPECT_EQ(kits.vv_server_b, saved.vv_server_b);  // absent keys keep the built-in values
    kits = saved;
    std::remove(path);
}
