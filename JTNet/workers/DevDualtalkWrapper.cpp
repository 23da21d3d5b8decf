/*
 * Runs two-way talk with a device on one of two roads, picked in Recv from the connection's view
 * after login. On the private protocol the receive task opens the talk and hands device frames to
 * the caller, while the send task empties a queue that SendData fills and the semaphore announces.
 * On the JSON road a talk client delivers the device's frames through callbacks, and SendData
 * passes audio straight to it. list_mu_ guards the queue, the open flag, the client handle and the
 * early frames. SetParam has to come before both tasks, which read p_ without a lock.
 */
#include "DevDualtalkWrapper.h"

#include "json_road.h"
#include "le_bytes.h"
#include "net_log.h"
#include "wz_net.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>

namespace wznet {

namespace {
// Audio comes every 20-40 ms; the handle is stored moments after the client opens.
constexpr size_t kEarlyFramesMax = 64;
}  // namespace

DevDualtalkWrapper::~DevDualtalkWrapper() = default;

bool DevDualtalkWrapper::SetParam(const JTNetDualtalkParam& p)
{
    p_ = p;
    // key_ is given a bare pointer; conn_ belongs to the base class and so is destroyed after
    // key_.
    key_.set_connection(conn_.get(), p_.channel);
    key_.set_running(true);
    return true;
}

// The caller's status callback takes precedence. Without one, the code goes to the connection, but
// only if p_.caller is unset; otherwise it is at most logged.
void DevDualtalkWrapper::Report(int32_t code)
{
    if (gEnableDualtalkStatus)
        write_net_log("%s dualtalk=%p %d\n", view_.log_tag.c_str(), static_cast<void*>(this), code);
    if (p_.status_callback) {
        deliver([&] { p_.status_callback(code, p_.user); });
    } else if (!p_.caller) {
        deliver([&] { conn_->ReportWorkerStatus(static_cast<uint32_t>(code)); });
    }
}

bool DevDualtalkWrapper::SendData(const uint8_t* frame)
{
    if (!frame)
        return false;
    // The length comes from the frame's own head, so the caller's buffer must really hold that
    // much: a payload of 160 bytes means 200 bytes are read.
    const size_t len = size_t{jt_frame_size(frame)} + kFrameHeadSize;
    if (len > kRecvMax)
        return false;
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        // Sending under the lock keeps Recv from taking the handle away and stopping the client in
        // the middle of this call.
        if (client_)
            return ready_ && wz_net_send_talk_data(client_, frame, static_cast<int>(len)) == 0;
        if (ready_) {
            // The JSON client is open, but its starter has not stored its handle yet.
            if (early_.size() >= kEarlyFramesMax)
                return false;
            early_.emplace_back(frame, frame + len);
            return true;
        }
        if (!open_)
            return false;
        // The frame is copied because it is sent later, on the send task. The post follows the
        // unlock so that the woken task does not run straight into a held mutex.
        list_.emplace_back(frame, frame + len);
    }
    sem_.post(1);
    return true;
}

void* DevDualtalkWrapper::RecvFun(void* arg)
{
    auto self = task_holder<DevDualtalkWrapper>(arg);
    self->Recv();
    self->task_done(0);
    return nullptr;
}

void* DevDualtalkWrapper::SendFun(void* arg)
{
    auto self = task_holder<DevDualtalkWrapper>(arg);
    self->Send();
    self->task_done(1);
    return nullptr;
}

