// The device side of two-way talk on a MediaSessionDevice (frames in envelopes): answers the talk
// request (or says it is busy), keeps the caller's audio frames and heartbeats, and sends its own
// frames back unless the talk is half duplex.
#pragma once

#include "MediaSessionDevice.h"

#include <condition_variable>
#include <mutex>

namespace devsim {

struct TalkDeviceConfig {
    uint16_t ack = 0;                       // 20: busy
    std::vector<std::vector<uint8_t>> replies;  // frames sent back once the talk is open
};

class TalkDevice : public std::enable_shared_from_this<TalkDevice> {
public:
    explicit TalkDevice(TalkDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    std::vector<std::vector<uint8_t>> frames() const;
    std::vector<uint16_t> requests() const;
    int heartbeats() const;
    bool wait_frames(size_t n, int ms) const;

private:
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    TalkDeviceConfig cfg_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint16_t> requests_;
    int heartbeats_ = 0;
};

}  // namespace devsim
