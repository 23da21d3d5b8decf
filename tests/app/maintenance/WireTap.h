// What the tool writes to chosen TCP ports on loopback, as the kernel sends it: every segment that
// carries data, opens a connection (SYN) or resets one (RST), with its destination and source
// ports, its length and the time the kernel sent it. A packet socket on "lo" (root, as the tests run) that sends
// nothing; a filter in the kernel passes only the chosen ports' segments, and only their heads.
// Reading runs on a thread of its own.
//
// A test that asks "did the tool write anything after the Stop began" asks this, not the device:
// a device reads late on a loaded machine, and what it reads late was written earlier.
#pragma once

#include "protocols/Arrivals.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace jttest {

class WireTap {
public:
    struct Segment {
        uint16_t port;
        uint16_t from;  // the tool's port: which of its connections
        size_t bytes;   // of data
        bool opens;     // SYN: a connection begins
        bool resets;    // RST: the connection is reset
        std::chrono::system_clock::time_point at;
    };

    explicit WireTap(const std::vector<uint16_t>& ports)
    {
        // Created without a protocol it takes nothing until it is bound, after its filter is set.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return;
        std::vector<sock_filter> code = program(ports);
        sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
        const int on = 1;
        const int room = 16 << 20;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (ports.empty() || ports.size() > 200 || ll.sll_ifindex == 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 &&
             ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) != 0) ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~WireTap()
    {
        done_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    bool open() const { return fd_ >= 0; }

    std::vector<Segment> segments() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return segments_;
    }
    // Waits until the reader has taken every segment the kernel queued for the tap before the
    // call (it has since found the queue empty twice), or `ms` have passed.
    bool caught_up(int ms) const
    {
        std::unique_lock<std::mutex> lock(mu_);
        const uint64_t from = empty_;
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return empty_ >= from + 2; });
    }
    // Segments the kernel passed but could not queue for the tap (its buffer full): a count above
    // zero means the record is not whole.
    unsigned dropped() const
    {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (fd_ < 0 || ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
            return 0;
        dropped_ += st.tp_drops;  // the kernel's count restarts at each read
        return dropped_;
    }

private:
    // Outgoing IPv4 TCP segments to one of the ports, their first 128 bytes (the heads).
    static std::vector<sock_filter> program(const std::vector<uint16_t>& ports)
    {
        const auto n = static_cast<uint8_t>(ports.size());
        const uint8_t drop = static_cast<uint8_t>(9 + n);  // index of the refusal
        std::vector<sock_filter> p = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, static_cast<uint8_t>(drop - 2)),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, static_cast<uint8_t>(drop - 5)),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, static_cast<uint8_t>(drop - 7)),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        };
        for (uint8_t i = 0; i < n; ++i)
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ports[i], static_cast<uint8_t>(n - i), 0));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, 128));
        return p;
    }

    void read()
    {
        while (!done_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                found_empty();
                continue;
            }
            for (int k = 0; k < 32; ++k) {
                uint8_t head[128];
                std::chrono::system_clock::time_point sent;
                const ssize_t got = devsim::read_stamped(fd_, head, sizeof head, sent);
                if (got < 0) {
                    found_empty();
                    break;
                }
                note(head, static_cast<size_t>(got), sent);
            }
        }
    }

    void found_empty()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++empty_;
        cv_.notify_all();
    }

    void note(const uint8_t* p, size_t got, std::chrono::system_clock::time_point sent)
    {
        if (got < sizeof(iphdr))
            return;
        const size_t ip_len = size_t{p[0] & 0x0Fu} * 4;
        if (got < ip_len + sizeof(tcphdr))
            return;
        const size_t total = size_t{p[2]} << 8 | p[3];
        const size_t tcp_len = static_cast<size_t>(p[ip_len + 12] >> 4) * 4;
        if (total < ip_len + tcp_len)
            return;
        Segment s;
        s.port = static_cast<uint16_t>(p[ip_len + 2] << 8 | p[ip_len + 3]);
        s.from = static_cast<uint16_t>(p[ip_len] << 8 | p[ip_len + 1]);
        s.bytes = total - ip_len - tcp_len;
        s.opens = (p[ip_len + 13] & 0x12) == 0x02;
        s.resets = (p[ip_len + 13] & 0x04) != 0;
        if (s.bytes == 0 && !s.opens && !s.resets)
            return;
        s.at = sent;
        std::lock_guard<std::mutex> lock(mu_);
        segments_.push_back(s);
    }

    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    uint64_t empty_ = 0;  // times the reader found nothing queued
    std::vector<Segment> segments_;
    mutable unsigned dropped_ = 0;
};

}  // namespace jttest
