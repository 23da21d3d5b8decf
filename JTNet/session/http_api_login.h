// Requests that ride on a device's HTTP API login: the SDK's HTTP client aimed at the device of
// the last login, carrying its cookie and CSRF token and no password.
#pragma once

#include "DevConnection.h"
#include "jt_http_client.h"

namespace wznet {

template <class Client>
void aim_http_client(Client& client, const DevConnection::login_info& info)
{
    wz::login_param param;
    param.host = info.address;
    param.port = info.port;
    param.log_label = info.log_tag;
    param.options[0] = info.login_type == 24 ? 1 : 0;  // reached through the maker's own P2P relay
    client.set_login_param(std::move(param));
    client.cookie_ = info.cookie;
    client.csrf_token_ = info.csrf_token;
}

}  // namespace wznet
