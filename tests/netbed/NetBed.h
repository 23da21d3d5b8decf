// A private namespace pair joined by veth, for tests that multicast or broadcast.
//
//   NetBed bed;                                 // creates jtb<pid>x<n>t / jtb<pid>x<n>d
//   if (!bed.ok()) GTEST_SKIP() << bed.error();
//   auto devs = bed.startDevsim({"--devices", "10", "--protocols", "multicast"});
//   { auto in = bed.enterTool(); /* sockets made on this thread (and threads it starts) live
//                                   on the tool side */ }
//
// NetBed bed(2) adds a second device link (namespace jtb<pid>x<n>e, subnet 10.79.0.0/16, devices
// from 10.79.1.1): the tool then sits on two camera LANs with no default route, and
// bed.startDevsim(args, 2) plays devices on the second one.
//
// The bed is torn down by the destructor, and by a guard process when the owner dies without
// running it (crash, timeout kill): the guard reads a pipe whose write end only the owner holds.
// Processes started in the bed get SIGKILL when the thread that started them ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace netbed {

class BedGuard;

// Switches the calling thread into a namespace; switches back on destruction.
class NsGuard {
 public:
  NsGuard() = default;
  explicit NsGuard(const std::string& nsName);
  ~NsGuard();
  NsGuard(NsGuard&& o) noexcept;
  NsGuard& operator=(NsGuard&&) = delete;
  NsGuard(const NsGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// A child process; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process() { stop(); }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL. Returns the exit status (-1 if none).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits for a normal end; returns the exit code, 128+signal, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

class NetBed {
 public:
  explicit NetBed(int links = 1);
  ~NetBed();
  NetBed(const NetBed&) = delete;
  NetBed& operator=(const NetBed&) = delete;

  // True when the process may create namespaces (root and the script present).
  static bool available(std::string* why = nullptr);
  static std::string scriptPath();
  static std::string devsimPath();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& id() const { return id_; }
  const std::string& toolNs() const { return toolNs_; }
  const std::string& deviceNs() const { return devNs_; }
  int links() const { return links_; }
  // Device namespace of link 1 or 2 (empty when the bed has no such link).
  const std::string& deviceNs(int link) const { return link == 2 ? devNs2_ : devNs_; }
  // Tool-side interface towards link 1 or 2.
  std::string toolIf(int link) const { return link == 2 ? "jtb" + id_ + "u" : toolNs_; }
  // Interface names equal the namespace names.
  const std::string& toolIf() const { return toolNs_; }
  const std::string& deviceIf() const { return devNs_; }
  static const char* toolAddr() { return "10.77.0.1"; }
  static const char* deviceAddr() { return "10.77.0.2"; }
  // First address devsim gives its devices by default (10.77.1.1, then counting up).
  static const char* deviceBase() { return "10.77.1.1"; }
  static const char* toolAddr(int link) { return link == 2 ? "10.79.0.1" : "10.77.0.1"; }
  static const char* deviceAddr(int link) { return link == 2 ? "10.79.0.2" : "10.77.0.2"; }
  static const char* deviceBase(int link) { return link == 2 ? "10.79.1.1" : "10.77.1.1"; }

  // Runs argv on one side and waits; returns the exit code (128+signal when killed, -1 when it
  // could not start or did not end within `timeout`, in which case it is killed).
  int runInTool(const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  int runInDevice(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Starts argv on one side in the background. `outFile` (if not empty) receives stdout+stderr.
  Process startInTool(const std::vector<std::string>& argv, const std::string& outFile = {}) const;
  Process startInDevice(const std::vector<std::string>& argv, const std::string& outFile = {}) const;

  // Starts devsim on the device side with `args` (interface and readiness added here) and waits
  // until it has set up its devices. An empty Process means it failed to start or get ready.
  // The tool side gets permanent neighbour entries for the devices, so that a thousand of them
  // never fill the kernel's neighbour table (shared by every namespace on the machine).
  Process startDevsim(const std::vector<std::string>& args,
                      std::chrono::milliseconds readyTimeout = std::chrono::seconds(30),
                      const std::string& outFile = {}) const;
  // The same on link 1 or 2 (link 2 devices start at 10.79.1.1 unless --base-ip says otherwise).
  Process startDevsimOn(int link, std::vector<std::string> args,
                        std::chrono::milliseconds readyTimeout = std::chrono::seconds(30),
                        const std::string& outFile = {}) const;

  // Moves the calling thread to one side until the guard ends.
  NsGuard enterTool() const { return NsGuard(toolNs_); }
  NsGuard enterDevice() const { return NsGuard(devNs_); }

 private:
  Process start(const std::string& ns, const std::vector<std::string>& argv,
                const std::string& outFile, int keepFd) const;

  bool ok_ = false;
  std::string error_;
  int links_ = 1;
  std::string id_, toolNs_, devNs_, devNs2_;
  std::unique_ptr<BedGuard> guard_;
};

}  // namespace netbed
