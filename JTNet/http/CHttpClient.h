// One generic HTTP(S) request of the flat API: JTNetStartHttpClient makes it, the result comes
// once as a JSON text, JTNetStopHttpClient ends it.
#pragma once

#include "hl/callback_gate.h"

#include "JTNet.h"
#include "jt_http_client.h"

#include <atomic>
#include <memory>
#include <string>

namespace wznet {

class CHttpClient : public std::enable_shared_from_this<CHttpClient> {
public:
    CHttpClient() = default;
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // True when the request was posted.
    bool Start(const _JTNetHttpClientInfo_* info);
    bool Stop();

    // The outcome JSON of one result (also used by tests).
    static std::string result_json(const boost::system::error_code& ec,
                                   const wz::http::response<wz::http::string_body>& res);

private:
    void deliver(const boost::system::error_code& ec, const wz::http::response<wz::http::string_body>& res);

    std::atomic<bool> running_{false};
    std::shared_ptr<wz::http_client<wz::http::empty_body, wz::http::string_body>> get_client_;
    std::shared_ptr<wz::http_client<wz::http::string_body, wz::http::string_body>> post_client_;
    JTNetHttpClientCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    hl::callback_gate gate_;  // the result passes it with no lock held; the stop closes it
};

}  // namespace wznet
