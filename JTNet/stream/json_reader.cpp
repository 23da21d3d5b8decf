/*
 * Turns the JSON text of one received message into a reading. A text is first scanned in place as
 * a flat object, and the kept jsoncpp parser takes over when that scan refuses it. Both forms
 * offer the same lookup and conversion calls, so one template holds the rule that picks the fields
 * and decides between success, a parse error and failure. The scan finishes before the rule
 * starts, so a refused text has written nothing to the reading.
 */
#include "json_reader.h"

#include <json/json.h>

#include <climits>
#include <cstdint>
#include <string>

namespace wz {
namespace msg {

namespace {

// The keys the rule reads.
enum key : int { k_msg_type, k_result, k_encrypt_length, k_index_time, k_check_id, k_session_id, k_count };
// Indexed by key, so each name has to stand at the position of its enumerator; a swapped pair
// would make the rule read one field as another.
constexpr std::string_view kKeys[k_count] = {"msg_type", "result", "encrypt_length", "index_time", "check_id",
                                             "session_id"};

// The protocol's reading rule over a JSON object `v`. Each conversion answers false where jsoncpp
// would throw (a key of the wrong type); what was read before that still stands in `r`.
template <class Object>
int apply_rule(const Object& v, bool live, reading& r)
{
    // The order of the tests decides the kind of message: msg_type comes first, then
    // encrypt_length (and index_time on a live stream), then check_id, then a bare result. An
    // object with none of these is fail, while json_parse_error means a key held an unusable
    // value.
    int64_t i64 = 0;
    int i = 0;
    if (v.has(k_msg_type)) {
        if (!v.as_int64(k_msg_type, i64))
            return json_parse_error;
        // Read as 64 bits and then cut to 32, so a value outside the unsigned range wraps instead
        // of failing: -1 becomes 4294967295.
        r.msg_type = static_cast<uint32_t>(i64);
        if (!v.has(k_result)) {
            r.result = 200;
            return ok;
        }
        if (!v.as_int(k_result, i))
            return json_parse_error;
        r.result = i;
        return ok;
    }
    // Off a live stream index_time is ignored, so an object holding just that key falls through
    // the tests below and ends as fail.
    const bool has_index = live && v.has(k_index_time);
    if (!v.has(k_encrypt_length) && !has_index) {
        if (v.has(k_check_id)) {
            std::string s;
            if (!v.as_string(k_check_id, s))
                return json_parse_error;
            r.check_id = std::move(s);
            if (v.has(k_session_id)) {
                // s was moved from above; as_string gives it a whole new value before it is read
                // again.
                if (!v.as_string(k_session_id, s))
                    return json_parse_error;
                r.session_id = std::move(s);
            }
            r.result = 200;
            return ok;
        }
        if (v.has(k_result)) {
            if (!v.as_int(k_result, i))
                return json_parse_error;
            r.result = i;
            // Marks a result that came without msg_type; dispatch_msg uses the first one on a
            // connection to report the opening as succeeded or failed.
            r.open_result = true;
            return ok;
        }
        return fail;
    }
    if (v.has(k_encrypt_length)) {
        uint32_t u = 0;
        if (!v.as_uint(k_encrypt_length, u))
            return json_parse_error;
        r.encrypt_length = u;
    }
    if (has_index) {
        uint64_t u = 0;
        if (!v.as_uint64(k_index_time, u))
            return json_parse_error;
        r.index_time = u;
    }
    if (v.has(k_result)) {
        if (!v.as_int(k_result, i))
            return json_parse_error;
        r.result = i;
        r.open_result = true;
    } else {
        r.result = 200;
    }
    return ok;
}

// A jsoncpp object seen through the rule's conversions.
class parsed_object {
public:
    explicit parsed_object(const Json::Value& v) : v_(v) {}
    bool has(key k) const { return find(k) != nullptr; }
    bool as_int64(key k, int64_t& out) const { return convert([&] { out = find(k)->asInt64(); }); }
    bool as_int(key k, int& out) const { return convert([&] { out = find(k)->asInt(); }); }
    bool as_uint(key k, uint32_t& out) const { return convert([&] { out = find(k)->asUInt(); }); }
    bool as_uint64(key k, uint64_t& out) const { return convert([&] { out = find(k)->asUInt64(); }); }
    bool as_string(key k, std::string& out) const { return convert([&] { out = find(k)->asString(); }); }

private:
    const Json::Value* find(key k) const { return v_.find(kKeys[k].data(), kKeys[k].data() + kKeys[k].size()); }
    template <class F>
    static bool convert(F f)
    {
        // The assignment in f comes after the conversion, so a throw leaves the caller's variable
        // as it was.
        try {
            f();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    const Json::Value& v_;
};

// A flat object scanned in place: members whose values are integers of up to 18 digits, strings
// of printable ASCII without escapes, true, false or null. Anything else (reals, escapes,
// nesting, comments, text after the object) is left to jsoncpp, so the subset read here reads
// exactly as jsoncpp reads it: the last of repeated keys counts, conversions as jsoncpp's.
class flat_object {
public:
    // False: not such a text.
    bool scan(std::string_view text);

    bool has(key k) const { return v_[k].kind != none; }
    bool as_int64(key k, int64_t& out) const
    {
        // A null reads as 0 and true as 1, both kept in i. An absent key would give 0 too, which
        // is why the rule asks has() first.
        if (v_[k].kind == string)
            return false;
        out = v_[k].i;
        return true;
    }
    bool as_int(key k, int& out) const { return ranged(k, INT_MIN, INT_MAX, out); }
    bool as_uint(key k, uint32_t& out) const { return ranged(k, 0, UINT32_MAX, out); }
    // INT64_MAX is bound enough here, since read_value admits at most 18 digits.
    bool as_uint64(key k, uint64_t& out) const { return ranged(k, 0, INT64_MAX, out); }
    bool as_string(key k, std::string& out) const
    {
        const value& v = v_[k];
        switch (v.kind) {
        case string: out.assign(v.s.data(), v.s.size()); break;
        case boolean: out = v.i ? "true" : "false"; break;
        case integer: out = std::to_string(v.i); break;
        default: out.clear(); break;
        }
        return true;
    }

private:
    enum kind_t : uint8_t { none, null, boolean, integer, string };
    struct value {
        kind_t kind = none;
        int64_t i = 0;  // boolean: 0 or 1
        // Points into the scanned text, which has to outlive this object; read keeps both within
        // one call.
        std::string_view s;
    };

    template <class T>
    bool ranged(key k, int64_t lo, int64_t hi, T& out) const
    {
        const value& v = v_[k];
        // For as_uint, 4294967296 fails the upper bound and -1 the lower, and the rule then
        // answers json_parse_error.
        if (v.kind == string || v.i < lo || v.i > hi)
            return false;
        out = static_cast<T>(v.i);
        return true;
    }

    void skip_space()
    {
        while (p_ != e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n'))
            ++p_;
    }
    bool word(std::string_view w)
    {
        // The length is tested first, so a text that ends in "tru" is refused without reading past
        // its end.
        if (static_cast<size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }
    bool read_string(std::string_view& out);
    bool read_value(value& out);

    value v_[k_count];
    const char* p_ = nullptr;
    const char* e_ = nullptr;
};

bool flat_object::read_string(std::string_view& out)
{
    if (p_ == e_ || *p_ != '"')
        return false;
    const char* b = ++p_;
    for (; p_ != e_ && *p_ != '"'; ++p_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c > 0x7E || c == '\\')
            return false;
    }
    if (p_ == e_)
        return false;
    out = std::string_view(b, static_cast<size_t>(p_ - b));
    ++p_;
    return true;
}

bool flat_object::read_value(value& out)
{
    if (p_ == e_)
        return false;
    switch (*p_) {
    case '"': out.kind = string; return read_string(out.s);
    case 't': out.kind = boolean; out.i = 1; return word("true");
    case 'f': out.kind = boolean; out.i = 0; return word("false");
    case 'n': out.kind = null; return word("null");
    default: break;
    }
    const bool negative = *p_ == '-';
    if (negative)
        ++p_;
    const char* first = p_;
    int64_t n = 0;
    for (; p_ != e_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        if (p_ - first == 18)
            return false;  // past 18 digits jsoncpp may keep it unsigned or as a real
        // Eighteen nines stay below INT64_MAX, so neither this sum nor its negation can overflow.
        n = n * 10 + (*p_ - '0');
    }
    // Refuses a lone minus and leading zeros: "0" and "-0" pass as 0, "01" does not. The first
    // test also keeps *first from being read at the end of the text.
    if (p_ == first || (*first == '0' && p_ - first > 1))
        return false;
    out.kind = integer;
    out.i = negative ? -n : n;
    return true;
}

bool flat_object::scan(std::string_view text)
{
    p_ = text.data();
    e_ = p_ + text.size();
    skip_space();
    if (p_ == e_ || *p_ != '{')
        return false;
    ++p_;
    skip_space();
    if (p_ != e_ && *p_ == '}') {
        ++p_;
    } else {
        for (;;) {
            std::string_view name;
            value v;
            if (!read_string(name))
                return false;
            skip_space();
            if (p_ == e_ || *p_ != ':')
                return false;
            ++p_;
            skip_space();
            if (!read_value(v))
                return false;
            // v is new for each member, so a repeated key replaces kind and value together.
            // Members with other names are checked for form and then dropped.
            for (int k = 0; k < k_count; ++k)
                if (name == kKeys[k])
                    v_[k] = v;
            skip_space();
            if (p_ == e_)
                return false;
            if (*p_ == '}') {
                ++p_;
                break;
            }
            // Also catches a value that goes on: of "1.5" the 1 has been read and the point is met
            // here.
            if (*p_ != ',')
                return false;
            // A trailing comma is refused on the next turn, where read_string meets the closing
            // brace instead of a quote.
            ++p_;
            skip_space();
        }
    }
    skip_space();
    return p_ == e_;
}

}  // namespace

json_reader::json_reader() : value_(std::make_unique<Json::Value>())
{
    Json::CharReaderBuilder b;
    b["collectComments"] = false;  // comments are still accepted; nothing reads them
    parser_.reset(b.newCharReader());
}

// Defined here because the header only declares the jsoncpp types, and unique_ptr needs them
// complete to delete them.
json_reader::~json_reader() = default;

int json_reader::read(std::string_view text, bool live, reading& r)
{
    flat_object flat;
    // Once the scan accepts a text the rule's answer is final, even when it is an error.
    if (flat.scan(text))
        return apply_rule(flat, live, r);
    return read_parsed(text, live, r);
}

int json_reader::read_parsed(std::string_view text, bool live, reading& r)
{
    if (text.empty())
        return json_parse_error;
    // Text nested deeper than the parser's limit makes jsoncpp throw: it is text that does not parse.
    try {
        if (!parser_->parse(text.data(), text.data() + text.size(), value_.get(), nullptr))
            return json_parse_error;
    } catch (const std::exception&) {
        *value_ = Json::Value();
        return json_parse_error;
    }
    // has() runs outside convert's try, and a find on an array or a number would throw there.
    if (!value_->isObject())
        return fail;
    return apply_rule(parsed_object(*value_), live, r);
}

}  // namespace msg
}  // namespace wz
