/*
 * Holds one device's login, its running tasks and the callbacks through which its results reach
 * the caller. A login first ends whatever ran before, then reads its JSON into a connection record
 * and starts the connection; logout takes the tasks off the list, stops them and then stops the
 * connection. Three locks split the state: task_lock_ for the task list, the login context's mutex
 * for the connection and what it reported, callback_lock_ for the message callbacks. Tasks are
 * stopped and message callbacks are called with these locks released, because either may lead back
 * into the device. A global list of weak references lets all devices be logged out, or the owner
 * of a task be found.
 */
#include "CWZDevice.h"

#include "CParamRemoteTest.h"
#include "api_log.h"
#include "connection.h"
#include "param_call.h"
#include "json_io.h"
#include "wrapper_state.h"
#include "tasks/record_info.h"

#include "hl/handle_table.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

using jtapi::write_api_log;

namespace {

using device_table = hl::handle_table<CWZDevice>;

// Guards g_live only. Users copy the list and release this mutex before they call into a device,
// so it is not held while a device's own locks are taken.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<CWZDevice>> g_live;  // every device object with a handle

struct word_number {
    const char* word;
    int number;
};

// Exact matches only, case included; anything else is 0.
const word_number kP2PTypes[] = {
    {"ip", 0}, {"id", 1}, {"tutk", 2}, {"tavik", 4}, {"K23", 4}, {"vv", 5}, {"jtvv", 7},
    {"shangyun v2", 9}, {"K17", 10}, {"norva ur", 11}, {"QX4", 11}, {"ddns", 23}, {"jt", 24},
};

// Returns the number of the first equal word. Since 0 also stands for a listed word, an unknown
// word acts like "ip" or "default".
int lookup(const word_number* table, size_t n, const std::string& word)
{
    for (size_t i = 0; i < n; ++i)
        if (word == table[i].word)
            return table[i].number;
    return 0;
}

// OPENSSL_cleanse is used because a plain memset of memory about to be dropped may be optimised
// away. The size is still needed for the wipe, so clear() comes last.
void cleanse(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

namespace jtapi {

const word_number kOemTypes[] = {{"default", 0}, {"qob", 2}};

int oem_type_number(const std::string& word) { return lookup(kOemTypes, std::size(kOemTypes), word); }
int p2p_type_number(const std::string& word) { return lookup(kP2PTypes, std::size(kP2PTypes), word); }

// The transport mask of a login: 1 private media protocol, 2 HTTP, 4 HTTPS; `real` reports
// whether the record's real-protocol byte is set.
int transport_mask(const request& r, bool* real)
{
    *real = false;
    // A copy that the matching below may overwrite.
    std::string text;
    // The first member present wins: real_protocol, then protocol, then enable_http_check. Only
    // real_protocol sets `real`.
    if (r.has("real_protocol")) {
        text = r.text("real_protocol");
        *real = true;
    } else if (r.has("protocol")) {
        text = r.text("protocol");
    } else if (r.has("enable_http_check")) {
        // 7 is all three transports, 1 + 2 + 4.
        return r.boolean("enable_http_check") ? 7 : 1;
    } else {
        return 0;
    }
    // "auto" anywhere in the text overrides any other word beside it and withdraws `real`, even
    // when it came from real_protocol.
    if (text.find("auto") != std::string::npos) {
        *real = false;
        return 7;
    }
    int mask = 0;
    // Finds a word and overwrites it with zeros so that it cannot match again as part of a shorter
    // word.
    auto take = [&text](const char* word) {
        const size_t at = text.find(word);
        if (at == std::string::npos)
            return false;
        std::fill(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + std::strlen(word)), '0');
        return true;
    };
    if (take("media"))
        mask += 1;
    // Must come before the search for "http", which is contained in "https". "media,https" gives 1
    // + 4 = 5 because the blanked word no longer matches; "http,https" gives 4 + 2 = 6.
    if (take("https"))
        mask += 4;
    if (text.find("http") != std::string::npos)
        mask += 2;
    return mask;
}

}  // namespace jtapi

// ---------------------------------------------------------------------------------------------

CWZDevice::CWZDevice()
    : ctx_(std::make_shared<jtapi::login_context>()),
      record_state_(std::make_shared<jtapi::record_search_state>()),
      remote_test_(std::make_unique<CParamRemoteTest>(this)),
      param_pages_(std::make_unique<jtparam::device_pages>())
{
}

// The tasks and the connection are stopped while the members they use still exist.
CWZDevice::~CWZDevice()
{
    logout();
    cleanse(password_copy_);
}

void* CWZDevice::add_device(std::shared_ptr<CWZDevice> device)
{
    // Taken before the move below, which leaves `device` empty.
    std::weak_ptr<CWZDevice> weak = device;
    void* handle = device_table::instance().add(std::move(device));
    if (handle) {
        // Only a device that got a handle is listed. Entries of destroyed devices are dropped here
        // and nowhere else, so readers of the list must expect weak references that no longer
        // lock.
        std::lock_guard<std::mutex> lock(g_live_mutex);
        g_live.erase(std::remove_if(g_live.begin(), g_live.end(), [](const auto& w) { return w.expired(); }),
                     g_live.end());
        g_live.push_back(std::move(weak));
    }
    return handle;
}

bool CWZDevice::login_password_is(const std::string& text)
{
    std::lock_guard<std::mutex> lock(task_lock_);
    // The lengths are compared first, which keeps CRYPTO_memcmp within both buffers. Its running
    // time does not depend on where the bytes differ.
    return text.size() == password_copy_.size() && CRYPTO_memcmp(text.data(), password_copy_.data(), text.size()) == 0;
}

std::shared_ptr<CWZDevice> CWZDevice::get_device(const void* handle) { return device_table::instance().find(handle); }

std::shared_ptr<CWZDevice> CWZDevice::take_device(const void* handle) { return device_table::instance().take(handle); }

void CWZDevice::logout_all()
{
    // Logout waits for tasks and for the connection's thread, so it works on a copy: a callback
    // that needs g_live_mutex meanwhile must not be blocked by this loop.
    std::vector<std::weak_ptr<CWZDevice>> all;
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        all = g_live;
    }
    for (auto& w : all)
        if (auto d = w.lock())
            d->logout();
}

