// The punch session's pseudo-TCP v0 channels: one per application connection, opened on the
// punched path, fed one application buffer per writable report, drained whole when readable.
#include <boost/asio/post.hpp>

#include "jt_p2p_agent.h"
#include "v0/common/net_log.h"
#include "v0/proto/frame_writer.h"
#include "v0/stun/session_stun.h"

namespace wz_p2p {

// Does nothing when a multiplexer already exists or no factory is set. Both callbacks hold a
// strong reference to the session, so the session lives as long as the multiplexer keeps them, and
// ptcp_ has to be released before the session can be destroyed.
void session_stun::start_ptcp_in_loop() {
  if (ptcp_ || !ptcp_factory_) return;
  auto self = std::static_pointer_cast<session_stun>(shared_from_this());
  ptcp_ = ptcp_factory_(
      service().context(), static_cast<uint16_t>(mtu_),
      [self](const uint8_t* data, size_t n, std::function<void(bool)> done, bool with_syn) {
        self->send_cb_type_fun(data, n, std::move(done), with_syn);
      },
      [self](uint32_t conv, int state) { self->notify_cb_type_fun(conv, state, false); });
}

// Without with_syn the segment follows a bare 3-byte head, so 100 bytes of data give a 103-byte
// datagram; with it, the head is a framed PtcpSyn carrying the punch uuid. On an error b may be
// partly filled and must not be sent.
int session_stun::frame_segment(buffer& b, const uint8_t* data, size_t n, bool with_syn) {
  int r = 0;
  if (with_syn) {
    client_device::Client2Device::PtcpSyn syn;
    syn.set_uuid(uuid_);
    r = wz_p2p::packer_msg(b, kFramePtcpUp, syn, nullptr, false);
  } else {
    const uint8_t head[3] = {kFramePtcpUp, 0, 0};
    r = b.append(head, 3);
  }
  if (r == 0) r = b.append(data, n);
  if (r != 0) P2P_LOG0(tag::v0, err, "{} <send_cb_type_fun> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
  return r;
}

// The completion is posted rather than called here, so it cannot run before this method has
// returned to the multiplexer. Its true means the segment was dealt with, not delivered: it is
// also given after a framing error or once the socket has stopped.
void session_stun::send_cb_type_fun(const uint8_t* data, size_t n, std::function<void(bool)> done, bool with_syn) {
  P2P_LOG0(tag::v0, debug, "{} call udp::sendto, count:{}", prefix(), n);
  if (n > 0 && !stopped()) {
    buffer b;
    if (frame_segment(b, data, n, with_syn) == 0) send_in_loop(b);
  }
  if (done) boost::asio::post(service().context(), [done = std::move(done)] { done(true); });
}

void session_stun::send_cb_type_fun_many(const std::vector<ptcp_mux::segment>& segments,
                                         std::function<void(bool)> done, bool with_syn) {
  P2P_LOG0(tag::v0, debug, "{} call udp::sendto, count:{}", prefix(), segments.size());
  if (!stopped()) {
    std::queue<buffer> batch;
    for (const auto& [data, n] : segments) {
      if (data == nullptr || n == 0) continue;
      buffer b;
      // A segment that fails to frame is left out alone. Three segments of which the second is
      // empty give a batch of two datagrams and still one completion.
      if (frame_segment(b, data, n, with_syn) == 0) batch.push(std::move(b));
    }
    if (!batch.empty()) send_in_loop_queue(std::move(batch));
  }
  if (done) boost::asio::post(service().context(), [done = std::move(done)] { done(true); });
}

int session_stun::channel_connect_in_loop(std::shared_ptr<channel_end> connection) {
  if (!ptcp_ || !connection) return jt_p2p_fail;
  const uint32_t conv = connection->channel_conn_id();
  // The multiplexer accepts a conversation by returning its own number; another value is a
  // refusal.
  if (ptcp_->new_ptcp(conv) != static_cast<int>(conv)) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp_io::new_ptcp> failed", prefix(), conv);
    return jt_p2p_fail;
  }
  // The entry is filed before connect, because a state report for a number not in channels_ is
  // only logged and dropped. It is taken out again if connect fails.
  if (channels_.find(conv) == channels_.end()) {
    _device_info_ info;
    info.local_session_ = connection;
    channels_.emplace(conv, std::move(info));
  }
  if (ptcp_->connect(conv) == 0) {
    P2P_LOG0(tag::v0, info, "{} ptcp_{}, <ptcp_io::connect> success", prefix(), conv);
    return 0;
  }
  P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp_io::connect> failed", prefix(), conv);
  channels_.erase(conv);
  return jt_p2p_fail;
}

// A result of 0 means the buffers were taken over, not that they were sent: while the channel is
// not writable they wait in its queue until notify_cb_type_fun reports it writable.
int session_stun::channel_send_in_loop(std::queue<buffer>&& buffers, uint32_t conv) {
  auto it = channels_.find(conv);
  if (it == channels_.end()) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <channel_send_in_loop> map_not_find", prefix(), conv);
    return jt_p2p_fail;
  }
  if (!ptcp_) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <channel_send_in_loop> ptcp_ is null", prefix(), conv);
    return jt_p2p_fail;
  }
  auto& entry = it->second;
  if (entry.need_protocol_) {
    entry.need_protocol_ = false;
    client_device::Client2Device msg;
    msg.mutable_protocol()->set_protocol(find_protocol_);
    buffer b;
    const int r = wz_p2p::packer_msg_protocol(b, msg);
    if (r != 0) {
      P2P_LOG0(tag::v0, err, "{} <packer_msg_protocol> err, {}", prefix(), jt_p2p_agent_error_code_message(r));
      P2P_LOG0(tag::v0, err, "{} ptcp_{}, <channel_send_in_loop> packet_first_msg failed", prefix(), conv);
      return jt_p2p_fail;
    }
    // Queued ahead of the application's first bytes, so the chosen protocol is the first thing
    // sent on the channel.
    entry.send_queue_.push(std::move(b));
  }
  while (!buffers.empty()) {
    entry.send_queue_.push(std::move(buffers.front()));
    buffers.pop();
  }
  return send_app_data_in_loop(conv, entry, false);
}

