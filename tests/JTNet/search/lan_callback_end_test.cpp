// The interface search and the broadcast tool stopped from inside their own callbacks (a device
// found, the search's end, a device's answer to the tool), alone and with another thread stopping
// at that moment, and stopped and started again from the callback; against devsim in a namespace
// pair. Every stop returns within its bound, no callback begins after a stop returned, and a
// search started again from a callback runs to its end.
#include "callback_end.h"
#include "lan_bed.h"

#include "io_context_pool.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using jtnet_test::LanBed;
using namespace callback_end;


enum class Engine { SearchRecord, SearchEnd, ToolAnswer };
enum class End { Stop, Restart };

struct Case {
    Engine engine;
    End end;
    bool beside;
};

std::string name_of(const Case& c)
{
    const char* engine[] = {"SearchDeviceFound", "SearchEnd", "BroadcastToolAnswer"};
    return std::string(engine[static_cast<int>(c.engine)]) + (c.end == End::Stop ? "_Stop" : "_StopAndStartAgain") +
           (c.beside ? "_AndBeside" : "");
}

// What one case sees: every callback comes here first; the acting one stops (and releases the
// thread beside, which stops too). A search started again from the callback reaches a probe of its
// own, which only counts.
struct Probe : probe_base {
    Case c;
    std::function<void*(Probe&)> start;
    std::function<void(void*)> stop;
    bool counts_only = false;
    std::atomic<int> calls{0};
    std::atomic<int> last_calls{0};  // the search's end calls (null record)
    std::unique_ptr<Probe> again;
    std::atomic<void*> restarted{nullptr};

    void on_callback(bool last)
    {
        ++calls;
        last_calls += last;
        if (counts_only || !acting((c.engine == Engine::SearchEnd) == last))
            return;
        if (c.beside)
            go.set_value();
        stop(handle.load());
        ++ends;
        if (c.end == End::Restart) {
            again = std::make_unique<Probe>();
            again->counts_only = true;
            restarted = start(*again);
        }
        returned = true;
    }
};

void on_found(const SearchDevRsp* rsp, void* user) { static_cast<Probe*>(user)->on_callback(rsp == nullptr); }
void on_answer(const char*, void* user) { static_cast<Probe*>(user)->on_callback(false); }

class LanCallbackEnd : public LanBed, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override
    {
        if (in_) {
            auto ended = std::async(std::launch::async, [] { wz_net_uninit(nullptr); });
            if (ended.wait_for(kBound) != std::future_status::ready)
                hung("the I/O threads' end after the case");
        }
        LanBed::TearDown();
    }
};

TEST_P(LanCallbackEnd, EveryStopReturnsAndNoCallbackFollowsIt)
{
    const Case& c = GetParam();
    ASSERT_TRUE(start_devsim({"--devices", "6"}));
    enter_tool();
    wz_net_init(nullptr);
    Probe probe;
    probe.c = c;
    if (c.engine == Engine::ToolAnswer) {
        probe.start = [](Probe& p) {
            JTNetBoardCastToolParam param{};
            param.json = R"({"ssid":"home","ssid_password":"wifi-secret","send_interval_millisecond":100})";
            param.callback = &on_answer;
            param.user = &p;
            return JTNetStartBoardCastTool(&param);
        };
        probe.stop = [](void* h) { JTNetStopBoardCastTool(&h); };
    } else {
        probe.start = [](Probe& p) {
            JTNetSearchDeviceParam param{};
            param.callback = &on_found;
            param.user = &p;
            return JTNetStartSearchDevice(&param);
        };
        probe.stop = [](void* h) { JTNetStopSearchDevice(&h); };
    }
    std::thread beside_call;
    if (c.beside)
        beside_call = beside(probe, [&probe] {
            probe.stop(probe.handle.load());
            ++probe.ends;
        });
    void* h = probe.start(probe);
    ASSERT_NE(h, nullptr);
    probe.handle = h;
    await_ends(probe, beside_call, "the stop");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(probe.late.load(), 0) << "callbacks began after a stop had returned";
    if (c.end == End::Restart) {
        void* again = probe.restarted.load();
        if (again) {
            // A search runs to its end call; the tool reports answers.
            EXPECT_TRUE(wait_for([&] {
                const Probe& a = *probe.again;
                return c.engine == Engine::ToolAnswer ? a.calls.load() > 0 : a.last_calls.load() > 0;
            }, 30s)) << "started again from the callback, it never ran";
            auto stopped = std::async(std::launch::async, [&] { probe.stop(again); });
            if (stopped.wait_for(kBound) != std::future_status::ready)
                hung("the stop of the one started again");
        }
        std::printf("started again from its callback: %s\n", again ? "runs" : "refused");
    }
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (Engine e : {Engine::SearchRecord, Engine::SearchEnd, Engine::ToolAnswer}) {
        out.push_back({e, End::Stop, false});
        out.push_back({e, End::Stop, true});
        out.push_back({e, End::Restart, false});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, LanCallbackEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

}  // namespace
