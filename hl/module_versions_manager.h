// Process-wide registry of module versions, filled from static initialisers.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace hl {

class module_versions_manager {
 public:
  struct impl {
    static impl &instance() {
      static impl s_impl;
      return s_impl;
    }
    std::mutex mutex;
    std::map<std::string, std::string> versions;
  };

  // A second registration of a name keeps the first entry and reports the conflict.
  static void register_module(const std::string &name, const std::string &version) {
    impl &r = impl::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.versions.emplace(name, version).second)
      printf("module name %s, version %s, is conflict\n", name.c_str(), version.c_str());
  }

  static std::string version_of(const std::string &name) {
    impl &r = impl::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.versions.find(name);
    return it == r.versions.end() ? std::string() : it->second;
  }
};

}  // namespace hl
