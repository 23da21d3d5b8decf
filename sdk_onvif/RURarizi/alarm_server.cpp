/*
 * Receives the notifications that cameras push over HTTP and routes them to device objects. The
 * acceptor makes one session per connection; the session gathers a single request in a fixed
 * buffer, the body is split by a text scan that knows namespaces, and each message goes to the
 * device subscribed under the sender's address. The session then closes without writing a reply.
 * One mutex guards the acceptor and the session list, another the subscriptions, and session work
 * runs on the I/O context.
 */
#include "alarm_server.h"

#include <boost/asio/post.hpp>
#include <cctype>
#include <cstring>
#include <set>

#include "device.h"
#include "io_context.h"

namespace wz_onvifs {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char kWsnt[] = "http://docs.oasis-open.org/wsn/b-2";

// Tells a complete tag name from the start of a longer one.
bool name_end(char c) { return c == '>' || c == '/' || isspace(static_cast<unsigned char>(c)); }

// Prefixes bound to the WS-BaseNotification namespace anywhere in the text ("" for a default
// namespace declaration).
std::set<std::string> wsnt_prefixes(std::string_view text) {
  std::set<std::string> out;
  size_t at = 0;
  while ((at = text.find("xmlns", at)) != std::string_view::npos) {
    size_t p = at + 5;
    std::string prefix;
    // With `xmlns:wsnt="..."` the text between the colon and the equals sign, "wsnt", becomes the
    // prefix; with plain `xmlns="..."` the prefix stays empty.
    if (p < text.size() && text[p] == ':') {
      size_t q = p + 1;
      while (q < text.size() && text[q] != '=' && !isspace(static_cast<unsigned char>(text[q]))) ++q;
      prefix = std::string(text.substr(p + 1, q - p - 1));
      p = q;
    }
    while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p < text.size() && text[p] == '=') {
      ++p;
      while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
      if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
        const char quote = text[p];
        const size_t end = text.find(quote, p + 1);
        if (end != std::string_view::npos && text.substr(p + 1, end - p - 1) == kWsnt) out.insert(prefix);
      }
    }
    // Steps past the word itself, whether or not a declaration could be read, so malformed text
    // cannot hold the loop in place.
    at += 5;
  }
  return out;
}

std::string qualified(const std::string &prefix, const char *local) {
  return prefix.empty() ? std::string(local) : prefix + ":" + local;
}

// Earliest opening tag of `local` under one of the prefixes, from `from`; npos when none.
size_t find_open(std::string_view text, size_t from, const std::set<std::string> &prefixes, const char *local) {
  // npos is the largest size_t, so any real position is smaller and a prefix without a match needs
  // no special case.
  size_t best = std::string_view::npos;
  for (const std::string &p : prefixes) {
    const std::string tag = "<" + qualified(p, local);
    size_t at = from;
    while ((at = text.find(tag, at)) != std::string_view::npos) {
      const size_t after = at + tag.size();
      // A search for `<wsnt:Topic` also hits `<wsnt:TopicSet>`; the next character, S, does not
      // end a name, so the scan goes on behind it. A tag cut off at the end of the text is no
      // match either.
      if (after < text.size() && name_end(text[after])) break;
      at = after;
    }
    if (at < best) best = at;
  }
  return best;
}

// Earliest closing tag of `local`; sets `len` to the tag's length.
size_t find_close(std::string_view text, size_t from, const std::set<std::string> &prefixes, const char *local,
                  size_t &len) {
  size_t best = std::string_view::npos;
  for (const std::string &p : prefixes) {
    const std::string tag = "</" + qualified(p, local) + ">";
    const size_t at = text.find(tag, from);
    if (at < best) {
      best = at;
      // The length must belong to the winning prefix: `</Topic>` has 8 characters, `</wsnt:Topic>`
      // has 13. It is left untouched when nothing is found.
      len = tag.size();
    }
  }
  return best;
}

}  // namespace

