// The devsim arguments of the bed `make run` starts (scripts/run-tool-devices.txt, given to the
// test as JT_RUN_TOOL_DEVICES), and what they say.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace runbed {

// The arguments of the run script's device list, comments dropped.
inline std::vector<std::string> arguments()
{
    std::ifstream in(JT_RUN_TOOL_DEVICES);
    std::vector<std::string> args;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string w;
        while (words >> w)
            args.push_back(w);
    }
    return args;
}

// The value of `option` (the argument after it); empty when absent.
inline std::string valueOf(const std::vector<std::string>& args, const std::string& option)
{
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option)
            return args[i + 1];
    return {};
}

// Setting `key` of a `--set key=value` argument; empty when absent.
inline std::string settingOf(const std::vector<std::string>& args, const std::string& key)
{
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--set" && args[i + 1].compare(0, key.size() + 1, key + "=") == 0)
            return args[i + 1].substr(key.size() + 1);
    return {};
}

}  // namespace runbed
