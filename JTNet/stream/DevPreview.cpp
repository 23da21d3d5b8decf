/*
 * Runs live previews of a device over a logged-in connection and fans one stream out to several
 * users. The C entry points look the connection up by handle, and DevConnection gives the request
 * to a running DevPreview with equal parameters or starts a new one. Each worker has one task,
 * which waits for login, opens the stream over its own socket or through the wz_net client,
 * delivers frames and statuses, and reconnects after a back-off. Lists are changed under a mutex,
 * but user callbacks and waits for a worker's end run outside it, because a callback may itself
 * start or stop previews.
 */
#include "DevPreview.h"

#include "DevConnection.h"
#include "WZSyncSocketWrapper.h"
#include "le_bytes.h"
#include "login_record.h"
#include "msg_seq.h"
#include "net_log.h"
#include "sl_task.h"
#include "wz_net.h"

#include <hl/handle_table.h>

#include <json/json.h>

#include <openssl/crypto.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace wznet {

// Callers fill these records, so their layout is fixed. The short record is copied over the front
// of the full one and ends at byte 56, exactly where status_text_callback begins.
static_assert(sizeof(JTNetPreviewParamV1) == 320, "the preview record is 320 bytes");
static_assert(offsetof(JTNetPreviewParamV1, protocol) == 8, "");
static_assert(offsetof(JTNetPreviewParamV1, auto_reconnect) == 12, "");
static_assert(offsetof(JTNetPreviewParamV1, frame_callback) == 16, "");
static_assert(offsetof(JTNetPreviewParamV1, user) == 24, "");
static_assert(offsetof(JTNetPreviewParamV1, silence) == 32, "");
static_assert(offsetof(JTNetPreviewParamV1, status_callback) == 48, "");
static_assert(offsetof(JTNetPreviewParamV1, status_text_callback) == 56, "");
static_assert(sizeof(JTNetPreviewParam) == 56, "the short preview record is 56 bytes");

namespace {

constexpr int kLogModule = WZ_LOG_IMPORTANT;

// An unlisted type, such as 3 or 5, gets the same name as type 1.
const char* stream_name(uint8_t t)
{
    switch (t) {
    case 0: return "main stream";
    case 1: return "sub stream";
    case 2: return "mobile stream";
    case 4: return "zero stream";
    case 6: return "fourth stream";
    default: return "sub stream";
    }
}

// The connection behind a connection handle.
class dev_conn_view : public preview_conn {
public:
    // The shared pointer keeps the connection alive for as long as a worker holds this view.
    explicit dev_conn_view(std::shared_ptr<DevConnection> c) : c_(std::move(c)) {}
    wz_event* login_event() override { return c_->login_event(); }
    bool media_protocol() override { return c_->IsMediaProtocol(); }
    std::string address() override { return c_->GetIP(); }
    int port() override { return c_->login_snapshot().actual_port; }
    uint32_t user_key() override { return c_->login_snapshot().user_key; }
    uint8_t worker_msg_mode() override { return c_->worker_msg_mode(); }
    int protection_mode() override { return static_cast<int>(c_->login_snapshot().protection_mode); }
    bool login_type_24() override { return c_->login_snapshot().login_type_24; }
    std::string log_tag() override { return c_->log_tag(); }
    std::string login_user() const override { return c_->login_snapshot().user; }
    // The snapshot's own copy of the password is wiped before returning; the returned string is a
    // second copy that the caller has to wipe.
    std::string login_password() const override
    {
        login_record r = c_->login_snapshot();
        std::string p = r.password;
        if (!r.password.empty())
            OPENSSL_cleanse(&r.password[0], r.password.size());
        return p;
    }
    int remembered_protection_mode() const override { return static_cast<int>(c_->login_snapshot().protection_mode); }
    // Used for preview users without a status callback of their own. The extended callback wins
    // when both are set, and the user pointer is the preview user's, not the connection's.
    void report_to_conn(uint32_t code, void* user) override
    {
        if (!c_->logged_in())
            return;
        const login_record r = c_->login_snapshot();
        if (r.status_callback_ex)
            r.status_callback_ex(code, nullptr, user);
        else if (r.status_callback)
            r.status_callback(code, user);
    }
    // The fetch gets a bare pointer, which stays valid because this view holds the connection.
    bool stream_key(GetPrivateKey& fetch, uint32_t channel, preview_stream_key& out) override
    {
        fetch.set_connection(c_.get(), static_cast<int>(channel));
        return fetch.get_private_key(out.id, out.key, out.encryption_enabled, out.p2p_type);
    }

private:
    std::shared_ptr<DevConnection> c_;
};

}  // namespace

