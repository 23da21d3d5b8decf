/*
 * Plays a device's records to a data callback, reconnecting until stopped. Each pass of
 * RecordPlayFun waits for login, then either runs a JSON client session or opens a
 * private-protocol stream. On the private road RecvStream reads frames while a send task, started
 * anew for each stream, sends the requests that PushFrameRequest queues. The data callback steers
 * the flow: returning false pauses the device, and ReqRecordData resumes it. req_mu_ guards that
 * pause state and list_mu_ the queue; where both are needed, req_mu_ is taken first.
 */
#include "DevRecordPlayWrapper.h"

#include "DevDownloadRecordImpl.h"
#include "le_bytes.h"
#include "net_log.h"
#include "json_road.h"
#include "wz_net_record.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

namespace wznet {


DevRecordPlayWrapper::DevRecordPlayWrapper(std::shared_ptr<DevConnection> conn)
    : job_worker(std::move(conn), "playback", 1)
{
    wz_event_create(&send_done_, 1, 1);
}

DevRecordPlayWrapper::~DevRecordPlayWrapper() { wz_event_destroy(&send_done_); }

const char* DevRecordPlayWrapper::get_playback_control_msg(int mode)
{
    static const char* kSkip[] = {"I skip 1", "I skip 2", "I skip 3", "I skip 4", "I skip 5", "I skip 6", "I skip 7", "I skip 8"};
    static const char* kReverse[] = {"reverse I skip 1", "reverse I skip 2", "reverse I skip 3",
                                     "reverse I skip 4", "reverse I skip 5", "reverse I skip 6"};
    if (mode == 0) return "normal";
    if (mode == 1) return "I continuous";
    if (mode >= 2 && mode <= 9) return kSkip[mode - 2];
    if (mode >= 10 && mode <= 19) return "empty";
    if (mode == 20) return "reverse I continuous";
    if (mode >= 21 && mode <= 26) return kReverse[mode - 21];
    return "err msg";
}

bool DevRecordPlayWrapper::SetParam(const JTNetRecordPlayParamV2& p, size_t size)
{
    // `size` is the caller's idea of the structure: a shorter one leaves the remaining fields of
    // p_ as they were, a longer one is cut to what p_ holds.
    std::memcpy(&p_, &p, std::min(size, sizeof p_));
    // The data callback is required because the receive paths call it without a check.
    if (!p_.data_callback)
        return false;
    key_.set_connection(conn_.get(), static_cast<int>(p_.channel));
    key_.set_running(true);
    return true;
}

// Unblocks whatever the tasks may be waiting in. The posts matter because SendTask waits on the
// semaphore without a timeout.
void DevRecordPlayWrapper::wake()
{
    flowing_ = false;
    key_.stop();
    sem_.post(5);
}

void DevRecordPlayWrapper::Report(int32_t code)
{
    if (gEnableRecordPlayStatus)
        write_net_log("%s ch:%u recordplay=%p %d\n", view_.log_tag.c_str(), p_.channel, static_cast<void*>(this), code);
    if (p_.status_callback)
        deliver([&] { p_.status_callback(code, p_.user); });
}

// Queues a request for the send task; true means queued, not sent. Outside an open stream accept_
// is false and the request is refused, so nothing meant for one socket reaches the next.
bool DevRecordPlayWrapper::PushFrameRequest(uint16_t main, uint16_t sub, std::vector<uint8_t> body)
{
    queued_msg m;
    m.head = worker_head(view_, main, sub, static_cast<uint32_t>(body.size()));
    m.body = std::move(body);
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        if (!accept_)
            return false;
        list_.push_back(std::move(m));
    }
    sem_.post(1);
    return true;
}

void DevRecordPlayWrapper::ReqRecordData()
{
    // A stored client means the JSON road. There a request goes out only while frames flow, that
    // is, between the client's frame-arrived and closed statuses.
    if (void* c = client_.load()) {
        if (flowing_)
            (void)wz_net_remote_playback_request_more(c, 0);
        return;
    }
    // The receive loop holds req_mu_ while the data callback runs, so this call gives up instead
    // of waiting for it. After the end of data, requests are ignored until no_data_ is cleared.
    std::unique_lock<std::mutex> lock(req_mu_, std::try_to_lock);
    if (!lock.owns_lock() || no_data_)
        return;
    // Set even if the push is refused, so that RecvStream asks for data once a stream is open.
    requesting_ = true;
    PushFrameRequest(kMainPlaybackData, kSubPlaybackResume, {});
}

