#include "P2pV1Peer.h"

#include <boost/asio/steady_timer.hpp>

#include "../Log.h"
#include "v1/common/session_p2p_util.h"
#include "v1/ptcp/ptcp_io.h"
#include "v1/stun/stun_msg.h"

namespace devsim {

namespace {
constexpr uint8_t kChangeAck = 14;
constexpr uint64_t kMaxMessage = 16777216;
}  // namespace

// One channel: its received bytes cut into messages, and its own outgoing queue. The engine
// keeps a pointer into a message it could not take whole until it says WRITEABLE, so a message
// stays queued until then.
class P2pV1Peer::Channel : public P2pV1Outlet, public std::enable_shared_from_this<Channel> {
 public:
  Channel(P2pV1Peer& peer, uint32_t conv) : peer_(peer), conv_(conv) {}

  size_t send(std::vector<uint8_t>&& msg) override {
    if (closed_) return 0;
    queued_ += msg.size();
    queue_.push_back(std::move(msg));
    flush();
    return queued_;
  }

  void service_closed() override {
    closing_ = true;
    if (queue_.empty()) close(false, "service closed");
  }

  void writeable() {
    // A WRITEABLE posted by a send taken whole may come after a later partial send: the
    // channel still reads that message until it leaves its writing state.
    if (in_flight_ && peer_.mux_->writing(conv_)) return;
    if (in_flight_ && !queue_.empty()) {
      queued_ -= queue_.front().size();
      queue_.pop_front();
    }
    in_flight_ = false;
    flush();
  }

  void readable() {
    if (link_ && link_->busy()) {
      // Unread data closes the pseudo-TCP window toward the client until the service catches up.
      if (waiting_) return;
      waiting_ = true;
      auto t = std::make_shared<boost::asio::steady_timer>(peer_.io_, std::chrono::milliseconds(2));
      t->async_wait([self = shared_from_this(), t](const boost::system::error_code&) {
        self->waiting_ = false;
        if (!self->closed_) self->readable();
      });
      return;
    }
    uint8_t buf[16384];
    for (;;) {
      const int n = peer_.mux_->get_data(conv_, buf, sizeof buf);
      if (n <= 0) break;
      rx_.insert(rx_.end(), buf, buf + n);
    }
    size_t off = 0;
    while (rx_.size() - off >= wz_p2p_v1::net_info::kHeadSize && !closed_) {
      const auto h = wz_p2p_v1::net_info::decode(rx_.data() + off);
      const uint64_t total = uint64_t{h.length} + wz_p2p_v1::net_info::kHeadSize;
      if (total >= kMaxMessage) return close(true, "message too big");
      if (rx_.size() - off < total) break;
      handle(h.type, rx_.data() + off + wz_p2p_v1::net_info::kHeadSize, h.length);
      off += static_cast<size_t>(total);
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(off));
  }

  // The client closed the channel or it failed.
  void ended() {
    closed_ = true;
    if (link_) link_->close();
    link_.reset();
    queue_.clear();
  }

 private:
  void handle(uint8_t type, const uint8_t* body, size_t n) {
    if (type == wz_p2p_v1::net_type::stun_protocol) {
      if (n >= 2) protocol_ = static_cast<uint16_t>(body[0] | (body[1] << 8));
    } else if (type == wz_p2p_v1::net_type::data) {
      // The service is reached on the first bytes, so a channel that takes a relayed connection
      // over never opens a second one.
      if (!link_) {
        link_ = peer_.hooks_.make_link ? peer_.hooks_.make_link(protocol_) : nullptr;
        if (!link_) return close(true, "no service");
        link_->set_outlet(weak_from_this());
        link_->start();
      }
      link_->to_service(body, n);
    } else if (type == wz_p2p_v1::net_type::stun_change_req) {
      auto link = peer_.hooks_.take_relay_link ? peer_.hooks_.take_relay_link() : nullptr;
      if (!link || link_) {
        peer_.log_.info("p2pv1: change request on channel %u without a relayed connection", conv_);
        return;
      }
      link_ = std::move(link);
      link_->set_outlet(weak_from_this());
      // The acknowledgement goes before any answer the link sends from now on.
      std::vector<uint8_t> ack(wz_p2p_v1::net_info::kHeadSize + n);
      wz_p2p_v1::net_info::encode(ack.data(), kChangeAck, static_cast<uint32_t>(n));
      std::copy(body, body + n, ack.begin() + 5);
      send(std::move(ack));
      peer_.log_.info("p2pv1: channel %u took a relayed connection over", conv_);
    }
  }