// log_name_ is read from conn_, not from the moved-from argument, so conn_ must stay declared
// before it. Both events have to stay set once raised: the stop event is polled from many places,
// and the finished event can be awaited by EndWorker and again by the destructor.
DevPreview::DevPreview(std::shared_ptr<preview_conn> conn) : conn_(std::move(conn)), log_name_(conn_->log_tag())
{
    wz_event_create(&stop_event_, 1, 0);
    wz_event_create(&finished_event_, 1, 0);
    key_fetch_.set_running(true);
}

DevPreview::~DevPreview()
{
    // A worker whose task never launched would wait here forever, as nothing else sets the
    // finished event.
    if (started_)
        wz_event_wait(&finished_event_, 0xFFFFFFFFu);
    wz_event_destroy(&stop_event_);
    wz_event_destroy(&finished_event_);
}

// Callbacks, user pointer and silence are left out because they belong to each user, not to the
// stream. EndWorker zeroes auto_reconnect_, so a reconnecting worker stops matching its own
// parameters once it is ending.
bool DevPreview::IsSameParam(const JTNetPreviewParamV1& p) const
{
    return p.channel == channel_ && p.stream_type == stream_type_ && p.content == content_ &&
           p.time_position == time_pos_ && p.protocol == protocol_ && p.auto_reconnect == auto_reconnect_.load();
}

// The handle is only compared as an address and not dereferenced.
bool DevPreview::HasUser(void* handle)
{
    std::lock_guard<std::mutex> lock(users_mu_);
    for (auto& u : users_)
        if (&u->param == handle)
            return true;
    return false;
}

// Works on a copy of the list so that a callback can take users_mu_ through Start or Stop. The
// copy keeps each user's record alive, and a user stopped after the copy was made is skipped
// because the shut gate refuses entry.
template <typename F>
void DevPreview::for_each_user(F&& fn)
{
    std::vector<std::shared_ptr<PreviewUser>> users;
    {
        std::lock_guard<std::mutex> lock(users_mu_);
        users = users_;
    }
    for (auto& u : users)
        if (const auto pass = u->gate.enter())
            fn(*u);
}

// The first user sets the stream parameters and launches the task; later ones are only added to
// the list. The handle is the address of the user's own record, which stays put when the vector
// grows because the vector holds shared pointers. Null means the worker is ending or no task could
// be started.
void* DevPreview::Start(const JTNetPreviewParamV1& p)
{
    write_module_log(1, kLogModule, "[%s ch:%d this:%p] user call start preview\n", log_name_.c_str(),
                     static_cast<int>(p.channel), static_cast<void*>(this));
    std::unique_lock<std::mutex> lock(users_mu_);
    if (ending_)
        return nullptr;
    const bool first = users_.empty();
    // The second argument is true for a user joining a worker that already has one.
    users_.push_back(std::make_shared<PreviewUser>(p, !first));
    void* handle = &users_.back()->param;
    if (!first)
        return handle;
    // Written once, before the task exists; later users come through IsSameParam and so agree with
    // these values.
    protocol_ = p.protocol;
    channel_ = p.channel;
    stream_type_ = p.stream_type;
    content_ = p.content;
    time_pos_ = p.time_position;
    auto_reconnect_ = p.auto_reconnect;
    lock.unlock();
    // The task holds the worker: a stop from inside a callback does not wait for the task.
    auto* holder = new std::shared_ptr<DevPreview>(shared_from_this());
    // Zero means the task now owns the holder and PreviewFun deletes it; otherwise it is still
    // ours to delete.
    if (sl_task_add(&DevPreview::PreviewFun, holder) != 0) {
        delete holder;
        // No thread: the worker never runs; the caller gets no handle.
        lock.lock();
        // The last entry is still this caller's: DevConnection::StartPreview publishes a new
        // worker only after Start has returned a handle.
        users_.pop_back();
        return nullptr;
    }
    // Waits on the finished event depend on this flag, since only a launched task sets that event.
    started_ = true;
    return handle;
}

