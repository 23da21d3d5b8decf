/*
 * Joins caller threads to a session_conn that lives on one I/O context. StartEx turns a request
 * into a login_record and queues start_step, which builds the supervisor on that context; the
 * supervisor reports back through SetLoginState, and the getters hand out copies of what it left.
 * Request and login state are shared under mutex_, while supervisor_ is touched on the I/O context
 * only, so calls that need it go through on_io. Stop clears started_ before it removes the
 * supervisor, so a start still queued does nothing. Status callbacks are called with mutex_
 * released, because they may call back into the connection.
 */
#include "DevConnection.h"

#include "workers/worker_link.h"

#include "net_log.h"
#include "session_conn.h"

#include <boost/asio/dispatch.hpp>
#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <future>

namespace wznet {

namespace {

// Atomic, as set_conn_tick_ms may change it while other threads read it through conn_tick.
std::atomic<int> g_tick_ms{1000};

// Constructing a std::string from null is undefined, so null becomes empty; past this point the
// two can't be told apart.
std::string text_or_empty(const char* p) { return p ? std::string(p) : std::string(); }

// Used for the login JSON only. A type without a case reads "ip", the same as type 0.
const char* p2p_type_word(int login_type)
{
    switch (login_type) {
    case 0: return "ip";
    case 1: return "id";
    case 2: case 22: return "tutk";
    case 4: return "K23";
    case 5: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
        return "vv";
    case 7: return "jtvv";
    case 9: return "shangyun v2";
    case 10: return "K17";
    case 11: return "QX4";
    case 23: return "ddns";
    case 24: return "jt";
    default: return "ip";
    }
}

// For these types StartEx refuses a request whose id_server_addr is null.
bool needs_id_server(int login_type) { return login_type == 1 || login_type == 10 || login_type == 11; }

// Types reached by id alone get port 0 whatever the caller passed: type 1 with port 9000 gives 0,
// type 23 with 9000 keeps 9000. That 0 also goes into the log tag, the JSON and the login record.
int effective_port(const JTNetConnectionParamV1& req)
{
    const int t = req.login_type;
    return (t == 1 || t == 10 || t == 11 || t == 24) ? 0 : req.port;
}

// Lower-case hex SHA-256; empty when it cannot be computed.
std::string sha256_hex(const std::string& text)
{
    uint8_t d[32];
    unsigned n = 0;
    // Owned by a unique_ptr so that each return below frees the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The steps run in this order and stop at the first failure, so the digest is read only when
    // all 32 bytes were written.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), d, &n) != 1 || n != sizeof d)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        // High half first: byte 0xAF gives 'a' (10), then 'f' (15), so 32 bytes make 64
        // characters.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Cuts the text to fit and always terminates it: with width 8, ten characters become seven and a
// NUL. The width must be at least 1, since width - 1 would wrap at 0. Bytes behind the terminator
// keep their old content.
void copy_text(char* dst, size_t width, const std::string& src)
{
    const size_t n = std::min(src.size(), width - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

// The types for which _QuerySet refuses to wait on the I/O context's own thread. A new type whose
// answer arrives on that thread belongs in this list, or such a call would block the thread that
// has to deliver it.
bool is_answer_awaited(timeout_task_type t)
{
    switch (t) {
    case timeout_task_type::ptz_control: case timeout_task_type::req_control:
    case timeout_task_type::query_param: case timeout_task_type::query_param_ex:
    case timeout_task_type::query_temporary_param: case timeout_task_type::query_record:
    case timeout_task_type::query_record_ex: case timeout_task_type::new_query_record_ex:
    case timeout_task_type::set_param: case timeout_task_type::set_param_ex:
    case timeout_task_type::query_param_json: case timeout_task_type::set_param_json:
    case timeout_task_type::sync_record_by_month: case timeout_task_type::sync_record_by_day:
        return true;
    default:
        return false;
    }
}

std::chrono::milliseconds conn_tick() { return std::chrono::milliseconds(g_tick_ms.load()); }
// Zero or a negative value restores the default of 1000 ms.
void set_conn_tick_ms(int ms) { g_tick_ms.store(ms > 0 ? ms : 1000); }

// The context is picked once and kept for the object's life, so every start and stop of this
// connection runs on the same one.
DevConnection::DevConnection() : io_(wz::net_context_pool::instance().get_io_context())
{
    wz_event_create(&login_event_, 1, 0);
}

DevConnection::~DevConnection()
{
    wz_event_destroy(&login_event_);
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    OPENSSL_cleanse(password_.data(), password_.size());
    OPENSSL_cleanse(saved_texts_[2].data(), saved_texts_[2].size());
    OPENSSL_cleanse(rec_.password.data(), rec_.password.size());
}

// Callers capture locals by reference and read them right afterwards, so f must have run by the
// time this returns. Never call it with mutex_ held: work on the I/O context takes that mutex
// (SetLoginState, start_step), and both sides would wait for each other.
template <typename F>
void DevConnection::on_io(F&& f)
{
    // With the SDK's threads gone nothing else runs on the context, so the work runs here.
    if (!wz::net_context_pool::instance().running()) {
        f();
        return;
    }
    io_.sync_call(std::forward<F>(f));
}

std::string DevConnection::protocol_word(uint8_t protocol, uint8_t auto_protocol)
{
    if (protocol == 0 && auto_protocol == 0)
        return "media";
    // An explicit protocol wins over auto_protocol. With protocol 0 and auto_protocol 1, v becomes
    // 7, which matches no word and gives "auto"; protocol 2 gives "http" whatever the second
    // argument is.
    const int v = protocol ? protocol : 7;
    return v == 1 ? "media" : v == 2 ? "http" : v == 4 ? "https" : "auto";
}

// The port is the effective one from StartEx, not req.port. User name and password are not put
// into this text; they reach the supervisor in the login_record.
std::string DevConnection::login_json(const JTNetConnectionParamV1& req, const std::string& id_server,
                                      const std::string& tag, int port)
{
    Json::Value v(Json::objectValue);
    v["ip or id"] = text_or_empty(req.ip_or_id);
    v["ddns id server addr"] = id_server;
    v["p2p alone"] = 0;
    v["log_msg"] = "sdk_new";
    v["remote_terminal_info"] = text_or_empty(req.remote_terminal_info);
    v["register_uid"] = text_or_empty(req.register_uid);
    v["enable_http_api_version_check"] = req.enable_http_api_version_check;
    v["enable_new_cgi_check"] = req.enable_new_cgi_check;
    v["support_new_schedule"] = req.support_new_schedule;
    v["p2p type"] = p2p_type_word(req.login_type);
    v["port"] = static_cast<Json::UInt>(port);
    v["oem type int"] = static_cast<Json::UInt>(req.oem_type);
    v["login type int"] = static_cast<Json::UInt>(req.login_type);
    v["protocol"] = protocol_word(req.protocol, req.auto_protocol);
    v["has_real_protocol"] = req.has_real_protocol ? 1 : 0;
    v["log_dev"] = tag;
    Json::StreamWriterBuilder w;
    return Json::writeString(w, v);
}

// True means that the start was queued, not that the login succeeded: the outcome arrives later
// through SetLoginState and login_event_. The object must be owned by a shared_ptr, as
// shared_from_this throws otherwise.
bool DevConnection::StartEx(const JTNetConnectionParamV1* in, bool reset)
{
    if (!in)
        return false;
    if (!reset) {
        // The struct copy holds only the caller's pointers, so these texts get strings of their
        // own for a later Reset. On a reset the request already points into saved_texts_, which
        // therefore must not be rewritten here.
        saved_ = *in;
        saved_texts_[0] = text_or_empty(in->ip_or_id);
        saved_texts_[1] = text_or_empty(in->user);
        saved_texts_[2] = text_or_empty(in->password);
        saved_texts_[3] = text_or_empty(in->id_server_addr);
        saved_texts_[4] = text_or_empty(in->remote_terminal_info);
        saved_texts_[5] = text_or_empty(in->register_uid);
    }
    const JTNetConnectionParamV1& req = *in;
    const int type = req.login_type;
    std::string address, device_id, id_server;
    // Only type 0 treats ip_or_id as an address. The other types keep it as the device id and set
    // address_ to loopback; type 23 uses the same text as its id server too.
    if (type != 0) {
        device_id = text_or_empty(req.ip_or_id);
        address = "127.0.0.1";
        if (needs_id_server(type)) {
            // Tested for null first, because a std::string can't be assigned from a null pointer.
            // An empty text passes.
            if (!req.id_server_addr)
                return false;
            id_server = req.id_server_addr;
        } else if (type == 23) {
            id_server = text_or_empty(req.ip_or_id);
        }
    } else {
        address = text_or_empty(req.ip_or_id);
    }
    const int port = effective_port(req);
    char tag[64];
    // Name "cam1" with port 9000 gives "[cam1:9000]". snprintf cuts at 63 characters, so a very
    // long id loses the port and the closing bracket.
    std::snprintf(tag, sizeof tag, "[%s:%d]", text_or_empty(req.ip_or_id).c_str(), port);
    const std::string login_text = login_json(req, id_server, tag, port);
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT,
                     reset ? "[%s ch:%d this:%p] call login by reset\n" : "[%s ch:%d this:%p] user call login\n",
                     tag, 0, static_cast<void*>(this));
    {
        // One lock spans the whole update, so a reader sees either the old login or the new one,
        // never a mixture.
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = address;
        device_id_ = device_id;
        id_server_ = id_server;
        user_ = text_or_empty(req.user);
        password_ = text_or_empty(req.password);
        login_type_ = type;
        auto_reconnect_.store(req.auto_reconnect);
        tag_ = tag;
        // Cleared before the start is queued, so that a thread waiting on login_event_ isn't
        // released by the previous login.
        logged_in_ = false;
        wz_event_reset(&login_event_);
        worker_msg_mode_ = 0;
        // The record is built afresh, but the old digest is carried over for a request that brings
        // no register_uid or no address.
        const std::string digest = rec_.register_digest;
        login_record rec;
        // Requested and actual values start out equal; a record passed to SetLoginState may later
        // replace both.
        rec.requested_address = rec.actual_address = text_or_empty(req.ip_or_id);
        rec.requested_port = rec.actual_port = port;
        rec.log_tag = tag;
        rec.user = user_;
        rec.password = password_;
        rec.protocol = rec.protocol2 = protocol_word(req.protocol, req.auto_protocol);
        rec.customer = "default";
        rec.oem_type = req.oem_type;
        rec.login_flags = req.login_flags;
        rec.auto_reconnect = req.auto_reconnect != 0;
        rec.remote_terminal_info = saved_texts_[4];
        const std::string& uid = saved_texts_[5];
        rec.register_digest = digest;
        // The parts are joined without separators: uid "u1", address "cam1" and port 9000 hash the
        // text "u1cam19000".
        if (!uid.empty() && !rec.actual_address.empty())
            rec.register_digest = sha256_hex(uid + rec.actual_address + std::to_string(rec.actual_port));
        rec.enable_http_api_version_check = req.enable_http_api_version_check != 0;
        rec.enable_new_cgi_check = req.enable_new_cgi_check != 0;
        rec.disable_media_in_auto_mode = req.disable_media_in_auto_mode != 0;
        rec.login_type_24 = type == 24;
        rec.support_new_schedule = req.support_new_schedule != 0;
        std::memcpy(rec.reserved0, req.reserved0, sizeof rec.reserved0);
        rec.reserved1 = req.reserved1;
        rec.user_data = req.user_data;
        rec.message_callback = req.message_callback;
        rec.status_callback = req.status_callback;
        rec.http_callback = req.http_callback;
        rec.status_callback_ex = req.status_callback_ex;
        // Parsed only to check that it is valid JSON; the original text is what gets stored.
        // Invalid text is dropped and the login goes on without it.
        if (req.event_check_ext_data) {
            Json::Value parsed;
            Json::CharReaderBuilder b;
            std::string errs;
            std::unique_ptr<Json::CharReader> reader(b.newCharReader());
            const std::string t = req.event_check_ext_data;
            if (reader->parse(t.data(), t.data() + t.size(), &parsed, &errs))
                rec.event_check_ext_data = t;
        }
        // Wiped first, because the move below may free the old buffer with the password still in
        // it.
        OPENSSL_cleanse(rec_.password.data(), rec_.password.size());
        rec_ = std::move(rec);
    }
    // Must come before the dispatch: start_step returns at once when this is false.
    started_ = true;
    // On the I/O thread itself dispatch may run start_step inline, and start_step locks mutex_, so
    // the lock above has to be released by now. The captured self keeps the object alive until the
    // step has run.
    boost::asio::dispatch(io_, [self = shared_from_this(), login_text] { self->start_step(login_text); });
    return true;
}

void DevConnection::start_step(const std::string& login_text)
{
    // A Stop came between StartEx and this step, so no supervisor may be created.
    if (!started_)
        return;
    // A second StartEx without a Stop finds the earlier supervisor still here; it is stopped
    // first, so that the connection has only one.
    if (supervisor_) {
        supervisor_->stop();
        supervisor_.reset();
    }
    // Copied under the lock, then used without it: the supervisor reports through SetLoginState,
    // which takes the same mutex.
    login_record copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy = rec_;
    }
    supervisor_ = std::make_shared<session_conn>(this, io_, login_text, copy);
    supervisor_->start();
}

// Returns after the supervisor has been stopped on its own context. The caller must not hold
// mutex_.
void DevConnection::Stop(bool reset)
{
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT,
                     reset ? "[%s ch:%d this:%p] call logout by reset\n" : "[%s ch:%d this:%p] user call logout\n",
                     log_tag().c_str(), 0, static_cast<void*>(this));
    // Cleared before the supervisor is removed, so that a start_step still in the queue can't put
    // a new one in its place.
    started_ = false;
    auto_reconnect_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logged_in_ = false;
    }
    on_io([this] {
        if (supervisor_) {
            supervisor_->stop();
            supervisor_.reset();
        }
    });
    JTNetStatusCallbackEx ex = nullptr;
    JTNetStatusCallback plain = nullptr;
    void* user = nullptr;
    {
        // The session texts go only after the supervisor has stopped. The callback pointers are
        // copied here so that they can be called once the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        rec_.session_text1.clear();
        rec_.session_text2.clear();
        ex = rec_.status_callback_ex;
        plain = rec_.status_callback;
        user = rec_.user_data;
    }
    // Only a stop made by Reset reports status 4; a stop by the user is silent. The extended
    // callback takes precedence, and the plain one is used only without it.
    if (reset) {
        if (ex)
            ex(4, nullptr, user);
        else if (plain)
            plain(4, user);
    }
}

void DevConnection::Halt()
{
    // Waits for a start under way on the I/O threads: none follows once this returns.
    gate_.close();
    StopOneShots();
}

// The set holds a plain pointer and doesn't own it, so the caller must call RemoveOneShot before
// the socket is destroyed. After false the socket isn't registered.
bool DevConnection::AddOneShot(worker_socket* socket)
{
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    if (oneshots_closed_)
        return false;
    oneshots_.insert(socket);
    return true;
}

void DevConnection::RemoveOneShot(worker_socket* socket)
{
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    oneshots_.erase(socket);
}

void DevConnection::StopOneShots()
{
    // Under the lock: an exchange that ends meanwhile waits to leave until its socket is shut.
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    oneshots_closed_ = true;
    // The mutex isn't recursive, so nothing that kill runs on this thread may call RemoveOneShot.
    for (worker_socket* s : oneshots_)
        s->kill();
}

// Replays the last request of the user. With a status callback set, the caller sees status 4 from
// the Stop before the new login begins.
bool DevConnection::Reset()
{
    Stop(true);
    wz_event_reset(&login_event_);
    JTNetConnectionParamV1 req = saved_;
    // These pointers stay valid throughout StartEx, because with reset true it doesn't write to
    // saved_texts_.
    req.ip_or_id = saved_texts_[0].c_str();
    req.user = saved_texts_[1].c_str();
    req.password = saved_texts_[2].c_str();
    req.id_server_addr = saved_texts_[3].c_str();
    req.remote_terminal_info = saved_texts_[4].c_str();
    req.register_uid = saved_texts_[5].c_str();
    return StartEx(&req, true);
}

// Kind 1 stores the record and marks the login done; kind 2 stores the record but leaves the
// connection logged out; kind 0 marks it logged out and drops the session texts. Any other kind
// only marks it logged out.
void DevConnection::SetLoginState(int kind, const login_record& rec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == 1 || kind == 2) {
        // Replaces the whole record, callbacks and user data included, so the supervisor must pass
        // one that grew from the copy start_step gave it.
        rec_ = rec;
        worker_msg_mode_ = rec.worker_msg_mode;
    }
    if (kind == 1) {
        // Set before the event, so that a thread woken by the event already finds logged_in()
        // true.
        logged_in_ = true;
        wz_event_set(&login_event_);
    } else {
        logged_in_ = false;
        wz_event_reset(&login_event_);
        if (kind == 0) {
            // A lost HTTP API session's cookie and token are dead: nothing may send them again.
            rec_.session_text1.clear();
            rec_.session_text2.clear();
        }
    }
}

