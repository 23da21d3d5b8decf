/*
 * Carries one device login from path search to a live session and back through reconnects.
 * session_conn::start arms a timer and starts the prober; on_success stores the address it found
 * in the login record and has session_conn_impl open a media or an HTTP session, whose answers
 * come back through the LoginStatusFunc overloads. Three flag-and-counter pairs (probe, connect,
 * reconnect) are shared by these methods and the timer, which decides from them when to give up or
 * try again. A user's callback may stop the object in the middle of a call, so code that goes on
 * after a callback tests stopped_ again.
 */
#include "session_conn.h"

#include "DevConnection.h"
#include "json_util.h"
#include "jt_common/tls_pin_store.h"
#include "le_bytes.h"
#include "net_log.h"

#include <json/json.h>

#include <array>
#include <cstring>

namespace wznet {

// Null once stopped, because stop() also drops owner_; a caller has to handle a null gate.
halt_gate* session_conn::gate() const { return !stopped_ && owner_ ? &owner_->gate() : nullptr; }

namespace {

// These three limits are counted in timer ticks, not read from a clock: handle_timer adds one per
// tick while the matching flag is on and compares with >=.
constexpr uint32_t kProbeTimeout = 16;
constexpr uint32_t kConnectTimeout = 16;
constexpr uint32_t kReconnectWait = 5;
constexpr uint32_t kMaxAttempts = 6;
// Byte offset of the four-byte user key in the media login answer, so an answer must hold at least
// 160 + 4 = 164 bytes to contain it.
constexpr size_t kUserKeyAt = 160;

}  // namespace

// ---------------------------------------------------------------------------------------------

void session_conn_impl::start()
{
    if (rec_.protocol == "media") {
        // A session left from an earlier start is stopped before its pointer is replaced, so that
        // two sessions never run for one login.
        if (media_)
            media_->stop();
        media_ = std::make_shared<conn_media>(sup_, io_);
        media_->start(rec_);
    } else if (rec_.protocol == "http" || rec_.protocol == "https") {
        // The event position is taken from the old session before it goes, so the new one
        // continues from there.
        if (http_) {
            event_cursor_ = http_->event_cursor();
            http_->stop();
        }
        http_ = std::make_shared<conn_http_or_https>(sup_, io_, rec_.protocol == "https");
        // The session takes its record by move. It gets a copy, since rec_ has to stay whole for
        // the next reconnect.
        login_record copy = rec_;
        if (!rec_.event_check_ext_data.empty())
            http_->set_event_check_data(rec_.event_check_ext_data);
        // The check data and the cursor are handed over before start, so the session has both from
        // its first request.
        http_->resume_events(event_cursor_);
        http_->start(std::move(copy));
    }
    // Any other protocol starts nothing; the supervisor's connect time-out ends the attempt.
}

// Ends the sessions but keeps rec_ and event_cursor_, which is what lets a later start() reopen
// the same login and resume its events.
void session_conn_impl::stop()
{
    if (media_) {
        media_->stop();
        media_.reset();
    }
    if (http_) {
        // An empty cursor is not taken over: a session that ended before it had a position would
        // otherwise wipe the one kept from its predecessor.
        if (auto cursor = http_->event_cursor(); !cursor.empty())
            event_cursor_ = std::move(cursor);
        http_->stop();
        http_.reset();
    }
}

// Reaches only a running HTTP session. The text is not stored here, so a session opened later
// starts with rec_.event_check_ext_data.
void session_conn_impl::SetCheckEven(const std::string& text)
{
    if (http_)
        http_->set_event_check_data(text);
}

void session_conn_impl::_QuerySet(result_promise promise, const void* request, unsigned msg_type,
                                  timeout_task_type type, unsigned value)
{
    // Only a media session carries these requests. Without one, as in an HTTP login, the promise
    // is answered with 0 at once so that whoever waits on it is released.
    if (!media_) {
        promise->set_value(0);
        return;
    }
    media_->_QuerySet(std::move(promise), request, msg_type, type, value);
}

void session_conn_impl::_RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test)
{
    if (media_)
        media_->_RemoteTestStop(seq, test);
}

// ---------------------------------------------------------------------------------------------

session_conn::session_conn(DevConnection* owner, wz::io_context& io, std::string login_text,
                           const login_record& rec)
    : owner_(owner), io_(io), login_text_(std::move(login_text)), rec_(rec), timer_(io)
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create session_conn\n",
                         static_cast<void*>(this));
}

