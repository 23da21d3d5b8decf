/*
 * Carries requests and device-state subscriptions for one key over a single IoT session. Requests
 * wait in calls_ under their sequence number until an answer names it; state pushes update
 * did_status_ and are passed on to the subscribed P2P sessions. The session is opened by the first
 * call or subscription and reopened after a close, and once it is ready the tracked ids and the
 * unanswered calls are sent again. These methods take no lock around the shared tables, so they
 * must not run concurrently on one object.
 */
#include "v1/common/iot_info.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>

#include "jt_p2p_error_code.h"
#include "v1/common/client_base.h"
#include "v1/common/domain_search.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/session_iot.h"
#include "v1/common/session_iot_mng.h"
#include "v1/common/session_p2p.h"

namespace wz_p2p_v1 {

namespace {
// Read each time a session is opened, so a change affects later sessions and not the current one.
std::atomic<bool> g_plain{false};

// The ClientHello extension the routers expect: type 65330 with the payload "C".
constexpr unsigned kExtType = 65330;
constexpr unsigned kExtContext = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_SERVER_HELLO |
                                 SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS | SSL_EXT_TLS1_3_CERTIFICATE |
                                 SSL_EXT_TLS1_3_NEW_SESSION_TICKET;
// Stops the build if the OpenSSL flags ever combine to another value.
static_assert(kExtContext == 14208);
const char kExtPayload[] = "C";

// OpenSSL asks this callback whether to add the extension: 1 adds it, 0 leaves it out and lets the
// handshake go on. A failed allocation therefore only omits the extension. The copy stays
// allocated until OpenSSL hands it to ext_free.
int ext_add(SSL *, unsigned type, unsigned, const unsigned char **out, size_t *outlen, X509 *, size_t, int *,
            void *arg) {
  const char *payload = static_cast<const char *>(arg);
  if (type != kExtType || payload == nullptr || *payload == '\0')
    return 0;  // nothing added
  // The terminating zero is not sent: "C" goes out as one byte.
  const size_t n = std::strlen(payload);
  auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(n));
  if (copy == nullptr)
    return 0;
  std::memcpy(copy, payload, n);
  *out = copy;
  *outlen = n;
  return 1;
}

void ext_free(SSL *, unsigned, unsigned, const unsigned char *out, void *) {
  OPENSSL_free(const_cast<unsigned char *>(out));
}

// The context stores only the payload's pointer, which is why the payload has static storage.
// Without a parse callback, the content of an extension in the server's reply is not examined.
void add_router_extension(boost::asio::ssl::context &ctx) {
  SSL_CTX_add_custom_ext(ctx.native_handle(), kExtType, kExtContext, ext_add, ext_free,
                         const_cast<char *>(kExtPayload), nullptr, nullptr);
}
}  // namespace

void iot_info::set_plain_connections_for_tests(bool on) { g_plain = on; }

iot_info::iot_info(const std::string &key, const std::string &address, std::weak_ptr<iot_session_owner> manager)
    : unique_id_(next_global_unique_id()), key_(key), address_(address), manager_(std::move(manager)) {
  log_prefix_ = fmt::format("this:{}, did:{}, type:iot_info", static_cast<const void *>(this), key_);
}

// Creates and starts a session, replacing whatever session_ held. Address, TLS and the recording
// flag are set before the start, and session_ is assigned before it too, so that a callback
// arising from the start finds the new session.
int iot_info::open(io_context &ctx, const char *msg, uint32_t delay_ms, const char *alloc_err) {
  auto s = std::make_shared<session_iot>(ctx, key_, manager_);
  if (!s) {
    P2P_LOG(tag::none, err, "{}", alloc_err);
    return jt_p2p_alloc_error;
  }
  s->set_locator(address_);
  if (!g_plain && !s->has_tls()) {
    std::string host, target;
    split_locator(address_, host, target);
    s->enable_tls(host, add_router_extension);
  }
  s->set_record_local_address(true);
  session_ = s;
  s->start_private(msg, delay_ms);
  return jt_p2p_success;
}