void* DevRecordPlayWrapper::RecordPlayFun(void* arg)
{
    auto self = task_holder<DevRecordPlayWrapper>(arg);
    // One turn per connection attempt; every turn but the first waits in back_off, which also ends
    // the loop when it returns false.
    for (bool first = true; self->running_; first = false) {
        if (!first && !self->back_off())
            break;
        if (!self->conn_->logged_in())
            self->Report(302);
        if (!wait_logged_in(*self->conn_, &self->stop_ev_, &self->running_))
            break;
        self->view_ = self->conn_->WorkerView();
        if (!self->view_.media_protocol) {
            self->HttpPass();
            continue;
        }
        self->Report(303);
        if (!self->OpenStream()) {
            self->Report(305);
            continue;
        }
        self->Report(304);
        self->session_opened();
        // Reset before the send task is queued; resetting later could erase the signal of a task
        // that had already ended, and the wait below would hang.
        wz_event_reset(&self->send_done_);
        self->sender_.take(self->socket_.sock());
        {
            std::lock_guard<std::mutex> lock(self->list_mu_);
            // Must come before the send task starts, since SendTask returns as soon as it finds
            // accept_ false.
            self->accept_ = true;
        }
        // With no task to signal its end, the event is set here, or the unlimited wait during
        // teardown would never return.
        if (!queue_worker_task(&DevRecordPlayWrapper::SendFun, self))
            wz_event_set(&self->send_done_);
        const int mode = self->p_.play_mode;
        // Mode 0 needs no control request. Reverse modes also send the begin and end times, 8
        // bytes each. The queue is first in, first out, so this goes ahead of the first data
        // request from RecvStream.
        if ((mode >= 1 && mode <= 9) || (mode >= 20 && mode <= 26)) {
            std::vector<uint8_t> body;
            if (mode >= 20) {
                body.assign(16, 0);
                put_record_time(body.data(), self->p_.begin, false);
                put_record_time(body.data() + 8, self->p_.end, false);
            }
            const bool ok = self->PushFrameRequest(kMainPlaybackControl, static_cast<uint16_t>(mode), std::move(body));
            std::printf("[ch:%u] play control %s: %d\n", self->p_.channel, get_playback_control_msg(mode), ok ? 1 : 0);
        }
        self->RecvStream();
        self->Report(300);
        {
            std::lock_guard<std::mutex> lock(self->list_mu_);
            self->accept_ = false;
        }
        {
            std::lock_guard<std::mutex> lock(self->req_mu_);
            // A pause belongs to the stream that has just ended; with this set, RecvStream asks
            // for data at once on the next one.
            self->requesting_ = true;
        }
        self->sem_.post(100);
        // The send task uses the socket and the queue, so both stay untouched until it has
        // signalled its end.
        wz_event_wait(&self->send_done_, 0xFFFFFFFFu);
        {
            std::lock_guard<std::mutex> lock(self->list_mu_);
            self->list_.clear();
        }
        // Left-over posts would make the next send task wake repeatedly to an empty list.
        self->sem_.drain();
        self->sender_.clear(self->socket_.sock());
        self->socket_.close();
    }
    // The JSON client outlives single passes, each of which only renews its session, so it is
    // stopped once, here. The exchange hides the handle from later ReqRecordData calls first.
    if (void* c = self->client_.exchange(nullptr))
        (void)wz_net_stop_playback(c);
    self->task_done(0);
    return nullptr;
}

namespace {

// The "speed control" of a play mode.
int speed_of(int mode)
{
    if (mode >= 1 && mode <= 9)
        return mode;
    // Reverse modes become negative speeds: 20 gives -1 and 26 gives -7. Modes outside both ranges
    // count as normal speed, 0.
    if (mode >= 20 && mode <= 26)
        return -(mode - 19);
    return 0;
}

}  // namespace