// Finds the device whose task list holds this address. The pointer serves only as a map key and is
// not dereferenced, so one that no device lists gives null.
std::shared_ptr<CWZDevice> CWZDevice::find_session_device(const void* task)
{
    if (!task)
        return nullptr;
    std::vector<std::weak_ptr<CWZDevice>> all;
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        all = g_live;
    }
    // The locked reference keeps the device alive during the check and is what the caller
    // receives.
    for (const auto& w : all)
        if (auto d = w.lock(); d && d->is_session_exist(static_cast<const base_instance*>(task)))
            return d;
    return nullptr;
}

std::string CWZDevice::log_name()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->log_name;
}

void* CWZDevice::connection()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->connection;
}

void CWZDevice::stop_connection()
{
    jtapi::login_context& c = *ctx_;
    void* handle = nullptr;
    std::shared_ptr<hl::callback_gate> gate;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        // Nothing to stop, which makes repeated calls harmless and covers a device that never
        // logged in.
        if (!c.logged_in && !c.connection)
            return;
        // Cleared first, so that reports racing the stop are dropped.
        c.logged_in = false;
        handle = c.connection;
        gate = c.gate;
        // Shut under the lock, but closed and stopped outside it: both may have to wait for a
        // callback, and one that calls connection() or log_name() needs this same mutex.
        gate->shut();
    }
    gate->close();
    // Waits for the connection's thread: no callback runs after this returns.
    JTNetConnectionStop(&handle);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        // Dropped only after the stop has returned, when no callback can still be using them.
        c.connection = nullptr;
        c.chn_status.reset();
        c.alarm_changed = false;
        c.status_callback = nullptr;
        c.alarm_callback = nullptr;
        c.raw_alarm_callback = nullptr;
        c.user = nullptr;
        c.outbox.clear();
        name = c.log_name;
    }
    write_api_log("[%s] call <connection logout> result:success\n", name.c_str());
}

