// The private protocol's reboot (command 303) as the device answers it. The command goes as a
// request that waits for the device's answer, so the answer's code is read: accepted only when
// the device answered it with success; a refusal (no permission or another code) and a command
// nobody answered within the wait are failures, the latter with an outcome of its own.
//
// Used by the reboot page (operation 21/22) and by the configuration dialog's reboot page.
#pragma once

#include "DeviceRoads.h"

#include <chrono>

class RebootCommand {
public:
    enum class Outcome { Accepted, Refused, NoAnswer };

    // Sends the command on `connection` and waits for the answer (blocking: the worker pool only).
    static Outcome send(const DeviceRoads& roads, void* connection);

    // How long the device has to answer (tests shorten it).
    static std::chrono::milliseconds answerWait();
    static void setAnswerWait(std::chrono::milliseconds wait);
};
