// The stream-key fetch of a worker: one "/API/Web/Get_Private_Key" request with the cookie and
// CSRF token of the connection's current HTTP API login; the caller blocks until the answer is
// in or the worker stops the fetch.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace wznet {

class DevConnection;

class GetPrivateKey {
public:
    GetPrivateKey(DevConnection* connection = nullptr, int channel = 0) : connection_(connection), channel_(channel) {}
    GetPrivateKey(const GetPrivateKey&) = delete;
    GetPrivateKey& operator=(const GetPrivateKey&) = delete;

    void set_connection(DevConnection* connection, int channel);
    // The owner sets it before use; stop clears it.
    void set_running(bool on);

    // True when both the id and the key of the first pair came back non-empty. The encryption
    // flag and the login type are the connection's, filled whenever the fetch is running.
    bool get_private_key(std::string& id, std::string& key, bool& encryption_enabled, int& login_type);
    // Ends a pending fetch at once; safe from any thread.
    void stop();

private:
    std::mutex mutex_;
    bool running_ = false;
    // Stops the client of the fetch in flight (set only while one is).
    std::function<void()> cancel_;
    DevConnection* connection_;
    int channel_;
};

}  // namespace wznet
