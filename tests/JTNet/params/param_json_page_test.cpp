// The JSON pass-through page (429) against devsim's late answers: the query, the synchronous set,
// the asynchronous set and its message, a set while one runs, and a device destroyed while its
// answer is still on the way.
#include "param_bed.h"

#include "JsonPage.h"

#include <chrono>
#include <thread>

using namespace param_test;

namespace {

struct messages {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::string>> got;
    static void callback(uint32_t number, const char* json, void* user)
    {
        auto* m = static_cast<messages*>(user);
        std::lock_guard<std::mutex> lock(m->mu);
        m->got.emplace_back(number, json ? json : "");
        m->cv.notify_all();
    }
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

class JsonPageTest : public PageBed {};

TEST_F(JsonPageTest, QueryAndSynchronousSetPassTheTextThrough)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->set_json_answer(R"({"data":{"result":0,"x":1}})", 50);
    int code = 0;
    EXPECT_EQ(d.query(429, 900, &code, "{}"), R"({"data":{"result":0,"x":1}})");
    ASSERT_EQ(d.store->json_requests().size(), 1u);
    EXPECT_EQ(d.store->json_requests()[0], "{}");
    d.query(429, 900, &code, "not json");
    EXPECT_EQ(code, -1);
    EXPECT_EQ(d.store->json_requests().size(), 1u);
    ASSERT_EQ(d.set(429, 2000, R"({"set":1})"), 0);
    EXPECT_EQ(d.store->json_requests().back(), R"({"set":1})");
}

TEST_F(JsonPageTest, AsynchronousSetAnswersLaterAsAMessage)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    messages m;
    cms_register_callback_param cp{&messages::callback, &m};
    ASSERT_EQ(jt_cms_register_callback(d.handle, &cp), 0);
    d.store->set_json_answer(R"({"data":{"result":7}})", 300);
    ASSERT_EQ(d.set(429, 2000, R"({"Async":true,"v":1})"), 0);
    // A second set while the first runs is refused without being sent.
    EXPECT_EQ(d.set(429, 2000, R"({"Async":true,"v":2})"), -1);
    ASSERT_TRUE(m.wait(1));
    EXPECT_EQ(m.got[0].first, 35u);
    const Json::Value msg = parse(m.got[0].second);
    EXPECT_EQ(msg["Page"].asInt(), 429);
    EXPECT_EQ(msg["ParamData"]["result"].asInt(), 7);
    EXPECT_EQ(d.store->json_requests().size(), 1u);
    // Free again once answered (the answer's message may come before the page is freed: a set
    // refused meanwhile is not sent); an answer that is not JSON becomes the parse-error message.
    d.store->set_json_answer("no json", 50);
    const auto freeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int again = -1;
    while ((again = d.set(429, 2000, R"({"Async":true})")) != 0 && std::chrono::steady_clock::now() < freeBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(again, 0);
    ASSERT_TRUE(m.wait(2));
    EXPECT_EQ(parse(m.got[1].second)["ParamData"].asString(), "JsonPage json parse err.");
}

TEST_F(JsonPageTest, ADeviceDestroyedBeforeTheLateAnswerIsNotReachedFreed)
{
    auto d = std::make_unique<ParamDevice>(host);
    ASSERT_TRUE(d->ok);
    messages m;
    cms_register_callback_param cp{&messages::callback, &m};
    ASSERT_EQ(jt_cms_register_callback(d->handle, &cp), 0);
    d->store->set_json_answer(R"({"data":{"result":1}})", 200);
    auto store = d->store;
    ASSERT_EQ(d->set(429, 2000, R"({"Async":true})"), 0);
    d.reset();  // destroys the device object while the answer is on its way
    const auto sentBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store->json_requests().empty() && std::chrono::steady_clock::now() < sentBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The answer lands 200 ms after the request: past it, a freed device would have been reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(store->json_requests().size(), 1u);
    // Whatever the end of the exchange, a message never names another page.
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto& g : m.got)
        EXPECT_EQ(parse(g.second)["Page"].asInt(), 429);
}

TEST(JsonPageMessage, ResultIsCopiedFromTheAnswersData)
{
    const std::string a = R"({"data":{"result":3},"k":"v"})";
    const Json::Value m = jtparam::JsonPage::answer_message(a.data(), a.size());
    EXPECT_EQ(m["ParamData"]["result"].asInt(), 3);
    EXPECT_EQ(m["ParamData"]["k"].asString(), "v");
    EXPECT_EQ(jtparam::JsonPage::answer_message("[", 1)["ParamData"].asString(), "JsonPage json parse err.");
}

}  // namespace
