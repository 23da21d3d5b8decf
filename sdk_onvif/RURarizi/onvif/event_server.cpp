// Pushed-notification receiver of the ONVIF client library.
#include "event_server.h"

#include <strings.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hl/call_gate.h"
#include "hl/net_driver.h"
#include "hl/singleton.h"

namespace event_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Sockets, timers and handlers of all servers here share this context. Members such as live_ and
// stopped_ carry no lock because handlers on it are what touches them.
boost::asio::io_context &io() { return ho::net_service2<event_server_tag>::instance().io(); }

std::mutex g_senders_mu;
// A multiset, so that two subscriptions to one device count as two: after the first is removed the
// address is still accepted.
std::multiset<std::string> g_senders;

constexpr char kBaseNotification[] = "http://docs.oasis-open.org/wsn/b-2";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// True when `text` declares `prefix` (empty: the default namespace) as the WS-BaseNotification
// namespace.
bool declares(const char *text, const std::string &prefix) {
  const std::string attr = prefix.empty() ? "xmlns=" : "xmlns:" + prefix + "=";
  for (const char *p = strstr(text, attr.c_str()); p; p = strstr(p + 1, attr.c_str())) {
    // Skips a hit that is only the tail of a longer attribute name, such as "xmlns=" inside
    // "axmlns=".
    if (p > text && is_name_char(p[-1])) continue;
    const char *v = p + attr.size();
    const char quote = *v;
    if (quote != '"' && quote != '\'') continue;
    const size_t n = strlen(kBaseNotification);
    // The closing quote must follow at once, so a namespace that merely begins with this one does
    // not count. v[1 + n] is read only after the n characters before it matched, which keeps it
    // inside the terminated text.
    if (strncmp(v + 1, kBaseNotification, n) == 0 && v[1 + n] == quote) return true;
  }
  return false;
}

}  // namespace

// Works on terminated text: check_message writes the '\0' before each call. Without the blank line
// that ends the HTTP head the answer is 1, and the caller decides when the buffer is too full to
// go on.
int frame_request(const char *buf, size_t len) {
  const char *end = strstr(buf, "\r\n\r\n");
  if (!end) return 1;
  const char *cl = nullptr;
  for (const char *p = buf; *p; ++p)
    if (strncasecmp(p, "Content-Length:", 15) == 0) {
      cl = p + 15;
      break;
    }
  if (!cl || !*cl) return -1;
  const char *eol = strstr(cl, "\r\n");
  if (!eol) return -1;
  while (cl < eol && (*cl == ' ' || *cl == '\t')) ++cl;
  long value = 0;
  bool digits = false;
  for (; cl < eol && *cl >= '0' && *cl <= '9'; ++cl) {
    digits = true;
    value = value * 10 + (*cl - '0');
    // Checked after each digit, so value cannot overflow: it is at most 10240 before the next
    // step, which makes it 102409 at most.
    if (value > static_cast<long>(kBufferSize)) return -1;
  }
  if (!digits || value < 1) return -1;
  // The head includes the four bytes of the blank line. With a head of 100 bytes and a
  // Content-Length of 50, 120 received bytes give 1, 150 give 0 and 151 give -1.
  const size_t head = static_cast<size_t>(end - buf) + 4;
  if (head > len) return 1;
  const size_t body = len - head;
  if (body > static_cast<size_t>(value)) return -1;
  return body < static_cast<size_t>(value) ? 1 : 0;
}

bool carries_notification(const char *text) {
  static const char kName[] = "NotificationMessage";
  const size_t n = strlen(kName);
  for (const char *p = strstr(text, kName); p; p = strstr(p + n, kName)) {
    if (is_name_char(p[n])) continue;  // a longer name
    const char *q = p;
    std::string prefix;
    // Walks back over the prefix. For "<wsnt:NotificationMessage" s moves from the colon to the
    // "w", prefix becomes "wsnt" and q ends up just behind the "<".
    if (q > text && q[-1] == ':') {
      const char *s = q - 1;
      while (s > text && is_name_char(s[-1])) --s;
      prefix.assign(s, static_cast<size_t>(q - 1 - s));
      q = s;
    }
    // Only an opening tag has "<" directly before its name; a closing tag has "/" there and is
    // passed over.
    if (q == text || q[-1] != '<') continue;
    if (declares(text, prefix)) return true;
  }
  return false;
}

void add_sender(const char *ip) {
  if (!ip || !*ip) return;
  std::lock_guard<std::mutex> lock(g_senders_mu);
  g_senders.insert(ip);
}

void remove_sender(const char *ip) {
  if (!ip) return;
  std::lock_guard<std::mutex> lock(g_senders_mu);
  auto it = g_senders.find(ip);
  // Erases through the iterator to take out one entry. Erasing by value would drop the entries of
  // the device's other subscriptions too.
  if (it != g_senders.end()) g_senders.erase(it);
}