std::string DevRecordPlayWrapper::SessionText(const std::string& id, const std::string& key, bool enc,
                                              int login_type, uint32_t index, bool full)
{
    Json::Value v = session_json(view_, id, key, login_type, index);
    // Only a new client needs the full description of the playback; a renewal sends just the
    // session part.
    if (full) {
        v["version"] = enc ? "v0" : "v1";
        v["channel"] = p_.channel;
        v["stream type"] = stream_words(p_.stream_type);
        v["record type"] = p_.record_type;
        v["begin time"] = time_text(p_.begin);
        v["end time"] = time_text(p_.end);
        v["original begin time"] = time_text(p_.original_begin);
        v["original end time"] = time_text(p_.original_end);
        v["speed control"] = speed_of(p_.play_mode);
        v["request frame count"] = 200;
        Json::Value ex(Json::arrayValue);
        for (uint32_t t : p_.record_type_ex)
            ex.append(t);
        v["record_type_ex"] = ex;
        v["dst_flag"] = p_.dst_flag;
        Json::Value arr;
        if (parse_json_text(p_.record_type_list, arr))
            v["record_type_arr"] = arr;
    }
    return Json::writeString(Json::StreamWriterBuilder(), v);
}

void DevRecordPlayWrapper::HttpPass()
{
    // Holds back ReqRecordData until the client reports frames in this session.
    flowing_ = false;
    std::string id, key;
    bool enc = false;
    int login_type = 0;
    if (!key_.get_private_key(id, key, enc, login_type)) {
        Report(300);
        return;
    }
    // The first pass writes the full text and starts a client; later passes find the client and
    // only hand it a fresh session.
    std::string text = SessionText(id, key, enc, login_type, session_.begin(), client_.load() == nullptr);
    OPENSSL_cleanse(&key[0], key.size());
    bool ok;
    if (void* c = client_.load()) {
        ok = wz_net_update_session_info(c, text.c_str()) == 0;
    } else {
        // The first frame is announced by marker A when asked for, else by marker B; the flag
        // used is spent.
        const uint8_t a = p_.first_frame_marker_a ? 1 : 0;
        const uint8_t b = !a && p_.first_frame_marker_b ? 1 : 0;
        (a ? p_.first_frame_marker_a : p_.first_frame_marker_b) = 0;
        wz_net_playback_param pp{text.c_str(), &http_status_callback_fun, &http_data_callback_fun, this, a, b};
        client_ = wz_net_start_remote_playback(&pp);
        ok = client_.load() != nullptr;
    }
    OPENSSL_cleanse(&text[0], text.size());
    // Without an open session no status would ever report its end, so it is ended here to let the
    // wait below return at once and the next pass retry.
    if (ok)
        session_opened();
    else
        session_.end();
    wait_while(session_.alive());
    Report(300);
}

void DevRecordPlayWrapper::http_status_callback_fun(const char* text, void* user)
{
    auto* self = static_cast<DevRecordPlayWrapper*>(user);
    std::string status;
    if (!self || !self->session_.take_status(text, status))
        return;
    if (status == "network closed") {
        self->flowing_ = false;
    } else if (status == "network frame arrieved") {
        self->flowing_ = true;
        write_module_log(1, WZ_LOG_IMPORTANT, "[%s ch:%u this:%p] network frame arrieved\n",
                         self->view_.log_tag.c_str(), self->p_.channel, static_cast<void*>(self));
    }
    if (self->p_.http_status_callback)
        self->deliver([&] { self->p_.http_status_callback(text, self->p_.user); });
}

// Returns the caller's answer to the client, so the callback can steer the flow on this road too.
// A negative length reaches it as 0.
bool DevRecordPlayWrapper::http_data_callback_fun(const uint8_t* frame, int len, void* user)
{
    auto* self = static_cast<DevRecordPlayWrapper*>(user);
    if (!self)
        return true;
    return self->deliver_value(
        [&] { return self->p_.data_callback(frame, static_cast<uint32_t>(len < 0 ? 0 : len), self->p_.user); }, true);
}