void DevConnection::SetChannelList(std::array<std::string, 256>&& list)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // All 256 entries are overwritten, so no name from an earlier login remains.
    for (size_t i = 0; i < list.size(); ++i)
        channels_[i] = std::move(list[i]);
}

// Until a login record replaces it, this is the caller's ip_or_id, which for types other than 0 is
// a device id rather than an address.
std::string DevConnection::GetIP()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rec_.actual_address;
}

// "auto" counts as not media, so the answer may change once a login has stored the protocol it
// settled on.
bool DevConnection::IsMediaProtocol()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rec_.protocol == "media";
}

uint8_t DevConnection::worker_msg_mode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_msg_mode_;
}

// Address, port and key come from the login record, whereas user, password and login type come
// from the request.
worker_view DevConnection::WorkerView()
{
    std::lock_guard<std::mutex> lock(mutex_);
    worker_view v;
    v.address = rec_.actual_address;
    v.media_port = static_cast<uint16_t>(rec_.actual_port);
    v.request_word = rec_.user_key;
    v.mode_bits = worker_msg_mode_;
    v.protection_mode = static_cast<int>(rec_.protection_mode);
    v.login_type_24 = login_type_ == 24;
    v.media_protocol = rec_.protocol == "media";
    v.log_tag = tag_;
    v.user = user_;
    v.password = password_;
    return v;
}

