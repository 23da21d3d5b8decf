/*
 * Keeps the router channels and admits punching attempts, with its working state changed on one
 * loop, the pool's first context. Public calls check that the manager runs, then post a step
 * there, so their return value tells of acceptance and the outcome comes later through a callback
 * or the session. A subscription finds its channel keys from the device id, or first fetches the
 * region list, and then subscribes in each channel. Connections report back by key and connection
 * id. start must come before the other calls, since it sets the loop they post to.
 */
#include "v1/common/session_iot_mng.h"

#include "jt_p2p_agent.h"
#include "v1/common/complex_stun.h"
#include "v1/common/domain_search.h"
#include "shared/log.h"
#include "v1/common/session_https.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

session_iot_mng &session_iot_mng::instance() {
  // Its channels and timer live on the pool's contexts: the pool is made first so that it goes last.
  (void)net_pool::instance();
  // Held by a shared_ptr because start_check_online gives channels a weak_from_this, which needs a
  // shared owner. The constructor is private, hence new instead of make_shared.
  static std::shared_ptr<session_iot_mng> mng(new session_iot_mng);
  return *mng;
}

session_iot_mng::session_iot_mng() {
  rebuild_prefix();
  P2P_LOG(tag::none, info, "[{}] create", log_prefix_);
}

session_iot_mng::~session_iot_mng() { P2P_LOG(tag::none, info, "[{}] destroy", log_prefix_); }

void session_iot_mng::rebuild_prefix() {
  log_prefix_ = fmt::format("this:{}, did:empty, type:session_iot_mng, unique_id:0", static_cast<const void *>(this));
}

int session_iot_mng::start(const char *msg, const std::string &router_domain) {
  P2P_LOG(tag::none, info, "[{}] start, msg:{}", log_prefix_, msg ? msg : "");
  // A start after an uninit and a new init runs again; the loop is the pool's first context.
  router_domain_ = router_domain;
  // Set before the running flag: a thread that sees running_ true then also finds the loop.
  ctx_ = &net_pool::instance().get();
  running_ = true;
  return 0;
}

int session_iot_mng::stop(const char *msg, bool restart) {
  P2P_LOG(tag::none, info, "[{}] stop, msg:{}", log_prefix_, msg ? msg : "");
  if (ctx_ == nullptr)
    return jt_p2p_ctx_err;
  io_context &ctx = *ctx_.load();
  // A restart keeps the running flag set throughout: a subscription or call that comes meanwhile
  // is taken by the restarted manager instead of being refused.
  auto step = [this, restart] {
    // Without restart the exchange lets just one of several stops do the clearing; the others find
    // false and leave the state alone.
    const bool was_running = restart ? running_.load() : running_.exchange(false);
    if (was_running)
      tell_dropped(stop_in_loop());
  };
  // On the loop thread at once, else posted there: the caller goes on only once the stop (and a
  // restart) is complete.
  const bool loop_runs = ctx.running_in_this_thread() || net_pool::instance().started();
  if (loop_runs && ctx.run_and_wait(step))
    return 0;
  // No loop runs (the pool was never started or its thread has ended): stop here, nothing else
  // touches the state.
  step();
  return 0;
}

// Gathers the owners from the channels and from the requests still waiting for regions, so neither
// kind is left without notice. The pointers are weak: a session that ends meanwhile is skipped by
// tell_dropped.
std::vector<std::weak_ptr<client_base>> session_iot_mng::stop_in_loop() {
  std::vector<std::weak_ptr<client_base>> owners;
  for (auto &[key, ch] : iot_) {
    auto dropped = ch.clear();
    owners.insert(owners.end(), dropped.begin(), dropped.end());
  }
  iot_.clear();
  for (auto &[subscriber, r] : area_waiting_) owners.push_back(r.owner);
  area_waiting_.clear();
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  // Moved out first, so the member is already null if the fetch still reports; on_regions then
  // sees a fetch that is not the current one.
  if (auto fetch = std::move(area_fetch_))
    fetch->stop();
  return owners;
}

void session_iot_mng::tell_dropped(const std::vector<std::weak_ptr<client_base>> &owners) {
  for (const auto &owner : owners)
    if (auto s = std::dynamic_pointer_cast<session_p2p>(owner.lock()))
      s->handle_online_subscription_dropped();
}

// The pointer leads into the map: adding other channels keeps it valid, clearing the map does not.
// Use it within one loop step and do not store it.
iot_info *session_iot_mng::channel(const std::string &key) {
  auto it = iot_.find(key);
  return it == iot_.end() ? nullptr : &it->second;
}

iot_info *session_iot_mng::channel_of(const std::string &key, uint32_t connection) {
  iot_info *ch = channel(key);
  return ch != nullptr && ch->session() && ch->session()->unique_id() == connection ? ch : nullptr;
}

