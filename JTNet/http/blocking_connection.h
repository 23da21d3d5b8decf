// The connection of the HTTP client's caller-thread road (http_client::post): the same steps as an
// asynchronous connection (resolve once, connect, relay prefix, TLS with the device pin, request,
// one 401 answered, a kept connection the device closed tried once more on a new one), written as
// plain blocking calls on a deadline_socket. Used by one post at a time, under the client's
// blocking mutex.
#pragma once

#include "deadline_socket.h"
#include "idle_probe.h"
#include "jt_http_client.h"
#include "response_limits.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wznet {
struct tls_peer_check;
}

namespace wz {

template <class ReqBody, class ResBody>
class blocking_connection {
public:
    using client_type = http_client<ReqBody, ResBody>;
    using response_type = http::response<ResBody>;

    struct outcome {
        http_err first = http_err::operation_success;
        boost::system::error_code second;
    };

    explicit blocking_connection(client_type& client);
    ~blocking_connection();
    blocking_connection(const blocking_connection&) = delete;
    blocking_connection& operator=(const blocking_connection&) = delete;

    // One request to its answer or its failure; the answer is left in response(). Once stop_mark is
    // set (or the client stops), nothing more of the request goes out and it ends with app_stopped.
    outcome exchange(const client_info& info, bool new_resolve, const std::atomic<bool>& stop_mark);
    response_type& response() { return res_; }

    // Closes the connection; one that is sound says so to a TLS peer first, without waiting.
    void close();

private:
    static constexpr bool kHasBody = std::is_same<ReqBody, http::string_body>::value;
    using tls_stream = boost::asio::ssl::stream<deadline_socket&>;

    outcome open(const client_info& info);
    outcome fail(http_err first, boost::system::error_code second);
    outcome stopped();
    bool running() const
    {
        return client_.app_running_.load() && !(stopped_ && stopped_->load(std::memory_order_acquire));
    }
    // A kept connection the device closed while idle: the request goes once more on a new one.
    bool may_retry(const client_info& info, const boost::system::error_code& ec) const;
    // Whether anything waits on the connection that the next request's answer would be taken from.
    idle_state idle();
    void drop();

    client_type& client_;
    const std::atomic<bool>* stopped_ = nullptr;  // the stop mark of the request in exchange
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    std::string resolved_host_;
    int32_t resolved_port_ = 0;
    deadline_socket socket_;
    std::optional<tls_stream> tls_;
    std::shared_ptr<wznet::tls_peer_check> peer_check_;
    bool https_ = false;
    bool sound_ = false;  // open, past its handshake and between whole exchanges
    bool reused_ = false;
    bool retried_ = false;
    bool stale_retry_ = false;
    int auth_answers_ = 0;
    typename client_type::head_state head_;
    std::string prefix_;
    http::request<ReqBody> req_;
    beast::flat_buffer buffer_;
    http_detail::limited_response<ResBody> reader_;
    response_type res_;
};

extern template class blocking_connection<http::string_body, http::string_body>;
extern template class blocking_connection<http::empty_body, http::string_body>;

}  // namespace wz
