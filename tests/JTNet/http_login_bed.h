// Fixture of the HTTP API tests: devsim's web API and media devices on a thread of their own, and
// an observer of everything the user's callbacks see.
#pragma once

#include "JTNet.h"

#include "conn_http_or_https.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "login_record.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/PortShare.h"
#include "protocols/WebApiDevice.h"
#include "session_simple.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using devsim::WebApiConfig;
using devsim::WebApiDevice;

namespace httpbed {

constexpr int kTickMs = 200;

// Devices run on a thread of their own, like devices on the network.
class DeviceHost {
public:
    DeviceHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~DeviceHost()
    {
        for (auto& d : web_)
            d->stop();
        for (auto& d : media_)
            d->stop();
        // The closes are posted: let them run before the context stops.
        auto drained = std::make_shared<std::promise<void>>();
        auto ran = drained->get_future();
        boost::asio::post(io_, [drained] { drained->set_value(); });
        (void)ran.wait_for(std::chrono::seconds(10));  // the posted closes, with a bound of its own
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::shared_ptr<WebApiDevice> web(WebApiConfig cfg)
    {
        if (cfg.https) {
            cfg.cert_file = cfg.cert_file.empty() ? httptest::certs().device_cert : cfg.cert_file;
            cfg.key_file = cfg.key_file.empty() ? httptest::certs().device_key : cfg.key_file;
        }
        auto d = std::make_shared<WebApiDevice>(io_, cfg);
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        web_.push_back(d);
        return d;
    }
    std::shared_ptr<devsim::MediaSessionDevice> media()
    {
        auto d = std::make_shared<devsim::MediaSessionDevice>(io_, devsim::MediaSessionConfig{});
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        media_.push_back(d);
        return d;
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<WebApiDevice>> web_;
    std::vector<std::shared_ptr<devsim::MediaSessionDevice>> media_;
};

// Everything the user's callbacks saw, in one order: "s<code>" for a status, "h<code>" for the
// end of an HTTP API login.
struct Observer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::string> http_info, http_channels;
    std::vector<int> events;        // sequence numbers of the polled events, in arrival order
    std::vector<std::string> event_names;
    bool stopped = false;
    int after_stop = 0;

    void add(std::string what)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopped)
            ++after_stop;
        seen.push_back(std::move(what));
        cv.notify_all();
    }
    static void status(uint32_t code, void*, void* user) { static_cast<Observer*>(user)->add("s" + std::to_string(code)); }
    static void http(uint32_t code, const char* info, const char* channels, void* user)
    {
        auto* o = static_cast<Observer*>(user);
        {
            std::lock_guard<std::mutex> lock(o->mu);
            o->http_info.emplace_back(info ? info : "");
            o->http_channels.emplace_back(channels ? channels : "");
        }
        o->add("h" + std::to_string(code));
    }
    static void message(uint16_t type, void* data, uint32_t length, void* user)
    {
        auto* o = static_cast<Observer*>(user);
        if (type != 65502 && type != 65503)
            return;
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        const char* p = static_cast<const char*>(data);
        try {
            if (!r->parse(p, p + length, &v, &errs))
                return;
        } catch (const std::exception&) {
            return;  // nested beyond the reader's limit
        }
        std::lock_guard<std::mutex> lock(o->mu);
        for (const auto& e : v["data"]["alarm_list"]) {
            o->events.push_back(e["seq"].asInt());
            o->event_names.push_back(e["name"].asString());
        }
        o->cv.notify_all();
    }
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    bool wait_for(const std::string& what, int times = 1, std::chrono::milliseconds limit = 20s)
    {
        return wait([&] { return std::count(seen.begin(), seen.end(), what) >= times; }, limit);
    }
    int count(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<int>(std::count(seen.begin(), seen.end(), what));
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mu);
        return seen;
    }
};

