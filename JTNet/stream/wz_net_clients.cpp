// The live and talk clients, their handle records, and the wz_net_ functions that drive them.
#include "wz_net.h"
#include "wz_net_detail.h"

#include "net_log.h"

#include <hl/handle_table.h>

#include <json/json.h>

#include <openssl/crypto.h>

#include <cstring>
#include <type_traits>

namespace wz {

namespace {

using table = hl::handle_table<base_client_wrapper>;

}  // namespace

namespace detail {

// The text must end in a zero byte, since its length is taken with strlen. v may have been written
// even when false is returned, for instance when the text is a valid array.
bool parse(const char* text, Json::Value& v)
{
    if (text == nullptr)
        return false;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    const size_t n = std::strlen(text);
    return r->parse(text, text + n, &v, &err) && v.isObject();
}

// The words are compared exactly, letter case included. The returned name is also what the clients
// send to the device as "stream_mode".
std::string stream_mode_of(const Json::Value& v)
{
    std::string t;
    if (!take(v, "stream type", t))
        return "Mainstream";
    if (t == "sub stream")
        return "Substream";
    if (t == "mobile stream")
        return "Mobilestream";
    if (t == "fourth stream")
        return "Fourthstream";
    if (t == "zero stream")
        return "Zerostream";
    return "Mainstream";
}

// A masked address stands in when the session has no tag of its own, so the log can still tell
// sessions apart without the full address.
std::string tag_of(const session_info& info)
{
    return info.log_tag.empty() ? masked_address(info.host, info.port) : info.log_tag;
}

io_context& next_context() { return net_context_pool::instance().get_io_context(); }

}  // namespace detail

namespace {

using namespace detail;

// The steps every start shares: check the record, parse its text (into `v`), read the session
// info, take the callbacks and reset the last-frame record. 0, -1 or -3.
int take_start(base_client_wrapper* h, const wz_net_stream_param* p, bool read_channel, bool fresh, Json::Value& v)
{
    // These checks and the parse come before the first change, so a start refused with -1 or -3
    // leaves the record's session data and callbacks alone.
    if (!h || !p || !p->data_cb)
        return -1;
    // The text is parsed here for the caller's own keys and once more inside read_session_info().
    // That second parse sees the same text, so its result can be ignored.
    if (!parse(p->json, v))
        return -3;
    (void)read_session_info(p->json, h->info, read_channel);
    // A resume keeps both ids from the earlier session, while a fresh start must not carry them
    // over.
    if (fresh) {
        h->session_id.clear();
        h->check_id.clear();
    }
    h->last.reset();
    h->data_cb = p->data_cb;
    h->status_cb = p->status_cb;
    h->user = p->user;
    return 0;
}

// ---------------------------------------------------------------------------------------------

class live_client : public stream_client {
public:
    live_client(io_context& io, base_client_wrapper* h) : stream_client(io, h, msg::kind_live) {}

    // The record is filled completely before start(), because packer_json_body() later reads
    // channel and stream mode from it. Errors are those of take_start().
    int start_outside(const wz_net_stream_param* p, bool resume)
    {
        Json::Value v;
        const int rc = take_start(handle_, p, true, !resume, v);
        if (rc != 0)
            return rc;
        base_client_wrapper& h = *handle_;
        h.stream_mode = stream_mode_of(v);
        // Connecting automatically is the default for a preview, and take() leaves it so when the
        // key is missing or of the wrong type.
        bool auto_connect = true;
        take(v, "auto connect", auto_connect);
        set_connection(h.info.host, h.info.port, h.info.channel, auto_connect, tag_of(h.info));
        start();
        log(WZ_LOG_INFO, "<start_outside>, preview_ch_%d, stream:%s", h.info.channel, h.stream_mode.c_str());
        return 0;
    }

    // Starts from what the record already holds. client_wrapper::update_session_info() calls this
    // on a new client after reading the new session data, so callbacks and stream mode stay those
    // of the earlier start. Automatic connecting is off here.
    int start_reset()
    {
        base_client_wrapper& h = *handle_;
        set_connection(h.info.host, h.info.port, h.info.channel, false, tag_of(h.info));
        start();
        log(WZ_LOG_INFO, "<start_reset>, preview_ch_%d, stream:%s", h.info.channel, h.stream_mode.c_str());
        return 0;
    }

protected:
    void packer_json_head(Json::Value& head) override { head["msg_type"] = static_cast<int>(msg::t_live); }
    void packer_json_body(Json::Value& body) override
    {
        base_client_wrapper& h = *handle_;
        body["channel"] = h.info.channel;
        body["stream_mode"] = h.stream_mode;
        // Zero stands for no index time, and the key is then left out of the request.
        if (h.index_time != 0)
            body["index_time"] = static_cast<Json::UInt64>(h.index_time);
        log(WZ_LOG_INFO, "<packer_json_body>, preview_ch_%d, stream:%s, index_time_:%lld", h.info.channel,
            h.stream_mode.c_str(), static_cast<long long>(h.index_time));
    }
};

class talk_client : public stream_client {
public:
    talk_client(io_context& io, base_client_wrapper* h) : stream_client(io, h, msg::kind_talk) {}