// Dropped unless the connection is logged in, so a worker's status after a Stop or a lost login
// doesn't reach the caller.
void DevConnection::ReportWorkerStatus(uint32_t code)
{
    JTNetStatusCallbackEx ex = nullptr;
    JTNetStatusCallback plain = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!logged_in_)
            return;
        ex = rec_.status_callback_ex;
        plain = rec_.status_callback;
        user = rec_.user_data;
    }
    if (ex)
        ex(code, nullptr, user);
    else if (plain)
        plain(code, user);
}

std::string DevConnection::log_tag()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tag_;
}

bool DevConnection::GetHttpDevInfo(JTNetHttpDevInfo* out)
{
    if (!out)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Port 0 is what id logins such as type 1 carry until a login record supplies a real one, so
    // they get false until then, with the output untouched.
    if (rec_.actual_address.empty() || rec_.actual_port == 0)
        return false;
    std::memset(out->actual_address, 0, sizeof out->actual_address);
    std::memset(out->actual_address2, 0, sizeof out->actual_address2);
    // Gives back what the caller asked for: the device id when there is one, otherwise the
    // address.
    copy_text(out->address, sizeof out->address, device_id_.empty() ? address_ : device_id_);
    copy_text(out->actual_address, sizeof out->actual_address, rec_.actual_address);
    out->actual_port = rec_.actual_port;
    out->https = rec_.protocol == "https";
    out->password_enc = rec_.password_enc;
    out->support_recover_password = rec_.support_recover_password;
    out->use_recover_password = rec_.use_recover_password;
    copy_text(out->session_text2, sizeof out->session_text2, rec_.session_text2);
    copy_text(out->session_text1, sizeof out->session_text1, rec_.session_text1);
    copy_text(out->default_username, sizeof out->default_username, rec_.default_username);
    out->requested_port = rec_.requested_port;
    copy_text(out->protocol, sizeof out->protocol, rec_.protocol);
    out->channel_num = rec_.channel_num;
    out->analog_channel_num = rec_.analog_channel_num;
    out->activation_pwd = rec_.activation_pwd;
    out->syn_activation_pwd_enable = rec_.syn_activation_pwd_enable;
    out->bHas_default_connect_pwd = rec_.bHas_default_connect_pwd;
    out->bHas_system_default_pwd = rec_.bHas_system_default_pwd;
    out->recover_password_need_authentication = rec_.recover_password_need_authentication;
    out->set_recover_password_flag = rec_.set_recover_password_flag;
    out->set_recover_password_enable = rec_.set_recover_password_enable;
    copy_text(out->actual_address2, sizeof out->actual_address2, rec_.actual_address);
    return true;
}

