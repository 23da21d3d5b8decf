// The jsoncpp road of the list pages' saves, apart from any device call: the text as jsoncpp's
// tree, element k of its array editing a copy of record k.
#pragma once

#include "field_codec.h"
#include "json_util.h"
#include "param_call.h"

#include <optional>
#include <string>

namespace jtparam {

// The edited records (each one's size u32 set to `size`); nothing when the text does not parse,
// is no array, has more elements than records, or `edit(k, element, record)` refuses an element
// (or it is no object).
template <typename F>
[[nodiscard]] std::optional<record_list> edit_list(const std::string& json, const record_list& base, uint32_t size,
                                                   F&& edit)
{
    Json::Value v;
    if (!wznet::jparse(json, v) || !v.isArray() || v.size() > base.size())
        return std::nullopt;
    record_list edited = base;
    for (Json::ArrayIndex k = 0; k < v.size(); ++k) {
        const Json::Value& e = v[k];
        if (!e.isObject() || !edit(k, e, edited[k]))
            return std::nullopt;
        set_struct_size(edited[k], size);
    }
    return edited;
}

}  // namespace jtparam
