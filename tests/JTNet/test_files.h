// Small file helpers of the SDK tests.
#pragma once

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

}  // namespace jtnet_test
