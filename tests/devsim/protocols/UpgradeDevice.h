// The device side of the firmware upgrade transfer on a MediaSessionDevice: takes the request of
// every form, answers with the configured code, receives the image (parts, chunks or raw bytes),
// checks the running checksum, rebuilds the image and keeps its SHA-256, then plays the flash or
// the per-channel phase. Faults: refuse, close after some bytes, never acknowledge.
#pragma once

#include "Arrivals.h"
#include "MediaSessionDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

struct UpgradeDeviceConfig {
    uint16_t request_ack = 0;           // answer code of the request
    uint32_t want_mask = 0xFFFFFFFFu;   // parts form: bit (id mod 32)
    int64_t close_after = -1;           // drop the link after this many image bytes
    bool silent_after_data = false;     // never answer the checksum (or the raw image)
    std::vector<uint8_t> flash_steps{40, 100};
    bool flash_done = true;             // 765 after the steps; else close the link
    bool flash_hold = false;            // after the steps neither: the flash phase goes on
    uint16_t final_ack = 0;             // raw form: final answer code
    uint8_t channel_state = 1;          // channel form: final state of every channel
    bool keep_image = true;             // false hashes the bytes as they come and keeps none (the
                                        // parts form rebuilds no image)
    bool digest = true;                 // with keep_image false: false only counts the bytes, so a
                                        // benchmark times the sender, not the device's hashing
};

struct UpgradeResult {
    uint16_t main = 0;
    std::string file_name;
    uint32_t request_word = 0;
    uint64_t announced_length = 0;
    std::vector<uint8_t> image;          // as rebuilt by the device
    std::string sha256;                  // lower-case hex of `image`
    bool checksum_ok = false;
    uint32_t checksum = 0;
    uint64_t data_bytes = 0;
    std::vector<uint32_t> data_seqs;     // sequence numbers of the data chunks
    bool end_mark = false;               // parts form: the end-of-data message came
    bool complete = false;
    std::vector<uint32_t> channels{};    // channel form: the channels the request's masks name
};

class UpgradeDevice : public std::enable_shared_from_this<UpgradeDevice> {
public:
    explicit UpgradeDevice(UpgradeDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    // Serves every upgrade form on `dev`.
    void attach(MediaSessionDevice& dev);
    std::vector<UpgradeResult> results() const;
    // Every image data byte received so far, finished transfer or not, in the order it came (the
    // chunk bodies or the raw bytes); kept only with keep_image.
    std::vector<uint8_t> data_received() const;
    // Waits until `n` transfers have been completed or the limit has passed.
    bool wait_complete(size_t n, int ms) const;
    // Image data bytes received so far on every transfer, and those of them that reached the
    // device after `t` (MediaLink::arrived: with a slow reader, the kernel's receive time).
    uint64_t data_bytes() const { return arrivals_.bytes(); }
    uint64_t data_arrived_after(std::chrono::system_clock::time_point t) const { return arrivals_.after(t); }
    // Transfers whose connection the sender reset (rather than closed).
    int transfers_reset() const;

private:
    struct Conn;
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);
    void finish(Conn& c);
    void note_data(const uint8_t* p, size_t n, std::chrono::system_clock::time_point arrived);

    UpgradeDeviceConfig cfg_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<UpgradeResult> done_;
    std::vector<uint8_t> data_;
    ArrivalLog arrivals_;
    int resets_ = 0;
};

std::string sha256_hex(const uint8_t* p, size_t n);

}  // namespace devsim
