// The device side of the JSON media stream protocol on one media port: the login with a stream
// id and key (session id and check id handed out), the live stream of a list of frames (plain or
// with their leading part sealed), heartbeat answers, a talk session that echoes the client's
// audio, and scripted faults (failed results, a drop or a stall of the first connection). Every
// frame it sends is written down, so a test can compare what arrived with what left.
// Runs on the caller's I/O context (one thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <wz_buffer.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace devsim {

struct JsonMediaConfig {
    std::string id = "stream-id-1";
    std::string key_hex;  // 64 hex digits: the session key
    bool v1 = false;      // everything in clear
    uint32_t a01_limit = 0;  // non-zero: that many leading bytes of every frame go sealed
    std::vector<std::vector<uint8_t>> frames;  // the live stream: heads and payloads
    bool loop = false;                          // start over after the last frame (benchmarks)
    bool close_at_end = false;                  // close the connection after the last frame
    bool index_time = true;  // live frames carry "index_time": their position, 1-based
    int open_result = 200;
    int talk_result = 200;
    bool talk_encrypt = false;  // the talk reply asks for sealed audio
    // The device's own audio, sent as soon as the talk is open (a device streams its microphone).
    std::vector<std::vector<uint8_t>> talk_frames;
    size_t drop_first_after = 0;   // the first connection is closed after this many frames
    size_t stall_first_after = 0;  // the first connection goes silent after this many frames
    bool answer_heartbeats = true;
    std::string session_id = "session-7";
    std::string check_id = "check-9";
};

struct JsonMediaReceived {
    uint32_t msg_type;
    std::string head;
    std::string body;
    std::vector<uint8_t> frame;  // a talk frame, opened
};

class JsonMediaDevice : public std::enable_shared_from_this<JsonMediaDevice> {
public:
    JsonMediaDevice(boost::asio::io_context& io, JsonMediaConfig cfg);
    ~JsonMediaDevice();

    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    // Safe from any thread.
    void stop();
    void drop_connections();
    // Serves a connection accepted elsewhere (a web port that carries the media protocol too).
    void adopt(boost::asio::ip::tcp::socket s);
    uint16_t port() const { return port_; }

    std::vector<JsonMediaReceived> received() const;
    // Index into cfg.frames of every frame sent, in order (the manifest).
    std::vector<size_t> sent() const;
    int connections() const;

    class Session;

private:
    void accept();
    friend class Session;

    boost::asio::io_context& io_;
    JsonMediaConfig cfg_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards everything below
    std::vector<JsonMediaReceived> received_;
    std::vector<size_t> sent_;
    std::set<std::shared_ptr<Session>> sessions_;
    std::vector<std::shared_ptr<const wz::buffer>> loop_cache_;  // I/O thread only
    int connections_ = 0;
};

}  // namespace devsim
