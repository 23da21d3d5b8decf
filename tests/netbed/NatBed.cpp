/*
 * Builds a NAT test bed through a bash script and starts processes inside it with `ip netns exec`.
 * The constructor checks availability, clears leftovers, starts the guard and then brings the bed
 * up; ok_ turns true as its last step, and addHost and the process starters refuse to work without
 * it. start, run and startDevsim all go through startNs. Teardown is left to guard_, whose
 * destructor waits for it.
 */
#include "NatBed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "BedScript.h"

#ifndef NATBED_SCRIPT
#define NATBED_SCRIPT "tests/netbed/natbed.sh"
#endif

namespace netbed {
namespace {

const char* variantArg(NatBed::Variant v) {
  switch (v) {
    case NatBed::Variant::PortPreserving: return "port";
    case NatBed::Variant::FullyRandom: return "random";
    case NatBed::Variant::UdpDropped: return "udpdrop";
    case NatBed::Variant::SameLan: return "samelan";
  }
  return "port";
}

}  // namespace

std::string NatBed::scriptPath() { return NATBED_SCRIPT; }
const char* NatBed::variantName(Variant v) { return variantArg(v); }

bool NatBed::available(std::string* why) {
  if (!NetBed::available(why)) return false;
  if (access(scriptPath().c_str(), R_OK) != 0) {
    if (why) *why = "NAT bed script missing: " + scriptPath();
    return false;
  }
  // The check prints its own reason; keep the answer once per process.
  static const int rc = runBedScript(scriptPath(), {"check"}, nullptr);
  if (rc != 0) {
    if (why) *why = "this machine cannot masquerade inside a namespace (nftables or the kernel's NAT modules missing)";
    return false;
  }
  return true;
}

NatBed::NatBed(Variant v) : variant_(v) {
  static std::atomic<unsigned> counter{0};
  if (!available(&error_)) return;
  // For pid 4321 the first bed is 4321n0 and the next 4321n1; the number wraps to 0 after 99.
  id_ = std::to_string(getpid()) + "n" + std::to_string(counter++ % 100);
  runBedScript(scriptPath(), {"down", id_}, nullptr);  // a bed left by an earlier process with our pid
  guard_ = std::make_unique<BedGuard>();
  // Started ahead of `up`, so a half-built bed is torn down too, whether `up` fails or this
  // process dies in the middle of it.
  if (!guard_->start(scriptPath(), id_, &error_)) return;
  std::string out;
  int rc = runBedScript(scriptPath(), {"up", id_, variantArg(v)}, &out);
  if (rc != 0) {
    error_ = "natbed.sh up failed (" + std::to_string(rc) + ")";
    return;
  }
  ok_ = true;
}

// Defined here because the header just forward-declares BedGuard, and unique_ptr needs the
// complete type to delete it.
NatBed::~NatBed() = default;

std::string NatBed::ns(Side s) const {
  // Indexed by Side, so the order must follow that enum: Wan is 2, which makes bed 4321n0's WAN
  // namespace jtn4321n0w.
  static const char roles[] = {'c', 'a', 'w', 'b', 'd'};
  return "jtn" + id_ + roles[static_cast<int>(s)];
}

bool NatBed::addHost(const std::string& name, const std::string& addr) const {
  return ok_ && runBedScript(scriptPath(), {"host", id_, name, addr}, nullptr) == 0;
}

Process NatBed::startNs(const std::string& nsName, const std::vector<std::string>& argv,
                        const std::string& outFile, int keepFd) const {
  if (!ok_ || argv.empty()) return Process();
  std::vector<std::string> full{"ip", "netns", "exec", nsName};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> ptrs;
  for (auto& s : full) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  int outfd = -1;
  if (!outFile.empty()) {
    outfd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outfd < 0) return Process();
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent pid reveals that.
    if (getppid() != parent) _exit(127);
    if (outfd >= 0) {
      dup2(outfd, 1);
      dup2(outfd, 2);
    }
    // Clears close-on-exec in the child's own descriptor table, so this program inherits keepFd
    // while the parent's copy keeps the flag.
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    execvp(ptrs[0], ptrs.data());
    _exit(127);
  }
  if (outfd >= 0) close(outfd);
  return pid > 0 ? Process(pid) : Process();
}

Process NatBed::start(Side s, const std::vector<std::string>& argv, const std::string& outFile) const {
  return startNs(ns(s), argv, outFile, -1);
}

int NatBed::run(Side s, const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                const std::string& outFile) const {
  Process p = start(s, argv, outFile);
  if (p.pid() <= 0) return -1;
  return p.wait(timeout);  // on timeout the Process destructor kills it
}

Process NatBed::startDevsim(std::vector<std::string> args, std::chrono::milliseconds readyTimeout,
                            const std::string& outFile) const {
  auto given = [&](const char* option) {
    for (const auto& a : args)
      if (a == option) return true;
    return false;
  };
  // An option counts as given when it stands as an argument of its own; the defaults are added
  // just for those the caller left out.
  if (!given("--base-ip")) args.insert(args.begin(), {"--base-ip", deviceBase()});
  if (!given("--prefix")) args.insert(args.begin(), {"--prefix", "24"});
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Process();
  std::vector<std::string> argv{NetBed::devsimPath(), "--iface", "eth0", "--ready-fd", std::to_string(p[1])};
  argv.insert(argv.end(), args.begin(), args.end());
  Process proc = startNs(ns(Side::Device), argv, outFile, p[1]);
  // With the parent's copy closed, a devsim that dies early gives EOF at once instead of using up
  // the whole timeout.
  close(p[1]);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + readyTimeout;
  // The text is collected across reads, as the word may arrive in pieces such as "rea" and "dy".
  // The time left is worked out anew each round, so interrupted polls don't extend the deadline.
  while (proc.pid() > 0 && got.find("ready") == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{p[0], POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  if (got.find("ready") == std::string::npos) {
    proc.stop();
    return Process();
  }
  return proc;
}

}  // namespace netbed
