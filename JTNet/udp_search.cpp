/*
 * Sends a search request over UDP and collects the devices' answers in tasks of the pool. The
 * tasks of one search share a cursor that hands out target addresses and a wrapper that takes the
 * found records. A task sends until its in-flight limit is reached, then alternates between
 * receiving, dropping expired targets and sending to new ones. With nothing left to send or wait
 * for, it hands over its records and releases the wrapper. The last reference released ends the
 * search for the user, so every way out of a task has to drop its own.
 */
#include "udp_search.h"

#include "WZNetSearchDevParamWrapper.h"
#include "le_bytes.h"
#include "msg_seq.h"
#include "net_log.h"
#include "search_record.h"
#include "sl_task.h"
#include "udp_message.h"
#include "udp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <vector>

namespace wznet {

search_tuning& search_tuning::instance()
{
    // max_range_tasks is read when a range search starts and the other two when a task starts
    // running, so a change does not reach tasks already under way.
    static search_tuning tuning;
    return tuning;
}

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned kDefaultTimeoutMs = 250;
constexpr unsigned kMaxTimeoutMs = 60000;
constexpr int kRecvBuffer = 1048576;
constexpr unsigned kSendTimeoutMs = 1000;
// Sets only how many tasks a range gets, one per ten addresses; the cursor still hands out
// addresses one by one.
constexpr uint32_t kBlockSize = 10;

// Target addresses shared by the tasks of one search, handed out in ascending order.
class target_cursor {
public:
    // The end is kept in 64 bits so that the highest address can be included: 0xFFFFFFFF with a
    // count of 1 ends at 0x100000000, where 32 bits would wrap to 0 and nothing would be handed
    // out.
    target_cursor(uint32_t first_host, uint64_t count, bool range_mode)
        : next_(first_host), end_(static_cast<uint64_t>(first_host) + count), range_mode_(range_mode)
    {
    }

    std::optional<uint32_t> next()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (next_ < end_) {
            const uint32_t addr = static_cast<uint32_t>(next_++);
            const uint32_t last_octet = addr & 0xFFu;
            // Range mode leaves out last octets 0, 1 and 255, so a range from octet 0 to octet 5
            // yields 2, 3, 4 and 5. The broadcast address ends in 255 and gets through because
            // that mode is off for it.
            if (range_mode_ && (last_octet == 0 || last_octet == 1 || last_octet == 255))
                continue;
            return addr;
        }
        return std::nullopt;
    }

    bool range_mode() const { return range_mode_; }

private:
    std::mutex mutex_;
    uint64_t next_;
    uint64_t end_;
    bool range_mode_;
};

struct task_record {
    std::shared_ptr<WZNetSearchDevParamWrapper> wrapper;
    std::shared_ptr<target_cursor> targets;
};

// One address waiting for answers.
struct pending_target {
    // Host byte order, to compare with the sender's address after ntohl.
    uint32_t host_addr;
    uint32_t seq;  // each address has its own, so an answer names the request it belongs to
    clock_type::time_point sent;
    clock_type::time_point deadline;  // receive time-out since the send or the last datagram
};

class search_task {
public:
    explicit search_task(task_record rec) : rec_(std::move(rec)) {}

