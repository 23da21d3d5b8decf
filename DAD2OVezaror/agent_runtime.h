#pragma once
// The library's start and end: loggers, the v0 I/O thread and session wrapper, the caches and the
// v1 I/O threads, in the order the flat API gives them, with the library state that refuses
// calls made while it does not run.

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/common.h>

#include "jt_p2p_agent.h"

namespace wz_p2p_v1 {

class agent_runtime {
 public:
  static agent_runtime &instance();

  // 0; -3 or -6 for an initialisation JSON that does not parse or is not an object (nothing
  // starts); -17 when the library already runs; -49 on a thread of the library (nothing starts).
  int init(const JT_P2P_INIT_PARAM *param);
  // 0; -3 for a text that is not JSON (nothing stops); -37 when the library does not run; -49 on
  // a thread of the library, such as inside a session's callback: the end waits for those
  // threads, so it is refused there and the library goes on running.
  int uninit(const char *json);
  // Between an init and the start of the next end: while a run is open.
  bool running() const;
  // Whether the calling thread is one of the library's I/O threads.
  static bool on_library_thread();

  // Extra sinks the loggers get at the next init (tests).
  void set_test_sinks(std::vector<spdlog::sink_ptr> v1, std::vector<spdlog::sink_ptr> v0,
                      std::vector<spdlog::sink_ptr> timeout);

 private:
  std::mutex mutex_;
  bool engines_installed_ = false;
  std::vector<spdlog::sink_ptr> v1_sinks_, v0_sinks_, timeout_sinks_;
};

}  // namespace wz_p2p_v1