// Removes one user, and ends the worker when that was the last. The result tells DevConnection
// whether to lower its count and whether to drop the worker.
DevPreview::stop_result DevPreview::Stop(void* handle)
{
    write_module_log(1, kLogModule, "[%s ch:%d this:%p] user call stop preview\n", log_name_.c_str(),
                     static_cast<int>(channel_), static_cast<void*>(this));
    std::shared_ptr<PreviewUser> user;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(users_mu_);
        auto it = std::find_if(users_.begin(), users_.end(), [handle](const auto& u) { return &u->param == handle; });
        if (it == users_.end())
            return stop_result::not_found;
        user = *it;
        users_.erase(it);
        // Shut at once: a stop racing this one, finding the user gone, returns after it.
        user->gate.shut();
        // Decided under the same lock as the removal, so a concurrent Start either joins before
        // the list empties or sees ending_ and returns null.
        last = users_.empty();
        if (last)
            ending_ = true;
    }
    // Done without users_mu_, because a callback still running for this user may need that lock to
    // finish.
    user->gate.close();
    if (!last)
        return stop_result::removed;
    EndWorker();
    return stop_result::removed_last;
}

// All gates are shut before the first is closed, so no user gets a new callback while another's is
// being waited for.
void DevPreview::StopAll()
{
    std::vector<std::shared_ptr<PreviewUser>> users;
    {
        std::lock_guard<std::mutex> lock(users_mu_);
        users.swap(users_);
        ending_ = true;
        for (auto& u : users)
            u->gate.shut();
    }
    for (auto& u : users)
        u->gate.close();
    EndWorker();
}

// Wakes the worker from whatever it may be blocked in: the back-off or login wait, a socket
// operation, or the key fetch. The stop event has to be set before socket_mu_ is taken: OpenStream
// checks it under that mutex, so it either sees the stop or has already stored a socket that can
// be killed here.
void DevPreview::EndWorker()
{
    auto_reconnect_ = 0;
    wz_event_set(&stop_event_);
    stop_wake_.raise();
    key_fetch_.stop();
    {
        std::lock_guard<std::mutex> lock(socket_mu_);
        if (socket_)
            socket_->KillSocket(__LINE__);
    }
    // From inside a callback the worker may be this very thread, or wait for it.
    if (started_ && !hl::callback_gate::in_delivery())
        wz_event_wait(&finished_event_, 0xFFFFFFFFu);
}

// Takes over the reference Start put on the heap. Exceptions are swallowed so that the finished
// event is set in every case; otherwise EndWorker would wait without end. The local reference
// outlives the set, so the event cannot be destroyed while it is being signalled.
void* DevPreview::PreviewFun(void* arg)
{
    std::shared_ptr<DevPreview> p;
    {
        auto* holder = static_cast<std::shared_ptr<DevPreview>*>(arg);
        p = std::move(*holder);
        delete holder;
    }
    try {
        p->Preview();
    } catch (...) {
    }
    wz_event_set(&p->finished_event_);
    return nullptr;
}

// A zero timeout makes this a poll; a result of 1 counts as logged in.
bool DevPreview::logged_in() { return wz_event_wait(conn_->login_event(), 0) == 1; }

bool DevPreview::wait_stop(unsigned ms) { return wz_event_wait(&stop_event_, ms) == 1; }

// True means stop, false means logged in. The wait is on the stop event, so a stop ends it at once
// while a login is noticed at the next 100 ms turn.
bool DevPreview::waitForStopEvent()
{
    while (!logged_in()) {
        if (wait_stop(100))
            return true;
    }
    return false;
}

