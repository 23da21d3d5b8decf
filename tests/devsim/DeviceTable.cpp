/*
 * Builds the simulated devices from the parsed options and answers lookups on them. Addresses,
 * MACs, serials and names are base values plus the index, so the same options give the same table.
 * The lookups return copies made under m_, so callers hold no reference into devices_.
 */
#include "DeviceTable.h"

#include <cstdio>

#include "Options.h"

namespace devsim {

DeviceTable DeviceTable::fromOptions(const Options& o) {
  std::vector<Device> v;
  v.reserve(o.deviceCount);
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case; prefix 16 gives
  // 0xffff0000.
  const uint32_t mask = o.prefix == 0 ? 0 : ~uint32_t{0} << (32 - o.prefix);
  for (uint32_t i = 0; i < o.deviceCount; ++i) {
    Device d;
    d.index = i;
    d.ipv4 = o.baseIp + i;
    d.mac = o.baseMac;
    uint64_t m = 0;
    // The MAC is counted up as one 48-bit number so that carries cross bytes: 02:4a:54:00:00:01
    // plus 255 ends in 01:00.
    for (uint8_t b : o.baseMac) m = (m << 8) | b;
    m += i;
    for (int k = 5; k >= 0; --k, m >>= 8) d.mac[static_cast<size_t>(k)] = static_cast<uint8_t>(m);
    char buf[32];
    std::snprintf(buf, sizeof buf, "JT%010u", o.serialBase + i);
    d.serial = buf;
    std::snprintf(buf, sizeof buf, "%s-%04u", o.namePrefix.c_str(), i + 1);
    d.name = buf;
    d.model = o.model;
    d.software = o.software;
    d.manufacturer = o.manufacturer;
    d.activated = o.activated.contains(i);
    d.password = d.activated ? o.password : std::string();
    d.net.ip = ipv4Text(d.ipv4);
    d.net.mask = ipv4Text(mask);
    d.net.gateway = ipv4Text((o.baseIp & mask) | 0xfe);
    d.net.dns1 = "8.8.8.8";
    d.net.dns2 = "8.8.4.4";
    d.net.ip6 = o.ip6;
    d.channels = o.channels;
    d.webPort = static_cast<uint16_t>(o.settingInt("device.web_port", 80));
    d.category = o.channels > 1 ? 1 : 0;
    v.push_back(std::move(d));
  }
  return DeviceTable(std::move(v));
}

std::optional<Device> DeviceTable::get(size_t index) const {
  std::lock_guard<std::mutex> lk(m_);
  if (index >= devices_.size()) return std::nullopt;
  return devices_[index];
}

std::vector<Device> DeviceTable::snapshot() const {
  std::lock_guard<std::mutex> lk(m_);
  return devices_;
}

std::optional<size_t> DeviceTable::findByIp(uint32_t hostOrder) const {
  std::lock_guard<std::mutex> lk(m_);
  // Compares ipv4, not net.ip, so changing only the text does not change what is found.
  for (const auto& d : devices_)
    if (d.ipv4 == hostOrder) return d.index;
  return std::nullopt;
}

std::optional<size_t> DeviceTable::findBySerial(const std::string& serial) const {
  std::lock_guard<std::mutex> lk(m_);
  for (const auto& d : devices_)
    if (d.serial == serial) return d.index;
  return std::nullopt;
}

}  // namespace devsim