// Passes a halt on to the connection. While login is still inside the start call there is no
// handle yet, so the request is noted in halt_starting_ and login carries it out once it has the
// handle.
void CWZDevice::halt()
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(ctx_->mu);
        handle = ctx_->connection;
        if (ctx_->starting)
            halt_starting_ = true;
    }
    JTNetConnectionHalt(handle);
}

// Shuts the callbacks of the tasks and the connection but stops nothing and leaves the task list
// as it is; logout does the rest. The two locks are taken one after the other, not nested.
void CWZDevice::shut()
{
    {
        std::lock_guard<std::mutex> lock(task_lock_);
        for (auto& entry : tasks_)
            entry.second->shut();
    }
    std::lock_guard<std::mutex> lock(ctx_->mu);
    ctx_->gate->shut();
}

int CWZDevice::logout()
{
    // The tasks leave the list (their callbacks shut) under the lock and are stopped outside it:
    // a task's callback may stop its task or log the device out while this runs.
    std::map<base_instance*, std::shared_ptr<base_instance>> ending;
    {
        std::lock_guard<std::mutex> lock(task_lock_);
        ending.swap(tasks_);
        for (auto& entry : ending)
            entry.second->shut();
        // The search state and the password copy belong to the login, so they go in the same
        // locked step as its tasks.
        record_state_->reset_all();
        search_address_.clear();
        search_port_ = 0;
        cleanse(password_copy_);
    }
    const std::string name = log_name();
    // The tasks are stopped and released before the connection, which therefore still exists while
    // they end. `ending` holds a reference to each, so a task stays alive through its own stop.
    for (auto& [key, task] : ending) {
        write_api_log("[%s] call <logout_clear_instance> name:%s\n", name.c_str(), task->type_name().c_str());
        task->stop();
    }
    ending.clear();
    stop_connection();
    return 0;
}

