// Stands in for _NSGetExecutablePath: the running executable's full path via /proc/self/exe.
#pragma once

#include <optional>
#include <string>

namespace jt_platform {

std::optional<std::string> executable_path();

}  // namespace jt_platform
