/*
 * Queries and saves a single record described by a field list, so a derived page can work by
 * supplying just its id, size and layout.
 */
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
    return one_record_save(
        call, json,
        [this](const Json::Value& v, record& r) {
            if (!from_json(fields_, v, r.data(), r.size()))
                return false;
            // Set after the fields are applied, so the record goes out with this page's size
            // whatever the device had put there.
            set_struct_size(r, size_);
            return true;
        },
        [&call, this](record& r) { return call.set_one(page_, r); });
}

}  // namespace jtparam