bool DevRecordPlayWrapper::OpenStream()
{
    frame_arrived_ = false;
    if (!conn_->logged_in() || !socket_.create(view_))
        return false;
    JTNetRecordTime begin = p_.begin;
    // After a dropped stream, playback continues from the time of the last noted frame, kept in
    // microseconds; 1700000000500000 becomes second 1700000000, so up to a second may be repeated.
    if (resume_us_) {
        begin = record_time_of(resume_us_ / 1000000);
        resume_us_ = 0;
    }
    const bool reverse = p_.play_mode >= 20 && p_.play_mode <= 26;
    std::vector<uint8_t> body(84, 0);
    store_le32(body.data(), view_.request_word);
    store_le32(body.data() + 4, p_.channel);
    store_le32(body.data() + 8, p_.record_type);
    // For reverse play the time of day is written as 00:00:00 here; the exact begin time follows
    // in the control request that RecordPlayFun queues.
    put_record_time(body.data() + 12, begin, reverse);
    put_record_time(body.data() + 20, p_.end, false);
    body[32] = p_.stream_type;
    store_le32(body.data() + 64, p_.extension);
    // Four words from offset 68 end exactly at byte 84, the body size announced in the head.
    for (int i = 0; i < 4; ++i)
        store_le32(body.data() + 68 + 4 * i, p_.record_type_ex[i]);
    const MsgHeadWrap head = worker_head(view_, kMainPlaybackOpen, 0, 84);
    if (gEnableRecordPlayStatus)
        write_net_log("open record %u:%u:%u\n", begin.hour, begin.minute, begin.second);
    char text[48];
    std::snprintf(text, sizeof text, "[stream] playback_ch_%u", p_.channel);
    auto answer = std::make_unique<MsgBuf>();
    if (socket_.set_times(5, 15) && socket_.set_rcvbuf(65536) && socket_.connect(5000) && conn_->logged_in() &&
        socket_.exchange(view_, head, body.data(), *answer, text) && answer->head.ack == kAckOk)
        return true;
    // Refusals listed here get a status code of their own, ahead of the general 305 that
    // RecordPlayFun reports for every failed open.
    switch (answer->head.ack) {
    case kAckNoPermission: case kAckNoPlaybackAuth: Report(310); break;
    case kAckNoBandwidth: Report(308); break;
    case kAckMaxPlaybacks: Report(325); break;
    case kAckDevicePlayback: Report(306); break;
    case kAckHddFormat: Report(307); break;
    case kAckModifyHdd: Report(311); break;
    case kAckActivateFailed: Report(323); break;
    default: break;
    }
    socket_.close();
    return false;
}

// Tells the caller that the data has ended, through a call with a null frame and length 0. If the
// stream brought no frame, a bare head with 1 at offset 8 goes first, so the end is never the
// first thing delivered.
void DevRecordPlayWrapper::EndOfData(bool frame_arrived)
{
    std::lock_guard<std::mutex> lock(req_mu_);
    if (!frame_arrived) {
        uint8_t marker[kFrameHeadSize] = {};
        store_le32(marker + 8, 1);
        deliver([&] { p_.data_callback(marker, kFrameHeadSize, p_.user); });
    }
    const bool took = deliver_value([&] { return p_.data_callback(nullptr, 0, p_.user); }, true);
    if (!took)
        PushFrameRequest(kMainPlaybackData, kSubPlaybackPause, {});
    // From here ReqRecordData does nothing, and a receive timeout sends a heartbeat instead of
    // asking for data again.
    no_data_ = true;
    requesting_ = false;
}