int CWZDevice::login(const device_login_param& p)
{
    using jtapi::request;
    // The old login ends before the new JSON is even looked at, so a login that fails leaves the
    // device logged out. The answer is 0, -1 when no connection was started, or -3 for bad JSON or
    // a bad member.
    logout();
    stop_connection();
    param_pages_->clear();
    jtapi::login_context& c = *ctx_;
    const auto parsed = jtapi::parse_json(p.login_json);
    std::string password;
    int answer = -1;
    try {
        if (!parsed)
            throw jtapi::bad_request("not JSON");
        // All members are read before the login context is changed, so a bad one throws before the
        // new address, port or callbacks are stored.
        const request r(*parsed);
        const std::string address = r.text("ip or id");
        password = r.text("password");
        const std::string user = r.text("user");
        std::string terminal = r.text("remote_terminal_info");
        if (terminal.empty())
            terminal = "mac";
        const std::string uid = r.text("register_uid");
        const std::string event_ext = r.text("event_check_ext_data");
        const std::string ddns = r.text("ddns id server addr");
        bool real = false;
        const int mask = jtapi::transport_mask(r, &real);
        const int p2p = jtapi::p2p_type_number(r.text("p2p type"));
        const int oem = jtapi::oem_type_number(r.text("oem type"));
        const bool no_auto = r.boolean("disable auto send msg");
        const bool http_check = r.boolean("enable_http_api_version_check");
        const bool cgi_check = r.boolean("enable_new_cgi_check");
        const bool no_media_auto = r.boolean("disable_media_in_auto_mode");
        const bool new_schedule = r.boolean("support_new_schedule");
        // "port" goes before "media port". With neither, the context keeps the port it already had
        // and the record uses that.
        std::optional<int64_t> port;
        if (r.has("port"))
            port = r.integer("port");
        else if (r.has("media port"))
            port = r.integer("media port");

        JTNetConnectionParamV1 rec;
        std::memset(&rec, 0, sizeof rec);
        {
            std::lock_guard<std::mutex> lock(c.mu);
            c.no_auto_requests = no_auto;
            c.status_callback = p.status_callback;
            c.alarm_callback = p.alarm_callback;
            c.raw_alarm_callback = p.raw_alarm_callback;
            c.user = p.user;
            c.address = address;
            if (port)
                c.port = static_cast<int32_t>(*port);
            c.log_name = address;
            // What the previous device reported is cleared, so that the getters do not show its
            // data for the new one.
            c.dev_info.fill(0);
            std::memset(&c.http_info, 0, sizeof c.http_info);
            c.online_state.fill(0);
            c.online_state_ex.fill(0);
            std::memset(c.http_channel_table.data(), 0, sizeof c.http_channel_table);
            c.video_loss_state.fill(0);
            c.http_ability_table.fill(0);
            rec.port = c.port;
        }
        // The record only points into the local strings above, so they must stay alive and
        // unchanged until JTNetConnectionStartV1 has returned.
        rec.ip_or_id = address.c_str();
        rec.user = user.c_str();
        rec.password = password.c_str();
        rec.user_data = ctx_.get();
        rec.auto_reconnect = 1;
        rec.message_callback = &connection::WZNetAlarmRptCallbackFun;
        rec.reserved2 = 1;
        rec.login_type = p2p;
        // An empty text is passed as null, as for register_uid and event_check_ext_data below.
        rec.id_server_addr = ddns.empty() ? nullptr : ddns.c_str();
        rec.oem_type = static_cast<uint8_t>(oem);
        rec.protocol = static_cast<uint8_t>(mask);
        rec.http_callback = &connection::WZNetHttpConnectionCallbackFun;
        rec.status_callback_ex = &connection::WZNetConnectionCallbackFun;
        rec.remote_terminal_info = terminal.c_str();
        rec.enable_http_api_version_check = http_check;
        rec.has_real_protocol = real;
        rec.disable_media_in_auto_mode = no_media_auto;
        rec.enable_new_cgi_check = cgi_check;
        rec.register_uid = uid.empty() ? nullptr : uid.c_str();
        rec.event_check_ext_data = event_ext.empty() ? nullptr : event_ext.c_str();
        rec.support_new_schedule = new_schedule;

        {
            // Done before the start call, because reports may arrive while it runs and need an
            // open gate. A new gate is made since stop_connection closed the previous one, and
            // `starting` tells halt that the handle is still to come.
            std::lock_guard<std::mutex> lock(c.mu);
            c.starting = true;
            c.starter = std::this_thread::get_id();
            c.gate = std::make_shared<hl::callback_gate>();
            c.gate->open();
        }
        // Once jtapi::ended() is true no connection is started, and the login fails with -1 as if
        // the start had failed.
        void* handle = jtapi::ended() ? nullptr : JTNetConnectionStartV1(&rec);
        bool halted = false;
        {
            // The handle is published and the halt flag taken in one locked step. A concurrent
            // halt therefore either sees the handle or leaves the flag for this code; it cannot
            // fall between the two.
            std::lock_guard<std::mutex> lock(c.mu);
            c.connection = handle;
            c.logged_in = handle != nullptr;
            c.starting = false;
            halted = std::exchange(halt_starting_, false);
        }
        // A halt that came while the connection started found none to tell.
        if (halted)
            JTNetConnectionHalt(handle);
        c.started.notify_all();
        write_api_log("[%s] call <connection login> result:%s\n", address.c_str(), handle ? "success" : "fail");
        answer = handle ? 0 : -1;
    } catch (const jtapi::bad_request&) {
        write_api_log("[%s] call <connection login> error:jt_parse_json_error\n", log_name().c_str());
        answer = -3;
    }
    {
        // The copy that login_password_is compares against is replaced whatever the answer, and
        // the local string is wiped afterwards.
        std::lock_guard<std::mutex> lock(task_lock_);
        cleanse(password_copy_);
        password_copy_ = password;
    }
    cleanse(password);
    {
        std::lock_guard<std::mutex> lock(c.mu);
        search_address_ = c.address;
        search_port_ = c.port;
    }
    record_state_->set_login(search_address_, search_port_);
    return answer;
}

