/*
 * Plays the device end of a talk session: it records incoming frames, heartbeats and requests, and
 * answers requests as configured. attach() routes all these messages to on_message(), which fills
 * the records under mu_. The accessors copy them under the same lock, so another thread can read
 * while the device runs, and wait_frames() sleeps until arriving frames signal cv_.
 */
#include "TalkDevice.h"

#include <le_bytes.h>

namespace devsim {

using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainFrame;
using wznet::kMainTalk;
using wznet::kMainTalkAnalog;
using wznet::kMainTalkFullDuplex;
using wznet::kMainTalkHeartbeat;
using wznet::kMainTalkNew;

void TalkDevice::attach(MediaSessionDevice& dev)
{
    auto self = shared_from_this();
    for (uint16_t main : {kMainFrame, kMainTalkHeartbeat, kMainTalk, kMainTalkNew, kMainTalkFullDuplex, kMainTalkAnalog})
        dev.set_handler(main, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                     size_t n) { return self->on_message(link, h, b, n); });
}

std::vector<std::vector<uint8_t>> TalkDevice::frames() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

std::vector<uint16_t> TalkDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

int TalkDevice::heartbeats() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return heartbeats_;
}

bool TalkDevice::wait_frames(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // n is a total: frames that arrived before the call count too, and a timeout returns false.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
}

bool TalkDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (h.main == kMainFrame) {
        frames_.emplace_back(b, b + n);
        cv_.notify_all();
        return true;
    }
    if (h.main == kMainTalkHeartbeat) {
        ++heartbeats_;
        return true;
    }
    // Recorded before the answer, so refused requests are listed as well.
    requests_.push_back(h.main);
    if (!link->send_msg(h, cfg_.ack, {}))
        return false;
    // Only an accepted request gets frames, sent after the answer. kMainTalkNew gets a heartbeat
    // of 40 zero bytes instead of the configured replies.
    if (cfg_.ack == kAckOk && h.main != kMainTalkNew)
        for (const auto& f : cfg_.replies)
            link->send_frame_v1(f, true, kMainFrame);
    if (cfg_.ack == kAckOk && h.main == kMainTalkNew) {
        std::vector<uint8_t> beat(40, 0);
        link->send_frame_v1(beat, false, kMainTalkHeartbeat);
    }
    return true;
}

}  // namespace devsim
