// Small helpers shared by the DeviceInfo*.cpp files; not part of the record's interface.
#pragma once

#include "FixedField.h"

#include <QEvent>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

class DeviceInfo;

// Runs a function on the record's thread (internal event; never posted to anything else).
class DeviceCallEvent : public QEvent {
public:
    static constexpr int kType = 1100;
    explicit DeviceCallEvent(std::function<void(DeviceInfo&)> fn)
        : QEvent(static_cast<QEvent::Type>(kType)), fn_(std::move(fn))
    {
    }
    void run(DeviceInfo& record) const { fn_(record); }

private:
    std::function<void(DeviceInfo&)> fn_;
};

inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void putLe64(uint8_t* p, uint64_t v)
{
    putLe32(p, static_cast<uint32_t>(v));
    putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint32_t getLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Strict dotted-decimal IPv4 as four bytes, first part first (parse rules: parseIPv4).
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const QString& text);

// The multicast activation request of one record (initialise): "delay", "timeout" and "data",
// the device list as a JSON text; the full variant adds the IPC password options.
QByteArray initialActivationRequest(const DeviceInfo& d, bool full, const QByteArray& password);
