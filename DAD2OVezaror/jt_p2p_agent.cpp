// The flat API: every handle through the handle table, every call guarded so that no exception
// leaves it and no call waits for a thread that does not run.

#include "jt_p2p_agent.h"

#include <cstdio>
#include <memory>
#include <string>

#include "hl/handle_table.h"
#include "v0/common/net_log.h"
#include "v0/common/p2p_session_wrapper.h"
#include "agent_runtime.h"
#include "shared/run_gate.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"

namespace {

using wz_p2p_v1::global_config;
using wz_p2p_v1::tag::none;

// One live API session: a v1 session object or the serial number of a v0 session.
struct api_session {
  uint8_t version = 0;
  std::shared_ptr<wz_p2p_v1::session_p2p> v1;
  uint32_t serial = 0;
};
using session_table = hl::handle_table<api_session>;

template <typename F>
int guarded(F &&f) {
  try {
    return f();
  } catch (const std::exception &e) {
    std::printf("error: p2p call failed:%s\n", e.what());
    return jt_p2p_fail;
  } catch (...) {
    return jt_p2p_fail;
  }
}

// The routing prologue: the live entry of the handle, or -8 with the two error lines.
std::shared_ptr<api_session> lookup(const void *handle, const char *function) {
  auto s = session_table::instance().find(handle);
  if (!s) {
    (void)global_config::instance().get_p2p_session_version(handle);
    P2P_LOG(none, err, "===<{}>, sess_not_found, sess:{}", function, handle);
  }
  return s;
}

// A session call while the library does not run (after uninit): no I/O thread would answer it.
int not_running(const char *function) {
  P2P_LOG(none, err, "===<{}>, {}", function, jt_p2p_agent_error_code_message(jt_p2p_uninitialized));
  return jt_p2p_uninitialized;
}

template <typename V0, typename V1>
int route(void *handle, const char *function, V0 &&v0, V1 &&v1) {
  return guarded([&] {
    auto s = lookup(handle, function);
    if (!s)
      return static_cast<int>(jt_p2p_session_not_found);
    if (!wz_p2p_v1::agent_runtime::instance().running())
      return not_running(function);
    if (s->version == 1)
      return s->v1 ? v1(*s->v1) : static_cast<int>(jt_p2p_session_err);
    auto v0s = wz_p2p::p2p_session_wrapper::instance().find(s->serial);
    return v0s ? v0(*v0s) : static_cast<int>(jt_p2p_session_not_found);
  });
}

}  // namespace

