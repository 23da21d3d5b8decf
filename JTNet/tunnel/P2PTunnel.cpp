/*
 * Keeps what the tunnel adapters share: the records of mappings, the pool of reserved local ports
 * and the connection numbers. start_common stores a record and queues the kind's task; the task
 * later looks the record up by number, and a stop removes it, so a missing record means the
 * mapping was cancelled. Records and ports have a mutex each, and finish takes the port mutex
 * while holding the mapping mutex, so they must never be locked the other way round.
 */
#include "P2PTunnel.h"

#include "net_log.h"
#include "sl_task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace wznet {

namespace {

// Starts at 1 because 0 is what a failed start returns. All adapters draw from it, so their
// numbers never collide.
std::atomic<int64_t> g_conn_id{1};

// A blocking loopback socket with 5 s send and receive time-outs, connected within 5000 ms.
int connect_loopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking only during the connect, so that poll can limit the wait. The old
    // flags come back afterwards because the caller relies on blocking send and recv.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        rc = (::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0
                                                                                                          : -1;
    }
    (void)::fcntl(fd, F_SETFL, flags);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool port_free_on_loopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The probe must let go of the port so the kit can use it, so the answer holds only for this
    // moment.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t CP2PTunnel::GetRandPort(int lo, int hi)
{
    // A generator of its own: two calls in one millisecond must not draw the same value.
    thread_local std::mt19937 gen{std::random_device{}()};
    // Both ends are included, and lo must not be above hi.
    std::uniform_int_distribution<int> d(lo, hi);
    return static_cast<uint16_t>(d(gen));
}

uint16_t CP2PTunnel::GetAvailablePort()
{
    std::lock_guard<std::mutex> lock(port_mutex_);
    for (int attempt = 0;; ++attempt) {
        const uint16_t p = GetRandPort(10000, 60000);
        // 50000 is kept out of the pool; the start tasks use that number for the device's lookup
        // port.
        if (p == 50000 || std::find(ports_.begin(), ports_.end(), p) != ports_.end())
            continue;
        // A port some other program holds is skipped (after many tries any unused one will do).
        if (attempt < 200 && !port_free_on_loopback(p))
            continue;
        // Recorded under the same lock as the search, so two threads cannot get the same port. It
        // stays reserved until ClearPortFromVec.
        ports_.push_back(p);
        return p;
    }
}

void CP2PTunnel::ClearPortFromVec(uint16_t port)
{
    if (port == 0)
        return;
    std::lock_guard<std::mutex> lock(port_mutex_);
    auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it != ports_.end())
        ports_.erase(it);
}

bool CP2PTunnel::port_in_use(uint16_t port)
{
    std::lock_guard<std::mutex> lock(port_mutex_);
    return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

size_t CP2PTunnel::ports_in_use()
{
    std::lock_guard<std::mutex> lock(port_mutex_);
    return ports_.size();
}

size_t CP2PTunnel::mapping_count()
{
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    return mappings_.size();
}

uint16_t CP2PTunnel::GetMediaPortFromDevice(uint16_t local_port)
{
    const int fd = connect_loopback(local_port);
    if (fd < 0) {
        if (gEnableP2PStatus)
            write_net_log("[%s] connect failed, port:%u\n", "media port", local_port);
        return 0;
    }
    const uint8_t ask[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    bool ok = ::send(fd, ask, sizeof ask, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask);
    uint8_t reply[16];
    size_t got = 0;
    // recv may return fewer bytes than asked, so the reply is collected until all 16 are in. A
    // closed connection or a time-out ends it as a failure.
    while (ok && got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0)
            ok = false;
        else
            got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok || reply[0] != 1)
        return 0;
    // Low byte first: 0x2A 0x02 gives 0x022A, port 554.
    return static_cast<uint16_t>(reply[8] | reply[9] << 8);
}

int64_t CP2PTunnel::GenerateConnID() { return g_conn_id.fetch_add(1); }

int64_t CP2PTunnel::StartGetIPAndPort(void* request)
{
    if (!request)
        return 0;
    // The fields are copied one by one because the newer layout has event_cb before protocol.
    // event_cb and owner keep their empty defaults.
    const auto* old = static_cast<const START_THREAD_INFO_V0*>(request);
    START_THREAD_INFO q;
    std::memcpy(q.did, old->did, sizeof q.did);
    q.device_port = old->device_port;
    q.login_type = old->login_type;
    q.alone = old->alone;
    q.user = old->user;
    q.result_cb = old->result_cb;
    q.protocol = old->protocol;
    return StartGetIPAndPortV1(&q);
}

int64_t CP2PTunnel::start_common(const START_THREAD_INFO& req, void* (*task)(void*), const char* tag)
{
    auto* q = new (std::nothrow) START_THREAD_INFO(req);
    if (!q)
        return 0;
    // A did that fills the array would have no terminator, and the string copy below would run
    // past it.
    q->did[sizeof q->did - 1] = '\0';
    q->adapter = this;
    q->conn = GenerateConnID();
    mapping_entry e;
    e.alone = q->alone;
    e.did = q->did;
    e.did32 = e.did.substr(0, 32);
    e.conn = q->conn;
    e.result_cb = q->result_cb;
    e.event_cb = q->event_cb;
    e.user = q->user;
    e.owner = q->owner;
    e.login_type = q->login_type;
    {
        // The record must exist before the task is queued: the pool may run it at once, and finish
        // makes no callback without a record.
        std::lock_guard<std::mutex> lock(mapping_mutex_);
        mappings_[q->conn] = e;
    }
    // Once queued, q belongs to the task and may already be deleted, so the number is saved first.
    const int64_t conn = q->conn;
    if (sl_task_add(task, q) != 0) {
        std::lock_guard<std::mutex> lock(mapping_mutex_);
        mappings_.erase(conn);
        delete q;
        return 0;
    }
    if (gEnableP2PStatus)
        write_net_log("%s%s: app call [StartGetIPAndPort], id:%s, conn:%ld\n", tag, alone_tag(e.alone),
                      e.did32.c_str(), static_cast<long>(conn));
    return conn;
}

// Finding and erasing under one lock means that of two stops for one number only one gets the
// record.
bool CP2PTunnel::take_entry(int64_t conn, mapping_entry& out)
{
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    auto it = mappings_.find(conn);
    if (it == mappings_.end())
        return false;
    out = it->second;
    mappings_.erase(it);
    return true;
}

// f runs with the mapping mutex held, so it must not call take_entry, with_entry or mapping_count,
// which would lock it again.
bool CP2PTunnel::with_entry(int64_t conn, const std::function<void(mapping_entry&)>& f)
{
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    auto it = mappings_.find(conn);
    if (it == mappings_.end())
        return false;
    f(it->second);
    return true;
}

}  // namespace wznet
