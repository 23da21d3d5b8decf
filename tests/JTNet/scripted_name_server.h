// A name server on 127.0.0.1:53 of the namespace a test child runs in (see silent_resolver.h),
// which answers each name as its first label says, the way name servers and home routers do:
//   ok-...        A 10.1.2.3 and AAAA fd00::5 at once
//   aonly-...     A at once; AAAA queries dropped
//   slow<ms>-...  both after <ms> milliseconds (every copy of a query, retries too)
//   silent-...    nothing
//   anything else NXDOMAIN at once
// Queries are read on a thread of its own; each one is noted.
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
    ScriptedNameServer();
    ~ScriptedNameServer();
    ScriptedNameServer(const ScriptedNameServer&) = delete;
    ScriptedNameServer& operator=(const ScriptedNameServer&) = delete;
    bool ok() const { return ok_; }

    // Queries read so far for name (any type, copies counted).
    int asked(const std::string& name) const;

private:
    void serve();

    int fd_ = -1;
    int stop_fd_ = -1;
    bool ok_ = false;
    mutable std::mutex mu_;
    std::map<std::string, int> asked_;
    std::thread thread_;
};

}  // namespace dnsbed
