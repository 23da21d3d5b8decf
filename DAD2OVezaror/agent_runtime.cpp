#include "agent_runtime.h"

#include <thread>

#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/common/p2p_session_wrapper.h"
#include "v0/common/timeout_log.h"
#include "v0/net/ssl_context_manager.h"
#include "v0/session/v0_runtime.h"
#include "v1/common/cache_files.h"
#include "v1/common/complex_stun.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "v1/common/init_config.h"
#include "v1/common/io_context.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "shared/run_gate.h"
#include "v1/common/p2p_config.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"
#include "v1/common/zero_id_area_list.h"
#include "v1/common/path_mng.h"
#include "v1/path/path_engines.h"

namespace wz_p2p_v1 {

namespace {
constexpr const char *kVersion = "2.0.4";
}

agent_runtime &agent_runtime::instance() {
  static agent_runtime runtime;
  return runtime;
}

void agent_runtime::set_test_sinks(std::vector<spdlog::sink_ptr> v1, std::vector<spdlog::sink_ptr> v0,
                                   std::vector<spdlog::sink_ptr> timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  v1_sinks_ = std::move(v1);
  v0_sinks_ = std::move(v0);
  timeout_sinks_ = std::move(timeout);
}

bool agent_runtime::running() const { return run_gate::instance().open_run() != 0; }

bool agent_runtime::on_library_thread() {
  if (net_pool::instance().in_pool_thread())
    return true;
  for (const auto &s : wz_p2p::io_service_pool::instance().services())
    if (s->running_in_this_thread())
      return true;
  return false;
}

int agent_runtime::init(const JT_P2P_INIT_PARAM *param) {
  if (on_library_thread()) {
    P2P_LOG(tag::none, err, "<jt_p2p_agent_init_v1> {}, on_library_thread", jt_p2p_agent_error_code_message(jt_p2p_ctx_err));
    return jt_p2p_ctx_err;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (running()) {
    P2P_LOG(tag::none, err, "<jt_p2p_agent_init_v1> {}, already_running", jt_p2p_agent_error_code_message(jt_p2p_already_success));
    return jt_p2p_already_success;
  }
  init_config cfg;
  const int parsed = init_config::parse(param ? param->json : nullptr, cfg);
  if (parsed != jt_p2p_success) {
    P2P_LOG(tag::none, info, "<jt_p2p_agent_init_v1> {}, version:{}", jt_p2p_agent_error_code_message(parsed),
            kVersion);
    return parsed;
  }
  global_config::instance().set_max_fd_number(cfg.max_fd_number);
  global_config::instance().set_ca_file(cfg.ca_file);

  wz_p2p::net_log::instance().start(cfg.v0_file, v0_sinks_);
  wz_p2p::timeout_log::instance().start(cfg.timeout_file, timeout_sinks_);
  wz_p2p::net_log::instance().set_level("info");
  for (auto &s : wz_p2p::io_service_pool::instance(std::thread::hardware_concurrency()).services())
    s->start();
  wz_p2p::ssl_context_manager::instance().set_ca_file(cfg.ca_file);
  wz_p2p::iot_config iot;
  iot.route_host_pattern = cfg.v0_route_host;
  iot.route_port = cfg.v0_route_port;
  iot.iot_port = cfg.v0_iot_port;
  wz_p2p::v0_runtime::instance().set_iot_config(iot);
  wz_p2p::v0_runtime::instance().install();
  (void)wz_p2p::p2p_session_wrapper::instance().start();

  log::instance().start(cfg.v1_file, cfg.file_size_mib, cfg.file_count, v1_sinks_);
  log::instance().set_level(cfg.level_name);

  // The caches hold router addresses: only a private folder of this user holds them.
  const bool cache_ok = !cfg.cache_directory.empty() && cache_files::ensure_directory(cfg.cache_directory);
  if (!cfg.cache_directory.empty() && !cache_ok)
    P2P_LOG(tag::none, err, "<jt_p2p_agent_init_v1> cache_directory_refused, not_a_private_folder_of_this_user");
  global_config::instance().set_cache_directory(cache_ok ? cfg.cache_directory : std::string());
  if (cache_ok) {
    domain_search::instance().read_from_cache_file();
    complex_stun::instance().read_from_cache_file();
    zero_id_area_list::instance().read_from_cache_file();
  }
  net_pool::instance().start();
  (void)session_iot_mng::instance().start("jt_p2p_agent_init_v1", cfg.router_address);
  p2p_stun_config::set_parallel_count_sink(
      [](uint32_t count, uint32_t interval) { session_iot_mng::instance().update_stun_parallel_count(count, interval); });
  // Sessions punch and relay from here on; makers a test installed before stay.
  engines_installed_ = install_default_path_engines();
  run_gate::instance().open();
  P2P_LOG(tag::none, info, "<jt_p2p_agent_init_v1> {}, version:{}", jt_p2p_agent_error_code_message(0), kVersion);
  return jt_p2p_success;
}

int agent_runtime::uninit(const char *text) {
  // Checked before the lock: an end in progress holds it while it waits for these threads.
  if (on_library_thread()) {
    P2P_LOG(tag::none, err, "<jt_p2p_agent_uninit> {}, on_library_thread", jt_p2p_agent_error_code_message(jt_p2p_ctx_err));
    return jt_p2p_ctx_err;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  P2P_LOG(tag::none, info, "<jt_p2p_agent_uninit> success");
  if (text != nullptr && !json::parse(text))
    return jt_p2p_parse_json_err;
  if (!running())
    return jt_p2p_uninitialized;
  // From here on no session is made or filed: the sweeps below find every session of this run.
  run_gate::instance().close();
  // Sessions first: a session left running keeps its timers, and with them its version's I/O
  // thread, busy after the managers stopped; every call waiting on one returns -37.
  wz_p2p::p2p_session_wrapper::instance().end_sessions(jt_p2p_uninitialized);
  wz_p2p::p2p_session_wrapper::instance().stop();
  for (auto &s : wz_p2p::io_service_pool::instance().services()) s->stop();
  wz_p2p::timeout_log::instance().stop();
  wz_p2p::net_log::instance().release();
  session_p2p::end_all(jt_p2p_uninitialized);
  domain_search::instance().stop_all();
  (void)session_iot_mng::instance().stop("jt_p2p_agent_uninit", false);
  p2p_stun_config::set_parallel_count_sink(nullptr);
  net_pool::instance().stop();
  if (engines_installed_)
    path_factory::install(nullptr, nullptr);
  engines_installed_ = false;
  log::instance().release();
  return jt_p2p_success;
}

}  // namespace wz_p2p_v1