// Sends at most one buffer per writable report. A report passes reset true, which frees the buffer
// sent before; a new application send passes false and leaves a buffer still held in sending_
// alone. With the protocol message, A and B queued on an open channel, the message goes at once, A
// on the next writable report and B on the one after.
int session_stun::send_app_data_in_loop(uint32_t conv, _device_info_& entry, bool reset) {
  if (reset)
    entry.sending_.reset();
  else if (entry.sending_.readable_bytes() > 0)
    return 0;
  if (entry.send_queue_.empty() || !entry.writeable_) return 0;
  entry.writeable_ = false;
  std::swap(entry.sending_, entry.send_queue_.front());
  entry.send_queue_.pop();
  const uint64_t size = entry.sending_.readable_bytes();
  const int r = ptcp_ ? ptcp_->send(conv, entry.sending_.read_begin(), size) : -1;
  if (r < 0) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp::send> return < 0", prefix(), conv);
    // This erases the channel, so entry refers to nothing afterwards and must not be touched
    // again.
    notify_cb_type_fun(conv, ptcp_closing, true);
    return jt_p2p_fail;
  }
  P2P_LOG0(tag::v0, debug, "{} ptcp_{}, <ptcp::send>, size:{}, ret:{}", prefix(), conv, size, r);
  return 0;
}

// Reads until the multiplexer has no more, then hands everything over as one buffer. When the
// local end is already gone the bytes are dropped and the result is still 0.
int session_stun::get_app_data_in_loop(uint32_t conv, _device_info_& entry) {
  if (!entry.readable_) return 0;
  entry.readable_ = false;
  buffer b;
  int n = 0;
  for (;;) {
    // Keeps at least 1024 bytes of room for each read: with 1023 or fewer left, the buffer is
    // grown first.
    if (b.writeable_bytes() <= 1023 && b.ensure_writable(4096) != 0) {
      n = -1;
      break;
    }
    n = ptcp_ ? ptcp_->get_data(conv, b.write_begin(), b.writeable_bytes()) : -1;
    if (n < 1) break;
    (void)b.update_write_index(static_cast<uint64_t>(n));
  }
  if (n < 0) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp::get_data> return < 0", prefix(), conv);
    notify_cb_type_fun(conv, ptcp_closing, true);
    return jt_p2p_fail;
  }
  P2P_LOG0(tag::v0, debug, "{} ptcp_{}, <ptcp::get_data>, size:{}", prefix(), conv, b.readable_bytes());
  auto local = entry.local_session_.lock();
  if (!local) return 0;
  if (b.readable_bytes() == 0) return 0;  // nothing to hand over
  const int r = local->channel_deliver(std::move(b));
  if (r != 0) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, send data to local_stun failed:{}", prefix(), conv,
             jt_p2p_agent_error_code_message(r));
    notify_cb_type_fun(conv, ptcp_closing, true);
  }
  return r;
}

