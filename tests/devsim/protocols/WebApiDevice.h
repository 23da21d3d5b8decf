// The device's HTTP(S) JSON web API on one device's web port: the login range, the Digest login
// that hands out a session cookie and a CSRF token, device and channel information, the event
// poll (answers wait for events up to a limit), the AI alarm poll (answers wait for a report the
// same way), keep-alives, logout, the stream key, record searches, and the media-port CGI page the
// protocol check reads; the key exchange ("/API/Maintenance/TransKey/Get") with the check of the
// secured requests' proof and the opening of their protected field, the account rules, the
// upgrade token and the firmware upload (hashed as it arrives, never held whole), a table of
// further paths answered from per-device state (WebApiRoutes.h), and faults on command per path.
// Runs on the caller's I/O context (one thread); the public calls are safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <json/json.h>

#include "Arrivals.h"
#include "WebApiKeys.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <array>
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
    bool answer_polls = true;          // false: event checks are read and never answered (a
                                       // close of the tool still seen)
    bool heartbeat_404 = false;        // "/API/Login/Heartbeat" is unknown (older firmware)
    bool close_after_device_info = false;  // that answer asks to close the connection
    std::string stall_target;          // requests to it are read and never answered (a close of
                                       // the tool still seen)
    // Requests to it are never answered, before any other check (the protocol probe and every
    // login stage included): the device holds them until the tool closes their connection.
    std::string hold_target;
    int iterations = 1000;             // PBKDF2 count the key exchange hands out
    std::string account_rules;         // body of "/API/AccountRules/Get" (a default when empty)
    // The kinds of factory reset the device offers besides its groups (Reset/Range's
    // "factory_type" "items"); none when empty.
    std::vector<std::string> factory_types;
    uint64_t upload_limit = 1ull << 30;  // larger uploads are refused
    // A device that takes a firmware upload slowly (plain HTTP): its body is read at most
    // `slow_read_bytes` at a time, one read every `slow_read_ms`, through a receive buffer of
    // `slow_receive_buffer` bytes (0: the system's), so the sender's writes wait for it. 0 bytes:
    // read as the bytes come.
    size_t slow_read_bytes = 0;
    int slow_read_ms = 0;
    int slow_receive_buffer = 0;
    uint64_t body_limit = 1ull << 20;    // larger bodies of other requests are refused
    bool cgi_first_login = false;      // the media-port CGI pages carry "FirstLoginFlag=1"
    int login_delay_ms = 0;            // > 0: "/API/Web/Login" is answered this late (a slow login)
    int restart_ms = 0;                // > 0: after a firmware upload the device restarts: silent
                                       // this long (no listener, sessions gone), then back on the
                                       // same address and port
    // Told when a restart after a flash begins (true) and when the device is back (false).
    std::function<void(bool down)> on_restart;
    // Told (on the I/O thread, no lock held) the state after every request a route of the table
    // answered: the device acting on what was written, as a name a search then reports.
    std::function<void(const Json::Value& state)> on_state;
    // When set, the device's password as it stands now (another protocol may set it, as an
    // activation does); `password` otherwise.
    std::function<std::string()> current_password;
    // When set, a new password of the account set must pass it (else "password_rule_not_met").
    std::function<bool(const std::string& password)> password_allowed;
    // When set, told (mu_ held) every new password the account set takes: the device's one
    // account, which every road logs in with; current_password then reads it back.
    std::function<void(const std::string& password)> on_password;
};

// Faults a path can be told to show.
enum class WebFault {
    none,
    stall,      // read and never answered, the tool closing it still seen (an upload: its body
                // is no longer read)
    status500,  // HTTP 500
    refuse,     // HTTP 200 with {"result":<arg>}
    not_json,   // HTTP 200 with a body that is not JSON
    redirect,   // HTTP 302 to <arg>
    mute,       // an upload's body is read whole and never answered (the tool closing it still seen)
};

// One firmware upload as the device saw it.
struct WebUpload {
    uint64_t bytes = 0;
    std::string sha256;      // lower-case hex of the bytes received
    bool token_ok = false;   // "X-Upgrade-Token" named a token the device handed out
    bool complete = false;   // the whole announced body arrived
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
    std::map<std::string, std::string> headers;  // every header as it arrived (last one wins)
    std::chrono::steady_clock::time_point at;    // when the device had read it whole
};

