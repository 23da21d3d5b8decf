/*
 * Pairs a TCP connection with a relay, then moves framed messages through it under flow control.
 * Incoming bytes pass from unpacker to dispatch_msg; the verify answer raises send_ready,
 * handle_net_status asks the owner to accept this session, and ready_ is set only if it agrees.
 * start_business then opens the way for send_frame, which needs both ready_ and business_started_.
 * The amount of queued bytes closes and reopens the application window. On close, stop_private
 * reports stop_status_ to the owner and lets go of it.
 */
#include "v1/turn/session_turn.h"

#include "jt_p2p_error_code.h"

#include "shared/log.h"
#include "v1/common/protocol.h"
#include "v1/turn/turn_msg.h"

namespace wz_p2p_v1 {

session_turn::session_turn(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner,
                           const std::string &app_protocol, clock::time_point start_time)
    : client_net_tcp(ctx, did, "session_turn", std::move(owner)),
      last_heartbeat_log_(clock::now()),
      start_time_(start_time),
      app_protocol_(app_protocol) {}

uint32_t session_turn::since_start() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_time_).count());
}

std::string session_turn::key() const {
  // The relay as configured: the connected endpoint is not known yet when the pairing registers.
  if (!host().empty())
    return host() + ":" + std::to_string(host_port());
  return endpoint().address().to_string() + ":" + std::to_string(endpoint().port());
}

// Zero keeps the current value, and anything else is raised to at least 1000 ms: 400 is stored as
// 1000, 5000 as it is.
void session_turn::set_timeouts(uint32_t connect_ms, uint32_t heartbeat_every_ms, uint32_t recv_ms) {
  auto apply = [](uint32_t &field, uint32_t v) {
    if (v != 0 && v != field)
      field = v <= 1000 ? 1000 : v;
  };
  apply(connect_timeout_ms, connect_ms);
  apply(heartbeat_ms, heartbeat_every_ms);
  apply(recv_timeout_ms, recv_ms);
}

int session_turn::set_p2p_util(std::shared_ptr<p2p_turn_config> cfg) {
  const std::string k = key();
  auto &e = pairing_log_[k];
  e.json["host"] = k;
  e.json["connect"] = since_start();
  e.json["state"] = "pair wait";
  cfg_ = std::move(cfg);
  // Pairing runs on the free heartbeat values; start_business later swaps in the work values.
  // Without a configuration the timers stay as they were.
  if (cfg_)
    set_timeouts(cfg_->create_time, cfg_->free_heartbeat_time, cfg_->free_heartbeat_timeout);
  return 0;
}

void session_turn::send_bytes(const std::vector<uint8_t> &bytes) {
  send_item it;
  if (it.buf.append(bytes.data(), bytes.size()) != 0)
    return;
  send_in_loop(std::move(it));
}

// The buffer stays unused because send_verify_code queues the request itself; the result only
// tells whether it could be built.
int session_turn::packer(buffer &) { return send_verify_code(); }

int session_turn::send_verify_code() {
  turn_msg::verify_values v;
  // Without a configuration the request still goes out, with its values at zero.
  if (cfg_) {
    v.work_heartbeat_timeout = cfg_->work_heartbeat_timeout;
    v.create_time = cfg_->create_time;
    v.random = cfg_->random;
    v.free_heartbeat_timeout = cfg_->free_heartbeat_timeout;
  }
  send_item it;
  const auto msg = turn_msg::verify_request(v);
  if (it.buf.append(msg.data(), msg.size()) != 0)
    return -1;
  send_in_loop(std::move(it));
  auto e = pairing_log_.find(key());
  if (e != pairing_log_.end()) {
    // connect_ok is restamped on each verify request, while verify_logged keeps the time of the
    // first one.
    e->second.json["connect_ok"] = since_start();
    if (!e->second.verify_logged) {
      e->second.verify_logged = true;
      e->second.json["send_verify_code"] = since_start();
    }
  }
  return 0;
}