    void run()
    {
        const bool broadcast = !rec_.targets->range_mode();
        const unsigned t = rec_.wrapper->timeout_ms();
        // 0 means the default and large values are cut: 0 gives 250 ms, 90000 gives 60000 ms.
        timeout_ = std::chrono::milliseconds(t == 0 ? kDefaultTimeoutMs : std::min(unsigned(t), kMaxTimeoutMs));
        window_ = std::chrono::milliseconds(search_tuning::instance().answer_window_ms.load());

        udp_msg_head head;
        head.main = search_main_type(rec_.wrapper->search_type());
        head.size = kSearchBodySize;
        head_ = head;
        const auto body = build_search_body(time(nullptr));
        // Built once for all targets of the task; send_to() rewrites only the sequence number at
        // byte 12.
        request_ = build_udp_message(head, body.data(), body.size());

        if (!sock_.open_bound(htonl(INADDR_ANY)) || (broadcast && !sock_.set_broadcast(true)) ||
            !sock_.set_send_timeout_ms(kSendTimeoutMs)) {
            finish();
            return;
        }
        (void)sock_.set_recv_buffer(kRecvBuffer);  // a smaller buffer still works

        // At least 1: with 0 nothing would be sent, pending_ would stay empty and the task would
        // end with targets left.
        const size_t max_in_flight = std::max(1u, search_tuning::instance().max_in_flight.load());
        bool targets_left = true;
        for (;;) {
            while (targets_left && pending_.size() < max_in_flight) {
                const auto addr = rec_.targets->next();
                if (!addr) {
                    targets_left = false;
                    break;
                }
                send_to(*addr);
            }
            if (pending_.empty())
                break;
            receive_once();
        }
        finish();
    }

private:
    void send_to(uint32_t host_addr)
    {
        const std::string text = ipv4_text(htonl(host_addr));
        if (gEnableBroadcastStatus)
            write_net_log("search dev begin ip=%s, port=%u\n", text.c_str(), unsigned(kSearchPort));
        const uint32_t seq = next_msg_seq();
        store_le32(&request_[12], seq);
        // A failed send leaves no pending entry, so the loop in run() moves on to the next
        // address.
        if (!sock_.send_to(htonl(host_addr), kSearchPort, request_.data(), request_.size()))
            return;  // skipped, like an address whose socket cannot be made
        const auto now = clock_type::now();
        pending_.push_back({host_addr, seq, now, now + timeout_});
    }

    void receive_once()
    {
        auto now = clock_type::now();
        // front() needs a pending target, which run() guarantees by leaving its loop when there is
        // none. The wake time is the earliest moment at which one of them can expire.
        auto wake = pending_.front().deadline;
        for (const auto& p : pending_)
            wake = std::min({wake, p.deadline, p.sent + window_});
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        uint8_t buf[1500 + 64];
        if (wait_ms > 0) {
            if (auto got = sock_.recv_from(buf, sizeof buf, static_cast<int>(std::min<long long>(wait_ms, 60000))))
                handle_datagram(buf, got->len, ntohl(got->from_ip));
        }
        now = clock_type::now();
        // Removes targets that were silent for the time-out or have used up their window, which
        // makes room for new sends. With 250 ms and 5000 ms, a target sent to at 0 and heard at
        // 100 expires at 350, and steady answers cannot extend it beyond 5000.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const pending_target& p) {
                                          return now >= p.deadline || now > p.sent + window_;
                                      }),
                       pending_.end());
    }

    void handle_datagram(const uint8_t* data, size_t len, uint32_t from_host)
    {
        // In range mode an answer must come from the address it was sent to.
        pending_target* target = nullptr;
        if (rec_.targets->range_mode()) {
            for (auto& p : pending_)
                if (p.host_addr == from_host)
                    target = &p;
        } else {
            // A broadcast search has a single target, and any sender may answer it.
            target = &pending_.front();
        }
        if (!target) {
            ignore();
            return;
        }
        const auto now = clock_type::now();
        if (now > target->sent + window_)
            return;  // too late: the collection for this address is over
        // Moved before the message is checked, so an invalid datagram prolongs the wait too.
        target->deadline = now + timeout_;
        const auto msg = parse_udp_message(data, len);
        // The sequence number must be this target's own, so a late answer to some earlier request
        // is not taken for this one.
        if (!msg || msg->head.main != head_.main || msg->head.sub != head_.sub || msg->head.seq != target->seq) {
            ignore();
            return;
        }
        // msg->body points into the buffer of receive_once(), so it is decoded before that buffer
        // goes away. Two valid answers from one device add two records here.
        found_.push_back(std::make_unique<SearchDevRsp>(decode_search_reply(msg->body, msg->body_len)));
    }

    void ignore()
    {
        if (gEnableBroadcastStatus)
            write_net_log("search dev ignore invalid msg\n");
    }

    void finish()
    {
        sock_.close();
        if (gEnableBroadcastStatus)
            write_net_log("%u dev searched\n", static_cast<unsigned>(found_.size()));
        // The records go in before the reference is dropped, since the drop may be what ends the
        // search.
        if (!found_.empty())
            rec_.wrapper->add_records(std::move(found_));
        rec_ = task_record{};  // the last one out delivers
    }

    task_record rec_;
    udp_socket sock_;
    udp_msg_head head_;
    std::vector<uint8_t> request_;
    std::chrono::milliseconds timeout_{kDefaultTimeoutMs};
    std::chrono::milliseconds window_{5000};
    std::vector<pending_target> pending_;
    std::vector<std::unique_ptr<SearchDevRsp>> found_;
};