bool iot_info::ready() const { return session_ && session_->status() == client_status::send_ready; }

// Without a session the buffer is dropped. Calls and subscriptions survive that, because they are
// also kept in tables and sent when the session becomes ready.
void iot_info::send(buffer b) {
  if (!session_ || b.readable_bytes() == 0)
    return;
  send_item item;
  // Copied before b is moved from on the next step.
  item.log_text = b.log_text;
  item.buf = std::move(b);
  session_->send_in_loop(std::move(item));
}

// Names all tracked ids in one request, so the same message serves a new subscription and a fresh
// connection. No entry is made in calls_; the answer is recognised by its msg in
// handle_session_iot_msg.
void iot_info::send_subscription() {
  Json::Value ids(Json::arrayValue);
  did_status_.for_each([&ids](const std::string &did, int) { ids.append(did); });
  Json::Value body(Json::objectValue);
  body["did"] = ids;
  call_param c;
  c.act = "req";
  c.msg = "/usr/sub_dev_state";
  c.body = json::write_styled(body);
  send(c.init_buffer());
}

// jt_p2p_not_found means the id is not tracked; jt_p2p_uninitialized means it is tracked but no
// state has arrived yet.
int iot_info::did_status(const std::string &did) const {
  const int *state = did_status_.find(did);
  return state == nullptr ? jt_p2p_not_found : *state;
}

// The table is bounded: when it is full, set returns the id it dropped, and that id's subscriber
// set is removed with it. Iterators into did_subscribers_ may therefore be invalid after this
// call.
void iot_info::track(const std::string &did, int state) {
  if (auto out = did_status_.set(did, state)) {
    P2P_LOG(tag::net, warn, "[{}] <track>, did_table_full, dropped:{}", log_prefix_, *out);
    did_subscribers_.erase(*out);
  }
}

// Returns the state at once if one is known. Otherwise it returns jt_p2p_uninitialized, and the
// state reaches the subscriber later through handle_state_push. If a session exists but is not
// ready, nothing is sent here; the send_ready status does it.
int iot_info::subscribe_did(const std::string &did, uint32_t subscriber, std::weak_ptr<client_base> owner,
                            io_context &ctx, uint32_t regions) {
  int result = jt_p2p_uninitialized;
  const int *known = did_status_.find(did);
  if (known != nullptr && *known != jt_p2p_uninitialized) {
    result = *known;
  } else {
    if (known == nullptr)
      track(did, jt_p2p_uninitialized);
    if (!session_) {
      if (open(ctx, "subscribe_did_start", 0, "[iot_info], subscribe_did_but_alloc_iot_failed") != 0)
        return jt_p2p_alloc_error;
    } else if (ready()) {
      send_subscription();
    }
  }
  // Reached only if no open failed above, so a caller that gets jt_p2p_alloc_error is not
  // registered.
  subscribers_.emplace(subscriber, std::move(owner));
  did_subscribers_[did].insert(subscriber);
  // Only counts above 1 are stored; handle_state_push reads a missing entry as 1.
  if (regions > 1)
    region_counts_[subscriber] = regions;
  return result;
}

// The id stays in did_status_ even after its last subscriber leaves, so a later subscriber gets
// the known state at once.
int iot_info::unsubscribe_did(const std::string &did, uint32_t subscriber) {
  subscribers_.erase(subscriber);
  if (auto it = did_subscribers_.find(did); it != did_subscribers_.end()) {
    it->second.erase(subscriber);
    if (it->second.empty())
      did_subscribers_.erase(it);
  }
  region_counts_.erase(subscriber);
  return 0;
}

// With a ready session the request goes out now; otherwise it waits in calls_ for send_ready.
int iot_info::call(uint32_t seq, call_param c, io_context &ctx) {
  if (!session_) {
    if (open(ctx, "call_param_start", 0, "[iot_info], call_param_but_alloc_iot_failed") != 0)
      return jt_p2p_alloc_error;
  } else if (ready()) {
    send(c.init_buffer());
  }
  // A punch request is stored twice, so two answers with the same sequence number can reach its
  // callback: the first uses up the entry in calls_, the second the one here. The copy must come
  // before c is moved below.
  if (c.msg == "/iot/p2p/punch")
    punch_calls_.emplace(seq, c);
  calls_.emplace(seq, std::move(c));
  return 0;
}

