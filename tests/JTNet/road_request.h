// One request of an HTTP client on a road a caller takes: waited (async_post, then a wait on its
// handle), post (the blocking call) or released (async_post, the handle dropped at once), and what
// its callback heard.
#pragma once

#include "jt_http_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace httptest {

enum class Road { waited, post, released };

struct Heard {
    std::atomic<int> calls{0};
    std::atomic<int> late{0};   // calls that began after stop had returned
    std::atomic<int> first{1};  // the value of the last first code; 1 is none
    std::atomic<bool> stop_returned{false};
    std::string body;
    std::chrono::steady_clock::time_point at;  // of the last call
};

// Issues info on client by road; the thread of the caller that waits (waited, post), none for
// released. heard must outlive the callback.
template <class Client>
std::thread request_on(Road road, Client& client, wz::client_info info, Heard& heard)
{
    auto on_result = [&heard](boost::system::error_code first, boost::system::error_code,
                              const typename Client::response_type& res) {
        if (heard.stop_returned)
            ++heard.late;
        heard.first = first.value();
        heard.body = res.body();
        heard.at = std::chrono::steady_clock::now();
        ++heard.calls;
    };
    if (road == Road::released) {
        client.async_post(std::move(info), on_result);
        return std::thread();
    }
    return std::thread([road, &client, info = std::move(info), on_result]() mutable {
        if (road == Road::post) {
            client.post(std::move(info), on_result);
        } else {
            auto h = client.async_post(std::move(info), on_result);
            h.wait();
        }
    });
}

}  // namespace httptest
