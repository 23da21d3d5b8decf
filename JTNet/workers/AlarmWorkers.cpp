/*
 * Brings a device's alarms to the user's callbacks through two workers. The request worker checks
 * on a timer whether the device is logged in and no channel exists, then starts one: a blocking
 * socket task for the media protocol, HTTP polling otherwise. A channel that ends removes itself,
 * and a later tick starts the next. The parameter worker keeps one connection for messages in both
 * directions, with a receiving task that opens and watches it and a sending task that empties a
 * queue. Status 1 reports a connection that is up, 2 its end.
 */
#include "AlarmWorkers.h"

#include "http_api_login.h"
#include "json_util.h"
#include "le_bytes.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>

namespace wznet {

using Impl = CAlarmRequestInfoWrapper::CAlarmRequestImpl;

// One channel of the private road: a task on the task pool that owns the socket. Its callbacks
// pass the worker's gate.
class Impl::CAlarmRequestImpl9000 : public std::enable_shared_from_this<CAlarmRequestImpl9000> {
public:
    CAlarmRequestImpl9000(std::weak_ptr<Impl> owner, const JTNetAlarmRequestParam& p, std::shared_ptr<DevConnection> conn,
                          std::shared_ptr<hl::callback_gate> gate)
        : owner_(std::move(owner)), param_(p), conn_(std::move(conn)), gate_(std::move(gate))
    {
    }

    // arg is a weak reference on the heap, owned by this function. If the channel was released
    // before the pool got to the task, nothing runs; otherwise self keeps the channel alive until
    // run() returns.
    static void* AlarmRequest9000Callabck(void* arg)
    {
        auto* weak = static_cast<std::weak_ptr<CAlarmRequestImpl9000>*>(arg);
        auto self = weak->lock();
        delete weak;
        if (self)
            self->run();
        return nullptr;
    }

    // The worker's gate is closed before: no callback follows.
    void close()
    {
        // Cleared first, so a run() that has not begun to connect leaves it, and the receive loop
        // ends at its next check.
        running_ = false;
        socket_.kill();
    }

private:
    void report(int32_t code)
    {
        // The pass is held until the callback returns; without one the report is dropped.
        const auto pass = gate_->enter();
        if (pass && param_.status_callback)
            param_.status_callback(code, param_.user);
    }

    void deliver(const uint8_t* frame)
    {
        const auto pass = gate_->enter();
        // Passes on only frames with 'I' at byte 4 and a payload. The user gets the payload behind
        // the head and, as third argument, a pointer to byte 32 of the frame. Both point into a
        // buffer that the receive loop reuses, so they hold only during the call.
        if (pass && param_.data_callback && frame[4] == 'I' && jt_frame_size(frame) > 0)
            param_.data_callback(frame + kFrameHeadSize, jt_frame_size(frame), frame + 32, param_.user);
    }

    void run()
    {
        const worker_view v = conn_->WorkerView();
        std::vector<uint8_t> body(12, 0);
        store_le32(body.data() + 4, 5);
        store_le32(body.data() + 8, v.request_word);
        const MsgHeadWrap head = worker_head(v, kMainStreamOpen, 0, 12);
        auto answer = std::make_unique<MsgBuf>();
        // The order of the conditions matters: the ack may be read only after the exchange has
        // filled the answer.
        if (running_ && socket_.open(v, socket_times{3, 30, 1 << 20, 5000}) &&
            socket_.exchange(v, head, body.data(), *answer, "[normal]/API/AI/processAlarm/Get") &&
            answer->head.ack == kAckOk) {
            report(1);
            FrameBuf fv1;
            PackFrameBuf fb;
            PackBuf pack;
            while (running_) {
                // Protection mode 4 receives whole frames. In the other modes packs are gathered
                // in fb, and a frame is delivered when AddPackToFrame() returns true.
                if (v.protection_mode == 4) {
                    MsgHeadWrap inner;
                    if (!socket_.sock().RecvFrameV1(fv1, &inner))
                        break;
                    if (inner.main == kMainFrame && fv1.frame_len >= kFrameHeadSize)
                        deliver(fv1.frame());
                } else {
                    if (!socket_.sock().RecvPack(pack))
                        break;
                    if (AddPackToFrame(fb, pack, true))
                        deliver(fb.frame());
                }
            }
        }
        // Reached also when the connection was never opened, so a 2 can come without a 1 before
        // it.
        report(2);
        socket_.close();
        // This runs on a pool thread, but the owner's channel pointers belong to its I/O context,
        // hence the post. Capturing self keeps this address in use until request_ended() has
        // compared it, so a newer channel cannot have the same one.
        if (auto owner = owner_.lock())
            boost::asio::post(owner->io_, [owner, self = shared_from_this()] { owner->request_ended(self.get()); });
    }