void DevPreview::Preview()
{
    // Without auto_reconnect_ there is a single pass. Otherwise the back-off is spent waiting on
    // the stop event, so a stop cuts it short.
    do {
        if (!logged_in())
            ReportStatus(200, "JTNetMsgPreviewWaitLogin");
        // The extra poll is needed because waitForStopEvent returns false without looking at the
        // stop event when login is already complete.
        if (waitForStopEvent() || wait_stop(0))
            break;
        write_module_log(1, kLogModule, "[%s ch:%d this:%p] start preview by auto_reconnect\n", log_name_.c_str(),
                         static_cast<int>(channel_), static_cast<void*>(this));
        if (conn_->media_protocol()) {
            ReportStatus(201, "JTNetMsgPreviewOpenStream");
            if (OpenStream()) {
                write_module_log(1, kLogModule, "[%s ch:%d this:%p] open stream success\n", log_name_.c_str(),
                                 static_cast<int>(channel_), static_cast<void*>(this));
                ReportStatus(202, "JTNetMsgPreviewOpenStreamSuccess");
                // Tells the back-off when the stream opened; next_wait later works out the pause
                // from the current time.
                backoff_.opened(steady_ms());
                RecvStream();
                ReportStatus(204, "JTNetMsgPreviewStreamClosed");
            } else {
                ReportStatus(203, "JTNetMsgPreviewOpenStreamFail");
            }
        } else {
            HttpPass();
        }
    } while (auto_reconnect_ && !wait_stop(static_cast<unsigned>(backoff_.next_wait(steady_ms()))));
    // The client session is kept across reconnects, where HttpPass only updates it, and is stopped
    // once here when the loop ends.
    if (live_) {
        wz_net_stop_preview(live_);
        live_ = nullptr;
    }
}

// One pass through the wz_net client: fetch the stream key, start or update the session, then stay
// until the client reports it closed, a stop arrives or the login is lost.
void DevPreview::HttpPass()
{
    preview_stream_key key;
    const bool fetched = conn_->stream_key(key_fetch_, channel_, key);
    if (fetched) {
        write_module_log(1, kLogModule, "[%s ch:%d this:%p] get private_key success\n", log_name_.c_str(),
                         static_cast<int>(channel_), static_cast<void*>(this));
        uint32_t index;
        {
            std::lock_guard<std::mutex> lock(session_mu_);
            // Both are set before the client is called, so a close arriving during that call is
            // not overwritten. The index tells sessions apart: with 4 current, a late close
            // carrying 3 is ignored by http_status_callback_fun.
            index = ++session_index_;
            stream_open_ = true;
        }
        Json::Value v(Json::objectValue);
        v["id"] = key.id;
        v["key"] = key.key;
        v["ip"] = conn_->address();
        v["media port"] = conn_->port();
        v["auto connect"] = 0;
        v["session_index"] = index;
        v["login_type_wz_p2p"] = key.p2p_type == 24 ? 1 : 0;
        v["log_dev"] = log_name_;
        bool ok;
        // A live session takes only the new address, key and index; version, channel and stream
        // type are given once, at the start.
        if (live_) {
            ok = wz_net_update_session_info(live_, Json::writeString(Json::StreamWriterBuilder(), v).c_str()) == 0;
        } else {
            v["version"] = key.encryption_enabled ? "v0" : "v1";
            v["channel"] = channel_;
            v["stream type"] = stream_name(stream_type_);
            std::string text = Json::writeString(Json::StreamWriterBuilder(), v);
            wz_net_stream_param p{text.c_str(), &DevPreview::http_status_callback_fun, &DevPreview::http_data_callback_fun,
                                  this};
            live_ = wz_net_start_preview(&p);
            ok = live_ != nullptr;
            // The text contains the stream key, so it is overwritten after use.
            OPENSSL_cleanse(&text[0], text.size());
        }
        if (!key.key.empty())
            OPENSSL_cleanse(&key.key[0], key.key.size());
        if (ok)
            backoff_.opened(steady_ms());
        else
            stream_open_ = false;
        // The closing status clears the flag from the client's thread: look at it often.
        for (int slice = 0; stream_open_; slice = (slice + 1) % 50) {
            // Each turn waits up to 100 ms for a stop. The login is polled only on slice 49 of 0
            // to 49, about every five seconds.
            if (wait_stop(100) || (slice == 49 && !logged_in()))
                break;
        }
    }
    if (!key.key.empty())
        OPENSSL_cleanse(&key.key[0], key.key.size());
    // Sent on each pass that gets here, including one where the key fetch failed and nothing was
    // opened.
    ReportStatus(204, "JTNetMsgPreviewStreamClosed");
}