// The returned views point into `body` and hold no copy, so they are valid only as long as its
// buffer.
std::vector<alarm_server::notification> alarm_server::split_notifications(std::string_view body) {
  std::vector<notification> out;
  const std::set<std::string> prefixes = wsnt_prefixes(body);
  if (prefixes.empty()) return out;
  size_t pos = 0;
  for (;;) {
    const size_t open = find_open(body, pos, prefixes, "NotificationMessage");
    if (open == std::string_view::npos) break;
    const size_t open_end = body.find('>', open);
    if (open_end == std::string_view::npos) break;
    size_t close_len = 0;
    const size_t close = find_close(body, open_end + 1, prefixes, "NotificationMessage", close_len);
    // A message without its closing tag ends the scan; those collected before it are still
    // returned.
    if (close == std::string_view::npos) break;
    const std::string_view n = body.substr(open_end + 1, close - open_end - 1);
    notification item;
    const size_t t = find_open(n, 0, prefixes, "Topic");
    if (t != std::string_view::npos) {
      const size_t gt = n.find('>', t);
      size_t tlen = 0;
      // Without a '>' the search is skipped, since npos + 1 would wrap to 0 and start again at the
      // beginning.
      const size_t tclose = gt == std::string_view::npos ? gt : find_close(n, gt + 1, prefixes, "Topic", tlen);
      // A self-closed topic has no content. Without the '/' test, the text behind it up to some
      // later closing tag would be taken as the topic.
      if (gt != std::string_view::npos && tclose != std::string_view::npos && n[gt - 1] != '/')
        item.topic = n.substr(gt + 1, tclose - gt - 1);
    }
    const size_t m = find_open(n, 0, prefixes, "Message");
    if (m != std::string_view::npos) {
      size_t mlen = 0;
      const size_t mclose = find_close(n, m, prefixes, "Message", mlen);
      // Unlike the topic, the message keeps its own opening and closing tags.
      if (mclose != std::string_view::npos) item.message = n.substr(m, mclose + mlen - m);
    }
    // Added even when the topic or the message was not found; the view concerned is then empty.
    out.push_back(item);
    pos = close + close_len;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

session::session(tcp::socket socket) : socket_(std::move(socket)), idle_(socket_.get_executor()) {}

// The session must already be owned by a shared_ptr, because arm_idle and read both call
// shared_from_this. running_ is set first, since close does nothing while it is false.
void session::start() {
  running_ = true;
  arm_idle();
  read();
}

// Armed once, from start, and not renewed by reads, so the limit covers the whole connection and
// not the gap between two reads. Cancelling it in close completes the wait with an error, which
// the handler ignores.
void session::arm_idle() {
  idle_.expires_after(std::chrono::seconds(alarm_server::kIdleSeconds));
  idle_.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
    if (!ec) self->close();
  });
}

void session::close() {
  // The timer, the end of a read and alarm_server::stop can each ask for a close. The exchange
  // lets only the first through, so the session count drops once per session.
  if (!running_.exchange(false)) return;
  boost::system::error_code ec;
  idle_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  alarm_server::instance().open_sessions_--;
}

session::step session::frame(char *buf, size_t &held, size_t n, const std::function<void(std::string_view)> &handle) {
  // One byte stays free for the terminating zero, so `held` may reach 10239 and buf[held] is still
  // inside the buffer.
  constexpr size_t kMax = kBufferSize - 1;
  held += n;
  const bool full = held >= kMax;
  buf[held] = '\0';
  const std::string_view text(buf, held);
  const size_t hdr_end = text.find("\r\n\r\n");
  if (hdr_end == std::string_view::npos) return full ? step::done : step::read_more;
  // Content-Length, looked up in the header only.
  const std::string_view header = text.substr(0, hdr_end + 2);
  size_t at = std::string_view::npos;
  static constexpr char kKey[] = "content-length:";
  // The key is lower case and only the header side is folded, so it has to stay lower case. Adding
  // on the left of the comparison avoids an unsigned wrap when the header is shorter than the key.
  for (size_t i = 0; i + sizeof kKey - 1 <= header.size(); ++i) {
    size_t k = 0;
    while (k < sizeof kKey - 1 && tolower(static_cast<unsigned char>(header[i + k])) == kKey[k]) ++k;
    if (k == sizeof kKey - 1) {
      at = i + k;
      break;
    }
  }
  if (at == std::string_view::npos) return step::done;
  // Always found, because `header` was cut to include the line break of its last line.
  const size_t line_end = header.find("\r\n", at);
  size_t p = at;
  while (p < line_end && (header[p] == ' ' || header[p] == '\t')) ++p;
  size_t length = 0;
  // The bound on `length` stops the loop before it can overflow: the largest possible value is
  // 10239 * 10 + 9 = 102399. Such a length exceeds what the buffer can hold, so that request is
  // never handed over.
  while (p < line_end && isdigit(static_cast<unsigned char>(header[p])) && length <= kMax) {
    length = length * 10 + static_cast<size_t>(header[p] - '0');
    ++p;
  }
  if (length == 0) return step::done;
  const size_t body_at = hdr_end + 4;
  // Cannot wrap, since the four bytes of the blank line were found within the held text. With the
  // body at 124 and 624 bytes held, `have` is 500: a declared 500 is handled, 700 reads on, and
  // 400 is refused because of the surplus bytes.
  const size_t have = held - body_at;
  if (have > length) return step::done;
  if (have < length) return full ? step::done : step::read_more;
  handle(text.substr(body_at, length));
  return step::done;
}