void DevRecordPlayWrapper::RecvStream()
{
    {
        std::lock_guard<std::mutex> lock(req_mu_);
        if (requesting_) {
            PushFrameRequest(kMainPlaybackData, kSubPlaybackResume, {});
            ++unanswered_;
        }
    }
    FrameBuf fv1;
    PackBuf pack;
    fb_.reset();
    const bool v1 = view_.protection_mode == 4;
    while (!wz_event_wait(&stop_ev_, 0) && conn_->logged_in()) {
        int type = -1;
        const uint8_t* frame = nullptr;
        size_t len = 0;
        bool ok;
        if (v1) {
            MsgHeadWrap inner;
            ok = socket_.sock().RecvFrameV1(fv1, &inner);
            if (ok) {
                // The inner head's main number stands in for the pack type, so one switch below
                // serves both kinds of framing.
                type = inner.main;
                frame = fv1.frame();
                len = fv1.frame_len;
            }
        } else {
            ok = socket_.sock().RecvPack(pack);
            if (ok) {
                type = pack.head.pack_type;
                if (type == 0) {
                    if (!AddPackToFrame(fb_, pack, true))
                        type = -1;
                    else
                        frame = fb_.frame(), len = fb_.frame_len();
                }
            }
        }
        if (!ok) {
            // Only timeouts are forgiven, and only while fewer than two data requests are
            // unanswered. Counting from 0, the opening request makes 1, the first timeout repeats
            // it and makes 2, and the second timeout ends the stream. Heartbeats are not counted,
            // so a paused stream may stay quiet for long.
            if (!last_error_was_timeout() || unanswered_ >= 2)
                break;
            std::lock_guard<std::mutex> lock(req_mu_);
            if (requesting_) {
                PushFrameRequest(kMainPlaybackData, kSubPlaybackResume, {});
                ++unanswered_;
            } else {
                PushFrameRequest(kMainHeartbeat, 0, {});
            }
            continue;
        }
        unanswered_ = 0;
        switch (type) {
        case 1: case 7: {
            std::lock_guard<std::mutex> lock(req_mu_);
            // Forgets the resume time, so a reconnect after this starts at p_.begin unless newer
            // frames arrive, and lets ReqRecordData work again.
            resume_us_ = 0;
            requesting_ = true;
            no_data_ = false;
            break;
        }
        case 2: Report(301); EndOfData(frame_arrived_); break;
        case 4: Report(309); EndOfData(frame_arrived_); break;
        case 68: Report(308); break;
        case 0: {
            if (!frame || len < kFrameHeadSize)
                break;
            if (!frame_arrived_) {
                frame_arrived_ = true;
                Report(324);
                // At most one marker goes out per stream, A before B, and its flag is spent. If
                // both are set, B waits for the next stream.
                for (uint8_t* flag : {&p_.first_frame_marker_a, &p_.first_frame_marker_b}) {
                    if (!*flag)
                        continue;
                    uint8_t marker[kFrameHeadSize] = {};
                    std::memcpy(marker, frame, 7);
                    // Keeps only the top and lowest bits of byte 7: 0xFF becomes 0x81.
                    marker[7] = frame[7] & 0x81;
                    store_le32(marker + 8, flag == &p_.first_frame_marker_a ? 0 : 1);
                    deliver([&] { p_.data_callback(marker, kFrameHeadSize, p_.user); });
                    *flag = 0;
                    break;
                }
            }
            // Held across the callback so that its answer and the change of requesting_ form one
            // step, with no resume from ReqRecordData in between.
            std::lock_guard<std::mutex> lock(req_mu_);
            no_data_ = false;
            // Only these frame types move the point from which a reconnect resumes.
            if (frame[4] == 'V' || frame[4] == 'I')
                resume_us_ = load_le64(frame + 16);
            const bool took = deliver_value([&] { return p_.data_callback(frame, static_cast<uint32_t>(len), p_.user); }, true);
            // Frames already on their way still arrive after a pause; checking requesting_ keeps
            // each of them from sending another pause.
            if (!took && requesting_) {
                PushFrameRequest(kMainPlaybackData, kSubPlaybackPause, {});
                requesting_ = false;
            }
            break;
        }
        default: break;
        }
    }
    // The send task may still be sending on the socket: it is closed once that task has ended.
    socket_.shutdown();
}

void* DevRecordPlayWrapper::SendFun(void* arg)
{
    auto self = task_holder<DevRecordPlayWrapper>(arg);
    self->SendTask();
    // Set however SendTask ended, since RecordPlayFun waits for it without a limit before closing
    // the socket.
    wz_event_set(&self->send_done_);
    return nullptr;
}

void DevRecordPlayWrapper::SendTask()
{
    while (!wz_event_wait(&stop_ev_, 0)) {
        sem_.wait(-1);
        queued_msg m;
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            // Teardown clears accept_ and then posts, which brings the task here; requests still
            // queued are left for RecordPlayFun to clear.
            if (!accept_)
                return;
            if (list_.empty())
                continue;
            m = std::move(list_.front());
            list_.pop_front();
        }
        if (!sender_.send(socket_.sock(), m.head, m.body.data())) {
            // Shutting the socket down makes the blocked receive fail as well, which ends the
            // pass. It is not closed here because RecvStream may still be using it.
            socket_.shutdown();
            return;
        }
    }
}

}  // namespace wznet
