// Connection result posted to a device record (type 1000).
#pragma once

#include "DeviceEventTypes.h"

#include <cstdint>

class QConnectEvent : public QEvent {
public:
    // A result not tied to one login (the tool's own steps) counts for whatever session is current.
    static constexpr uint64_t kAnySession = 0;

    explicit QConnectEvent(int code, uint64_t session = kAnySession)
        : QEvent(static_cast<QEvent::Type>(DeviceEventType::Connect)), code_(code), session_(session)
    {
    }
    int code() const { return code_; }
    // The login this result belongs to (DeviceInfo::currentSession() when it was posted).
    uint64_t session() const { return session_; }

private:
    int code_;
    uint64_t session_;
};
