// The configuration dialog's own login session: logs one device in over the device SDK's private
// protocol or the JSON device API, keeps what the dialog's pages need, turns the transports'
// status reports into connection events (1000) on the GUI thread and forwards them to the login
// bar, and logs out again (over the JSON API also with the web API's logout request).
//
// Every field is read and written on the GUI thread only: a transport callback carries what it
// learned in the event (SessionEvent) and the session stores it when the event arrives. Each
// login has a link of its own, looked up by handle, so a report of an earlier login or of a gone
// session is dropped. Stopping a connection and the logout request run on the worker pool.
#pragma once

#include "DevicePassword.h"
#include "QConnectEvent.h"
#include "WebApiSession.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>

class WZDevice : public QObject {
    Q_OBJECT
public:
    static constexpr int kDevInfoSize = 1232;

    explicit WZDevice(QObject* parent = nullptr);
    ~WZDevice() override;

    // Starts a login; the result arrives as events. Refuses (status 105, reported at once) a
    // password or user name too long for the transports' fields rather than cutting it.
    void Login(const QString& ip, int port, const QString& user, const QString& password);
    // Ends the session; the connection is stopped and the logout request sent on the pool.
    bool Logout();

    // The private protocol is used (else the JSON device API), by edition and protocol setting.
    static bool usePrivateProtocol(int protocol);

    // Where the pages' web requests go: the session's address, port, cookie, token and scheme.
    WebApiTarget webTarget() const;
    // The login password's bytes, as every proof of it takes them.
    std::string passwordBytes() const { return DevicePassword::loginBytes(password); }

    // The long-password capability of the private protocol's login answer (bit 3 of byte 228).
    bool longPasswords() const;
    // The login answer's UI type (byte 234) and page-control bits (byte 416).
    int uiType() const;
    uint32_t pageControl() const;

    QString ip;
    int port = 0;
    QString userName;
    QString password;
    int status = 3;
    std::array<uint8_t, kDevInfoSize> devInfo{};
    int64_t deviceType = 0;
    void* connection = nullptr;
    QObject* loginPage = nullptr;
    void* apiDevice = nullptr;
    QByteArray webCookie;
    QByteArray webToken;
    bool webHttps = false;
    int protocolAtLogin = 0;

    // The transports' callbacks; `user` is the login's link handle.
    static void connectionCallbackFun(uint32_t code, void* user);
    static void httpConnectionCallbackFunc(const char* json, void* user);
    static void httpAlarmCallbackFunc(const char*, const char*, void*) {}

protected:
    void customEvent(QEvent* event) override;

private:
    void openLink();
    void closeLink();
    void post(QEvent* event);

    void* link_ = nullptr;
    uint64_t generation_ = 0;
};

// A transport's report, with what the session stores when it arrives.
class SessionEvent : public QConnectEvent {
public:
    SessionEvent(int code, uint64_t generation) : QConnectEvent(code, generation) {}
    bool privateRoad = false;
    bool hasDevInfo = false;
    std::array<uint8_t, WZDevice::kDevInfoSize> devInfo{};
    bool hasWebInfo = false;
    QByteArray cookie, token;
    bool https = false;
    int port = 0;
    int64_t deviceType = 0;
};
