#include "RebootCommand.h"

#include <atomic>

namespace {

constexpr uint32_t kRebootCommand = 303;
constexpr auto kDefaultWait = std::chrono::milliseconds(10000);
std::atomic<long long> g_waitMs{kDefaultWait.count()};

}  // namespace

std::chrono::milliseconds RebootCommand::answerWait()
{
    return std::chrono::milliseconds(g_waitMs.load());
}

void RebootCommand::setAnswerWait(std::chrono::milliseconds wait)
{
    g_waitMs = wait.count() > 0 ? wait.count() : kDefaultWait.count();
}

RebootCommand::Outcome RebootCommand::send(const DeviceRoads& roads, void* connection)
{
    if (!connection || !roads.reqControl)
        return Outcome::Refused;
    const auto wait = answerWait();
    JTNetReqControlParam request{};
    request.main_type = kRebootCommand;
    request.timeout_ms = static_cast<uint32_t>(wait.count());
    const auto start = std::chrono::steady_clock::now();
    const int result = roads.reqControl(connection, &request);
    if (sdkAccepted(result))
        return Outcome::Accepted;
    // The SDK answers 0 for a time-out as for a refusal with another code: a call that used up
    // the whole wait had no answer.
    if (result == 0 && std::chrono::steady_clock::now() - start >= wait)
        return Outcome::NoAnswer;
    return Outcome::Refused;
}
