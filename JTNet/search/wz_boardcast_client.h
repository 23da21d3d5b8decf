// One asynchronous UDP client of the interface search or the broadcast tool, bound to one local
// interface address and living on one of the SDK's I/O contexts.
//
// Search mode sends the search request to each address of its block (or once to the broadcast
// address), then collects answers until no answer naming a new device came for the receive limit:
// strays, broken datagrams and repeats of answers already heard are read and dropped without
// holding the search. Tool mode broadcasts the Wi-Fi record every interval until stopped.
//
// Each completion takes one datagram, and the next one's completion waits its turn in the I/O
// context's queue behind the timer and any posted stop: a flood holds neither.
#pragma once

#include "JTNet.h"
#include "hl/callback_gate.h"
#include "io_context_pool.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wznet {

class wz_boardcast_client : public std::enable_shared_from_this<wz_boardcast_client> {
public:
    // Search answers: a record and its sender's address (network order), or null when the client
    // ended by itself. True when the record named a device the search had not reported yet: only
    // that restarts the receive time-out.
    using search_handler = std::function<bool(const SearchDevRsp*, in_addr_t, wz_boardcast_client*)>;
    // Tool answers: the answer body, or (null, 0) when the client ended by itself.
    using tool_handler = std::function<void(const uint8_t*, size_t, wz_boardcast_client*)>;

    struct search_setup {
        uint32_t local_ip;       // network order
        int8_t search_type;
        uint32_t first_host;     // host order; 255.255.255.255 for a broadcast
        uint32_t count;
        bool broadcast;
        uint32_t recv_timeout_ms;
    };
    struct tool_setup {
        uint32_t local_ip;
        std::string ssid;
        std::string password;
        unsigned interval_ms;
    };

    static std::shared_ptr<wz_boardcast_client> make_search(wz::io_context& io, const search_setup& s,
                                                            search_handler handler);
    static std::shared_ptr<wz_boardcast_client> make_tool(wz::io_context& io, const tool_setup& s,
                                                          tool_handler handler);

    // Posts the start to the client's I/O context.
    void start();
    // Runs the stop on the I/O context (inline when called there) without the end notice.
    void stop();
    // Posts that stop (for a caller on another I/O thread, which must not wait for this one).
    void stop_later();

    // Tool-mode body: u32 76, the network name and password (each only with 1 to 36 characters).
    static std::array<uint8_t, 76> tool_body(const std::string& ssid, const std::string& password);

    static constexpr unsigned kSearchPeriodMs = 500;
    static constexpr unsigned kSendLimitMs = 1000;

private:
    enum class mode { search, tool };
    explicit wz_boardcast_client(wz::io_context& io) : io_(io), socket_(io), timer_(io) {}

    void do_start();
    void do_stop();
    void send_next();
    void begin_receive();
    void read_next();
    void handle_datagram(size_t n);
    void arm_timer();
    void on_timer();
    void end();  // ends by itself: tells the owner, then stops
    bool sender_allowed(uint32_t host) const;

    wz::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    bool running_ = false;
    mode mode_ = mode::search;
    uint32_t local_ip_ = 0;
    bool broadcast_ = true;
    int8_t search_type_ = 0;
    uint32_t first_ = 0;
    uint32_t count_ = 1;
    uint32_t next_index_ = 0;
    unsigned period_ms_ = kSearchPeriodMs;
    uint64_t send_limit_ms_ = kSendLimitMs;
    uint64_t recv_limit_ms_ = 1000;
    uint64_t send_elapsed_ = 0;
    uint64_t recv_elapsed_ = 0;
    bool sending_ = false;
    bool receiving_ = false;
    uint16_t out_main_ = 0;
    std::vector<uint8_t> out_body_;
    uint32_t tool_seq_ = 0;
    uint32_t search_seq_ = 0;
    std::array<uint8_t, 1500> recv_buf_{};
    boost::asio::ip::udp::endpoint sender_;
    search_handler search_handler_;
    tool_handler tool_handler_;
    std::string ssid_;
    std::string password_;
};

// An owner's stop: marks the owner stopped and takes its clients out under its lock, closes the
// owner's callback gate (no callback of the owner runs once this returns; its own callback may
// call this), then stops the clients: on an I/O thread (inside a callback, or the owner's last
// holder letting go there) posted, as that thread must not wait for another.
void stop_clients(std::mutex& owner_mutex, bool& stopped, std::vector<std::shared_ptr<wz_boardcast_client>>& clients,
                  hl::callback_gate& gate);

}  // namespace wznet
