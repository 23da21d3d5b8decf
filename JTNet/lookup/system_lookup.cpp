/*
 * Runs getaddrinfo on detached threads and hands each result back through an eventfd. start makes
 * a job and queues it in system_lookup_runner, whose threads take jobs from the front, call run on
 * them and end when the queue is empty. Owner and thread share the job by shared_ptr; the result
 * passes between them under the job's mutex, while the queue and the thread count are under the
 * runner's. The owner polls fd, then calls take, or calls abandon when it gives up.
 */
#include "system_lookup.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wz {

namespace {

// An IPv4 or IPv6 socket address with port; nothing for any other.
std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(const sockaddr* sa, std::size_t len, uint16_t port)
{
    if (!sa)
        return std::nullopt;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in a;
        std::memcpy(&a, sa, sizeof a);
        // address_v4 takes the number in host order: the bytes 192, 0, 2, 1 become 0xC0000201.
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), port);
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 a;
        std::memcpy(&a, sa, sizeof a);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
        // The scope id names the interface of a link-local address, which cannot be connected to
        // without it.
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6(bytes, a.sin6_scope_id), port);
    }
    return std::nullopt;
}

boost::system::error_code getaddrinfo_error(int rc, int saved_errno)
{
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return boost::asio::error::host_not_found;
    case EAI_AGAIN: return boost::asio::error::host_not_found_try_again;
    case EAI_MEMORY: return boost::asio::error::no_memory;
    // EAI_SYSTEM says only that errno holds the reason, so the value saved right after the call is
    // used.
    case EAI_SYSTEM: return boost::system::error_code(saved_errno, boost::system::system_category());
    default: return boost::asio::error::no_recovery;
    }
}

}  // namespace

// The queue and its threads. Never destroyed: a thread may still be inside getaddrinfo while the
// process exits, and must find the queue there when it returns.
class system_lookup_runner {
public:
    static system_lookup_runner& instance()
    {
        static auto* runner = new system_lookup_runner;
        return *runner;
    }

    bool queue(const std::shared_ptr<system_lookup>& job)
    {
        std::unique_lock<std::mutex> lock(mu_);
        queue_.push_back(job);
        if (threads_ >= system_lookup::kMostThreads)
            return true;
        // The place is counted before the lock is let go, so callers arriving together cannot pass
        // the limit: at 255 this one makes it 256, and the next only queues its job.
        ++threads_;
        lock.unlock();
        try {
            std::thread([this] { work(); }).detach();
            return true;
        } catch (...) {
            lock.lock();
            --threads_;
            if (threads_ > 0)
                return true;  // a running thread takes it
            queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
            return false;
        }
    }

    void forget(const system_lookup* job)
    {
        std::shared_ptr<system_lookup> dropped;  // let go after the lock, whatever it holds
        std::lock_guard<std::mutex> lock(mu_);
        // A job a thread has already taken is not found here; then only its abandoned_ flag can
        // still keep it from getaddrinfo.
        const auto at = std::find_if(queue_.begin(), queue_.end(), [job](const auto& q) { return q.get() == job; });
        if (at == queue_.end())
            return;
        dropped = std::move(*at);
        queue_.erase(at);
    }

    int threads()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

    int waiting()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(queue_.size());
    }

private:
    void work()
    {
        for (;;) {
            std::shared_ptr<system_lookup> job;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (queue_.empty()) {
                    // Counted off under the same lock that found the queue empty. Were the lock
                    // released between the two, a job could be queued at the limit, counting on a
                    // thread that is about to end.
                    --threads_;
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Catches a job given up between leaving the queue and this line. Once run has begun,
            // the flag changes nothing.
            if (!job->abandoned_)
                job->run();
        }
    }

    std::mutex mu_;
    std::deque<std::shared_ptr<system_lookup>> queue_;
    // Guarded by mu_, as queue_ is.
    int threads_ = 0;
};

std::shared_ptr<system_lookup> system_lookup::start(const std::string& host, uint16_t port,
                                                    boost::system::error_code& ec)
{
    ec = {};
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return nullptr;
    }
    std::shared_ptr<system_lookup> job;
    try {
        job.reset(new system_lookup(host, port, fd));
    } catch (...) {
        ::close(fd);
        ec = boost::asio::error::no_memory;
        return nullptr;
    }
    try {
        if (system_lookup_runner::instance().queue(job))
            return job;
    } catch (...) {
    }
    // Reached when the queue refuses the job or throws; the caller gets null and nothing to watch.
    ec = boost::asio::error::try_again;
    return nullptr;
}

system_lookup::system_lookup(std::string host, uint16_t port, int fd) : host_(std::move(host)), port_(port), fd_(fd) {}

// Runs when the last holder lets go, owner or thread, so the descriptor stays open for run's write
// even after the owner has dropped the job.
system_lookup::~system_lookup() { ::close(fd_); }

bool system_lookup::done() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
}

std::vector<system_lookup::endpoint> system_lookup::take(boost::system::error_code& ec)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Taken too early, the result is empty with operation_aborted. The endpoints are moved out, so
    // a second call does not get them again.
    ec = done_ ? ec_ : boost::asio::error::operation_aborted;
    return std::move(endpoints_);
}

void system_lookup::abandon()
{
    // Set before the job is looked for in the queue, so a thread that takes it in between already
    // sees the flag.
    abandoned_ = true;
    system_lookup_runner::instance().forget(this);
}

int system_lookup::threads() { return system_lookup_runner::instance().threads(); }

int system_lookup::waiting() { return system_lookup_runner::instance().waiting(); }

void system_lookup::run()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once for each type. No service is passed
    // either, so endpoint_of puts the port in.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host_.c_str(), nullptr, &hints, &res);
    const int saved_errno = errno;
    boost::system::error_code ec;
    std::vector<endpoint> found;
    if (rc != 0) {
        ec = getaddrinfo_error(rc, saved_errno);
    } else {
        try {
            for (const addrinfo* n = res; n; n = n->ai_next)
                if (auto ep = endpoint_of(n->ai_addr, n->ai_addrlen, port_))
                    found.push_back(*ep);
        } catch (...) {
            ec = boost::asio::error::no_memory;
            found.clear();
        }
        ::freeaddrinfo(res);
        // A success that gave no IPv4 or IPv6 address is reported as a failure, so no error means
        // at least one endpoint.
        if (!ec && found.empty())
            ec = boost::asio::error::host_not_found;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        ec_ = ec;
        endpoints_ = std::move(found);
    }
    // Written only after done_ is set, so an owner woken by the descriptor finds done() true.
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

}  // namespace wz
