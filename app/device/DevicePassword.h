// The bytes of a device password on every road: the ones the device's login sends. Both logins
// (the private protocol's and the JSON device API's) send the password as UTF-8, as a browser on
// the device's own web page does, so every road that sets a password, proves it (the web API's
// secondary authentication) or carries it (network modify, activation) uses UTF-8 too: a
// password set on one road then logs in on every other.
//
// Devices keep passwords of Latin-1 characters: a new password with any other character, or
// with a NUL, is refused before anything is sent, never turned into "?" or cut.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

class DevicePassword {
public:
    // A password the device took already (the login password): its bytes up to a NUL.
    static std::string loginBytes(const QString& password);
    // A password to be set; nothing when it holds a character the device cannot keep.
    static std::optional<QByteArray> newBytes(const QString& password);
    // Every character of the password can be sent as a new password (pages check this before a
    // run starts, so nothing of a refused one reaches a device).
    static bool carries(const QString& password);
    // The character can be part of a device password.
    static bool keeps(QChar c) { return c.unicode() != 0 && c.unicode() <= 0xFF; }
};
