/*
 * Creates a bed of network namespaces through a bash script, moves threads into namespaces and
 * runs child processes there. NsGuard switches the calling thread and switches it back; Process
 * owns one child pid, where -1 means there is nothing left to signal or reap. The NetBed
 * constructor clears leftovers, starts the guard and brings the bed up, and start() gives no
 * process unless that succeeded. startDevsimOn adds a readiness pipe to start() and registers the
 * devices with the script once devsim has reported ready.
 */
#include "NetBed.h"

#include "BedScript.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#ifndef NETBED_SCRIPT
#define NETBED_SCRIPT "tests/netbed/netbed.sh"
#endif
#ifndef NETBED_DEVSIM
#define NETBED_DEVSIM "tests/devsim/devsim"
#endif

namespace netbed {
namespace {

using Clock = std::chrono::steady_clock;

std::string nsPath(const std::string& ns) { return "/var/run/netns/" + ns; }

int runScript(const std::vector<std::string>& args, std::string* out) {
  return runBedScript(NetBed::scriptPath(), args, out);
}

}  // namespace

NsGuard::NsGuard(const std::string& nsName) {
  // Network namespaces belong to threads, so this takes the calling thread's own; /proc/self would
  // name the main thread's.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(nsPath(nsName).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a saved namespace there would be no way back, so the switch isn't even tried.
  if (saved_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0) ok_ = true;
  if (fd >= 0) close(fd);
}

NsGuard::NsGuard(NsGuard&& o) noexcept : saved_(o.saved_), ok_(o.ok_) {
  // The emptied source does nothing in its destructor, so the thread is switched back once.
  o.saved_ = -1;
  o.ok_ = false;
}

// Restores whichever thread runs it, so the guard must end on the thread that created it.
NsGuard::~NsGuard() {
  if (saved_ < 0) return;
  if (ok_) (void)setns(saved_, CLONE_NEWNET);
  close(saved_);
}

Process& Process::operator=(Process&& o) noexcept {
  // Assigning to itself must not stop the process it holds.
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Reaps a process that has ended and drops its status, so a later wait() returns -1.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Once reaped, the pid may be reused, and a later kill could hit a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 5 ms, as waitpid has no timeout, and looks at least once even when the timeout is
// zero. On a timeout it returns -1 but leaves pid_ set, which is how stop() tells a process still
// running from one that has ended.
int Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return exitStatus(st);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns the process's own exit code if it ends within the grace period, or 143 when SIGTERM (15)
// kills it. One that outlasts the grace gets SIGKILL, normally giving 137.
int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int rc = wait(grace);
  // wait() clears pid_ unless it timed out, so this is reached by a process that ignored SIGTERM
  // or is still shutting down.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    rc = exitStatus(st);
    pid_ = -1;
  }
  return rc;
}

std::string NetBed::scriptPath() { return NETBED_SCRIPT; }
std::string NetBed::devsimPath() {
  const char* env = getenv("DEVSIM");
  // A DEVSIM that is set but empty counts as unset.
  return env && *env ? env : NETBED_DEVSIM;
}

bool NetBed::available(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "network namespaces need root";
    return false;
  }
  if (access(scriptPath().c_str(), R_OK) != 0) {
    if (why) *why = "test bed script missing: " + scriptPath();
    return false;
  }
  return true;
}

// Any count other than 2 becomes 1.
NetBed::NetBed(int links) : links_(links == 2 ? 2 : 1) {
  static std::atomic<unsigned> counter{0};
  if (!available(&error_)) return;
  // Pid 4321 gives 4321x0 for the first bed and so jtb4321x0d for its device namespace.
  // startDevsimOn uses that name for the interface too, and Linux allows 15 characters there: a
  // seven-digit pid makes 3+7+1+2+1 = 14, which holds because the counter wraps at 100.
  id_ = std::to_string(getpid()) + "x" + std::to_string(counter++ % 100);
  toolNs_ = "jtb" + id_ + "t";
  devNs_ = "jtb" + id_ + "d";
  if (links_ == 2) devNs2_ = "jtb" + id_ + "e";
  runScript({"down", id_}, nullptr);  // a bed left by an earlier process with our pid

  // The guard is started first, so that a crash during creation still cleans up.
  guard_ = std::make_unique<BedGuard>();
  if (!guard_->start(scriptPath(), id_, &error_)) return;

  std::string out;
  int rc = runScript({"up", id_, std::to_string(links_)}, &out);
  if (rc != 0) {
    error_ = "netbed.sh up failed (" + std::to_string(rc) + ")";
    return;
  }
  ok_ = true;
}