// Gives 0 both when there is no supervisor and when the supervisor declines.
unsigned DevConnection::GetDevInfoEx(void* buffer, unsigned size)
{
    unsigned result = 0;
    on_io([&] {
        if (supervisor_)
            result = supervisor_->GetDevInfoEx(buffer, size) ? 1 : 0;
    });
    return result;
}

// Hands the request to the supervisor and blocks until the promise is answered or dropped. A
// result of 0 also stands for not logged in, no supervisor, or a request dropped without an
// answer.
unsigned DevConnection::_QuerySet(const void* request, unsigned msg_type, timeout_task_type type,
                                  unsigned value)
{
    if (!logged_in_)
        return 0;
    // The answer and the time-out of an awaited request both run on this context's thread: waiting
    // for them there would never end.
    if (is_answer_awaited(type) && io_.get_executor().running_in_this_thread())
        return 0;
    // Shared, because the supervisor may keep it until the device answers, long after on_io has
    // returned.
    auto promise = std::make_shared<std::promise<unsigned>>();
    auto future = promise->get_future();
    on_io([&] {
        if (supervisor_)
            supervisor_->_QuerySet(promise, request, msg_type, type, value);
        else
            promise->set_value(0);
    });
    // Gives up this thread's share. If the supervisor then lets go of its own without answering,
    // the promise is destroyed and get() throws broken_promise, which becomes 0 below; with this
    // share still held, get() would wait for ever.
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return 0;
    }
}

