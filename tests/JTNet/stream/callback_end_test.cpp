// The wz_net_ stream clients ended from inside their own callbacks, alone and with another thread
// making the same call at that moment. A stop, pause or update waits for the client's I/O thread,
// which runs the callbacks: there it is refused with -1 and changes nothing (the stream goes on);
// from the other thread it returns within its bound and no callback begins after it. One table:
// each client kind x callback x ending call x alone or beside.
#include "callback_end.h"
#include "stream_fixture.h"

#include <protocols/JsonRecordDevice.h>
#include <wz_net_record.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>

#include <unistd.h>

using namespace streamtest;
using namespace std::chrono_literals;

namespace stream_callback_end_test {

namespace {

using namespace callback_end;
constexpr uint64_t kDay = 1765000000;  // 2025-12-06 05:46:40 UTC

enum class Client { Live, Talk, Playback, Download };
enum class End { Stop, Pause, Update };

struct Case {
    Client client;
    bool status;  // the status callback acts, else the data callback
    End end;
    bool beside;
};

std::string name_of(const Case& c)
{
    const char* client[] = {"Live", "Talk", "Playback", "Download"};
    const char* end[] = {"Stop", "Pause", "Update"};
    return std::string(client[static_cast<int>(c.client)]) + (c.status ? "Status" : "Data") + "_" +
           end[static_cast<int>(c.end)] + (c.beside ? "_AndBeside" : "");
}


// What one case sees: every callback comes here first; the acting one makes the end call (and
// releases the thread beside, which makes it too).
struct Probe : probe_base {
    Case c;
    std::function<int(void*)> end_call;
    std::atomic<int> rc{-99};
    std::atomic<int> beside_rc{-99};

    void on_callback(bool status)
    {
        if (!acting(status == c.status))
            return;
        if (c.beside)
            go.set_value();
        rc = end_call(handle.load());
        if (rc == 0 && c.end != End::Update)  // an update starts the stream again
            ++ends;
        returned = true;
    }
};

void on_status(const char*, void* user) { static_cast<Probe*>(user)->on_callback(true); }
bool on_data(const uint8_t*, int, void* user)
{
    static_cast<Probe*>(user)->on_callback(false);
    return true;
}
int on_download_data(const uint8_t*, int, void* user)
{
    static_cast<Probe*>(user)->on_callback(false);
    return 1;
}

std::string when(uint64_t s)
{
    return wz::utc_text(s * 1000000ull);
}

class StreamCallbackEnd : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        wz_net_init(nullptr);
        wz::set_stream_second_ms(50);  // a 2-second tick lasts 100 ms; reopens come 250 ms apart
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    std::string session(uint16_t port, const char* id) const
    {
        return std::string("\"ip\":\"127.0.0.1\",\"media port\":") + std::to_string(port) + ",\"id\":\"" + id +
               "\",\"key\":\"" + kKeyHex + "\",\"channel\":0";
    }

