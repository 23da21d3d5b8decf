// Shared plumbing of the namespace beds: running a bed script and the guard process that tears a
// bed down when its owner dies without running a destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netbed {

// An argument vector for execv: owns the strings, ends with a null pointer.
struct Argv {
  explicit Argv(const std::vector<std::string>& a) : strs(a) {
    for (auto& s : strs) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> strs;
  std::vector<char*> ptrs;
};

// A wait status as an exit code: 128+signal when killed, -1 otherwise.
int exitStatus(int st);

// Runs `/bin/bash script args..` and waits; captures stdout into `out` when given. Returns the
// exit code (128+signal when killed, -1 when it could not run).
int runBedScript(const std::string& script, const std::vector<std::string>& args, std::string* out);

// Starts `script guard id`, which waits for EOF on a pipe whose write end only this object holds,
// then runs `script down id`. Destruction closes the pipe and waits for the teardown.
class BedGuard {
 public:
  BedGuard() = default;
  ~BedGuard();
  BedGuard(const BedGuard&) = delete;
  BedGuard& operator=(const BedGuard&) = delete;
  // False (with `error`) when the guard could not be started.
  bool start(const std::string& script, const std::string& id, std::string* error);

 private:
  int pipe_ = -1;
  pid_t pid_ = -1;
};

}  // namespace netbed
