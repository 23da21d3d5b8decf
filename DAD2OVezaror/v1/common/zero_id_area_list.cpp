/*
 * Keeps two tables: the region list of each router key, with the time and lifetime that decide
 * when it is stale, and the channel keys learned for device ids whose third character is '9'. A
 * list enters through set_regions, either from a fetch or from read_from_cache_file, which replays
 * the files that earlier fetches wrote. get_regions answers from memory and falls back to a fixed
 * default. Each table has its own mutex, and results are handed out as copies, so callers hold no
 * reference into a table.
 */
#include "v1/common/zero_id_area_list.h"

#include <chrono>

#include "hl/base64.h"
#include "hl/host_name.h"
#include "v1/common/cache_files.h"
#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "shared/log.h"

namespace wz_p2p_v1 {

namespace {
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tests ASCII ranges directly, so the current locale plays no part: "z" and "7" pass, while "Z",
// "zz" and "" do not.
bool valid_region(const std::string &r) {
  return r.size() == 1 && ((r[0] >= 'a' && r[0] <= 'z') || (r[0] >= '0' && r[0] <= '9'));
}
}  // namespace

zero_id_area_list &zero_id_area_list::instance() {
  static zero_id_area_list list;
  return list;
}

void zero_id_area_list::set_regions(const std::string &key, const char *json, size_t len, bool from_cache) {
  if (json == nullptr)
    return;
  auto root = json::parse(std::string_view(json, len));
  if (!root || !json::has(*root, "refresh_time") || !json::has(*root, "regions"))
    return;
  const uint32_t refresh = json::get_uint(*root, "refresh_time");
  // A list that carries no time of its own counts as new from this moment.
  const int64_t time =
      json::has(*root, "zero_id_regions_time") ? json::get_int64(*root, "zero_id_regions_time") : now_seconds();
  std::vector<std::string> regions;
  const Json::Value &arr = (*root)["regions"];
  if (arr.isArray()) {
    for (const auto &r : arr) {
      // One bad entry refuses the whole list before anything is stored or written, so an earlier
      // list for the key stays in force.
      if (!r.isString() || !valid_region(r.asString())) {
        P2P_LOG(tag::none, warn, "<zero_id_area_list>, invalid_region_list, key:{}", key);
        return;
      }
      regions.push_back(r.asString());
    }
  }
  if (refresh != 0 && !regions.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(key);
    // A cached list never replaces one already held; a fetched one does.
    if (it == lists_.end())
      lists_.emplace(key, record{time, refresh, regions});
    else if (!from_cache)
      it->second = record{time, refresh, regions};
  }
  // The time is put into the saved text, so after a restart the list keeps its real age instead of
  // starting afresh. The mutex is already released here, and readers do not wait for the disk.
  if (!from_cache) {
    (*root)["zero_id_regions_time"] = Json::Int64(time);
    write_to_cache_file(key, json::write_styled(*root));
  }
}

void zero_id_area_list::write_to_cache_file(const std::string &key, const std::string &text) {
  const std::string dir = global_config::instance().cache_directory();
  if (dir.empty() || key.empty() || text.empty())
    return;
  // The base64url alphabet has no '/', '.' or ':', so a key such as "host:port" becomes one plain
  // file name, and the first dot after it ends the key.
  cache_files::replace(dir + "/0+0" + hl::base64url_encode(key) + ".txt", text);
}

void zero_id_area_list::read_from_cache_file() {
  const std::string dir = global_config::instance().cache_directory();
  for (const std::string &name : cache_files::list(dir)) {
    if (name.size() <= 4 || name.compare(0, 3, "0+0") != 0)
      continue;
    const std::string rest = name.substr(3);
    const size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0)
      continue;
    auto bytes = cache_files::read_below(dir + "/" + name, 4096);
    if (!bytes || bytes->find("regions") == std::string::npos)
      continue;
    const std::string key = hl::base64url_decode(rest.substr(0, dot));
    // The key names an IoT router: only a host name or an IP literal (with a port) is taken.
    if (!hl::is_host_or_host_port(key))
      continue;
    // Passing true keeps a list that is already in memory and avoids writing the file back while
    // it is being read.
    set_regions(key, bytes->data(), bytes->size(), true);
  }
}

std::vector<std::string> zero_id_area_list::get_regions(const std::string &key, bool &needs_refresh) {
  needs_refresh = false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end() || it->second.regions.empty()) {
    needs_refresh = true;
    return {"z", "m", "a", "x"};
  }
  const int64_t now = now_seconds();
  const uint32_t limit = it->second.refresh_time * 3600u;  // taken in 32 bits, as peers do
  // With a refresh_time of 24 the limit is 86400 seconds. The product wraps at 32 bits: 1193047
  // hours gives 1904 seconds. A time ahead of the local clock never asks for a refresh.
  if (it->second.zero_id_regions_time < now && now - it->second.zero_id_regions_time > int64_t{limit})
    needs_refresh = true;
  return it->second.regions;
}

bool zero_id_area_list::find(const std::string &key, record &out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end())
    return false;
  out = it->second;
  return true;
}

void zero_id_area_list::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lists_.clear();
}

// An ordinary id is its own source: "abcdef" gives "abc". With '9' in third place the prefix is
// not enough, and the learned key is returned, or an empty string if there is none.
std::string zero_id_regions::get_sub_three(const std::string &did) {
  if (did.size() < 3)
    return {};
  if (did[2] != '9')
    return did.substr(0, 3);
  std::lock_guard<std::mutex> lock(mutex_);
  if (const std::string *key = keys_.find(did)) {
    P2P_LOG(tag::none, info, "[{}], zero_id, did:{}, get_{}", static_cast<const void *>(this), did, *key);
    return *key;
  }
  P2P_LOG(tag::none, err, "[{}], zero_id, did:{}, get_sub_three_empty", static_cast<const void *>(this), did);
  return {};
}

void zero_id_regions::set_sub_three(const std::string &did, const std::string &key) {
  if (did.size() < 3 || did[2] != '9')
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string *old = keys_.find(did);
  if (old == nullptr) {
    P2P_LOG(tag::none, info, "[{}], zero_id, did:{}, set_{}", static_cast<const void *>(this), did, key);
    (void)keys_.set(did, key);
  } else if (*old != key) {
    // Logged before the set, because old points into the table and its text may change there.
    P2P_LOG(tag::none, info, "[{}], zero_id, did:{}, set_change_from_{}to_{}", static_cast<const void *>(this),
            did, *old, key);
    (void)keys_.set(did, key);
  }
}

void zero_id_regions::get_regions_list_and_current_region(const std::string &domain, const std::string &did,
                                                          std::string &list_text, std::string &current) {
  bool refresh = false;
  const auto regions = zero_id_area_list::instance().get_regions(domain, refresh);
  // The two lookups lock one after the other, never nested, so no lock order has to be kept
  // between the tables.
  const std::string key = get_sub_three(did);
  if (regions.empty() || key.size() <= 2)
    return;
  std::string text = "[";
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i)
      text += ", ";
    text += regions[i];
  }
  list_text = text + "]";
  // The key's third character is the region: a key "abm" reports "m".
  current = key.substr(2, 1);
}

}  // namespace wz_p2p_v1
