// The asynchronous login session of one device over the private protocol on its media port:
// login request, SRP-6a when the device demands it, the protection mode the device chose,
// heartbeats, the one-second receive watch, alarms and the answers of timed requests.
#pragma once

#include "MsgCodec.h"
#include "MsgHeadWrap.h"
#include "async_host_lookup.h"
#include "halt_gate.h"
#include "io_context_pool.h"
#include "login_record.h"
#include "srp6/jt_srp6_client.h"
#include "wz_buffer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wznet {

class session_conn;

// One received message, plain: its head and its body.
struct msg_view {
    MsgHeadWrap head;
    // Not owned. The view is good only while the buffer behind it lives, so code that needs the
    // bytes after the call must copy them.
    const uint8_t* body = nullptr;
    size_t size = 0;
};

using result_promise = std::shared_ptr<std::promise<unsigned>>;

// Must be owned by a shared_ptr: _QuerySet hands weak_from_this() to each awaited task, and with
// no owner that pointer is empty, so a task that times out could not take itself out of
// sync_tasks_.
class conn_media : public std::enable_shared_from_this<conn_media> {
public:
    class timeout_task;

    conn_media(session_conn* owner, wz::io_context& io);
    ~conn_media();

    void start(const login_record& rec);
    void stop();

    // The promise gets 0 when the request is refused or fails, 1 for a simple_cmd handed to send,
    // and the sequence number when answers go to a callback. For an awaited answer it is set
    // later: 1 for success, 2 for no permission, 0 otherwise.
    void _QuerySet(result_promise promise, const void* request, unsigned msg_type,
                   timeout_task_type type, unsigned value);
    // Takes the sequence number that _QuerySet put in the promise. With a null test the task is
    // only forgotten and nothing is sent.
    void _RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test);

    // Used by the timed requests.
    void remove_sync(uint32_t seq);
    bool stopped() const { return stopped_; }
    // The gate its connects and writes pass (closed when the connection is halted).
    halt_gate* gate() const;

private:
    using error_code = boost::system::error_code;

    void handle_timer(const error_code& ec);
    void on_resolve(const error_code& ec, wz::async_host_lookup::endpoints results);
    void do_connect();
    void on_connect(const error_code& ec);
    void start_session(const error_code& ec, long count);
    void on_write(const error_code& ec, long count);
    void on_fail(const error_code& ec, const char* text);
    void send(std::vector<uint8_t> packed, bool heartbeat);
    [[nodiscard]] int pack(MsgHeadWrap head, const uint8_t* body, std::vector<uint8_t>& out,
                           uint32_t* seq);
    [[nodiscard]] bool send_msg(uint16_t main, uint16_t sub, const uint8_t* body, size_t size,
                                uint32_t* seq = nullptr);
    [[nodiscard]] bool send_login_request(bool after_srp = false);
    [[nodiscard]] int split();
    [[nodiscard]] int unwrap_and_handle(uint8_t* msg, size_t len);
    [[nodiscard]] int on_message(msg_view& m);
    [[nodiscard]] int on_login_answer(msg_view& m);
    [[nodiscard]] int on_srp_step(msg_view& m);
    [[nodiscard]] int srp_begin(const msg_view& m);
    [[nodiscard]] int srp_step1();
    void on_refused(msg_view& m);
    // True means a waiting task took the message, even when the device refused the request. False
    // leaves it for another handler.
    bool answer_sync(const msg_view& m);
    bool answer_async(const msg_view& m);
    void cancel_all();
    void report(uint32_t code, const error_code& ec, const char* text);

    std::weak_ptr<conn_media> self_;
    session_conn* owner_;
    wz::io_context& io_;
    bool stopped_ = false;
    std::vector<uint8_t> relay_prefix_;
    wz::async_host_lookup::endpoints endpoints_;
    std::shared_ptr<wz::async_host_lookup> lookup_;
    boost::asio::ip::tcp::socket socket_;
    int read_state_ = 0;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    login_record rec_;
    uint32_t idle_ticks_ = 0;
    uint32_t heartbeat_ticks_ = 0;
    bool retry_ = false;
    int login_mode_ = 2;
    bool prot_fixed_ = false;
    int prot_mode_ = kModeScrambled;
    int prot_asked_ = kModeScrambled;
    // Requests are accepted only while this is 1. In any other state _QuerySet sets the promise to
    // 0 without sending.
    int state_ = 0;
    bool read_pending_ = false;
    bool write_pending_ = false;
    struct send_entry {
        std::vector<uint8_t> data;
        bool heartbeat;
    };
    std::deque<send_entry> send_queue_;
    wz::buffer recv_;
    bool heartbeat_sent_ = false;
    int unanswered_heartbeats_ = 0;
    uint32_t msg_counter_ = 0;
    int srp_restarts_ = 0;
    wz_srp6_client srp_;
    MsgCodec codec_;   // the envelope modes
    SendBuffer envelope_out_;
    std::unique_ptr<MsgBuf> envelope_in_;
    // Awaited requests by the sequence number pack() gave them. An entry leaves on its answer, its
    // timeout or cancel_all.
    std::map<uint32_t, std::shared_ptr<timeout_task>> sync_tasks_;
    // Requests answered through callbacks, by sequence number. They have no timer, so an entry
    // stays until its last answer, _RemoteTestStop or cancel_all.
    std::map<uint32_t, std::shared_ptr<timeout_task>> async_tasks_;
};

}  // namespace wznet
