/*
 * Plays a remote reboot on a media session device: answer the command, go offline, then listen
 * again. Control passes along a chain of callbacks: the command handler, the drained link, a 100
 * ms settle timer, go_down() and a restart timer. Each closure shares ownership of this object but
 * holds the device weakly, so a destroyed device simply ends the chain. The mutex guards the two
 * counters.
 */
#include "RestartCommand.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace devsim {

namespace {
constexpr uint16_t kMainReboot = 303;
}

void RestartCommand::attach(MediaSessionDevice& dev, std::string host)
{
    host_ = std::move(host);
    auto self = shared_from_this();
    std::weak_ptr<MediaSessionDevice> weak = dev.shared_from_this();
    dev.set_handler(kMainReboot, [self, weak](const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h,
                                              const uint8_t*, size_t) {
        auto dev = weak.lock();
        if (!dev)
            return false;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            ++self->commands_;
        }
        const bool sent = link->send_msg(h, 0, {});
        // Read while the device is up and carried along the chain, so that the restart passes the
        // same port to start().
        const uint16_t port = dev->port();
        // The answer goes out first; then the device is gone until it has restarted.
        link->on_drained([self, weak, port] {
            auto d = weak.lock();
            if (!d)
                return;
            auto settle = std::make_shared<boost::asio::steady_timer>(d->io(), std::chrono::milliseconds(100));
            // The handler captures its own timer; otherwise the last reference would go at the end
            // of this scope and cancel the wait.
            settle->async_wait([self, weak, port, settle](const boost::system::error_code&) {
                if (auto d = weak.lock())
                    self->go_down(*d, port);
            });
        });
        return sent;
    });
}

void RestartCommand::go_down(MediaSessionDevice& dev, uint16_t port)
{
    auto self = shared_from_this();
    std::weak_ptr<MediaSessionDevice> weak = dev.shared_from_this();
    dev.stop();
    auto timer = std::make_shared<boost::asio::steady_timer>(dev.io(), std::chrono::milliseconds(restart_ms_));
    timer->async_wait([self, weak, timer, port](const boost::system::error_code& ec) {
        auto d = weak.lock();
        // A cancelled timer, a destroyed device or a failed start() leaves restarts_ unchanged, so
        // commands() can exceed restarts().
        if (ec || !d || !d->start(self->host_, port))
            return;
        std::lock_guard<std::mutex> lock(self->mu_);
        ++self->restarts_;
    });
}

int RestartCommand::commands() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

int RestartCommand::restarts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return restarts_;
}

}  // namespace devsim
