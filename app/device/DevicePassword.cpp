/*
 * Turns a password into UTF-8 bytes, cut at the first NUL for a login, or refused as a whole for a
 * new password with an unsuitable character.
 */
#include "DevicePassword.h"

#include <algorithm>

std::string DevicePassword::loginBytes(const QString& password)
{
    const QByteArray bytes = password.toUtf8();
    return std::string(bytes.constData(), qstrnlen(bytes.constData(), static_cast<uint>(bytes.size())));
}

std::optional<QByteArray> DevicePassword::newBytes(const QString& password)
{
    if (!carries(password))
        return std::nullopt;
    return password.toUtf8();
}

bool DevicePassword::carries(const QString& password)
{
    // An empty password passes, since all_of holds over no characters.
    return std::all_of(password.begin(), password.end(), &DevicePassword::keeps);
}