session_conn::~session_conn()
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_conn\n",
                         static_cast<void*>(this));
}

// The handler holds a shared pointer, so the object lives at least until the pending tick has run.
// The object must therefore already be owned by a shared_ptr when start() is called. The ticks go
// on only because handle_timer arms the next one.
void session_conn::arm_timer()
{
    timer_.expires_after(conn_tick());
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_timer(ec);
    });
}

void session_conn::start()
{
    if (!owner_ || !owner_->started())
        return;
    arm_timer();
    // Created here but left idle: it has no address until on_success fills its record and starts
    // it.
    impl_ = std::make_shared<session_conn_impl>(this, io_);
    // Set before the prober starts. For a direct address with a known protocol the prober calls
    // on_success from inside its own start(), which clears this flag; setting it afterwards would
    // leave a probe time-out running against a finished probe.
    probe_on_ = true;
    probe_secs_ = 0;
    prober_ = std::make_shared<session_p2p>(weak_from_this(), login_text_, io_, owner_, rec_.log_tag);
    // The prober's constructor already parses the login text and can report a failure through
    // on_fail, and the user's callback may answer that with stop().
    if (!stopped_ && prober_)
        prober_->start();
}

// Final: nothing in this class clears stopped_ again. The supervisor's own restarts use the
// stop_session_ and start_session_ pairs instead.
void session_conn::stop()
{
    // Set before anything is torn down, so that reports raised while the session and the prober
    // stop are dropped and do not reach the user.
    stopped_ = true;
    owner_ = nullptr;
    address_known_ = false;
    if (impl_) {
        impl_->stop();
        impl_.reset();
    }
    if (prober_) {
        prober_->stop();
        prober_.reset();
    }
    // Cancelling still runs the pending handler, with an error code; handle_timer returns at its
    // stopped_ test and does not arm again.
    timer_.cancel();
}

// One tick of the supervisor. The error code is not used, because stopped_ alone decides whether
// the ticks go on.
void session_conn::handle_timer(const boost::system::error_code&)
{
    if (stopped_)
        return;
    if (probe_on_)
        ++probe_secs_;
    if (connect_on_)
        ++connect_secs_;
    if (reconnect_on_)
        ++reconnect_secs_;
    // The stop comes first because on_fail must find address_known_ cleared. It then arms the
    // reconnect wait at 0, so the check further down does not fire in this same tick. With no
    // answer at all, the probe fails on tick 16 and the prober starts again on tick 21.
    if (probe_on_ && probe_secs_ >= kProbeTimeout) {
        stop_session_p2p();
        on_fail("p2p_time_out");
    }
    // stop_session_conn clears connect_on_ before the failure is reported. LoginStatusFunc arms a
    // reconnect only when that flag is off, so with the reverse order no retry would follow.
    if (!stopped_ && connect_on_ && connect_secs_ >= kConnectTimeout) {
        stop_session_conn();
        on_fail("conn_time_out");
    }
    // The wait is over and its flag is cleared in either case. Without auto_reconnect nothing is
    // started again, though the timer keeps ticking until stop().
    if (!stopped_ && reconnect_on_ && reconnect_secs_ >= kReconnectWait) {
        stop_session_conn();
        if (rec_.auto_reconnect) {
            // A known address needs only a new session. An unknown one sends the login back to the
            // prober, which is stopped first to drop what is left of its last search.
            if (address_known_) {
                start_session_conn();
            } else {
                stop_session_p2p();
                start_session_p2p();
            }
        }
    }
    if (!stopped_)
        arm_timer();
}

// Turns a failure of the prober or a time-out into status 2. The text itself goes only to the log;
// the user's data is what pin_refusal returns for it, which LoginStatusFunc compares with the two
// pin reasons.
void session_conn::on_fail(const char* text)
{
    if (stopped_)
        return;
    if (gEnableLoginStatus)
        write_net_log("%s session_conn:on_fail, msg:%s\n", rec_.log_tag.c_str(), text ? text : "empty");
    LoginStatusFunc(2, boost::system::error_code(), nullptr, text ? pin_refusal(text) : nullptr);
}

