#include "multisearch.h"

#include "Base64.h"

#include <hl/net/arrival_stamp.h>
#include <hl/net/receive_buffer.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <cstdio>

namespace multicast {

namespace {
constexpr size_t kRecvBuffer = 1024;
// Datagrams one wake-up of a socket takes before the loop runs its timer, its stop and the other
// sockets: a sender as fast as the reader must not hold the run past its end.
constexpr int kReadsPerWake = 32;
// At the time-out, what came in time is still read, up to the first later datagram, for at most
// hl::kLateReadBudget; this caps it should the stamps be unusable (more than any receive buffer
// holds).
constexpr int kEndReadsMax = 1 << 16;
const char kParseError[] = "{\"msg\":\"parse json error\"}";
const char kTooLarge[] = "{\"msg\":\"request too large\"}";
}  // namespace

struct multisearch::Socket {
  explicit Socket(boost::asio::io_context& io) : sock(io) {}
  udp::socket sock;
  bool v6 = false;
  std::array<uint8_t, kRecvBuffer> buf{};
};

multisearch::multisearch(const std::string& group4, const std::string& group6, uint16_t port)
    : io_(1),
      work_(boost::asio::make_work_guard(io_)),
      timer_(io_),
      group4_(boost::asio::ip::make_address_v4(group4)),
      group6_(boost::asio::ip::make_address_v6(group6)),
      port_(port) {}

multisearch::~multisearch() {
  boost::system::error_code ec;
  timer_.cancel();
  for (auto* list : {&sockets4_, &sockets6_})
    for (auto& s : *list) s->sock.close(ec);
}

template <typename Req>
void multisearch::take_callback(const Req* req, MultiResultCallback* cb, void** user) {
  if (req->callback) *cb = req->callback;
  if (req->user) *user = req->user;
}

void multisearch::set_search_param(const MultiSearchReq_* req) {
  if (!req) return;
  take_callback(req, &searchCb_, &searchUser_);
  manufactures_ = req->manufactures ? req->manufactures : "";
  delay_ = req->delay;
  mustUnderstand_ = req->mustUnderstand;
  timeout_ = static_cast<int32_t>(clampTimeout(req->timeout));
}

namespace {
// A batch whose datagram would not fit in one UDP datagram is refused up front.
template <typename Entry, typename Build>
bool fitsOneDatagram(uint32_t delay, const std::vector<Entry>& entries, Build build) {
  KeyPair probe;
  if (!probe.generate()) return false;
  std::vector<Addressed> all;
  size_t rough = 0;
  for (const auto& e : entries) {
    all.push_back({e.id, e.key, build(e)});
    rough += e.id.size() + all.back().request.ByteSizeLong() + 64;
  }
  if (rough < kMaxDatagram / 2) return true;  // clearly fits; skip the trial sealing
  return frame(buildBatch(probe, delay, all)).size() <= kMaxDatagram;
}
}  // namespace

template <typename Entry, typename TakeIn, typename Build>
int multisearch::take_batch(const MultiBatchReq_* req, MultiResultCallback* cb, void** user,
                            std::vector<Entry>* entries, TakeIn takeIn, Build build) {
  if (!req) return -1;
  take_callback(req, cb, user);
  delay_ = req->delay;
  timeout_ = static_cast<int32_t>(clampTimeout(req->timeout));
  if (!takeIn(req->devices, entries)) {
    if (*cb) (*cb)(kParseError, *user);
    return -1;
  }
  if (!fitsOneDatagram(delay_, *entries, build)) {
    if (*cb) (*cb)(kTooLarge, *user);
    return -1;
  }
  return 0;
}

int multisearch::set_activate_param(const MultiActivateReq_* req) {
  return take_batch(req, &activateCb_, &activateUser_, &activateInfo_, takeInActivate,
                    buildActivateRequest);
}

int multisearch::set_update_param(const MultiUpdateReq_* req) {
  return take_batch(req, &updateCb_, &updateUser_, &updateInfo_, takeInUpdate,
                    [](const UpdateInfo& e) { return buildUpdateRequest(e, false); });
}

int multisearch::set_authop_param(const MultiAuthOP_* req) {
  return take_batch(req, &authCb_, &authUser_, &authInfo_, takeInAuthOp,
                    [](const AuthOpInfo& e) { return buildAuthOpRequest(e, false); });
}

bool multisearch::open_socket(const boost::asio::ip::address& local, unsigned scope) {
  auto s = std::make_shared<Socket>(io_);
  boost::system::error_code ec;
  const bool v6 = local.is_v6();
  s->v6 = v6;
  s->sock.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return false;
  // No address or port reuse: the port is the system's choice, and a socket that allows reuse
  // may be handed a port another such socket holds, which then takes this one's replies.
  s->sock.set_option(boost::asio::ip::multicast::enable_loopback(false), ec);
  if (ec) return false;
  (void)hl::raise_receive_buffer(s->sock.native_handle());  // a smaller buffer still works
  // Without stamps a datagram counts as arriving when read: the end reads less, never more.
  (void)hl::stamp_arrivals(s->sock.native_handle());
  s->sock.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) return false;
  // Interface and group failures are tolerated: the socket still gets replies to its own port.
  if (v6) {
    s->sock.set_option(boost::asio::ip::multicast::outbound_interface(scope), ec);
    s->sock.set_option(boost::asio::ip::multicast::join_group(group6_, 0), ec);
    sockets6_.push_back(s);
  } else {
    s->sock.set_option(boost::asio::ip::multicast::outbound_interface(local.to_v4()), ec);
    s->sock.set_option(boost::asio::ip::multicast::join_group(group4_), ec);
    sockets4_.push_back(s);
  }
  return true;
}

