// A name server that never answers, for tests of name lookups that hang. A test runs itself again
// on the tool side of a namespace pair through `ip netns exec`, with a resolv.conf of that
// namespace whose name server is a UDP socket there (SilentNameServer) that reads every query and
// answers none; names of the hosts file and address literals still resolve.
//
// What a hanging lookup costs is told by two runs of a child: one with lookups hanging, one doing
// the same calls with none pending; the child prints its figures with print_costs.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace silentdns {

// The environment variable that marks the child.
inline constexpr const char* kChildVariable = "JT_SILENT_DNS_CHILD";
// The environment variable that gives the child its mode (see run_costs).
inline constexpr const char* kModeVariable = "JT_SILENT_DNS_MODE";
inline constexpr const char* kNameServer = "127.0.0.1";

// Whether this process is the child on the tool side.
bool in_child();
// The child's mode, empty when none was given.
std::string child_mode();

// A name server that reads each query and never answers.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool ok() const { return ok_; }

    // Waits for a query that asks for `name`, or finds one read before; false when the time ran
    // out first.
    bool wait_query(const std::string& name, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    bool ok_ = false;
    std::set<std::string> asked_;
};

// Whether namespaces can be made here; prints why not.
bool namespaces_available();

// Runs the current test again in a child on the tool side of a new namespace pair, whose
// resolv.conf names the silent server with `options`; env: more NAME=VALUE for the child. The
// child's exit code, or -1; out receives what it printed, reaped_ns (steady clock) when it was
// reaped.
int run_in_namespace(const std::string& options, const std::vector<std::string>& env, std::string& out,
                     int64_t* reaped_ns = nullptr);

// The same with the namespace's files given whole.
struct ChildSetup {
    std::string resolv_conf;
    std::vector<std::pair<std::string, std::string>> etc;  // more files of its /etc: name, text
    std::vector<std::string> env;                          // NAME=VALUE for the child
    std::chrono::milliseconds limit{120000};               // for the child's whole run
};
int run_child(const ChildSetup& setup, std::string& out, int64_t* reaped_ns = nullptr);
// run_child on a thread of its own, for children run side by side: its code and what it printed.
std::future<std::pair<int, std::string>> run_child_async(const ChildSetup& setup);

// getaddrinfo (both families) of name: whether it found it, and the addresses it gave as text.
int system_addresses(const std::string& name, std::set<std::string>& addresses);

// A test's body: in the child, its part there; otherwise the child's run in a namespace whose
// resolv.conf has `options`, checked to end well, and what it printed.
void child_or_run_in_namespace(void (*child)(), const std::string& options);

// What one run of a cost child took.
struct Costs {
    double stop = -1, uninit = -1, exit = -1;  // ms; exit: from the child's last line to its reaping
};

// The child's figures: the mean stop, the release of the I/O contexts, then the time it exits at.
// Printed last, right before the child exits.
void print_costs(double stop_ms, double uninit_ms);

// The least of three runs of the current test's child in `mode` (a loaded machine only ever adds
// time), each with a resolv.conf of `options`.
Costs least_costs(const std::string& options, const char* mode);
Costs least_costs(const ChildSetup& setup, const char* mode);

// The least costs with lookups hanging ("hang") against the same calls with none ("idle"): each
// within 50 ms.
void expect_hanging_lookups_cost_nothing(const std::string& options);
void expect_hanging_lookups_cost_nothing(const ChildSetup& setup);

// Milliseconds since t0.
double ms_since(std::chrono::steady_clock::time_point t0);

}  // namespace silentdns