    // Weak, since the owner holds the channel by a shared pointer and a strong one back would form
    // a cycle.
    std::weak_ptr<Impl> owner_;
    std::atomic<bool> running_{true};
    const JTNetAlarmRequestParam param_;
    std::shared_ptr<DevConnection> conn_;
    worker_socket socket_{"alarm"};
    std::shared_ptr<hl::callback_gate> gate_;  // the worker's
};

namespace {

// The report type the device's alarm page implies: the first byte of the report head.
uint8_t http_report_type(const Json::Value& data)
{
    // The first key found decides, and a key with a null value counts as missing: data with both
    // FaceInfo and PlateInfo gives 1, data with none of the three gives 255.
    const auto has = [&](const char* key) { return !jmember(data, key).isNull(); };
    if (has("FaceInfo"))
        return 1;
    if (has("SnapedObjInfo"))
        return 2;
    if (has("PlateInfo"))
        return 7;
    return 255;
}

}  // namespace

// One channel of the HTTP API road: the device's alarm page polled on one kept-alive connection.
// Everything runs on the worker's I/O context, the client's answers included (posted back, so
// that no step runs inside the client's own handler).
class Impl::CAlarmRequestImplHttp : public std::enable_shared_from_this<CAlarmRequestImplHttp> {
public:
    using client_type = wz::http_client<wz::http::string_body, wz::http::string_body>;

    CAlarmRequestImplHttp(std::weak_ptr<Impl> owner, const JTNetAlarmRequestParam& p, wz::io_context& io,
                          std::shared_ptr<hl::callback_gate> gate)
        : owner_(std::move(owner)), param_(p), io_(io), gate_(std::move(gate))
    {
    }

    void start(const DevConnection::login_info& login)
    {
        try {
            client_ = std::make_shared<client_type>("alarm", io_);
        } catch (...) {
            // A client that cannot be created ends the channel like a lost connection: status 2,
            // then removal from the owner.
            return end();
        }
        aim_http_client(*client_, login);
        https_ = login.https;
        // The client belongs to this object, so its handler refers back weakly to avoid a cycle.
        // opened_ limits status 1 to one report per channel, even if the client connects again.
        client_->on_connected_ = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && self->running_ && !self->opened_) {
                self->opened_ = true;
                self->report(1);
            }
        };
        poll();
    }

    // On the worker's context: no callback follows.
    void close()
    {
        running_ = false;
        if (client_)
            client_->stop("alarm", true);
    }

private:
    struct answer {
        bool ok = false;
        bool keep = false;
        std::string body;
    };

    void poll()
    {
        wz::client_info info;
        info.target = "/API/AI/processAlarm/Get";
        info.https = https_;
        info.resend_on_close = false;
        // Neither handler keeps the channel alive, so an answer that arrives after its release is
        // dropped. The body is copied because on_answer() runs only after this handler has
        // returned.
        client_->async_post(std::move(info), [weak = weak_from_this(), &io = io_](boost::system::error_code first,
                                                                                   boost::system::error_code,
                                                                                   const client_type::response_type& res) {
            answer a;
            a.ok = !first && res.result() == wz::http::status::ok;
            // A status other than 200 clears keep as well, so it ends the channel even if the
            // connection could go on.
            a.keep = a.ok && res.keep_alive();
            if (a.ok)
                a.body = res.body();
            boost::asio::post(io, [weak, a = std::move(a)] {
                if (auto self = weak.lock())
                    self->on_answer(a);
            });
        });
    }

    void on_answer(const answer& a)
    {
        if (!running_)
            return;
        if (a.ok && !a.body.empty() && param_.data_callback)
            deliver(a.body);
        if (!running_)
            return;  // stopped from the callback
        // The next request goes out without a pause, after an empty body too. Without keep the
        // channel ends, and the worker's timer sees to a new one.
        if (a.keep)
            return poll();
        end();
    }

    // The user gets only the "data" member, written out again as JSON text, not the whole answer.
    // An unparsable body or empty data is skipped without ending the channel. Data with PlateInfo
    // alone gives the head 7, 0, 0, 0. Text and head are locals, so their pointers hold only
    // during the callback.
    void deliver(const std::string& body)
    {
        Json::Value v;
        if (!jparse(body, v))
            return;
        const Json::Value& data = jmember(v, "data");
        if (data.empty())
            return;
        const uint8_t head[4] = {http_report_type(data), 0, 0, 0};
        const std::string text = Json::writeString(Json::StreamWriterBuilder(), data);
        if (const auto pass = gate_->enter())
            param_.data_callback(text.data(), static_cast<uint32_t>(text.size()), head, param_.user);
    }

    void report(int32_t code)
    {
        const auto pass = gate_->enter();
        if (pass && param_.status_callback)
            param_.status_callback(code, param_.user);
    }

    // The caller must hold a shared pointer to this channel, as those of start() and on_answer()
    // do: request_ended() may drop the owner's reference, and client_ is still used after it.
    void end()
    {
        running_ = false;
        report(2);
        if (auto owner = owner_.lock())
            owner->request_ended(this);
        if (client_)
            client_->stop("alarm", true);
    }

    std::weak_ptr<Impl> owner_;
    JTNetAlarmRequestParam param_;
    wz::io_context& io_;
    std::shared_ptr<client_type> client_;
    bool https_ = false;
    bool running_ = true;
    bool opened_ = false;
    std::shared_ptr<hl::callback_gate> gate_;  // the worker's
};

