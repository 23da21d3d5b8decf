/*
 * Re-runs the current test in a network namespace whose name server stays silent, and compares how
 * long its calls take with and without pending lookups. In the parent, run_child writes the
 * namespace's /etc files, starts this same binary with the child variable set and reads back what
 * it printed. The child sees that variable and runs the test's own part. Its figures travel as
 * text lines from print_costs to figure, and least_costs reduces three runs to one set. Exit time
 * is the difference of two processes' clock readings, which works because both use the same
 * monotonic clock.
 */
#include "silent_resolver.h"

#include "NetBed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace silentdns {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a hanging lookup may add to stop, the release and exit beside the idle run. A lookup that
// held any of them would hold it for its name server's time-out (tens of seconds here); a loaded
// machine alone moves a process's exit by a hundred milliseconds and more.
constexpr auto kPrompt = 1000ms;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files (resolv.conf, nsswitch.conf) that `ip netns exec` puts in place of /etc's for
// processes started in one namespace; gone with the object. /etc/netns itself, iproute2's folder
// that other runs may share, stays.
class NamespaceEtcFiles {
public:
    // The results of mkdir are not looked at: a folder that already exists is fine, and one that
    // could not be made shows up as a file that fails to open, which clears ok_.
    NamespaceEtcFiles(const std::string& ns, const std::vector<std::pair<std::string, std::string>>& files)
        : dir_("/etc/netns/" + ns)
    {
        ::mkdir("/etc/netns", 0755);
        ::mkdir(dir_.c_str(), 0755);
        ok_ = true;
        for (const auto& [name, text] : files) {
            // Noted before the file is written, so the destructor removes a half-written one too.
            names_.push_back(name);
            std::ofstream out(dir_ + "/" + name, std::ios::trunc);
            out << text;
            ok_ = ok_ && static_cast<bool>(out);
        }
    }
    ~NamespaceEtcFiles()
    {
        for (const auto& name : names_)
            ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    NamespaceEtcFiles(const NamespaceEtcFiles&) = delete;
    NamespaceEtcFiles& operator=(const NamespaceEtcFiles&) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    std::vector<std::string> names_;
    bool ok_ = false;
};

// The first question's name of a query, as dotted text.
std::string question(const unsigned char* q, size_t n)
{
    // Labels start after the 12-byte DNS header, each a length byte and its text, up to a zero
    // length: 1 'a' 2 'b' 'c' 0 gives a.bc.
    std::string out;
    for (size_t at = 12; at < n && q[at] != 0;) {
        const size_t len = q[at];
        // A plain label has at most 63 bytes, and one that runs past n was cut off; both give an
        // empty name instead of a read beyond the packet.
        if (len > 63 || at + 1 + len > n)
            return {};
        if (!out.empty())
            out += '.';
        out.append(reinterpret_cast<const char*>(q + at + 1), len);
        at += 1 + len;
    }
    return out;
}

int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double figure(const std::string& out, const std::string& name)
{
    const size_t at = out.find(name + " ");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + name.size() + 1, nullptr);
}

}  // namespace

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

std::string child_mode()
{
    const char* mode = std::getenv(kModeVariable);
    return mode ? mode : "";
}

SilentNameServer::SilentNameServer()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kNameServer, &a.sin_addr);
    // The port has to be 53, since resolv.conf names a server by address alone.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

SilentNameServer::~SilentNameServer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SilentNameServer::wait_query(const std::string& name, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    // The socket is read only while a call waits here; earlier queries lie in its buffer. Names
    // read on the way are kept in asked_, so a later wait for one of them succeeds at once.
    while (!asked_.count(name)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // A timed-out or interrupted poll goes round again, and the check of `left` decides
        // whether the wait is over.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        unsigned char q[512];
        const ssize_t n = ::recv(fd_, q, sizeof q, 0);
        // Drops a bare header and also recv's -1, which must not reach the cast to size_t.
        if (n > 12)
            asked_.insert(question(q, static_cast<size_t>(n)));
    }
    return true;
}

bool namespaces_available()
{
    std::string why;
    if (netbed::NetBed::available(&why))
        return true;
    std::printf("skipped: %s\n", why.c_str());
    return false;
}

int run_in_namespace(const std::string& options, const std::vector<std::string>& env, std::string& out,
                     int64_t* reaped_ns)
{
    ChildSetup setup;
    setup.resolv_conf = std::string("nameserver ") + kNameServer + "\noptions " + options + "\n";
    setup.env = env;
    return run_child(setup, out, reaped_ns);
}

std::future<std::pair<int, std::string>> run_child_async(const ChildSetup& setup)
{
    // setup is captured by value, as the caller's may be gone before the thread reads it. A future
    // from std::async waits in its destructor, so the caller has to keep it for children to
    // overlap.
    return std::async(std::launch::async, [setup] {
        std::string out;
        const int rc = run_child(setup, out);
        return std::make_pair(rc, out);
    });
}

int system_addresses(const std::string& name, std::set<std::string>& addresses)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), "80", &hints, &res);
    if (rc != 0)
        return rc;
    for (const addrinfo* n = res; n; n = n->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a = n->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
        if (::inet_ntop(n->ai_family, a, text, sizeof text))
            addresses.insert(text);
    }
    ::freeaddrinfo(res);
    return 0;
}