int session_turn::packer_heart_beat(buffer &out) {
  // No heartbeat is written before the owner has accepted the session, and returning 0 makes that
  // no error.
  if (!ready_)
    return 0;
  const auto hb = turn_msg::heartbeat();
  return out.append(hb.data(), hb.size());
}

int session_turn::unpacker(buffer &b, bool &activity) {
  int ret = 0;
  // Handles each whole message in the buffer. An incomplete one stays unread, so the next call
  // starts again at its head once more bytes have arrived.
  while (b.readable_bytes() >= turn_msg::kHeadSize) {
    // Refused at its head: one message waiting to be whole stays within the application's window.
    if (!util_.payload_fits(net_info::decode(b.peek()).length)) {
      ret = -39;
      break;
    }
    size_t total = 0;
    const auto f = turn_msg::next_frame(b.peek(), b.readable_bytes(), total);
    if (f == turn_msg::frame::need_more)
      return 0;
    if (f == turn_msg::frame::too_big) {
      ret = -39;
      break;
    }
    // Asked again for each message, because handling the previous one may have stopped the
    // session.
    if (!is_running()) {
      ret = -23;
      break;
    }
    ret = dispatch_msg(b.peek(), total, activity);
    if (ret != 0)
      break;
    (void)b.update_read_index(total);
  }
  if (ret != 0)
    P2P_LOG(tag::p2p, err, "[{}] <unpacker> err, ret:{}", identity_, ret);
  return ret;
}

int session_turn::dispatch_msg(const uint8_t *msg, size_t len, bool &activity) {
  const uint8_t type = msg[0];
  const uint32_t prev = last_msg_type_;
  last_msg_type_ = type;
  int ret = 0;
  switch (type) {
    case turn_type::data:
      activity = true;
      ret = util_.input_frame(msg, len);
      break;
    case turn_type::end_ack:
      last_msg_type_ = prev;
      business_started_ = false;
      P2P_LOG(tag::p2p, err,
              "[{}] <dispatch_msg>, <turn_switch_to_stun>, recv_end_ack, last_msg:{}, last_frame:0, "
              "last_v_no:0, last_a_no:0",
              identity_, prev);
      // stop_private passes 5 to the owner in place of the default 2, and the non-zero result ends
      // the loop in unpacker.
      stop_status_ = 5;
      ret = -45;
      break;
    case turn_type::heartbeat:
      activity = true;
      if (clock::now() - last_heartbeat_log_ >= std::chrono::seconds(15)) {
        P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_heartbeat", identity_);
        last_heartbeat_log_ = clock::now();
      }
      break;
    case turn_type::verify_ack: {
      const uint16_t flags = turn_msg::read_verify_ack(msg, len);
      uint16_t chosen = 0;
      // A failed choice leaves before anything is stored, so this answer does not make the session
      // ready. A payload too short for the flags arrives here as 0.
      if (handle_protocol(flags, app_protocol_, chosen) != 0) {
        P2P_LOG(tag::p2p, err, "[{}] <handle_synack>, but_protocol_is_0", identity_);
        ret = -1;
        break;
      }
      // Stored before the status change, since start_private hands both values and win_type_ to
      // the owner.
      dev_protocols_ = flags;
      protocol_ = chosen;
      activity = true;
      auto e = pairing_log_.find(key());
      if (e != pairing_log_.end() && !e->second.answer_logged) {
        win_type_ = e->second.win_type;
        e->second.answer_logged = true;
        e->second.json["recv_ok"] = since_start();
        e->second.json["state"] = "pair ok";
      }
      const int r = process_net_status(send_ready);
      P2P_LOG(tag::p2p, info, "[{}] <dispatch_msg> recv_ok, ret:{}", identity_, r);
      break;
    }
    default:
      P2P_LOG(tag::p2p, err, "[{}] <dispatch_msg>, recv_unknown_type:{}", identity_, type);
      ret = -40;
  }
  // Once the end request is out, incoming messages no longer count as activity, not even data and
  // heartbeats.
  if (end_sent_)
    activity = false;
  return ret;
}

