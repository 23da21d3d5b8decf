// One parameter call of one device: its SDK connection, a snapshot of its login information and
// the records its own last query of the page left. The page objects hold no per-call state, so
// calls for different devices run in parallel and one device's records never reach another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CWZDevice;

namespace jtparam {

using record = std::vector<uint8_t>;
using record_list = std::vector<record>;

// A device sends at most one record per channel.
constexpr size_t kMaxRecords = 256;
constexpr size_t kInfoSize = 1232;
constexpr size_t kStatusSize = 312;

// What the last query of one page left for one device.
struct page_state {
    bool queried = false;  // the last query succeeded
    bool refused = false;  // the device refused the last query
    record_list list, list2;
    record head, own;
    int count = 0;  // a count the last query read from the device (alarm outputs)
    int flag = 0;   // a flag the last query read (area encoding, smart schedule)
    // Set while an asynchronous exchange of this device and page runs; cleared by its answer.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    void forget();
};

// The page states of one device object, one per page id, each behind its own lock: a call holds
// its page's lock from its query or save to its end.
class device_pages {
public:
    struct slot {
        std::mutex mu;
        page_state state;
    };
    std::shared_ptr<slot> get(int page);
    // A new login may reach another device: nothing queried before it is saved after it.
    void clear();

    // The client kind the last condition query of the user page named (-1: none yet). It is the
    // caller's, not the records': it outlives every other query and new logins.
    std::atomic<int> user_client{-1};

private:
    std::mutex mu_;
    std::map<int, std::shared_ptr<slot>> slots_;
};

class param_call {
public:
    param_call(std::shared_ptr<CWZDevice> device, page_state& state);

    void* connection() const { return conn_; }
    CWZDevice& device() const { return *device_; }
    const std::shared_ptr<CWZDevice>& device_ptr() const { return device_; }
    page_state& state() const { return state_; }

    uint8_t info_u8(size_t off) const { return off < info_.size() ? info_[off] : 0; }
    uint32_t info_u32(size_t off) const;
    // Bits 40 to 43 of the first 64-bit word of the login information.
    int device_type() const;
    std::array<uint8_t, kStatusSize> channel_status(int channel) const;

    // Queries `page` (all channels, or one when `channel` >= 0) into `out`, each record exactly
    // `size` bytes; a head block of `head_size` bytes goes to `head` when given. Answers the SDK
    // result: 0 failure (also for more records than channels), 2 refused, else success.
    int query(uint32_t page, int channel, uint32_t size, bool defaults, record_list& out,
              record* head = nullptr, uint32_t head_size = 0) const;
    // The same for pages queried with no condition record: the device answers the whole page.
    int query_uncond(uint32_t page, uint32_t size, bool defaults, record_list& out, record* head = nullptr,
                     uint32_t head_size = 0) const;
    // One record of `size` bytes (the answer's parameter block) into `out`; the SDK result.
    int query_record(uint32_t page, uint32_t size, bool defaults, record& out) const;
    // The parameter block of `head_size` bytes answered to `condition` (sent as the request).
    int query_head(uint32_t page, const record& condition, uint32_t head_size, record& head) const;
    // Sends the records (and the head block when not null); the SDK result.
    int set(uint32_t page, const record* head, const record_list& list) const;
    int set_one(uint32_t page, const record& rec) const;

private:
    // `condition` (null: none) goes out as the request.
    int run_query(uint32_t page, const uint8_t* condition, uint32_t size, bool defaults, record_list& out,
                  record* head, uint32_t head_size) const;

    std::shared_ptr<CWZDevice> device_;
    page_state& state_;
    void* conn_ = nullptr;
    std::array<uint8_t, kInfoSize> info_{};
};

// Copies a one-channel answer over every record (positions 0 to 31) whose bit is set in the
// answer's channel selector (u32 at 4).
void spread_by_selector(const record& got, record_list& list);

// The channel selector of a one-channel record: bit c for channels 0 to 31, else c - 65536.
uint32_t channel_selector(int channel);

// The device's number of alarm outputs (login information byte 169); nothing when it exceeds
// the 16 bytes the records hold for them.
std::optional<int> alarm_outputs(const param_call& call);

}  // namespace jtparam
