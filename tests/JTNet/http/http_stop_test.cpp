// stop of the HTTP client against a server that records every request head it reads. A request
// issued before stop never reaches the wire after it, however the caller holds async_post's handle
// (waited on, released, released while the client keeps an idle connection so the releasing thread
// writes it, held and never waited on, moved to another thread and waited there, waited on from two
// threads), whether stop comes before, during or after the exchange, with the callbacks
// dropped or not; its callback has run by the time stop returns (never, when dropped), and a wait on
// it returns at once with app_stopped.
#include "bounded_wait.h"
#include "io_context_pool.h"
#include "jt_http_client.h"
#include "recording_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using StopClient = wz::http_client<wz::http::string_body, wz::http::string_body>;

enum class Road { waited, released, released_kept, held, moved, two_waiters };
enum class When { before, during, after };

const char* road_name(Road r)
{
    switch (r) {
    case Road::waited: return "Waited";
    case Road::released: return "Released";
    case Road::released_kept: return "ReleasedOnAKeptConnection";
    case Road::held: return "HeldNeverWaited";
    case Road::moved: return "MovedToAnotherThread";
    case Road::two_waiters: return "WaitedFromTwoThreads";
    }
    return "";
}

const char* when_name(When w)
{
    switch (w) {
    case When::before: return "StopBefore";
    case When::during: return "StopDuring";
    case When::after: return "StopAfter";
    }
    return "";
}

// What the callback of one request heard.
struct Heard {
    std::atomic<int> calls{0};
    std::atomic<int> late{0};  // calls that began after stop had returned
    std::atomic<int> first{1};  // the value of the last first code; 1 is none
};

// A client of the recording server, and a stop that notes when it has returned.
class StopBed {
public:
    StopBed() : client_(std::make_shared<StopClient>("stop test")) { aim(); }

    bool ok() const { return server_.ok(); }
    httptest::RecordingServer& server() { return server_; }

    // Sets the client running again, as an owner that logs in anew after a stop does.
    void aim()
    {
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = server_.port();
        client_->set_login_param(std::move(p));
        stop_returned_ = false;
    }

    wz::async_request issue(const std::string& target, Heard& heard)
    {
        wz::client_info info;
        info.target = target;
        info.body = "{}";
        info.connect_timeout = 30;
        info.exchange_timeout = 60;
        return client_->async_post(std::move(info), [this, &heard](boost::system::error_code first,
                                                                   boost::system::error_code,
                                                                   const StopClient::response_type&) {
            if (stop_returned_)
                ++heard.late;
            heard.first = first.value();
            ++heard.calls;
        });
    }

    // One exchange on the I/O thread, so the client keeps an idle connection for the next release.
    void warm(const std::string& target)
    {
        Heard heard;
        wz::async_request h = issue(target, heard);
        h.release();
        EXPECT_TRUE(h.wait());
        EXPECT_EQ(heard.first.load(), 0) << target;
    }

    // Before a request of the road is issued: the kept road first leaves an idle connection.
    void prepare(Road road, const std::string& id)
    {
        if (road == Road::released_kept)
            warm("/warm/" + id);
    }

    void stop(bool drop)
    {
        client_->stop("test", drop);
        stop_returned_ = true;
    }

    // A request of the client's own after everything, once it runs again: whatever an earlier
    // request would have sent by now has reached the server before it.
    void fence(const std::string& target)
    {
        wz::client_info info;
        info.target = target;
        info.connect_timeout = 30;
        info.exchange_timeout = 60;
        client_->post(std::move(info), nullptr);
        EXPECT_TRUE(server_.wait_for(target, 1, 30s)) << "the fence " << target << " never came";
    }

private:
    httptest::RecordingServer server_;
    std::shared_ptr<StopClient> client_;
    std::atomic<bool> stop_returned_{false};
};

// Holds h as the road does until the request has ended (the held road: not at all).
void take_road(Road road, wz::async_request& h)
{
    switch (road) {
    case Road::waited:
        EXPECT_TRUE(h.wait());
        break;
    case Road::released:
    case Road::released_kept:
        h.release();
        EXPECT_TRUE(h.wait());
        break;
    case Road::held:
        break;
    case Road::moved: {
        wz::async_request back;
        testwait::bounded_thread other([in = std::move(h), &back]() mutable {
            EXPECT_TRUE(in.wait());
            back = std::move(in);
        });
        other.join();
        h = std::move(back);
        break;
    }
    case Road::two_waiters: {
        testwait::bounded_thread a([&h] { EXPECT_TRUE(h.wait()); });
        testwait::bounded_thread b([&h] { EXPECT_TRUE(h.wait()); });
        a.join();
        b.join();
        break;
    }
    }
}

