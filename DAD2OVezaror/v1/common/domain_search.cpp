/*
 * Keeps a shuffled list of endpoints per locator and hands them out in turn. A list comes from a
 * cache file, from JSON passed in by a caller, or from a background HTTPS fetch that get_one
 * starts; on_fetch passes the answer to init_cache, which swaps the list and writes the file. The
 * registry's mutex guards its map, and each entry's own mutex guards the list, position and fetch;
 * where both are held, the registry's is taken first. Entries must be owned by a shared_ptr,
 * because a fetch refers back to its entry through a weak one.
 */
#include "v1/common/domain_search.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "hl/base64.h"
#include "hl/host_name.h"
#include "v1/common/cache_files.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context.h"
#include "v1/common/json_read.h"
#include "shared/log.h"
#include "v1/common/session_https.h"

namespace wz_p2p_v1 {

namespace {
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// IPv4 before IPv6, then address bytes, then port.
bool endpoint_less(const boost::asio::ip::tcp::endpoint &a, const boost::asio::ip::tcp::endpoint &b) {
  if (a.address().is_v4() != b.address().is_v4())
    return a.address().is_v4();
  if (a.address() != b.address())
    return a.address() < b.address();
  return a.port() < b.port();
}
}  // namespace

// Splits at the last slash, which stays with the target: "h.example/list" gives "h.example" and
// "/list".
void split_locator(const std::string &domain, std::string &host, std::string &target) {
  const size_t slash = domain.rfind('/');
  if (slash == std::string::npos) {
    host = domain;
    target.clear();
  } else {
    host = domain.substr(0, slash);
    target = domain.substr(slash);
  }
}

domain_search_impl::domain_search_impl(const std::string &domain) : domain_(domain) {
  // The part before the first dot, used for logging: "r1.example.com" gives "r1".
  const size_t dot = domain.find('.');
  short_name_ = dot == std::string::npos ? "empty" : domain.substr(0, dot);
}

// With three addresses the calls return items 0, 1, 2, 0 and so on. The call that returns item 2
// also starts a fetch, so a new list can arrive as the old one is used up.
domain_search_impl::endpoint domain_search_impl::get_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_.empty()) {
    P2P_LOG(tag::none, warn, "<domain_search>, get_one_is_empty");
    return endpoint(boost::asio::ip::address_v4::any(), 0);
  }
  size_t i = next_;
  if (i >= list_.size())
    i = 0;
  // A list of one address meets this condition on every call; the one-second limit in start_conn
  // then keeps the rate down.
  if (!fetch_ && (i + 1 >= list_.size() || stale_))
    start_conn(true);
  next_ = i + 1;
  return list_[i];
}

void domain_search_impl::start_conn(bool stop_old) {
  const int64_t now = now_ms();
  // A refused start leaves a fetch that is already running untouched.
  if (!refresh_permitted_ || now - last_fetch_ms_ < 1000)
    return;
  auto old = std::move(fetch_);
  fetch_ = std::make_shared<session_https>(net_pool::instance().get());
  if (stop_old && old)
    old->stop();
  old.reset();
  if (!fetch_ || domain_.empty())
    return;
  std::string host, target;
  split_locator(domain_, host, target);
  // Stamped at the start, so when a fetch fails in under a second, the retry from on_fetch is
  // refused and a later get_one has to start the next one.
  last_fetch_ms_ = now;
  // A weak link: the entry holds the fetch, the fetch must not hold the entry.
  std::weak_ptr<domain_search_impl> weak = shared_from_this();
  fetch_->start(host, 443, target,
                [weak](session_https *s, int code, std::string_view text) {
                  if (auto self = weak.lock())
                    self->on_fetch(s, code, std::string(text));
                },
                0);
}

void domain_search_impl::on_fetch(session_https *s, int code, const std::string &text) {
  bool valid = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer counts only if it comes from the current fetch; one that was replaced or stopped
    // no longer matches fetch_ and is dropped.
    if (s != fetch_.get())
      return;
    fetch_->stop();
    fetch_.reset();
    // No locking inside init_cache here: mutex_ is already held and is not recursive, so taking it
    // again would deadlock. On failure the old list stays in use.
    valid = code == 200 && !text.empty() && init_cache(text, false, false);
    if (valid)
      stale_ = false;
    else
      start_conn(false);
  }
  P2P_LOG(tag::none, info, "<domain_search>, valid:{}, domain:{}, ret:{}", valid, short_name_,
          code == 200 ? std::string("success") : mask_secrets(text));
}

