/*
 * Wraps one IPv4 datagram socket for blocking use with time-outs: binding, options, sends that may
 * name their source address and interface, and batched receives. A successful open_bound() must
 * come first, since everything else works on its descriptor. Single sends and reads are thin cases
 * of the general ones, so each direction has one code path. Failures come back as false, zero or
 * nullopt, and errno reaches the log only while gEnableNetErr is set.
 */
#include "udp_socket.h"

#include "net_log.h"

#include <hl/net/arrival_stamp.h>
#include <hl/net/receive_buffer.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wznet {

namespace {

// Reads errno itself, so call it before anything else that may change errno.
void log_net_error(const char* what)
{
    if (gEnableNetErr)
        write_net_log("udp %s failed, errno=%d\n", what, errno);
}

}  // namespace

udp_socket& udp_socket::operator=(udp_socket&& o) noexcept
{
    // Without this test a self-move would close the descriptor and then copy back the -1.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

bool udp_socket::open_bound(in_addr_t local_ip)
{
    // Reopening drops the old descriptor instead of leaking it; options set on it must be set
    // again.
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        log_net_error("socket");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = local_ip;
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Logged before close(), which could overwrite errno.
        log_net_error("bind");
        close();
        return false;
    }
    return true;
}

bool udp_socket::set_broadcast(bool on)
{
    return set_switch(SOL_SOCKET, SO_BROADCAST, on, "setsockopt SO_BROADCAST");
}

bool udp_socket::set_receive_interface(bool on)
{
    return set_switch(IPPROTO_IP, IP_PKTINFO, on, "setsockopt IP_PKTINFO");
}

bool udp_socket::set_arrival_stamps(bool on)
{
    return set_switch(SOL_SOCKET, SO_TIMESTAMPNS, on, "setsockopt SO_TIMESTAMPNS");
}

bool udp_socket::set_switch(int level, int option, bool on, const char* what)
{
    const int v = on ? 1 : 0;
    if (setsockopt(fd_, level, option, &v, sizeof v) != 0) {
        log_net_error(what);
        return false;
    }
    return true;
}

bool udp_socket::set_send_timeout_ms(unsigned ms)
{
    timeval tv{};
    // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
    // Zero means no time-out to the kernel, so a send may then block without limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        log_net_error("setsockopt SO_SNDTIMEO");
        return false;
    }
    return true;
}

bool udp_socket::set_recv_buffer(int bytes)
{
    if (hl::raise_receive_buffer(fd_, bytes) < 0) {
        log_net_error("setsockopt SO_RCVBUF");
        return false;
    }
    return true;
}

bool udp_socket::send_to(in_addr_t ip, uint16_t port, const void* data, size_t len)
{
    // A wildcard source with interface 0 makes send_from() leave out the control message, so
    // routing picks both.
    return send_from(htonl(INADDR_ANY), 0, ip, port, data, len);
}

bool udp_socket::send_from(in_addr_t source, unsigned if_index, in_addr_t ip, uint16_t port, const void* data,
                           size_t len)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Either value alone is enough to attach the IP_PKTINFO message; a zero in the other leaves
    // that choice to the kernel.
    if (source != htonl(INADDR_ANY) || if_index != 0) {
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = source;
        info.ipi_ifindex = static_cast<int>(if_index);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == len;
        // An interrupted send has queued nothing, so the same message can be sent again unchanged.
        if (errno != EINTR) {
            log_net_error("sendto");
            return false;
        }
    }
}

bool udp_socket::wait_readable(int timeout_ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    // Also true for a pending socket error, which poll reports unasked; the read that follows
    // picks it up.
    return rc > 0;
}

std::optional<udp_socket::received> udp_socket::recv_from(void* buf, size_t size, int timeout_ms)
{
    received got{};
    // An empty datagram still counts as one read, giving a result with len 0 rather than nullopt.
    if (recv_many(static_cast<uint8_t*>(buf), size, &got, 1, timeout_ms) == 0)
        return std::nullopt;
    return got;
}

size_t udp_socket::recv_many(uint8_t* bufs, size_t slot, received* out, size_t count, int timeout_ms)
{
    // The arrays below hold kMaxBatch entries, so a request for 100 reads at most 64.
    count = std::min(count, kMaxBatch);
    if (count == 0 || (timeout_ms != 0 && !wait_readable(timeout_ms)))
        return 0;
    // Room for both the interface and the arrival stamp; a shorter buffer would make the kernel
    // cut control data off.
    constexpr size_t kControl = CMSG_SPACE(sizeof(in_pktinfo)) + hl::kArrivalStampSpace;
    sockaddr_in from[kMaxBatch];
    iovec iov[kMaxBatch];
    alignas(cmsghdr) char control[kMaxBatch][kControl];
    mmsghdr msgs[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
        from[i] = sockaddr_in{};
        iov[i] = iovec{bufs + i * slot, slot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = kControl;
    }
    int n;
    do {
        // MSG_DONTWAIT because a datagram reported by poll can be gone by now, and a blocking call
        // would then outlast the time-out.
        n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // An empty queue is a normal outcome and is not logged.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            log_net_error("recvfrom");
        return 0;
    }
    // One clock reading serves the whole batch as the fallback arrival time.
    const auto read_at = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        msghdr& mh = msgs[i].msg_hdr;
        unsigned if_index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info;
                // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                if_index = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        out[i] = received{msgs[i].msg_len, from[i].sin_addr.s_addr, ntohs(from[i].sin_port), if_index,
                          hl::arrival_of(mh, read_at)};
    }
    return static_cast<size_t>(n);
}

void udp_socket::close()
{
    // The guard makes repeated calls harmless, as when the destructor follows an explicit close.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<in_addr_t> parse_ipv4(const char* text)
{
    if (!text)
        return std::nullopt;
    in_addr addr{};
    // inet_pton returns 0 for malformed text; short forms such as "10.1" are refused too.
    if (inet_pton(AF_INET, text, &addr) != 1)
        return std::nullopt;
    return addr.s_addr;
}

std::string ipv4_text(in_addr_t net_order)
{
    char buf[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = net_order;
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

}  // namespace wznet
