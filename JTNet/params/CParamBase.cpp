/*
 * Holds the shared query and save steps of the parameter pages, built around the per-call page
 * state. A query forgets the old records, settles the result code, caches the new records and
 * marks the page as queried; a save refuses a page without that mark, edits a copy of the cache
 * and keeps the copy only once the device has accepted it. The cache therefore follows the last
 * accepted data, and a rejected save changes nothing in it.
 */
#include "CParamBase.h"

#include "json_util.h"
#include "layout_list_reader.h"
#include "le_bytes.h"

namespace jtparam {

const char* const kErr = "err";
const char* const kNoRight = "no_right";

// A page overrides just the operations it supports. The others answer like a failed request, so
// callers need no separate test for support.
std::string CParamBase::QueryAll(param_call&, bool) { return kErr; }
std::string CParamBase::QueryAll(param_call&, const std::string&) { return kErr; }
std::string CParamBase::GetAll(param_call&) { return kErr; }
std::string CParamBase::QueryOne(param_call&, int) { return kErr; }
std::string CParamBase::QueryOne2(param_call&, int) { return kErr; }
std::string CParamBase::QueryAll2(param_call&) { return kErr; }
int CParamBase::SaveAll(param_call&, const std::string&) { return kSaveFailed; }
int CParamBase::SaveOne(param_call&, int, const std::string&) { return kSaveFailed; }
int CParamBase::ModifyPassword(param_call&, const std::string&) { return kSaveFailed; }
int CParamBase::ModifyUserAndPassword(param_call&, const std::string&) { return kSaveFailed; }

// The text ends with a newline, which channel_list_query also adds to the text it builds without
// this method.
std::string CParamBase::write(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["commentStyle"] = "None";
    return Json::writeString(b, v) + "\n";
}

std::optional<Json::Value> CParamBase::parse_save(const std::string& json)
{
    // The bare text null is valid JSON, so it is turned away before parsing. The match is exact:
    // the same word with spaces around it goes on to the parser.
    if (json == "null")
        return std::nullopt;
    Json::Value v;
    if (!wznet::jparse(json, v))
        return std::nullopt;
    return v;
}

// Result 0 gives kErr and 2 gives kNoRight. Other codes, 1 for example, give an empty string,
// which callers take as success.
std::string CParamBase::query_failure(int sdk_result)
{
    if (sdk_result == 0)
        return kErr;
    if (sdk_result == 2)
        return kNoRight;
    return {};
}

// Notes a refusal for unqueried to report later and forgets the cached records on failure, so that
// a save cannot build on stale data.
std::string CParamBase::settle(page_state& s, int sdk_result)
{
    s.refused = sdk_result == 2;
    const std::string fail = query_failure(sdk_result);
    if (!fail.empty())
        s.forget();
    return fail;
}

// An empty result means that saving may go on. Otherwise the value is the code to return:
// kSaveRefused if the last query was refused for lack of rights, else kSaveFailed.
std::optional<int> CParamBase::unqueried(const page_state& s)
{
    if (s.queried)
        return std::nullopt;
    return s.refused ? kSaveRefused : kSaveFailed;
}

// Takes over the edited list only if the device saved it; after a failure the state still holds
// the old list.
int send_list(param_call& call, uint32_t page, record_list&& edited)
{
    const int r = CParamBase::save_result(call.set(page, nullptr, edited));
    if (r == kSaved)
        call.state().list = std::move(edited);
    return r;
}

int layout_list_save(param_call& call, const std::string& json, uint32_t page, uint32_t size,
                     const layout_list_reader& reader)
{
    if (auto u = CParamBase::unqueried(call.state()))
        return *u;
    // The tree-based edit is a second attempt, made only when the first gives no list. It starts
    // from the cached records again, and nothing is sent unless one of the two succeeds.
    auto edited = reader.edit(json, call.state().list, size);
    if (!edited)
        edited = reader.edit_by_tree(json, call.state().list, size);
    if (!edited)
        return kSaveFailed;
    return send_list(call, page, std::move(*edited));
}

// Leaves queried unset even on success: the caller sets it once its answer is complete.
std::string CParamBase::fetch_list(param_call& call, uint32_t page, uint32_t size, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    const std::string fail = settle(s, call.query(page, -1, size, defaults, got));
    if (fail.empty())
        s.list = std::move(got);
    return fail;
}

std::string CParamBase::channel_list_query(param_call& call, uint32_t page, uint32_t size, bool defaults,
                                           const layout& fields)
{
    const std::string fail = fetch_list(call, page, size, defaults);
    if (!fail.empty())
        return fail;
    page_state& s = call.state();
    // One writer serves all records and appends straight to the text, with no JSON tree per
    // channel. An empty list gives "[]" and a newline.
    const json_object_text object(fields, size, true);
    std::string text = "[";
    for (size_t i = 0; i < s.list.size(); ++i) {
        if (i)
            text += ',';
        object.append(s.list[i].data(), static_cast<int>(i), text);
    }
    text += "]\n";
    s.queried = true;
    return text;
}

// Does not forget the list first, since the other channels' records must survive the refresh. A
// failed request still drops them all through settle.
std::string CParamBase::requery_channel(param_call& call, uint32_t page, uint32_t size, int channel)
{
    page_state& s = call.state();
    record_list got;
    const std::string fail = settle(s, call.query(page, channel, size, false, got));
    if (!fail.empty())
        return fail;
    for (const auto& g : got)
        spread_by_selector(g, s.list);
    s.queried = true;
    return {};
}

// Saves a list together with a head record shared by all its elements. The head's fields are
// repeated in the elements, so one element has to be chosen as their source.
int CParamBase::head_list_save(param_call& call, const std::string& json, uint32_t page, const layout& item,
                               uint32_t item_size, const layout& head_layout, uint32_t head_size)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isArray() || v->empty() || v->size() > s.list.size() || !(*v)[0].isObject())
        return kSaveFailed;
    // The first element's curCh names that source, counted within the submitted array. With 4
    // elements and curCh 2, records 0 to 3 take their own item fields and the head is filled from
    // element 2; a curCh of 4 is refused.
    int64_t cur = 0;
    if (!read_int((*v)[0]["curCh"], cur) || cur < 0 || cur >= static_cast<int64_t>(v->size()))
        return kSaveFailed;
    record_list edited = s.list;
    record head = s.head;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        if (!from_json(item, (*v)[k], edited[k].data(), edited[k].size()))
            return kSaveFailed;
        set_struct_size(edited[k], item_size);
    }
    if (!from_json(head_layout, (*v)[static_cast<Json::ArrayIndex>(cur)], head.data(), head.size()))
        return kSaveFailed;
    set_struct_size(head, head_size);
    const int r = save_result(call.set(page, &head, edited));
    // List and head went out in one request, so they are replaced together or not at all.
    if (r == kSaved) {
        s.list = std::move(edited);
        s.head = std::move(head);
    }
    return r;
}

}  // namespace jtparam
