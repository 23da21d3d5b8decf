// The cancel of one login's calls, from any thread: once cancelled, no call of the handle opens a
// connection, and the connections its calls have open are shut down, so a call waiting on the
// device returns at once instead of waiting out its time-out. The calls' contexts report the
// sockets they open and close through their socket hooks (creat_soap).
#pragma once

#include <atomic>
#include <mutex>
#include <set>

class nvc_cancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // A context's connection is open; after the cancel it is shut down at once.
  void opened(int fd);
  // A context closes a connection: closed under the same lock as the cancel's shutdowns, so the
  // cancel never reaches a descriptor number already given to something else.
  void close(int fd);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards open_ and the descriptors in it
  std::set<int> open_;
};
