// The root of the parameter pages: one object per page id, shared by every device. A page keeps
// nothing between calls; the records of a device's last query live in that device's page state
// (param_call), so a save writes back only what a query of the same device delivered.
#pragma once

#include "field_codec.h"
#include "list_edit.h"
#include "param_call.h"

#include <json/json.h>

#include <optional>
#include <string>
#include <utility>

namespace jtparam {

extern const char* const kErr;
extern const char* const kNoRight;

// Save results.
enum : int { kSaveFailed = 0, kSaved = 1, kSaveRefused = 2 };

class CParamBase {
public:
    explicit CParamBase(uint32_t page) : page_(page) {}
    virtual ~CParamBase() = default;
    CParamBase(const CParamBase&) = delete;
    CParamBase& operator=(const CParamBase&) = delete;

    uint32_t page() const { return page_; }

    virtual std::string QueryAll(param_call& call, bool defaults);
    virtual std::string QueryAll(param_call& call, const std::string& condition);
    virtual std::string GetAll(param_call& call);
    virtual std::string QueryOne(param_call& call, int channel);
    virtual std::string QueryOne2(param_call& call, int type);
    virtual std::string QueryAll2(param_call& call);
    // A page without a save sends nothing, and that is not a success.
    virtual int SaveAll(param_call& call, const std::string& json);
    virtual int SaveOne(param_call& call, int channel, const std::string& json);
    virtual int ModifyPassword(param_call& call, const std::string& json);
    virtual int ModifyUserAndPassword(param_call& call, const std::string& json);

    // Compact JSON, one line ending in a newline, members in key order.
    static std::string write(const Json::Value& v);
    // The save text as JSON: nothing for "null" and text that does not parse.
    static std::optional<Json::Value> parse_save(const std::string& json);
    // Maps an SDK query result; "" means go on.
    static std::string query_failure(int sdk_result);
    static int save_result(int sdk_result) { return sdk_result == 2 ? kSaveRefused : sdk_result ? kSaved : kSaveFailed; }
    // A save needs a query of the same device first: refused after a refused query, failed without.
    static std::optional<int> unqueried(const page_state& s);

protected:
    // The list query pattern: records of `size` bytes into the state's list; `to_object` turns
    // record i into its JSON object.
    template <typename F>
    std::string list_query(param_call& call, uint32_t page, uint32_t size, bool defaults, F&& to_object);
    // A list page shown through one layout: record i as {"ch": i, its fields}, written straight
    // from the records (the text the object tree would give, without building it).
    std::string channel_list_query(param_call& call, uint32_t page, uint32_t size, bool defaults,
                                   const layout& fields);
    // The records of a list query into the state's list (emptied first); "" when they came.
    static std::string fetch_list(param_call& call, uint32_t page, uint32_t size, bool defaults);
    // One channel's records, queried again, replace theirs in the list of the device's
    // whole-page query; "" when that succeeded.
    static std::string requery_channel(param_call& call, uint32_t page, uint32_t size, int channel);
    // Records a query's outcome in the state; "" when it succeeded.
    static std::string settle(page_state& s, int sdk_result);
    // The save of a list with a head: element k edits record k through `item`, the element that
    // the first one's "curCh" names edits the head through `head`; sent, and kept, only whole.
    static int head_list_save(param_call& call, const std::string& json, uint32_t page, const layout& item,
                              uint32_t item_size, const layout& head, uint32_t head_size);

    uint32_t page_;
};

template <typename F>
std::string CParamBase::list_query(param_call& call, uint32_t page, uint32_t size, bool defaults, F&& to_object)
{
    const std::string fail = fetch_list(call, page, size, defaults);
    if (!fail.empty())
        return fail;
    page_state& s = call.state();
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < s.list.size(); ++i) {
        Json::Value o;
        if (!to_object(i, o)) {
            s.forget();
            return kErr;
        }
        a.append(std::move(o));
    }
    s.queried = true;
    return write(a);
}

class layout_list_reader;

// Sends the edited records of a list page; they are kept when saved.
int send_list(param_call& call, uint32_t page, record_list&& edited);

// The save pattern of the list pages: element k of the array edits a copy of record k; the
// records are sent, and kept, only when every element was read. `edit` returns false to refuse.
template <typename F>
int list_save(param_call& call, const std::string& json, uint32_t page, uint32_t size, F&& edit)
{
    page_state& s = call.state();
    if (auto u = CParamBase::unqueried(s))
        return *u;
    auto edited = edit_list(json, s.list, size, edit);
    return edited ? send_list(call, page, std::move(*edited)) : kSaveFailed;
}

// list_save of a list page edited through one layout. The text is read by layout_list_reader's
// SAX road, or by its jsoncpp road where the first declines it; both give the same records.
int layout_list_save(param_call& call, const std::string& json, uint32_t page, uint32_t size,
                     const layout_list_reader& reader);

// The save pattern of the one-record pages: the saved object edits a copy of the queried record
// through `edit` (false refuses), `send` sends it and gives the SDK result; kept only when saved.
template <typename Edit, typename Send>
int one_record_save(param_call& call, const std::string& json, Edit&& edit, Send&& send)
{
    page_state& s = call.state();
    if (auto u = CParamBase::unqueried(s))
        return *u;
    const auto v = CParamBase::parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r = s.own;
    if (!edit(*v, r))
        return kSaveFailed;
    const int res = CParamBase::save_result(send(r));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

// one_record_save for the pages of one channel: the record edited is that of a query of the same
// channel, of `size` bytes.
template <typename Edit, typename Send>
int one_channel_save(param_call& call, int channel, uint32_t size, const std::string& json, Edit&& edit, Send&& send)
{
    const page_state& s = call.state();
    if (auto u = CParamBase::unqueried(s))
        return *u;
    if (s.own.size() != size || s.count != channel)
        return kSaveFailed;
    return one_record_save(call, json, std::forward<Edit>(edit), std::forward<Send>(send));
}

}  // namespace jtparam
