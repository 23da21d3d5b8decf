// The save text of a list page edited through one layout, read in one pass of RapidJSON's SAX
// reader: only the members the layout saves become values, so a page's whole answer sent back
// (mostly arrays the save never reads) costs no tree of it. The records come out exactly as
// jsoncpp's tree read by from_json gives them; a text outside the shapes read here (not strict
// JSON, not an array of objects, a saved key holding an array or object, a refused value, a
// number jsoncpp refuses wherever it stands, more elements than records, deep nesting) is
// declined, and the caller reads it through jsoncpp (edit_by_tree).
#pragma once

#include "field_codec.h"
#include "param_call.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jtparam {

// Built once per layout (the layout must outlive it); its calls keep no state.
class layout_list_reader {
public:
    explicit layout_list_reader(const layout& fields);
    layout_list_reader(const layout_list_reader&) = delete;
    layout_list_reader& operator=(const layout_list_reader&) = delete;

    const layout& fields() const { return fields_; }

    // `base` with element k of the array editing record k (whose size u32 becomes `size`);
    // nothing when the text is declined.
    [[nodiscard]] std::optional<record_list> edit(const std::string& json, const record_list& base,
                                                  uint32_t size) const;
    // The same through jsoncpp's tree and from_json: the road of every text `edit` declines.
    [[nodiscard]] std::optional<record_list> edit_by_tree(const std::string& json, const record_list& base,
                                                          uint32_t size) const;

    // The slot of a saved key; -1 for a key the layout does not save.
    int slot_of(std::string_view key) const;
    size_t slots() const { return keys_.size(); }
    // Writes the values given to element's slots into `rec`, field by field in layout order, as
    // from_json does; false when a field refuses its value.
    [[nodiscard]] bool apply(const std::vector<std::optional<Json::Value>>& values, record& rec) const;

private:
    const layout& fields_;
    std::vector<std::pair<std::string_view, int>> keys_;  // saved keys by length, then bytes; each once
    std::vector<int> field_slot_;                          // per field: its key's slot, -1 when not saved
};

}  // namespace jtparam
