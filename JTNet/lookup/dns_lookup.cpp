/*
 * Runs one name lookup in steps that the owner's loop drives through start and process. start sets
 * up a c-ares channel and sends the query; c-ares calls back into on_socket, which tells the
 * owner's watcher, and on_result, which records the outcome. A failure that other sources may
 * still answer sets to_system_, and after_step, run once c-ares has returned, replaces the channel
 * with a system lookup. The io functions show datagrams to deadline_, which process and timeout
 * consult. Nothing is locked, so one thread at a time may use the object.
 */
#include "dns_lookup.h"

#include "host_sources.h"
#include "resolver_options.h"
#include "system_lookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <ares.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wz {

namespace {

using tcp = boost::asio::ip::tcp;
using lookup_clock = std::chrono::steady_clock;

bool library_ready()
{
    // Initialised once per process, also when several threads arrive together; a failure is
    // remembered and not tried again.
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

// Counts the channel's servers for the time budget; a list that cannot be read counts as one
// server. The list is a copy that has to be freed here.
int name_servers(ares_channeldata* channel)
{
    ares_addr_node* servers = nullptr;
    if (ares_get_servers(channel, &servers) != ARES_SUCCESS)
        return 1;
    int n = 0;
    for (const ares_addr_node* s = servers; s; s = s->next)
        ++n;
    ares_free_data(servers);
    return n;
}

// Separates names that do not exist (host_not_found) from failures that may pass
// (host_not_found_try_again): ARES_ENODATA gives the first, ARES_ESERVFAIL the second.
boost::system::error_code lookup_error(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
        return boost::asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
        return boost::asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
        return boost::asio::error::no_memory;
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
        return boost::asio::error::operation_aborted;
    default:
        return boost::asio::error::no_recovery;
    }
}

}  // namespace

std::optional<tcp::endpoint> address_literal(const std::string& host, uint16_t port)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return tcp::endpoint(address, port);
}

std::optional<tcp::endpoint> endpoint_of(const sockaddr* sa, std::size_t len, uint16_t port)
{
    if (!sa)
        return std::nullopt;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in a;
        std::memcpy(&a, sa, sizeof a);
        return tcp::endpoint(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), port);
    }
    if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 a;
        std::memcpy(&a, sa, sizeof a);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
        return tcp::endpoint(boost::asio::ip::address_v6(bytes, a.sin6_scope_id), port);
    }
    return std::nullopt;
}

// The plain system calls c-ares would make (non-blocking sockets, as it expects of its own), with
// every datagram to and from a name server shown to the lookup's deadline.
struct dns_lookup::io {
    static dns_lookup& of(void* self) { return *static_cast<dns_lookup*>(self); }

    static ares_socket_t open(int domain, int type, int protocol, void* self)
    {
        const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            return ARES_SOCKET_BAD;
        if (type == SOCK_DGRAM) {
            // push_back may throw, and an exception must not travel through c-ares's C frames; it
            // becomes an ordinary socket failure.
            try {
                of(self).datagram_sockets_.push_back(fd);
            } catch (...) {
                ::close(fd);
                // Set after the close, which could itself change errno.
                errno = ENOMEM;
                return ARES_SOCKET_BAD;
            }
        }
        return fd;
    }

    static int close(ares_socket_t fd, void* self)
    {
        auto& sockets = of(self).datagram_sockets_;
        // Forgotten before the close: the system may give the same number to a later TCP socket,
        // which would then be taken for a datagram socket.
        sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
        return ::close(fd);
    }

    static int connect(ares_socket_t fd, const sockaddr* to, ares_socklen_t len, void*) { return ::connect(fd, to, len); }

    static ares_ssize_t receive(ares_socket_t fd, void* data, size_t size, int flags, sockaddr* from,
                                ares_socklen_t* from_len, void* self)
    {
        const ssize_t n = ::recvfrom(fd, data, size, flags, from, from_len);
        if (n > 0 && is_datagram(self, fd))
            of(self).deadline_->on_read(static_cast<const unsigned char*>(data), static_cast<size_t>(n), lookup_clock::now());
        return n;
    }

