/*
 * Derives directories by cutting a path at its last "/", and supplies the fixed broadcast address.
 */
#include "sdk_paths.h"

#include "platform/executable_path.h"

std::string get_ios_home_path()
{
    const auto exe = jt_platform::executable_path();
    if (!exe)
        return std::string();
    const size_t slash = exe->rfind('/');
    // The slash is dropped here, so an executable directly under the root, "/app", also gives an
    // empty string.
    return slash == std::string::npos ? std::string() : exe->substr(0, slash);
}

std::string get_ios_boardcast_addr() { return "255.255.255.255"; }

namespace wznet {

std::string log_dir_of_log_path(const std::string& log_path)
{
    const size_t cut = log_path.rfind('/');
    if (cut == std::string::npos)
        return std::string();
    // The slash stays: "/var/log/net.log" gives "/var/log/".
    return log_path.substr(0, cut + 1);
}

}  // namespace wznet
