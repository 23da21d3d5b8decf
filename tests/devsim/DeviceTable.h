// The devices devsim plays, shared by every protocol. One lock, held only inside the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Device.h"

namespace devsim {

struct Options;

class DeviceTable {
 public:
  DeviceTable() = default;
  explicit DeviceTable(std::vector<Device> devices) : devices_(std::move(devices)) {}

  // Builds N devices from the options: consecutive addresses from the base address and MACs
  // from the base MAC, serials, names and the rest derived from the index.
  static DeviceTable fromOptions(const Options& opts);

  size_t size() const {
    std::lock_guard<std::mutex> lk(m_);
    return devices_.size();
  }
  // A copy of one device (empty when out of range).
  std::optional<Device> get(size_t index) const;
  std::vector<Device> snapshot() const;
  // Runs f(Device&) under the table lock; f must be short and must not call back into the table.
  template <typename F>
  bool update(size_t index, F&& f) {
    std::lock_guard<std::mutex> lk(m_);
    if (index >= devices_.size()) return false;
    f(devices_[index]);
    ++generation_;
    return true;
  }
  // Counts the updates: a protocol that follows the table looks again only when it moved.
  uint64_t generation() const {
    std::lock_guard<std::mutex> lk(m_);
    return generation_;
  }
  std::optional<size_t> findByIp(uint32_t hostOrder) const;
  std::optional<size_t> findBySerial(const std::string& serial) const;

 private:
  mutable std::mutex m_;
  std::vector<Device> devices_;
  uint64_t generation_ = 0;
};

}  // namespace devsim
