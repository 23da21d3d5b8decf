#pragma once
// The IoT router address lists per locator address ("domain"): handed out round-robin, refreshed
// in the background over HTTPS, and kept in cache files so that a restart connects at once.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wz_p2p_v1 {

class session_https;

// The host and the request target of a locator address "host/path" (no '/': all host).
void split_locator(const std::string &domain, std::string &host, std::string &target);

class domain_search_impl : public std::enable_shared_from_this<domain_search_impl> {
 public:
  using endpoint = boost::asio::ip::tcp::endpoint;
  explicit domain_search_impl(const std::string &domain);

  // The next endpoint (port 0 when none); handing out the last one, or one of a stale list,
  // starts a refresh when none is in flight.
  endpoint get_one();
  // A list document: "ip_list" of IP literals (other entries are skipped) and a non-zero "port".
  // True when it held an address; the same addresses in another order change nothing. From a
  // fetch the document is also written to the cache file; from a file the list is stale.
  bool init_cache(const std::string &bytes, bool lock, bool from_file);
  // Position 0, last fetch time 0, stale (a cache file whose content did not load).
  void reset();
  // Uninit: no more refreshes; the one in flight is stopped.
  void forbid_refresh();

  const std::string &domain() const { return domain_; }
  const std::string &short_name() const { return short_name_; }
  std::vector<endpoint> addresses();
  bool stale();
  bool fetch_in_flight();

 private:
  void start_conn(bool stop_old);  // with mutex_ held
  void on_fetch(session_https *s, int code, const std::string &text);
  void write_to_cache_file(const std::string &bytes);

  bool refresh_permitted_ = true;
  std::string domain_;
  std::string short_name_;
  std::mutex mutex_;
  std::vector<endpoint> list_;
  size_t next_ = 0;
  std::shared_ptr<session_https> fetch_;
  int64_t last_fetch_ms_ = 0;
  bool stale_ = false;
};

class domain_search {
 public:
  static domain_search &instance();

  std::shared_ptr<domain_search_impl> add(const std::string &domain);
  std::shared_ptr<domain_search_impl> find(const std::string &domain);
  domain_search_impl::endpoint get_one(const std::string &domain);
  bool update_from_json(const std::string &domain, const std::string &bytes, bool from_file);
  // Library start: every usable cache file becomes a stale list of its domain.
  void read_from_cache_file();
  void stop_all();
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<domain_search_impl>> entries_;
};

}  // namespace wz_p2p_v1
