/*
 * Gives a worker a socket that another thread can stop, with the helpers around it. A worker waits
 * for the connection's login, opens its worker_socket from the view and exchanges requests on it;
 * kill or cut ends this for good, while shutdown and close leave a later create possible. For
 * sending beside a receive task, send_side takes over the keys and envelope count after the
 * socket's login and returns the count in clear.
 */
#include "worker_link.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace wznet {

namespace {

std::atomic<int> g_divisor{1};

}  // namespace

void set_worker_time_divisor(int divisor) { g_divisor.store(divisor > 0 ? divisor : 1); }

int worker_ms(int ms)
{
    const int d = g_divisor.load();
    const int v = ms / d;
    // Never 0, because a zero socket time-out means no limit: 50 ms with a divisor of 100 gives 1
    // ms.
    return v > 0 ? v : 1;
}

worker_login_source::~worker_login_source() { OPENSSL_cleanse(password_.data(), password_.size()); }

void worker_login_source::set(const worker_view& v)
{
    std::lock_guard<std::mutex> lock(mu_);
    user_ = v.user;
    // Wiped before the assignment, which may move the string to new storage and leave the old
    // password in freed memory.
    OPENSSL_cleanse(password_.data(), password_.size());
    password_ = v.password;
    mode_ = v.protection_mode;
}

std::string worker_login_source::login_user() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return user_;
}

std::string worker_login_source::login_password() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return password_;
}

int worker_login_source::remembered_protection_mode() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return mode_;
}

worker_socket::worker_socket(const char* tag) : sock_(&creds_, tag) {}

bool worker_socket::create(const worker_view& v)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the lock that kill and cut take: either they came first and no socket is made,
    // or they wait and then find the new socket to shut down.
    if (killed_)
        return false;
    creds_.set(v);
    return sock_.Socket(v.address.c_str(), v.media_port, v.log_tag.c_str(), true, &killed_wake_);
}

namespace {

bool set_time(int fd, int opt, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // A timeval wants whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000
    // us.
    tv.tv_usec = (ms % 1000) * 1000;
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

}  // namespace

bool worker_socket::set_times(int send_s, int recv_s)
{
    const int fd = sock_.fd();
    return set_time(fd, SO_SNDTIMEO, worker_ms(send_s * 1000)) && set_time(fd, SO_RCVTIMEO, worker_ms(recv_s * 1000));
}

bool worker_socket::set_rcvbuf(int bytes) { return sock_.SetSockOpt(SO_RCVBUF, &bytes, SOL_SOCKET); }

bool worker_socket::connect(int ms) { return !killed_ && sock_.ConnectWithTimeout(ms); }

bool worker_socket::open(const worker_view& v, const socket_times& t)
{
    // The steps stop at the first failure. The receive buffer is set before connecting because TCP
    // settles its window scale in the handshake.
    return create(v) && set_times(t.send_s, t.recv_s) && (t.rcvbuf == 0 || set_rcvbuf(t.rcvbuf)) &&
           connect(t.connect_ms);
}

bool worker_socket::exchange(const worker_view& v, const MsgHeadWrap& head, const uint8_t* body, MsgBuf& answer,
                             const char* relay_text, bool* enc)
{
    if (killed_)
        return false;
    if (!sock_.SendAndRecvMsg(head, body, answer, true, v.login_type_24, relay_text, enc))
        return false;
    // An answer to another request counts as a failure even though it was received; the sequence
    // number tells two requests of the same type apart.
    return answer.head.main == head.main && answer.head.sub == head.sub && answer.head.seq == head.seq;
}

void worker_socket::kill()
{
    // Raised before locking: taking the lock first would mean waiting for the very lookup in
    // create that this signal has to end.
    killed_wake_.raise();
    std::lock_guard<std::mutex> lock(mu_);
    killed_ = true;
    sock_.KillSocket(__LINE__);
}

bool worker_socket::cut()
{
    killed_wake_.raise();
    std::lock_guard<std::mutex> lock(mu_);
    killed_ = true;
    return sock_.Cut(__LINE__);
}

void worker_socket::shutdown()
{
    std::lock_guard<std::mutex> lock(mu_);
    sock_.KillSocket(__LINE__);
}

void worker_socket::close()
{
    std::lock_guard<std::mutex> lock(mu_);
    sock_.Close(__LINE__);
}

MsgHeadWrap worker_head(const worker_view& v, uint16_t main, uint16_t sub, uint32_t size)
{
    MsgHeadWrap h;
    h.flags = static_cast<uint8_t>(v.mode_bits & 0x03u);
    h.main = main;
    h.sub = sub;
    h.size = size;
    h.seq = next_msg_seq();
    return h;
}

bool wait_logged_in(DevConnection& conn, wz_event* stop, const std::atomic<bool>* running)
{
    for (;;) {
        if (running && !running->load())
            return false;
        if (stop && wz_event_wait(stop, 0))
            return false;
        // The event alone is not enough, the connection must also report that it is logged in;
        // otherwise the loop goes on polling.
        if (wz_event_wait(conn.login_event(), 0) && conn.logged_in())
            return true;
        if (stop) {
            // The wait on the stop event is also the pause between two polls, so a stop ends it at
            // once instead of after 100 ms.
            if (wz_event_wait(stop, 100))
                return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Reads the calling thread's errno, so call it right after the failed receive, before another call
// can change the value.
bool last_error_was_timeout() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT; }

uint32_t now_ms32()
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days; compare two times
    // by unsigned subtraction, not by size.
    return static_cast<uint32_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void send_side::take(WZSyncSocketWrapper& s)
{
    std::lock_guard<std::mutex> lock(mu_);
    codec_.set_mode(s.codec().mode());
    codec_.set_envelope_seq(s.codec().envelope_seq());
    const EnvelopeKeys& k = s.codec().keys();
    if (k.valid)
        codec_.set_keys(k.gcm, k.ofb_key, k.ofb_iv);
    else
        codec_.clear_keys();
    ready_ = true;
}

void send_side::clear(WZSyncSocketWrapper& s)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Only a side that has taken the count may return it; a second clear would otherwise put an
    // old count back into the socket's codec.
    if (ready_)
        s.codec().set_envelope_seq(codec_.envelope_seq());
    ready_ = false;
    codec_.clear_keys();
}

bool send_side::send(WZSyncSocketWrapper& s, const MsgHeadWrap& head, const uint8_t* body)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is held through Send, so that out_ is not overwritten by another sender and
    // messages leave in the order in which they were composed.
    return ready_ && codec_.compose(out_, head, body, false, false, false, nullptr) && s.Send(out_.data(), out_.size());
}

bool send_side::send_frame_v1(WZSyncSocketWrapper& s, const uint8_t* frame, size_t len, bool encrypt)
{
    std::lock_guard<std::mutex> lock(mu_);
    return ready_ && codec_.compose_frame_v1(out_, frame, len, encrypt) && s.Send(out_.data(), out_.size());
}

void wz_semaphore::post(int n)
{
    // Counts below 1 are treated as 1, so post(0) still adds one.
    for (int i = 0; i < (n > 0 ? n : 1); ++i) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++count_;
        }
        cv_.notify_one();
    }
}

bool wz_semaphore::wait(int ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    // With ms 0 this only tests the count; the predicate also covers wake-ups without a post.
    if (ms < 0)
        cv_.wait(lock, [this] { return count_ > 0; });
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

void wz_semaphore::drain()
{
    std::lock_guard<std::mutex> lock(mu_);
    count_ = 0;
}

}  // namespace wznet
