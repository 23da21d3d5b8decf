#include "host_lookup.h"

#include "deadline_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wz {

namespace {

using tcp = boost::asio::ip::tcp;

// One lookup's state, shared by the waiting thread and glibc's notification: whichever lets go
// last frees it, so a waiter that gave up leaves nothing behind that could be written later.
struct pending_lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    int done_fd = -1;

    ~pending_lookup()
    {
        if (request.ar_result)
            freeaddrinfo(request.ar_result);
        if (done_fd >= 0)
            ::close(done_fd);
    }
};

// Runs on a thread glibc starts once the lookup has ended.
void on_lookup_done(sigval value)
{
    std::unique_ptr<std::shared_ptr<pending_lookup>> mine(static_cast<std::shared_ptr<pending_lookup>*>(value.sival_ptr));
    const uint64_t one = 1;
    (void)!::write((*mine)->done_fd, &one, sizeof one);
}

// getaddrinfo's codes as Asio's resolver reports them.
boost::system::error_code lookup_error(int code)
{
    namespace error = boost::asio::error;
    switch (code) {
    case EAI_AGAIN: return error::host_not_found_try_again;
    case EAI_BADFLAGS: return error::invalid_argument;
    case EAI_FAIL: return error::no_recovery;
    case EAI_FAMILY: return error::address_family_not_supported;
    case EAI_MEMORY: return error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return error::host_not_found;
    case EAI_SERVICE: return error::service_not_found;
    case EAI_SOCKTYPE: return error::socket_type_not_supported;
    default: return boost::system::error_code(errno ? errno : EIO, boost::system::system_category());
    }
}

// Waits until fd is readable (true) or the wake-up comes (false, ec set).
bool wait_readable(int fd, const wake_signal& wake, boost::system::error_code& ec)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
        if (fds[0].revents)
            return true;
        if (fds[1].revents) {
            ec = boost::asio::error::operation_aborted;
            return false;
        }
    }
}

}  // namespace

std::vector<tcp::endpoint> lookup_host(const std::string& host, int32_t port, const wake_signal& wake,
                                       boost::system::error_code& ec)
{
    ec = {};
    std::vector<tcp::endpoint> out;
    const bool port_ok = port >= 0 && port <= 0xFFFF;
    if (port_ok) {
        boost::system::error_code literal;
        const auto address = boost::asio::ip::make_address(host, literal);
        if (!literal) {
            out.emplace_back(address, static_cast<uint16_t>(port));
            return out;
        }
    }

    auto lookup = std::make_shared<pending_lookup>();
    lookup->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->done_fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return out;
    }
    lookup->host = host;
    lookup->service = std::to_string(port);
    // As Asio's resolver asks for a host and a service.
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_protocol = IPPROTO_TCP;
    lookup->hints.ai_flags = AI_ADDRCONFIG;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;

    // The notification's own share; glibc hands it back to on_lookup_done.
    auto* theirs = new std::shared_ptr<pending_lookup>(lookup);
    sigevent note{};
    note.sigev_notify = SIGEV_THREAD;
    note.sigev_notify_function = &on_lookup_done;
    note.sigev_value.sival_ptr = theirs;
    gaicb* list[1] = {&lookup->request};
    errno = 0;
    const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &note);
    if (started != 0) {
        // glibc may still notify (it does when it queued nothing), so their share stays theirs.
        ec = lookup_error(started);
        return out;
    }
    if (!wait_readable(lookup->done_fd, wake, ec))
        return out;
    errno = 0;
    const int code = ::gai_error(&lookup->request);
    if (code != 0) {
        ec = lookup_error(code);
        return out;
    }
    for (const addrinfo* ai = lookup->request.ar_result; ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > ep.capacity())
            continue;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.push_back(ep);
    }
    if (out.empty())
        ec = boost::asio::error::host_not_found;
    return out;
}

}  // namespace wz