// The new list is built completely before the lock is taken, so a document that yields no address
// leaves the current list as it was.
bool domain_search_impl::init_cache(const std::string &bytes, bool lock, bool from_file) {
  auto root = json::parse(bytes);
  if (!root) {
    P2P_LOG(tag::none, err, "<domain_search>, init_but_parse_json_failed");
    return false;
  }
  std::vector<endpoint> list;
  const uint16_t port = static_cast<uint16_t>(json::get_uint(*root, "port") & 0xFFFF);
  const Json::Value &ips = root->isObject() ? (*root)["ip_list"] : Json::Value::nullSingleton();
  if (ips.isArray() && port != 0) {
    for (const auto &ip : ips) {
      // Only IP literals are ever connected to; anything else in the list is skipped.
      if (!ip.isString() || ip.asString().empty() || !hl::is_ip_literal(ip.asString()))
        continue;
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(ip.asString(), ec);
      if (!ec)
        list.emplace_back(addr, port);
    }
  }
  if (list.empty()) {
    P2P_LOG(tag::none, err, "<domain_search>, init_but_ip_list_is_empty");
    return false;
  }
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  if (lock)
    guard.lock();
  // list_ was shuffled, so only sorted copies can be compared. On a match the order, the position
  // and the cache file stay untouched.
  if (list.size() == list_.size()) {
    auto a = list, b = list_;
    std::sort(a.begin(), a.end(), endpoint_less);
    std::sort(b.begin(), b.end(), endpoint_less);
    if (a == b)
      return true;
  }
  list_ = std::move(list);
  next_ = 0;
  // Each process gets an order of its own, so clients holding the same document do not all start
  // with the same address.
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1)
    seed = std::random_device{}();
  std::mt19937 gen(seed);
  std::shuffle(list_.begin(), list_.end(), gen);
  // A list from a file is marked stale, which makes the next get_one start a refresh; writing it
  // back would only repeat the file.
  if (from_file)
    stale_ = true;
  else
    write_to_cache_file(bytes);
  return true;
}

void domain_search_impl::write_to_cache_file(const std::string &bytes) {
  const std::string dir = global_config::instance().cache_directory();
  if (dir.empty() || domain_.empty() || bytes.empty())
    return;
  // A locator may contain '/', which a file name cannot hold. The base64url alphabet has no slash,
  // and read_from_cache_file decodes the name back to the locator.
  if (cache_files::replace(dir + "/" + hl::base64url_encode(domain_) + ".txt", bytes))
    P2P_LOG(tag::none, info, "<domain_search>, write_to_cache, ip:{}", domain_);
}

void domain_search_impl::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  next_ = 0;
  // Zero lets the next start_conn pass the one-second limit.
  last_fetch_ms_ = 0;
  stale_ = true;
}

// The list itself stays, so get_one still returns addresses. Clearing fetch_ also makes a late
// answer fail the check in on_fetch.
void domain_search_impl::forbid_refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_permitted_ = false;
  if (fetch_) {
    fetch_->stop();
    fetch_.reset();
  }
}

std::vector<domain_search_impl::endpoint> domain_search_impl::addresses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

bool domain_search_impl::stale() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stale_;
}

bool domain_search_impl::fetch_in_flight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(fetch_);
}

domain_search &domain_search::instance() {
  // Entries hold fetches on the pool's contexts: the pool is made first so that it goes last.
  (void)net_pool::instance();
  static domain_search search;
  return search;
}

// Adding a known domain returns the existing entry with its list intact.
std::shared_ptr<domain_search_impl> domain_search::add(const std::string &domain) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto &e = entries_[domain];
  if (!e)
    e = std::make_shared<domain_search_impl>(domain);
  return e;
}

std::shared_ptr<domain_search_impl> domain_search::find(const std::string &domain) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(domain);
  return it == entries_.end() ? nullptr : it->second;
}

// The entry is used after the registry's mutex is released; the shared_ptr keeps it alive even if
// clear runs meanwhile.
domain_search_impl::endpoint domain_search::get_one(const std::string &domain) {
  auto e = find(domain);
  return e ? e->get_one() : domain_search_impl::endpoint(boost::asio::ip::address_v4::any(), 0);
}

// False for a domain that was not added before: this call creates no entry.
bool domain_search::update_from_json(const std::string &domain, const std::string &bytes, bool from_file) {
  auto e = find(domain);
  return e && e->init_cache(bytes, true, from_file);
}

void domain_search::read_from_cache_file() {
  const std::string dir = global_config::instance().cache_directory();
  for (const std::string &name : cache_files::list(dir)) {
    auto bytes = cache_files::read_below(dir + "/" + name, 4096);
    // The directory also holds other files, such as the record of complex_stun; a file that does
    // not mention ip_list is passed over.
    if (!bytes || bytes->find("ip_list") == std::string::npos)
      continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
      continue;
    const std::string domain = hl::base64url_decode(name.substr(0, dot));
    // The locator is later fetched from: its host must be a valid name or IP literal.
    std::string host, target;
    split_locator(domain, host, target);
    if (!hl::is_host_or_host_port(host) || target.find("..") != std::string::npos)
      continue;
    auto entry = add(domain);
    if (entry->init_cache(*bytes, true, true))
      P2P_LOG(tag::none, info, "<domain_search>, read_from_cache, ip:{}", domain);
    else
      entry->reset();
  }
}

// Entries stay registered. One that is added afterwards starts with refreshes permitted.
void domain_search::stop_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[name, e] : entries_) e->forbid_refresh();
}

// Drops only the registry's references; an entry lives on while a caller or a running callback
// holds it.
void domain_search::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace wz_p2p_v1