bool is_sender(const char *ip) {
  if (!ip) return false;
  std::lock_guard<std::mutex> lock(g_senders_mu);
  return g_senders.count(ip) > 0;
}

// One accepted connection: one request, then closed.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  TcpServer(std::shared_ptr<threadpar> par, std::shared_ptr<hl::call_gate> gate)
      : par_(std::move(par)), gate_(std::move(gate)), socket_(io()), timer_(io()) {}

  tcp::socket &get_sock() { return socket_; }

  void start() {
    boost::system::error_code ec;
    // Linger with a zero timeout makes the close abortive: unsent data is dropped and the port is
    // not left in TIME_WAIT.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    if (ec) return close();
    // Set once and not extended by reads, so a sender that trickles bytes is still cut off after
    // kLifeSeconds. The handler's self pointer also keeps the connection alive, as live_ holds it
    // weakly.
    timer_.expires_after(std::chrono::seconds(kLifeSeconds));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code &e) {
      if (!e) self->close();
    });
    read();
  }

  void close();
  bool closed() const { return stopped_; }

 private:
  void read() {
    // One byte stays reserved for the terminator. check_message closes a full buffer instead of
    // reading on, so the length passed here is not zero; a read of zero bytes would complete at
    // once and loop.
    socket_.async_read_some(asio::buffer(buf_ + received_, kBufferSize - 1 - received_),
                            [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
                              // A completed read may already be queued when the timer or stop()
                              // closes the connection, so its data is dropped here.
                              if (self->stopped_) return;
                              if (ec) return self->close();
                              if (self->check_message(n) == 0) self->read();
                            });
  }

  // 0: read on; anything else: the connection is closed.
  int check_message(size_t n) {
    received_ += n;
    buf_[received_] = '\0';
    const int f = frame_request(buf_, received_);
    if (f == 1) {
      if (received_ >= kBufferSize - 1) {
        close();
        return -1;
      }
      return 0;
    }
    if (f == 0 && carries_notification(buf_)) {
      boost::system::error_code ec;
      const tcp::endpoint peer = socket_.remote_endpoint(ec);
      if (ec) {
        fprintf(stderr, "event_server_TcpServer_check_message remote: %s\n", ec.message().c_str());
      } else {
        // A listener on an IPv6 socket reports an IPv4 peer with the "::ffff:" prefix. It is
        // turned back into dotted form, because is_sender compares plain text.
        const std::string addr = peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
                                     ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
                                     : peer.address().to_string();
        // Only a device this library subscribed to may notify it.
        if (par_ && par_->callback && is_sender(addr.c_str())) {
          const std::shared_ptr<threadpar> par = par_;  // the callback may stop the server
          // The callback gets the whole request, HTTP head included, in this connection's own
          // buffer, so the pointer must not be kept after the callback returns.
          gate_->call([&] { par->callback(buf_, static_cast<int>(received_), addr.c_str(), peer.port(), par->user); });
        }
      }
    }
    close();
    return -1;
  }

  std::shared_ptr<threadpar> par_;
  // Shared with the server, so a connection can still ask the gate after the server object is
  // gone.
  const std::shared_ptr<hl::call_gate> gate_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool stopped_ = false;
  char buf_[kBufferSize];
  // Stays at or below kBufferSize - 1, which leaves room for the terminator in buf_.
  size_t received_ = 0;
};

// One listener on one address and port. Its work runs on the I/O thread, and each handler holds a
// shared pointer to it, so a server taken out of g_servers lives on until its last handler has
// run.
class EventServer : public std::enable_shared_from_this<EventServer> {
 public:
  // Copies par, because the caller's struct may be a local that is gone before the first
  // notification arrives.
  EventServer(const threadpar &par, std::string ip, uint16_t port)
      : port_(port), ip_(std::move(ip)), timer_(io()), par_(std::make_shared<threadpar>(par)) {}

  void start() { asio::post(io(), [self = shared_from_this()] { self->start_internel(); }); }

  // Every callback passes it: shut from any thread, no callback begins after.
  hl::call_gate &gate() { return *gate_; }