// Takes ownership of the task. Its address is both the map key and the handle given to the caller,
// so it is read before the move empties the pointer.
int CWZDevice::add_session(std::unique_ptr<base_instance> task, void** handle_out)
{
    if (!task)
        return -1;
    std::lock_guard<std::mutex> lock(task_lock_);
    base_instance* key = task.get();
    tasks_.emplace(key, std::move(task));
    if (handle_out)
        *handle_out = key;
    return 0;
}

// Removes one task and ends it. A null or unknown task counts as already stopped and gives 0, so
// two racing stops both succeed while only the one that found the entry does the work.
int CWZDevice::stop_session(base_instance* task)
{
    if (!task)
        return 0;
    std::shared_ptr<base_instance> found;
    {
        std::lock_guard<std::mutex> lock(task_lock_);
        auto it = tasks_.find(task);
        if (it == tasks_.end())
            return 0;
        found = std::move(it->second);
        tasks_.erase(it);
        // A stop racing this one (from a callback of the task, say) finds the task gone: it
        // returns once no callback of the task can begin.
        if (!found->in_sync_playback())
            found->shut();
    }
    if (found->in_sync_playback()) {
        // Its sync playback group holds it from here.
        found->deactivate();
        return 0;
    }
    // Runs without task_lock_, since a callback of the task may be calling into this device;
    // `found` keeps the task alive until the stop is done.
    found->stop();
    return 0;
}

int CWZDevice::is_session_exist(const base_instance* task)
{
    std::lock_guard<std::mutex> lock(task_lock_);
    return tasks_.count(const_cast<base_instance*>(task)) ? 1 : 0;
}

// Returns a counted reference, so the task stays valid for the caller even if it is removed from
// the list right afterwards.
std::shared_ptr<base_instance> CWZDevice::session(const base_instance* task)
{
    std::lock_guard<std::mutex> lock(task_lock_);
    auto it = tasks_.find(const_cast<base_instance*>(task));
    return it == tasks_.end() ? nullptr : it->second;
}

// Only drops the list's entry: the task is neither shut nor stopped here, and an unknown one is
// ignored.
void CWZDevice::remote_self_from_device_list(const base_instance* task)
{
    std::lock_guard<std::mutex> lock(task_lock_);
    tasks_.erase(const_cast<base_instance*>(task));
}

bool CWZDevice::has_session_of_kind(int kind)
{
    std::lock_guard<std::mutex> lock(task_lock_);
    return std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.second->kind() == kind; });
}

int CWZDevice::add_session_if_none_of_kind(std::unique_ptr<base_instance> task, void** handle_out)
{
    if (!task)
        return -1;
    {
        // The check and the insertion share one hold of the lock. Calling has_session_of_kind and
        // then add_session would leave a gap in which two callers could both add a task of the
        // same kind.
        std::lock_guard<std::mutex> lock(task_lock_);
        const bool listed = std::any_of(tasks_.begin(), tasks_.end(),
                                        [&](const auto& t) { return t.second->kind() == task->kind(); });
        if (!listed) {
            base_instance* key = task.get();
            tasks_.emplace(key, std::move(task));
            if (handle_out)
                *handle_out = key;
            return 0;
        }
    }
    return -1;  // the refused task is stopped and freed here, outside the lock
}

// Runs fn on a listed task, or returns `missing`. The reference keeps the task alive and the lock
// is already released, so fn may itself call methods that take task_lock_.
int CWZDevice::call_session(const base_instance* task, const std::function<int(base_instance&)>& fn, int missing)
{
    const auto held = session(task);
    return held ? fn(*held) : missing;
}

// The answer is 0 even when there is no connection to reset.
int CWZDevice::reset_connection()
{
    void* handle = connection();
    if (handle) {
        JTNetResetConnection(handle);
        write_api_log("[%s] call <connection reset_connection> result:success\n", log_name().c_str());
    }
    return 0;
}

