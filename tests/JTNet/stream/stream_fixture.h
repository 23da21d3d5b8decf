// Shared pieces of the stream tests: a device host thread, real media frames (ffmpeg-made
// H.264/H.265 and G.711), a recorder of what the application's callbacks saw, and waits with a
// deadline.
#pragma once

#include <io_context_pool.h>
#include <sl_task.h>
#include <stream_client.h>
#include <wz_net.h>

#include <protocols/JsonMediaDevice.h>
#include <protocols/MediaSessionHost.h>
#include <test_media.h>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

using Bytes = std::vector<uint8_t>;

// devsim's device host thread; `add` makes a JSON media device unless told another kind.
class DeviceHost : public devsim::MediaSessionHost {
public:
    template <typename Device = devsim::JsonMediaDevice, typename Config = devsim::JsonMediaConfig>
    std::shared_ptr<Device> add(Config cfg)
    {
        return add_as<Device>(std::move(cfg));
    }
};

inline const char* kKeyHex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// Video of one codec interleaved with G.711 audio, as frames (head and payload).
inline std::vector<Bytes> media_frames(rectest::Media video)
{
    auto v = rectest::cut_frames(video);
    auto a = rectest::cut_frames(rectest::Media::g711a);
    std::vector<Bytes> out;
    for (auto& f : rectest::interleave(v, a))
        out.push_back(std::move(f.bytes));
    return out;
}

// What the callbacks saw. Control records (length 0) are counted apart from frames.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    std::vector<std::string> statuses;
    int controls = 0;
    std::atomic<bool> closed{false};  // set by the test once its stop returned
    std::atomic<int> after_close{0};
    bool refuse = false;

    static void on_status(const char* json, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (r->closed)
            ++r->after_close;
        std::lock_guard<std::mutex> lock(r->mu);
        r->statuses.push_back(json);
        r->cv.notify_all();
    }
    static bool on_data(const uint8_t* p, int len, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (r->closed)
            ++r->after_close;
        std::lock_guard<std::mutex> lock(r->mu);
        if (len > 0)
            r->frames.emplace_back(p, p + len);
        else
            ++r->controls;
        r->cv.notify_all();
        return !r->refuse;
    }
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    size_t frame_count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return frames.size();
    }
    int status_count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        for (auto& s : statuses)
            n += s.find("\"" + text + "\"") != std::string::npos;
        return n;
    }
    std::vector<std::string> status_list()
    {
        std::lock_guard<std::mutex> lock(mu);
        return statuses;
    }
};

// The SDK's threads end with the program's tests: the I/O contexts are joined and the idle
// task threads released, so that what they hold is freed (and a leak check sees real leaks only).
class SdkThreadsEnd : public ::testing::Environment {
public:
    void TearDown() override
    {
        wz_net_uninit(nullptr);
        sl_task::release_idle_threads();
    }
};
inline ::testing::Environment* const g_sdk_threads_end = ::testing::AddGlobalTestEnvironment(new SdkThreadsEnd);

// Runs every handler already queued on the SDK's I/O contexts: after this, work a stop left
// behind has run.
inline void drain_io()
{
    for (size_t i = 0; i < wz::net_context_pool::kSize; ++i)
        wz::net_context_pool::instance().context(i).sync_call([] {});
}

// The frames the device sent, by its manifest.
inline std::vector<Bytes> manifest(const std::vector<Bytes>& frames, const std::vector<size_t>& sent)
{
    std::vector<Bytes> out;
    for (size_t i : sent)
        out.push_back(frames[i]);
    return out;
}

}  // namespace streamtest
