// The clients of the JSON media stream protocol. `wz::tcp_client` connects with watchdogs, runs
// the read loop and the write queue and keeps the time-outs on a 2-second tick; it stops on its
// I/O thread and reconnects when asked. `wz::stream_client` speaks the protocol on top: login,
// open request, dispatch, statuses, frames to the application. The concrete kinds (live, talk,
// playback, download) add their open request. A client belongs to one handle record, which
// outlives it and keeps what survives reconnects.
#pragma once

#include "async_host_lookup.h"
#include "io_context_pool.h"
#include "json_reader.h"
#include "resume_mark.h"
#include "stream_msg.h"
#include "wz_buffer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

// Callbacks of the application: the status JSON text, and one frame (head and data).
typedef void (*wz_net_status_callback)(const char* json, void* user);
typedef bool (*wz_net_data_callback)(const uint8_t* frame, int len, void* user);

namespace wz {

// How long a protocol second lasts, in milliseconds (1000). Tests shorten it to run the
// time-outs, ticks and reconnect delays fast; the counts stay as the protocol has them.
void set_stream_second_ms(int ms);
// "%04d-%02d-%02d %02d:%02d:%02d" of a frame time (microseconds, UTC).
std::string utc_text(uint64_t us);
int stream_second_ms();

// The session info of a handle, filled from JSON text.
struct session_info {
    std::string host;
    int port = 0;
    std::string log_tag;
    std::string id;
    std::string key;       // key bytes; never logged
    std::string key_text;  // the hex text; never logged
    int channel = -1;
    bool v1 = false;
    uint32_t session_index = 0;
    bool relay = false;
    bool analogy_channel = false;
    bool speaker_channel = false;
    void wipe_key();
};

// What the dispatch of received frames keeps per handle.
struct last_frame_record : wznet::ResumeMark {
    bool check_done = true;
    void reset() { *this = last_frame_record{}; }
};

class stream_client;

// The handle record behind a `wz_net_` handle (the live, talk, playback and download handles
// derive from it).
class base_client_wrapper {
public:
    virtual ~base_client_wrapper();
    virtual int update_session_info(const char* json) = 0;
    virtual int close_record_file() { return -1; }
    virtual void set_password(const char*) {}

    // Stops the held client (if any) and releases it: 0, or -1 without a client.
    int stop_client(const char* reason);

    session_info info;
    std::string session_id;
    std::string check_id;
    wz_net_data_callback data_cb = nullptr;
    wz_net_status_callback status_cb = nullptr;
    void* user = nullptr;
    uint64_t index_time = 0;
    std::string stream_mode = "Mainstream";
    last_frame_record last;
    int speed_control = 0;
    bool first_notice = false;
    bool second_notice = false;
    std::shared_ptr<stream_client> client;
};

class tcp_client : public std::enable_shared_from_this<tcp_client> {
public:
    tcp_client(io_context& io, int kind);
    virtual ~tcp_client();
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    // Any thread: posts the start.
    void start();
    // Any thread: asks for a stop and returns at once.
    void stop(const char* reason);
    // Any thread but the client's own: returns after the client has fully stopped.
    void stop_sync(const char* reason);

    void set_connection(const std::string& host, int port, int channel, bool auto_reconnect,
                        const std::string& log_tag);
    int kind() const { return kind_; }
    io_context& io() { return io_; }

protected:
    virtual int packer(buffer& out) = 0;
    virtual int unpacker(buffer& in) = 0;
    virtual int packer_heartbeat(buffer& out) = 0;
    virtual void handle_connect_status(int status_kind) = 0;
    virtual void reset_stream() = 0;
    virtual int send_from_out(buffer& payload) = 0;

    void queue(buffer&& message, bool heartbeat);
    void log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Any thread: whether the connection is up (the socket itself belongs to the I/O thread).
    bool socket_open() const { return open_.load(); }

    std::atomic<bool> app_stopped_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> open_{false};
    bool auto_reconnect_ = false;
    int channel_ = -1;

private:
    using error_code = boost::system::error_code;
    struct item {
        buffer data;
        bool heartbeat;
    };