// On true, socket_ is connected and the device has accepted the request, ready for RecvStream; on
// false, socket_ is empty again.
bool DevPreview::OpenStream()
{
    first_frame_ = false;
    {
        std::lock_guard<std::mutex> lock(socket_mu_);
        // Checked under socket_mu_ to pair with EndWorker, which sets the stop event before
        // locking the same mutex.
        if (!logged_in() || wait_stop(0))
            return false;
        socket_ = std::make_unique<WZSyncSocketWrapper>(conn_.get(), "preview");
        if (!socket_->Socket(conn_->address().c_str(), static_cast<uint16_t>(conn_->port()), log_name_.c_str(),
                             protocol_ != 1, &stop_wake_)) {
            socket_.reset();
            return false;
        }
    }
    // Usable without the mutex because only this task replaces or frees socket_; EndWorker just
    // kills it.
    WZSyncSocketWrapper& s = *socket_;
    // Five seconds for a send and fifteen for a receive, so a silent device cannot hold the task
    // forever.
    const timeval snd{5, 0}, rcv{15, 0};
    const int rcvbuf = 262144;
    bool ok = setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0 &&
              setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 &&
              setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0 && s.ConnectWithTimeout(5000) &&
              logged_in();
    if (ok && protocol_ != 1) {
        MsgHeadWrap h;
        // Only the low two bits are kept: a mode of 7 is sent as 3.
        h.flags = conn_->worker_msg_mode() & 3;
        h.main = kMainStreamOpen;
        h.size = 12;
        h.seq = next_msg_seq();
        // Layout: channel in bytes 0 to 3, stream type, content and time position in 4 to 6, zero
        // in 7, user key in 8 to 11. Numbers are little-endian, so channel 258 starts the body
        // with 02 01 00 00.
        uint8_t body[12] = {};
        store_le32(body, channel_);
        body[4] = stream_type_;
        body[5] = content_;
        body[6] = time_pos_;
        store_le32(body + 8, conn_->user_key());
        char relay_text[48];
        std::snprintf(relay_text, sizeof relay_text, "[stream] preview_ch_%d", static_cast<int>(channel_));
        // The fixed text has 20 characters and an int adds at most 11, so this limit of 46 does
        // not shorten it.
        relay_text[46] = '\0';
        auto answer = std::make_unique<MsgBuf>();
        const bool exchanged =
            s.SendAndRecvMsg(h, body, *answer, true, conn_->login_type_24(), relay_text);
        const MsgHeadWrap& a = answer->head;
        // The answer must repeat the request's main, sub and sequence numbers as well as carry the
        // OK code.
        if (exchanged && a.main == kMainStreamOpen && a.sub == h.sub && a.seq == h.seq && a.ack == kAckOk)
            return true;
        // A refusal code is used even when the exchange as a whole failed, provided a head
        // arrived; a main of zero counts as no answer.
        const uint16_t ack = exchanged || a.main != 0 ? a.ack : 0;
        switch (ack) {
        case kAckMaxPreviews: ReportStatus(208, "JTNetMsgPreviewMaxPrevNumErr"); break;
        case kAckDevicePlayback: ReportStatus(306, "JTNetMsgRecordPlayDevicePlayback"); break;
        case kAckNoBandwidth: ReportStatus(308, "JTNetMsgNoBandWidth"); break;
        case kAckNoPreviewAuth:
        case kAckNoPermission: ReportStatus(309, "JTNetMsgNoPreviewAuth"); break;
        case kAckActivateFailed: ReportStatus(323, "JTMetMsgPreviewActivateFaile"); break;
        default: break;
        }
        // After the device has answered with something other than success, a reconnecting worker
        // pauses here on top of the normal back-off. A stop ends the pause early.
        if (a.main != 0 && auto_reconnect_)
            wait_stop(2000);
    }
    // The UDP stream is not carried: its open always fails.
    close_socket();
    return false;
}

// Freed under the mutex so that EndWorker cannot call KillSocket on a socket that is going away.
void DevPreview::close_socket()
{
    std::lock_guard<std::mutex> lock(socket_mu_);
    if (socket_)
        socket_->Close(__LINE__);
    socket_.reset();
}

