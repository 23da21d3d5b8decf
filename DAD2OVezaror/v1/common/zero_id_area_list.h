#pragma once
// Region lists of zero ids per IoT router address, loaded from and written to the cache, and the
// learned channel keys of zero ids.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/capped_map.h"

namespace wz_p2p_v1 {

class zero_id_area_list {
 public:
  struct record {
    int64_t zero_id_regions_time = 0;  // seconds since 1970
    uint32_t refresh_time = 0;         // hours
    std::vector<std::string> regions;
  };

  static zero_id_area_list &instance();

  // Parses and stores one list; from a fetch (from_cache false) it also writes the cache file.
  // Each region is one character of [a-z0-9]; a list with another entry is refused.
  void set_regions(const std::string &key, const char *json, size_t len, bool from_cache);
  void write_to_cache_file(const std::string &key, const std::string &text);
  void read_from_cache_file();

  // The key's list; the default "z", "m", "a", "x" (and needs_refresh) when there is none.
  std::vector<std::string> get_regions(const std::string &key, bool &needs_refresh);
  bool find(const std::string &key, record &out);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, record> lists_;
};

// The channel keys learned for zero ids (third character '9'): kept by the IoT router manager.
class zero_id_regions {
 public:
  std::string get_sub_three(const std::string &did);
  void set_sub_three(const std::string &did, const std::string &key);

  // The region report of a device session: "[z, m, a, x]" and the key's region character;
  // outputs untouched when the list is empty or the id has no key.
  void get_regions_list_and_current_region(const std::string &domain, const std::string &did,
                                           std::string &list_text, std::string &current);

 private:
  std::mutex mutex_;
  capped_map<std::string, std::string> keys_{kDeviceIdTableCap};
};

}  // namespace wz_p2p_v1
