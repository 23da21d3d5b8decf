#include "udp_search.h"

#include "WZNetSearchDevParamWrapper.h"
#include "le_bytes.h"
#include "local_interfaces.h"
#include "msg_seq.h"
#include "net_log.h"
#include "search_record.h"
#include "sl_task.h"
#include "udp_message.h"
#include "udp_socket.h"

#include <hl/net/receive_buffer.h>

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace wznet {

search_tuning& search_tuning::instance()
{
    static search_tuning tuning;
    return tuning;
}

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned kDefaultTimeoutMs = 250;
constexpr unsigned kMaxTimeoutMs = 60000;
constexpr unsigned kSendTimeoutMs = 1000;
constexpr uint32_t kBlockSize = 10;
constexpr size_t kReadBufferSize = 1500 + 64;
// Datagrams one wake-up takes at most before the search looks at its ends again: a sender as
// fast as the reader must not keep an address, or the whole search, from ending.
constexpr size_t kReadsPerWake = 32;

std::chrono::milliseconds receive_timeout(unsigned t)
{
    return std::chrono::milliseconds(t == 0 ? kDefaultTimeoutMs : std::min(t, kMaxTimeoutMs));
}

std::chrono::milliseconds answer_window()
{
    return std::chrono::milliseconds(search_tuning::instance().answer_window_ms.load());
}

void ignore_datagram()
{
    if (gEnableBroadcastStatus)
        write_net_log("search dev ignore invalid msg\n");
}

void log_begin(uint32_t host_addr)
{
    if (gEnableBroadcastStatus)
        write_net_log("search dev begin ip=%s, port=%u\n", ipv4_text(htonl(host_addr)).c_str(),
                      unsigned(kSearchPort));
}

// The records one task found. A device that repeats its answer, or a flood of copies of one, adds
// one record: the delivery keeps only the first record of each MAC text anyway. The search's
// share per sender bounds what a flood of distinct answers can make it hold, and leaves room for
// the devices at every other address.
class found_records {
public:
    void add(const udp_msg& msg, in_addr_t sender, WZNetSearchDevParamWrapper& search)
    {
        const SearchDevRsp rsp = decode_search_reply(msg.body, msg.body_len);
        std::string mac = mac_key(rsp);
        if (macs_.count(mac) != 0 || !search.admit(sender))
            return;
        macs_.insert(std::move(mac));
        records_.push_back(std::make_unique<SearchDevRsp>(rsp));
    }
    std::vector<std::unique_ptr<SearchDevRsp>>& records() { return records_; }

private:
    std::vector<std::unique_ptr<SearchDevRsp>> records_;
    std::unordered_set<std::string> macs_;
};

// Hands the task's records to the search and drops the task's reference (the last one delivers).
void finish_task(std::shared_ptr<WZNetSearchDevParamWrapper>& wrapper, found_records& found)
{
    auto& records = found.records();
    if (gEnableBroadcastStatus)
        write_net_log("%u dev searched\n", static_cast<unsigned>(records.size()));
    if (!records.empty())
        wrapper->add_records(std::move(records));
    wrapper.reset();
}

bool is_answer(const udp_msg& msg, const udp_msg_head& request, uint32_t seq)
{
    return msg.head.main == request.main && msg.head.sub == request.sub && msg.head.seq == seq;
}

// Room for one wake-up's datagrams.
struct read_batch {
    std::vector<uint8_t> bufs = std::vector<uint8_t>(kReadsPerWake * kReadBufferSize);
    std::array<udp_socket::received, kReadsPerWake> got{};
};

// One wake-up's reads: waits until `wake` for a datagram, then takes at most kReadsPerWake queued
// ones in one call; `take` returns false for a datagram that came past the end. Returns the
// instant through which the queue has been read, by which the search judges its ends: when the
// read emptied the queue, the time just before it; when datagrams are still queued, the arrival of
// the last one read (every one queued before it has been read).
template <typename Take>
clock_type::time_point read_burst(udp_socket& sock, read_batch& batch, clock_type::time_point wake, Take&& take)
{
    const auto now = clock_type::now();
    if (wake > now)
        (void)sock.wait_readable(wake - now >= std::chrono::milliseconds(kMaxTimeoutMs)
                                     ? static_cast<int>(kMaxTimeoutMs)
                                     : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    const auto before = clock_type::now();
    const size_t n = sock.recv_many(batch.bufs.data(), kReadBufferSize, batch.got.data(), batch.got.size(), 0);
    for (size_t i = 0; i < n; ++i)
        if (!take(batch.bufs.data() + i * kReadBufferSize, batch.got[i]))
            return batch.got[i].arrived;
    return n < batch.got.size() ? before : batch.got[n - 1].arrived;
}

// ---- broadcast: one request per interface, one socket gathering the answers of all ----

// The request that left through one interface: its answers carry its sequence number and
// arrive on that interface.
struct interface_request {
    unsigned if_index = 0;  // 0: unknown, answers are taken from any interface
    uint32_t seq = 0;
    clock_type::time_point sent;
};

struct broadcast_record {
    std::shared_ptr<WZNetSearchDevParamWrapper> wrapper;
    udp_msg_head head;
    // Bound to the wildcard address: it takes the answers sent to an interface's address and
    // those sent to the limited broadcast (all a device outside the PC's subnet can do).
    udp_socket sock;
    std::vector<interface_request> requests;
};

// Keeps a datagram that answers one of the requests within the answer window.
void take_answer(const broadcast_record& rec, const uint8_t* data, const udp_socket::received& got,
                 clock_type::time_point at, std::chrono::milliseconds window,
                 found_records& found)
{
    const auto msg = parse_udp_message(data, got.len);
    const auto request =
        !msg ? rec.requests.end()
             : std::find_if(rec.requests.begin(), rec.requests.end(), [&](const interface_request& r) {
                   return is_answer(*msg, rec.head, r.seq) && (r.if_index == 0 || r.if_index == got.if_index);
               });
    if (request == rec.requests.end()) {
        ignore_datagram();
        return;
    }
    if (at > request->sent + window)
        return;  // too late: the collection for this request is over
    found.add(*msg, got.from_ip, *rec.wrapper);
}

void run_broadcast(broadcast_record& rec)
{
    const auto timeout = receive_timeout(rec.wrapper->timeout_ms());
    const auto window = answer_window();
    found_records found;
    // Collection ends at the receive time-out since the last send or datagram, or when the
    // answer window of the last request has passed, judged by when datagrams arrived: a thread
    // that runs late loses none that came in time, and a flood ends with the window.
    auto last_sent = rec.requests.front().sent;
    for (const auto& r : rec.requests)
        last_sent = std::max(last_sent, r.sent);
    auto deadline = last_sent + timeout;
    const auto end = [&] { return std::min(deadline, last_sent + window); };
    read_batch batch;
    for (;;) {
        const auto seen = read_burst(rec.sock, batch, end(), [&](const uint8_t* data, const udp_socket::received& got) {
            if (got.arrived > end())
                return false;
            deadline = got.arrived + timeout;
            take_answer(rec, data, got, got.arrived, window, found);
            return true;
        });
        if (seen >= end())
            break;
    }
    rec.sock.close();
    finish_task(rec.wrapper, found);
}

void* broadcast_task_main(void* arg)
{
    std::unique_ptr<broadcast_record> rec(static_cast<broadcast_record*>(arg));
    try {
        run_broadcast(*rec);
    } catch (...) {
        // Memory exhaustion ends this task only; its reference is dropped on the way out.
    }
    return nullptr;
}

// ---- range: paced sends, each address waiting for its own answers ----

// Target addresses shared by the tasks of one search, handed out in ascending order.
class target_cursor {
public:
    target_cursor(uint32_t first_host, uint64_t count) : next_(first_host), end_(uint64_t{first_host} + count) {}

    std::optional<uint32_t> next()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (next_ < end_) {
            const uint32_t addr = static_cast<uint32_t>(next_++);
            const uint32_t last_octet = addr & 0xFFu;
            if (last_octet == 0 || last_octet == 1 || last_octet == 255)
                continue;
            return addr;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    uint64_t next_;
    uint64_t end_;
};

// Spaces the sends of all tasks of one search evenly in time.
class send_pacer {
public:
    explicit send_pacer(unsigned per_second)
        : interval_(per_second ? std::chrono::nanoseconds(1000000000 / per_second) : std::chrono::nanoseconds(0))
    {
    }

    // Takes the next send slot when it has come; otherwise returns when it comes.
    std::optional<clock_type::time_point> take(clock_type::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now < next_)
            return next_;
        // No credit is saved up while nobody sends: a pause is not followed by a burst.
        next_ = std::max(next_, now - interval_) + interval_;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::chrono::nanoseconds interval_;
    clock_type::time_point next_{};
};

struct task_record {
    std::shared_ptr<WZNetSearchDevParamWrapper> wrapper;
    std::shared_ptr<target_cursor> targets;
    std::shared_ptr<send_pacer> pacer;
};

// One address waiting for answers.
struct pending_target {
    uint32_t host_addr;
    uint32_t seq;  // each address has its own, so an answer names the request it belongs to
    clock_type::time_point sent;
    clock_type::time_point deadline;  // receive time-out since the send or the last datagram
};

class range_task {
public:
    explicit range_task(task_record rec) : rec_(std::move(rec)) {}

    void run()
    {
        timeout_ = receive_timeout(rec_.wrapper->timeout_ms());
        window_ = answer_window();

        udp_msg_head head;
        head.main = search_main_type(rec_.wrapper->search_type());
        head.size = kSearchBodySize;
        head_ = head;
        const auto body = build_search_body(time(nullptr));
        request_ = build_udp_message(head, body.data(), body.size());

        if (!sock_.open_bound(htonl(INADDR_ANY)) || !sock_.set_send_timeout_ms(kSendTimeoutMs)) {
            finish_task(rec_.wrapper, found_);
            return;
        }
        (void)sock_.set_recv_buffer(hl::kDiscoveryReceiveBuffer);  // a smaller buffer still works
        // Without stamps a datagram counts as arriving when it was read: a late reader then
        // loses answers that came in time, but the search still runs.
        (void)sock_.set_arrival_stamps(true);

        const size_t max_in_flight = std::max(1u, search_tuning::instance().max_in_flight.load());
        bool targets_left = true;
        for (;;) {
            auto next_slot = clock_type::time_point::max();
            if (targets_left && pending_.size() < max_in_flight) {
                if (const auto later = rec_.pacer->take(clock_type::now())) {
                    next_slot = *later;
                } else if (const auto addr = rec_.targets->next()) {
                    send_to(*addr);
                    continue;
                } else {
                    targets_left = false;
                }
            }
            if (pending_.empty() && !targets_left)
                break;
            receive_until(next_slot);
        }
        sock_.close();
        finish_task(rec_.wrapper, found_);
    }

private:
    void send_to(uint32_t host_addr)
    {
        log_begin(host_addr);
        const uint32_t seq = next_msg_seq();
        store_le32(&request_[12], seq);
        if (!sock_.send_to(htonl(host_addr), kSearchPort, request_.data(), request_.size()))
            return;  // skipped, like an address whose socket cannot be made
        const auto now = clock_type::now();
        pending_.push_back({host_addr, seq, now, now + timeout_});
    }

    // Takes in one wake-up's datagrams, waiting at most until the next send slot or the first
    // address's end, then ends every address whose end the queue has been read past.
    void receive_until(clock_type::time_point next_slot)
    {
        auto wake = next_slot;
        for (const auto& p : pending_)
            wake = std::min({wake, p.deadline, p.sent + window_});
        const auto seen = read_burst(sock_, batch_, wake, [&](const uint8_t* data, const udp_socket::received& got) {
            handle_datagram(data, got.len, ntohl(got.from_ip), got.arrived);
            return true;
        });
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const pending_target& p) {
                                          return seen >= p.deadline || seen > p.sent + window_;
                                      }),
                       pending_.end());
    }

    void handle_datagram(const uint8_t* data, size_t len, uint32_t from_host, clock_type::time_point at)
    {
        // An answer must come from the address it was sent to.
        auto target = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const pending_target& p) { return p.host_addr == from_host; });
        if (target == pending_.end()) {
            ignore_datagram();
            return;
        }
        if (at >= target->deadline || at > target->sent + window_)
            return;  // too late: the collection for this address was over when it came
        target->deadline = at + timeout_;
        const auto msg = parse_udp_message(data, len);
        if (!msg || !is_answer(*msg, head_, target->seq)) {
            ignore_datagram();
            return;
        }
        found_.add(*msg, htonl(from_host), *rec_.wrapper);
    }

    task_record rec_;
    udp_socket sock_;
    udp_msg_head head_;
    std::vector<uint8_t> request_;
    std::chrono::milliseconds timeout_{kDefaultTimeoutMs};
    std::chrono::milliseconds window_{5000};
    std::vector<pending_target> pending_;
    found_records found_;
    read_batch batch_;
};