Impl::CAlarmRequestImpl(std::shared_ptr<DevConnection> conn, const JTNetAlarmRequestParam& p)
    : conn_(std::move(conn)), io_(wz::net_context_pool::instance().get_io_context()), timer_(io_), param_(p)
{
}

Impl::~CAlarmRequestImpl() = default;

void Impl::start()
{
    gate_->open();
    // running_ is set on the I/O context, where the timer handler reads it. The first login check
    // comes one timer period later, not at once.
    boost::asio::post(io_, [self = shared_from_this()] {
        self->running_ = true;
        self->arm();
    });
}

void Impl::arm()
{
    // A pending wait holds a reference to the worker and each handled tick arms the next, so the
    // worker stays alive until run_stop() cancels the timer.
    timer_.expires_after(std::chrono::milliseconds(worker_ms(1000)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->handle_timer(ec); });
}

void Impl::handle_timer(const boost::system::error_code& ec)
{
    // ec alone is not enough: cancel() does not recall a handler already queued with success, so
    // running_ is checked too.
    if (ec || !running_)
        return;
    // The zero wait only polls the login event and does not block the I/O context. While one
    // channel exists, no second one is started.
    if (!request9000_ && !request_http_ && wz_event_wait(conn_->login_event(), 0) && conn_->logged_in()) {
        if (conn_->IsMediaProtocol()) {
            auto r = std::make_shared<CAlarmRequestImpl9000>(weak_from_this(), param_, conn_, gate_);
            // Belongs to the task once the pool has accepted it. Otherwise it is freed here, the
            // channel goes with r, and the next tick tries again.
            auto* arg = new std::weak_ptr<CAlarmRequestImpl9000>(r);
            if (sl_task_add(&CAlarmRequestImpl9000::AlarmRequest9000Callabck, arg) == 0)
                request9000_ = r;
            else
                delete arg;
        } else {
            auto r = std::make_shared<CAlarmRequestImplHttp>(weak_from_this(), param_, io_, gate_);
            // Stored before start(), which can fail at once and call request_ended(). In the other
            // order an ended channel would stay stored and keep new ones from starting.
            request_http_ = r;
            r->start(conn_->GetLoginInfo());
        }
    }
    arm();
}

// Compares addresses, so a late notice from a channel already replaced leaves its successor alone.
void Impl::request_ended(const void* which)
{
    if (request9000_.get() == which)
        request9000_.reset();
    if (request_http_.get() == which)
        request_http_.reset();
}

void Impl::stop()
{
    // No callback follows the gate's close. The rest runs on the worker's context; from inside a
    // callback (maybe on that very context) it is only posted.
    gate_->close();
    // The captured reference keeps the worker alive until a posted stop has run.
    auto run = [self = shared_from_this()] {
        self->run_stop();
    };
    if (!wz::net_context_pool::instance().running())
        run();
    else if (hl::callback_gate::in_delivery())
        boost::asio::post(io_, run);
    else
        io_.sync_call(run);
}

void Impl::run_stop()
{
    auto run = [this] {
        running_ = false;
        timer_.cancel();
        if (request9000_) {
            // The socket task may outlast this reset, as it holds a reference to itself while
            // running; its later request_ended() then finds no match and changes nothing.
            request9000_->close();
            request9000_.reset();
        }
        if (request_http_) {
            request_http_->close();
            request_http_.reset();
        }
    };
    run();
}

// ---------------------------------------------------------------------------------------------

bool CAlarmParamInfo::SetParam(const JTNetAlarmParamInfoParam& p)
{
    // Required, because Recv() calls it without a check; the status callback may be null.
    if (!p.data_callback)
        return false;
    data_callback_ = p.data_callback;
    status_callback_ = p.status_callback;
    user_ = p.user;
    return true;
}

void CAlarmParamInfo::Report(int32_t code)
{
    if (status_callback_)
        deliver([&] { status_callback_(code, user_); });
}

