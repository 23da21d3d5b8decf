// The device side of record play on a MediaSessionDevice: opens a stream of the recording that
// covers the requested begin time (from the key frame at or before it), sends frames only while
// the client asks for data (kSubPlaybackResume) and holds on a pause (kSubPlaybackPause), and
// ends with the end-of-file pack. Uses the recordings of the download side.
#pragma once

#include "DownloadDevice.h"

#include <mutex>

namespace devsim {

struct PlaybackDeviceConfig {
    std::vector<Recording> catalogue;
    uint16_t refuse_ack = 0;
    int64_t drop_after_frames = -1;   // first stream: close after this many frames
    // Every stream ends right after its open is answered, but the open numbered `lasting_open`
    // (from 0), which ends after `lasting_ms` without frames.
    bool end_at_once = false;
    int lasting_open = -1;
    int lasting_ms = 0;
};

class PlaybackDevice : public std::enable_shared_from_this<PlaybackDevice> {
public:
    explicit PlaybackDevice(PlaybackDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    int opens() const;
    int pauses() const;
    int resumes() const;
    std::vector<std::vector<uint8_t>> open_bodies() const;

private:
    struct Stream;
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);
    void pump(const std::shared_ptr<MediaLink>& link);

    PlaybackDeviceConfig cfg_;
    boost::asio::io_context* io_ = nullptr;
    mutable std::mutex mu_;
    int opens_ = 0, pauses_ = 0, resumes_ = 0;
    std::vector<std::vector<uint8_t>> open_bodies_;
};

}  // namespace devsim