  // On the I/O thread: no more accepts, retries or callbacks.
  void stop() {
    // Set before the cancelling and closing below, whose handlers still run afterwards and must
    // find it set.
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto &w : live_)
      if (auto c = w.lock()) c->close();
    live_.clear();
    par_.reset();
  }

  // Forgets the connections that are closed or gone.
  void prune() {
    for (auto it = live_.begin(); it != live_.end();) {
      // A closed connection can still be held by a queued handler, so testing the weak pointer
      // alone would count it against kMaxConnections.
      auto c = it->lock();
      it = !c || c->closed() ? live_.erase(it) : it + 1;
    }
  }

  static tcp::endpoint get_endpoint(const std::string &ip, uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(ip), port);  // throws on a text that is no address
  }

 private:
  void start_internel() {
    // The server is in g_servers before its start is posted, so a stop from another thread can get
    // here first; nothing may be opened then.
    if (closed_) return;
    try {
      const tcp::endpoint ep = get_endpoint(ip_, port_);
      acceptor_ = std::make_shared<tcp::acceptor>(io());
      acceptor_->open(ep.protocol());
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      acceptor_->bind(ep);
      acceptor_->listen(128);
      acceptor_->set_option(asio::socket_base::linger(true, 0));
      // Must be cleared before go(), which returns at once while it is set from a failed attempt.
      stopped_ = 0;
      go();
    } catch (const std::exception &) {
      stopped_ = 1;
      if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
      }
      back_start();
    }
  }

  void back_start() {
    timer_.cancel();
    timer_.expires_after(std::chrono::seconds(kRetrySeconds));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
      if (!ec) self->start_internel();
    });
  }

  void go() {
    if (stopped_ || closed_ || !par_) return;
    // Each accept needs a fresh socket to fill. Once started, the previous connection lives
    // through its own timer and read handlers, so replacing pending_ does not end it.
    pending_ = std::make_shared<TcpServer>(par_, gate_);
    acceptor_->async_accept(pending_->get_sock(), [self = shared_from_this()](const boost::system::error_code &ec) {
      if (self->closed_) return;
      if (ec) {
        // A failed accept ends nothing but itself; an acceptor that is gone ends the loop.
        if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
        return self->go();
      }
      // Pruned before the count, so that finished connections free their place. With 16 still open
      // the next is closed unread, and accepting goes on.
      self->prune();
      if (static_cast<int>(self->live_.size()) >= kMaxConnections) {
        boost::system::error_code e;
        self->pending_->get_sock().close(e);
      } else {
        self->live_.push_back(self->pending_);
        self->pending_->start();
      }
      self->go();
    });
  }

  uint16_t port_;
  // 1 after a failed start and 0 again once a retry succeeds, while closed_ is final.
  int stopped_ = 0;
  bool closed_ = false;
  std::string ip_;
  asio::steady_timer timer_;
  std::shared_ptr<threadpar> par_;
  const std::shared_ptr<hl::call_gate> gate_ = std::make_shared<hl::call_gate>();
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<TcpServer> pending_;
  std::vector<std::weak_ptr<TcpServer>> live_;
};

// The timer, a failed read, a finished request and stop() can all end up here, so a second call
// does nothing. Cancelling the timer lets go of the reference its handler holds.
void TcpServer::close() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  par_.reset();
}

namespace {

std::mutex g_servers_mu;
std::map<std::pair<std::string, uint16_t>, std::shared_ptr<EventServer>> g_servers;

}  // namespace

}  // namespace event_server

int recvAlarmMsg(threadpar *par, const char *ip, unsigned short port) {
  try {
    if (!par || !ip) throw std::invalid_argument("missing argument");
    auto server = std::make_shared<event_server::EventServer>(*par, ip, port);
    {
      std::lock_guard<std::mutex> lock(event_server::g_servers_mu);
      auto &slot = event_server::g_servers[{ip, port}];
      // operator[] has just made an empty slot if there was none, so a filled one means the
      // address and port are taken. The throw leaves the running server in place.
      if (slot) throw std::runtime_error("a server already listens there");
      slot = server;
    }
    // Listening begins later on the I/O thread, so the 0 below says that the server is registered,
    // not that the port is bound. A failed bind is retried every kRetrySeconds.
    server->start();
    return 0;
  } catch (const std::exception &e) {
    fprintf(stderr, "recvAlarmMsg Exception: %s\n", e.what());
    return -1;
  }
}

int NVC_Rec_AlarmMsg_ThreadBody(NVC_AlarmMsgCallback callback, void *user, unsigned short port, const char *ip) {
  threadpar par{user, callback};
  return recvAlarmMsg(&par, ip, port);
}

int NVC_Stop_AlarmMsg(const char *ip, unsigned short port) {
  if (!ip) return -1;
  std::shared_ptr<event_server::EventServer> server;
  {
    std::lock_guard<std::mutex> lock(event_server::g_servers_mu);
    auto it = event_server::g_servers.find({ip, port});
    if (it == event_server::g_servers.end()) return -1;
    // Taken out under the lock, so of two concurrent stops one gets the server and the other gets
    // -1.
    server = std::move(it->second);
    event_server::g_servers.erase(it);
  }
  server->gate().close();
  auto &ctx = event_server::io();
  // Waiting here for a task posted to this same thread would never end, so the server is stopped
  // directly.
  if (ctx.get_executor().running_in_this_thread()) {
    server->stop();
    return 0;
  }
  // Waited for, so that the port is free once this returns; not from inside a callback of the
  // layer, which the I/O thread may be waiting on. No callback begins after the gate is shut.
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::post(ctx, [server, done] {
    server->stop();
    done->set_value();
  });
  if (hl::call_gate::in_call()) return 0;
  done->get_future().wait();
  return 0;
}
