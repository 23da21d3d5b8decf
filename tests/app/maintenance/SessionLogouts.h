// The web-API logouts one devsim device received, read against the session a login opened there.
// The JSON device API logs its session out itself when its connection is idle, and the tool then
// sends its own logout: the device takes the first and finds the session gone at the second. Every
// logout must name the session (its cookie); exactly one must find it live.
#pragma once

#include "protocols/WebApiDevice.h"

#include <QString>

#include <string>
#include <vector>

namespace jttest {

struct SessionLogouts {
    std::vector<devsim::WebApiRequest> all;     // every "/API/Web/Logout", in arrival order
    std::vector<devsim::WebApiRequest> ending;  // those that found a live session
    int namingOthers = 0;                       // logouts whose cookie is not the session's
    // The latest any other request of the device arrived (its clock's epoch when none did).
    std::chrono::steady_clock::time_point lastOther{};
    std::string lastOtherTarget;
};

// A header of a request as it arrived, by its name in any case.
inline std::string headerOf(const devsim::WebApiRequest& q, const std::string& name)
{
    for (const auto& [key, value] : q.headers)
        if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

inline SessionLogouts logoutsOf(const devsim::WebApiDevice& device, const std::string& cookie)
{
    SessionLogouts out;
    for (const devsim::WebApiRequest& q : device.requests()) {
        if (q.target != "/API/Web/Logout") {
            if (q.at >= out.lastOther) {
                out.lastOther = q.at;
                out.lastOtherTarget = q.target;
            }
            continue;
        }
        out.all.push_back(q);
        if (headerOf(q, "cookie") != cookie)
            ++out.namingOthers;
        if (q.session_valid)
            out.ending.push_back(q);
    }
    return out;
}

}  // namespace jttest
