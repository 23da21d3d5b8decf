/*
 * Keeps one timestamp for the whole process and mirrors it to a small JSON file in the cache
 * directory. Saving sets the value in memory and then replaces the file; reading puts what the
 * file holds in place of the value in memory. One mutex covers both the value and the file access,
 * so a save and a read cannot interleave.
 */
#include "v1/common/complex_stun.h"

#include "v1/common/cache_files.h"
#include "v1/common/global_config.h"
#include "v1/common/json_read.h"

namespace wz_p2p_v1 {

namespace {
constexpr const char *kFile = "/complex_stun_cache_config.txt";
}

complex_stun &complex_stun::instance() {
  static complex_stun record;
  return record;
}

void complex_stun::save() { save_at(std::chrono::system_clock::now()); }

void complex_stun::save_at(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = t;
  Json::Value v(Json::objectValue);
  // Whole seconds only: a time saved at 10.9 s after the epoch is read back as 10 s.
  v["complex_stun_time"] =
      Json::Int64(std::chrono::duration_cast<std::chrono::seconds>(last_.time_since_epoch()).count());
  const std::string text = json::write_styled(v);
  const std::string dir = global_config::instance().cache_directory();
  // With no cache directory set, the time lives in memory only.
  if (!text.empty() && !dir.empty())
    cache_files::replace(dir + kFile, text);
}

void complex_stun::read_from_cache_file() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = {};
  const std::string dir = global_config::instance().cache_directory();
  if (dir.empty())
    return;  // no cache: never a file at the root
  auto bytes = cache_files::read_below(dir + kFile, 1024);
  if (!bytes)
    return;
  auto root = json::parse(*bytes);
  if (!root || !json::has(*root, "complex_stun_time"))
    return;
  last_ = std::chrono::system_clock::time_point(std::chrono::seconds(json::get_int64(*root, "complex_stun_time")));
}

std::chrono::system_clock::time_point complex_stun::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

}  // namespace wz_p2p_v1
