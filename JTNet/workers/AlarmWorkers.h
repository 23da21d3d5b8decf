// The two alarm workers. CAlarmRequestInfoWrapper keeps a channel open over which the device
// pushes its AI alarm reports: a one-second timer on an I/O context of the SDK opens a channel
// whenever none is open and the connection is logged in. CAlarmParamInfo exchanges alarm
// parameters as JSON text both ways on a channel of its own, kept alive by heartbeats.
#pragma once

#include "JTNet.h"
#include "io_context_pool.h"
#include "hl/callback_gate.h"
#include "job_worker.h"
#include "pack_frame.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace wznet {

class CAlarmRequestInfoWrapper {
public:
    class CAlarmRequestImpl : public std::enable_shared_from_this<CAlarmRequestImpl> {
    public:
        class CAlarmRequestImpl9000;
        class CAlarmRequestImplHttp;

        CAlarmRequestImpl(std::shared_ptr<DevConnection> conn, const JTNetAlarmRequestParam& p);
        ~CAlarmRequestImpl();
        // Posts the start to the worker's context.
        void start();
        // Closes the callback gate (no callback follows), then runs the stop on the worker's
        // context and returns when it has run (posts it from inside a callback).
        void stop();
    private:
        void run_stop();
        void handle_timer(const boost::system::error_code& ec);
        void arm();
        // Drops the channel that ended, unless another one replaced it meanwhile.
        void request_ended(const void* which);

        std::shared_ptr<DevConnection> conn_;
        wz::io_context& io_;
        boost::asio::steady_timer timer_;
        bool running_ = false;
        JTNetAlarmRequestParam param_;
        std::shared_ptr<CAlarmRequestImpl9000> request9000_;
        std::shared_ptr<CAlarmRequestImplHttp> request_http_;
        // Shared with the channels' tasks and handlers, which may outlive the worker.
        std::shared_ptr<hl::callback_gate> gate_ = std::make_shared<hl::callback_gate>();
    };

    explicit CAlarmRequestInfoWrapper(std::shared_ptr<CAlarmRequestImpl> impl) : impl_(std::move(impl)) {}
    void Stop() { impl_->stop(); }

private:
    std::shared_ptr<CAlarmRequestImpl> impl_;
};

class CAlarmParamInfo : public job_worker, public std::enable_shared_from_this<CAlarmParamInfo> {
public:
    explicit CAlarmParamInfo(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "alarm_param", 2) {}
    [[nodiscard]] bool SetParam(const JTNetAlarmParamInfoParam& p);
    static void* AlarmRequestInfoRecvFun(void* arg);
    static void* AlarmRequestInfoSendFun(void* arg);
    // Queues the text while the channel is open; false when it was dropped.
    bool SendJson(const char* text, uint32_t len);

private:
    void wake() override { sem_.post(5); }
    void Report(int32_t code);
    void Recv();
    void Send();

    JTNetAlarmParamCallback data_callback_ = nullptr;
    JTNetWorkerStatusCallback status_callback_ = nullptr;
    void* user_ = nullptr;
    std::atomic<bool> open_{false};
    std::mutex list_mu_;
    std::deque<queued_msg> list_;
    int heartbeats_ = 0;
    int attempts_ = 2147483647;
    wz_semaphore sem_;
    send_side sender_;
};

}  // namespace wznet