// Takes the prober's result: moves the supervisor from probing to connecting, reports the path,
// then starts the session. The steps after the reports run only if no callback has stopped the
// object.
void session_conn::on_success(const char* text, const ip_info& info, bool cgi_media)
{
    if (stopped_)
        return;
    // A result no session could be opened with counts as a failed probe. "auto" is refused too,
    // since session_conn_impl::start has no branch for it.
    if (info.address.empty() || info.port == 0 || info.protocol.empty() || info.protocol == "auto") {
        on_fail("on_success parameter error");
        return;
    }
    if (gEnableLoginStatus)
        write_net_log("%s session_conn:on_success, msg:%s, protocol:%s\n", rec_.log_tag.c_str(),
                      text ? text : "empty", info.protocol.c_str());
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] check protocol success, protocol:%s\n",
                     rec_.log_tag.c_str(), 0, static_cast<void*>(owner_), info.protocol.c_str());
    // The probe clock stops and the connect clock starts from 0, so the session gets its full time
    // however long the probe took. This first attempt counts towards kMaxAttempts.
    probe_on_ = false;
    probe_secs_ = 0;
    ++connect_attempts_;
    connect_on_ = true;
    connect_secs_ = 0;
    // From now on a lost session is reopened at this address without a new probe, until
    // stop_session_p2p clears the flag.
    address_known_ = true;
    // Replaced only when the user gave a port and the prober has one to offer. A login by id that
    // works with port 0 leaves the record as it was.
    if (rec_.requested_port != 0 && info.login_port != 0)
        rec_.requested_port = static_cast<int32_t>(info.login_port);
    rec_.actual_address = info.address;
    rec_.actual_port = static_cast<int32_t>(info.port);
    rec_.protocol = info.protocol;
    if (!owner_ || !impl_)
        return;
    // A tunnel's path is known already, so it is reported now and kept. The flag stops the login
    // success from reporting it again, and the kept values let on_wz_p2p_msg recognise an
    // unchanged path.
    if (info.via_tunnel) {
        report_path_mode(info.path_mode, info.port, info.vid, info.pid, info.gid, info.regions_list,
                         info.current_region);
        path_mode_ = info.path_mode;
        regions_ = info.regions_list;
        current_region_ = info.current_region;
        path_mode_reported_ = true;
    } else {
        LoginStatusFunc(156, boost::system::error_code(), nullptr, nullptr);
    }
    // Both reports above run the user's callback, which may have called stop() and released impl_.
    if (stopped_ || !impl_)
        return;
    if (rec_.disable_media_in_auto_mode && cgi_media)
        rec_.media_refused = true;
    // The order matters: the old session ends, then the record is replaced, then the new session
    // reads it. impl_ works on its own copy, so later changes to rec_ do not reach it by
    // themselves.
    impl_->stop();
    impl_->record() = rec_;
    impl_->start();
}

// Reopens the session at the known address. It relies on stop_session_conn having run just before,
// as handle_timer does.
void session_conn::start_session_conn()
{
    // Counting example: on_success sets the count to 1, five calls here raise it to 6, and the
    // next call gives the address up. stop_session_p2p forgets the address and connect_on_ is off,
    // so on_fail arms a reconnect wait that ends in a new probe.
    if (connect_attempts_ >= kMaxAttempts) {
        connect_attempts_ = 0;
        stop_session_p2p();
        on_fail("connect 5 times failed, restart p2p");
        return;
    }
    login_state_ = 0;
    ++connect_attempts_;
    connect_on_ = true;
    connect_secs_ = 0;
    if (impl_)
        impl_->start();
}

// Clears the connect and the reconnect clocks together, so neither can fire for a session that is
// gone. impl_ itself stays, with its record, for the next start.
void session_conn::stop_session_conn()
{
    connect_on_ = false;
    connect_secs_ = 0;
    reconnect_on_ = false;
    reconnect_secs_ = 0;
    if (impl_)
        impl_->stop();
}

void session_conn::start_session_p2p()
{
    login_state_ = 0;
    probe_on_ = true;
    probe_secs_ = 0;
    if (prober_)
        prober_->start();
}

// Stopping the probe also forgets the address, which makes the next reconnect search for a path
// again.
void session_conn::stop_session_p2p()
{
    probe_on_ = false;
    probe_secs_ = 0;
    address_known_ = false;
    if (prober_)
        prober_->stop();
}