boost::system::error_code code(wz::http_err e) { return wz::make_error(e); }

struct StopCase {
    Road road;
    When when;
    bool drop;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << road_name(c.road) << ", " << when_name(c.when) << ", " << (c.drop ? "dropped" : "called");
}

std::string case_name(const ::testing::TestParamInfo<StopCase>& info)
{
    return std::string(road_name(info.param.road)) + when_name(info.param.when) + (info.param.drop ? "Dropped" : "Called");
}

// The table tests of this file, on the SDK's I/O contexts.
template <class Case>
class StopSuite : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { wz::net_context_pool::instance().start(); }
};

class StopReachesEveryRequest : public StopSuite<StopCase> {};

TEST_P(StopReachesEveryRequest, NothingAfterStopAndEachCallbackBeforeItReturns)
{
    const StopCase c = GetParam();
    StopBed bed;
    ASSERT_TRUE(bed.ok());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = case_name(::testing::TestParamInfo<StopCase>(c, 0)) + "/" + std::to_string(round);
        // The held request never starts; the exchange stop meets is then another, waited on.
        const bool other = c.road == Road::held && c.when != When::before;
        const std::string target = (c.when == When::during && !other ? "/hold/" : "/r/") + id;
        const std::string other_target = (c.when == When::during ? "/hold/w/" : "/r/w/") + id;
        Heard heard, other_heard;
        bed.prepare(c.road, id);
        wz::async_request h = bed.issue(target, heard);
        wz::async_request w = other ? bed.issue(other_target, other_heard) : wz::async_request();
        wz::async_request& acted = other ? w : h;
        const Road road = other ? Road::waited : c.road;
        switch (c.when) {
        case When::before: {
            bed.stop(c.drop);
            EXPECT_TRUE(h.done()) << "stop ends a request issued before it";
            bed.aim();  // running again: the old request must stay stopped
            const auto t0 = std::chrono::steady_clock::now();
            take_road(road, acted);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a wait on a stopped request returns at once";
            break;
        }
        case When::during: {
            const std::string& wire = other ? other_target : target;
            testwait::bounded_thread stopper([&] {
                EXPECT_TRUE(bed.server().wait_for(wire, 1, 30s)) << wire << " never reached the server";
                bed.stop(c.drop);
            });
            take_road(road, acted);
            stopper.join();
            break;
        }
        case When::after:
            take_road(road, acted);
            EXPECT_EQ(c.road == Road::held ? other_heard.calls.load() : heard.calls.load(), 1);
            bed.stop(c.drop);
            break;
        }

        // The request's end: stopped unless its answer came first.
        const bool answered = c.when == When::after && c.road != Road::held;
        boost::system::error_code result;
        EXPECT_TRUE(h.done());
        EXPECT_TRUE(h.result(result));
        EXPECT_EQ(result, answered ? code(wz::http_err::operation_success) : code(wz::http_err::app_stopped));
        EXPECT_EQ(heard.late.load(), 0) << "a callback ran after stop had returned";
        if (answered) {
            EXPECT_EQ(heard.calls.load(), 1);
            EXPECT_EQ(heard.first.load(), 0);
        } else {
            EXPECT_EQ(heard.calls.load(), c.drop ? 0 : 1);
            if (!c.drop) {
                EXPECT_EQ(heard.first.load(), static_cast<int>(wz::http_err::app_stopped));
            }
        }
        if (other) {
            EXPECT_EQ(other_heard.late.load(), 0);
            EXPECT_EQ(other_heard.calls.load(), c.when == When::during && c.drop ? 0 : 1);
        }

        // Nothing of it goes out later, not even once the client runs again and the handle goes.
        bed.aim();
        h = wz::async_request();
        w = wz::async_request();
        bed.fence("/fence/" + id);
        const int sent = c.when == When::before || c.road == Road::held ? 0 : 1;
        EXPECT_FALSE(bed.server().wait_for(target, sent + 1, 300ms)) << target << " reached the server after stop";
        EXPECT_EQ(bed.server().count(target), sent);
        if (other) {
            EXPECT_EQ(bed.server().count(other_target), 1);
        }
    }
}

