// The device side of the media session on one device's media port: the login answer, the SRP-6a
// exchange in either envelope mode (OpenSSL's SRP functions, through SrpServer), plain or
// scrambled answers without it, heartbeat answers, canned answers to timed requests, pushed
// alarms and a scripted drop of every connection. Runs on the caller's I/O context (one thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

#include <MsgHeadWrap.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

struct MediaAnswer {
    uint16_t ack = 0;
    std::vector<uint8_t> body;
    int32_t seq_offset = 0;  // non-zero: answered under another sequence number
};

struct MediaSessionConfig {
    std::string user = "admin";
    std::string password = "123456";
    int srp_mode = 4;            // 0: no SRP (credentials in the login request); 2 or 4
    bool plain_answers = false;  // answer with plain heads even to scrambled requests
    bool answer_heartbeats = true;
    uint16_t refuse_login = 0;   // non-zero: every login with credentials gets this answer code
    uint32_t user_key = 0x11223344;
    // The live stream a preview open (kMainStreamOpen) gets: answered, streamed in packs (or in frame
    // envelopes after a GCM login, sealed when `live_sealed`), then the connection is closed.
    std::vector<std::vector<uint8_t>> live_frames;
    bool live_sealed = false;
    uint16_t live_refuse = 0;  // non-zero: the open is answered with this code
    std::vector<uint8_t> login_answer;  // non-empty: sent as the login answer body instead
    int login_delay_ms = 0;      // > 0: an accepted login is answered this late (a slow device)
    // A device that takes what it is sent slowly (a firmware image, say): each connection reads at
    // most `slow_read_bytes` at a time, one read every `slow_read_ms`, through a receive buffer of
    // `slow_receive_buffer` bytes (0: the system's), so the sender's writes wait for it. Each read
    // notes when its bytes reached the device (the kernel's arrival time, MediaLink::arrived).
    // 0 bytes: reads as the bytes come.
    size_t slow_read_bytes = 0;
    int slow_read_ms = 0;
    int slow_receive_buffer = 0;
    // When set, the device's password as it stands now (the device's one account, which other
    // roads change too); `password` otherwise.
    std::function<std::string()> current_password;
};

struct MediaReceived {
    uint16_t main, sub;
    uint32_t seq;
    std::vector<uint8_t> body;
};

// One connection as a worker exchange sees it. Called only on the device's I/O thread (inside a
// handler, or in work the handler posted or chained on `on_drained`).
class MediaLink {
public:
    virtual ~MediaLink() = default;
    // A message in the connection's protection (an envelope after an SRP-6a login).
    virtual bool send_msg(const wznet::MsgHeadWrap& head, uint16_t ack, const std::vector<uint8_t>& body) = 0;
    // A frame (40-byte head and payload) inside an envelope, for protected connections.
    // `inner_main` other than 0 (a clear envelope only) marks something else than a frame.
    virtual bool send_frame_v1(const std::vector<uint8_t>& frame, bool encrypt, uint16_t inner_main = 0) = 0;
    // One frame of a batch, as for send_frame_v1; the batch keeps the frame alive until sealed.
    struct BatchFrame {
        std::shared_ptr<const std::vector<uint8_t>> frame;
        bool encrypt = true;
        uint16_t inner_main = 0;
    };
    // Frame envelopes numbered now, in order, and sealed on the device's sealing threads; they
    // join the send queue together, then `landed` runs. Whatever is sent on the link meanwhile
    // goes after them. False (nothing sent) when a frame does not fit an envelope. A link that
    // closes first sends none of them and drops `landed`.
    virtual bool send_frames_v1(std::vector<BatchFrame> frames, std::function<void()> landed) = 0;
    virtual void send_raw(std::vector<uint8_t> bytes) = 0;
    // Called once when every queued byte has been written.
    void on_drained(std::function<void()> fn) { on_queue_below(0, std::move(fn)); }
    // Called once when no more than `left` buffers wait to be written: a sender that refills
    // then keeps the socket busy while it makes the next bytes.
    virtual void on_queue_below(size_t left, std::function<void()> fn) = 0;
    // The next `n` bytes of the stream are not messages: they go to `fn` as they come.
    virtual void take_raw(uint64_t n, std::function<void(const uint8_t*, size_t)> fn) = 0;
    virtual void close() = 0;
    virtual int protection() const = 0;
    // When the bytes of the message (or raw bytes) being handled reached the device: the kernel's
    // receive time of the last segment read, for a slow reader; the time of the read otherwise.
    virtual std::chrono::system_clock::time_point arrived() const = 0;
    // Per-connection state of the handler.
    std::shared_ptr<void> state;
    // Called once if the peer resets the connection (not when it closes it, nor on the device's
    // own close).
    std::function<void()> on_reset;
};

// Takes one message of its main type; false closes the connection.
using MediaHandler = std::function<bool(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& head,
                                        const uint8_t* body, size_t size)>;

class MediaSessionDevice : public std::enable_shared_from_this<MediaSessionDevice> {
public:
    MediaSessionDevice(boost::asio::io_context& io, MediaSessionConfig cfg);
    ~MediaSessionDevice();

    // Listens on host:port (0: any free port).
    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    // Closes the listener and every connection; safe from any thread.
    void stop();
    // Listens on another address and port from now on, as after a network change; open sessions
    // stay.
    void move_to(const std::string& host, uint16_t port);
    uint16_t port() const { return port_; }

    // The login answer body the device sends (its u16 at offset 6 is 0x575A).
    std::vector<uint8_t> login_answer() const;

    // Answers to requests by (main, sub); sub 0xFFFF matches any sub. Several answers go in order.
    void set_answers(uint16_t main, uint16_t sub, std::vector<MediaAnswer> answers);
    // Safe from any thread.
    void push_alarm(uint16_t sub, std::vector<uint8_t> body);
    void drop_connections();
    // Hands every message of this main type to `h` instead of the canned answers (not recorded).
    void set_handler(uint16_t main, MediaHandler h);
    boost::asio::io_context& io() { return io_; }

    // The password the next login must give (a password change the device stored); safe from any
    // thread.
    void set_password(std::string password);
    std::string password() const;

    std::vector<MediaReceived> received() const;
    int logins() const;
    // SRP-6a exchanges completed (every socket of a protected device does one).
    int srp_logins() const;
    int connections() const;  // accepted since the start
    int open_connections() const;  // still open
    int delayed_logins() const;    // accepted logins whose answer was held back (login_delay_ms)
    // Envelopes received out of turn on their connection: (number before, number received).
    std::vector<std::pair<uint32_t, uint32_t>> envelope_jumps() const;


    class Session;

private:
    void accept();
    void drop_now();
    // Made on first use, so that devices which never seal a batch run no threads.
    boost::asio::thread_pool& seal_pool();
    friend class Session;

    boost::asio::io_context& io_;
    MediaSessionConfig cfg_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards everything below
    std::map<std::pair<uint16_t, uint16_t>, std::vector<MediaAnswer>> answers_;
    std::map<uint16_t, MediaHandler> handlers_;
    std::vector<MediaReceived> received_;
    std::set<std::shared_ptr<Session>> sessions_;
    int logins_ = 0;
    int srp_logins_ = 0;
    int connections_ = 0;
    int delayed_logins_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> envelope_jumps_;
    std::mutex pool_mu_;
    std::unique_ptr<boost::asio::thread_pool> seal_pool_;
};

}  // namespace devsim