void multisearch::check_native() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      open_socket(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), 0);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, b.begin());
      open_socket(boost::asio::ip::address_v6(b, a->sin6_scope_id), a->sin6_scope_id);
    }
  }
  freeifaddrs(list);
}

void multisearch::recv_message() {
  ++generation_;  // a new run: completions of the last one are ignored from here on
  for (auto& s : sockets4_) start_receive(s);
  for (auto& s : sockets6_) start_receive(s);
}

void multisearch::start_receive(const std::shared_ptr<Socket>& s) {
  const unsigned gen = generation_;
  s->sock.async_wait(udp::socket::wait_read, [this, s, gen](const boost::system::error_code& ec) {
    if (ec || gen != generation_ || !running_) return;
    // A burst is read before any of it is opened: opening costs far more than reading, and a
    // burst of a thousand answers must leave the socket before its buffer overflows.
    switch (read_in_time(*s, kReadsPerWake)) {
      case ReadEnd::Failed: return;  // ends receiving on this socket only
      case ReadEnd::PastTheEnd:
        // The time-out has come, whether or not its timer has run yet.
        stop_running(true);
        return;
      case ReadEnd::Empty:
      case ReadEnd::Budget: break;
    }
    open_pending();
    if (batchWait_ != BatchWait::None && unanswered_.empty()) {
      stop_running(false);
      return;
    }
    start_receive(s);
  });
}

multisearch::ReadEnd multisearch::read_in_time(Socket& s, int max, std::chrono::steady_clock::time_point until) {
  for (int i = 0; i < max; ++i) {
    if (std::chrono::steady_clock::now() >= until) return ReadEnd::Budget;
    const auto got = hl::read_stamped(s.sock.native_handle(), s.buf.data(), s.buf.size());
    if (!got) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::Empty : ReadEnd::Failed;
    // The queue holds datagrams in arrival order: the first one after the end ends the reading.
    if (got->arrived > runEnd_) return ReadEnd::PastTheEnd;
    take_datagram(s.buf.data(), got->len, got->from);
  }
  return ReadEnd::Budget;
}

void multisearch::handle_datagram(const uint8_t* data, size_t n, const hl::sender_address& from) {
  take_datagram(data, n, from);
  // Opened as they arrive, in arrival order, so that little is left when the run ends.
  open_pending();
}

