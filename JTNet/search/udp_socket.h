// A blocking IPv4 UDP socket with time-outs, owned by value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace wznet {

class udp_socket {
public:
    udp_socket() = default;
    ~udp_socket() { close(); }
    udp_socket(udp_socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    udp_socket& operator=(udp_socket&& o) noexcept;
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    // Opens and binds to local_ip (network order) and a port the system picks.
    [[nodiscard]] bool open_bound(in_addr_t local_ip);
    [[nodiscard]] bool set_broadcast(bool on);
    [[nodiscard]] bool set_send_timeout_ms(unsigned ms);
    // Past the system's ceiling when the process may (discovery bursts need it).
    [[nodiscard]] bool set_recv_buffer(int bytes);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // True when every byte went out.
    [[nodiscard]] bool send_to(in_addr_t ip, uint16_t port, const void* data, size_t len);
    // The same from the local address `source` (network order) through interface `if_index` (0:
    // the one holding `source`), from a socket bound to the wildcard address: a limited broadcast
    // then leaves through that interface whatever the routing table says.
    [[nodiscard]] bool send_from(in_addr_t source, unsigned if_index, in_addr_t ip, uint16_t port,
                                 const void* data, size_t len);
    // Makes every received datagram name the interface it arrived on.
    [[nodiscard]] bool set_receive_interface(bool on);
    // Makes every received datagram carry the time the kernel queued it, so a reader that runs
    // late still judges it by when it came.
    [[nodiscard]] bool set_arrival_stamps(bool on);

    struct received {
        size_t len;
        in_addr_t from_ip;   // network order
        uint16_t from_port;  // host order
        unsigned if_index;   // arrival interface; 0 unless set_receive_interface is on
        // When the kernel queued it (set_arrival_stamps), otherwise when it was read.
        std::chrono::steady_clock::time_point arrived;
    };
    // Waits up to timeout_ms until a datagram is queued; false when none came.
    bool wait_readable(int timeout_ms);
    // Waits up to timeout_ms for one datagram (0: takes one only when one is queued); nullopt on
    // time-out or error.
    std::optional<received> recv_from(void* buf, size_t size, int timeout_ms);
    // The same for up to `count` datagrams (at most kMaxBatch) in one call: waits up to timeout_ms
    // for the first, then takes what is queued. Datagram i lands in bufs + i * slot (cut to slot
    // bytes) and out[i] describes it. Returns how many were read; 0 on time-out or error.
    static constexpr size_t kMaxBatch = 64;
    size_t recv_many(uint8_t* bufs, size_t slot, received* out, size_t count, int timeout_ms);

    void close();

private:
    // An on/off socket option; false (logged as `what`) when the system refuses it.
    [[nodiscard]] bool set_switch(int level, int option, bool on, const char* what);

    int fd_ = -1;
};

// Dotted IPv4 text to network order; nullopt for anything else (strict, as inet_pton).
std::optional<in_addr_t> parse_ipv4(const char* text);
std::string ipv4_text(in_addr_t net_order);

}  // namespace wznet
