/*
 * Answers the opening of an alarm report channel or alarm-parameter channel, and parameter texts
 * sent by the client. attach routes all three message kinds to on_message, which branches on the
 * main code. A parameter text replaces the one in cfg_, so the next parameter channel opened is
 * pushed the new text. Counters and received texts are kept under mu_ for the accessors.
 */
#include "AlarmDevice.h"

#include "PictureDevice.h"

#include <le_bytes.h>

namespace devsim {

using wznet::MsgHeadWrap;
using wznet::kAckOk;
using wznet::kMainAlarmParam;
using wznet::kMainAlarmParamOpen;
using wznet::kMainStreamOpen;

void AlarmDevice::attach(MediaSessionDevice& dev)
{
    // The object must already be owned by a shared_ptr here; the handlers then share that
    // ownership.
    auto self = shared_from_this();
    for (uint16_t main : {kMainStreamOpen, kMainAlarmParamOpen, kMainAlarmParam})
        dev.set_handler(main, [self](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b,
                                     size_t n) { return self->on_message(link, h, b, n); });
}

int AlarmDevice::report_channels() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return report_channels_;
}

int AlarmDevice::param_channels() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return param_channels_;
}

std::vector<std::string> AlarmDevice::params_received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

bool AlarmDevice::on_message(const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h, const uint8_t* b, size_t n)
{
    if (h.main == kMainStreamOpen) {
        // The body must be exactly 12 bytes with little-endian 5 at offset 4; otherwise nothing is
        // counted or answered.
        if (n != 12 || wznet::load_le32(b + 4) != 5)
            return false;
        {
            // Counted before the acknowledgement goes out, so whoever has seen the acknowledgement
            // finds the channel in report_channels().
            std::lock_guard<std::mutex> lock(mu_);
            ++report_channels_;
        }
        if (!link->send_msg(h, kAckOk, {}))
            return false;
        uint32_t no = 1;
        for (const auto& r : cfg_.reports) {
            auto f = PictureDevice::frame_of('I', 0, no, 1700000000000000ull, std::vector<uint8_t>(r.json.begin(), r.json.end()));
            // Bytes 32 and 33 lie inside the 40-byte frame head, so the JSON behind it stays
            // untouched.
            f[32] = r.type;
            f[33] = r.version;
            if (link->protection() == 4)
                link->send_frame_v1(f, true);
            else
                link->send_raw(PictureDevice::packs_of(f, no));
            ++no;
        }
        // Closing waits until the queue has drained, or reports still queued could be lost.
        if (cfg_.close_after_reports)
            link->on_drained([link] { link->close(); });
        return true;
    }
    if (h.main == kMainAlarmParamOpen) {
        if (n != 264 || wznet::load_le32(b) != 264)
            return false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++param_channels_;
        }
        if (!link->send_msg(h, cfg_.param_open_ack, {}))
            return false;
        // A nonzero param_open_ack ends the exchange here: the channel is counted, but no
        // parameters are pushed.
        if (cfg_.param_open_ack)
            return true;
        MsgHeadWrap push = h;
        push.main = kMainAlarmParam;
        push.seq = 0;
        return link->send_msg(push, kAckOk, std::vector<uint8_t>(cfg_.params.begin(), cfg_.params.end()));
    }
    // kMainAlarmParam: the caller's parameters; the device takes them and answers with what it now holds.
    std::string text(reinterpret_cast<const char*>(b), n);
    {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(text);
        cfg_.params = text;
    }
    return link->send_msg(h, kAckOk, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace devsim