NetBed::~NetBed() = default;

Process NetBed::start(const std::string& ns, const std::vector<std::string>& argv,
                      const std::string& outFile, int keepFd) const {
  if (!ok_ || argv.empty()) return Process();
  Argv a(argv);
  // Opened in the parent, so a missing namespace gives an empty Process instead of a child that
  // exits at once.
  int nsfd = open(nsPath(ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return Process();
  int outfd = -1;
  if (!outFile.empty()) {
    outfd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outfd < 0) {
      close(nsfd);
      return Process();
    }
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, so a process started from a short-lived
    // thread is killed when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Status 126 sets a failed namespace switch apart from a failed exec, which gives 127.
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (outfd >= 0) {
      dup2(outfd, 1);
      dup2(outfd, 2);
    }
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    execv(a.ptrs[0], a.ptrs.data());
    // Reached when execv found no such path; this one searches PATH, so bare names such as "sleep"
    // work too.
    execvp(a.ptrs[0], a.ptrs.data());
    _exit(127);
  }
  close(nsfd);
  if (outfd >= 0) close(outfd);
  return pid > 0 ? Process(pid) : Process();
}

Process NetBed::startInTool(const std::vector<std::string>& argv, const std::string& outFile) const {
  return start(toolNs_, argv, outFile, -1);
}

Process NetBed::startInDevice(const std::vector<std::string>& argv,
                              const std::string& outFile) const {
  return start(devNs_, argv, outFile, -1);
}

int NetBed::runInTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  Process p = startInTool(argv);
  if (p.pid() <= 0) return -1;
  int rc = p.wait(timeout);
  return rc;  // on timeout Process' destructor kills it
}

int NetBed::runInDevice(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout) const {
  Process p = startInDevice(argv);
  if (p.pid() <= 0) return -1;
  return p.wait(timeout);
}

Process NetBed::startDevsim(const std::vector<std::string>& args,
                            std::chrono::milliseconds readyTimeout,
                            const std::string& outFile) const {
  return startDevsimOn(1, args, readyTimeout, outFile);
}

Process NetBed::startDevsimOn(int link, std::vector<std::string> args,
                              std::chrono::milliseconds readyTimeout,
                              const std::string& outFile) const {
  const std::string& ns = deviceNs(link);
  if (ns.empty()) return Process();
  // The device addresses, as devsim will choose them.
  std::string base = deviceBase(link);
  std::string count = "1";
  // base and count must match what devsim gets, since they go to the `neigh` step at the end. Of a
  // repeated option the last value counts, and an option without a value is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--base-ip") base = args[i + 1];
    if (args[i] == "--devices") count = args[i + 1];
  }
  auto given = [&](const char* option) {
    for (const auto& a : args)
      if (a == option) return true;
    return false;
  };
  if (!given("--base-ip")) args.insert(args.begin(), {"--base-ip", base});
  // Devices of the second link are other devices: other MACs and serial numbers.
  if (link == 2 && !given("--base-mac")) args.insert(args.begin(), {"--base-mac", "02:4a:54:00:80:01"});
  if (link == 2 && !given("--serial-base")) args.insert(args.begin(), {"--serial-base", "2000000"});
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Process();
  std::vector<std::string> argv{devsimPath(), "--iface", ns, "--ready-fd", std::to_string(p[1])};
  argv.insert(argv.end(), args.begin(), args.end());
  // p[1] is passed as keepFd because the number given to --ready-fd has to stay open across the
  // exec.
  Process proc = start(ns, argv, outFile, p[1]);
  close(p[1]);
  std::string got;
  const auto end = Clock::now() + readyTimeout;
  while (proc.pid() > 0 && got.find("ready") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{p[0], POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;  // devsim ended or closed without readiness
    got.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  if (got.find("ready") == std::string::npos) {
    proc.stop();
    return Process();
  }
  // Runs after readiness, and a failure here stops devsim as well, so a caller never gets a
  // process whose neigh step failed.
  if (runScript({"neigh", id_, std::to_string(link), base, count}, nullptr) != 0) {
    proc.stop();
    return Process();
  }
  return proc;
}

}  // namespace netbed
