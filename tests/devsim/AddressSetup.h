// Puts the device addresses on the device-side interface (one `ip -batch` run for all of them,
// so 1000 devices take milliseconds) and takes them off again.
#pragma once

#include <string>
#include <vector>

#include "DeviceTable.h"

namespace devsim {

class AddressSetup {
 public:
  AddressSetup(std::string iface, uint32_t prefix) : iface_(std::move(iface)), prefix_(prefix) {}
  ~AddressSetup() { remove(); }
  AddressSetup(const AddressSetup&) = delete;
  AddressSetup& operator=(const AddressSetup&) = delete;

  bool add(const DeviceTable& devices, std::string* error);
  void remove();

  // First non-loopback interface that is up, or empty.
  static std::string defaultInterface();
  // Link-local IPv6 text of an interface, or empty.
  static std::string linkLocal6(const std::string& iface);

 private:
  bool runBatch(const std::string& verb, std::string* error);

  std::string iface_;
  uint32_t prefix_;
  std::vector<std::string> added_;
};

}  // namespace devsim