int CWZDevice::send_simple_command(const simple_command_param& p)
{
    void* handle = connection();
    // A missing connection is not reported: the answer is 0 whether or not the command was sent,
    // and the SDK's own result is not looked at.
    if (!handle)
        return 0;
    JTNetSimpleCmdParam cmd{};
    cmd.main_type = p.main_type;
    cmd.sub_type = static_cast<uint16_t>(p.sub_type);
    // The number given by the caller is itself the address of the body, so that memory must be
    // valid during the call.
    cmd.body = reinterpret_cast<const void*>(static_cast<uintptr_t>(p.body));
    JTNetSimpleCmd(handle, &cmd);
    return 0;
}

// -1 for a null text, for no connection and for any nonzero answer of the SDK.
int CWZDevice::set_even_check_data(const char* text)
{
    void* handle = connection();
    if (!text || !handle)
        return -1;
    return JTNetSetEvenCheck(handle, text) == 0 ? 0 : -1;
}

// The callback and its user pointer change together under the lock, so SendMsgToWeb cannot pair
// one with the other's predecessor.
void CWZDevice::set_cms_callback(jt_message_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(callback_lock_);
    cms_callback_ = callback;
    cms_user_ = user;
}

void CWZDevice::set_remote_test_callback(jt_message_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(callback_lock_);
    remote_test_callback_ = callback;
    remote_test_user_ = user;
}

// Kind 7 goes to the remote test callback, and kind 5 to the CMS callback for number 35 only; any
// other message is dropped.
void CWZDevice::SendMsgToWeb(uint32_t number, int kind, const Json::Value& value)
{
    jt_message_callback cb = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(callback_lock_);
        if (kind == 7) {
            cb = remote_test_callback_;
            user = remote_test_user_;
        } else if (kind == 5 && number == 35) {
            cb = cms_callback_;
            user = cms_user_;
        }
    }
    // The lock is released by now, so the callback may set a new callback without deadlock. One
    // replaced at this moment can still get this message.
    if (!cb)
        return;
    const std::string text = jtapi::write_styled(value);
    // The text lives only until the callback returns, so a receiver that needs it longer must copy
    // it.
    cb(number, text.c_str(), user);
}

// The form without a value: the callback gets a null text, which it must be ready for. Only kind 7
// is delivered.
void CWZDevice::SendMsgToWeb(uint32_t number, int kind)
{
    if (kind != 7)
        return;
    jt_message_callback cb = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(callback_lock_);
        cb = remote_test_callback_;
        user = remote_test_user_;
    }
    if (cb)
        cb(number, nullptr, user);
}

int CWZDevice::device_type()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->device_class();
}

int CWZDevice::channel_number()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->channel_count();
}

int CWZDevice::analogy_channel_number()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->analog_channel_count();
}

int CWZDevice::get_login_rsp(char* buffer, int length)
{
    // The raw record is copied under the lock and turned into JSON outside it, so the connection's
    // reports do not wait for the formatting.
    std::array<uint8_t, jtapi::kDevInfoSize> info;
    {
        std::lock_guard<std::mutex> lock(ctx_->mu);
        info = ctx_->dev_info;
    }
    return jtapi::copy_out(jtapi::write_styled(connection::login_response(info.data(), info.size())), buffer, length);
}

void CWZDevice::get_channel_status_rpt(int channel, jtapi::RemoteChnStatusRpt* out)
{
    if (!out)
        return;
    // Zeroed first, so a channel that is out of range, or a device with no status yet, gives an
    // all-zero record rather than old contents.
    std::memset(out, 0, sizeof *out);
    std::lock_guard<std::mutex> lock(ctx_->mu);
    // The sign is tested before the cast, because -1 as size_t would become a huge index.
    if (ctx_->chn_status && channel >= 0 && static_cast<size_t>(channel) < ctx_->chn_status->size())
        *out = (*ctx_->chn_status)[static_cast<size_t>(channel)];
}

uint8_t CWZDevice::get_device_playback_capability()
{
    std::lock_guard<std::mutex> lock(ctx_->mu);
    return ctx_->dev_u8(282);
}
