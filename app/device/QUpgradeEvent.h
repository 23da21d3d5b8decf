// Upgrade and batch-upgrade results posted to a device record (types 1001, 1023, 1024, 1025).
#pragma once

#include "DeviceEventTypes.h"

#include <cstdint>

// Carries a result code with a value and a channel to an event's receiver. The sender chooses the
// event type; an omitted value is 0, an omitted channel -1.
class QUpgradeEvent : public QEvent {
public:
    QUpgradeEvent(int type, int32_t code, int32_t value = 0, int32_t channel = -1)
        : QEvent(static_cast<QEvent::Type>(type)), code_(code), value_(value), channel_(channel)
    {
    }
    int32_t code() const { return code_; }
    int32_t value() const { return value_; }
    int32_t channel() const { return channel_; }

private:
    int32_t code_;
    int32_t value_;
    int32_t channel_;
};