void session_iot_mng::answer(const std::weak_ptr<client_base> &owner, int code) {
  if (auto s = std::dynamic_pointer_cast<session_p2p>(owner.lock()))
    s->handle_id_online_status(code);
}

// 0 means the request was queued. The online state reaches the owner through
// handle_id_online_status, and so does a stop that comes before the posted step runs.
int session_iot_mng::subscribe_did(const std::string &did, uint32_t subscriber, std::weak_ptr<client_base> owner) {
  if (!running_ || ctx_ == nullptr)
    return jt_p2p_app_stopped;
  ctx_.load()->post([this, r = request{did, subscriber, std::move(owner)}] {
    // The first subscription after a start makes the pacing timer. It expires at once, so the
    // first pass does not wait a second.
    if (!timer_) {
      timer_ = std::make_unique<boost::asio::steady_timer>(ctx_.load()->ctx);
      timer_->expires_after(std::chrono::seconds(0));
      timer_->async_wait([this](const boost::system::error_code &ec) { handle_timer(ec); });
    }
    // A known key leads to one channel. With an empty key the region is not known, and the device
    // is looked for in each region of the list.
    const std::string key = get_sub_three(r.did);
    if (!key.empty())
      start_check_online(r, {key});
    else
      start_get_area_list(r);
  });
  return 0;
}

int session_iot_mng::unsubscribe_did(const std::string &did, uint32_t subscriber) {
  if (!running_ || ctx_ == nullptr)
    return 0;
  ctx_.load()->post([this, did, subscriber] {
    if (!running_)
      return;
    // Otherwise a region list that arrives later would subscribe a session that has already left.
    area_waiting_.erase(subscriber);
    const std::string key = get_sub_three(did);
    std::vector<std::string> keys;
    // An id with '9' in third place may be subscribed in several regions, so each one is visited.
    // For an id starting "ab9" and regions "1" and "2" the keys are "ab1" and "ab2".
    if (did.size() >= 3 && did[2] == '9') {
      bool refresh = false;
      for (const auto &r : zero_id_area_list::instance().get_regions(router_domain_, refresh))
        keys.push_back(did.substr(0, 2) + r);
    } else {
      keys.push_back(key);
    }
    for (const auto &k : keys) {
      if (auto *ch = channel(k))
        ch->unsubscribe_did(did, subscriber);
      else
        P2P_LOG(tag::none, err, "[{}], unsubscribe_did_but_not_found_domain_from_iot, id:{}", log_prefix_, did);
    }
  });
  return 0;
}

// Returns the sequence number before the call has run, or 0 when the manager is not running. A
// later failure, such as no channel for the id, is reported through c.cb with the same number, so
// a caller must be ready for that callback after a non-zero result.
uint32_t session_iot_mng::call(call_param c) {
  if (!running_ || ctx_ == nullptr)
    return 0;
  const uint32_t seq = next_global_seq();
  c.seq = seq;
  ctx_.load()->post([this, seq, c = std::move(c)]() mutable {
    int result = jt_p2p_fail;
    if (running_) {
      const std::string key = get_sub_three(c.did);
      if (auto *ch = key.empty() ? nullptr : channel(key))
        result = ch->call(seq, c, *ctx_);
    }
    if (result != 0) {
      P2P_LOG(tag::none, err, "[{}], call_param_failed, ret:{}, seq:{}", log_prefix_, result, seq);
      if (c.cb) {
        // Lives only during the callback, which must copy what it wants to keep.
        sess_callback_info info;
        info.error = jt_p2p_agent_error_code_message(result);
        info.owner = std::move(c.owner);
        info.seq = seq;
        c.cb(info);
      }
    }
  });
  return seq;
}

// 0 says that the cancel was queued; a missing channel shows up in the log alone.
int session_iot_mng::cancel(const std::string &did, uint32_t seq) {
  if (!running_ || ctx_ == nullptr)
    return jt_p2p_app_stopped;
  ctx_.load()->post([this, did, seq] {
    int result = jt_p2p_fail;
    if (running_) {
      const std::string key = get_sub_three(did);
      if (auto *ch = key.empty() ? nullptr : channel(key)) {
        ch->cancel(seq);
        result = 0;
      }
    }
    if (result != 0)
      P2P_LOG(tag::none, err, "[{}], cancel_param_failed, ret:{}, seq:{}", log_prefix_, result, seq);
  });
  return 0;
}

// Serves in order of arrival. The token is taken before the callback runs and goes back if the
// callback is empty or returns non-zero. With one free token and A, B waiting: A takes it (0 free)
// and refuses (1 free), then B takes it (0 free) and the loop ends.
void session_iot_mng::serve(token_pool &pool) {
  while (!pool.waiting.empty() && pool.free > 0) {
    token_callback_info req = std::move(pool.waiting.front());
    pool.waiting.pop_front();
    pool.ids.insert(req.id);
    --pool.free;
    const int rc = req.cb ? req.cb(req) : -1;
    if (rc != 0 && pool.ids.erase(req.id) != 0)
      ++pool.free;
  }
}

