/*
 * Routes v0 IoT requests to the region object chosen by the device id. Public calls may come from
 * other threads; they check the id, then move the work to the I/O thread, where regions_ is read
 * and changed without a lock. Requests create a missing region, while removals and reports use one
 * only if it exists. The tasks hold a shared pointer to the manager, so it must be owned by a
 * shared_ptr before start() or a request is called.
 */
#include "v0/iot/client_manager_iot.h"

#include <thread>

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/iot/session_iot_region.h"
#include "v0/session/call_by.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

namespace {
// Source of the watchdog keys for both inline and posted calls, shared by all managers so that
// their keys do not collide.
std::atomic<uint32_t> g_client_manager_iot_calls{0};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

client_manager_iot::client_manager_iot()
    : client_manager_iot(io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service()) {}

client_manager_iot::client_manager_iot(io_service& service) : io_(service) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_iot> create", prefix());
}

client_manager_iot::~client_manager_iot() { P2P_LOG0(tag::v0, info, "{} <client_manager_iot> destroy", prefix()); }

std::string client_manager_iot::prefix() const { return log_prefix(this, id_, type_); }

// The id "abZ9" passes and belongs to region 'Z'; "ab" is too short and "ab-9" has no alphanumeric
// third character.
bool client_manager_iot::valid_iot_id(const std::string& id) { return id.size() >= 3 && ascii_alnum(id[2]); }

void client_manager_iot::dispatch(const char* name, int line, std::function<void()> f) {
  if (!io_.running_in_this_thread()) return post(name, line, std::move(f));
  const uint32_t key = ++g_client_manager_iot_calls;
  // The record is filed around the inline call as well, so the watchdog thread can report f while
  // it still blocks the I/O thread.
  timeout_log::instance().add(key, name, line, this);
  f();
  timeout_log::instance().remove(key, name, line);
}

void client_manager_iot::post(const char* name, int line, std::function<void()> f) {
  post_call(io_, shared_from_this(), g_client_manager_iot_calls, name, line, std::move(f));
}

std::shared_ptr<session_iot_region> client_manager_iot::region(char key) const {
  auto it = regions_.find(key);
  return it == regions_.end() ? nullptr : it->second;
}

std::shared_ptr<session_iot_region> client_manager_iot::region_for(const std::string& id) {
  // get_region() reads the third character unchecked, so callers must have validated the id first.
  const char key = get_region(id);
  if (auto r = region(key)) return r;
  auto r = std::make_shared<session_iot_region>(io_, key, config_);
  // The initial list has to be in place before the region starts.
  r->set_init_server_list(server_list_);
  r->start();
  regions_[key] = r;
  return r;
}

void client_manager_iot::start() {
  // The flag takes effect at once, without waiting for the posted task, which does nothing itself.
  running_ = true;
  post("start", __LINE__, [] {});
}

void client_manager_iot::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <client_manager_iot> stop {}", prefix(), call_by_name(reason));
  // Cleared before the task is posted: a request still in the queue then does nothing, and one
  // that runs after the regions were cleared cannot create a new region.
  running_ = false;
  auto self = shared_from_this();
  post("stop", __LINE__, [self, reason] {
    for (auto& [key, r] : self->regions_) r->stop(reason);
    self->regions_.clear();
  });
}

int client_manager_iot::get_id_online(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) {
  if (!valid_iot_id(id)) return jt_p2p_id_err;
  auto self = shared_from_this();
  // The returned success says only that the id was valid; the lookup happens in this task. On the
  // I/O thread it runs before this method returns.
  dispatch("get_id_online", __LINE__, [self, p = std::move(p), id = std::move(id), timeout_ms]() mutable {
    if (!self->running_ || !p) return;
    self->region_for(id)->get_id_online(std::move(p), std::move(id), timeout_ms);
  });
  return jt_p2p_success;
}