void DevDualtalkWrapper::Recv()
{
    // If this wait fails, the task ends without reporting the talk as closed; every path after it
    // does report that.
    if (!wait_logged_in(*conn_, &stop_ev_, &running_))
        return;
    view_ = conn_->WorkerView();
    if (!view_.media_protocol) {
        JsonTalk();
        void* client;
        {
            // The handle is taken out under the lock and stopped outside it: no later SendData can
            // pick it up, and none has to wait while the client shuts down.
            std::lock_guard<std::mutex> lock(list_mu_);
            client = client_;
            client_ = nullptr;
            ready_ = false;  // audio handed in from now on is refused, not kept
            early_.clear();
        }
        if (client)
            (void)wz_net_stop_talk(client);
        Report(JTNetMsgDualtalkClosed);
        return;
    }
    uint16_t main = kMainTalk;
    // The plain talk request is only the 4-byte request word. The other kinds use 16 bytes: the
    // size at 0, the request word at 4 and the channel at 8.
    std::vector<uint8_t> body(4, 0);
    if (p_.analog_audio || p_.new_protocol) {
        // Analog audio wins over the duplex choice, so full_duplex only matters when analog_audio
        // is off.
        main = p_.analog_audio ? kMainTalkAnalog : p_.full_duplex ? kMainTalkFullDuplex : kMainTalkNew;
        body.assign(16, 0);
        store_le32(body.data(), 16);
        store_le32(body.data() + 8, static_cast<uint32_t>(p_.channel));
    }
    const size_t word_at = body.size() == 16 ? 4 : 0;
    store_le32(body.data() + word_at, view_.request_word);
    const MsgHeadWrap head = worker_head(view_, main, 0, static_cast<uint32_t>(body.size()));
    char text[48];
    std::snprintf(text, sizeof text, "[stream] talk_ch_%d", p_.channel);
    auto answer = std::make_unique<MsgBuf>();
    bool enc = false;
    const bool exchanged = socket_.open(view_, socket_times{3, 5, 0, 5000}) && conn_->logged_in() &&
                           socket_.exchange(view_, head, body.data(), *answer, text, &enc);
    if (exchanged && answer->head.ack == kAckOk && socket_.set_times(5, 15)) {
        // protected_ and sender_ are set before open_ is raised under the lock. Send uses them
        // only after popping a frame or seeing open_, both under that lock, so it finds them
        // complete.
        protected_ = view_.protection_mode == 4;
        sender_.take(socket_.sock());
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            enc_frames_ = enc;
            open_ = true;
        }
        FrameBuf fv1;
        PackBuf pack;
        PackFrameBuf fb;
        bool first = true;
        // The zero wait just polls the login event: a lost login ends the talk as a stop does.
        while (running_ && wz_event_wait(conn_->login_event(), 0)) {
            const uint8_t* frame = nullptr;
            size_t len = 0;
            if (protected_) {
                MsgHeadWrap inner;
                uint32_t enc_len = 0;
                if (!socket_.sock().RecvFrameV1(fv1, &inner, &enc_len))
                    break;
                if (inner.main == kMainTalkHeartbeat) {
                    if (half_duplex())
                        std::printf("======recv TalkPassthroughHeart\n");
                    continue;
                }
                if (inner.main != kMainFrame)
                    continue;
                frame = fv1.frame();
                len = fv1.frame_len;
                if (first && !half_duplex()) {
                    first = false;
                    std::printf("[%s ch:%d this:%p] [normal]talk_ch_%d, recv encrypt_frame:%d\n", view_.log_tag.c_str(),
                                p_.channel, static_cast<void*>(this), p_.channel, enc_len ? 1 : 0);
                }
            } else {
                if (!socket_.sock().RecvPack(pack))
                    break;
                if (pack.head.pack_type == 6) {
                    if (half_duplex())
                        std::printf("======recv TalkPassthroughHeart\n");
                    continue;
                }
                // Packs gather in fb until one completes a frame; until then there is nothing to
                // deliver.
                if (!AddPackToFrame(fb, pack, true))
                    continue;
                frame = fb.frame();
                len = fb.frame_len();
            }
            // In half duplex the device's frames are read but not passed on. The pointer leads
            // into a buffer that the next receive reuses, so the callback has to copy what it
            // wants to keep.
            if (!half_duplex() && p_.data_callback)
                deliver([&] { p_.data_callback(frame, static_cast<uint32_t>(len), p_.user); });
        }
    } else if (exchanged && answer->head.ack == kAckTalkBusy) {
        Report(JTNetEDualtalkBusy);
    }
    {
        // Closing the queue before the report means that audio handed in from the closed callback
        // is refused.
        std::lock_guard<std::mutex> lock(list_mu_);
        open_ = false;
    }
    Report(JTNetMsgDualtalkClosed);
}

