#pragma once
// The registry of v0 sessions: serial numbers from 2 on, never reused in a process. The v0
// session class plugs in through the factory; without one a v0 session cannot be made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "jt_p2p_agent.h"
#include "shared/live_sessions.h"

namespace wz_p2p {

// The operations the flat API calls on a v0 session, in their order.
class p2p_session {
 public:
  virtual ~p2p_session() = default;
  virtual int init(const char *json) = 0;
  virtual int uninit(const char *json) = 0;
  virtual int start_connect(const char *json) = 0;
  virtual int stop_connect(const char *json) = 0;
  virtual int start_port_mapping(const char *json) = 0;
  virtual int stop_port_mapping(const char *json) = 0;
  virtual int status(JT_P2P_STATUS *status) = 0;
  // The library ends: the connect and the mapping stop, the connect timer with them, and every
  // call waiting on the session returns code; a later connect or mapping is refused with -23.
  // Returns at once.
  virtual void end(int code) = 0;
};

class p2p_session_wrapper {
 public:
  using factory = std::function<std::shared_ptr<p2p_session>()>;
  // Start and stop of the v0 client managers, when installed.
  struct managers {
    std::function<int()> start;
    std::function<int()> stop;
  };

  static p2p_session_wrapper &instance();

  void set_factory(factory f);
  // Sets f unless a factory is already set (a test's own stays); false when one was there.
  bool set_factory_if_empty(factory f);
  void set_managers(managers m);

  int start();
  int stop();
  // Ends every session made so far that is still alive, filed or not (a device check's own).
  void end_sessions(int code);

  // A new session whose init(null) succeeded, not registered; null otherwise, also once run (the
  // library run it belongs to, 0 for none) has closed.
  std::shared_ptr<p2p_session> make_session(uint64_t run = 0);
  // Registers under the next serial number (the first is 2).
  uint32_t add(std::shared_ptr<p2p_session> s);
  std::shared_ptr<p2p_session> find(uint32_t serial);
  std::shared_ptr<p2p_session> take(uint32_t serial);

 private:
  p2p_session_wrapper();

  std::mutex mutex_;
  uint32_t serial_ = 1;
  std::map<uint32_t, std::shared_ptr<p2p_session>> sessions_;
  factory factory_;
  managers managers_;
  wz_p2p_v1::live_sessions<p2p_session> made_;
};

}  // namespace wz_p2p