    static ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void* self)
    {
        const ssize_t n = ::writev(fd, parts, count);
        // A query goes out over UDP in one piece.
        if (n > 0 && count == 1 && is_datagram(self, fd)) {
            // Keeps errno as writev left it, whatever on_sent calls.
            const int saved = errno;
            of(self).deadline_->on_sent(static_cast<const unsigned char*>(parts[0].iov_base), parts[0].iov_len,
                                        lookup_clock::now());
            errno = saved;
        }
        return n;
    }

    // Also false until start has filled deadline_, so receive and send may dereference it after
    // this test.
    static bool is_datagram(void* self, int fd)
    {
        const auto& sockets = of(self).datagram_sockets_;
        return of(self).deadline_ && std::find(sockets.begin(), sockets.end(), fd) != sockets.end();
    }

    static const ares_socket_functions functions;
};

// Filled by position: the order has to match the members of ares_socket_functions.
const ares_socket_functions dns_lookup::io::functions = {&dns_lookup::io::open, &dns_lookup::io::close,
                                                         &dns_lookup::io::connect, &dns_lookup::io::receive,
                                                         &dns_lookup::io::send};

dns_lookup::dns_lookup(watch_fn watch, void* owner) : watch_(watch), owner_(owner) {}

dns_lookup::~dns_lookup()
{
    // ares_destroy reports an unfinished query to on_result; with ending_ set, that failure does
    // not ask for a system lookup. The watcher is called from here too, so the owner must still be
    // usable.
    ending_ = true;
    drop_system();
    // Closes the lookup's sockets (each told to the watcher first) and ends the lookup.
    if (channel_)
        ares_destroy(channel_);
}

bool dns_lookup::start(const std::string& host, uint16_t port, boost::system::error_code& ec)
{
    ec = {};
    // c-ares would ask the name server about an empty name.
    if (host.empty()) {
        ec = boost::asio::error::host_not_found;
        return false;
    }
    if (channel_ || system_ || !library_ready()) {
        ec = boost::asio::error::no_recovery;
        return false;
    }
    host_ = host;
    port_ = port;
    others_ = system_host_sources().others;
    // mDNS names are not asked of the name servers (RFC 6762, 22.1): the mdns modules, listed
    // before dns, answer them for glibc.
    if (others_ && is_local_domain(host)) {
        // Stored beforehand as the result if the system lookup fails, since process then leaves
        // ec_ alone. If that lookup cannot even start, the name goes to c-ares below.
        ec_ = boost::asio::error::host_not_found;
        if (start_system())
            return true;
    }

    const resolver_options settings = system_resolver_options();
    // The channel needs its time-out and tries before its servers can be counted, so this budget
    // assumes one; deadline_ gets a budget with the real count below.
    const lookup_budget first = budget_for(settings, 1);
    ask_ = first.ask;
    ares_options options{};
    // c-ares reads only the option fields named in the mask; ARES_OPT_TIMEOUTMS makes the time-out
    // milliseconds.
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.sock_state_cb = &dns_lookup::on_socket;
    options.sock_state_cb_data = this;
    options.timeout = static_cast<int>(first.first_try.count());
    options.tries = first.tries;
    // "attempts:0": glibc sends no query at all; the hosts file still answers.
    char files_only[] = "f";
    if (!ask_) {
        options.lookups = files_only;
        mask |= ARES_OPT_LOOKUPS;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
        channel_ = nullptr;
        ec = lookup_error(status);
        return false;
    }
    // The socket functions and deadline_ must be in place before ares_getaddrinfo, which may open
    // sockets and send at once.
    ares_set_socket_functions(channel_, &io::functions, this);
    deadline_.emplace(budget_for(settings, name_servers(channel_)));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // on_result may run before this returns, for instance for a name in the hosts file, so done_
    // or to_system_ can already be set here.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &dns_lookup::on_result, this);
    after_step();
    return true;
}

void dns_lookup::process(int read_fd, int write_fd)
{
    if (done_)
        return;
    if (system_) {
        // The descriptors passed in do not matter in this phase; the lookup's own state decides.
        if (!system_->done())
            return;
        // Its failure says only that the other sources do not know the name either: the name
        // servers' answer stands.
        boost::system::error_code ec;
        auto found = system_->take(ec);
        drop_system();
        if (!ec)
            ec_ = {};
        endpoints_ = std::move(found);
        done_ = true;
        return;
    }
    if (!channel_)
        return;
    if (lookup_clock::now() >= deadline_->deadline()) {
        // What was found by now is the result (c-ares hands on the family that answered).
        expired_ = true;
        // expired_ has to be set by now: ares_cancel runs on_result before it returns, and that is
        // where the cancellation is turned into a time-out.
        ares_cancel(channel_);
    } else {
        // With both descriptors bad, c-ares handles just its time-outs.
        ares_process_fd(channel_, read_fd < 0 ? ARES_SOCKET_BAD : read_fd, write_fd < 0 ? ARES_SOCKET_BAD : write_fd);
    }
    after_step();
}