// Works in two passes: the first switch records what the channel may do now, the second acts on
// it, since the send and read helpers return at once unless their flag is set. call_by_self is
// true when this class found the failure itself, and only then is the multiplexer told to close
// the conversation.
void session_stun::notify_cb_type_fun(uint32_t conv, int state, bool call_by_self) {
  auto it = channels_.find(conv);
  if (it == channels_.end()) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, status:{}, <notify_cb_type_fun> map_not_find", prefix(), conv,
             ptcp_state_name(state));
    return;
  }
  if (!ptcp_) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, ptcp_ is null", prefix(), conv);
    return;
  }
  auto& e = it->second;
  switch (state) {
    case ptcp_init:
    case ptcp_connecting:
    case ptcp_closing:
    case ptcp_closed:
      e.readable_ = e.writeable_ = false;
      break;
    case ptcp_opened:
    case ptcp_writeable:
      e.writeable_ = true;
      break;
    case ptcp_readable:
      e.readable_ = true;
      break;
    case ptcp_readwrite:
      e.readable_ = e.writeable_ = true;
      break;
    default:
      break;
  }
  if (state == ptcp_closing || state == ptcp_closed)
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, status:{}, r|w:{}|{}, call_by_self:{}", prefix(), conv,
             ptcp_state_name(state), e.readable_, e.writeable_, call_by_self);
  else
    P2P_LOG0(tag::v0, debug, "{} ptcp_{}, status:{}, r|w:{}|{}, call_by_self:{}", prefix(), conv,
             ptcp_state_name(state), e.readable_, e.writeable_, call_by_self);
  switch (state) {
    case ptcp_opened:
      if (auto local = e.local_session_.lock()) local->channel_ready();
      (void)send_app_data_in_loop(conv, e, true);
      break;
    case ptcp_writeable:
      (void)send_app_data_in_loop(conv, e, true);
      break;
    case ptcp_readable:
      (void)get_app_data_in_loop(conv, e);
      break;
    case ptcp_readwrite:
      // Reading comes first, and a failed read skips the send because the channel has already been
      // closed.
      if (get_app_data_in_loop(conv, e) == 0) {
        // The read may have ended the channel (a failed hand-over removes the entry).
        auto again = channels_.find(conv);
        if (again != channels_.end()) (void)send_app_data_in_loop(conv, again->second, true);
      }
      break;
    case ptcp_closing:
    case ptcp_closed: {
      if (auto local = e.local_session_.lock())
        local->channel_stop(state == ptcp_closing ? "call because recv ptcp_state::CLOSING"
                                                  : "call because recv ptcp_state::CLOSED");
      // Erased before close_ptcp, so a state report raised by that close finds no entry and cannot
      // run this branch a second time.
      channels_.erase(it);
      if (call_by_self) {
        if (ptcp_->close_ptcp(conv, false) == 0)
          P2P_LOG0(tag::v0, info, "{} ptcp_{}, <ptcp_io::close_ptcp> call_by_self success", prefix(), conv);
        else
          P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp_io::close_ptcp> call_by_self failed", prefix(), conv);
      }
      break;
    }
    default:
      break;
  }
}

// Closes at the request of the local side, so channel_stop is not called on it. Buffers still
// queued are discarded with the entry, which is removed even when the multiplexer is missing or
// its close fails.
int session_stun::channel_close_in_loop(uint32_t conv) {
  auto it = channels_.find(conv);
  if (it == channels_.end()) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <channel_close_in_loop> map_not_find", prefix(), conv);
    return jt_p2p_fail;
  }
  channels_.erase(it);
  if (!ptcp_) {
    P2P_LOG0(tag::v0, err, "{} ptcp_{}, <channel_close_in_loop> ptcp_ is null", prefix(), conv);
    return jt_p2p_fail;
  }
  if (ptcp_->close_ptcp(conv, false) == 0) {
    P2P_LOG0(tag::v0, info, "{} ptcp_{}, <ptcp_io::close_ptcp> success", prefix(), conv);
    return 0;
  }
  P2P_LOG0(tag::v0, err, "{} ptcp_{}, <ptcp_io::close_ptcp> failed", prefix(), conv);
  return jt_p2p_fail;
}

}  // namespace wz_p2p