std::vector<StopCase> all_stop_cases()
{
    std::vector<StopCase> out;
    for (Road road : {Road::waited, Road::released, Road::released_kept, Road::held, Road::moved, Road::two_waiters})
        for (When when : {When::before, When::during, When::after})
            for (bool drop : {false, true})
                out.push_back({road, when, drop});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Roads, StopReachesEveryRequest, ::testing::ValuesIn(all_stop_cases()), case_name);

// A stop from another thread at an unlucky moment of each road, many times over: whenever it
// comes, no callback begins after it has returned, none at all with app_stopped when it drops
// them, and a request reaches the server at most once.
struct RaceCase {
    Road road;
    bool drop;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << road_name(c.road) << ", " << (c.drop ? "dropped" : "called"); }

class StopRacesEachRoad : public StopSuite<RaceCase> {};

TEST_P(StopRacesEachRoad, NoCallbackAfterStopReturns)
{
    const RaceCase c = GetParam();
    StopBed bed;
    ASSERT_TRUE(bed.ok());
    constexpr int kRounds = 300;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset_us(0, 1500);
    int late = 0, stopped_calls_when_dropped = 0, missing_calls = 0, twice = 0;
    std::vector<std::string> targets;
    for (int round = 0; round < kRounds; ++round) {
        const std::string target = std::string("/race/") + road_name(c.road) + "/" + std::to_string(round);
        targets.push_back(target);
        Heard heard;
        bed.prepare(c.road, target);
        wz::async_request h = bed.issue(target, heard);
        const auto offset = std::chrono::microseconds(offset_us(random));
        testwait::bounded_thread stopper([&] {
            std::this_thread::sleep_for(offset);
            bed.stop(c.drop);
        });
        take_road(c.road, h);
        stopper.join();
        late += heard.late.load();
        if (c.drop)
            stopped_calls_when_dropped += heard.calls.load() > 0 && heard.first.load() != 0 ? 1 : 0;
        else
            missing_calls += heard.calls.load() == 1 ? 0 : 1;
        bed.aim();
    }
    bed.fence(std::string("/race-fence/") + road_name(c.road));
    for (const auto& t : targets)
        twice += bed.server().count(t) > 1 ? 1 : 0;
    EXPECT_EQ(late, 0) << "rounds whose callback ran after stop had returned";
    EXPECT_EQ(stopped_calls_when_dropped, 0) << "rounds whose dropped callback was called";
    EXPECT_EQ(missing_calls, 0) << "rounds without exactly one callback";
    EXPECT_EQ(twice, 0) << "requests that reached the server twice";
}

INSTANTIATE_TEST_SUITE_P(Roads, StopRacesEachRoad,
                         ::testing::Values(RaceCase{Road::waited, false}, RaceCase{Road::waited, true},
                                           RaceCase{Road::released, false}, RaceCase{Road::released, true},
                                           RaceCase{Road::released_kept, false},
                                           RaceCase{Road::released_kept, true},
                                           RaceCase{Road::moved, false}, RaceCase{Road::moved, true},
                                           RaceCase{Road::two_waiters, false}, RaceCase{Road::two_waiters, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             return std::string(road_name(info.param.road)) + (info.param.drop ? "Dropped" : "Called");
                         });

// A callback that stops its own client, on the thread that runs the request (waited on, post) or
// on the I/O thread (released): stop waits for the callbacks of other threads, not for the one it
// is called from, and returns.
TEST(StopFromItsOwnCallback, ReturnsOnEveryRoad)
{
    wz::net_context_pool::instance().start();
    enum class Way { waited, released, post };
    for (Way way : {Way::waited, Way::released, Way::post}) {
        SCOPED_TRACE(static_cast<int>(way));
        StopBed bed;
        ASSERT_TRUE(bed.ok());
        auto client = std::make_shared<StopClient>("self stop");
        wz::login_param p;
        p.host = "127.0.0.1";
        p.port = bed.server().port();
        client->set_login_param(std::move(p));
        std::atomic<int> calls{0};
        auto on_result = [&](boost::system::error_code, boost::system::error_code, const StopClient::response_type&) {
            ++calls;
            client->stop("from its callback", false);
        };
        wz::client_info info;
        info.target = "/self";
        std::promise<void> ended;
        auto f = ended.get_future();
        testwait::bounded_thread caller([&] {
            if (way == Way::post) {
                client->post(std::move(info), on_result);
            } else {
                auto h = client->async_post(std::move(info), on_result);
                if (way == Way::released)
                    h.release();
                EXPECT_TRUE(h.wait());
            }
            ended.set_value();
        });
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "a stop from the callback did not return";
        caller.join();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(bed.server().count("/self"), 1);
    }
}

}  // namespace
