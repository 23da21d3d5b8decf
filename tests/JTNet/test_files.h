// Small file helpers of the SDK tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace jtnet_test {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a shell command printed on its standard output.
inline std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    return out;
}

}  // namespace jtnet_test
