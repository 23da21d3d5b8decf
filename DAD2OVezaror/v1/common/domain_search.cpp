#include "v1/common/domain_search.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "hl/base64.h"
#include "hl/host_name.h"
#include "v1/common/cache_files.h"
#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "v1/common/log.h"

namespace wz_p2p_v1 {

domain_search_impl::domain_search_impl(const std::string &domain) : domain_(domain) {
  const size_t dot = domain.find('.');
  short_name_ = dot == std::string::npos ? "empty" : domain.substr(0, dot);
}

bool domain_search_impl::load(const char *bytes, size_t len, bool from_cache) {
  if (bytes == nullptr)
    return false;
  auto root = json::parse(std::string_view(bytes, len));
  if (!root || !root->isObject())
    return false;
  const Json::Value &ips = (*root)["ip_list"];
  const uint32_t port = json::get_uint(*root, "port");
  if (!ips.isArray() || port == 0 || port > 0xFFFF)
    return false;
  std::vector<boost::asio::ip::tcp::endpoint> list;
  for (const auto &ip : ips) {
    if (!ip.isString() || !hl::is_ip_literal(ip.asString()))
      continue;  // only IP literals become addresses
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(ip.asString(), ec);
    if (!ec)
      list.emplace_back(addr, static_cast<uint16_t>(port));
  }
  if (list.empty())
    return false;
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1)
    seed = static_cast<uint32_t>(std::random_device{}());
  std::mt19937 gen(seed);
  std::shuffle(list.begin(), list.end(), gen);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
    position_ = 0;
    if (from_cache)
      refresh_wanted_ = true;
  }
  if (!from_cache)
    write_to_cache_file(std::string(bytes, len));
  return true;
}

void domain_search_impl::write_to_cache_file(const std::string &text) {
  const std::string dir = global_config::instance().cache_directory();
  if (dir.empty() || domain_.empty() || text.empty())
    return;
  cache_files::replace(dir + "/" + hl::base64url_encode(domain_) + ".txt", text);
}

void domain_search_impl::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = 0;
  last_query_ms_ = 0;
  refresh_wanted_ = true;
}

std::vector<boost::asio::ip::tcp::endpoint> domain_search_impl::addresses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

bool domain_search_impl::refresh_wanted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refresh_wanted_;
}

void domain_search_impl::forbid_refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_permitted_ = false;
}

domain_search &domain_search::instance() {
  static domain_search search;
  return search;
}

std::shared_ptr<domain_search_impl> domain_search::find_or_create(const std::string &domain) {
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

void domain_search::read_from_cache_file() {
  const std::string dir = global_config::instance().cache_directory();
  for (const std::string &name : cache_files::list(dir)) {
    auto bytes = cache_files::read_below(dir + "/" + name, 4096);
    if (!bytes || bytes->find("ip_list") == std::string::npos)
      continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
      continue;
    const std::string domain = hl::base64url_decode(name.substr(0, dot));
    // The domain is later resolved and connected to: only a valid host name or IP literal.
    if (!hl::is_host_or_host_port(domain))
      continue;
    auto entry = find_or_create(domain);
    if (entry->load(bytes->data(), bytes->size(), true))
      P2P_LOG(tag::none, info, "<domain_search>, read_from_cache, ip:{}", domain);
    else
      entry->reset();
  }
}

void domain_search::stop_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[name, e] : entries_) e->forbid_refresh();
}

void domain_search::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace wz_p2p_v1