void session_conn::log_important(const char* what)
{
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] %s\n", rec_.log_tag.c_str(), 0,
                     static_cast<void*>(owner_), what);
}

// Calls one callback at most, the extended one first. The plain callback gets the code alone, so
// reasons and path details reach only users of the extended one. The data may lie on the caller's
// stack, as in report_path_mode, and must be copied if it is needed after the call.
void session_conn::deliver(uint32_t code, const void* data)
{
    if (stopped_)
        return;
    if (rec_.status_callback_ex)
        rec_.status_callback_ex(code, const_cast<void*>(data), rec_.user_data);
    else if (rec_.status_callback)
        rec_.status_callback(code, rec_.user_data);
}

// The structure and the strings it points to are valid only during the callback. Empty texts are
// passed as null pointers.
void session_conn::report_path_mode(int mode, uint32_t port, uint16_t vid, uint16_t pid, uint16_t gid,
                                    const std::string& regions, const std::string& current)
{
    JTNetP2PModeInfo info{};
    info.size = sizeof info;
    info.port = port;
    info.vid = vid;
    info.pid = pid;
    info.gid = gid;
    info.regions_list = regions.empty() ? nullptr : regions.c_str();
    info.current_region = current.empty() ? nullptr : current.c_str();
    // Modes 0, 1 and 2 give 121, 122 and 127. Any other value gives 157 without data; that
    // includes INT_MAX, the starting value of path_mode_, so a direct login whose path was never
    // set reports 157 at login success.
    const uint32_t code = mode == 0 ? 121 : mode == 1 ? 122 : mode == 2 ? 127 : 157;
    LoginStatusFunc(code, boost::system::error_code(), nullptr, code == 157 ? nullptr : &info);
}

// Updates the supervisor's state for a close (2 or 3) or a login success (101) before the user
// hears of it; other codes pass straight through to deliver.
void session_conn::LoginStatusFunc(uint32_t code, const boost::system::error_code& ec, const char* msg,
                                   const void* data)
{
    if (stopped_)
        return;
    if (gEnableLoginStatus)
        write_net_log("%s session_conn:LoginStatusFunc, code:%d, ec:%s, msg:%s\n", rec_.log_tag.c_str(),
                      static_cast<int>(code), ec.message().c_str(), msg ? msg : "empty");
    if (code == 2 || code == 3) {
        // A close may carry its reason as a text (a device whose certificate changed, or whose
        // first key could not be pinned).
        const char* reason = static_cast<const char*>(data);
        // For these two codes data is read as a zero-terminated text, so a caller must pass such a
        // text or null.
        if (reason && std::strcmp(reason, kPeerKeyChanged) == 0)
            log_important("conn close: the device's certificate changed (peer_key_changed)");
        else if (reason && std::strcmp(reason, kPinNotStored) == 0)
            log_important("conn close: the device's key could not be kept in the pin file (pin_not_stored)");
        else
            log_important("conn close");
        path_mode_reported_ = false;
        login_state_ = 2;
        // While a connect attempt is still running, its own time-out in handle_timer leads to the
        // retry, so none is armed here. A loss after login or a failed probe finds the flag off
        // and starts the reconnect wait.
        if (!connect_on_) {
            // With no address the prober is stopped as well, so it cannot answer during the wait.
            if (!address_known_) {
                probe_on_ = false;
                probe_secs_ = 0;
                if (prober_)
                    prober_->stop();
            }
            reconnect_on_ = true;
            reconnect_secs_ = 0;
        }
        // Cookie and token belong to the session that ended. They are wiped before the record is
        // passed to the owner.
        rec_.session_text1.clear();
        rec_.session_text2.clear();
        dev_info_text_.clear();
        if (owner_)
            owner_->SetLoginState(0, rec_);
    } else if (code == 101) {
        log_important("login success");
        // The path is reported before the login success and once per connection; the flag is set
        // first so that a nested report does not repeat it.
        if (!path_mode_reported_) {
            path_mode_reported_ = true;
            report_path_mode(path_mode_, 0, 0, 0, 0, regions_, current_region_);
            if (stopped_)
                return;
        }
    }
    deliver(code, data);
}

