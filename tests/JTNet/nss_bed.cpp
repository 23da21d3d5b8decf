/*
 * Ties a test's folder to the code running in its child: module_env passes the folder's file paths
 * as environment variables, and the child's functions read them back to parse the log and write
 * the release file. hold_lines names that same release file, so release_held frees the names it
 * listed.
 */
#include "nss_bed.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nssbed {

namespace {

constexpr const char* kHostsVariable = "JT_NSS_HOSTS";
constexpr const char* kLogVariable = "JT_NSS_LOG";
constexpr const char* kReleaseVariable = "JT_NSS_RELEASE";

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<std::string> module_env(const std::string& dir, bool mdns)
{
    std::string path = JT_NSS_MODULE_DIR;
    if (mdns)
        path += std::string(":") + JT_NSS_MDNS_MODULE_DIR;
    return {"LD_LIBRARY_PATH=" + path, std::string(kHostsVariable) + "=" + dir + "/hosts",
            std::string(kLogVariable) + "=" + dir + "/log", std::string(kReleaseVariable) + "=" + dir + "/release"};
}

std::string hold_lines(const std::string& dir, const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += "hold " + name + " " + dir + "/release\n";
    return text;
}

// Matches by prefix, so "held cam-1" also counts a line for cam-10; a missing log reads as empty
// and gives 0.
int logged(const std::string& what)
{
    std::istringstream in(read_text(env(kLogVariable)));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind(what, 0) == 0 ? 1 : 0;
    return n;
}

std::set<std::string> held_names()
{
    std::istringstream in(read_text(env(kLogVariable)));
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("held ", 0) == 0)
            names.insert(line.substr(5));
    return names;
}

// The temporary stream closes at the end of the statement, so the text is flushed before the
// function returns.
void release_held() { std::ofstream(env(kReleaseVariable)) << "go\n"; }

}  // namespace nssbed
