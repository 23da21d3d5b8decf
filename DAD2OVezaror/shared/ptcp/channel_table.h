// wz_ptcp::channel_table: the channels of one multiplexer by conversation id, with the ids the
// peer opened that the user has not yet used (read, written or closed), for both protocol
// versions' multiplexers. Used on the multiplexer's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "shared/ptcp/channel_limits.h"
#include "shared/ptcp/random_conv.h"
#include "shared/ptcp/ptcp_state.h"

namespace wz_ptcp {

template <class Channel>
class channel_table {
 public:
  using channel_ptr = std::shared_ptr<Channel>;
  using map_type = std::map<uint32_t, channel_ptr>;

  channel_ptr find(uint32_t conv) const {
    auto it = channels_.find(conv);
    return it == channels_.end() ? nullptr : it->second;
  }
  bool contains(uint32_t conv) const { return channels_.count(conv) != 0; }
  size_t size() const { return channels_.size(); }
  bool empty() const { return channels_.empty(); }
  bool full() const { return channels_.size() >= kMaxChannels; }
  // A further passive open fits the channel cap and the cap of unused passive channels.
  bool passive_room() const { return !full() && unclaimed_.size() < kMaxUnclaimedPassive; }
  size_t unclaimed() const { return unclaimed_.size(); }

  // A random id not in use (0 only when `zero_ok`).
  uint32_t draw_free_id(bool zero_ok) const {
    uint32_t conv = 0;
    do {
      conv = helper::random_conv::instance().next();
    } while ((conv == 0 && !zero_ok) || contains(conv));
    return conv;
  }

  void add(uint32_t conv, channel_ptr ch, bool passive) {
    channels_[conv] = std::move(ch);
    if (passive) unclaimed_.insert(conv);
  }
  // The channel the user addresses, which makes a passive channel the user's own.
  channel_ptr use(uint32_t conv) {
    channel_ptr ch = find(conv);
    if (ch) unclaimed_.erase(conv);
    return ch;
  }
  // True when conv was listed.
  bool remove(uint32_t conv) {
    unclaimed_.erase(conv);
    return channels_.erase(conv) != 0;
  }
  // A copy to walk while channels close (and leave the table) under the walk.
  map_type snapshot() const { return channels_; }
  map_type take_all() {
    map_type all = std::move(channels_);
    channels_.clear();
    unclaimed_.clear();
    return all;
  }
  const map_type& all() const { return channels_; }

 private:
  map_type channels_;
  std::set<uint32_t> unclaimed_;
};

// What a channel in state `s` takes from its user.
inline bool takes_writes(ptcp_state s) {
  return s == ptcp_state::OPENED || s == ptcp_state::WRITEABLE || s == ptcp_state::READWRITE;
}
inline bool has_reads(ptcp_state s) {
  return s == ptcp_state::READABLE || s == ptcp_state::READWRITING || s == ptcp_state::READWRITE;
}
// The state once a readable channel is drained: its write side as it was.
inline ptcp_state after_drain(ptcp_state s) {
  return s == ptcp_state::READWRITE     ? ptcp_state::WRITEABLE
         : s == ptcp_state::READWRITING ? ptcp_state::WRITING
                                        : ptcp_state::OPENED;
}

}  // namespace wz_ptcp
