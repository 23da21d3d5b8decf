#include "layout_list_reader.h"

#include "json_util.h"
#include "list_edit.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace jtparam {

namespace {

// Far below jsoncpp's nesting limit, so every text read here is one jsoncpp reads.
constexpr int kMaxListTextDepth = 64;

// A number token as jsoncpp's reader makes it: an integer that fits 64 bits is a signed value
// when it fits one, else unsigned; any other token goes through jsoncpp itself.
bool list_number_value(const char* s, size_t n, Json::Value& out)
{
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
        if (*s == '-') {
            int64_t v = 0;
            const auto r = std::from_chars(s, end, v);
            if (r.ec == std::errc() && r.ptr == end) {
                out = Json::Value(static_cast<Json::Int64>(v));
                return true;
            }
        } else {
            uint64_t v = 0;
            const auto r = std::from_chars(s, end, v);
            if (r.ec == std::errc() && r.ptr == end) {
                out = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? Json::Value(static_cast<Json::Int64>(v))
                          : Json::Value(static_cast<Json::UInt64>(v));
                return true;
            }
        }
    }
    return wznet::jparse(std::string_view(s, n), out);
}

// jsoncpp refuses the whole text for a number past a double's range (2e308) wherever it stands,
// and RapidJSON passes such a token on: a number the save does not read is read all the same
// when it could be one. Without an exponent a token of fewer than 300 characters stays below
// 1e300, so the plain numbers of a page's answer cost no conversion.
bool skipped_number_reads(const char* s, size_t n)
{
    if (n < 300 && std::memchr(s, 'e', n) == nullptr && std::memchr(s, 'E', n) == nullptr)
        return true;
    Json::Value unused;
    return list_number_value(s, n, unused);
}

// Depth 0 is outside the root array, 1 inside it, 2 inside an element; the members of an element
// whose key the layout saves keep their last value (a key given twice: jsoncpp keeps the last).
class list_text_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, list_text_handler> {
public:
    list_text_handler(const layout_list_reader& reader, record_list& out, uint32_t size)
        : reader_(reader), out_(out), size_(size), values_(reader.slots())
    {
    }

    bool Null() { return scalar([](std::optional<Json::Value>& v) { v.emplace(); }); }
    bool Bool(bool b) { return scalar([b](std::optional<Json::Value>& v) { v.emplace(b); }); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool)
    {
        if (!wanted())
            return depth_ > 1 && skipped_number_reads(s, n);
        auto& v = values_[static_cast<size_t>(slot_)];
        v.emplace();
        slot_ = -1;
        return list_number_value(s, n, *v);
    }
    bool String(const char* s, rapidjson::SizeType n, bool)
    {
        return scalar([s, n](std::optional<Json::Value>& v) { v.emplace(s, s + n); });
    }
    bool Key(const char* s, rapidjson::SizeType n, bool)
    {
        if (depth_ == 2)
            slot_ = reader_.slot_of(std::string_view(s, n));
        return true;
    }
    bool StartObject()
    {
        if (depth_ == 1) {
            if (element_ >= out_.size())
                return false;
            for (auto& v : values_)
                v.reset();
        } else if (depth_ == 0 || wanted()) {
            return false;
        }
        return open();
    }
    bool EndObject(rapidjson::SizeType)
    {
        if (depth_-- == 2) {
            record& rec = out_[element_++];
            if (!reader_.apply(values_, rec))
                return false;
            set_struct_size(rec, size_);
        }
        return true;
    }
    bool StartArray() { return depth_ != 1 && !wanted() && open(); }
    bool EndArray(rapidjson::SizeType)
    {
        --depth_;
        return true;
    }
    // Anything else (numbers come as raw tokens here) is not read.
    bool Default() { return false; }

private:
    bool wanted() const { return depth_ == 2 && slot_ >= 0; }
    bool open()
    {
        slot_ = -1;
        return ++depth_ <= kMaxListTextDepth;
    }
    // A scalar root or element is declined, a scalar the layout does not save skipped.
    template <typename Set>
    bool scalar(Set&& set)
    {
        if (!wanted())
            return depth_ > 1;
        set(values_[static_cast<size_t>(slot_)]);
        slot_ = -1;
        return true;
    }

    const layout_list_reader& reader_;
    record_list& out_;
    uint32_t size_;
    std::vector<std::optional<Json::Value>> values_;  // per saved key: its last value in this element
    int depth_ = 0;
    int slot_ = -1;
    size_t element_ = 0;
};

bool shorter_or_before(std::string_view a, std::string_view b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

layout_list_reader::layout_list_reader(const layout& fields) : fields_(fields), field_slot_(fields.size(), -1)
{
    for (const auto& f : fields)
        if (f.dir & S)
            keys_.emplace_back(f.key, 0);
    std::sort(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return shorter_or_before(a.first, b.first); });
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    for (size_t i = 0; i < keys_.size(); ++i)
        keys_[i].second = static_cast<int>(i);
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].dir & S)
            field_slot_[i] = slot_of(fields[i].key);
}

int layout_list_reader::slot_of(std::string_view key) const
{
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                                     [](const std::pair<std::string_view, int>& k, std::string_view v) { return shorter_or_before(k.first, v); });
    return it != keys_.end() && it->first == key ? it->second : -1;
}

bool layout_list_reader::apply(const std::vector<std::optional<Json::Value>>& values, record& rec) const
{
    for (size_t i = 0; i < fields_.size(); ++i) {
        const int slot = field_slot_[i];
        if (slot < 0 || !values[static_cast<size_t>(slot)] || end_of(fields_[i]) > rec.size())
            continue;
        if (!field_from_json(fields_[i], *values[static_cast<size_t>(slot)], rec.data()))
            return false;
    }
    return true;
}

std::optional<record_list> layout_list_reader::edit(const std::string& json, const record_list& base,
                                                    uint32_t size) const
{
    // The reader stops at a NUL, jsoncpp does not.
    if (std::memchr(json.data(), 0, json.size()))
        return std::nullopt;
    // Read in place: keys, strings and number tokens are not copied out of the text.
    std::string text = json;
    record_list out = base;
    list_text_handler handler(*this, out, size);
    rapidjson::Reader reader;
    rapidjson::InsituStringStream in(text.data());
    if (reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(in, handler).IsError())
        return std::nullopt;
    return out;
}

std::optional<record_list> layout_list_reader::edit_by_tree(const std::string& json, const record_list& base,
                                                            uint32_t size) const
{
    return edit_list(json, base, size, [this](size_t, const Json::Value& e, record& r) {
        return from_json(fields_, e, r.data(), r.size());
    });
}

}  // namespace jtparam