int iot_info::cancel(uint32_t seq) {
  calls_.erase(seq);
  punch_calls_.erase(seq);
  return 0;
}

// On close, the old session is moved out first, as open assigns a new one, and it still lends its
// context. The new session starts with a delay of 1000 ms. After clear there is no session, so a
// late close reopens nothing.
int iot_info::handle_session_iot_net_status(uint32_t status) {
  if (status == client_status::close) {
    auto old = std::move(session_);
    if (old)
      (void)open(old->ctx(), "call_param_start", 1000, "[iot_info], call_param_but_alloc_iot_failed");
  } else if (status == client_status::send_ready) {
    if (!did_status_.empty())
      send_subscription();
    // Answered calls have already left calls_. One that was sent before the connection closed, but
    // not answered, goes out again with the same content.
    for (const auto &[seq, c] : calls_) send(c.init_buffer());
  }
  return 0;
}

// Handles one frame: a fixed head, then json_len bytes of JSON, then the body. An answer goes to
// the call with its sequence number; only a frame that matches no call is considered as a state
// push.
int iot_info::handle_session_iot_msg(const uint8_t *frame, size_t len) {
  if (frame == nullptr || len < net_head::kSize) {
    P2P_LOG(tag::net, err, "[{}] <dispatch_msg>, net_head_is_null", log_prefix_);
    return jt_p2p_fail;
  }
  const net_head h = net_head::decode(frame);
  // The announced size is compared with the bytes present before the JSON and the body are read.
  if (h.frame_size() > len)
    return jt_p2p_fail;
  const char *head = reinterpret_cast<const char *>(frame + net_head::kSize);
  const char *body = head + h.json_len;
  std::string msg, act, ret;
  uint32_t seq = 0;
  if (h.json_len > 0) {
    auto root = json::parse(std::string_view(head, h.json_len));
    if (!root)
      return jt_p2p_parse_json_err;
    msg = json::get_string(*root, "msg");
    act = json::get_string(*root, "act");
    ret = json::get_string(*root, "ret");
    // The last element of "via" is the sequence number: [7, 42] gives 42. If it is missing or does
    // not fit an unsigned integer, seq stays 0.
    const Json::Value &via = root->isObject() ? (*root)["via"] : Json::Value::nullSingleton();
    if (via.isArray() && !via.empty()) {
      const Json::Value &last = via[via.size() - 1];
      if (last.isIntegral() && last.isConvertibleTo(Json::uintValue))
        seq = last.asUInt();
    }
    if (msg.empty() || act.empty() || ret.empty()) {
      P2P_LOG(tag::net, err, "[{}] <dispatch_msg>, json_head_param_error, url:{}, act:{}, ret:{}, seq_{}", log_prefix_,
              msg, act, ret, seq);
      return jt_p2p_json_head_param_error;
    }
    P2P_LOG(tag::net, info, "[{}] <dispatch_msg>, recv_success, url:{}, act:{}, ret:{}, seq_{}", log_prefix_, msg,
            act, ret, seq);
  } else if (h.body_len == 0) {
    P2P_LOG(tag::net, info, "[{}] <dispatch_msg>, recv_heart_beat", log_prefix_);
    return 0;
  }
  // The call is moved out and its entry erased before the callback runs, so the callback may
  // itself use call or cancel without disturbing an iterator in use here.
  std::optional<call_param> c;
  if (auto it = calls_.find(seq); it != calls_.end()) {
    c = std::move(it->second);
    calls_.erase(it);
  } else if (auto pit = punch_calls_.find(seq); pit != punch_calls_.end()) {
    c = std::move(pit->second);
    punch_calls_.erase(pit);
  }
  if (c) {
    if (c->cb) {
      sess_callback_info info;
      // Both pointers lead into the received frame, so a callback must copy what it needs after it
      // returns. An empty part is given as null.
      info.head = h.json_len ? head : nullptr;
      info.head_len = h.json_len;
      info.body = h.body_len ? body : nullptr;
      info.body_len = h.body_len;
      info.owner = std::move(c->owner);
      info.seq = seq;
      c->cb(info);
    } else {
      P2P_LOG(tag::net, warn, "[{}] <dispatch_msg>, call_param.cb_is_null", log_prefix_);
    }
    return 0;
  }
  if (msg == "/usr/sub_dev_state")
    handle_state_push(ret, body, h.body_len);
  return 0;
}

