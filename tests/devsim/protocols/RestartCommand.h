// The device side of the remote reboot (command 303) on a MediaSessionDevice: the command is
// answered, then the device goes silent (listener closed, every connection dropped) and listens
// again on the same address and port after the configured time.
#pragma once

#include "MediaSessionDevice.h"

#include <mutex>
#include <string>

namespace devsim {

class RestartCommand : public std::enable_shared_from_this<RestartCommand> {
public:
    explicit RestartCommand(int restart_ms = 300) : restart_ms_(restart_ms) {}
    // Serves 303 on `dev`, which listens on `host`.
    void attach(MediaSessionDevice& dev, std::string host);
    int commands() const;   // reboot commands received
    int restarts() const;   // restarts completed (the device listens again)

private:
    // The answer has gone out and the device has settled: listener closed, connections dropped.
    void go_down(MediaSessionDevice& dev, uint16_t port);

    int restart_ms_;
    std::string host_;
    mutable std::mutex mu_;
    int commands_ = 0, restarts_ = 0;
};

}  // namespace devsim