// Receives until the socket fails, a stop arrives or the login ends, then closes the socket. In
// GCM mode whole frames arrive; otherwise they are put together from packs.
void DevPreview::RecvStream()
{
    WZSyncSocketWrapper& s = *socket_;
    bool lost = true;
    uint32_t last_no = 0;
    if (conn_->protection_mode() == kModeGcm) {
        FrameBuf fb;
        bool printed = false;
        for (;;) {
            MsgHeadWrap inner;
            uint32_t enc = 0;
            if (!s.RecvFrameV1(fb, &inner, &enc))
                break;
            // Other messages are read and dropped without ending the stream.
            if (inner.main == kMainFrame) {
                if (!printed) {
                    printed = true;
                    char line[128];
                    std::snprintf(line, sizeof line, "[%s ch:%d this:%p] [normal]preview_ch_%d, recv encrypt_frame:%d\n",
                                  log_name_.c_str(), static_cast<int>(channel_), static_cast<void*>(this),
                                  static_cast<int>(channel_), enc ? 1 : 0);
                    std::fputs(line, stdout);
                }
                // HandleFrame copies a full frame head without checking the length, so shorter
                // frames must be stopped here.
                if (fb.frame_len >= kFrameHeadSize && std::memcmp(fb.frame(), "WZFm", 4) == 0)
                    HandleFrame(fb.frame(), fb.frame_len, false, nullptr, lost, last_no);
            }
            if (wait_stop(0) || !logged_in())
                break;
        }
    } else {
        PackFrameBuf f;
        auto p = std::make_unique<PackBuf>();
        // A complete frame is held back for one pack, because HandleFrame may need the head of its
        // successor.
        bool completed = false;
        auto hand_on = [&](const uint8_t* look_ahead) {
            // Limits the length to what has arrived when the head states a larger size. The sum is
            // done in size_t so that a huge stated size does not wrap at 32 bits where size_t is
            // wider.
            const size_t len = std::min(f.received, size_t{jt_frame_size(f.frame())} + kFrameHeadSize);
            HandleFrame(f.frame(), len, true, look_ahead, lost, last_no);
            completed = false;
        };
        for (;;) {
            if (!s.RecvPack(*p))
                break;
            // A completed frame goes on before the next pack can overwrite it, with this pack's
            // head as look-ahead when it begins a frame.
            if (completed) {
                const bool begins = p->head.pack_size >= kFrameHeadSize && std::memcmp(p->payload(), "WZFm", 4) == 0;
                hand_on(begins ? p->payload() : nullptr);
            }
            if (AddPackToFrame(f, *p, true))
                completed = true;
            if (wait_stop(0) || !logged_in())
                break;
        }
        // The last frame of a stream that ended has no successor to wait for.
        if (completed && !wait_stop(0))
            hand_on(nullptr);
    }
    close_socket();
}

// The frame must hold at least kFrameHeadSize bytes. lost and last_no belong to RecvStream and so
// start afresh with each opened stream; look_ahead is null or the start of the next frame.
void DevPreview::HandleFrame(const uint8_t* frame, size_t len, bool pack_way, const uint8_t* look_ahead, bool& lost,
                             uint32_t& last_no)
{
    // OpenStream clears the flag, so 209 is reported once for each opened stream.
    if (!first_frame_) {
        first_frame_ = true;
        ReportStatus(209, "JTNetMsgPreviewNetworkFrameArrive");
        if (!pack_way)
            write_module_log(1, kLogModule, "[%s ch:%d this:%p] network frame arrieved\n", log_name_.c_str(),
                             static_cast<int>(channel_), static_cast<void*>(this));
    }
    const uint8_t type = frame[4];
    const uint32_t no = jt_frame_no(frame);
    bool big = false;
    // The flags byte may be marked below: the frame is handed on from a copy of its head.
    uint8_t head[kFrameHeadSize];
    std::memcpy(head, frame, kFrameHeadSize);
    if (type == 'P') {
        if (lost || no != last_no + 1) {
            lost = true;
            if (gEnablePreviewStatus)
                write_net_log("%s ======lost frame: preview=%p channel:%d FrameNo:%d", log_name_.c_str(),
                              static_cast<void*>(this), static_cast<int>(channel_), static_cast<int>(no));
        }
        last_no = no;
    } else if (type == 'I') {
        last_no = no;
        // One factor is widened first: two 16-bit values multiplied as int could overflow. Fields
        // of 3840 and 2160 give 8294400, which just reaches the limit below.
        const uint32_t size = uint32_t{load_le16(frame + 32)} * load_le16(frame + 34);
        if (size != picture_size_) {
            big = size >= 8294400;
            picture_size_ = size;
        }
        if (pack_way && look_ahead && look_ahead[4] == 'V' && jt_frame_no(look_ahead) >= no + 2)
            head[7] |= 1;
        lost = false;
    }
    const bool marked = head[7] != frame[7];
    std::unique_ptr<uint8_t[]> copy;
    const uint8_t* out = frame;
    if (marked) {
        // The received buffer is const, so the flag goes into a copy that lives until all users
        // have been served.
        copy.reset(new uint8_t[len]);
        std::memcpy(copy.get(), frame, len);
        copy[7] = head[7];
        out = copy.get();
    }
    for_each_user([&](PreviewUser& u) {
        const JTNetPreviewParamV1& p = u.param;
        // Someone who joined a running stream missed 202 and 209, so they are replayed before the
        // first frame. A silent user has the flag cleared without the replay.
        if (u.late_join) {
            if (p.silence == 0 && p.status_callback) {
                p.status_callback(202, p.user);
                p.status_callback(209, p.user);
            }
            u.late_join = false;
            if (pack_way)
                write_module_log(1, kLogModule, "[%s ch:%d this:%p] network frame arrieved\n", log_name_.c_str(),
                                 static_cast<int>(channel_), static_cast<void*>(this));
        }
        if (big && p.silence == 0 && p.status_callback)
            p.status_callback(326, p.user);
        if (p.frame_callback) {
            if (u.wait_key) {
                if (type != 'I')
                    return;
                u.wait_key = false;
            }
            // The pointer is good only during the call, since the copy is freed and the receive
            // buffer reused afterwards.
            p.frame_callback(out, static_cast<uint32_t>(len), p.user);
        }
    });
}

