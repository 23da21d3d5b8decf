// The still-picture workers: thumbnails of recordings (CThumbnailsConn, with a decode task that
// writes the files) and of channels (CChannelThumbnailsConn), the timing exchange (CTimingConn),
// the asynchronous capture into a file (CAsyncDeviceCapture) and the stored pictures handed to a
// callback (GetDevicePicture). Each asks once and retries a failed exchange (three attempts in
// all for the retrying kinds).
#pragma once

#include "JTNet.h"
#include "job_worker.h"
#include "pack_frame.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace wznet {

constexpr size_t kPlaybackThumbItem = 76;
constexpr size_t kChannelThumbItem = 56;

// Copies `count` items that start with their own length at the stride of the first one into
// slots of `slot` bytes; empty when the list cannot be copied.
std::vector<uint8_t> copy_thumbnail_items(const void* list, uint64_t count, size_t slot, bool set_length);
// Creates the folder and its missing parents.
bool create_dir_recursive(const std::string& path);

class CThumbnailsConn : public job_worker, public std::enable_shared_from_this<CThumbnailsConn> {
public:
    explicit CThumbnailsConn(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "thumbnail", 2)
    {
        wz_event_create(&wake_ev_, 0, 0);
    }
    [[nodiscard]] bool SetParam(const JTNetThumbnailsParam& p);
    static void* RecvFun(void* arg);
    static void* DecodeFun(void* arg);

private:
    struct Record {
        std::vector<uint8_t> info;   // 144 bytes
        std::vector<uint8_t> frame;  // empty: no picture
    };
    void wake() override { wz_event_set(&wake_ev_); }
    void Recv();
    void ReceiveStep();
    void Decode();
    void Queue(std::unique_ptr<Record> r);

    std::vector<uint8_t> items_;
    int32_t count_ = 0, answered_ = 0;
    int retries_ = 3;
    JTNetThumbnailsCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::string folder_;
    std::mutex list_mu_;
    std::deque<std::unique_ptr<Record>> list_;
    wz_event wake_ev_{};
    PackFrameBuf fb_;

public:
    ~CThumbnailsConn() override;
};

class CChannelThumbnailsConn : public job_worker, public std::enable_shared_from_this<CChannelThumbnailsConn> {
public:
    explicit CChannelThumbnailsConn(std::shared_ptr<DevConnection> conn)
        : job_worker(std::move(conn), "channel_thumbnail", 1)
    {
    }
    [[nodiscard]] bool SetParam(const JTNetThumbnailsParam& p);
    static void* RecvFun(void* arg);

private:
    void Recv();
    void ReceiveStep();
    void Result(const uint8_t* info, int32_t status, const char* path);

    std::vector<uint8_t> items_;
    int32_t count_ = 0, answered_ = 0;
    int retries_ = 3;
    JTNetThumbnailsCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::string folder_;
    PackFrameBuf fb_;
};

class CTimingConn : public job_worker, public std::enable_shared_from_this<CTimingConn> {
public:
    explicit CTimingConn(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "timing", 1) {}
    [[nodiscard]] bool SetParam(const JTNetTimingParam& p);
    static void* RecvFun(void* arg);

private:
    std::vector<uint8_t> request_;
    JTNetTimingCallback callback_ = nullptr;
    void* user_ = nullptr;
};

class CAsyncDeviceCapture : public job_worker, public std::enable_shared_from_this<CAsyncDeviceCapture> {
public:
    explicit CAsyncDeviceCapture(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "async_capture", 1) {}
    [[nodiscard]] bool SetParam(const JTNetAsyncCaptureParam& p);
    static void* RecvFun(void* arg);

private:
    JTNetDevCaptureParam param_{};
};

class GetDevicePicture : public job_worker, public std::enable_shared_from_this<GetDevicePicture> {
public:
    explicit GetDevicePicture(std::shared_ptr<DevConnection> conn) : job_worker(std::move(conn), "capture", 1) {}
    [[nodiscard]] bool SetParam(const JTNetGetPictureParam& p);
    static void* GetDevicePictureRecvFun(void* arg);

private:
    void Report(int32_t code);
    void Recv();

    std::vector<uint8_t> request_;
    JTNetPictureCallback frame_callback_ = nullptr;
    JTNetWorkerStatusCallback status_callback_ = nullptr;
    void* user_ = nullptr;
    int attempts_ = 3;
    PackFrameBuf fb_;
};

}  // namespace wznet
