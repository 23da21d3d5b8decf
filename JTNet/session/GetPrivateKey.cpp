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
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    answer_cv_.notify_all();
}

bool GetPrivateKey::get_private_key(std::string& id, std::string& key, bool& encryption_enabled, int& login_type)
{
    using client_type = wz::http_client<wz::http::string_body, wz::http::string_body>;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_ || !connection_)
        return false;
    const DevConnection::login_info info = connection_->GetLoginInfo();
    encryption_enabled = info.enable_encryption;
    login_type = info.login_type;

    wz::client_info request;
    request.target = "/API/Web/Get_Private_Key";
    request.body = "{\"number\":1}";
    request.https = info.https;
    std::snprintf(request.dbg_msg, 47, "preview_ch_%d", channel_);

    std::shared_ptr<client_type> client;
    try {
        client = std::make_shared<client_type>("GetPrivateKey");
    } catch (...) {
        return false;
    }
    done_ = false;
    answered_ = false;
    answer_.clear();
    const unsigned generation = ++generation_;
    // The client's calls wait for its I/O thread, whose answer callback takes this lock: it is
    // released around them.
    lock.unlock();
    aim_http_client(*client, info);
    client->async_post(std::move(request), [this, generation](boost::system::error_code first, boost::system::error_code,
                                                                const client_type::response_type& res) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (generation != generation_)
            return;
        answered_ = !first && res.result_int() == 200 && !res.body().empty();
        if (answered_)
            answer_ = res.body();
        done_ = true;
        answer_cv_.notify_all();
    });
    lock.lock();
    answer_cv_.wait(lock, [&] { return done_ || !running_; });
    const bool running = running_;
    const bool answered = answered_;
    std::string answer = std::move(answer_);
    answer_.clear();
    answered_ = false;
    ++generation_;  // a late callback finds nothing to fill
    lock.unlock();
    client->stop(running ? "GetPrivateKey" : "app_stopped", true);
    if (!running || !answered)
        return false;
    Json::Value v;
    if (!jparse(answer, v))
        return false;
    const Json::Value& first = jindex(jmember(v, "id_keys"), 0);
    id = jmember(first, "id").isString() ? first["id"].asString() : std::string();
    key = jmember(first, "key").isString() ? first["key"].asString() : std::string();
    return !id.empty() && !key.empty();
}

}  // namespace wznet