void* range_task_main(void* arg)
{
    std::unique_ptr<task_record> rec(static_cast<task_record*>(arg));
    try {
        range_task task(std::move(*rec));
        rec.reset();
        task.run();
    } catch (...) {
        // Memory exhaustion ends this task only; its reference is dropped on the way out.
    }
    return nullptr;
}

}  // namespace

bool start_broadcast_search(const JTNetSearchDevParam& param)
{
    auto rec = std::make_unique<broadcast_record>();
    rec->wrapper = std::make_shared<WZNetSearchDevParamWrapper>(param.callback, param.user, param.oemType,
                                                                param.recvTimeoutMs);
    rec->head.main = search_main_type(param.oemType);
    rec->head.size = kSearchBodySize;
    const auto body = build_search_body(time(nullptr));
    auto request = build_udp_message(rec->head, body.data(), body.size());

    const bool open = rec->sock.open_bound(htonl(INADDR_ANY)) && rec->sock.set_broadcast(true) &&
                      rec->sock.set_send_timeout_ms(kSendTimeoutMs) && rec->sock.set_receive_interface(true);
    if (open) {
        (void)rec->sock.set_recv_buffer(hl::kDiscoveryReceiveBuffer);  // a smaller buffer still works
        // Without stamps a datagram counts as arriving when it was read.
        (void)rec->sock.set_arrival_stamps(true);
    }
    // Sent from an interface's address, the limited broadcast leaves through that interface
    // whatever the routing table says (a camera LAN often has no default route).
    for (const auto& local : open ? get_local_addresses() : std::vector<local_address>{}) {
        log_begin(ntohl(INADDR_BROADCAST));
        interface_request r;
        r.if_index = local.if_index;
        r.seq = next_msg_seq();
        store_le32(&request[12], r.seq);
        if (!rec->sock.send_from(local.addr, local.if_index, htonl(INADDR_BROADCAST), kSearchPort, request.data(),
                                 request.size()))
            continue;
        r.sent = clock_type::now();
        rec->requests.push_back(r);
    }
    if (rec->requests.empty()) {
        if (gEnableBroadcastStatus)
            write_net_log("search dev failed: the request left through no interface\n");
        rec->wrapper->discard();
        return false;
    }
    auto* raw = rec.release();
    if (sl_task_add(&broadcast_task_main, raw) != 0)
        delete raw;  // drops its reference, so the (empty) delivery still happens
    return true;
}

void start_range_search(const JTNetSearchDevPoint2PointParam& param)
{
    auto wrapper = std::make_shared<WZNetSearchDevParamWrapper>(param.callback, param.user, param.oemType,
                                                                param.recvTimeoutMs);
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
    const int64_t count = b + 1 - a;
    // As in 32-bit signed block arithmetic: an inverted range, or one of 2^31 - 9 addresses or
    // more, starts nothing.
    if (count < 1 || count >= (int64_t{1} << 31) - 9)
        return;
    const int64_t blocks = (count + kBlockSize - 1) / kBlockSize;
    const size_t tasks = static_cast<size_t>(
        std::min<int64_t>(blocks, std::max(1u, search_tuning::instance().max_range_tasks.load())));
    auto targets = std::make_shared<target_cursor>(static_cast<uint32_t>(a), static_cast<uint64_t>(count));
    auto pacer = std::make_shared<send_pacer>(search_tuning::instance().range_sends_per_second.load());
    for (size_t i = 0; i < tasks; ++i) {
        auto* rec = new task_record{wrapper, targets, pacer};
        if (sl_task_add(&range_task_main, rec) != 0)
            delete rec;  // drops its reference, so the delivery still happens
    }
}

}  // namespace wznet