// The shorter of the name's remaining time and c-ares's next time-out, never below zero for a
// deadline already past. A system lookup has no limit here, as its descriptor tells of its end.
// The rounding turns 1 s 500 µs into 1001 ms.
std::chrono::milliseconds dns_lookup::timeout() const
{
    if (!channel_ || done_ || system_)
        return std::chrono::milliseconds::max();
    auto left = std::chrono::milliseconds::max();
    const auto deadline = deadline_->deadline();
    if (deadline != lookup_clock::time_point::max())
        left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - lookup_clock::now()),
                        std::chrono::milliseconds(0));
    timeval tv{};
    if (const timeval* t = ares_timeout(channel_, nullptr, &tv)) {
        // Rounded up, so a wait never ends just before c-ares's own time and spins.
        left = std::min(left, std::chrono::milliseconds(static_cast<int64_t>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000));
    }
    return left;
}

// Moves the endpoints out, so a second call returns an empty list; before the lookup is done the
// error is operation_aborted.
std::vector<dns_lookup::endpoint> dns_lookup::take(boost::system::error_code& ec)
{
    ec = done_ ? ec_ : boost::asio::error::operation_aborted;
    return std::move(endpoints_);
}

void dns_lookup::on_socket(void* self, int fd, int read, int write)
{
    auto* lookup = static_cast<dns_lookup*>(self);
    lookup->watch_(lookup->owner_, fd, read != 0, write != 0);
}

// Called from within c-ares, so it records the outcome and leaves the channel alone; destroying it
// here would free what c-ares is still using. res belongs to this callback and is freed in it.
void dns_lookup::on_result(void* self, int status, int, ares_addrinfo* res)
{
    auto* lookup = static_cast<dns_lookup*>(self);
    lookup->ec_ = status == ARES_SUCCESS ? boost::system::error_code() : lookup_error(status);
    if (status == ARES_ECANCELLED && lookup->expired_)
        lookup->ec_ = boost::asio::error::host_not_found_try_again;  // a time-out, as glibc's
    if (!lookup->ask_ && (status == ARES_ENOTFOUND || status == ARES_ENODATA))
        lookup->ec_ = boost::asio::error::host_not_found_try_again;  // glibc's, without a query
    if (res) {
        try {
            for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next)
                if (auto ep = endpoint_of(n->ai_addr, n->ai_addrlen, lookup->port_))
                    lookup->endpoints_.push_back(*ep);
        } catch (...) {
            lookup->ec_ = boost::asio::error::no_memory;
        }
        ares_freeaddrinfo(res);
    }
    // Success without a usable address counts as a failure, and so may still go on to the other
    // sources.
    if (!lookup->ec_ && lookup->endpoints_.empty())
        lookup->ec_ = boost::asio::error::host_not_found;
    // The name servers have had their turn; the hosts line's other sources have theirs.
    if (lookup->ec_ && !lookup->ending_ && lookup->others_) {
        lookup->to_system_ = true;
        return;
    }
    lookup->done_ = true;
}

void dns_lookup::after_step()
{
    if (!to_system_)
        return;
    to_system_ = false;
    // The name servers are done with: their sockets go before the system's lookup is watched.
    ares_destroy(channel_);
    // Null tells process, timeout and the destructor that the channel is gone; otherwise it would
    // be destroyed twice.
    channel_ = nullptr;
    if (!start_system())
        done_ = true;  // with c-ares's failure
}

// On failure ec_ keeps the earlier error, and the caller decides what comes next. The descriptor
// is watched for reading only.
bool dns_lookup::start_system()
{
    system_ = system_lookup::start(host_, port_);
    if (!system_)
        return false;
    watch_(owner_, system_->fd(), true, false);
    return true;
}

void dns_lookup::drop_system()
{
    if (!system_)
        return;
    // The owner stops watching before the lookup is let go, as the descriptor may be closed after
    // that.
    watch_(owner_, system_->fd(), false, false);
    system_->abandon();
    system_.reset();
}

}  // namespace wz