void multisearch::take_datagram(const uint8_t* data, size_t n, const hl::sender_address& from) {
  if (n < 2 || data[0] != 0x11 || data[1] != 0xAA) {
    ++dropped_;
    return;
  }
  Multicast m;
  // The parse outcome is not tested: the fields read before a fault are used.
  (void)m.ParsePartialFromArray(data + 2, static_cast<int>(std::min(n, kRecvBuffer) - 2));
  if (m.msg_case() != Multicast::kReply) {
    ++dropped_;
    return;
  }
  const auto& r = m.reply();
  if (!r.has_pub_key() && r.enc_data().empty()) {
    ++dropped_;
    return;
  }
  // Identical copies of one search answer are kept once: a device that repeats itself, or a
  // flood of copies, costs no memory and none of its sender's share.
  std::string copyKey;
  if (searching_) {
    copyKey = r.enc_data() + m.pub_key();
    if (seenSearchReplies_.count(copyKey) != 0) return;
  }
  if (!quota_.admit(from)) {
    ++dropped_;
    return;
  }
  if (searching_) seenSearchReplies_.insert(std::move(copyKey));
  replies_.push_back({r.enc_data(), r.has_pub_key() ? r.pub_key() : std::string(), m.pub_key()});
}

void multisearch::run_exchange(const std::string& datagram) {
  if (stopRequested_) return;  // stopped before sending: the run ends at once
  const unsigned gen = generation_;
  io_.restart();
  running_ = true;
  timer_.expires_after(std::chrono::milliseconds(timeout_));
  runEnd_ = timer_.expiry();
  timer_.async_wait([this, gen](const boost::system::error_code&) {
    if (gen == generation_ && running_) stop_running(true);
  });
  if (datagram.size() <= kMaxDatagram) {
    auto data = std::make_shared<std::string>(datagram);
    const udp::endpoint to4(group4_, port_), to6(group6_, port_);
    for (auto* list : {&sockets4_, &sockets6_})
      for (auto& s : *list)
        s->sock.async_send_to(boost::asio::buffer(*data), s->v6 ? to6 : to4,
                              [data](const boost::system::error_code&, size_t) {});
  }
  // A stop that raced with the lines above is seen here, inside the loop.
  boost::asio::post(io_, [this, gen] {
    if (gen == generation_ && running_ && stopRequested_) stop_running(false);
  });
  io_.run();
}

void multisearch::stop_running(bool timedOut) {
  running_ = false;
  // At the time-out, answers that reached the sockets before it still count (a loop that ran late
  // loses none); they are opened after the run. A stop reads nothing more.
  if (timedOut) {
    const auto until = std::chrono::steady_clock::now() + hl::kLateReadBudget;
    for (auto* list : {&sockets4_, &sockets6_})
      for (auto& s : *list) (void)read_in_time(*s, kEndReadsMax, until);
  }
  boost::system::error_code ec;
  for (auto& s : sockets4_) {
    s->sock.set_option(boost::asio::ip::multicast::leave_group(group4_), ec);
    s->sock.close(ec);
  }
  for (auto& s : sockets6_) {
    s->sock.set_option(boost::asio::ip::multicast::leave_group(group6_, 0), ec);
    s->sock.close(ec);
  }
  sockets4_.clear();
  sockets6_.clear();
  timer_.cancel();
  io_.stop();
  if (quota_.refused() != 0)
    std::fprintf(stderr,
                 "multicast: %zu replies dropped past the cap (at most %zu per sender address, %zu in all)\n",
                 quota_.refused(), quota_.per_sender(), quota_.total());
}

void multisearch::clear_all() {
  stopRequested_ = true;
  boost::asio::post(io_, [this] {
    if (running_) stop_running(false);
  });
}

template <typename Entry>
void multisearch::await_answers(const std::vector<Entry>& entries, BatchWait wait) {
  unanswered_.clear();
  for (const auto& e : entries) {
    if (auto raw = base64Decode(e.id)) unanswered_.insert(*raw);
  }
  // An entry whose id cannot be matched keeps the run to its full timeout.
  batchWait_ = unanswered_.size() == entries.size() && !entries.empty() ? wait : BatchWait::None;
}

void multisearch::answered(const std::string& devId, bool success) {
  if (batchWait_ == BatchWait::AnyAnswer || (batchWait_ == BatchWait::Success && success))
    unanswered_.erase(devId);
}

void multisearch::send_search_msg() {
  if (stopRequested_ || !new_key_pair()) return;
  searching_ = true;
  batchWait_ = BatchWait::None;
  run_exchange(frame(buildSearch(keys_, delay_, mustUnderstand_, manufactures_, &extended_)));
}