// What a worker handed to its caller: its status codes, and how many callbacks came after the
// test said it stopped the worker. `Derived` adds what its worker's other callbacks bring.
template <typename Derived>
struct WorkerSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int32_t> codes;
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};

    // Under `mu`, after a callback's record.
    void note()
    {
        if (stopped)
            ++after_stop;
        cv.notify_all();
    }
    static void status(int32_t code, void* user)
    {
        auto* s = static_cast<Derived*>(user);
        std::lock_guard<std::mutex> lock(s->mu);
        s->codes.push_back(code);
        s->note();
    }
    template <typename Pred>
    bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pred(static_cast<Derived&>(*this)); });
    }
};

// Waits for a condition on a device (its counters change on its own thread).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class HttpLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wznet::set_conn_tick_ms(kTickMs);
        wznet::set_http_conn_timing_ms(3000, 4000, 100);
        wznet::set_simple_session_timing_ms(3000, 3000);
        ASSERT_TRUE(httptest::certs().ok);
        pins_ = new httptest::TempDir();
        wznet::tls_pin_store::instance().set_path(pins_->file("pins"));
    }
    static void TearDownTestSuite()
    {
        wznet::set_conn_tick_ms(1000);
        wznet::set_http_conn_timing_ms(0, 0, 0);
        wznet::set_simple_session_timing_ms(0, 0);
        delete pins_;
    }

    // protocol: 2 HTTP, 4 HTTPS, 7 probed.
    void* login(uint16_t port, uint8_t protocol, const char* password = "123456", bool reconnect = false,
                bool version_check = false)
    {
        JTNetConnectionParamV1 p;
        std::memset(&p, 0, sizeof p);
        p.ip_or_id = "127.0.0.1";
        p.port = port;
        p.user = "admin";
        p.password = password;
        p.user_data = &obs;
        p.auto_reconnect = reconnect ? 1 : 0;
        p.protocol = protocol;
        p.has_real_protocol = protocol == 7 ? 0 : 1;
        p.enable_http_api_version_check = version_check ? 1 : 0;
        p.status_callback_ex = &Observer::status;
        p.http_callback = &Observer::http;
        p.message_callback = &Observer::message;
        return JTNetConnectionStartV1(&p);
    }
    void stop(void*& h)
    {
        JTNetConnectionStop(&h);
        std::lock_guard<std::mutex> lock(obs.mu);
        obs.stopped = true;
    }
    void fresh()
    {
        std::lock_guard<std::mutex> lock(obs.mu);
        obs.seen.clear();
        obs.events.clear();
        obs.event_names.clear();
        obs.stopped = false;
        obs.after_stop = 0;
    }
    void expect_silent_after_stop()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTickMs));
        std::lock_guard<std::mutex> lock(obs.mu);
        EXPECT_EQ(obs.after_stop, 0);
    }

    // A web API that hands out the stream key `id`/`key_hex`, with the media side `media` behind
    // its one port (devices serve both on one port), and a login over HTTP to that port: the
    // connection, or null (with the failure reported) when a step fails.
    template <typename Media>
    void* login_shared(const std::string& id, const char* key_hex, const std::shared_ptr<Media>& media)
    {
        shared_web = host.web({});
        EXPECT_TRUE(shared_web);
        if (!shared_web)
            return nullptr;
        shared_web->set_answer("/API/Web/Get_Private_Key", 200,
                               R"({"id_keys":[{"id":")" + id + R"(","key":")" + key_hex + "\"}]}");
        shared_port = std::make_shared<devsim::PortShare>(
            host.io(), shared_web->port(), [media](boost::asio::ip::tcp::socket s) { media->adopt(std::move(s)); });
        EXPECT_TRUE(shared_port->start("127.0.0.1", 0));
        void* h = login(shared_port->port(), 2);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(h && obs.wait_for("h151"));
        return h;
    }

    // Stops the login `h`, the shared port and the media side `media` that a test set up.
    template <typename Media>
    void stop_shared(void*& h, const std::shared_ptr<Media>& media)
    {
        if (h)
            stop(h);
        if (shared_port)
            shared_port->stop();
        if (media)
            media->stop();
    }

    static inline httptest::TempDir* pins_ = nullptr;
    DeviceHost host;
    Observer obs;
    std::shared_ptr<WebApiDevice> shared_web;
    std::shared_ptr<devsim::PortShare> shared_port;
};

}  // namespace httpbed