int client_manager_iot::get_turn_server_addr(std::shared_ptr<turn_requester> m, std::string id) {
  if (!valid_iot_id(id)) return jt_p2p_id_err;
  auto self = shared_from_this();
  dispatch("get_turn_server_addr", __LINE__, [self, m = std::move(m), id = std::move(id)]() mutable {
    if (!self->running_ || !m) return;
    self->region_for(id)->get_turn_server_addr(std::move(m), std::move(id));
  });
  return jt_p2p_success;
}

int client_manager_iot::get_stun_server_addr(std::shared_ptr<iot_stun_requester> m, std::string id,
                                             uint16_t local_port) {
  if (!valid_iot_id(id)) return jt_p2p_id_err;
  auto self = shared_from_this();
  dispatch("get_stun_server_addr", __LINE__, [self, m = std::move(m), id = std::move(id), local_port]() mutable {
    // The state is tested when the task runs, since stop() may have come after the request was
    // queued.
    if (!self->running_ || !m) return;
    self->region_for(id)->get_stun_server_addr(std::move(m), std::move(id), local_port);
  });
  return jt_p2p_success;
}

void client_manager_iot::remove_session_base(uint32_t index, std::string id) {
  if (!valid_iot_id(id)) return;
  auto self = shared_from_this();
  // Posted even from the I/O thread, so the region is not entered again while one of its own calls
  // is still on the stack.
  post("remove_session_base", __LINE__, [self, index, id = std::move(id)]() mutable {
    // region() instead of region_for(): a removal must not create and start a region that has
    // nothing to remove.
    if (auto r = self->region(get_region(id))) r->remove_session_base(index, std::move(id));
  });
}

void client_manager_iot::remove_session_turn(uint32_t index, std::string id) {
  if (!valid_iot_id(id)) return;
  auto self = shared_from_this();
  post("remove_session_turn", __LINE__, [self, index, id = std::move(id)]() mutable {
    if (auto r = self->region(get_region(id))) r->remove_session_turn(index, std::move(id));
  });
}

void client_manager_iot::remove_session_stun(uint32_t index, std::string id) {
  if (!valid_iot_id(id)) return;
  auto self = shared_from_this();
  post("remove_session_stun", __LINE__, [self, index, id = std::move(id)]() mutable {
    if (auto r = self->region(get_region(id))) r->remove_session_stun(index, std::move(id));
  });
}

void client_manager_iot::report_stun_log(iot_punch::PunchState&& state, std::string id) {
  auto self = shared_from_this();
  // Held by pointer because std::function requires a copyable callable; copying the task then
  // copies a pointer and not the message.
  auto held = std::make_shared<iot_punch::PunchState>(std::move(state));
  dispatch("report_stun_log", __LINE__, [self, held, id = std::move(id)]() mutable {
    // The length test protects get_region(). A third character that is not alphanumeric finds no
    // region, since regions are created only for valid ids.
    if (!self->running_ || id.size() < 3) return;
    if (auto r = self->region(get_region(id))) r->report_stun_log(std::move(*held), std::move(id));
  });
}

void client_manager_iot::report_turn_log(iot_turn::ReportLog&& log, std::string id) {
  auto self = shared_from_this();
  auto held = std::make_shared<iot_turn::ReportLog>(std::move(log));
  dispatch("report_turn_log", __LINE__, [self, held, id = std::move(id)]() mutable {
    if (!self->running_ || id.size() < 3) return;
    if (auto r = self->region(get_region(id))) r->report_turn_log(std::move(*held), std::move(id));
  });
}

// Gives its answer directly and not through a task, so it reads regions_ on the caller's thread.
// Without a region for the id it returns kNoTurnAfterPunch.
unsigned client_manager_iot::turn_after_punch_timer(const std::string& id) {
  if (id.size() < 3) return kNoTurnAfterPunch;
  auto r = region(get_region(id));
  return r ? r->turn_after_punch_timer(id) : kNoTurnAfterPunch;
}

}  // namespace wz_p2p
