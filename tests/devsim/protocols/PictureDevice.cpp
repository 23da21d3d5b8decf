/*
 * Answers picture requests on a media link: each message is recorded under the mutex, then refused
 * or served as the configuration says. Pictures are wrapped twice, first by frame_of into a frame
 * with its own head, then by packs_of into numbered packs. Thumbnail and stored-picture answers
 * are gathered in one buffer and closed by an end pack, while timing and capture answers use no
 * packs. The lock covers just the request list and the counter, since the configuration is not
 * changed after construction.
 */
#include "PictureDevice.h"

#include <JTFrameHead.h>
#include <le_bytes.h>

#include <algorithm>
#include <cstring>

namespace devsim {

using wznet::load_le32;
using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainCapture;
using wznet::kMainChannelThumbnails;
using wznet::kMainDevicePicture;
using wznet::kMainPlaybackThumbnails;
using wznet::kMainTiming;
using wznet::store_le16;
using wznet::store_le32;
using wznet::store_le64;

// Builds a message that fits in one pack, such as an information or end pack. The size field has
// 16 bits, so the payload must stay below 65536 bytes.
std::vector<uint8_t> PictureDevice::pack(uint8_t type, const std::vector<uint8_t>& payload)
{
    wznet::PackHead h;
    h.flags = 1;
    h.pack_type = type;
    h.pack_num = 1;
    h.pack_size = static_cast<uint16_t>(payload.size());
    std::vector<uint8_t> out(wznet::kPackHeadSize);
    h.encode(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> PictureDevice::packs_of(const std::vector<uint8_t>& frame, uint32_t frame_no)
{
    const size_t unit = wznet::kPackMaxPayload;
    // Rounds up: with 8192-byte units a 20000-byte frame takes three packs of 8192, 8192 and 3616
    // bytes. An empty frame gives none.
    const size_t num = (frame.size() + unit - 1) / unit;
    std::vector<uint8_t> out;
    out.reserve(frame.size() + num * wznet::kPackHeadSize);
    for (size_t i = 0; i < num; ++i) {
        wznet::PackHead h;
        h.flags = 1;
        h.pack_num = static_cast<uint16_t>(num);
        h.frame_no = frame_no;
        h.pack_no = static_cast<uint16_t>(i);
        const size_t k = std::min(unit, frame.size() - i * unit);
        h.pack_size = static_cast<uint16_t>(k);
        uint8_t hb[wznet::kPackHeadSize];
        h.encode(hb);
        out.insert(out.end(), hb, hb + sizeof hb);
        out.insert(out.end(), frame.begin() + static_cast<long>(i * unit), frame.begin() + static_cast<long>(i * unit + k));
    }
    return out;
}

std::vector<uint8_t> PictureDevice::frame_of(char type, uint8_t codec, uint32_t no, uint64_t time,
                                             const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(wznet::kFrameHeadSize, 0);
    std::memcpy(f.data(), "WZFm", 4);
    f[4] = static_cast<uint8_t>(type);
    f[5] = codec;
    store_le32(f.data() + 8, no);
    // Counts the payload alone, without the head.
    store_le32(f.data() + 12, static_cast<uint32_t>(payload.size()));
    store_le64(f.data() + 16, time);
    store_le64(f.data() + 24, time);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void PictureDevice::attach(MediaSessionDevice& dev)
{
    // The handlers share ownership of this object, so a shared_ptr must already own it when attach
    // runs.
    auto self = shared_from_this();
    for (uint16_t main : {kMainPlaybackThumbnails, kMainChannelThumbnails, kMainTiming, kMainCapture, kMainDevicePicture})
        dev.set_handler(main, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                     size_t n) { return self->on_message(link, h, b, n); });
}

std::vector<PictureRequest> PictureDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool PictureDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                               size_t n)
{
    int served;
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({h.main, std::vector<uint8_t>(b, b + n)});
        // Zero for the first message handled, of whatever kind; only that one can be cut short
        // below, so a repeated request is served in full.
        served = connections_served_++;
    }
    if (cfg_.refuse_ack)
        return link->send_msg(h, cfg_.refuse_ack, {});
    if (h.main == kMainTiming)
        return link->send_msg(h, kAckOk, cfg_.timing_answer);
    if (h.main == kMainCapture) {
        // The answer announces the picture's size, and the bare JPEG bytes follow with no frame or
        // pack head.
        std::vector<uint8_t> body(20, 0);
        store_le32(body.data(), static_cast<uint32_t>(cfg_.jpeg.size()));
        if (!link->send_msg(h, kAckOk, body))
            return false;
        link->send_raw(cfg_.jpeg);
        return true;
    }
    if (!link->send_msg(h, kAckOk, {}))
        return false;
    std::vector<uint8_t> out;
    if (h.main == kMainDevicePicture) {
        for (int i = 0; i < cfg_.pictures; ++i) {
            auto f = frame_of('I', 5, static_cast<uint32_t>(i + 1), 1700000000000000ull + uint64_t(i) * 1000000u, cfg_.jpeg);
            auto p = packs_of(f, static_cast<uint32_t>(i + 1));
            out.insert(out.end(), p.begin(), p.end());
        }
    } else {
        const bool playback = h.main == kMainPlaybackThumbnails;
        const size_t item = playback ? 76 : 56;
        // The division drops a trailing partial item: 160 bytes of playback request hold two items
        // of 76.
        const size_t items = n / item;
        for (size_t i = 0; i < items; ++i) {
            if (served == 0 && cfg_.drop_after_items >= 0 && static_cast<int>(i) == cfg_.drop_after_items) {
                // What was built so far still goes out, without an end pack, and the link closes
                // once it has drained. A limit of 2 lets items 0 and 1 through.
                link->send_raw(std::move(out));
                link->on_drained([link] { link->close(); });
                return true;
            }
            // The kinds repeat over the items, so the list must not be empty: with 1, 0 the third
            // item gets a JPEG again.
            const int kind = cfg_.kinds[i % cfg_.kinds.size()];
            const std::vector<uint8_t>& pic = kind == 2 ? cfg_.png : cfg_.jpeg;
            auto frame = frame_of('I', kind == 2 ? 6 : 5, static_cast<uint32_t>(i + 1), 0, pic);
            std::vector<uint8_t> info(playback ? 140 : 40, 0);
            store_le32(info.data(), static_cast<uint32_t>(info.size()));
            // Which item this answers: its first bytes after the length, echoed; a playback item
            // also whole from byte 64 on, where the device's information carries the record.
            std::memcpy(info.data() + 20, b + i * item + 4, 8);
            if (playback)
                std::memcpy(info.data() + 64, b + i * item, item);
            // The announced size includes the 40-byte frame head, so a 1000-byte JPEG counts as
            // 1040; without a picture it is 0 and no frame follows.
            const uint32_t size = kind ? static_cast<uint32_t>(frame.size()) : 0;
            store_le32(info.data() + (playback ? 4 : 12), size);
            info[playback ? 8 : 17] = static_cast<uint8_t>(kind);
            auto p = pack(5, info);
            out.insert(out.end(), p.begin(), p.end());
            if (kind) {
                p = packs_of(frame, static_cast<uint32_t>(i + 1));
                out.insert(out.end(), p.begin(), p.end());
            }
        }
    }
    auto end = pack(3, {});
    out.insert(out.end(), end.begin(), end.end());
    link->send_raw(std::move(out));
    return true;
}

}  // namespace devsim