// Handles the media session's result. A close resets only the path and is passed on; login_state_
// and the reconnect clock are changed by the general overload, not by this one.
void session_conn::LoginStatusFunc(uint32_t code, const uint8_t* body, int length, int digest_type)
{
    if (stopped_)
        return;
    if (gEnableLoginStatus)
        write_net_log("%s session_conn:LoginStatusFunc, code:%d\n", rec_.log_tag.c_str(), static_cast<int>(code));
    if (code == 2 || code == 3) {
        log_important("conn close");
        path_mode_ = INT_MAX;
        regions_.clear();
        current_region_.clear();
        path_mode_reported_ = false;
    } else if (code == 101) {
        log_important("login success");
        if (!path_mode_reported_) {
            path_mode_reported_ = true;
            report_path_mode(path_mode_, 0, 0, 0, 0, regions_, current_region_);
            if (stopped_)
                return;
        }
        // State and connect clock are settled before the owner and the user are told, so
        // GetDevInfoEx already works when it is called from their callbacks.
        login_state_ = 1;
        connect_on_ = false;
        connect_secs_ = 0;
        // Only an answer that fits the buffer, 1 to 2048 bytes, is copied. The bounds are tested
        // while length is still signed, so a negative value cannot turn into a huge size.
        if (body && length >= 1 && length <= static_cast<int>(sizeof dev_info_)) {
            std::memcpy(dev_info_, body, static_cast<size_t>(length));
            dev_info_len_ = static_cast<uint32_t>(length);
        }
        rec_.protection_mode = static_cast<uint32_t>(digest_type);
        // The user key lies inside the answer only when the answer reaches it.
        rec_.user_key = dev_info_len_ >= kUserKeyAt + 4 ? load_le32(dev_info_ + kUserKeyAt) : 0;
        rec_.worker_msg_mode = digest_type == 1 ? 2 : 0;
        if (owner_)
            owner_->SetLoginState(1, rec_);
        // impl_ received its copy of the record in on_success, before the key was known, so the
        // key has to be written there too.
        if (impl_)
            impl_->record().user_key = rec_.user_key;
    }
    deliver(code, nullptr);
}

namespace {

bool parse_json(std::string_view text, Json::Value& out) { return jparse(text, out); }

// Reads a switch that may be sent as a boolean or as a number. A missing member or a text counts
// as false.
bool flag(const Json::Value& data, const char* key)
{
    const Json::Value& v = jmember(data, key);
    return v.isBool() ? v.asBool() : v.isNumeric() ? v.asInt64() != 0 : false;
}

// Size of the information block that on_device_info builds. It must stay above the highest offset
// written there, 893, and within the 2048 bytes of dev_info_.
constexpr uint32_t kHttpDevInfoSize = 1232;

// Maps an HTTP answer to the user's status code. Only status 400 looks at the body:
// {"error_code":"black_ip"} gives 162, while an unreadable body or an unknown text gives 155.
// Status 401 gives 104, as "verify_failed" does, and a status not listed, such as 500, gives 105.
uint32_t http_error_status(int http_status, const std::string& body)
{
    switch (http_status) {
    case 400: {
        Json::Value v;
        if (!parse_json(body, v) || !jmember(v, "error_code").isString())
            return 155;
        const std::string e = v["error_code"].asString();
        if (e == "login_failed_or_block") return 153;
        if (e == "illegal_param") return 155;
        if (e == "verify_failed") return 104;
        if (e == "have_login") return 159;
        if (e == "black_ip") return 162;
        if (e == "device_reboot") return 163;
        return 155;
    }
    case 401: return 104;
    case 404: return 161;
    default: return 105;
    }
}

}  // namespace

void session_conn::report_http_error(int http_status, const std::string& body)
{
    const uint32_t code = http_error_status(http_status, body);
    LoginStatusFunc(code, boost::system::error_code(), "http_msg", body.empty() ? nullptr : body.c_str());
}