void DevPreview::ReportStatus(uint32_t code, const char* name)
{
    if (gEnablePreviewStatus)
        write_net_log("%s preview=%p protocol=%u, channel=%u, type=%u, content=%u, timepos:%u, autoreconnect=%d %s\n",
                      log_name_.c_str(), static_cast<void*>(this), protocol_, channel_, stream_type_, content_, time_pos_,
                      auto_reconnect_.load(), name);
    for_each_user([&](PreviewUser& u) {
        // A user who hears a live status no longer gets the replay in HandleFrame.
        u.late_join = false;
        if (u.param.silence != 0)
            return;
        // Without a callback of its own, the user's status goes to the one registered at login.
        if (u.param.status_callback)
            u.param.status_callback(code, u.param.user);
        else
            conn_->report_to_conn(code, u.param.user);
    });
}

// Called by the wz_net client with the worker that HttpPass registered. Text that is not a JSON
// object is dropped before it reaches users.
void DevPreview::http_status_callback_fun(const char* text, void* user)
{
    auto* self = static_cast<DevPreview*>(user);
    if (!text)
        return;
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    if (!r->parse(text, text + std::strlen(text), &v, &err) || !v.isObject())
        return;
    const std::string status = v.get("status", "").isString() ? v["status"].asString() : "";
    if (status == "network closed") {
        const Json::Value& idx = v["session_index"];
        // A missing or unsuitable index counts as 0 and so closes nothing while the current index
        // is higher.
        const uint32_t index = idx.isUInt() ? idx.asUInt() : 0;
        std::lock_guard<std::mutex> lock(self->session_mu_);
        if (index >= self->session_index_)
            self->stream_open_ = false;
    } else if (status == "network frame arrieved") {
        write_module_log(1, kLogModule, "[%s ch:%d this:%p] network frame arrieved\n", self->log_name_.c_str(),
                         static_cast<int>(self->channel_), static_cast<void*>(self));
    }
    if (gEnablePreviewStatus)
        write_net_log("%s preview=%p protocol=%u, channel=%u, type=%u, content=%u, timepos:%u, autoreconnect=%d %s\n",
                      self->log_name_.c_str(), static_cast<void*>(self), self->protocol_, self->channel_,
                      self->stream_type_, self->content_, self->time_pos_, self->auto_reconnect_.load(), text);
    // Users get the client's text unchanged, and silence is not consulted. Users who came with the
    // short record have no such callback.
    self->for_each_user([&](PreviewUser& u) {
        if (u.param.status_text_callback)
            u.param.status_text_callback(text, u.param.user);
    });
}

