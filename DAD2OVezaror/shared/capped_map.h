#pragma once
// A map that holds at most a fixed number of entries, for the tables that a server or a peer
// fills: past the cap the entry set longest ago goes. No lock of its own.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace wz_p2p_v1 {

// Device ids one account can hold, with room to spare; a table of device ids keeps no more.
inline constexpr size_t kDeviceIdTableCap = 8192;

template <typename K, typename V>
class capped_map {
 public:
  explicit capped_map(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  V *find(const K &k) {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second.first;
  }
  const V *find(const K &k) const {
    auto it = entries_.find(k);
    return it == entries_.end() ? nullptr : &it->second.first;
  }
  bool contains(const K &k) const { return entries_.count(k) != 0; }

  // Sets k to v and makes it the newest entry; the key pushed out past the cap, if any.
  std::optional<K> set(const K &k, V v) {
    auto it = entries_.find(k);
    if (it != entries_.end()) {
      it->second.first = std::move(v);
      order_.splice(order_.end(), order_, it->second.second);
      return std::nullopt;
    }
    std::optional<K> out;
    if (entries_.size() >= cap_) {
      out = std::move(order_.front());
      order_.pop_front();
      entries_.erase(*out);
    }
    order_.push_back(k);
    entries_.emplace(k, std::make_pair(std::move(v), std::prev(order_.end())));
    return out;
  }

  bool erase(const K &k) {
    auto it = entries_.find(k);
    if (it == entries_.end())
      return false;
    order_.erase(it->second.second);
    entries_.erase(it);
    return true;
  }
  void clear() {
    entries_.clear();
    order_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t cap() const { return cap_; }

  // Visits (key, value) in key order.
  template <typename F>
  void for_each(F f) const {
    for (const auto &[k, e] : entries_) f(k, e.first);
  }

 private:
  using order = std::list<K>;
  size_t cap_;
  std::map<K, std::pair<V, typename order::iterator>> entries_;
  order order_;
};

}  // namespace wz_p2p_v1
