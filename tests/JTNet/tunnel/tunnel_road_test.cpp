// The P2P road end to end on loopback: the P2P library's adapter maps a local port through a v1
// session whose router link says "online" and whose relay path is a scripted loopback path to
// devsim's web API. curl reaches the web API through the mapped port, and a device SDK login with
// "p2p type" "jt" logs in through it.
#include "http_login_bed.h"

#include "CWZP2PTunnel.h"
#include "v1/common/local_tcp.h"
#include "v1/common/router_link.h"
#include "v1/common/session_p2p.h"
#include "v1/loopback_path.h"

#include <cstdio>

namespace {

using namespace wz_p2p_v1;

// The router answers every subscription with "online".
struct online_link : router_link {
    int subscribe(const std::string&, uint32_t, std::weak_ptr<session_p2p> sess) override
    {
        if (auto s = sess.lock())
            s->handle_id_online_status(0);
        return 0;
    }
    int unsubscribe(const std::string&, uint32_t) override { return 0; }
    void add_complex_stun(uint32_t, std::shared_ptr<session_p2p>) override {}
    void regions(const std::string&, std::string&, std::string&) override {}
};

std::mutex g_mu;
std::vector<uint16_t> g_ports;
void on_result(uint16_t port, wznet::P2P_RESULT*)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_ports.push_back(port);
}

std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

class TunnelRoad : public httpbed::HttpLogin {
protected:
    void SetUp() override
    {
        dev = host.web(WebApiConfig{});
        ASSERT_TRUE(dev);
        const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), dev->port());
        router_link::install(std::make_shared<online_link>());
        path_factory::install(
            [target](io_context& c, const std::string& did, std::weak_ptr<client_base> owner, uint32_t id,
                     const std::string& protocol) {
                return std::make_shared<p2p_test::loopback_turn>(c, did, owner, id, protocol, target);
            },
            nullptr);  // no punching engine: the relay carries everything
        ASSERT_TRUE(wznet::CWZP2PTunnel::instance().InitP2PTunnel(nullptr));
    }
    void TearDown() override
    {
        path_factory::install(nullptr, nullptr);
        router_link::install(nullptr);
    }
    std::shared_ptr<WebApiDevice> dev;
};

TEST_F(TunnelRoad, CurlThroughTheMappedPortReachesTheWebApi)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_ports.clear();
    }
    auto& adapter = wznet::CWZP2PTunnel::instance();
    wznet::START_THREAD_INFO q;
    std::strcpy(q.did, "AB1234567");
    q.device_port = 80;
    q.protocol = 2;
    q.result_cb = on_result;
    const int64_t conn = adapter.StartGetIPAndPortV1(&q);
    ASSERT_NE(conn, 0);
    uint16_t port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (!g_ports.empty())
                port = g_ports[0];
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port, 0);
    EXPECT_TRUE(adapter.port_in_use(port));
    const std::string body =
        run("curl -s -m 10 http://127.0.0.1:" + std::to_string(port) + "/API/Login/Range 2>/dev/null");
    EXPECT_NE(body.find("default_username"), std::string::npos) << body;
    EXPECT_EQ(dev->count("/API/Login/Range"), 1);
    EXPECT_EQ(adapter.StopGetIPAndPort(conn), 1);
    EXPECT_FALSE(adapter.port_in_use(port));
    // The listener is gone with the mapping.
    EXPECT_EQ(run("curl -s -m 3 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/"),
              "000");
}

TEST_F(TunnelRoad, DeviceSdkLoginOverTheP2PRoad)
{
    JTNetConnectionParamV1 p;
    std::memset(&p, 0, sizeof p);
    p.ip_or_id = "AB1234567";
    p.port = 80;
    p.user = "admin";
    p.password = "123456";
    p.user_data = &obs;
    p.login_type = 24;  // "p2p type" "jt"
    p.protocol = 2;
    p.has_real_protocol = 1;
    p.status_callback_ex = &httpbed::Observer::status;
    p.http_callback = &httpbed::Observer::http;
    p.message_callback = &httpbed::Observer::message;
    void* h = JTNetConnectionStartV1(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(obs.wait_for("h151", 1, 30s)) << ::testing::PrintToString(obs.all());
    EXPECT_GE(dev->logins(), 1);
    stop(h);
}

}  // namespace
