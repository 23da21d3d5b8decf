// The device side of the still-picture exchanges on a MediaSessionDevice: playback and channel
// thumbnails (information pack, picture frame in packs, end pack), the timing answer, the capture
// (picture bytes after the answer) and stored pictures. The pictures are real files the test made.
#pragma once

#include "MediaSessionDevice.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace devsim {

struct PictureDeviceConfig {
    std::vector<uint8_t> jpeg, png;
    // Per item, in turn: 1 JPEG, 2 PNG, 0 no picture.
    std::vector<int> kinds{1};
    uint16_t refuse_ack = 0;          // answer code of every request (0: serve)
    int drop_after_items = -1;        // first connection only: close after this many items
    std::vector<uint8_t> timing_answer;
    int pictures = 2;                 // stored pictures sent for one request
};

struct PictureRequest {
    uint16_t main;
    std::vector<uint8_t> body;
};

class PictureDevice : public std::enable_shared_from_this<PictureDevice> {
public:
    explicit PictureDevice(PictureDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    std::vector<PictureRequest> requests() const;

    // A frame (40-byte head and payload) as packs of at most 8192 bytes.
    static std::vector<uint8_t> packs_of(const std::vector<uint8_t>& frame, uint32_t frame_no);
    static std::vector<uint8_t> pack(uint8_t type, const std::vector<uint8_t>& payload);
    static std::vector<uint8_t> frame_of(char type, uint8_t codec, uint32_t no, uint64_t time,
                                         const std::vector<uint8_t>& payload);

private:
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    PictureDeviceConfig cfg_;
    mutable std::mutex mu_;
    std::vector<PictureRequest> requests_;
    int connections_served_ = 0;
};

}  // namespace devsim