void session::read() {
  // The pending handlers hold the strong references that keep the session alive, as the server
  // stores only weak ones. The space offered is never zero here, because frame asks for more only
  // while the buffer is not full.
  socket_.async_read_some(
      asio::buffer(buf_ + held_, kBufferSize - 1 - held_),
      [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
        if (!self->running_) return;
        if (ec) return self->close();
        std::string address;
        boost::system::error_code aec;
        const tcp::endpoint remote = self->socket_.remote_endpoint(aec);
        if (!aec) {
          boost::asio::ip::address a = remote.address();
          // An IPv4 sender seen through an IPv6 socket is folded to its plain dotted form, so that
          // it can equal a subscription key written that way.
          if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
          address = a.to_string(aec);
        }
        // The handler runs inside frame, while buf_ is unchanged, so the views from
        // split_notifications stay valid. If the sender's address could not be read, the body is
        // dropped and the session still ends.
        const step s = frame(self->buf_, self->held_, n, [&](std::string_view body) {
          if (aec || address.empty()) return;
          for (const auto &item : alarm_server::split_notifications(body)) {
            if (!self->running_) break;
            alarm_server::instance().notify_alarm(address, item.topic, item.message);
          }
        });
        if (s == step::read_more)
          self->read();
        else
          self->close();
      });
}

// ---------------------------------------------------------------------------------------------

alarm_server &alarm_server::instance() {
  // If the constructor throws because the port cannot be opened, the static stays unconstructed
  // and the next call tries again.
  static alarm_server g_alarm_server;
  return g_alarm_server;
}

alarm_server::alarm_server() : acceptor_(io_context::instance().io()) { open_acceptor(); }

// At process exit the I/O thread may still run (no JTOnvifRelease): it ends before the acceptor
// and the sessions it works on go.
alarm_server::~alarm_server() {
  stop();
  io_context::instance().halt();
}

// Uses the throwing overloads: from the constructor a failure reaches the caller of instance(),
// while start catches it. The port can differ after a stop and a new start, so local_port has to
// be asked again.
void alarm_server::open_acceptor() {
  // Cameras on the LAN must reach it: the wildcard address, a port the system picks.
  tcp::endpoint ep(asio::ip::address_v4::any(), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(128);
}

void alarm_server::start() {
  std::lock_guard<std::mutex> lock(acceptor_mutex_);
  // A second start must not begin a second chain of accepts on the same acceptor.
  if (running_) return;
  if (!acceptor_.is_open()) {
    try {
      open_acceptor();
    } catch (const std::exception &) {
      boost::system::error_code ec;
      // A half-opened acceptor is closed, so the next start finds it not open and begins afresh.
      acceptor_.close(ec);
      return;
    }
  }
  running_ = true;
  do_accept();
}

void alarm_server::do_accept() {
  acceptor_.async_accept([this](const boost::system::error_code &ec, tcp::socket socket) {
    std::lock_guard<std::mutex> lock(acceptor_mutex_);
    // Closing the acceptor in stop completes the pending accept with an error; this test then ends
    // the chain.
    if (!running_) return;
    if (!ec) {
      // At 64 open sessions a new connection is accepted and closed at once, and accepting goes
      // on.
      if (open_sessions_ >= kMaxSessions) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        ++open_sessions_;
        auto s = std::make_shared<session>(std::move(socket));
        s->start();
        // Entries of sessions that have ended are dropped as new ones come.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [](const std::weak_ptr<session> &w) { return w.expired(); }),
                        sessions_.end());
        sessions_.push_back(s);
      }
    }
    // Rearmed after an error or a refused connection too, or the listener would fall silent. The
    // mutex is still held, which is fine because async_accept does not run its handler from within
    // the call.
    if (running_ && acceptor_.is_open()) do_accept();
  });
}

void alarm_server::stop() {
  std::vector<std::shared_ptr<session>> live;
  {
    // The accept handler takes the same mutex, so once running_ is false no session can join the
    // list behind this pass. The sessions are closed some time after stop returns.
    std::lock_guard<std::mutex> lock(acceptor_mutex_);
    running_ = false;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto &w : sessions_)
      if (auto s = w.lock()) live.push_back(s);
  }
  // Sessions belong to the I/O thread: their close runs there.
  for (auto &s : live) asio::post(io_context::instance().io(), [s] { s->close(); });
}

// Gives 0 when the acceptor is closed, for example after stop.
uint16_t alarm_server::local_port() {
  std::lock_guard<std::mutex> lock(acceptor_mutex_);
  boost::system::error_code ec;
  const tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void alarm_server::subscribe(const std::weak_ptr<device> &dev, const std::string &address, bool add) {
  // Adding and removing both do nothing while the server is not running. emplace keeps an existing
  // entry, so a second device does not displace the first under the same address.
  if (!running_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (add)
    subscriptions_.emplace(address, dev);
  else
    subscriptions_.erase(address);
}

void alarm_server::notify_alarm(const std::string &address, std::string_view topic, std::string_view message) {
  std::shared_ptr<device> d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(address);
    if (it == subscriptions_.end()) return;
    // The strong reference keeps the device alive through the call below; a device already gone
    // gives null and the notification is dropped.
    d = it->second.lock();
  }
  // Outside the lock: the caller's callback may subscribe, unsubscribe or stop the device, whose
  // alarm thread then unsubscribes.
  if (d) d->notify_alarm(topic, message, false);
}

}  // namespace wz_onvifs
