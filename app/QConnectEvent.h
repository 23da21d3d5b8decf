// Connection result posted to a device record (type 1000).
#pragma once

#include "DeviceEventTypes.h"

class QConnectEvent : public QEvent {
public:
    explicit QConnectEvent(int code)
        : QEvent(static_cast<QEvent::Type>(DeviceEventType::Connect)), code_(code)
    {
    }
    int code() const { return code_; }

private:
    int code_;
};