// Takes each answer of the HTTP session and sends it to the handler of its stage. Returning false
// ends the login, which happens on any status but 200, on an unusable body, or when a callback has
// stopped the object.
bool session_conn::LoginStatusFunc(int http_status, std::string_view body_view, int stage,
                                   const std::string& cookie, const std::string& csrf_token,
                                   bool& use_switch_event_check)
{
    if (stopped_)
        return false;
    // The view need not end in a zero byte, while the callbacks below receive plain C strings, so
    // an owned copy is made.
    const std::string body(body_view);
    const char* stage_name = conn_stage_name(stage);
    // Login and key answers may carry cookies, tokens and keys: a body reaches the log masked.
    if (gEnableLoginStatus) {
        if (http_status == 200)
            write_net_log("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s\n", rec_.log_tag.c_str(),
                          http_status, stage_name);
        else
            write_net_log("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s, body:%s\n",
                          rec_.log_tag.c_str(), http_status, stage_name,
                          body.empty() ? "empty" : mask_secrets(body).c_str());
    }
    // Relies on the login stages being numbered in one run from stage_login_range to
    // stage_channel_info; a stage added between them is logged as well.
    if (stage >= stage_login_range && stage <= stage_channel_info)
        write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] login http code:%d, stage:%s\n",
                         rec_.log_tag.c_str(), 0, static_cast<void*>(owner_), http_status, stage_name);
    if (http_status != 200) {
        report_http_error(http_status, body);
        return false;
    }
    switch (stage) {
    case stage_login_range:
        return on_login_range(body);
    case stage_login:
        // A login answer without both the cookie and the token is not accepted, even with status
        // 200.
        if (cookie.empty() || csrf_token.empty())
            return false;
        rec_.session_text1 = cookie;
        rec_.session_text2 = csrf_token;
        return true;
    case stage_device_info:
        return on_device_info(body, use_switch_event_check);
    case stage_channel_info:
        return on_channel_info(body);
    case stage_event_check:
        if (rec_.message_callback) {
            const uint64_t dev_type = dev_info_len_ >= 8 ? load_le64(dev_info_) : 0;
            // Tests bits 40 to 43 of the device type: 0x70000000000 shifted right by 40 gives 7
            // and so code 65503. A block shorter than 8 bytes counts as type 0 and gives 65502.
            const uint16_t code = ((dev_type >> 40) & 0xF) == 7 ? 65503 : 65502;
            rec_.message_callback(code, const_cast<char*>(body.c_str()), static_cast<uint32_t>(body.size()),
                                  rec_.user_data);
        }
        return !stopped_;
    default:
        return true;
    }
}

// First stage: copies the device's login options into the record and decides whether the login may
// go on.
bool session_conn::on_login_range(const std::string& body)
{
    Json::Value v;
    if (!parse_json(body, v) || !v.isObject())
        return false;
    // An answer without "data" is accepted; the options in the record then stay as they are.
    if (!v.isMember("data"))
        return true;
    const Json::Value& d = jmember(v, "data");
    rec_.password_enc = flag(d, "password_enc");
    const Json::Value& user = jmember(d, "default_username");
    rec_.default_username = user.isString() ? user.asString() : std::string();
    rec_.support_recover_password = flag(d, "support_recover_password");
    rec_.use_recover_password = flag(d, "use_recover_password");
    rec_.activation_pwd = flag(d, "activation_pwd");
    rec_.syn_activation_pwd_enable = flag(d, "syn_activation_pwd_enable");
    rec_.bHas_default_connect_pwd = flag(d, "bHas_default_connect_pwd");
    rec_.bHas_system_default_pwd = flag(d, "bHas_system_default_pwd");
    rec_.recover_password_need_authentication = flag(d, "recover_password_need_authentication");
    rec_.set_recover_password_flag = flag(d, "set_recover_password_flag");
    rec_.set_recover_password_enable = flag(d, "set_recover_password_enable");
    // A device that reports its first login ends this one: the owner gets state 2, the user gets
    // 154 with the whole answer, and no login request follows.
    if (flag(d, "first_login_flag")) {
        first_login_ = true;
        if (owner_)
            owner_->SetLoginState(2, rec_);
        LoginStatusFunc(154, boost::system::error_code(), "http_msg", body.empty() ? nullptr : body.c_str());
        return false;
    }
    // When the caller asked for the version check, an answer that names no API version ends the
    // login with 158.
    if (rec_.enable_http_api_version_check && jmember(d, "http_api_version").isNull()) {
        LoginStatusFunc(158, boost::system::error_code(), "http_msg", body.empty() ? nullptr : body.c_str());
        return false;
    }
    if (rec_.message_callback && !body.empty()) {
        Json::Value info(Json::objectValue);
        info["real_ip_or_id"] = rec_.requested_address;
        info["real_port"] = rec_.requested_port;
        info["protocol"] = rec_.protocol;
        info["ip"] = rec_.actual_address;
        info["port"] = rec_.actual_port;
        info["is_https"] = rec_.protocol == "https" ? 1 : 0;
        // The answer is embedded as a text, not as a nested object, so the receiver has to parse
        // it a second time.
        info["login_range_info"] = body;
        Json::Value top(Json::objectValue);
        top["info"] = info;
        Json::StreamWriterBuilder w;
        std::string text = Json::writeString(w, top);
        rec_.message_callback(65504, text.data(), static_cast<uint32_t>(text.size()), rec_.user_data);
    }
    return !stopped_;
}

