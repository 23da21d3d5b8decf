// Two-way talk over the private protocol: asks the device to open its talk on the worker's own
// socket, then a send task carries the caller's audio frames (and the half-duplex heartbeat) while
// a receive task hands the device's frames to the caller.
#pragma once

#include "JTNet.h"
#include "job_worker.h"
#include "pack_frame.h"

#include <deque>
#include <memory>
#include <mutex>

namespace wznet {

constexpr int32_t JTNetMsgDualtalkClosed = 350;
constexpr int32_t JTNetEDualtalkBusy = static_cast<int32_t>(0xE1010001u);

class DevDualtalkWrapper : public job_worker, public std::enable_shared_from_this<DevDualtalkWrapper> {
public:
    explicit DevDualtalkWrapper(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "talk", 2) {}
    [[nodiscard]] bool SetParam(const JTNetDualtalkParam& p);
    static void* SendFun(void* arg);
    static void* RecvFun(void* arg);
    // One frame: the 40-byte head and the payload it announces. Dropped unless the talk is open.
    bool SendData(const uint8_t* frame);

private:
    void wake() override { sem_.post(5); }
    void Report(int32_t code);
    void Recv();
    void Send();
    bool half_duplex() const { return p_.new_protocol && !p_.full_duplex; }

    JTNetDualtalkParam p_{};
    std::mutex list_mu_;
    std::deque<std::vector<uint8_t>> list_;
    bool open_ = false;
    bool enc_frames_ = false;
    bool protected_ = false;
    wz_semaphore sem_;
    send_side sender_;
};

}  // namespace wznet