  void flush() {
    while (!queue_.empty() && !in_flight_ && !closed_) {
      auto& m = queue_.front();
      const int r = peer_.mux_->send(conv_, m.data(), static_cast<int32_t>(m.size()));
      if (r < 0) {
        auto ch = peer_.mux_->channel(conv_);
        peer_.log_.info("p2pv1: channel %u refused a message in state %s", conv_,
                        ch ? wz_ptcp::short_text(ch->get_state()) : "gone");
        return close(true, "send refused");
      }
      if (r == 0) {
        in_flight_ = true;
        return;
      }
      queued_ -= m.size();
      queue_.pop_front();
    }
    if (queued_ < P2pV1Link::kLowMark && link_) link_->drained();
    if (queue_.empty() && closing_) close(false, "service closed");
  }

  void close(bool force, const char* why) {
    if (closed_) return;
    closed_ = true;
    peer_.log_.info("p2pv1: channel %u closed: %s", conv_, why);
    if (link_) link_->close();
    link_.reset();
    // A graceful close lets the engine send what it took; a message it is still taking dies
    // with the queue, so that one forces.
    (void)peer_.mux_->close_ptcp(conv_, force || in_flight_);
    queue_.clear();
  }

  P2pV1Peer& peer_;
  uint32_t conv_;
  uint16_t protocol_ = 0;
  bool in_flight_ = false;
  bool waiting_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::shared_ptr<P2pV1Link> link_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;
  std::vector<uint8_t> rx_;
};

P2pV1Peer::P2pV1Peer(boost::asio::io_context& io, Log& log, uint16_t mtu, Hooks hooks)
    : io_(io), log_(log), mtu_(mtu), hooks_(std::move(hooks)) {}

P2pV1Peer::~P2pV1Peer() {
  if (mux_) mux_->stop(true);
}

void P2pV1Peer::start() {
  // The multiplexer posts its notifications; a weak reference lets a stopped peer go.
  std::weak_ptr<P2pV1Peer> weak = shared_from_this();
  mux_ = std::make_shared<wz_ptcp::ptcp_io>(
      io_, mtu_, [weak](uint32_t conv, wz_ptcp::ptcp_state s) {
        if (auto me = weak.lock()) me->on_state(conv, s);
      },
      nullptr, false, 0, false);
  mux_->_send_cb = [weak](const hl::shared_buffer& d, wz_ptcp::send_complete_type done) {
    auto me = weak.lock();
    const bool ok = me && !d.empty();
    if (ok) {
      std::vector<uint8_t> dgram = wz_p2p_v1::stun_msg::data_head();
      dgram.insert(dgram.end(), d.data(), d.data() + d.size());
      me->hooks_.send(std::move(dgram));
    }
    if (done) done(ok);
  };
}

void P2pV1Peer::segment(const uint8_t* p, size_t n) {
  if (mux_) mux_->notify_packet({{p, n}});
}

void P2pV1Peer::on_state(uint32_t conv, wz_ptcp::ptcp_state s) {
  using st = wz_ptcp::ptcp_state;
  auto it = channels_.find(conv);
  if (it == channels_.end()) {
    if (s == st::CLOSING || s == st::CLOSED || !mux_->channel(conv)) return;
    it = channels_.emplace(conv, std::make_shared<Channel>(*this, conv)).first;
  }
  auto ch = it->second;
  switch (s) {
    case st::READABLE:
      ch->readable();
      return;
    case st::WRITEABLE:
      ch->writeable();
      return;
    case st::CLOSING:
    case st::CLOSED:
      ch->ended();
      channels_.erase(conv);
      return;
    default:
      return;
  }
}

void P2pV1Peer::stop() {
  for (auto& [conv, ch] : channels_) ch->ended();
  channels_.clear();
  if (mux_) mux_->stop(true);
}

}  // namespace devsim