bool DevConnection::SetCheckEven(const std::string& text)
{
    bool http = false;
    on_io([&] {
        // Asks the supervisor's own record rather than rec_; on the I/O context this needs no
        // mutex_.
        if (supervisor_ && (supervisor_->record().protocol == "http" || supervisor_->record().protocol == "https")) {
            supervisor_->SetCheckEven(text);
            http = true;
        }
    });
    return http;
}

// After a Stop or a lost login the cookie and token are empty, while address and port still hold
// their last values.
DevConnection::login_info DevConnection::GetLoginInfo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    login_info out;
    out.cookie = rec_.session_text1;
    out.csrf_token = rec_.session_text2;
    out.address = rec_.actual_address;
    out.port = rec_.actual_port;
    out.https = rec_.protocol == "https";
    out.enable_encryption = rec_.enable_encryption;
    out.login_type = login_type_;
    out.log_tag = tag_;
    return out;
}

std::string DevConnection::channel_name(size_t channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Valid channels are 0 to 255; 256 gives an empty string, just like a channel without a name.
    return channel < channels_.size() ? channels_[channel] : std::string();
}

// Does nothing, and reports nothing, when no supervisor is running.
void DevConnection::_RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test)
{
    on_io([&] {
        if (supervisor_)
            supervisor_->_RemoteTestStop(seq, test);
    });
}

}  // namespace wznet