int session_iot_mng::borrow_token(token_callback_info req, bool easy) {
  if (!running_ || ctx_ == nullptr)
    return jt_p2p_app_stopped;
  ctx_.load()->post([this, req = std::move(req), easy]() mutable {
    if (!running_)
      return;
    token_pool &pool = easy ? easy_ : complex_;
    pool.waiting.push_back(std::move(req));
    serve(pool);
  });
  return 0;
}

// An id that holds no token does not raise the free count, so a repeated return adds nothing. The
// queue is served in either case.
void session_iot_mng::return_token(uint32_t id, bool easy) {
  if (!running_ || ctx_ == nullptr)
    return;
  ctx_.load()->post([this, id, easy] {
    if (!running_)
      return;
    token_pool &pool = easy ? easy_ : complex_;
    if (pool.ids.erase(id) != 0)
      ++pool.free;
    serve(pool);
  });
}

void session_iot_mng::update_stun_parallel_count(uint32_t count, uint32_t interval) {
  if (!running_ || ctx_ == nullptr)
    return;
  ctx_.load()->post([this, count, interval] {
    if (!running_)
      return;
    easy_.free = count;
    // In seconds; pace_complex_stun reads it at its next pass.
    complex_interval_ = interval;
  });
}

void session_iot_mng::add_complex_stun(uint32_t id, std::shared_ptr<session_p2p> sess) {
  if (!running_ || ctx_ == nullptr)
    return;
  ctx_.load()->post([this, id, weak = std::weak_ptr<session_p2p>(sess)] {
    // The set keeps an id from standing in the queue twice; it may queue again once a pass has
    // taken it out.
    if (!running_ || !complex_queued_.insert(id).second)
      return;
    // Queued weakly, so waiting for a turn does not keep a session alive.
    complex_queue_.emplace_back(id, weak);
  });
}

void session_iot_mng::handle_timer(const boost::system::error_code &ec) {
  // Returning here ends the chain, since the timer is armed again only below. stop_in_loop cancels
  // and resets the timer, and the next subscription makes a new one.
  if (!running_ || ec || !timer_)
    return;
  pace_complex_stun();
  timer_->expires_after(std::chrono::seconds(1));
  timer_->async_wait([this](const boost::system::error_code &e) { handle_timer(e); });
}

// Starts at most one complex attempt per interval. The cast drops fractions: with an interval of
// 60, 59.9 seconds count as 59 and the pass waits. A wall clock that was set back makes now
// smaller than last, and the pass waits as well.
void session_iot_mng::pace_complex_stun() {
  const auto last = complex_stun::instance().last();
  const auto now = now_();
  if (!(now > last) ||
      std::chrono::duration_cast<std::chrono::seconds>(now - last).count() < static_cast<int64_t>(complex_interval_))
    return;
  while (!complex_queue_.empty()) {
    auto [id, weak] = complex_queue_.front();
    complex_queue_.pop_front();
    complex_queued_.erase(id);
    int rc = -1;
    // A session that is gone or refuses is taken out without using up the interval, and the next
    // in the queue is tried in the same pass.
    if (auto s = weak.lock(); s && s->unique_id() == id)
      rc = s->notify_complex_stun();
    if (rc == 0) {
      complex_stun::instance().save_at(now);
      break;
    }
  }
}

// A connection that its channel no longer holds (the channel was dropped, or made again under
// the same key) reports to nobody: a late close would otherwise replace the new channel's
// connection and leave that one open unused.
int session_iot_mng::handle_session_iot_net_status(const std::string &key, uint32_t connection, uint32_t status) {
  if (!running_ || ctx_ == nullptr)
    return jt_p2p_app_stopped;
  P2P_LOG(tag::none, info, "[{}] handle_session_iot_net_status, err:{}, _did:{}", log_prefix_,
          client_status_name(status), key);
  if (channel(key) == nullptr)
    return jt_p2p_iot_router_empty;
  auto *ch = channel_of(key, connection);
  if (ch == nullptr)
    return jt_p2p_iot_closed;
  ch->handle_session_iot_net_status(status);
  return 0;
}

int session_iot_mng::handle_session_iot_msg(const std::string &key, uint32_t connection, const uint8_t *frame,
                                            size_t len) {
  if (!running_ || ctx_ == nullptr)
    return jt_p2p_app_stopped;
  if (channel(key) == nullptr)
    return jt_p2p_iot_router_empty;
  auto *ch = channel_of(key, connection);
  return ch == nullptr ? static_cast<int>(jt_p2p_iot_closed) : ch->handle_session_iot_msg(frame, len);
}