void DevDualtalkWrapper::JsonTalk()
{
    ready_ = false;
    std::string id, key;
    bool enc = false;
    int login_type = 0;
    if (!key_.get_private_key(id, key, enc, login_type))
        return;
    Json::Value v = session_json(view_, id, key, login_type, session_.begin());
    // The key now sits in the JSON value, so this copy is wiped at once; the serialized text is
    // wiped after the start call that reads it.
    OPENSSL_cleanse(&key[0], key.size());
    v["version"] = enc ? "v0" : "v1";
    v["channel"] = static_cast<Json::UInt>(p_.channel);
    v["half duplex"] = half_duplex();
    if (p_.analog_audio)
        v["analogy_channel"] = 1;
    else if (p_.speaker_audio)
        v["speaker_channel"] = 1;
    std::string text = Json::writeString(Json::StreamWriterBuilder(), v);
    const wz_net_stream_param sp{text.c_str(), &http_status_callback_fun, &http_data_callback_fun, this};
    // Only a talk with none of the three newer options goes to the device as a whole; the others
    // address a channel.
    const bool old_mode = !p_.new_protocol && !p_.analog_audio && !p_.speaker_audio;
    void* client = old_mode ? wz_net_start_talk_to_device(&sp) : wz_net_start_talk_to_channel(&sp);
    OPENSSL_cleanse(&text[0], text.size());
    if (!client)
        return;
    {
        // Storing the handle and sending the early frames under one lock keeps the audio in order,
        // since SendData cannot slip a newer frame in between. The first failure, or a cleared
        // ready_, drops the remaining early frames.
        std::lock_guard<std::mutex> lock(list_mu_);
        client_ = client;
        for (const auto& f : early_)
            if (!ready_ || wz_net_send_talk_data(client_, f.data(), static_cast<int>(f.size())) != 0)
                break;
        early_.clear();
    }
    wait_while(session_.alive());
}

// Moves ready_ with the client's status texts, which must match letter for letter, spelling
// included. It can run before JsonTalk has stored the handle, and SendData then collects frames in
// early_.
void DevDualtalkWrapper::http_status_callback_fun(const char* text, void* user)
{
    auto* self = static_cast<DevDualtalkWrapper*>(user);
    std::string status;
    if (!self || !self->session_.take_status(text, status))
        return;
    if (status == "network closed")
        self->ready_ = false;
    else if (status == "network frame arrieved")
        self->ready_ = true;
    if (gEnableDualtalkStatus)
        write_net_log("%s dualtalk=%p %s\n", self->view_.log_tag.c_str(), static_cast<void*>(self), text);
    if (self->p_.http_status_callback)
        self->deliver([&] { self->p_.http_status_callback(text, self->p_.user); });
}

bool DevDualtalkWrapper::http_data_callback_fun(const uint8_t* frame, int len, void* user)
{
    auto* self = static_cast<DevDualtalkWrapper*>(user);
    if (self && frame && len > 0 && self->p_.data_callback)
        self->deliver([&] { self->p_.data_callback(frame, static_cast<uint32_t>(len), self->p_.user); });
    return true;
}

// Sends one queued frame per wake-up, plus the half-duplex heartbeat. On the JSON road open_ stays
// false and the list empty, so this task idles until the stop.
void DevDualtalkWrapper::Send()
{
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    const auto period = std::chrono::milliseconds(worker_ms(5000));
    bool first = true;
    while (running_) {
        sem_.wait(worker_ms(5000));
        bool heartbeat = false;
        // The heartbeat goes by elapsed time, not by the wait timing out: with audio every 40 ms
        // the wait would never time out. If the talk is not open when a beat falls due, that beat
        // is skipped and a new period starts.
        if (clock::now() - last >= period) {
            heartbeat = true;
            last = clock::now();
        }
        std::vector<uint8_t> frame;
        bool open, enc;
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            if (!list_.empty()) {
                // The frame is moved out so that the socket send below runs without the lock and a
                // slow network does not block SendData.
                frame = std::move(list_.front());
                list_.pop_front();
            }
            open = open_;
            enc = enc_frames_;
        }
        if (!running_)
            break;
        if (!frame.empty()) {
            const bool ok = protected_ ? sender_.send_frame_v1(socket_.sock(), frame.data(), frame.size(), enc)
                                       : socket_.sock().SendFrame(frame.data(), frame.size());
            if (!ok)
                break;
            if (first && protected_) {
                first = false;
                std::printf("[%s ch:%d this:%p] [normal]talk_ch_%d, send encrypt_frame:%d\n", view_.log_tag.c_str(),
                            p_.channel, static_cast<void*>(this), p_.channel, enc ? 1 : 0);
            }
        }
        if (half_duplex() && heartbeat && open) {
            bool ok;
            if (protected_) {
                MsgHeadWrap beat = worker_head(view_, kMainTalkHeartbeat, 0, 0);
                beat.flags = 0;
                ok = sender_.send(socket_.sock(), beat, nullptr);
            } else {
                // Without protection the heartbeat is a bare 12-byte pack with type 6, the pack
                // type Recv skips on its side.
                uint8_t beat[12] = {};
                beat[1] = 6;
                ok = socket_.sock().Send(beat, sizeof beat);
            }
            if (!ok)
                break;
        }
    }
}

}  // namespace wznet
