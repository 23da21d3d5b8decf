// A name server on a loopback address of the namespace a test child runs in (see
// silent_resolver.h; 127.0.0.1:53 unless told otherwise), which answers each name as its first
// label says, the way name servers and home routers do:
//   ok-...        A 10.1.2.3 and AAAA fd00::5 at once
//   named-...     at once, an A and an AAAA made from the whole name asked, so the answer tells
//                 which name of a search list was found
//   aonly-...     A at once; AAAA queries dropped
//   slow<ms>-...  both after <ms> milliseconds (every copy of a query, retries too)
//   silent-...    nothing
//   anything else NXDOMAIN at once
// save that a name with a label "servfail" after its first (a search domain whose server is
// away) gets SERVFAIL, and a silent server answers nothing at all. Queries are read on a thread of
// its own; each one is noted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace dnsbed {

inline constexpr const char* kAnswerV4 = "10.1.2.3";
inline constexpr const char* kAnswerV6 = "fd00::5";

class ScriptedNameServer {
public:
    explicit ScriptedNameServer(const char* address = "127.0.0.1", bool silent = false);
    ~ScriptedNameServer();
    ScriptedNameServer(const ScriptedNameServer&) = delete;
    ScriptedNameServer& operator=(const ScriptedNameServer&) = delete;
    bool ok() const { return ok_; }

    // Queries read so far for name (any type, copies counted), and for any name.
    int asked(const std::string& name) const;
    int asked() const;

private:
    void serve();

    int fd_ = -1;
    int stop_fd_ = -1;
    bool ok_ = false;
    bool silent_ = false;
    mutable std::mutex mu_;
    std::map<std::string, int> asked_;
    std::thread thread_;
};

}  // namespace dnsbed
