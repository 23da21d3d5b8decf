/*
 * Keeps the name-to-factory map through which protocols are found at run time. DEVSIM_PROTOCOL
 * calls add() while static objects are being initialised, and main() later calls names() and
 * create().
 */
#include "Protocol.h"

#include <map>

namespace devsim {
namespace {

struct Entry {
  std::string about;
  ProtocolRegistry::Factory factory;
};

// Function-local so registration from other translation units' static initialisers is safe.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}

}  // namespace

bool ProtocolRegistry::add(const std::string& name, const std::string& about, Factory f) {
  // emplace keeps the first entry for a name, so a second registration changes nothing and returns
  // false.
  return table().emplace(name, Entry{about, std::move(f)}).second;
}

std::unique_ptr<Protocol> ProtocolRegistry::create(const std::string& name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second.factory();
}

bool ProtocolRegistry::known(const std::string& name) { return table().count(name) != 0; }

std::vector<std::string> ProtocolRegistry::names() {
  std::vector<std::string> v;
  // The map yields names in sorted order, which is therefore main()'s default start order.
  for (const auto& e : table()) v.push_back(e.first);
  return v;
}

std::string ProtocolRegistry::about(const std::string& name) {
  auto it = table().find(name);
  return it == table().end() ? std::string() : it->second.about;
}

}  // namespace devsim
