/*
 * Drives one client connection as a chain of asynchronous steps on the object's thread: resolve or
 * connect, an optional TLS handshake, then start_session, which sends the first message and
 * afterwards handles the result of each read. The callbacks check running_ before going on, so a
 * stop made meanwhile ends the chain quietly. A repeating tick adds to elapsed_, which resolving,
 * connecting and live input set back to 0. Outgoing messages queue in send_buf_, and a completed
 * write takes up those that gathered meanwhile.
 */
#include "v1/common/client_net_tcp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "jt_p2p_error_code.h"
#include "v1/common/global_config.h"
#include "shared/log.h"
#include "v1/common/ssl_context_manager.h"

namespace wz_p2p_v1 {

using tcp = boost::asio::ip::tcp;

namespace {
// 192.168.1.20:443 -> "192***20_443": the first and last parts of the address only.
std::string masked_address(const tcp::endpoint &ep) {
  const std::string a = ep.address().to_string();
  size_t first = a.find('.'), last = a.rfind('.');
  // A plain IPv6 address has no dots and is cut at its colons: 2001:db8::1 with port 443 gives
  // 2001***1_443.
  if (first == std::string::npos) {
    first = a.find(':');
    last = a.rfind(':');
  }
  std::string text = (first != std::string::npos && last != std::string::npos && first < last)
                         ? a.substr(0, first) + "***" + a.substr(last + 1)
                         : "null";
  return text + "_" + std::to_string(ep.port());
}
}  // namespace

client_net<tcp>::client_net(io_context &ctx, const std::string &did, const std::string &type_name,
                            std::weak_ptr<client_base> owner, bool log_enabled)
    : net_base(ctx, did, type_name, std::move(owner), 0, log_enabled),
      resolver_(ctx.ctx),
      socket_(ctx.ctx),
      tls_ctx_(boost::asio::ssl::context::tls_client),
      timer_(ctx.ctx),
      pause_timer_(ctx.ctx) {}

client_net<tcp>::~client_net() = default;

void client_net<tcp>::set_endpoint(const tcp::endpoint &ep) {
  endpoint_ = ep;
  log_ip = masked_address(ep);
}

void client_net<tcp>::set_host(const std::string &host, uint16_t port) {
  host_ = host;
  port_ = port;
}

void client_net<tcp>::enable_tls(const std::string &host,
                                 const std::function<void(boost::asio::ssl::context &)> &extra) {
  ssl_context_manager::init_ssl_context(tls_ctx_, host);
  if (extra)
    extra(tls_ctx_);
  // The stream takes over the socket, so from here on the live one is its inner layer and is
  // reached through socket(). This has to happen before connecting.
  ssl_stream_.emplace(std::move(socket_), tls_ctx_);
  SSL_set_tlsext_host_name(ssl_stream_->native_handle(), host.c_str());
}

void client_net<tcp>::arm_timer() {
  timer_armed_ = true;
  timer_.expires_after(tick_interval_);
  timer_.async_wait([s = self()](const boost::system::error_code &ec) { s->handle_timer(ec); });
}

void client_net<tcp>::start_in_loop() {
  elapsed_ = 0;
  arm_timer();
  // A set endpoint wins over a host name; port 0 counts as not set.
  if (endpoint_.port() != 0) {
    handle_resolve();
  } else if (!host_.empty()) {
    resolver_.async_resolve(host_, std::to_string(port_),
                            [s = self()](const boost::system::error_code &ec, tcp::resolver::results_type r) {
                              s->on_resolve(ec, r);
                            });
  }
  // Neither: the tick ends the attempt with the connection time-out.
}

void client_net<tcp>::on_resolve(const boost::system::error_code &ec, const tcp::resolver::results_type &results) {
  // The connect limit starts anew here and in on_connect, so at the default 15000 a slow lookup
  // does not use up the time for connecting.
  elapsed_ = 0;
  if (running_ && !ec && !results.empty() && socket_open_) {
    boost::asio::async_connect(socket(), results,
                               [s = self()](const boost::system::error_code &e, const tcp::endpoint &ep) {
                                 s->on_connect(e, &ep);
                               });
  } else if (running_) {
    stop("<async_resolve> err", ec, 0, false);
  }
}

void client_net<tcp>::handle_resolve() {
  socket().async_connect(endpoint_, [s = self()](const boost::system::error_code &e) { s->on_connect(e, nullptr); });
}

void client_net<tcp>::on_connect(const boost::system::error_code &ec, const tcp::endpoint *connected) {
  elapsed_ = 0;
  if (record_local_address_ && !ec) {
    boost::system::error_code lec;
    const auto local = socket().local_endpoint(lec);
    if (!lec)
      global_config::instance().set_local_address(local.address().to_string());
  }
  if (running_ && !ec && socket_open_) {
    // Null when endpoint_ was given beforehand. After a lookup several addresses may be tried, and
    // the one that answered becomes endpoint_ and log_ip.
    if (connected)
      set_endpoint(*connected);
    if (ssl_stream_)
      ssl_stream_->async_handshake(boost::asio::ssl::stream_base::client,
                                   [s = self()](const boost::system::error_code &e) { s->handle_handshake(e); });
    else
      start_session({}, kAllOnes);
  } else if (running_) {
    stop("<async_connect> err", ec, 0, false);
  }
}

void client_net<tcp>::handle_handshake(const boost::system::error_code &ec) {
  if (running_ && !ec && socket_open_)
    start_session({}, kAllOnes);
  else if (running_)
    stop("<handle_handshake> err", ec, 0, false);
}

void client_net<tcp>::handle_timer(const boost::system::error_code &ec) {
  timer_armed_ = false;
  if (running_ && !ec && socket_open_) {
    elapsed_ += 1000;
    ticks_ += 1000;
    if (connected()) {
      // Strictly greater: at 25000 the 25th tick without live input still passes and the 26th ends
      // the connection.
      if (elapsed_ > recv_timeout_ms) {
        stop("recv_time_out", {}, 0, false);
        return;
      }
      // ticks_ counts from the start, not from the connection: at 10000, a connection made after 7
      // ticks gets its first heartbeat 3 ticks later. It moves in steps of 1000, so an interval of
      // 1500 would fire every 3000.
      if (heartbeat_ms != 0 && ticks_ % heartbeat_ms == 0) {
        send_item item;
        if (packer_heart_beat(item.buf) != 0) {
          stop("packer_heart_beat error", {}, 0, false);
          return;
        }
        if (item.buf.readable_bytes() != 0)
          send_in_loop(std::move(item));
      }
    } else if (elapsed_ > connect_timeout_ms) {
      stop("conn_time_out", {}, 0, false);
      return;
    }
    arm_timer();
  } else if (running_) {
    stop("<handle_timer> err", ec, 0, false);
  }
}

void client_net<tcp>::start_session(const boost::system::error_code &ec, size_t n) {
  if (!running_)
    return;
  if (ec) {
    stop("<start_session> err", ec, 0, false);
    return;
  }
  // kAllOnes marks the call made right after connecting or the handshake. A read cannot return it,
  // as its count is bounded by the space offered.
  if (n == kAllOnes) {
    // Must come before the first message, because send_in_loop drops bytes while connected() is
    // false.
    if (process_net_status(success) != 0)
      return;
    send_item first;
    if (packer(first.buf) != 0) {
      stop("buffer <packer> err", {}, 0, false);
      return;
    }
    if (first.buf.readable_bytes() != 0)
      send_in_loop(std::move(first));
  } else {
    recv_buf_.update_write_index(n);
    bool live = false;
    const int rc = unpacker(recv_buf_, live);
    if (rc != 0) {
      stop("<unpacker> err", {}, rc, false);
      return;
    }
    // Bytes alone do not count as a sign of life: unless unpacker sets live, the silence runs on
    // towards recv_time_out.
    if (live)
      elapsed_ = 0;
  }
  if (running_)
    read_or_wait();
}

void client_net<tcp>::read_or_wait() {
  if (!running_ || !socket_open_)
    return;
  if (reading_allowed()) {
    read_more();
    return;
  }
  // Nothing is read during the pause, yet the tick goes on counting, so a pause longer than
  // recv_timeout_ms ends the connection.
  pause_timer_.expires_after(kPausePoll);
  pause_timer_.async_wait([s = self()](const boost::system::error_code &e) {
    if (!e)
      s->read_or_wait();
  });
}

void client_net<tcp>::read_more() {
  // Grows when less than the reserve is left: at the defaults, 20000 free bytes lead to a request
  // for 151072.
  if (recv_buf_.writeable_bytes() < read_reserve &&
      recv_buf_.ensure_writable_bytes(recv_buf_.writeable_bytes() + read_growth) != 0) {
    stop("buffer <resize> err", {}, jt_p2p_alloc_error, false);
    return;
  }
  // Taken after the growth, which may have moved the bytes to another block.
  auto into = boost::asio::buffer(recv_buf_.begin_write(), recv_buf_.writeable_bytes());
  auto done = [s = self()](const boost::system::error_code &e, size_t got) { s->start_session(e, got); };
  if (ssl_stream_)
    ssl_stream_->async_read_some(into, done);
  else
    socket_.async_read_some(into, done);
}

void client_net<tcp>::send_in_loop(send_item item) {
  if (!running_ || !connected() || item.buf.readable_bytes() == 0)
    return;
  send_bytes_ += item.buf.readable_bytes();
  send_buf_.push_back(std::move(item));
  // With a write under way the message just waits; overlapping writes on one stream could mix
  // their bytes.
  if (!writing_)
    handle_send({}, kAllOnes);
}

void client_net<tcp>::handle_send(const boost::system::error_code &ec, size_t n) {
  writing_ = false;
  if (running_ && !ec && socket_open_) {
    if (n != kAllOnes) {
      // async_write succeeds only once all its bytes are out, so the first in_write_ messages are
      // done. Those queued meanwhile stay.
      for (; in_write_ > 0 && !send_buf_.empty(); --in_write_) {
        if (!send_buf_.front().log_text.empty() && log_enabled_)
          P2P_LOG(tag::none, info, "[{}] async_write:{}", identity_, send_buf_.front().log_text);
        send_bytes_ -= send_buf_.front().buf.readable_bytes();
        send_buf_.pop_front();
      }
      in_write_ = 0;
      on_sent();
      // on_sent may have stopped the object and so closed the socket.
      if (!running_ || !socket_open_)
        return;
    }
    if (send_buf_.empty())
      return;
    // Several queued messages in one write: fewer system calls and segments for small ones.
    writing_ = true;
    // The entries point into the queued blocks, so the messages must stay in send_buf_ until the
    // write completes. push_back on a deque leaves existing elements in place.
    std::vector<boost::asio::const_buffer> out;
    size_t bytes = 0;
    for (auto &it : send_buf_) {
      // Checked before adding, so the last message may pass the byte limit, and a single message
      // larger than it still goes out whole.
      if (out.size() == kMaxGather || bytes >= kMaxGatherBytes)
        break;
      out.emplace_back(it.buf.peek(), it.buf.readable_bytes());
      bytes += it.buf.readable_bytes();
    }
    in_write_ = out.size();
    auto done = [s = self()](const boost::system::error_code &e, size_t got) { s->handle_send(e, got); };
    if (ssl_stream_)
      boost::asio::async_write(*ssl_stream_, out, done);
    else
      boost::asio::async_write(socket_, out, done);
  } else if (running_) {
    stop("<handle_send> err", ec, 0, false);
  }
}

void client_net<tcp>::stop_in_loop() {
  if (socket_open_) {
    socket_open_ = false;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  // Cancelled operations still call their handlers, which keep the object alive until then and
  // find running_ already false.
  resolver_.cancel();
  pause_timer_.cancel();
  if (timer_armed_)
    timer_.cancel();
}

}  // namespace wz_p2p_v1