// True means queued, not sent: the text is copied, and Send() writes it later or drops it if the
// connection has closed by then.
bool CAlarmParamInfo::SendJson(const char* text, uint32_t len)
{
    if (!text || len == 0 || len > kMsgMaxBody || !open_)
        return false;
    queued_msg m;
    m.head = worker_head(conn_->WorkerView(), kMainAlarmParam, 0, len);
    m.body.assign(text, text + len);
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        // Checked again under the lock that Recv() holds while clearing open_, so no message is
        // queued once the connection is marked closed.
        if (!open_)
            return false;
        list_.push_back(std::move(m));
    }
    sem_.post(1);
    return true;
}

void* CAlarmParamInfo::AlarmRequestInfoRecvFun(void* arg)
{
    auto self = task_holder<CAlarmParamInfo>(arg);
    self->Recv();
    self->task_done(0);
    return nullptr;
}

void* CAlarmParamInfo::AlarmRequestInfoSendFun(void* arg)
{
    auto self = task_holder<CAlarmParamInfo>(arg);
    self->Send();
    self->task_done(1);
    return nullptr;
}

// A pass of the outer loop is one try at a connection. A failed or refused opening pauses and
// tries again without lowering attempts_ here; a receive error takes one, and the loop ends at
// zero or on stop.
void CAlarmParamInfo::Recv()
{
    auto answer = std::make_unique<MsgBuf>();
    while (running_ && attempts_ > 0) {
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            // Heartbeats and unsent messages left from the previous connection must not count for
            // the new one.
            heartbeats_ = 0;
            list_.clear();
        }
        std::vector<uint8_t> body(264, 0);
        // The first word holds the body's own length.
        store_le32(body.data(), 264);
        if (!request(kMainAlarmParamOpen, body, socket_times{3, 5, 1 << 20, 5000}, *answer, 4)) {
            if (!running_ || wz_event_wait(&stop_ev_, 0))
                break;
            pause(worker_ms(10000));
            continue;
        }
        if (answer->head.ack != kAckOk) {
            pause(worker_ms(10000));
            continue;
        }
        // The sender gets the socket before open_ is set, because Send() starts writing as soon as
        // it sees open_.
        sender_.take(socket_.sock());
        open_ = true;
        Report(1);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(list_mu_);
                // Send() adds one per heartbeat and a received message sets the count back to 0,
                // so four heartbeats with nothing received in between end the connection.
                if (heartbeats_ >= 4)
                    break;
            }
            if (!running_ || !conn_->logged_in())
                break;
            if (!socket_.sock().RecvMsg(*answer)) {
                // A time-out is normal on a quiet connection and leads back to the checks above,
                // which is how silence and a logout get noticed.
                if (last_error_was_timeout() && running_)
                    continue;
                --attempts_;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(list_mu_);
                heartbeats_ = 0;
            }
            if (answer->head.main == kMainHeartbeat)
                continue;
            if (answer->head.main == kMainAlarmParam)
                deliver([&] { data_callback_(answer->body(), answer->head.size, user_); });
            else
                std::printf("************CAlarmParamInfo recv unknown msg:%d\n", answer->head.main);
        }
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            open_ = false;
        }
        // Waits for a send under way: the socket is closed only after it.
        sender_.clear(socket_.sock());
        Report(2);
    }
    socket_.close();
}

// Wakes for a queued message or when the period runs out. Heartbeats go through the same queue,
// behind messages already waiting.
void CAlarmParamInfo::Send()
{
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    const auto period = std::chrono::milliseconds(worker_ms(5000));
    while (running_) {
        sem_.wait(worker_ms(5000));
        if (!running_)
            break;
        // A message can end the wait early, so the elapsed time decides. With a 5 s period, a wake
        // at 3 s sends only the message; the next wait runs out at 8 s, and the heartbeat is
        // queued then.
        if (clock::now() - last >= period) {
            last = clock::now();
            queued_msg hb;
            hb.head = worker_head(conn_->WorkerView(), 32, 0, 0);
            std::lock_guard<std::mutex> lock(list_mu_);
            list_.push_back(std::move(hb));
            ++heartbeats_;
        }
        for (;;) {
            queued_msg m;
            {
                // Held only while taking one message, so a slow send does not block SendJson() or
                // Recv().
                std::lock_guard<std::mutex> lock(list_mu_);
                if (list_.empty())
                    break;
                m = std::move(list_.front());
                list_.pop_front();
            }
            // A message taken while the connection is not open is discarded, heartbeats included.
            if (running_ && open_)
                (void)sender_.send(socket_.sock(), m.head, m.body.data());
        }
    }
}

}  // namespace wznet
