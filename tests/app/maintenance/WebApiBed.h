// devsim's web-API devices on loopback, on a thread of their own, for the web client, upload
// and page tests; each device gets a session whose cookie and token a test hands the client.
// The pin store points at a file of the bed's own.
#pragma once

#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webbed {

constexpr char kCookie[] = "session=c00k1e5ecret";
constexpr char kToken[] = "csrf70ken5ecret";
constexpr char kPassword[] = "Dev1cePassw0rd";
constexpr char kTokenPath[] = "/API/Maintenance/SystemUpgrade/Token";
constexpr char kUpgradePath[] = "/API/Maintenance/SystemUpgrade/Upgrade";

class DeviceHost {
public:
    DeviceHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); })
    {
        wznet::tls_pin_store::instance().set_path(dir_.file("pins"));
    }
    ~DeviceHost()
    {
        for (auto& d : devices_)
            d->stop();
        auto drained = std::make_shared<std::promise<void>>();
        auto ran = drained->get_future();
        boost::asio::post(io_, [drained] { drained->set_value(); });
        (void)ran.wait_for(std::chrono::seconds(10));  // the posted closes, with a bound of its own
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    std::shared_ptr<devsim::WebApiDevice> start(devsim::WebApiConfig cfg = {}, bool otherKey = false)
    {
        cfg.password = cfg.password == "123456" ? kPassword : cfg.password;
        if (cfg.https) {
            const auto& c = httptest::certs();
            cfg.cert_file = otherKey ? c.other_cert : c.device_cert;
            cfg.key_file = otherKey ? c.other_key : c.device_key;
        }
        auto d = std::make_shared<devsim::WebApiDevice>(io_, cfg);
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        d->add_session(kCookie, kToken);
        devices_.push_back(d);
        return d;
    }
    const httptest::TempDir& dir() const { return dir_; }

private:
    httptest::TempDir dir_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices_;
};

inline std::string base(bool https, uint16_t port)
{
    return std::string(https ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port);
}

}  // namespace webbed
