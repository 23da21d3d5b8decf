// Record play over the private protocol: opens a playback stream of one channel's recordings,
// hands every frame to the caller with flow control (the caller refuses a frame to pause the
// device and asks for more to resume it), reports its state and reopens the stream at the last
// key frame after a drop until it is stopped.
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

class DevRecordPlayWrapper : public job_worker, public std::enable_shared_from_this<DevRecordPlayWrapper> {
public:
    explicit DevRecordPlayWrapper(std::shared_ptr<DevConnection> conn);
    ~DevRecordPlayWrapper() override;
    // `size`: how many bytes of the caller's record to take (64, 80 or 368).
    [[nodiscard]] bool SetParam(const JTNetRecordPlayParamV2& p, size_t size);
    static void* RecordPlayFun(void* arg);
    static void* SendFun(void* arg);
    void ReqRecordData();
    // The name of a play mode as the debug line gives it.
    static const char* get_playback_control_msg(int mode);

private:
    void wake() override;
    void Report(int32_t code);
    bool OpenStream();
    void RecvStream();
    void SendTask();
    bool PushFrameRequest(uint16_t main, uint16_t sub, std::vector<uint8_t> body);
    void EndOfData(bool frame_arrived);
    // One session of the JSON media road: a fresh stream key, the remote playback client started
    // (or renewed) with it, and a wait until its session ends.
    void HttpPass();
    std::string SessionText(const std::string& id, const std::string& key, bool enc, int login_type,
                            uint32_t index, bool full);
    static void http_status_callback_fun(const char* text, void* user);
    static bool http_data_callback_fun(const uint8_t* frame, int len, void* user);

    JTNetRecordPlayParamV2 p_{};
    std::mutex req_mu_;
    bool requesting_ = true, no_data_ = false;
    uint64_t resume_us_ = 0;
    std::mutex list_mu_;
    std::deque<queued_msg> list_;
    bool accept_ = false;
    wz_semaphore sem_;
    wz_event send_done_{};
    send_side sender_;
    bool frame_arrived_ = false;
    int unanswered_ = 0;
    PackFrameBuf fb_;
    // The JSON media road.
    GetPrivateKey key_;
    json_session session_;
    std::atomic<bool> flowing_{false};
    std::atomic<void*> client_{nullptr};  // set and cleared by the task's thread
};

}  // namespace wznet