// Builds from JSON a binary block in dev_info_, the buffer the media login fills with its raw
// answer, so GetDevInfoEx serves both kinds of login.
bool session_conn::on_device_info(const std::string& body, bool& use_switch_event_check)
{
    Json::Value v;
    if (!parse_json(body, v) || !v.isObject())
        return false;
    // Kept until on_channel_info, which passes it to the user together with the channel list.
    dev_info_text_ = body;
    // The bytes the answer does not fill are zero rather than left from an earlier login.
    std::memset(dev_info_, 0, kHttpDevInfoSize);
    dev_info_len_ = kHttpDevInfoSize;
    const Json::Value& d = jmember(v, "data");
    // A missing or non-integer member reads as 0, so an incomplete answer still produces a block.
    auto num = [&](const char* k) -> int64_t {
        const Json::Value& n = jmember(d, k);
        return n.isInt64() ? n.asInt64() : n.isUInt64() ? static_cast<int64_t>(n.asUInt64()) : 0;
    };
    const int64_t channels = num("channel_num");
    rec_.channel_num = static_cast<int32_t>(channels);
    // The block has one byte for this count while the record keeps the full number: 300 channels
    // would appear here as 300 - 256 = 44.
    dev_info_[166] = static_cast<uint8_t>(channels);
    const int64_t analog = num("analog_channel_num");
    rec_.analog_channel_num = static_cast<int32_t>(analog);
    dev_info_[245] = static_cast<uint8_t>(analog);
    store_le32(dev_info_ + 724, static_cast<uint32_t>(num("sys_channel_num")));
    dev_info_[893] = d.isObject() && flag(d, "support_new_schedule") ? 1 : 0;
    rec_.enable_encryption = d.isObject() && flag(d, "enable_encryption");
    const Json::Value& type = jmember(d, "dev_type");
    // Unsigned is tried first so that a type with its top bit set keeps all 64 bits.
    const uint64_t dev_type = type.isUInt64() ? type.asUInt64() : type.isInt64() ? static_cast<uint64_t>(type.asInt64()) : 0;
    store_le64(dev_info_, dev_type);
    dev_info_[282] = static_cast<uint8_t>(num("dev_play_backcap"));
    if (d.isObject() && flag(d, "support_backward_play"))
        dev_info_[500] |= 2;
    if (jmember(d, "mac_addr").isString()) {
        const std::string mac = jmember(d, "mac_addr").asString();
        // At most 36 bytes are copied, so a long text cannot run into the fields behind it.
        std::memcpy(dev_info_ + 80, mac.data(), std::min<size_t>(mac.size(), 36));
    }
    // The same four-bit test as in the event stage; here it tells the HTTP session which kind of
    // event check to use.
    use_switch_event_check = ((dev_type >> 40) & 0xF) == 7;
    return true;
}

// Last stage: the HTTP login counts as complete here, and only now do the state and the owner
// change to logged in.
bool session_conn::on_channel_info(const std::string& body)
{
    Json::Value v;
    if (!parse_json(body, v) || !v.isObject())
        return false;
    std::array<std::string, 256> names;
    const Json::Value& items = jmember(jmember(jmember(v, "data"), "channel_param"), "items");
    if (items.isArray()) {
        // A name keeps the index of its item. Items without a text leave an empty name, and those
        // beyond 256 are ignored.
        for (Json::ArrayIndex i = 0; i < items.size() && i < names.size(); ++i) {
            const Json::Value& c = jmember(items[i], "channel");
            if (c.isString())
                names[i] = c.asString();
        }
    }
    login_state_ = 1;
    connect_on_ = false;
    connect_secs_ = 0;
    if (owner_) {
        owner_->SetLoginState(1, rec_);
        owner_->SetChannelList(std::move(names));
    }
    // As after a media login, the path goes out once, before the final callback.
    if (!path_mode_reported_) {
        path_mode_reported_ = true;
        report_path_mode(path_mode_, 0, 0, 0, 0, regions_, current_region_);
        if (stopped_)
            return false;
    }
    if (rec_.http_callback) {
        rec_.http_callback(rec_.protocol == "https" ? 152 : 151, dev_info_text_.c_str(), body.c_str(),
                           rec_.user_data);
    }
    // The device text has been delivered and is not needed again.
    dev_info_text_.clear();
    return !stopped_;
}

