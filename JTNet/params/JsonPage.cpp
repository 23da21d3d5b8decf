/*
 * Hands the caller's JSON text to the device unchanged and brings the device's JSON answer back. A
 * query and a plain save finish within the call; a save whose JSON holds "Async": true only starts
 * the exchange and leaves the answer to a callback. That callback owns a small heap context, sends
 * the answer to the application as a message and clears the busy flag, which makes SaveAll refuse
 * a further save in the meantime.
 */
#include "JsonPage.h"

#include "CWZDevice.h"
#include "JTNet.h"

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageJson = 429;

void on_query_answer(const char* text, uint32_t length, void* user)
{
    if (text)
        static_cast<std::string*>(user)->assign(text, length);
}

void on_sync_set(int, const void*, uint32_t, void*) {}

// What an asynchronous set needs after the call has returned: the device it was started for
// (held, so that a destroyed handle frees nothing under the answer) and its busy flag.
struct async_set {
    std::shared_ptr<CWZDevice> device;
    std::shared_ptr<std::atomic<bool>> busy;
};

void on_async_set(int, const void* data, uint32_t length, void* user)
{
    std::unique_ptr<async_set> ctx(static_cast<async_set*>(user));
    // The exchange ended without an answer (stopped, connection gone): nothing to report.
    if (data || length)
        ctx->device->SendMsgToWeb(35, 5, JsonPage::answer_message(static_cast<const char*>(data), length));
    // Cleared last, so a save that arrives before the message has gone out still gets kBusy.
    ctx->busy->store(false);
}

}  // namespace

JsonPage::JsonPage() : CParamBase(kPageJson) {}

Json::Value JsonPage::answer_message(const char* text, size_t length)
{
    Json::Value msg;
    msg["Page"] = static_cast<int>(kPageJson);
    const auto v = text ? parse_save(std::string(text, length)) : std::nullopt;
    if (!v || !v->isObject()) {
        msg["ParamData"] = "JsonPage json parse err.";
        return msg;
    }
    Json::Value data = *v;
    // The result is also lifted one level: {"data":{"result":1}} becomes
    // {"data":{"result":1},"result":1}.
    if ((*v)["data"].isObject())
        data["result"] = (*v)["data"]["result"];
    msg["ParamData"] = data;
    return msg;
}

std::string JsonPage::QueryAll(param_call& call, const std::string& condition)
{
    if (condition.empty() || !parse_save(condition) || !call.connection())
        return kErr;
    std::string answer;
    JTNetParamJsonParam p;
    std::memset(&p, 0, sizeof p);
    p.main_type = kPageJson;
    p.text = condition.c_str();
    p.text_length = static_cast<uint32_t>(condition.size());
    p.callback = reinterpret_cast<void*>(&on_query_answer);
    p.user = &answer;
    const int r = JTNetQueryParamJson(call.connection(), &p);
    if (r == 2)
        return kNoRight;
    if (r == 0 || answer.empty())
        return kErr;
    return answer;
}

int JsonPage::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (s.busy->load())
        return kBusy;
    const auto v = parse_save(json);
    if (!v || !call.connection())
        return kSaveFailed;
    JTNetParamJsonParam p;
    std::memset(&p, 0, sizeof p);
    p.main_type = kPageJson;
    p.text = json.c_str();
    p.text_length = static_cast<uint32_t>(json.size());
    // Only the JSON boolean true selects the asynchronous way; 1 or "true" is sent as a waiting
    // save.
    const bool async = v->isObject() && (*v)["Async"].isBool() && (*v)["Async"].asBool();
    if (!async) {
        p.callback = reinterpret_cast<void*>(&on_sync_set);
        return save_result(JTNetSetParamJson(call.connection(), &p));
    }
    auto ctx = std::make_unique<async_set>(async_set{call.device_ptr(), s.busy});
    p.callback = reinterpret_cast<void*>(&on_async_set);
    p.user = ctx.get();
    // on_async_set frees the context on its first call, so a second call with it would use freed
    // memory.
    p.single_answer = 1;
    // Raised before the start, because the callback may clear it before the start call returns;
    // raised afterwards, it could stay set and block later saves.
    s.busy->store(true);
    if (JTNetAsyncStartSetParamJson(call.connection(), &p) == 0) {
        s.busy->store(false);
        return kSaveFailed;
    }
    // The answer handler owns the context from here.
    ctx.release();
    return kSaved;
}

}  // namespace jtparam
