/*
 * Forks bash to run bed scripts and turns wait statuses into exit codes. runBedScript drains the
 * child's stdout until EOF and then reaps it, while BedGuard leaves its child running with stdin
 * on a pipe. The pipes are close-on-exec, so just the dup2 copies survive into the script.
 */
#include "BedScript.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace netbed {

int exitStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int runBedScript(const std::string& script, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> a{"/bin/bash", script};
  a.insert(a.end(), args.begin(), args.end());
  // Built before the fork: allocating in the child could deadlock if another thread held the heap
  // lock.
  Argv argv(a);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(p[1], 1);
    execv(argv.ptrs[0], argv.ptrs.data());
    _exit(127);
  }
  // While the parent kept this write end open, read would never report EOF.
  close(p[1]);
  char buf[512];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return exitStatus(st);
}

bool BedGuard::start(const std::string& script, const std::string& id, std::string* error) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return false;
  }
  Argv argv({"/bin/bash", script, "guard", id});
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // out of the test's process group: a group kill must not take the guard along
    dup2(p[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execv(argv.ptrs[0], argv.ptrs.data());
    _exit(127);
  }
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    if (error) *error = "fork failed";
    return false;
  }
  pid_ = pid;
  pipe_ = p[1];
  return true;
}

BedGuard::~BedGuard() {
  // Closing comes before waiting: the guard ends on EOF, so the reverse order would hang.
  if (pipe_ >= 0) close(pipe_);
  if (pid_ > 0) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace netbed