void session_conn::SetCheckEven(const std::string& text)
{
    if (!stopped_ && impl_)
        impl_->SetCheckEven(text);
}

template <typename F>
void session_conn::on_io(F&& f)
{
    // Without the SDK's threads (a stop after release) nothing else runs on the context.
    if (!wz::net_context_pool::instance().running())
        f();
    else
        io_.sync_call(std::forward<F>(f));
}

// listeners_ is read by handlers running on io_, so changes go through on_io to the same context
// instead of taking a lock. A second call with the same key replaces the earlier entry.
void session_conn::register_p2p_mode_listen(const void* key, uint16_t port, bool enabled)
{
    on_io([self = shared_from_this(), key, port, enabled] { self->listeners_[key] = {port, enabled}; });
}

void session_conn::unregister_p2p_mode_listen(const void* key)
{
    on_io([self = shared_from_this(), key] { self->listeners_.erase(key); });
}

// Posts the work to io_, so it can be called from elsewhere; the texts are taken by value because
// the handler runs after the caller has returned.
void session_conn::on_wz_p2p_msg(uint16_t port, int mode, std::string regions, std::string current)
{
    boost::asio::post(io_, [self = shared_from_this(), port, mode, regions = std::move(regions),
                            current = std::move(current)] {
        if (self->stopped_)
            return;
        for (const auto& [key, entry] : self->listeners_) {
            // A mode change counts only if an enabled listener watches this port and the
            // connection is not in its closed state.
            if (entry.first != port || !entry.second || self->login_state_ == 2)
                continue;
            // The same mode and regions as last time are not reported again.
            if (self->path_mode_ == mode && self->regions_ == regions && self->current_region_ == current)
                continue;
            self->report_path_mode(mode, 0, 0, 0, 0, regions, current);
            self->path_mode_ = mode;
            self->regions_ = regions;
            self->current_region_ = current;
            self->path_mode_reported_ = true;
            if (gEnableLoginStatus)
                write_net_log("%s session_conn:on_wz_p2p_msg, mode:%s\n", self->rec_.log_tag.c_str(),
                              mode == 0 ? "p2p" : mode == 1 ? "relay" : mode == 2 ? "lan" : "unknown");
            // One report per message, even if several listeners share the port. Leaving here also
            // means the map is not walked further after a callback that may have changed it.
            return;
        }
    });
}

// Alarms pass only while logged in. The body is handed on without a copy, so the callback must not
// keep the pointer.
void session_conn::ProcessAlarmReport(const MsgHeadWrap& head, const uint8_t* body)
{
    if (stopped_ || login_state_ != 1 || !rec_.message_callback)
        return;
    rec_.message_callback(head.sub, const_cast<uint8_t*>(body), head.size, rec_.user_data);
}

bool session_conn::GetDevInfoEx(void* buffer, unsigned capacity) const
{
    if (stopped_ || login_state_ != 1 || !buffer)
        return false;
    // Copies the smaller of the two sizes: a 500-byte buffer gets the first 500 bytes of a
    // 1232-byte block. The call returns true in that case too and does not tell the length.
    std::memcpy(buffer, dev_info_, std::min<size_t>(dev_info_len_, capacity));
    return true;
}

void session_conn::_QuerySet(result_promise promise, const void* request, unsigned msg_type,
                             timeout_task_type type, unsigned value)
{
    // A stopped or unstarted connection answers 0 straight away, so the waiting caller does not
    // depend on a session that will not reply.
    if (stopped_ || !impl_) {
        promise->set_value(0);
        return;
    }
    impl_->_QuerySet(std::move(promise), request, msg_type, type, value);
}

void session_conn::_RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test)
{
    if (!stopped_ && impl_)
        impl_->_RemoteTestStop(seq, test);
}

}  // namespace wznet