// Needs a running test, since the child's filter comes from current_test_info. An early -1 leaves
// out and reaped_ns as they were. The locals end in reverse order, so the /etc files go before the
// namespaces they belong to.
int run_child(const ChildSetup& setup, std::string& out, int64_t* reaped_ns)
{
    netbed::NetBed bed;
    EXPECT_TRUE(bed.ok()) << bed.error();
    if (!bed.ok())
        return -1;
    std::vector<std::pair<std::string, std::string>> files{{"resolv.conf", setup.resolv_conf}};
    files.insert(files.end(), setup.etc.begin(), setup.etc.end());
    // Written before the child starts, because `ip netns exec` mounts these files over /etc's as
    // it starts the program.
    NamespaceEtcFiles etc(bed.toolNs(), files);
    EXPECT_TRUE(etc.ok());
    char self[4096] = {};
    EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char out_name[] = "/tmp/jtlookupXXXXXX";
    const int out_fd = ::mkstemp(out_name);
    EXPECT_GE(out_fd, 0);
    if (out_fd < 0)
        return -1;
    ::close(out_fd);
    // Becomes: ip netns exec <ns> env JT_SILENT_DNS_CHILD=1 NAME=VALUE ... <this binary>
    // --gtest_filter=Suite.Test. env takes assignments only ahead of the program, so setup.env
    // goes in first.
    std::vector<std::string> argv{"ip", "netns", "exec", bed.toolNs(), "env", std::string(kChildVariable) + "=1"};
    argv.insert(argv.end(), setup.env.begin(), setup.env.end());
    argv.push_back(self);
    argv.push_back(filter);
    netbed::Process child = bed.startInTool(argv, out_name);
    EXPECT_GT(child.pid(), 0);
    const int rc = child.wait(setup.limit);
    // Taken before the output is read, so that reading it does not count as exit time.
    if (reaped_ns)
        *reaped_ns = monotonic_ns();
    out = read_text(out_name);
    ::unlink(out_name);
    return rc;
}

void child_or_run_in_namespace(void (*child)(), const std::string& options)
{
    if (in_child()) {
        // With another resolv.conf in place the lookups could be answered, and the child would no
        // longer test hanging ones.
        ASSERT_NE(read_text("/etc/resolv.conf").find(std::string("nameserver ") + kNameServer), std::string::npos)
            << "the namespace's resolv.conf is not in place:\n"
            << read_text("/etc/resolv.conf");
        child();
        return;
    }
    if (!namespaces_available())
        GTEST_SKIP();
    std::string output;
    const int rc = run_in_namespace(options, {}, output);
    std::printf("%s", output.c_str());
    EXPECT_EQ(rc, 0) << "the run on the tool side failed";
}

void print_costs(double stop_ms, double uninit_ms)
{
    std::printf("stop-ms %.3f\n", stop_ms);
    std::printf("uninit-ms %.3f\n", uninit_ms);
    std::printf("exit-at %lld\n", static_cast<long long>(monotonic_ns()));
    std::fflush(stdout);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Costs least_costs(const std::string& options, const char* mode)
{
    ChildSetup setup;
    setup.resolv_conf = std::string("nameserver ") + kNameServer + "\noptions " + options + "\n";
    return least_costs(setup, mode);
}

Costs least_costs(const ChildSetup& base, const char* mode)
{
    auto run = [&base, mode] {
        std::string out;
        int64_t reaped = 0;
        ChildSetup setup = base;
        setup.env.push_back(std::string(kModeVariable) + "=" + mode);
        const int rc = run_child(setup, out, &reaped);
        EXPECT_EQ(rc, 0) << mode << ": " << out;
        Costs c;
        c.stop = figure(out, "stop-ms");
        c.uninit = figure(out, "uninit-ms");
        const double exit_at = figure(out, "exit-at");
        // Reaped at 5003000000 ns with the last line at 5000000000 ns gives 3 ms. Without an
        // exit-at line exit stays -1, which marks the run as failed for the callers.
        if (exit_at > 0)
            c.exit = static_cast<double>(reaped - static_cast<int64_t>(exit_at)) / 1e6;
        std::printf("%s: stop %.1f ms, wz_net_uninit %.1f ms, exit %.1f ms\n", mode, c.stop, c.uninit, c.exit);
        return c;
    };
    Costs best;
    for (int i = 0; i < 3; ++i) {
        const Costs c = run();
        if (c.exit < 0)
            return c;
        // The first run is taken as it is, since min against the starting -1 would keep -1. Each
        // figure has its own least: stops of 5, 3 and 4 ms give 3, whichever run had the quickest
        // exit.
        best.stop = i == 0 ? c.stop : std::min(best.stop, c.stop);
        best.uninit = i == 0 ? c.uninit : std::min(best.uninit, c.uninit);
        best.exit = i == 0 ? c.exit : std::min(best.exit, c.exit);
    }
    return best;
}

void expect_hanging_lookups_cost_nothing(const std::string& options)
{
    ChildSetup setup;
    setup.resolv_conf = std::string("nameserver ") + kNameServer + "\noptions " + options + "\n";
    expect_hanging_lookups_cost_nothing(setup);
}

void expect_hanging_lookups_cost_nothing(const ChildSetup& setup)
{
    const Costs idle = least_costs(setup, "idle");
    const Costs hang = least_costs(setup, "hang");
    ASSERT_GE(idle.exit, 0);
    ASSERT_GE(hang.exit, 0);
    std::printf("least of 3: idle: stop %.1f ms, wz_net_uninit %.1f ms, exit %.1f ms; hang: stop %.1f ms, "
                "wz_net_uninit %.1f ms, exit %.1f ms\n",
                idle.stop, idle.uninit, idle.exit, hang.stop, hang.uninit, hang.exit);
    // Hanging may cost less than 1000 ms more than idle: with idle at 3 ms, 1002 passes and 1003
    // fails.
    const double within = std::chrono::duration<double, std::milli>(kPrompt).count();
    EXPECT_LT(hang.stop, idle.stop + within) << "stop";
    EXPECT_LT(hang.uninit, idle.uninit + within) << "wz_net_uninit";
    EXPECT_LT(hang.exit, idle.exit + within) << "the process's exit";
}

}  // namespace silentdns
