// Version tags whose singletons are created at start-up, and the module registrations.
#pragma once

#include "hl/module_versions_manager.h"
#include "hl/singleton.h"

namespace hl {
namespace version_check {
struct rapidjson_110_1 {};
struct rapidjson_001 {};
struct wz_buffer_2 {};
}  // namespace version_check

struct rapidjson_register_version {
  rapidjson_register_version() { module_versions_manager::register_module("rapidjson", "1.1.0"); }
};
struct rapidxml_register_version {
  rapidxml_register_version() { module_versions_manager::register_module("rapidxml", "001"); }
};

// Names every tag once, so including units create them during static initialisation.
inline void touch_version_tags() {
  singleton<version_check::rapidjson_110_1>::instance();
  singleton<rapidjson_register_version>::instance();
  singleton<version_check::wz_buffer_2>::instance();
  singleton<version_check::rapidjson_001>::instance();
  singleton<rapidxml_register_version>::instance();
}

}  // namespace hl