bool DevPreview::http_data_callback_fun(const uint8_t* data, int len, void* user)
{
    static_cast<DevPreview*>(user)->for_each_user([&](PreviewUser& u) {
        if (u.param.frame_callback)
            u.param.frame_callback(data, static_cast<uint32_t>(len), u.param.user);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------

void* StartPreviewOn(void* conn_handle, const JTNetPreviewParamV1& p)
{
    if (!wz_net_running())
        return nullptr;
    auto conn = hl::handle_table<DevConnection>::instance().find(conn_handle);
    if (!conn)
        return nullptr;
    // The view is built for every call but used only if a new worker has to be created.
    return conn->StartPreview(p, std::make_shared<dev_conn_view>(conn));
}

void StopPreviewOn(void* conn_handle, void** handle)
{
    if (!handle)
        return;
    // The caller's variable is cleared even when the connection is gone, so repeating the stop
    // with it does nothing.
    auto conn = hl::handle_table<DevConnection>::instance().find(conn_handle);
    if (conn && *handle)
        conn->StopPreview(*handle);
    *handle = nullptr;
}

// The lock is held across Start so that two equal requests arriving together share one worker
// instead of each creating their own.
void* DevConnection::StartPreview(const JTNetPreviewParamV1& p, std::shared_ptr<preview_conn> view)
{
    std::lock_guard<std::mutex> lock(preview_mutex_);
    if (previews_closed_)
        return nullptr;
    for (auto& w : previews_) {
        // A worker whose last user left is ending: a new one serves this user.
        if (!w->IsSameParam(p))
            continue;
        // Null comes from a worker that is ending; the search goes on and falls through to a new
        // worker.
        if (void* h = w->Start(p)) {
            ++preview_count_;
            return h;
        }
    }
    auto w = std::make_shared<DevPreview>(std::move(view));
    void* h = w->Start(p);
    if (h) {
        // A worker that failed to start is not listed and is released on return.
        previews_.push_back(std::move(w));
        ++preview_count_;
    }
    return h;
}

// Closing and emptying the list are one step under the lock, so a StartPreview that comes later is
// refused and cannot leave a worker behind.
void DevConnection::StopPreviews()
{
    std::vector<std::shared_ptr<DevPreview>> ending;
    {
        std::lock_guard<std::mutex> lock(preview_mutex_);
        previews_closed_ = true;
        ending.swap(previews_);
        preview_count_ = 0;
    }
    // Outside the lock: a worker's end may wait on its key fetch through this connection.
    for (auto& w : ending)
        w->StopAll();
}

// Works in three steps: find the worker under the lock, stop the user without it, then lock again
// to update the count and list. The local shared pointer keeps the worker alive in between.
void DevConnection::StopPreview(void* handle)
{
    std::shared_ptr<DevPreview> worker;
    {
        std::lock_guard<std::mutex> lock(preview_mutex_);
        for (auto& w : previews_)
            if (w->HasUser(handle)) {
                worker = w;
                break;
            }
    }
    if (!worker)
        return;
    // Outside the lock: the stop waits for the user's callbacks, which may stop previews too.
    const auto r = worker->Stop(handle);
    // Another stop removed the user first, so the count must not be lowered again here.
    if (r == DevPreview::stop_result::not_found)
        return;
    std::lock_guard<std::mutex> lock(preview_mutex_);
    --preview_count_;
    // Searched for again by pointer, because the list may have changed while the lock was
    // released.
    if (r == DevPreview::stop_result::removed_last)
        previews_.erase(std::remove(previews_.begin(), previews_.end(), worker), previews_.end());
}

}  // namespace wznet

// Widens the short record to the full one: its 56 bytes fill the front and the zeroed rest leaves
// status_text_callback null. Exceptions become a null handle so that none crosses the C interface.
void* JTNetStartPreview(void* conn, const JTNetPreviewParam* param)
{
    if (!param)
        return nullptr;
    JTNetPreviewParamV1 full{};
    std::memcpy(&full, param, sizeof *param);
    try {
        return wznet::StartPreviewOn(conn, full);
    } catch (...) {
        return nullptr;
    }
}

void* JTNetStartPreviewV1(void* conn, const JTNetPreviewParamV1* param)
{
    if (!param)
        return nullptr;
    try {
        return wznet::StartPreviewOn(conn, *param);
    } catch (...) {
        return nullptr;
    }
}

// Any exception ends here, for the same reason as in the start functions; the caller gets no
// result.
void JTNetStopPreview(void* conn, void** handle)
{
    try {
        wznet::StopPreviewOn(conn, handle);
    } catch (...) {
    }
}
