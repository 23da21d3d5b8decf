// Simulated devices on loopback, run on a thread of their own like devices on the network; for
// tests that link devsim_core. `add` makes a media-session device; `add_as` any device kind
// whose constructor takes (io_context, config) and that has start(host, port) and stop().
#pragma once

#include "MediaSessionDevice.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

class MediaSessionHost {
public:
    MediaSessionHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~MediaSessionHost()
    {
        for (auto& stop : stops_)
            stop();
        // Some stops are posted: let them run before the context stops.
        auto drained = std::make_shared<std::promise<void>>();
        auto ran = drained->get_future();
        boost::asio::post(io_, [drained] { drained->set_value(); });
        (void)ran.wait_for(std::chrono::seconds(10));  // the posted closes, with a bound of its own
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    MediaSessionHost(const MediaSessionHost&) = delete;
    MediaSessionHost& operator=(const MediaSessionHost&) = delete;

    // A device listening on a free loopback port; null when it cannot listen.
    std::shared_ptr<MediaSessionDevice> add(MediaSessionConfig cfg) { return add_as<MediaSessionDevice>(cfg); }

    // A device of any kind on `port` (0: a free one); null when it cannot listen.
    template <typename Device, typename Config>
    std::shared_ptr<Device> add_as(Config cfg, uint16_t port = 0)
    {
        auto d = std::make_shared<Device>(io_, std::move(cfg));
        if (!d->start("127.0.0.1", port))
            return nullptr;
        stops_.push_back([d] { d->stop(); });
        return d;
    }

    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::function<void()>> stops_;
};

}  // namespace devsim
