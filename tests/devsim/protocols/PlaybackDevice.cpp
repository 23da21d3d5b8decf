/*
 * Plays recordings to a client that opens playback at a given time and then steers the flow with
 * resume and pause. An open request picks the matching recording, queues its frames from a group
 * start on and, unless configured to end at once, hangs the queue on the link as its state; no
 * frame leaves before the first resume. From then on pump sends small batches, each started by the
 * draining of the one before, until a pause, a configured drop or the end marker. The mutex guards
 * the counters and recorded bodies, not the queue.
 */
#include "PlaybackDevice.h"

#include "PictureDevice.h"

#include <JTFrameHead.h>
#include <le_bytes.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <ctime>

namespace devsim {

using wznet::load_le16;
using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainPlaybackControl;
using wznet::kMainPlaybackData;
using wznet::kMainPlaybackOpen;
using wznet::kSubPlaybackPause;
using wznet::kSubPlaybackResume;

// While pumping is set a drain callback is pending; ended means the end marker or the drop was
// reached, and a negative drop_at plans no drop.
struct PlaybackDevice::Stream {
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    bool flowing = false, pumping = false, ended = false;
    int64_t drop_at = -1;
};


void PlaybackDevice::attach(MediaSessionDevice& dev)
{
    auto self = shared_from_this();
    io_ = &dev.io();
    for (uint16_t main : {kMainPlaybackOpen, kMainPlaybackData, kMainPlaybackControl})
        dev.set_handler(main, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                     size_t n) { return self->on_message(link, h, b, n); });
}

int PlaybackDevice::opens() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
}
int PlaybackDevice::pauses() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
}
int PlaybackDevice::resumes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return resumes_;
}
std::vector<std::vector<uint8_t>> PlaybackDevice::open_bodies() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return open_bodies_;
}

bool PlaybackDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n)
{
    if (h.main == kMainPlaybackOpen) {
        if (n != 84)
            return false;
        int opened;
        {
            std::lock_guard<std::mutex> lock(mu_);
            opened = opens_++;
            open_bodies_.emplace_back(b, b + n);
        }
        if (cfg_.refuse_ack)
            return link->send_msg(h, cfg_.refuse_ack, {});
        auto s = std::make_shared<Stream>();
        const uint64_t begin = DownloadDevice::seconds_of(b + 12);
        for (size_t k = 0; k < cfg_.catalogue.size(); ++k) {
            const Recording& r = cfg_.catalogue[k];
            // The length is rounded up to whole seconds at 25 frames each, so 251 frames cover 11
            // seconds. If no recording matches, the open is still accepted and the first resume
            // brings just the end marker.
            if (begin < r.begin_s || begin >= r.begin_s + (r.frames + 24) / 25)
                continue;
            uint32_t from = 0;
            // Finds the last group start not later than the requested second. With a gop of 50 it
            // tests 0, 50, 100; if 50 is the last that fits, frames numbered 51 and up are queued.
            // A gop of 0 would never advance.
            for (uint32_t i = 0; i < r.frames; i += r.gop)
                if (DownloadDevice::frame_time(r, i) <= begin * 1000000ull)
                    from = i;
            for (auto& f : DownloadDevice::frames_of(r, k))
                if (wznet::jt_frame_no(f.data()) > from)
                    s->frames.push_back(std::move(f));
            break;
        }
        if (opened == 0)
            s->drop_at = cfg_.drop_after_frames;
        if (!link->send_msg(h, kAckOk, {}))
            return false;
        if (!cfg_.end_at_once) {
            link->state = s;
            return true;
        }
        if (opened != cfg_.lasting_open) {
            link->on_drained([link] { link->close(); });
            return true;
        }
        // The callback owns the timer, which would otherwise be destroyed and cancelled on return;
        // the link is held weakly, so waiting does not keep it alive.
        auto timer = std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(cfg_.lasting_ms));
        std::weak_ptr<MediaLink> weak = link;
        timer->async_wait([weak, timer](const boost::system::error_code&) {
            if (auto l = weak.lock())
                l->close();
        });
        return true;
    }
    if (!link->state)
        return true;
    auto s = std::static_pointer_cast<Stream>(link->state);
    if (h.main == kMainPlaybackData && h.sub == kSubPlaybackResume) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++resumes_;
        }
        s->flowing = true;
        // With a callback still pending, another pump would start a second chain of batches; the
        // pending one sees flowing and carries on.
        if (!s->pumping)
            pump(link);
    } else if (h.main == kMainPlaybackData && h.sub == kSubPlaybackPause) {
        std::lock_guard<std::mutex> lock(mu_);
        ++pauses_;
        s->flowing = false;
    }
    return true;
}

// Sends a few frames at a time while the client wants data, then waits for them to leave.
void PlaybackDevice::pump(const std::shared_ptr<MediaLink>& link)
{
    auto s = std::static_pointer_cast<Stream>(link->state);
    s->pumping = false;
    if (!s->flowing || s->ended)
        return;
    const bool v1 = link->protection() == 4;
    // Twenty frames leave in rounds of 8, 8 and 4, the end marker going out with the last.
    for (int k = 0; k < 8 && s->pos < s->frames.size(); ++k, ++s->pos) {
        // A drop_at of 3 sends frames 0 to 2, then closes without an end marker.
        if (s->drop_at >= 0 && int64_t(s->pos) == s->drop_at) {
            s->ended = true;
            link->on_drained([link] { link->close(); });
            return;
        }
        const auto& f = s->frames[s->pos];
        if (v1)
            link->send_frame_v1(f, true, 0);
        else
            link->send_raw(PictureDevice::packs_of(f, wznet::jt_frame_no(f.data())));
    }
    if (s->pos == s->frames.size()) {
        s->ended = true;
        if (v1)
            link->send_frame_v1(PictureDevice::frame_of('I', 0, 0, 0, {}), false, 4);
        else
            link->send_raw(PictureDevice::pack(4, {}));
        return;
    }
    s->pumping = true;
    std::weak_ptr<MediaLink> weak = link;
    auto self = shared_from_this();
    link->on_drained([self, weak] {
        if (auto l = weak.lock())
            self->pump(l);
    });
}

}  // namespace devsim
