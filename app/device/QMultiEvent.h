// Multicast activation and update results posted to a device record (types 1022, 1023, 1027).
#pragma once

#include "DeviceEventTypes.h"

class QMultiEvent : public QEvent {
public:
    QMultiEvent(int type, int code) : QEvent(static_cast<QEvent::Type>(type)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};
