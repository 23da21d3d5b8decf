/*
 * Answers DNS queries over UDP from a background thread, choosing each reply by the text of the
 * name asked. The constructor binds port 53 and starts serve() if that worked; the thread parses a
 * query, counts it, picks a response code and queues a finished reply with the time it is due.
 * Replies without delay take the same queue and leave on the next turn of the loop. The counts are
 * shared with calling threads under mu_, while the reply queue belongs to the thread alone. The
 * destructor wakes the thread through an eventfd and joins it before closing the descriptors.
 */
#include "scripted_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

namespace dnsbed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kA = 1;
constexpr uint16_t kAAAA = 28;

struct Query {
    std::string name;  // dotted, as asked
    uint16_t type = 0;
    size_t end = 0;  // of the question
};

// Reads the first question and expects out.name to be empty. A length byte above 63, compression
// pointers included, is refused. For "ok-a" the length byte is at 12, the closing zero at 17, and
// end becomes 22.
bool parse_query(const unsigned char* q, size_t n, Query& out)
{
    if (n < 12 || (q[2] & 0x80))
        return false;
    size_t at = 12;
    while (at < n && q[at] != 0) {
        const size_t len = q[at];
        // Asks for one byte beyond the label as well, because the name must go on with another
        // length or its closing zero.
        if (len > 63 || at + 1 + len >= n)
            return false;
        if (!out.name.empty())
            out.name += '.';
        out.name.append(reinterpret_cast<const char*>(q + at + 1), len);
        at += 1 + len;
    }
    // The closing zero, two bytes of type and two of class must fit; this also catches a name that
    // ran to the end of the data.
    if (at + 5 > n)
        return false;
    out.type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    out.end = at + 5;
    return true;
}

void put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
}

enum class Rcode : uint16_t { ok = 0, servfail = 2, nx = 3 };

// The addresses of a "named-" name: made from the whole name, lower case.
void named_addresses(const std::string& name, unsigned char v4[4], unsigned char v6[16])
{
    uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    const unsigned char b[4] = {static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
                                static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h)};
    // The IPv4 address keeps the low 24 bits of the hash and the IPv6 address all 32, so two names
    // could share the first and differ in the second.
    v4[0] = 10;
    std::memcpy(v4 + 1, b + 1, 3);
    std::memset(v6, 0, 16);
    v6[0] = 0xfd;
    std::memcpy(v6 + 12, b, 4);
}

// The answer to q: its address for A or AAAA, none for other types; no record but for ok.
std::string answer(const unsigned char* q, const Query& query, Rcode rcode, bool named)
{
    std::string out(reinterpret_cast<const char*>(q), 2);  // id
    // Response, recursion desired and recursion available, with the code in the low four bits: nx
    // gives 0x8183.
    put16(out, static_cast<uint16_t>(0x8180 | static_cast<uint16_t>(rcode)));
    std::string rdata(16, '\0');
    size_t rlen = 0;
    const bool ok = rcode == Rcode::ok;
    unsigned char v4[4], v6[16];
    named_addresses(query.name, v4, v6);
    if (ok && query.type == kA) {
        rlen = 4;
        if (named)
            std::memcpy(rdata.data(), v4, 4);
        else if (::inet_pton(AF_INET, kAnswerV4, rdata.data()) != 1)
            rlen = 0;
    }
    if (ok && query.type == kAAAA) {
        rlen = 16;
        if (named)
            std::memcpy(rdata.data(), v6, 16);
        else if (::inet_pton(AF_INET6, kAnswerV6, rdata.data()) != 1)
            rlen = 0;
    }
    put16(out, 1);
    put16(out, rlen ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.append(reinterpret_cast<const char*>(q + 12), query.end - 12);
    if (rlen) {
        // A compression pointer to offset 12, where the question's name starts. An A reply for
        // "ok-a" is 12 + 10 + 16 = 38 bytes.
        put16(out, 0xC00C);
        put16(out, query.type);
        put16(out, 1);
        put16(out, 0);
        put16(out, 60);
        put16(out, static_cast<uint16_t>(rlen));
        out.append(rdata.data(), rlen);
    }
    return out;
}

struct Pending {
    Clock::time_point at;
    std::string bytes;
    sockaddr_in to;
    // With std::greater this keeps the reply due first on top of the queue.
    bool operator>(const Pending& o) const { return at > o.at; }
};

}  // namespace

ScriptedNameServer::ScriptedNameServer(const char* address, bool silent) : silent_(silent)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ok_ = ::inet_pton(AF_INET, address, &a.sin_addr) == 1 && fd_ >= 0 && stop_fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Started last, since serve() uses both descriptors from its first turn.
    if (ok_)
        thread_ = std::thread([this] { serve(); });
}

ScriptedNameServer::~ScriptedNameServer()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0)
        ::close(fd_);
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
}

int ScriptedNameServer::asked(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
}

int ScriptedNameServer::asked() const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& a : asked_)
        n += a.second;
    return n;
}

void ScriptedNameServer::serve()
{
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> later;
    for (;;) {
        int timeout_ms = -1;
        if (!later.empty()) {
            // Rounded up, so that 0.4 ms left waits 1 ms; a timeout of 0 would make the loop spin
            // until the reply is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(later.top().at - Clock::now()).count();
            timeout_ms = static_cast<int>(std::max<int64_t>(left, 0));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0)
            continue;
        // Checked before sending, so replies still waiting are dropped on shutdown.
        if (fds[1].revents)
            return;
        while (!later.empty() && later.top().at <= Clock::now()) {
            const Pending& p = later.top();
            ::sendto(fd_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
            later.pop();
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        unsigned char q[512];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps the thread from blocking, deaf to stop_fd_, if the datagram poll
        // announced is gone.
        const ssize_t n = ::recvfrom(fd_, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        Query query;
        if (n <= 0 || !parse_query(q, static_cast<size_t>(n), query))
            continue;
        {
            // Counted before the silent cases are sorted out, so a query that gets no reply still
            // shows in asked().
            std::lock_guard<std::mutex> lock(mu_);
            ++asked_[query.name];
        }
        const std::string label = query.name.substr(0, query.name.find('.'));
        if (silent_ || label.rfind("silent-", 0) == 0 || (label.rfind("aonly-", 0) == 0 && query.type == kAAAA))
            continue;
        const bool named = label.rfind("named-", 0) == 0;
        const bool known = named || label.rfind("ok-", 0) == 0 || label.rfind("aonly-", 0) == 0 ||
                           label.rfind("slow", 0) == 0;
        std::string lower = query.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // The leading dot keeps the first label out of the test. In "ok-a.servfail" the last nine
        // characters match, and SERVFAIL then wins over the known "ok-" prefix.
        const bool servfail = lower.find(".servfail.") != std::string::npos ||
                              (lower.size() > 9 && lower.compare(lower.size() - 9, 9, ".servfail") == 0);
        const Rcode rcode = servfail ? Rcode::servfail : known ? Rcode::ok : Rcode::nx;
        Pending p{Clock::now(), answer(q, query, rcode, named), from};
        // atoi stops at the first character that is no digit: "slow250-x" waits 250 ms, and a
        // label without digits after "slow" waits 0.
        if (label.rfind("slow", 0) == 0)
            p.at += std::chrono::milliseconds(std::atoi(label.c_str() + 4));
        later.push(std::move(p));
    }
}

}  // namespace dnsbed