void iot_info::handle_state_push(const std::string &ret, const char *body, uint32_t body_len) {
  if (ret != "ok") {
    P2P_LOG(tag::net, warn, "[{}] <dispatch_msg>, sub_dev_state_ret_is_not_ok", log_prefix_);
    return;
  }
  auto root = json::parse(std::string_view(body, body_len));
  if (!root) {
    P2P_LOG(tag::net, warn, "[{}] <dispatch_msg>, parse_sub_dev_state_json_body_failed", log_prefix_);
    return;
  }
  std::map<std::string, int> states;
  if (root->isArray()) {
    for (const auto &e : *root) {
      const std::string did = json::get_string(e, "did");
      if (did.empty())
        continue;
      if (!did_status_.contains(did))
        continue;  // never subscribed here
      // Only an integer 1 means online; a missing or other value counts as offline.
      const bool online = json::has(e, "online") && e["online"].isIntegral() && json::get_uint(e, "online") == 1;
      states.emplace(did, online ? jt_p2p_success : jt_p2p_id_offline);  // the first entry of an id wins
    }
  }
  // Runs for each online id whose third character is '9', such as "ab9x", even if its state has
  // not changed, because the filter for unchanged states comes later.
  for (const auto &[did, state] : states)
    if (state == 0 && did.size() >= 3 && did[2] == '9')
      session_iot_mng::instance().set_sub_three(did, key_);
  std::string summary;
  for (const auto &[did, state] : states) {
    // Subscribers hear of changes only; a push that repeats the known state is skipped.
    if (const int *known = did_status_.find(did); known != nullptr && *known == state)
      continue;
    track(did, state);
    summary += fmt::format("[{}, {}] ", did, state == 0 ? "1" : "0");
    // Looked up after track, which may erase an entry of this map.
    auto subs = did_subscribers_.find(did);
    if (subs == did_subscribers_.end())
      continue;
    for (uint32_t sid : subs->second) {
      auto sit = subscribers_.find(sid);
      if (sit == subscribers_.end())
        continue;
      // Subscribers that are gone, or are not P2P sessions, are skipped.
      auto sess = std::dynamic_pointer_cast<session_p2p>(sit->second.lock());
      if (!sess)
        continue;
      auto rc = region_counts_.find(sid);
      const uint32_t count = rc == region_counts_.end() ? 1 : rc->second;
      // For a subscriber with, say, 3 regions, offline is reported together with the 3 and this
      // object's id; online, or a single region, is passed on as the bare state.
      if (count > 1 && state == jt_p2p_id_offline)
        sess->handle_id_online_status(jt_p2p_id_offline, count, unique_id_);
      else
        sess->handle_id_online_status(state);
    }
  }
  if (!summary.empty())
    P2P_LOG(tag::net, info, "[{}] dids:{}", log_prefix_, summary);
}

// The owners are collected before subscribers_ is emptied, and returned as weak links, so the
// caller must lock each one before use.
std::vector<std::weak_ptr<client_base>> iot_info::clear() {
  std::vector<std::weak_ptr<client_base>> owners;
  for (auto &[subscriber, owner] : subscribers_) owners.push_back(owner);
  if (session_) {
    session_->stop_post("because_iot_info_clear", true);
    session_.reset();
  }
  calls_.clear();
  punch_calls_.clear();
  subscribers_.clear();
  did_subscribers_.clear();
  region_counts_.clear();
  did_status_.clear();
  return owners;
}

}  // namespace wz_p2p_v1