extern "C" {

int jt_p2p_agent_init(const char *json) {
  JT_P2P_INIT_PARAM p{};
  p.json = json;
  return jt_p2p_agent_init_v1(&p);
}

int jt_p2p_agent_init_v1(const JT_P2P_INIT_PARAM *param) {
  return guarded([&] { return wz_p2p_v1::agent_runtime::instance().init(param); });
}

int jt_p2p_agent_uninit(const char *json) {
  return guarded([&] { return wz_p2p_v1::agent_runtime::instance().uninit(json); });
}

int jt_p2p_agent_set_log_level(const char *json) {
  return guarded([&] {
    if (json == nullptr)
      return static_cast<int>(jt_p2p_success);
    auto root = wz_p2p_v1::json::parse(json);
    if (!root)
      return static_cast<int>(jt_p2p_parse_json_err);
    wz_p2p::net_log::instance().set_level(wz_p2p_v1::json::get_string(*root, "level"));
    return static_cast<int>(jt_p2p_success);
  });
}

jt_p2p_session_handle jt_p2p_agent_create_session(const char *json) {
  JT_P2P_CREATE_PARAM p{};
  p.json = json;
  return jt_p2p_agent_create_session_v1(&p);
}

jt_p2p_session_handle jt_p2p_agent_create_session_v1(const JT_P2P_CREATE_PARAM *param) {
  try {
    // The session belongs to this run: once the end has begun it is refused or ended by it.
    auto &gate = wz_p2p_v1::run_gate::instance();
    const uint64_t run = gate.open_run();
    if (run == 0)
      return nullptr;
    std::string id;
    uint8_t version = 0;
    bool alternate = false;
    if (param != nullptr && param->json != nullptr) {
      auto root = wz_p2p_v1::json::parse(param->json);
      if (!root || !wz_p2p_v1::json::has(*root, "id")) {
        P2P_LOG(none, err, "===<jt_p2p_agent_create_session>, parse_json_failed");
        return nullptr;
      }
      id = wz_p2p_v1::json::get_string(*root, "id");
      version = global_config::instance().decide_version(id, alternate);
    }
    auto entry = std::make_shared<api_session>();
    entry->version = version;
    if (version == 1) {
      entry->v1 = std::make_shared<wz_p2p_v1::session_p2p>(wz_p2p_v1::net_pool::instance().get(), id, param, run);
      if (entry->v1->start_outside() != 0) {
        (void)entry->v1->stop_outside();
        return nullptr;
      }
    } else {
      auto &wrapper = wz_p2p::p2p_session_wrapper::instance();
      auto s = wrapper.make_session(run);
      if (!s)
        return nullptr;
      entry->serial = wrapper.add(std::move(s));
    }
    void *handle = session_table::instance().add(entry);
    global_config::instance().set_p2p_session_version(handle, version);
    if (gate.open_run() != run) {
      // The end began meanwhile and has ended the session: its handle never goes out.
      (void)session_table::instance().take(handle);
      global_config::instance().remove_p2p_session_version(handle);
      if (version == 0)
        (void)wz_p2p::p2p_session_wrapper::instance().take(entry->serial);
      return nullptr;
    }
    if (alternate && !id.empty())
      global_config::instance().set_alternation_version(id, version);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

int jt_p2p_agent_destroy_session(jt_p2p_session_handle sess) {
  return guarded([&] {
    auto s = session_table::instance().take(sess);
    if (!s) {
      (void)global_config::instance().get_p2p_session_version(sess);
      P2P_LOG(none, err, "===<jt_p2p_agent_destroy_session>, sess_not_found, sess:{}", sess);
      return static_cast<int>(jt_p2p_session_not_found);
    }
    global_config::instance().remove_p2p_session_version(sess);
    if (!wz_p2p_v1::agent_runtime::instance().running())
      return not_running("jt_p2p_agent_destroy_session");  // the handle is released all the same
    if (s->version == 1)
      return s->v1 ? s->v1->stop_outside() : static_cast<int>(jt_p2p_session_err);
    auto v0s = wz_p2p::p2p_session_wrapper::instance().take(s->serial);
    return v0s ? v0s->uninit(nullptr) : static_cast<int>(jt_p2p_session_not_found);
  });
}

int jt_p2p_agent_start_connect(jt_p2p_session_handle sess, const char *json) {
  return route(sess, "jt_p2p_agent_start_connect", [&](wz_p2p::p2p_session &s) { return s.start_connect(json); },
               [&](wz_p2p_v1::session_p2p &s) { return s.start_connect(json); });
}

int jt_p2p_agent_stop_connect(jt_p2p_session_handle sess, const char *json) {
  return route(sess, "jt_p2p_agent_stop_connect", [&](wz_p2p::p2p_session &s) { return s.stop_connect(json); },
               [&](wz_p2p_v1::session_p2p &s) { return s.stop_connect(json); });
}

int jt_p2p_agent_start_port_mapping(jt_p2p_session_handle sess, const char *json) {
  return route(sess, "jt_p2p_agent_start_port_mapping",
               [&](wz_p2p::p2p_session &s) { return s.start_port_mapping(json); },
               [&](wz_p2p_v1::session_p2p &s) { return s.start_port_mapping(json); });
}

int jt_p2p_agent_stop_port_mapping(jt_p2p_session_handle sess, const char *json) {
  return route(sess, "jt_p2p_agent_stop_port_mapping",
               [&](wz_p2p::p2p_session &s) { return s.stop_port_mapping(json); },
               [&](wz_p2p_v1::session_p2p &s) { return s.stop_port_mapping(json); });
}

int jt_p2p_agent_status(jt_p2p_session_handle sess, JT_P2P_STATUS *status) {
  return route(sess, "jt_p2p_agent_status", [&](wz_p2p::p2p_session &s) { return s.status(status); },
               [&](wz_p2p_v1::session_p2p &s) { return s.agent_status(status); });
}

int jt_p2p_agent_check_device_online(const char *json) {
  return guarded([&] {
    auto &gate = wz_p2p_v1::run_gate::instance();
    const uint64_t run = gate.open_run();
    if (run == 0)
      return static_cast<int>(jt_p2p_uninitialized);
    auto &wrapper = wz_p2p::p2p_session_wrapper::instance();
    auto v0_check = [&](const char *text) {
      auto s = wrapper.make_session(run);
      if (!s)
        return static_cast<int>(gate.open_run() == run ? jt_p2p_fail : jt_p2p_uninitialized);
      const int rc = s->start_connect(text);
      (void)s->stop_connect(nullptr);
      return rc;
    };
    if (json == nullptr)
      return v0_check(nullptr);
    auto root = wz_p2p_v1::json::parse(json);
    if (!root || !wz_p2p_v1::json::has(*root, "id")) {
      P2P_LOG(none, err, "===<jt_p2p_agent_check_device_online>, parse_json_failed");
      return static_cast<int>(jt_p2p_parse_json_err);
    }
    const std::string id = wz_p2p_v1::json::get_string(*root, "id");
    bool alternate = false;
    const uint8_t version = global_config::instance().decide_version(id, alternate);
    int rc;
    if (version == 1) {
      if (id.empty())
        return static_cast<int>(jt_p2p_id_err);
      auto s = std::make_shared<wz_p2p_v1::session_p2p>(wz_p2p_v1::net_pool::instance().get(), id, nullptr, run);
      rc = s->start_outside();
      if (rc == 0) {
        rc = s->start_connect(nullptr);
        (void)s->stop_connect(nullptr);
        (void)s->stop_outside();
      }
    } else {
      rc = v0_check(json);
    }
    if (alternate && !id.empty())
      global_config::instance().set_alternation_version(id, version);
    return rc;
  });
}

int jt_p2p_agent_enter_background(void *) {
  return guarded([] {
    // Drops every router connection; the next use connects anew.
    (void)wz_p2p_v1::session_iot_mng::instance().stop("jt_p2p_agent_enter_background", true);
    return static_cast<int>(jt_p2p_success);
  });
}

int jt_p2p_agent_network_status_changed(void *) {
  return guarded([] {
    (void)wz_p2p_v1::session_iot_mng::instance().stop("jt_p2p_agent_network_status_changed", true);
    return static_cast<int>(jt_p2p_success);
  });
}

int jt_p2p_set_operator_plmn(const char *plmn) {
  return guarded([&] {
    global_config::instance().set_operator_plmn(plmn);
    return static_cast<int>(jt_p2p_success);
  });
}

}  // extern "C"