void session_turn::send_protocol_once() {
  if (protocol_sent_)
    return;
  protocol_sent_ = true;
  buffer b = session_p2p_util::build_protocol(protocol_, true);
  send_item it;
  it.buf = std::move(b);
  send_in_loop(std::move(it));
}

int session_turn::handle_net_status(uint32_t s) {
  if (s == send_ready) {
    // The owner decides first. When it refuses, for example because another relay has already won,
    // ready_ stays false and neither heartbeats nor frames go out.
    const int r = start_private();
    if (r != 0)
      return r;
    ready_ = true;
    send_protocol_once();
    return 0;
  }
  if (s == close) {
    business_started_ = false;
    ready_ = false;
    return stop_private();
  }
  return 0;
}

int session_turn::start_private() {
  auto o = lock_owner<turn_session_owner>();
  if (!o)
    return -1;
  return o->notify_turn_status({1, this, util_.net(), util_.conn_id(), win_type_, dev_protocols_, protocol_});
}

int session_turn::stop_private() {
  if (auto o = lock_owner<turn_session_owner>())
    (void)o->notify_turn_status({stop_status_, this, util_.net(), util_.conn_id(), 0, 0, 0});
  // The owner hears of one stop: with the reference gone, a later close finds nobody to notify.
  owner_.reset();
  return 0;
}

// The protocol message goes ahead of the cached first messages, and send_frame refuses until
// business_started_ is set at the end, so newer frames cannot overtake them.
void session_turn::start_business(const task_info &task) {
  send_protocol_once();
  (void)util_.init_util(task, identity_, nullptr);
  std::string head;
  buffer_queue cached = util_.steal_first_cached_msg(head);
  for (auto &b : cached) {
    send_item it;
    it.buf = std::move(b);
    send_in_loop(std::move(it));
  }
  if (!head.empty())
    set_msg(mask_request_query(head));
  if (!timers_switched_ && cfg_) {
    timers_switched_ = true;
    set_timeouts(cfg_->create_time, cfg_->work_heartbeat_time, cfg_->work_heartbeat_timeout);
    P2P_LOG(tag::p2p, info, "[{}] <change_timer> to_business:{} {} {}", identity_, cfg_->create_time,
            cfg_->work_heartbeat_time, cfg_->work_heartbeat_timeout);
  }
  business_started_ = true;
}

bool session_turn::send_frame(buffer_queue &&q) {
  if (!ready_ || !business_started_ || util_.build_frame(q) != 0)
    return false;
  // Back-pressure: a relay that does not drain refuses more rather than growing without bound;
  // the connection was told to stop reading long before (the soft mark), so a refusal ends the
  // path instead of dropping the bytes silently.
  if (queued() + q.size() > kSendQueueItems) {
    // The batch is refused whole. With 4090 messages queued, 6 more fit the cap of 4096 and 7 end
    // the path.
    stop("send_queue_is_full", {}, jt_p2p_fail, false);
    return false;
  }
  for (auto &b : q) {
    send_item it;
    it.buf = std::move(b);
    send_in_loop(std::move(it));
  }
  if (queued_bytes() > kSendSoftMark && !window_closed_) {
    window_closed_ = true;
    util_.set_path_window(false);
  }
  return true;
}

void session_turn::on_sent() {
  // Two marks keep the window from flapping: it closes above 1 MiB and reopens only below 256 KiB,
  // so at 600 KiB it stays as it was.
  if (window_closed_ && queued_bytes() < kSendLowMark) {
    window_closed_ = false;
    util_.set_path_window(true);
  }
}

void session_turn::send_end(uint32_t conv, const std::string &uuid) {
  P2P_LOG(tag::p2p, info, "[{}] <turn_switch_to_stun>, <send_end> net_status:{}, ptcp_id:{}", identity_,
          client_status_name(status()), conv);
  if (!ready_ || !business_started_)
    return;
  send_item it;
  it.buf = session_p2p_util::build_turn_end_req(conv, uuid);
  send_in_loop(std::move(it));
  end_sent_ = true;
}

}  // namespace wz_p2p_v1
