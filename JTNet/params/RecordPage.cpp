#include "RecordPage.h"

namespace jtparam {

RecordPage::RecordPage(uint32_t page, uint32_t size, layout fields) : CParamBase(page), size_(size), fields_(std::move(fields)) {}

std::string RecordPage::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record r;
    const std::string fail = settle(s, call.query_record(page_, size_, defaults, r));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    to_json(fields_, r.data(), size_, o);
    s.own = std::move(r);
    s.queried = true;
    return write(o);
}

int RecordPage::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r = s.own;
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, size_);
    const int res = save_result(call.set_one(page_, r));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

}  // namespace jtparam
