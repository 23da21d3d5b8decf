// The device side of record download on a MediaSessionDevice: a catalogue of recordings whose
// frames (key frame every `gop`, audio between the video frames) are a pure function of the
// recording, so a test can build the frames it expects; answers kMainDownload with the frames of
// every requested recording from its begin time on, each followed by an end-of-file mark.
#pragma once

#include "MediaSessionDevice.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace devsim {

struct Recording {
    uint64_t begin_s;       // UTC seconds of the first frame
    uint32_t frames;        // video frames, 25 per second
    uint32_t gop = 10;
    uint32_t size = 3000;   // payload bytes of a video frame
    bool audio = true;      // an audio frame after every video frame
    uint32_t audio_after_us = 20000;  // the audio frame's stamp past its video frame's (0: the same)
    // Set: these frames (a real stream the test cut, numbered from 1 per video frame and stamped
    // at frame_time) instead of the generated ones.
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> media{};
};

struct DownloadDeviceConfig {
    std::vector<Recording> catalogue;
    uint16_t refuse_ack = 0;
    int64_t drop_after_frames = -1;   // first connection: close after this many frames
    int pace_ms = 0;                  // a pause between frames (0: all at once)
};

struct DownloadRequest {
    bool by_time;
    uint8_t form;
    uint32_t channel, pass_through;
    std::vector<std::vector<uint8_t>> records;
};

class DownloadDevice : public std::enable_shared_from_this<DownloadDevice> {
public:
    explicit DownloadDevice(DownloadDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    std::vector<DownloadRequest> requests() const;

    // Every frame (40-byte head and payload) of a recording, in sending order.
    static std::vector<std::vector<uint8_t>> frames_of(const Recording& r, size_t index);
    static std::shared_ptr<const std::vector<std::vector<uint8_t>>> shared_frames(const Recording& r, size_t index);
    // UTC seconds of an 8-byte wire time.
    static uint64_t seconds_of(const uint8_t* t);
    static uint64_t frame_time(const Recording& r, uint32_t i) { return r.begin_s * 1000000ull + uint64_t(i) * 40000u; }

private:
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    // One step of an answer: a frame of a recording, an end-of-file mark (no frames), or the
    // close of the link.
    struct Item {
        std::shared_ptr<const std::vector<std::vector<uint8_t>>> frames;
        size_t index;
        bool close;
    };
    static constexpr size_t kPumpBatch = 16;
    static constexpr size_t kSealAhead = 64;  // frames queued or being sealed
    void pump(std::shared_ptr<MediaLink> link, std::shared_ptr<std::vector<Item>> plan, size_t at);
    // The frame-envelope road: batches sealed off the I/O thread.
    void pump_sealed(std::shared_ptr<MediaLink> link, std::shared_ptr<std::vector<Item>> plan, size_t at);

    DownloadDeviceConfig cfg_;
    boost::asio::io_context* io_ = nullptr;
    mutable std::mutex mu_;
    std::vector<DownloadRequest> requests_;
};

}  // namespace devsim
