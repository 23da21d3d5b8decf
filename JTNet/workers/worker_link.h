// What every private-protocol worker shares: its own blocking socket to the device's media port
// (created, shut down and closed under one lock, so a stop cannot miss a socket being made), the
// socket's SRP-6a login with the connection's credentials, the request exchange with its match
// test, the wait for the connection's login, and the one scale of the workers' long waits.
#pragma once

#include "DevConnection.h"
#include "WZSyncSocketWrapper.h"
#include "wake_signal.h"
#include "wz_event.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wznet {

// Worker waits of seconds (receive time-outs, retry pauses) are divided by this; tests shorten
// them. 1 in production.
void set_worker_time_divisor(int divisor);
int worker_ms(int ms);

// The credentials of one worker socket's login, copied from the connection.
class worker_login_source : public SyncLoginSource {
public:
    worker_login_source() = default;
    ~worker_login_source() override;
    void set(const worker_view& v);
    std::string login_user() const override;
    std::string login_password() const override;
    int remembered_protection_mode() const override;

private:
    mutable std::mutex mu_;
    std::string user_, password_;
    int mode_ = 0;
};

struct socket_times {
    int send_s;
    int recv_s;
    int rcvbuf;    // 0: leave the system's size
    int connect_ms;
};

class worker_socket {
public:
    explicit worker_socket(const char* tag);
    worker_socket(const worker_socket&) = delete;
    worker_socket& operator=(const worker_socket&) = delete;

    // Creates the socket for the view's address and media port unless `killed()`; false when
    // the worker is stopping or the socket cannot be made.
    [[nodiscard]] bool create(const worker_view& v);
    [[nodiscard]] bool set_times(int send_s, int recv_s);
    [[nodiscard]] bool set_rcvbuf(int bytes);
    [[nodiscard]] bool connect(int ms);
    // Creates, sets the times and connects.
    [[nodiscard]] bool open(const worker_view& v, const socket_times& t);
    // Sends the request (SRP-6a login first when the device wants it) and takes the answer; true
    // only when the answer has the request's main type, sub-type and sequence.
    [[nodiscard]] bool exchange(const worker_view& v, const MsgHeadWrap& head, const uint8_t* body,
                                MsgBuf& answer, const char* relay_text = nullptr, bool* enc = nullptr);

    // Shuts the socket down for good: later creates fail, blocked calls (a name lookup among them)
    // return.
    void kill();
    // As kill, but the connection is reset: nothing more of what waits unsent reaches the device.
    // True when the send marked last (SyncSocket::MarkNextSendLast) had all left before.
    bool cut();
    // Shuts the current socket down (blocked calls return); a later create may open a new one.
    void shutdown();
    // Closes the current socket; a later create may open a new one.
    void close();
    bool killed() const { return killed_.load(); }

    WZSyncSocketWrapper& sock() { return sock_; }

private:
    std::mutex mu_;
    std::atomic<bool> killed_{false};
    wz::wake_signal killed_wake_;  // raised without mu_, which a create holds through its lookup
    worker_login_source creds_;
    WZSyncSocketWrapper sock_;
};

// A request head of the worker's connection: the mode bits, main and sub type, body length and
// the next process-wide sequence number.
MsgHeadWrap worker_head(const worker_view& v, uint16_t main, uint16_t sub, uint32_t size);

// Waits until the connection is logged in, testing `stop` every 100 ms. False when the stop
// event is (or becomes) set, or `running` is cleared.
bool wait_logged_in(DevConnection& conn, wz_event* stop, const std::atomic<bool>* running = nullptr);

// True when errno of the last failed receive says time-out.
bool last_error_was_timeout();

uint32_t now_ms32();

// A worker's heap-copied message: head plus body.
struct queued_msg {
    MsgHeadWrap head;
    std::vector<uint8_t> body;
};

// The sending half of a socket that a receive task reads at the same time: its own codec (with
// the keys of the socket's login, so no cipher context is shared between the two threads) and
// its own buffer. Envelopes go on with the socket's own count, as the device checks it: the send
// side takes the count over with the keys and hands it back when it ends.
class send_side {
public:
    // Takes the socket's protection and envelope count after its login; call before the send
    // task may send, while nothing else sends on the socket.
    void take(WZSyncSocketWrapper& s);
    // Ends the sending; the socket's codec goes on with the count. Call after the send task
    // ended, on the thread that owns the socket.
    void clear(WZSyncSocketWrapper& s);
    [[nodiscard]] bool send(WZSyncSocketWrapper& s, const MsgHeadWrap& head, const uint8_t* body);
    [[nodiscard]] bool send_frame_v1(WZSyncSocketWrapper& s, const uint8_t* frame, size_t len, bool encrypt);

private:
    std::mutex mu_;
    bool ready_ = false;
    MsgCodec codec_;
    SendBuffer out_;
};

// Counting semaphore of the workers' send tasks.
class wz_semaphore {
public:
    void post(int n = 1);
    // ms < 0 waits without limit. True when one count was taken.
    bool wait(int ms);
    void drain();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace wznet
