// The tests' name service modules in a child's namespace (see silent_resolver.h): the jttest
// source (lookup/nss_jttest.cpp), and the same module in mdns4_minimal's place, found through the
// child's LD_LIBRARY_PATH when a hosts line names them. Both answer from one file of names, hold
// the names it says until the test lets them go, and log what they were asked.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace nssbed {

// The child's environment: the modules' files in folder dir (hosts, log, release); mdns4_minimal
// present or absent.
std::vector<std::string> module_env(const std::string& dir, bool mdns);
// The module's file text for names held until the test lets them go, from dir's release file.
std::string hold_lines(const std::string& dir, const std::vector<std::string>& names);

// In the child: lines of the modules' log that start with what (e.g. "held cam-1.local"); the
// names a lookup waits for; lets every held name go.
int logged(const std::string& what);
std::set<std::string> held_names();
void release_held();

}  // namespace nssbed
