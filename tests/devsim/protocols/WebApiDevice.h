// The device's HTTP(S) JSON web API on one device's web port: the login range, the Digest login
// that hands out a session cookie and a CSRF token, device and channel information, the event
// poll (answers wait for events up to a limit), the AI alarm poll (answers wait for a report the
// same way), keep-alives, logout, the stream key, record searches, and the media-port CGI page the
// protocol check reads. Runs on the caller's I/O
// context (one thread); the public calls are safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace devsim {

struct WebApiConfig {
    std::string user = "admin";
    std::string password = "123456";
    bool https = false;
    std::string cert_file, key_file;  // PEM files, needed with https
    uint32_t channels = 2;
    uint32_t analog_channels = 0;      // local channels; those above are IP channels
    uint64_t dev_type = 0x0000010000000002ull;
    std::string mac = "00:11:22:33:44:55";
    bool first_login = false;          // the login range asks for the first login
    bool api_version = true;           // the login range names "http_api_version"
    uint16_t cgi_media_port = 0;       // non-zero: the media-port CGI pages answer this port
    int poll_wait_ms = 300;            // an event check waits this long for an event
    bool answer_polls = true;          // false: event checks are read and never answered
    bool heartbeat_404 = false;        // "/API/Login/Heartbeat" is unknown (older firmware)
    bool close_after_device_info = false;  // that answer asks to close the connection
    std::string stall_target;          // requests to it are read and never answered
};

struct WebApiRequest {
    std::string method;
    std::string target;
    std::string body;
    bool cookie = false;         // carried a "Cookie" header
    bool token = false;          // carried an "X-csrftoken" header
    bool authorization = false;  // carried an "Authorization" header
    bool session_valid = false;  // its cookie and token named a live session
    int connection = 0;          // the connection it came on, counted from 1 in accept order
};

class WebApiDevice : public std::enable_shared_from_this<WebApiDevice> {
public:
    WebApiDevice(boost::asio::io_context& io, WebApiConfig cfg);
    ~WebApiDevice();

    // Listens on host:port (0: any free port); false when the address or the certificate fails.
    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    void stop();
    uint16_t port() const { return port_; }

    // Queues one event (a JSON text: one entry of the answer's alarm list) for every reader's
    // next poll.
    void push_event(const std::string& json);
    // Queues the body of one answer to the AI alarm poll; a poll with none queued waits up to the
    // poll limit, then answers with an empty "data".
    void push_alarm(const std::string& body);
    // Forgets every session: requests with an old cookie get a 401 challenge; waiting polls too.
    void expire_sessions();
    // Drops every open connection.
    void drop_connections();
    // A fixed answer for a target (the stream key, record searches, or any other).
    void set_answer(const std::string& target, int status, const std::string& body);
    void clear_answer(const std::string& target);
    // The next `times` requests to `target` (a session still being checked first) get `raw` as it
    // stands: a whole answer of the test's making, or a head whose body never comes; the
    // connection then reads its next request as usual.
    void set_raw_answer(const std::string& target, const std::string& raw, int times = 1);
    // Event checks from now on are (not) answered.
    void set_answer_polls(bool on);
    // Connections that open with a JSON media stream message (the media protocol on the web
    // port, as the device serves it) are handed to `take`; plain HTTP only.
    void share_port(std::function<void(boost::asio::ip::tcp::socket)> take);

    std::vector<WebApiRequest> requests() const;
    int count(const std::string& target) const;
    int logins() const;   // logins that got a cookie
    int logouts() const;
    int connections() const;

    class Session;

private:
    friend class Session;
    void accept();
    void post_to_sessions(std::function<void()> change, void (Session::*act)());
    std::string nonce() const { return nonce_; }
    bool check_digest(const std::string& authorization, const std::string& method) const;

    boost::asio::io_context& io_;
    WebApiConfig cfg_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::string nonce_;
    mutable std::mutex mu_;  // guards everything below
    std::map<std::string, std::string> sessions_;  // cookie -> token
    std::vector<std::string> events_;              // event i has sequence i + 1
    std::deque<std::string> alarms_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::map<std::string, std::pair<std::string, int>> raw_answers_;  // target -> bytes, times left
    std::vector<WebApiRequest> requests_;
    std::set<std::shared_ptr<Session>> open_;
    int logins_ = 0, logouts_ = 0, readers_ = 0, accepted_ = 0;
    bool answer_polls_ = true;
    std::function<void(boost::asio::ip::tcp::socket)> media_taker_;
};

}  // namespace devsim