    // to_channel decides whether the talk goes to one channel or to the device itself, and whether
    // "channel" is read from the text at all.
    int start_outside(const wz_net_stream_param* p, bool to_channel)
    {
        Json::Value v;
        const int rc = take_start(handle_, p, to_channel, true, v);
        if (rc != 0)
            return rc;
        base_client_wrapper& h = *handle_;
        // packer_json_body() takes a negative channel as the sign for a talk with the device.
        // Without this a channel left in the record would be sent.
        if (!to_channel)
            h.info.channel = -1;
        bool half = false;
        take(v, "half duplex", half);
        set_half_duplex(half);
        set_connection(h.info.host, h.info.port, h.info.channel, false, tag_of(h.info));
        start();
        log(WZ_LOG_INFO, "<start_outside>, talk_ch_%d", h.info.channel);
        return 0;
    }

    int start_reset()
    {
        base_client_wrapper& h = *handle_;
        set_connection(h.info.host, h.info.port, h.info.channel, false, tag_of(h.info));
        start();
        log(WZ_LOG_INFO, "<start_reset>, talk_ch_%d", h.info.channel);
        return 0;
    }

protected:
    void packer_json_head(Json::Value& head) override { head["msg_type"] = static_cast<int>(msg::t_talk); }
    void packer_json_body(Json::Value& body) override
    {
        base_client_wrapper& h = *handle_;
        // A talk with the device sends no channel and neither flag. For a channel at most one flag
        // goes out, and analogy_channel wins when both are set.
        if (h.info.channel >= 0) {
            body["channel"] = h.info.channel;
            if (h.info.analogy_channel)
                body["analogy_channel"] = true;
            else if (h.info.speaker_channel)
                body["speaker_channel"] = true;
        }
        log(WZ_LOG_INFO, "<packer_json_body>, talk_ch_%d", h.info.channel);
    }
};

using live_wrapper = client_wrapper<live_client>;
using talk_wrapper = client_wrapper<talk_client>;

// Gives null for a handle of another kind as well as for one not found, so a preview handle passed
// to a talk function ends in -5. The returned pointer keeps the record alive during the call.
template <typename W>
std::shared_ptr<W> find_as(void* handle)
{
    return std::dynamic_pointer_cast<W>(table::instance().find(handle));
}

void* start_talk(const wz_net_stream_param* p, bool to_channel)
{
    try {
        auto h = std::make_shared<talk_wrapper>("~wz_talk_client_wrapper");
        // The record enters the table only after a successful start. Otherwise the last reference
        // goes here, and the record's destructor stops the client it had made.
        if (h->new_client()->start_outside(p, to_channel) != 0)
            return nullptr;
        return table::instance().add(h);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Keeps the first and last part of the address: a.b.c.d with port 8000 becomes a***d_8000. A name
// without separators becomes null_8000.
std::string masked_address(const std::string& ip, int port)
{
    std::string head = "null";
    size_t first = ip.find('.'), last = ip.rfind('.');
    // Dots are tried first, and colons only when there is no dot.
    if (first == std::string::npos) {
        first = ip.find(':');
        last = ip.rfind(':');
    }
    // At least two separators are needed; with a single one first equals last and the text stays
    // "null".
    if (first != std::string::npos && last != std::string::npos && first < last)
        head = ip.substr(0, first) + "***" + ip.substr(last + 1);
    return head + "_" + std::to_string(static_cast<uint16_t>(port));
}

// Keys that are missing or of the wrong type leave their fields as they were, so an update may
// carry just the changed values. False means that the text was no JSON object and nothing was
// touched.
bool read_session_info(const char* json, session_info& info, bool read_channel)
{
    Json::Value v;
    if (!parse(json, v))
        return false;
    // The port is read before the address because the tag made from the address includes it. A
    // "log_dev" then replaces that tag.
    take(v, "media port", info.port);
    if (take(v, "ip", info.host))
        info.log_tag = masked_address(info.host, info.port);
    take(v, "log_dev", info.log_tag);
    take(v, "id", info.id);
    std::string key_text;
    if (take(v, "key", key_text)) {
        // The old key is wiped before the new one takes its place, and the local copy of the text
        // is overwritten once it has been stored.
        info.wipe_key();
        info.key = msg::key_bytes(key_text);
        info.key_text = key_text;
        OPENSSL_cleanse(&key_text[0], key_text.size());
    }
    // The channel is read as unsigned, so a negative number in the text is refused by take() and
    // the old channel stays.
    uint32_t channel = 0;
    if (read_channel && take(v, "channel", channel))
        info.channel = static_cast<int>(channel);
    std::string version;
    // Only the exact text "v1" changes the flag; a missing or different version leaves it as it
    // was.
    if (take(v, "version", version) && version == "v1")
        info.v1 = true;
    take(v, "session_index", info.session_index);
    take(v, "login_type_wz_p2p", info.relay);
    take(v, "analogy_channel", info.analogy_channel);
    take(v, "speaker_channel", info.speaker_channel);
    return true;
}

// The functions that pause, resume, stop or update a handle ask this first and return -1 on one of
// the pool's own threads, so they cannot be called from a callback running there.
bool on_stream_thread() { return net_context_pool::instance().on_own_thread(); }

// These three give other source files access to the handle table, whose type is local to this one.
void* register_client_handle(std::shared_ptr<base_client_wrapper> h) { return table::instance().add(std::move(h)); }
std::shared_ptr<base_client_wrapper> find_client_handle(void* handle) { return table::instance().find(handle); }
std::shared_ptr<base_client_wrapper> take_client_handle(void* handle) { return table::instance().take(handle); }

}  // namespace wz

using namespace wz;

int wz_net_search_device() { return -1; }

// A text that does not parse gives -3 and leaves the running client alone. Otherwise the client is
// stopped and replaced, while the caller's handle stays the same. An unknown handle gives -5.
int wz_net_update_session_info(void* handle, const char* json)
{
    if (on_stream_thread())
        return -1;
    try {
        auto h = find_client_handle(handle);
        return h ? h->update_session_info(json) : -5;
    } catch (...) {
        return -1;
    }
}

void* wz_net_start_preview(const wz_net_stream_param* p)
{
    try {
        auto h = std::make_shared<live_wrapper>("~wz_live_client_wrapper");
        if (h->new_client()->start_outside(p, false) != 0)
            return nullptr;
        return table::instance().add(h);
    } catch (...) {
        return nullptr;
    }
}

// The record stays in the table with its session data, so the same handle can be resumed later and
// still has to be stopped in the end.
int wz_net_pause_preview(void* handle)
{
    if (on_stream_thread())
        return -1;
    auto h = find_as<live_wrapper>(handle);
    return h ? h->stop_client("pause_preview") : -5;
}

int wz_net_resume_preview(void* handle, const wz_net_stream_param* p)
{
    if (on_stream_thread())
        return -1;
    try {
        auto h = find_as<live_wrapper>(handle);
        if (!h)
            return -5;
        // The old client is stopped before new_client() replaces it in the record, which also
        // covers a resume without a pause before it. If the new start fails, the handle remains
        // registered.
        h->stop_client("resume_preview");
        return h->new_client()->start_outside(p, true);
    } catch (...) {
        return -1;
    }
}

int wz_net_stop_preview(void* handle)
{
    if (on_stream_thread())
        return -1;
    // The kind is checked before the handle is taken out, so a handle of another kind stays in the
    // table. The second test covers a call on another thread that took the handle in between.
    if (!find_as<live_wrapper>(handle))
        return -5;
    auto h = take_client_handle(handle);
    return h ? h->stop_client("wz_net_stop_preview") : -5;
}

void* wz_net_start_talk_to_device(const wz_net_stream_param* p) { return start_talk(p, false); }
void* wz_net_start_talk_to_channel(const wz_net_stream_param* p) { return start_talk(p, true); }

int wz_net_send_talk_data(void* handle, const uint8_t* frame, int len)
{
    try {
        auto h = find_as<talk_wrapper>(handle);
        if (!h)
            return -5;
        // The local copy of the pointer keeps the client alive while it sends, even if the record
        // gets a new one meanwhile.
        auto c = h->client;
        if (!c)
            return -1;
        if (!frame || len <= 0)
            return -2;
        const int rc = c->send_from_outside(frame, static_cast<size_t>(len));
        // Codes other than 0 and -1 are folded into -2, the value also used for an empty frame and
        // for an exception.
        return rc == 0 ? 0 : rc == -1 ? -1 : -2;
    } catch (...) {
        return -2;
    }
}

int wz_net_stop_talk(void* handle)
{
    if (on_stream_thread())
        return -1;
    // As with a preview, the kind is checked first so that only a talk handle is taken from the
    // table.
    if (!find_as<talk_wrapper>(handle))
        return -5;
    auto h = take_client_handle(handle);
    return h ? h->stop_client("wz_net_stop_talk") : -5;
}