// Subscribes under each key and makes the channels that do not exist yet. Refusals are answered to
// the owner here, because subscribe_did has long since returned.
void session_iot_mng::start_check_online(const request &r, const std::vector<std::string> &keys) {
  if (!running_ || ctx_ == nullptr) {
    answer(r.owner, jt_p2p_app_stopped);
    return;
  }
  if (router_domain_.empty()) {
    P2P_LOG(tag::none, err, "[{}], subscribe_did_but_not_found_domain_from_iot, id:{}", log_prefix_, r.did);
    answer(r.owner, jt_p2p_iot_router_empty);
    return;
  }
  const uint32_t count = static_cast<uint32_t>(keys.size());
  for (const auto &key : keys) {
    uint32_t channel_id = 0;
    iot_info *ch = channel(key);
    if (ch != nullptr) {
      channel_id = ch->unique_id();
    } else {
      // The third character of the key picks the router host: key "ab1" gives "p2p1." followed by
      // the router domain and "/out".
      const std::string address = fmt::format("p2p{}.{}/out", key.size() > 2 ? key.substr(2, 1) : "", router_domain_);
      ch = &iot_.emplace(key, iot_info(key, address, weak_from_this())).first->second;
      domain_search::instance().add(address);
    }
    const int rc = ch->subscribe_did(r.did, r.subscriber, r.owner, *ctx_, count);
    // No state is known yet, so there is nothing to tell the session now.
    if (rc == jt_p2p_uninitialized)
      continue;
    if (auto s = std::dynamic_pointer_cast<session_p2p>(r.owner.lock())) {
      // With several regions one offline is not final. The count and channel id let the session
      // wait until enough different channels have said so; any other result is passed on as the
      // answer.
      if (rc == jt_p2p_id_offline && count > 1)
        s->handle_id_online_status(jt_p2p_id_offline, count, channel_id);
      else
        s->handle_id_online_status(rc);
    }
  }
}

void session_iot_mng::start_get_area_list(const request &r) {
  if (!running_ || ctx_ == nullptr) {
    answer(r.owner, jt_p2p_app_stopped);
    return;
  }
  bool refresh = false;
  const auto regions = zero_id_area_list::instance().get_regions(router_domain_, refresh);
  // A list marked for refresh is not used here but fetched again.
  if (!regions.empty() && !refresh) {
    std::vector<std::string> keys;
    for (const auto &g : regions) keys.push_back(r.did.substr(0, 2) + g);
    start_check_online(r, keys);
    return;
  }
  // Requests that come during a fetch join the same one. emplace keeps the first request of a
  // subscriber that asks twice.
  area_waiting_.emplace(r.subscriber, r);
  if (area_fetch_)
    return;
  area_fetch_ = std::make_shared<session_https>(*ctx_);
  std::string host, target;
  split_locator("info." + router_domain_ + "/platform/regions.json", host, target);
  area_fetch_->start(host, 443, target,
                     [this](session_https *s, int code, std::string_view body) { on_regions(s, code, std::string(body)); },
                     0);
}

void session_iot_mng::on_regions(session_https *s, int code, const std::string &body) {
  if (!running_) {
    area_fetch_.reset();
    P2P_LOG(tag::net, info, "[{}] <regions>, with_new_one_end, failed, app_running:false", log_prefix_);
    return;
  }
  if (s != area_fetch_.get())
    return;
  // Released before the result is used, so the next request without a list can start a new fetch.
  area_fetch_.reset();
  if (code == 200 && !body.empty())
    zero_id_area_list::instance().set_regions(router_domain_, body.data(), body.size(), false);
  else
    P2P_LOG(tag::net, err, "[{}] <regions>, http_code:{}, msg:{}", log_prefix_, code, mask_secrets(body));
  bool refresh = false;
  // Asked even after a failed fetch: an older list in the store still serves, whatever its refresh
  // mark says.
  const auto regions = zero_id_area_list::instance().get_regions(router_domain_, refresh);
  if (regions.empty()) {
    P2P_LOG(tag::net, err, "[{}] <regions>, area_list_is_empty", log_prefix_);
    return;
  }
  // Taken out before the loop, so the requests are worked from a local copy and the member is
  // empty for new ones.
  auto waiting = std::move(area_waiting_);
  area_waiting_.clear();
  for (const auto &[sid, r] : waiting) {
    std::vector<std::string> keys;
    for (const auto &g : regions) keys.push_back(r.did.substr(0, 2) + g);
    start_check_online(r, keys);
  }
}

void session_iot_mng::get_regions_list_and_current_region(const std::string &did, std::string &list,
                                                          std::string &current) {
  zero_ids_.get_regions_list_and_current_region(router_domain_, did, list, current);
}

}  // namespace wz_p2p_v1
