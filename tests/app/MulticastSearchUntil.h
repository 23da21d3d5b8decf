// The multicast engine's search, on the calling thread's network, repeated until it finds the
// devices a test needs (see RepeatedSearch.h).
#pragma once

#include "Collector.h"
#include "RepeatedSearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace jttest {

using MulticastAnswers = std::vector<Json::Value>;

// Searches until `found` holds for the answers of one search; the answers of the last search
// (a failure of the test when no search ended or none found it in time).
inline MulticastAnswers multicastSearchUntil(const std::function<bool(const MulticastAnswers&)>& found,
                                             const char* request = R"({"delay":50,"timeout":800})")
{
    MulticastAnswers answers;
    const bool ok = searchUntil(
        [&] {
            auto once = searchOnce(request, std::chrono::seconds(15));
            answers = once.value_or(MulticastAnswers{});
            return once.has_value();
        },
        [&] { return found(answers); });
    EXPECT_TRUE(ok) << "the last search found " << answers.size() << " devices";
    return answers;
}

// Searches until one search finds `devices` devices.
inline MulticastAnswers multicastSearchFor(size_t devices, const char* request = R"({"delay":50,"timeout":800})")
{
    return multicastSearchUntil([devices](const MulticastAnswers& a) { return a.size() == devices; }, request);
}

}  // namespace jttest
