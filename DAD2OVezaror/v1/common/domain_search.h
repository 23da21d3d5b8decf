#pragma once
// The IoT router address lists per domain, with their cache files. The HTTPS queries that refresh
// them belong to the router link; this holds the entries, their cache content and the loader.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace wz_p2p_v1 {

class domain_search_impl {
 public:
  explicit domain_search_impl(const std::string &domain);

  // Cache content (from_cache true): "ip_list" of IP literals and a non-zero 16-bit "port";
  // shuffled, position 0, wanting a refresh. From a query (from_cache false) the content is
  // also written to the cache file. Returns whether it loaded.
  bool load(const char *bytes, size_t len, bool from_cache);
  void write_to_cache_file(const std::string &text);
  // Position 0, last query time 0, refresh wanted.
  void reset();

  const std::string &domain() const { return domain_; }
  const std::string &short_name() const { return short_name_; }
  std::vector<boost::asio::ip::tcp::endpoint> addresses();
  bool refresh_wanted();
  void forbid_refresh();

 private:
  bool refresh_permitted_ = true;
  std::string domain_;
  std::string short_name_;
  std::mutex mutex_;
  std::vector<boost::asio::ip::tcp::endpoint> list_;
  size_t position_ = 0;
  uint64_t last_query_ms_ = 0;
  bool refresh_wanted_ = false;
};

class domain_search {
 public:
  static domain_search &instance();

  std::shared_ptr<domain_search_impl> find_or_create(const std::string &domain);
  std::shared_ptr<domain_search_impl> find(const std::string &domain);
  void read_from_cache_file();
  // Uninit: every entry loses its refresh permission.
  void stop_all();
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<domain_search_impl>> entries_;
};

}  // namespace wz_p2p_v1