void multisearch::send_activate_msg() {
  if (stopRequested_ || !new_key_pair()) return;
  std::vector<Addressed> devs;
  for (const auto& e : activateInfo_) devs.push_back({e.id, e.key, buildActivateRequest(e)});
  await_answers(activateInfo_, BatchWait::Success);
  run_exchange(frame(buildBatch(keys_, delay_, devs)));
}

void multisearch::send_update_msg(bool second) {
  if (stopRequested_ || !new_key_pair()) return;
  std::vector<Addressed> devs;
  for (const auto& e : updateInfo_) devs.push_back({e.id, e.key, buildUpdateRequest(e, second)});
  // The first exchange only fetches each device's salt: any answer carries it.
  await_answers(updateInfo_, second ? BatchWait::Success : BatchWait::AnyAnswer);
  run_exchange(frame(buildBatch(keys_, delay_, devs)));
}

void multisearch::send_auth_msg(bool repeat) {
  if (stopRequested_ || !new_key_pair()) return;
  std::vector<Addressed> devs;
  for (const auto& e : authInfo_) devs.push_back({e.id, e.key, buildAuthOpRequest(e, repeat)});
  batchWait_ = BatchWait::None;
  run_exchange(frame(buildBatch(keys_, delay_, devs)));
}

bool multisearch::new_key_pair() {
  opener_.reset();
  if (!keys_.generate()) return false;
  opener_ = std::make_unique<Opener>(keys_.priv());
  return true;
}

bool multisearch::decrypt_message(const Key32& peer, const std::string& blob,
                                  const std::string& senderKey) {
  if (blob.empty() || keys_.empty() || !opener_) return false;
  auto plain = opener_->open(peer, blob);
  if (!plain) return false;
  DecReply reply;
  if (!reply.ParseFromString(*plain)) return false;
  switch (reply.msg_case()) {
    case DecReply::kSearch:
      devices_.push_back(deviceFromReply(reply, senderKey));
      deviceTexts_.push_back(searchResultJson(devices_.back(), extended_));
      return true;
    case DecReply::kSetPwd:
      activateRes_.push_back({reply.dev_id(), reply.set_pwd().error_code()});
      answered(reply.dev_id(), reply.set_pwd().error_code() == 0);
      return true;
    case DecReply::kUpdate:
      updateRes_.push_back({reply.dev_id(), reply.update().salt(), reply.update().error_code()});
      answered(reply.dev_id(), reply.update().error_code() == 0);
      return true;
    default:
      return false;
  }
}

void multisearch::decrypt_all_msg() { open_pending(); }

void multisearch::open_pending() {
  if (keys_.empty()) return;
  for (; opened_ < replies_.size(); ++opened_) {
    const RawReply& r = replies_[opened_];
    auto peer = keyFromField(r.replyKey.empty() ? r.senderKey : r.replyKey);
    if (!peer) continue;  // a key field that is not 33 bytes opens nothing
    decrypt_message(*peer, r.encData, r.senderKey);
  }
}

void multisearch::load_search_result() {
  if (!searchCb_) return;
  for (size_t i : searchResultOrder(devices_)) searchCb_(deviceTexts_[i].c_str(), searchUser_);
  searchCb_(nullptr, searchUser_);
}

void multisearch::load_activate_result() {
  if (!activateCb_) return;
  matchActivate(activateRes_, &activateInfo_);
  for (const auto& e : activateInfo_)
    activateCb_(batchResultText(e.id, activateResultText(e.result)).c_str(), activateUser_);
  activateCb_(nullptr, activateUser_);
}

void multisearch::load_update_result(bool second) {
  if (!updateCb_) return;
  matchUpdate(updateRes_, second, &updateInfo_);
  if (!second) return;
  for (const auto& e : updateInfo_)
    updateCb_(batchResultText(e.id, updateResultText(e.result)).c_str(), updateUser_);
  updateCb_(nullptr, updateUser_);
}

void multisearch::clean_results() {
  replies_.clear();
  opened_ = 0;
  seenSearchReplies_.clear();
  quota_ = hl::sender_quota();
  unanswered_.clear();
  batchWait_ = BatchWait::None;
  activateRes_.clear();
  updateRes_.clear();
  opener_.reset();
  keys_.clear();
}

}  // namespace multicast
