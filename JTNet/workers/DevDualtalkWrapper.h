// Two-way talk. Over the private protocol it asks the device to open its talk on the worker's own
// socket, then a send task carries the caller's audio frames (and the half-duplex heartbeat) while
// a receive task hands the device's frames to the caller. Over an HTTP API login it fetches the
// stream key and runs a talk client of the JSON media stream protocol instead.
#pragma once

#include "GetPrivateKey.h"
#include "JTNet.h"
#include "job_worker.h"
#include "json_road.h"
#include "pack_frame.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace wznet {

constexpr int32_t JTNetMsgDualtalkClosed = 350;
constexpr int32_t JTNetEDualtalkBusy = static_cast<int32_t>(0xE1010001u);

class DevDualtalkWrapper : public job_worker, public std::enable_shared_from_this<DevDualtalkWrapper> {
public:
    explicit DevDualtalkWrapper(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "talk", 2) {}
    ~DevDualtalkWrapper() override;
    [[nodiscard]] bool SetParam(const JTNetDualtalkParam& p);
    static void* SendFun(void* arg);
    static void* RecvFun(void* arg);
    // One frame: the 40-byte head and the payload it announces. Dropped unless the talk is open.
    bool SendData(const uint8_t* frame);

private:
    void wake() override
    {
        ready_ = false;
        sem_.post(5);
        key_.stop();
    }
    void Report(int32_t code);
    void Recv();
    // The JSON media road: the session runs until the client reports it closed or the stop.
    void JsonTalk();
    void Send();
    static void http_status_callback_fun(const char* text, void* user);
    static bool http_data_callback_fun(const uint8_t* frame, int len, void* user);
    bool half_duplex() const { return p_.new_protocol && !p_.full_duplex; }

    JTNetDualtalkParam p_{};
    std::mutex list_mu_;
    std::deque<std::vector<uint8_t>> list_;
    bool open_ = false;
    bool enc_frames_ = false;
    bool protected_ = false;
    wz_semaphore sem_;
    send_side sender_;
    // The JSON media road.
    GetPrivateKey key_;
    json_session session_;
    std::atomic<bool> ready_{false};
    void* client_ = nullptr;  // guarded by list_mu_
    // Frames handed in after the client reported the device's audio but before its handle was
    // stored; sent first once it is. Guarded by list_mu_.
    std::deque<std::vector<uint8_t>> early_;
};

}  // namespace wznet
