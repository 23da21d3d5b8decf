/*
 * Fetches the first id and key pair with one blocking HTTP POST that another thread can break off.
 * The login data is copied under the mutex, the exchange runs with the mutex released, and the
 * hook kept in cancel_ meanwhile lets stop() reach the client. The running flag is tested before
 * the client is made, when the hook is published and after the exchange, so a stop seen at one of
 * these points makes the fetch return false.
 */
#include "GetPrivateKey.h"

#include "DevConnection.h"
#include "http_api_login.h"
#include "json_util.h"

#include <json/json.h>

#include <cstdio>

namespace wznet {

void GetPrivateKey::set_connection(DevConnection* connection, int channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
    channel_ = channel;
}

void GetPrivateKey::set_running(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = on;
}

void GetPrivateKey::stop()
{
    std::function<void()> cancel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        cancel = cancel_;
    }
    // Called on a copy with the mutex released, because the stopped fetch takes the same mutex as
    // soon as its post returns.
    if (cancel)
        cancel();
}

bool GetPrivateKey::get_private_key(std::string& id, std::string& key, bool& encryption_enabled, int& login_type)
{
    using client_type = wz::http_client<wz::http::string_body, wz::http::string_body>;
    DevConnection::login_info info;
    int channel = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !connection_)
            return false;
        info = connection_->GetLoginInfo();
        channel = channel_;
    }
    encryption_enabled = info.enable_encryption;
    login_type = info.login_type;

    wz::client_info request;
    request.target = "/API/Web/Get_Private_Key";
    request.body = "{\"number\":1}";
    request.https = info.https;
    std::snprintf(request.dbg_msg, 47, "preview_ch_%d", channel);

    std::shared_ptr<client_type> client;
    try {
        client = std::make_shared<client_type>("GetPrivateKey");
    } catch (...) {
        return false;
    }
    aim_http_client(*client, info);
    {
        // A stop from now on ends the exchange below at once, without its answer.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            client->stop("app_stopped", true);
            return false;
        }
        cancel_ = [client] { client->stop("app_stopped", true); };
    }
    // The exchange runs on this thread; the fetch waits for it anyway.
    bool answered = false;
    std::string answer;
    client->post(std::move(request), [&](boost::system::error_code first, boost::system::error_code,
                                         const client_type::response_type& res) {
        // A status 200 with an empty body counts as no answer, just like a transport error or a
        // 404.
        answered = !first && res.result_int() == 200 && !res.body().empty();
        if (answered)
            answer = res.body();
    });
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancel_ = nullptr;
        running = running_;
    }
    client->stop(running ? "GetPrivateKey" : "app_stopped", true);
    if (!running || !answered)
        return false;
    Json::Value v;
    if (!jparse(answer, v))
        return false;
    const Json::Value& first = jindex(jmember(v, "id_keys"), 0);
    // The outputs are written even when the result is false: with a string id but a numeric key,
    // id is filled, key becomes empty and the call returns false.
    id = jmember(first, "id").isString() ? first["id"].asString() : std::string();
    key = jmember(first, "key").isString() ? first["key"].asString() : std::string();
    return !id.empty() && !key.empty();
}

}  // namespace wznet