// Takes ownership of the record allocated by start_tasks(). When run() throws, unwinding destroys
// the search_task with its references, so the search can still end, though without the records
// this task had not handed over.
void* search_task_main(void* arg)
{
    std::unique_ptr<task_record> rec(static_cast<task_record*>(arg));
    try {
        search_task task(std::move(*rec));
        rec.reset();
        task.run();
    } catch (...) {
        // Memory exhaustion ends this task only; its reference is dropped on the way out.
    }
    return nullptr;
}

// A record belongs to its task once sl_task_add() returns 0, and to this function otherwise. The
// caller keeps its own wrapper reference meanwhile, so the search cannot end while tasks are still
// being added. If none could be added, that reference is the last one and the end comes on the
// caller's thread.
void start_tasks(const std::shared_ptr<WZNetSearchDevParamWrapper>& wrapper,
                 const std::shared_ptr<target_cursor>& targets, size_t task_count)
{
    for (size_t i = 0; i < task_count; ++i) {
        auto* rec = new task_record{wrapper, targets};
        if (sl_task_add(&search_task_main, rec) != 0)
            delete rec;  // drops its reference, so the delivery still happens
    }
}

}  // namespace

void start_broadcast_search(const JTNetSearchDevParam& param)
{
    auto wrapper = std::make_shared<WZNetSearchDevParamWrapper>(param.callback, param.user, param.oemType,
                                                                param.recvTimeoutMs);
    // One target, 255 in all four octets. Range mode off makes the task enable the socket's
    // broadcast option and accept answers from any sender.
    auto targets = std::make_shared<target_cursor>(0xFFFFFFFFu, 1, false);
    start_tasks(wrapper, targets, 1);
}

void start_range_search(const JTNetSearchDevPoint2PointParam& param)
{
    auto wrapper = std::make_shared<WZNetSearchDevParamWrapper>(param.callback, param.user, param.oemType,
                                                                param.recvTimeoutMs);
    // One byte longer than the fields and zero-filled, so the text is terminated even when a field
    // uses its full length.
    char first_text[sizeof param.beginIp + 1] = {};
    char last_text[sizeof param.endIp + 1] = {};
    std::memcpy(first_text, param.beginIp, sizeof param.beginIp);
    std::memcpy(last_text, param.endIp, sizeof param.endIp);
    const auto first = parse_ipv4(first_text);
    const auto last = parse_ipv4(last_text);
    if (!first || !last)
        return;  // an unparsable range searches nothing; the wrapper delivers the end call here
    const int64_t a = ntohl(*first);
    const int64_t b = ntohl(*last);
    // Both ends count, hence the 1. Signed 64 bits keep an inverted range at zero or below instead
    // of wrapping to a huge count.
    const int64_t count = b + 1 - a;
    // As in 32-bit signed block arithmetic: an inverted range, or one of 2^31 - 9 addresses or
    // more, starts nothing.
    if (count < 1 || count >= (int64_t{1} << 31) - 9)
        return;
    // Rounded up: 25 addresses give 3 blocks and 3 tasks, while 254 give 26 blocks, cut to 16
    // tasks at the default limit.
    const int64_t blocks = (count + kBlockSize - 1) / kBlockSize;
    const size_t tasks = static_cast<size_t>(
        std::min<int64_t>(blocks, std::max(1u, search_tuning::instance().max_range_tasks.load())));
    start_tasks(wrapper, std::make_shared<target_cursor>(static_cast<uint32_t>(a), static_cast<uint64_t>(count), true),
                tasks);
}

}  // namespace wznet
