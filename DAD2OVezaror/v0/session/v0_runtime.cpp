/*
 * Holds, for the whole process, the two managers that v0 sessions share and the makers of the
 * relay and punch paths. install() gives the session wrapper callbacks that start and stop the
 * managers and build a session; start_managers() fills iot_ and lan_, and make_session() copies
 * them into each new session. mutex_ guards the fields and is released before a manager is started
 * or stopped. The config is read when the managers start, the makers each time a session is made.
 */
#include "v0/session/v0_runtime.h"

#include "v0/common/p2p_session_wrapper.h"
#include "v0/iot/client_manager_iot.h"
#include "v0/multicast/client_manager_multicast.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_v0.h"

namespace wz_p2p {

v0_runtime& v0_runtime::instance() {
  static v0_runtime r;
  return r;
}

void v0_runtime::set_iot_config(iot_config c) {
  std::lock_guard<std::mutex> l(mutex_);
  config_ = std::move(c);
}

void v0_runtime::set_turn_maker(path_maker m) {
  std::lock_guard<std::mutex> l(mutex_);
  turn_maker_ = std::move(m);
}

void v0_runtime::set_stun_maker(path_maker m) {
  std::lock_guard<std::mutex> l(mutex_);
  stun_maker_ = std::move(m);
}

std::shared_ptr<client_manager_iot> v0_runtime::iot() const {
  std::lock_guard<std::mutex> l(mutex_);
  return iot_;
}

void v0_runtime::install() {
  auto& w = p2p_session_wrapper::instance();
  w.set_managers({[this] { return start_managers(); }, [this] { return stop_managers(); }});
  (void)w.set_factory_if_empty([this] { return make_session(); });
}

int v0_runtime::start_managers() {
  auto& service = io_service_pool::instance().get_io_service();
  auto iot = std::make_shared<client_manager_iot>(service);
  // The LAN search files its requests but opens no socket in this generation: it is not started.
  auto lan = std::make_shared<client_manager_multicast>(service);
  {
    std::lock_guard<std::mutex> l(mutex_);
    iot->set_config(config_);
    iot_ = iot;
    lan_ = lan;
  }
  iot->start();
  return 0;
}

int v0_runtime::stop_managers() {
  std::shared_ptr<client_manager_iot> iot;
  std::shared_ptr<client_manager_multicast> lan;
  {
    std::lock_guard<std::mutex> l(mutex_);
    iot = std::move(iot_);
    lan = std::move(lan_);
  }
  // Stopped outside the lock on pointers moved out of the fields, so a second stop finds both
  // empty and does nothing.
  if (iot) iot->stop(CALL_BY_STOP);
  if (lan) lan->stop(CALL_BY_STOP);
  return 0;
}

std::shared_ptr<p2p_session> v0_runtime::make_session() {
  p2p_session_v0::paths p;
  path_maker turn, stun;
  std::shared_ptr<client_manager_iot> iot;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Before the managers start and after they stop, the caller gets null instead of a session.
    if (!iot_ || !lan_) return nullptr;
    iot = iot_;
    p.iot = iot_;
    p.lan = lan_;
    turn = turn_maker_;
    stun = stun_maker_;
  }
  auto& service = io_service_pool::instance().get_io_service();
  // A missing maker gives an empty factory. Otherwise the factory holds iot itself, so a session
  // keeps its manager after stop_managers() has cleared iot_.
  auto bind = [&service, iot](path_maker m) -> mapping_path_factory {
    if (!m) return nullptr;
    return [&service, iot, m](const std::string& id, const std::string& protocol,
                              const std::shared_ptr<p2p_session_base>& session) {
      return m(service, iot, id, protocol, session);
    };
  };
  p.make_turn = bind(std::move(turn));
  p.make_stun = bind(std::move(stun));
  return std::make_shared<p2p_session_v0>(service, std::move(p));
}

}  // namespace wz_p2p
