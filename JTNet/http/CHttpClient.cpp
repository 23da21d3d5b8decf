/*
 * Runs one HTTP request per client object and hands the answer to a C callback as JSON text. The
 * flat functions keep each client in a handle table; Start checks the caller's data, picks one of
 * two typed clients and launches the request, and its completion reaches deliver through a weak
 * pointer. deliver passes the gate, builds the JSON and calls back. Stop shuts that path before it
 * stops the network clients, so a late result is dropped.
 */
#include "CHttpClient.h"

#include "hl/handle_table.h"

#include "hl/url.h"

#include <json/json.h>

namespace wznet {

namespace {

std::string text_or_empty(const char* s) { return s ? s : ""; }

// A template because the two clients differ in their request body type. A session needs both
// cookie and token and wins over the password; a cookie with an empty token falls back to user and
// password, and if either of those is empty too, no credentials are set.
template <typename Client>
void configure(Client& client, const _JTNetHttpClientInfo_& info, const hl::url& url, uint16_t port)
{
    wz::login_param p;
    p.host = url.host;
    p.port = port;
    p.log_label = url.host;
    const bool session = info.cookie && *info.cookie && info.csrf_token && *info.csrf_token;
    if (!session && info.user_name && *info.user_name && info.password && *info.password) {
        p.user = info.user_name;
        p.password = info.password;
    }
    client.set_login_param(std::move(p));
    if (session) {
        client.cookie_ = info.cookie;
        client.csrf_token_ = info.csrf_token;
    }
    client.burn_token_ = text_or_empty(info.burn_token);
    client.order_device_id_ = info.order_device_id;
}

// No CR, LF or other control character may reach a header.
bool header_safe(const char* s)
{
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
    // refused where char is signed. A null string passes, because these fields are optional.
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return false;
    return true;
}

}  // namespace

CHttpClient::~CHttpClient()
{
    Stop();
    get_client_.reset();
    post_client_.reset();
}

// Everything is checked before any member is set, so a refused request leaves the object as it
// was. The callback and its user data are stored before the launch because the result may come at
// once.
bool CHttpClient::Start(const _JTNetHttpClientInfo_* info)
{
    if (!info || !info->url || !info->callback)
        return false;
    if (!header_safe(info->cookie) || !header_safe(info->csrf_token) || !header_safe(info->burn_token))
        return false;
    const auto url = hl::parse_url(info->url);
    if (!url)
        return false;
    callback_ = info->callback;
    user_data_ = info->user_data;

    // Only the exact lower-case "http" goes without TLS; anything else never falls back to clear text.
    const bool plain = url->scheme == "http";
    const uint16_t port = url->port_or(plain ? 80 : 443);
    wz::client_info req;
    req.target = url->target();
    req.https = !plain;
    req.connect_timeout = wz::http_detail::effective_timeout(info->connect_timeout, 15);
    req.exchange_timeout = wz::http_detail::effective_timeout(info->exchange_timeout, 15);
    // Only request_type 1 sends a body; with any other value info->body is ignored and the request
    // goes through get_client_.
    const bool post = info->request_type == 1;
    if (post)
        req.body = text_or_empty(info->body);

    // The label reaches the log: no user part and no query (either may carry a secret).
    const std::string label = url->scheme + "://" + url->host_for_header() + ":" + std::to_string(port) + url->path;
    // The request may outlive the client (a stop from the result's own callback).
    auto on_result = [weak = weak_from_this()](boost::system::error_code ec, boost::system::error_code,
                                              const wz::http::response<wz::http::string_body>& res) {
        if (auto self = weak.lock())
            self->deliver(ec, res);
    };
    // The gate is opened and running_ set before async_post: deliver drops a result that finds
    // either closed, and it may run before Start returns.
    gate_.open();
    if (post) {
        post_client_ = std::make_shared<wz::http_client<wz::http::string_body, wz::http::string_body>>(label.c_str());
        running_ = true;
        configure(*post_client_, *info, *url, port);
        post_client_->async_post(std::move(req), std::move(on_result));
    } else {
        get_client_ = std::make_shared<wz::http_client<wz::http::empty_body, wz::http::string_body>>(label.c_str());
        running_ = true;
        configure(*get_client_, *info, *url, port);
        get_client_->async_post(std::move(req), std::move(on_result));
    }
    return true;
}

// May be called again, as the destructor does after an explicit stop; a client that was not
// created is skipped.
bool CHttpClient::Stop()
{
    running_ = false;
    gate_.close();
    if (get_client_)
        get_client_->stop("CHttpClient", false);
    if (post_client_)
        post_client_->stop("CHttpClient", false);
    return true;
}

// Only status 200 with a body is "success". A 200 without one keeps "unknown error" beside
// http_code 200, and any other status, 204 included, is "fail". A transport error gives its own
// message and http_code 0.
std::string CHttpClient::result_json(const boost::system::error_code& ec,
                                     const wz::http::response<wz::http::string_body>& res)
{
    Json::Value v(Json::objectValue);
    std::string status = "unknown error";
    unsigned code = res.result_int();
    std::string body, token, cookie;
    if (ec) {
        status = ec.message();
        code = 0;
    } else if (res.result() == wz::http::status::ok) {
        cookie = std::string(res[wz::http::field::set_cookie]);
        token = std::string(res["X-csrftoken"]);
        if (!res.body().empty()) {
            status = "success";
            body = res.body();
        }
    } else {
        status = "fail";
    }
    v["status"] = status;
    v["http_code"] = code;
    v["http_body"] = body;
    // Token and cookie are passed on only as a pair, matching configure, which takes a session
    // only when both are present.
    if (!token.empty() && !cookie.empty()) {
        v["token"] = token;
        v["cookie"] = cookie;
    }
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, v);
}

void CHttpClient::deliver(const boost::system::error_code& ec, const wz::http::response<wz::http::string_body>& res)
{
    // The pass is held until this returns, so it also covers the time spent in the user's
    // callback.
    const auto pass = gate_.enter();
    if (!pass || !running_ || !callback_)
        return;
    const std::string json = result_json(ec, res);
    JTNetHttpClientResult result{};
    // Points into the local string: the callback must copy the text if it needs it after
    // returning.
    result.json = json.c_str();
    result.user_data = user_data_;
    callback_(&result);
}

}  // namespace wznet

// Returns null for missing arguments, a network pool that is not running, a refused Start or an
// exception; no exception crosses into the caller.
void* JTNetStartHttpClient(const _JTNetHttpClientInfo_* info)
{
    try {
        if (!info || !info->url || !info->callback || !wz::net_context_pool::instance().running())
            return nullptr;
        auto client = std::make_unique<wznet::CHttpClient>();
        // The result may come before this returns; the handle is registered first so a
        // callback that stops it finds it.
        wznet::CHttpClient* raw = client.get();
        void* handle = hl::handle_table<wznet::CHttpClient>::instance().add(std::move(client));
        if (!raw->Start(info)) {
            // Start refused, so the handle is withdrawn again and the caller gets nothing to stop.
            hl::handle_table<wznet::CHttpClient>::instance().take(handle);
            return nullptr;
        }
        return handle;
    } catch (...) {
        return nullptr;
    }
}

void JTNetStopHttpClient(void** handle)
{
    if (!handle || !*handle)
        return;
    try {
        // The handle leaves the table before the client is stopped, and the caller's variable is
        // cleared, so a second call through the same variable returns early.
        auto client = hl::handle_table<wznet::CHttpClient>::instance().take(*handle);
        *handle = nullptr;
        if (client)
            client->Stop();
    } catch (...) {
    }
}