    // Starts the case's client with the probe's callbacks; the probe's end call is set too.
    void* start()
    {
        const Case& c = GetParam();
        probe.c = c;
        switch (c.client) {
        case Client::Live:
        case Client::Talk: {
            devsim::JsonMediaConfig cfg;
            cfg.key_hex = kKeyHex;
            cfg.frames = media_frames(rectest::Media::h264);
            cfg.loop = true;
            if (c.status)
                cfg.open_result = 408;  // refused, and opened again and again
            if (c.client == Client::Talk)
                for (auto& f : rectest::cut_frames(rectest::Media::g711a))
                    cfg.talk_frames.push_back(f.bytes);
            live_ = host.add(cfg);
            if (!live_)
                return nullptr;
            text_ = "{" + session(live_->port(), "stream-id-1") + ",\"auto connect\":true}";
            wz_net_stream_param p{text_.c_str(), &on_status, &on_data, &probe};
            if (c.client == Client::Live) {
                probe.end_call = [this, &c](void* h) {
                    return c.end == End::Stop    ? wz_net_stop_preview(h)
                           : c.end == End::Pause ? wz_net_pause_preview(h)
                                                 : wz_net_update_session_info(h, text_.c_str());
                };
                return wz_net_start_preview(&p);
            }
            probe.end_call = [](void* h) { return wz_net_stop_talk(h); };
            return wz_net_start_talk_to_channel(&p);
        }
        case Client::Playback:
        case Client::Download: {
            const devsim::Recording rec{kDay, 300, 10, 3000, true};
            devsim::JsonRecordConfig cfg;
            cfg.key_hex = kKeyHex;
            cfg.catalogue = {rec};
            if (c.status)
                cfg.open_result = 408;
            record_ = host.add<devsim::JsonRecordDevice>(cfg);
            if (!record_)
                return nullptr;
            text_ = "{" + session(record_->port(), "record-id-1") + ",\"begin time\":\"" + when(kDay) +
                    "\",\"end time\":\"" + when(kDay + 60) + "\",\"request frame count\":20";
            if (c.client == Client::Playback) {
                text_ += "}";
                probe.end_call = [&c](void* h) {
                    return c.end == End::Stop ? wz_net_stop_playback(h) : wz_net_pause_remote_playback(h);
                };
                wz_net_playback_param p{text_.c_str(), &on_status, &on_data, &probe, 0, 0};
                return wz_net_start_remote_playback(&p);
            }
            dir_ = "/tmp/wznet_callback_end_" + std::to_string(::getpid());
            std::filesystem::create_directories(dir_);
            text_ += ",\"file name\":\"" + dir_ + "/record.dat\"}";
            probe.end_call = [](void* h) { return wz_net_stop_download(h); };
            wz_net_download_param p{text_.c_str(), &on_status, &on_download_data, &probe, nullptr};
            return wz_net_start_download_by_time(&p);
        }
        }
        return nullptr;
    }

    DeviceHost host;
    std::shared_ptr<devsim::JsonMediaDevice> live_;
    std::shared_ptr<devsim::JsonRecordDevice> record_;
    std::string text_, dir_;
    Probe probe;
};

TEST_P(StreamCallbackEnd, RefusedFromTheCallbackAndReturnsBesideIt)
{
    const Case& c = GetParam();
    std::thread beside_call;
    if (c.beside)
        beside_call = beside(probe, [this, &c] {
            probe.beside_rc = probe.end_call(probe.handle.load());
            if (probe.beside_rc == 0 && c.end != End::Update)
                ++probe.ends;
        });
    void* h = start();
    ASSERT_NE(h, nullptr);
    probe.handle = h;
    await_ends(probe, beside_call, "the end");
    if (c.beside) {
        EXPECT_EQ(probe.beside_rc.load(), 0);
    }
    EXPECT_EQ(probe.rc.load(), -1) << "on the client's own thread the call waits for itself: refused";
    if (!c.beside) {
        // Refused, it changed nothing: the handle is still there, and its end from this thread
        // takes it.
        auto ended = std::async(std::launch::async, [&] { return probe.end_call(h); });
        if (ended.wait_for(kBound) != std::future_status::ready)
            hung("the end called after the callback");
        EXPECT_EQ(ended.get(), 0);
        if (c.end != End::Update)
            ++probe.ends;
    }
    drain_io();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(probe.late.load(), 0) << "callbacks began after an end call had returned";
    // A pause or update leaves the handle: its stop ends it.
    if (c.end != End::Stop) {
        auto stopped = std::async(std::launch::async, [&] {
            return c.client == Client::Live ? wz_net_stop_preview(h) : wz_net_stop_playback(h);
        });
        if (stopped.wait_for(kBound) != std::future_status::ready)
            hung("the stop after a pause or update");
    }
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (Client k : {Client::Live, Client::Talk, Client::Playback, Client::Download})
        for (bool status : {true, false}) {
            std::vector<End> ends{End::Stop};
            if (k == Client::Live || k == Client::Playback)
                ends.push_back(End::Pause);
            if (k == Client::Live)
                ends.push_back(End::Update);
            for (End e : ends)
                for (bool beside : {false, true})
                    out.push_back({k, status, e, beside});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, StreamCallbackEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

}  // namespace

}  // namespace stream_callback_end_test