// A further path's answer: status and body, from the request's JSON (null when the body is not
// JSON) and the device's state, which the route may change.
using WebRoute = std::function<std::pair<int, std::string>(const Json::Value& request, Json::Value& state)>;

class WebApiDevice : public std::enable_shared_from_this<WebApiDevice> {
public:
    WebApiDevice(boost::asio::io_context& io, WebApiConfig cfg);
    ~WebApiDevice();

    // Listens on host:port (0: any free port); false when the address or the certificate fails.
    [[nodiscard]] bool start(const std::string& host, uint16_t port);
    void stop();
    // Listens on another address and port from now on, as after a network change; open
    // connections stay. Runs on the device's I/O context.
    void move_to(const std::string& host, uint16_t port);
    uint16_t port() const { return port_; }

    // Queues one event (a JSON text: one entry of the answer's alarm list) for every reader's
    // next poll.
    void push_event(const std::string& json);
    // Queues the body of one answer to the AI alarm poll; a poll with none queued waits up to the
    // poll limit, then answers with an empty "data".
    void push_alarm(const std::string& body);
    // Opens a session as a login would (tests that skip the Digest login).
    void add_session(const std::string& cookie, const std::string& token);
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
    // Every answer from now on is sent this long after its request (0: at once).
    void set_answer_delay(int ms) { answer_delay_ms_.store(ms); }
    // Event checks from now on are (not) answered.
    void set_answer_polls(bool on);
    // Connections that open with a JSON media stream message (the media protocol on the web
    // port, as the device serves it) are handed to `take`; plain HTTP only.
    void share_port(std::function<void(boost::asio::ip::tcp::socket)> take);

    // A path shows a fault from now on (WebFault::none clears it).
    void set_fault(const std::string& target, WebFault fault, const std::string& arg = {});
    // Answers a further path (replaces one of the table's).
    void set_route(const std::string& target, WebRoute route);
    // The device's state the routes read and change (a JSON object).
    Json::Value state() const;
    void set_state(const std::string& member, const Json::Value& value);
    // Key exchange settings and outcomes.
    void set_salt(const std::string& bytes);
    std::array<uint8_t, 32> public_key() const;
    std::string last_secret() const;  // plaintext of the last protected field opened
    int secured_accepted() const;     // secured requests whose proof (and field) checked out
    int secured_refused() const;
    // Passwords set by "/API/SystemConfig/User/Set", and the one the device takes now.
    int password_changes() const;
    std::string password() const;
    std::vector<WebUpload> uploads() const;
    // Upload body bytes received so far, and those of them that reached the device after `t`
    // (a slow reader's: the kernel's receive time; otherwise the time of the read).
    uint64_t upload_bytes() const { return upload_arrivals_.bytes(); }
    uint64_t upload_arrived_after(std::chrono::system_clock::time_point t) const { return upload_arrivals_.after(t); }
    // Uploads whose connection the tool reset (rather than closed).
    int upload_resets() const;
    int restarts() const;  // restarts completed (the device listens again)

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
    // The password the device takes now (mu_ held): the device table's when the account lives
    // there (on_password), else one set over the web API, else the table's (a multicast
    // activation sets it), else the configured one.
    std::string password_locked() const
    {
        const bool fromTable = cfg_.current_password && (password_changes_ == 0 || cfg_.on_password);
        return fromTable ? cfg_.current_password() : cfg_.password;
    }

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
    int logins_ = 0, logouts_ = 0, readers_ = 0, accepted_ = 0, password_changes_ = 0;
    bool answer_polls_ = true;
    std::function<void(boost::asio::ip::tcp::socket)> media_taker_;
    WebApiKeys keys_;
    std::map<std::string, std::pair<WebFault, std::string>> faults_;
    std::map<std::string, WebRoute> routes_;
    Json::Value state_{Json::objectValue};
    std::string last_secret_;
    int secured_ok_ = 0, secured_bad_ = 0;
    std::set<std::string> upgrade_tokens_;
    std::vector<WebUpload> uploads_;
    ArrivalLog upload_arrivals_;
    int upload_resets_ = 0;
    std::string host_;
    int restarts_ = 0;
    std::atomic<int> answer_delay_ms_{0};
    void restart_after_flash();
    bool listen(const std::string& host, uint16_t port);
};

}  // namespace devsim