    void start_in_loop();
    void on_resolve(const error_code& ec, async_host_lookup::endpoints results);
    void start_session(const error_code& ec, long bytes);
    void write_front();
    void handle_send(const error_code& ec, size_t bytes);
    void arm_async(int seconds);
    void handle_async_timer(const error_code& ec);
    void arm_read_write();
    void handle_read_write_timer(const error_code& ec);
    void handle_reconnect(const error_code& ec);
    void stop_in_loop(const char* message);
    void reset_connection();
    std::string reason(const error_code& ec, const char* what) const;
    std::chrono::milliseconds seconds(int s) const;

    const int kind_;
    io_context& io_;
    std::shared_ptr<async_host_lookup> lookup_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer async_timer_;
    boost::asio::steady_timer rw_timer_;
    int read_state_ = 0;
    bool tolerate_ = true;
    int outstanding_heartbeats_ = 0;
    int resolve_timeout_ = 5, connect_timeout_ = 5, reconnect_delay_ = 5, read_timeout_ = 15, write_timeout_ = 15,
        heartbeat_interval_ = 5;
    int read_elapsed_ = 0, write_elapsed_ = 0, heartbeat_elapsed_ = 0;
    std::string host_, log_tag_;
    int port_ = 0;
    bool heartbeat_on_ = true, resolving_ = false, connecting_ = false, reading_ = false, sending_ = false,
         async_armed_ = false, rw_armed_ = false,
         closed_reported_ = true,  // nothing to report before the first start
         heartbeat_written_ = false;
    bool reconnect_wait_ = false;
    std::deque<item> send_buffer_;
    buffer recv_;
    std::mutex m_;
    std::condition_variable cv_;
    bool* e_ = nullptr;  // the flag of a waiting stop_sync caller, under m_
};

class stream_client : public tcp_client {
public:
    stream_client(io_context& io, base_client_wrapper* handle, int kind);
    ~stream_client() override;

    // Any thread: queues a payload (one frame) for sending. 0; -1 when stopped or closed; the
    // buffer's code when the copy fails.
    int send_from_outside(const uint8_t* data, size_t len);
    // I/O thread: the application's request for more data.
    void handle_request_more(bool ask);
    // I/O thread: forget the handle (it is going away).
    void detach() { handle_ = nullptr; }
    void set_half_duplex(bool on) { half_duplex_ = on; }

protected:
    virtual void packer_json_head(Json::Value& head) = 0;
    virtual void packer_json_body(Json::Value& body) = 0;

    int packer(buffer& out) override;
    int unpacker(buffer& in) override;
    int packer_heartbeat(buffer& out) override;
    void handle_connect_status(int status_kind) override;
    void reset_stream() override;
    int send_from_out(buffer& payload) override;

    base_client_wrapper* handle_;

private:
    int dispatch_msg(uint8_t* m, size_t len);
    int media_frame(uint8_t* frame, size_t len, bool encrypted);
    bool deliver(const uint8_t* frame, size_t len);
    void deliver_control(uint32_t code, const uint8_t* announced);
    int send_small_msg(buffer& out, uint32_t type, const uint8_t* payload, size_t len);
    int finish(buffer& out, const Json::Value& head, const Json::Value& body, const uint8_t* payload, size_t len,
               bool with_preamble);
    msg::session_cipher cipher();

    uint32_t seq_;
    bool login_built_ = false, session_ready_ = false, first_frame_ = false, a01_logged_ = false,
         device_awaits_ = false, asked_more_ = false, refused_ = false;
    int dropped_ = 0;
    uint32_t encrypt_limit_ = 0;
    bool half_duplex_ = false;
    msg::json_reader reader_;  // the JSON texts of every received message, this session's only
    hl::crypto::Aes256Gcm gcm_;
    std::string keyed_with_;  // the key gcm_ holds, compared before each connection; wiped
};

}  // namespace wz
