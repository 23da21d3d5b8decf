// Media-session devices on loopback, run on a thread of their own like devices on the network;
// for tests that link devsim_core.
#pragma once

#include "MediaSessionDevice.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace devsim {

class MediaSessionHost {
public:
    MediaSessionHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~MediaSessionHost()
    {
        for (auto& d : devices_)
            d->stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    MediaSessionHost(const MediaSessionHost&) = delete;
    MediaSessionHost& operator=(const MediaSessionHost&) = delete;

    // A device listening on a free loopback port; null when it cannot listen.
    std::shared_ptr<MediaSessionDevice> add(MediaSessionConfig cfg)
    {
        auto d = std::make_shared<MediaSessionDevice>(io_, cfg);
        if (!d->start("127.0.0.1", 0))
            return nullptr;
        devices_.push_back(d);
        return d;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<MediaSessionDevice>> devices_;
};

}  // namespace devsim
