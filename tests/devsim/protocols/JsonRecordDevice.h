// The device side of recorded media over the JSON media stream protocol on one media port: the
// login with a stream id and key, remote playback (msg_type 2) and record download (msg_type 3)
// of a catalogue of recordings (the frames of DownloadDevice::frames_of), chosen by the request's
// time range (a download by file also by its record id), sent in windows of the request's frame
// count with a wait for the client's request for more between them, and closed by "end of file"
// or "no data". Faults: a failed open result, the first connection dropped after some frames,
// every connection closed right after its open.
// Every request and every frame sent is written down. Runs on the caller's I/O context.
#pragma once

#include "DownloadDevice.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace devsim {

struct JsonRecordConfig {
    std::string id = "record-id-1";
    std::string key_hex;     // 64 hex digits: the session key
    bool v1 = false;         // everything in clear
    uint32_t a01_limit = 0;  // non-zero: that many leading bytes of every frame go sealed
    std::vector<Recording> catalogue;
    int open_result = 200;
    size_t drop_first_after = 0;  // the first connection is closed after this many frames
    size_t hold_first_after = 0;  // the first connection sends no more after this many frames
    bool end_at_once = false;     // every connection is closed right after its open is answered
    std::string session_id = "rec-session-3";
    std::string check_id = "rec-check-5";
};

struct JsonRecordRequest {
    uint32_t msg_type;  // 2 playback, 3 download
    std::string head, body;
    uint64_t from_s = 0, to_s = 0;  // the range asked for, UTC seconds
    std::chrono::steady_clock::time_point at;  // when it came
};

class JsonRecordDevice : public std::enable_shared_from_this<JsonRecordDevice> {
public:
    JsonRecordDevice(boost::asio::io_context& io, JsonRecordConfig cfg);
    ~JsonRecordDevice();

    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    // Safe from any thread.
    void stop();
    void drop_connections();
    // Serves a connection accepted elsewhere (a port shared with the web side).
    void adopt(boost::asio::ip::tcp::socket s);
    uint16_t port() const { return port_; }

    std::vector<JsonRecordRequest> requests() const;
    // Every frame sent, in order, over all connections.
    std::vector<std::vector<uint8_t>> sent() const;
    int connections() const;
    int requests_for_more() const;
    int heartbeats() const;

    class Session;

private:
    void accept();
    friend class Session;

    boost::asio::io_context& io_;
    JsonRecordConfig cfg_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards everything below
    std::vector<JsonRecordRequest> requests_;
    std::vector<std::vector<uint8_t>> sent_;
    std::set<std::shared_ptr<Session>> sessions_;
    int connections_ = 0;
    int more_ = 0;
    int heartbeats_ = 0;
};

}  // namespace devsim
