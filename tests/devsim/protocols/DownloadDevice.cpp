#include "DownloadDevice.h"

#include "PictureDevice.h"

#include <JTFrameHead.h>
#include <le_bytes.h>

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <tuple>

#include <cstring>
#include <ctime>
#include <algorithm>
#include <random>

namespace devsim {

using wznet::load_le16;
using wznet::load_le32;
using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainDownload;

uint64_t DownloadDevice::seconds_of(const uint8_t* t)
{
    std::tm tm{};
    tm.tm_year = load_le16(t) - 1900;
    tm.tm_mon = t[2] - 1;
    tm.tm_mday = t[3];
    tm.tm_hour = t[4];
    tm.tm_min = t[5];
    tm.tm_sec = t[6];
    return static_cast<uint64_t>(timegm(&tm));
}

void DownloadDevice::attach(MediaSessionDevice& dev)
{
    auto self = shared_from_this();
    io_ = &dev.io();
    dev.set_handler(kMainDownload, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                size_t n) { return self->on_message(link, h, b, n); });
}

std::vector<DownloadRequest> DownloadDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

namespace {

std::vector<std::vector<uint8_t>> build_frames(const Recording& r, size_t index)
{
    std::vector<std::vector<uint8_t>> out;
    std::mt19937_64 rng(index * 7919 + r.begin_s);
    auto fill = [&](std::vector<uint8_t>& v) {
        for (size_t at = 0; at < v.size(); at += 8) {
            const uint64_t x = rng();
            std::memcpy(v.data() + at, &x, std::min<size_t>(8, v.size() - at));
        }
    };
    for (uint32_t i = 0; i < r.frames; ++i) {
        std::vector<uint8_t> payload(r.size + (i % r.gop == 0 ? r.size : 0));
        fill(payload);
        out.push_back(PictureDevice::frame_of(i % r.gop == 0 ? 'I' : 'P', 2, i + 1, DownloadDevice::frame_time(r, i), payload));
        if (r.audio) {
            std::vector<uint8_t> a(320);
            fill(a);
            out.push_back(PictureDevice::frame_of('A', 1, i + 1, DownloadDevice::frame_time(r, i) + r.audio_after_us, a));
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<const std::vector<std::vector<uint8_t>>> DownloadDevice::shared_frames(const Recording& r, size_t index)
{
    if (r.media)
        return r.media;
    // The frames are a pure function of the recording: built once, so that a device answering
    // a request (and a benchmark timing it) does not generate them again.
    using key_type = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, size_t>;
    static std::mutex mu;
    static std::map<key_type, std::shared_ptr<const std::vector<std::vector<uint8_t>>>> cache;
    const key_type key{r.begin_s, r.frames, r.gop, r.size, r.audio, r.audio_after_us, index};
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = cache[key];
    if (!slot) {
        if (cache.size() > 16)
            cache = {{key, nullptr}};
        auto built = std::make_shared<const std::vector<std::vector<uint8_t>>>(build_frames(r, index));
        cache[key] = built;
        return built;
    }
    return slot;
}

std::vector<std::vector<uint8_t>> DownloadDevice::frames_of(const Recording& r, size_t index)
{
    return *shared_frames(r, index);
}

bool DownloadDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                size_t n)
{
    if (n < 24 || load_le32(b) != 24)
        return false;
    DownloadRequest req{h.reserved == 1, b[13], load_le32(b + 8), load_le32(b + 20), {}};
    for (size_t at = 24; at + 56 <= n;) {
        const size_t len = load_le32(b + at) == 76 ? 76 : 56;
        if (at + len > n)
            return false;
        req.records.emplace_back(b + at, b + at + len);
        at += len;
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(mu_);
        first = requests_.empty();
        requests_.push_back(req);
    }
    if (cfg_.refuse_ack)
        return link->send_msg(h, cfg_.refuse_ack, {});
    if (!link->send_msg(h, kAckOk, {}))
        return false;
    int64_t sent = 0;
    // What to send, by reference: the wire bytes of each frame are made as the link drains, so
    // the device starts at once and holds a few frames at a time, not the whole answer.
    auto plan = std::make_shared<std::vector<Item>>();
    for (const auto& rec : req.records) {
        const uint64_t begin = seconds_of(rec.data() + 4), end = seconds_of(rec.data() + 12);
        for (size_t k = 0; k < cfg_.catalogue.size(); ++k) {
            const Recording& r = cfg_.catalogue[k];
            const uint64_t r_end = r.begin_s + (r.frames + 24) / 25;
            if (r_end <= begin || r.begin_s > end)
                continue;
            // From the key frame at or before the requested begin.
            uint32_t from = 0;
            for (uint32_t i = 0; i < r.frames; i += r.gop)
                if (frame_time(r, i) <= begin * 1000000ull)
                    from = i;
            const auto frames = shared_frames(r, k);
            for (size_t i = 0; i < frames->size(); ++i) {
                if (wznet::jt_frame_no((*frames)[i].data()) <= from)
                    continue;
                if (first && cfg_.drop_after_frames >= 0 && sent == cfg_.drop_after_frames) {
                    plan->push_back(Item{nullptr, 0, true});
                    pump(link, plan, 0);
                    return true;
                }
                ++sent;
                plan->push_back(Item{frames, i, false});
            }
            plan->push_back(Item{nullptr, 0, false});  // end of the record file
        }
    }
    pump(link, plan, 0);
    return true;
}

void DownloadDevice::pump(std::shared_ptr<MediaLink> link, std::shared_ptr<std::vector<Item>> plan, size_t at)
{
    // Frames are made a batch at a time and the next batch is made while the last one is still
    // being written, so the socket never waits for the device to seal frames.
    const bool v1 = link->protection() == 4;
    if (v1 && cfg_.pace_ms <= 0)
        return pump_sealed(std::move(link), std::move(plan), at);
    for (size_t queued = 0; at < plan->size(); ++at) {
        const Item& item = (*plan)[at];
        if (item.close) {
            link->on_drained([link] { link->close(); });
            return;
        }
        if (item.frames) {
            const auto& f = (*item.frames)[item.index];
            if (v1)
                link->send_frame_v1(f, true, 0);
            else
                link->send_raw(PictureDevice::packs_of(f, wznet::jt_frame_no(f.data())));
        } else if (v1) {
            link->send_frame_v1(PictureDevice::frame_of('I', 0, 0, 0, {}), false, 3);
        } else {
            link->send_raw(PictureDevice::pack(3, {}));
        }
        auto self = shared_from_this();
        std::weak_ptr<MediaLink> weak = link;
        if (cfg_.pace_ms > 0) {
            auto timer = std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(cfg_.pace_ms));
            timer->async_wait([self, weak, plan, at, timer](const boost::system::error_code&) {
                if (auto l = weak.lock())
                    self->pump(l, plan, at + 1);
            });
            return;
        }
        if (++queued == kPumpBatch) {
            link->on_queue_below(kPumpBatch, [self, weak, plan, at] {
                if (auto l = weak.lock())
                    self->pump(l, plan, at + 1);
            });
            return;
        }
    }
}

void DownloadDevice::pump_sealed(std::shared_ptr<MediaLink> link, std::shared_ptr<std::vector<Item>> plan, size_t at)
{
    // The I/O thread only numbers the envelopes and writes them; the sealing threads do the rest.
    // Several batches are sealed ahead of the socket, so a late sealing thread seldom leaves the
    // socket without something to write.
    static const auto end_mark = std::make_shared<const std::vector<uint8_t>>(PictureDevice::frame_of('I', 0, 0, 0, {}));
    std::vector<MediaLink::BatchFrame> batch;
    for (; at < plan->size() && batch.size() < kPumpBatch && !(*plan)[at].close; ++at) {
        const Item& item = (*plan)[at];
        if (item.frames)
            batch.push_back({{item.frames, &(*item.frames)[item.index]}, true, 0});
        else
            batch.push_back({end_mark, false, 3});
    }
    if (batch.empty()) {
        if (at < plan->size())
            link->on_drained([link] { link->close(); });
        return;
    }
    if (!link->send_frames_v1(std::move(batch), nullptr)) {
        link->close();  // the client would otherwise wait for frames that never come
        return;
    }
    std::weak_ptr<MediaLink> weak = link;
    link->on_queue_below(kSealAhead - kPumpBatch, [self = shared_from_this(), weak, plan, at] {
        if (auto l = weak.lock())
            self->pump_sealed(l, plan, at);
    });
}

}  // namespace devsim
