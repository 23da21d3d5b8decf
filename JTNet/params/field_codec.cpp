/*
 * Converts fixed-offset, little-endian record bytes to JSON and back, guided by a layout of field
 * descriptions. The builder functions fill in the descriptions; to_json and from_json walk a
 * layout and hand each matching field to field_to_json or field_from_json, which branch on its
 * form. json_object_text is a second way out that writes the same object directly as text, so a
 * change in how a form is shown has to be made on both paths. Both paths and from_json use end_of
 * to skip fields that run past the record.
 */
#include "field_codec.h"

#include "le_bytes.h"

#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace jtparam {

using wznet::load_le16;
using wznet::load_le32;
using wznet::store_le16;
using wznet::store_le32;

field num(const char* key, uint32_t off, ftype t, uint8_t dir)
{
    field f;
    f.key = key;
    f.off = off;
    f.type = t;
    f.dir = dir;
    return f;
}

// For text, `stride` holds the width in bytes; entry_width depends on that.
field text(const char* key, uint32_t off, uint16_t width, uint8_t dir)
{
    field f = num(key, off, ftype::text, dir);
    f.stride = width;
    return f;
}

// A stride of 0 means the entries are packed, one entry width apart; see step_of.
field arr(const char* key, uint32_t off, ftype t, uint16_t n, uint8_t dir, uint16_t stride)
{
    field f = num(key, off, t, dir);
    f.form = fform::array;
    f.count = n;
    f.stride = stride;
    return f;
}

field items(const char* key, uint32_t off, ftype t, uint16_t n, uint16_t stride, uint8_t dir)
{
    field f = arr(key, off, t, n, dir, stride);
    f.form = fform::items;
    return f;
}

// The flag makes field_from_json refuse a string longer than the field. Plain text is cut to the
// width instead.
field secret_text(const char* key, uint32_t off, uint16_t width, uint8_t dir)
{
    field f = text(key, off, width, dir);
    f.secret = true;
    return f;
}

// With clear_rest set, saving a shorter list blanks the remaining entries; other arrays keep them.
field texts(const char* key, uint32_t off, uint16_t width, uint16_t n, uint8_t dir)
{
    field f = num(key, off, ftype::text, dir);
    f.form = fform::array;
    f.count = n;
    f.stride = width;
    f.clear_rest = true;
    return f;
}

field rows(const char* key, uint32_t off, ftype t, uint16_t n, uint16_t cols, uint8_t dir)
{
    field f = num(key, off, t, dir);
    f.form = fform::rows;
    f.count = n;
    f.cols = cols;
    return f;
}

field nibble(const char* key, uint32_t off, bool high, uint8_t dir)
{
    return num(key, off, high ? ftype::nib_hi : ftype::nib_lo, dir);
}

field flag_bit(const char* key, uint32_t off, uint8_t bit, uint8_t dir)
{
    field f = num(key, off, ftype::bit, dir);
    f.bit = bit;
    return f;
}

// Seven days, `day` bytes apart, of 48 slots, `slot` bytes apart. A slot size of 4 is handled as a
// 32-bit word and other sizes as one byte; `bit` is the bit within the slot that this field stands
// for.
field week(const char* key, uint32_t off, uint16_t day, uint16_t slot, uint8_t bit, uint8_t dir)
{
    field f = num(key, off, slot == 4 ? ftype::u32 : ftype::u8, dir);
    f.form = fform::week;
    f.count = 7;
    f.stride = day;
    f.cols = slot;
    f.bit = bit;
    return f;
}

// Nibbles and bits take the default of 1 because they live inside a single byte. Text does too, so
// its real width has to come from entry_width.
size_t width_of(ftype t)
{
    switch (t) {
    case ftype::u16: case ftype::s16: return 2;
    case ftype::u32: case ftype::s32: return 4;
    default: return 1;
    }
}

namespace {

size_t entry_width(const field& f) { return f.type == ftype::text ? f.stride : width_of(f.type); }
// Distance between entries, which can exceed their width: a u16 list with stride 12 reads 2 bytes
// and moves on by 12.
size_t step_of(const field& f) { return f.stride && f.type != ftype::text ? f.stride : entry_width(f); }

// u32 needs the unsigned path: 0xFFFFFFFF passed through Json::Int would show as -1.
Json::Value number_json(const uint8_t* p, ftype t)
{
    if (t == ftype::u32)
        return Json::Value(static_cast<Json::UInt>(load_le32(p)));
    return Json::Value(static_cast<Json::Int>(get_int(p, t)));
}

bool put_number(const Json::Value& v, uint8_t* p, ftype t)
{
    int64_t n = 0;
    if (!read_int(v, n))
        return false;
    put_int(p, t, n);
    return true;
}

const char* const kLo = "Lo";
const char* const kHi = "Hi";

// Day d of a week field: bit k set when slot k's bit is.
uint64_t week_day_bits(const field& f, const uint8_t* p, size_t d)
{
    uint64_t bits = 0;
    for (size_t k = 0; k < 48; ++k) {
        // With 4-byte slots and 192 bytes per day, slot 3 of day 1 is at 192 + 12 = 204 from the
        // field's start.
        const uint8_t* s = p + d * f.stride + k * f.cols;
        const uint32_t word = f.cols == 4 ? load_le32(s) : *s;
        if ((word >> f.bit) & 1)
            bits |= uint64_t{1} << k;
    }
    return bits;
}

}  // namespace

// Offset just past the field's last byte, which callers compare with the record size. For an array
// the last entry counts with its width, not its stride: offset 28, eight u32 entries 12 apart end
// at 28 + 84 + 4 = 116. An empty array ends where it starts.
size_t end_of(const field& f)
{
    const size_t w = entry_width(f);
    switch (f.form) {
    case fform::scalar: return f.off + w;
    case fform::array: case fform::items: return f.count ? f.off + (f.count - 1u) * step_of(f) + w : f.off;
    case fform::rows: return f.off + size_t{f.count} * f.cols * w;
    // 47 is the index of the last of the 48 slots in a day.
    case fform::week: return f.off + (f.count - 1u) * size_t{f.stride} + 47u * f.cols + w;
    }
    return f.off;
}

// Stores the size little-endian at the start of the record. A record under 4 bytes has no room for
// it and is left alone.
void set_struct_size(std::vector<uint8_t>& rec, uint32_t size)
{
    if (rec.size() >= 4)
        wznet::store_le32(rec.data(), size);
}

bool fits(const layout& l, size_t size)
{
    for (const auto& f : l)
        if (end_of(f) > size)
            return false;
    return true;
}

// Null counts as 0 and a bool as 0 or 1; strings, arrays and objects are refused. A number is not
// checked against the target field's range, since put_int keeps the low bits.
bool read_int(const Json::Value& v, int64_t& out)
{
    if (v.isNull()) {
        out = 0;
    } else if (v.isBool()) {
        out = v.asBool() ? 1 : 0;
    } else if (v.isInt64()) {
        out = v.asInt64();
    } else if (v.isUInt64()) {
        // Values above the int64 maximum turn negative here but keep their bit pattern, which is
        // what put_int stores.
        out = static_cast<int64_t>(v.asUInt64());
    } else if (v.isDouble()) {
        // Drops the fraction toward zero, so 3.9 gives 3 and -3.9 gives -3. The range test is
        // written negated so that NaN, which fails each comparison, is refused too.
        const double d = std::trunc(v.asDouble());
        // Beyond 64 bits the low bits mean nothing: refused.
        if (!(d > -9.2e18 && d < 1.8e19))
            return false;
        // Converting a double beyond the int64 range directly to int64_t is undefined, so large
        // values go through uint64_t first.
        out = d >= 9.2e18 ? static_cast<int64_t>(static_cast<uint64_t>(d)) : static_cast<int64_t>(d);
    } else {
        return false;
    }
    return true;
}

// Stores the low bits that fit: 300 in a u8 becomes 44 and -1 becomes 255. A nibble write keeps
// the other half of the byte, so 3 in the high nibble of 0x5A gives 0x3A.
void put_int(uint8_t* p, ftype t, int64_t v)
{
    const auto u = static_cast<uint64_t>(v);
    switch (t) {
    case ftype::u8: case ftype::text: *p = static_cast<uint8_t>(u); break;
    case ftype::u16: case ftype::s16: store_le16(p, static_cast<uint16_t>(u)); break;
    case ftype::u32: case ftype::s32: store_le32(p, static_cast<uint32_t>(u)); break;
    case ftype::nib_lo: *p = static_cast<uint8_t>((*p & 0xF0) | (u & 0x0F)); break;
    case ftype::nib_hi: *p = static_cast<uint8_t>((*p & 0x0F) | ((u & 0x0F) << 4)); break;
    // Nothing can be written here because the bit's position is in the field, not in the type.
    // field_from_json sets bits itself.
    case ftype::bit: break;
    }
}

// The cast to a signed type of the same width restores the sign: bytes FF FF give 65535 as u16 and
// -1 as s16.
int64_t get_int(const uint8_t* p, ftype t)
{
    switch (t) {
    case ftype::u16: return load_le16(p);
    case ftype::s16: return static_cast<int16_t>(load_le16(p));
    case ftype::u32: return load_le32(p);
    case ftype::s32: return static_cast<int32_t>(load_le32(p));
    case ftype::nib_lo: return *p & 0x0F;
    case ftype::nib_hi: return *p >> 4;
    default: return *p;
    }
}

// Ends at the first zero byte, or at `width` if there is none, so text that fills its field needs
// no terminator.
std::string get_text(const uint8_t* p, size_t width)
{
    const void* nul = std::memchr(p, 0, width);
    return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : width);
}

// Numbers and bools are stored as their JSON text and null as empty text; arrays and objects are
// refused before the field is touched.
bool put_text(uint8_t* p, size_t width, const Json::Value& v)
{
    std::string s;
    if (v.isString()) {
        s = v.asString();
    } else if (v.isNumeric() || v.isBool()) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        s = Json::writeString(b, v);
    } else if (!v.isNull()) {
        return false;
    }
    // Clearing first removes the tail of a longer old text: "cam" in 8 bytes leaves five zeros
    // after it. Longer text is cut at `width`, and then no zero byte follows.
    std::memset(p, 0, width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
    return true;
}

// The caller has to check end_of first; nothing here knows the record's size.
void field_to_json(const field& f, const uint8_t* rec, Json::Value& out)
{
    const uint8_t* p = rec + f.off;
    const size_t w = entry_width(f);
    auto entry = [&](const uint8_t* q) {
        return f.type == ftype::text ? Json::Value(get_text(q, w)) : number_json(q, f.type);
    };
    switch (f.form) {
    case fform::scalar:
        if (f.type == ftype::bit)
            out[f.key] = (*p >> f.bit) & 1;
        else
            out[f.key] = entry(p);
        return;
    case fform::array: case fform::items: {
        Json::Value a(Json::arrayValue);
        for (size_t i = 0; i < f.count; ++i) {
            if (f.form == fform::items) {
                Json::Value o;
                o["item"] = entry(p + i * step_of(f));
                a.append(o);
            } else {
                a.append(entry(p + i * step_of(f)));
            }
        }
        out[f.key] = a;
        return;
    }
    case fform::rows: {
        Json::Value a(Json::arrayValue);
        for (size_t r = 0; r < f.count; ++r) {
            Json::Value row(Json::arrayValue);
            for (size_t c = 0; c < f.cols; ++c)
                row.append(entry(p + (r * f.cols + c) * w));
            a.append(row);
        }
        out[f.key] = a;
        return;
    }
    case fform::week: {
        Json::Value a(Json::arrayValue);
        for (size_t d = 0; d < f.count; ++d) {
            const uint64_t bits = week_day_bits(f, p, d);
            Json::Value o;
            o[f.key + kLo] = static_cast<Json::UInt>(bits & 0xFFFFFFFFu);
            o[f.key + kHi] = static_cast<Json::UInt>(bits >> 32);
            a.append(o);
        }
        out[f.key] = a;
        return;
    }
    }
}

namespace {

template <typename T>
void append_number(std::string& out, T v)
{
    // Room for any 64-bit integer, which needs at most 20 characters. to_chars adds no terminator,
    // so the end comes from r.ptr.
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

// One entry as field_to_json's entry() gives it, in the writer's form.
void append_entry(const field& f, const uint8_t* q, std::string& out)
{
    if (f.type == ftype::text)
        out += Json::valueToQuotedString(get_text(q, entry_width(f)).c_str());
    else if (f.type == ftype::u32)
        append_number(out, load_le32(q));
    else
        append_number(out, static_cast<Json::Int>(get_int(q, f.type)));
}

// Must yield the same values in the same order as field_to_json, form by form.
void append_field_value(const field& f, const uint8_t* rec, std::string& out)
{
    const uint8_t* p = rec + f.off;
    const size_t w = entry_width(f);
    switch (f.form) {
    case fform::scalar:
        if (f.type == ftype::bit)
            out += ((*p >> f.bit) & 1) ? '1' : '0';
        else
            append_entry(f, p, out);
        return;
    case fform::array: case fform::items:
        out += '[';
        for (size_t i = 0; i < f.count; ++i) {
            if (i)
                out += ',';
            if (f.form == fform::items)
                out += "{\"item\":";
            append_entry(f, p + i * step_of(f), out);
            if (f.form == fform::items)
                out += '}';
        }
        out += ']';
        return;
    case fform::rows:
        out += '[';
        for (size_t r = 0; r < f.count; ++r) {
            if (r)
                out += ',';
            out += '[';
            for (size_t c = 0; c < f.cols; ++c) {
                if (c)
                    out += ',';
                append_entry(f, p + (r * f.cols + c) * w, out);
            }
            out += ']';
        }
        out += ']';
        return;
    case fform::week: {
        // The quoted keys are the same for each day, so they are built once before the loop.
        const std::string hi = Json::valueToQuotedString((f.key + kHi).c_str());
        const std::string lo = Json::valueToQuotedString((f.key + kLo).c_str());
        out += '[';
        for (size_t d = 0; d < f.count; ++d) {
            const uint64_t bits = week_day_bits(f, p, d);
            if (d)
                out += ',';
            // Members in key order: "<key>Hi" before "<key>Lo".
            out += '{';
            out += hi;
            out += ':';
            append_number(out, static_cast<Json::UInt>(bits >> 32));
            out += ',';
            out += lo;
            out += ':';
            append_number(out, static_cast<Json::UInt>(bits & 0xFFFFFFFFu));
            out += '}';
        }
        out += ']';
        return;
    }
    }
}

}  // namespace

// Does the per-layout work once, so that append only has to join ready keys and values. The
// members keep pointers to the fields in `l`, so the layout must outlive this object and must not
// be changed or moved meanwhile.
json_object_text::json_object_text(const layout& l, size_t size, bool with_channel)
{
    struct candidate {
        const std::string* key;
        const field* f;  // null: the channel
    };
    static const std::string kChannelKey = "ch";
    std::vector<candidate> all;
    all.reserve(l.size() + 1);
    // The channel goes in first, so a layout field that is also called "ch" wins, as if it had
    // been assigned later.
    if (with_channel)
        all.push_back({&kChannelKey, nullptr});
    for (const auto& f : l)
        if ((f.dir & Q) && end_of(f) <= size)
            all.push_back({&f.key, &f});
    // Byte order puts "BitRateMode" before "Bitrate", since 'R' sorts below 's' and 'r'. The sort
    // has to be stable: equal keys stay in layout order, so the last of a run is the one whose
    // assignment would have won in to_json.
    std::stable_sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) { return *a.key < *b.key; });
    for (size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && *all[i + 1].key == *all[i].key)
            continue;  // set again later
        members_.push_back({Json::valueToQuotedString(all[i].key->c_str()) + ':', all[i].f});
    }
}

void json_object_text::append(const uint8_t* rec, int channel, std::string& out) const
{
    if (members_.empty()) {
        out += "null";  // an object that never got a member stays null
        return;
    }
    out += '{';
    for (size_t i = 0; i < members_.size(); ++i) {
        if (i)
            out += ',';
        out += members_[i].key;
        if (members_[i].f)
            append_field_value(*members_[i].f, rec, out);
        else
            append_number(out, channel);
    }
    out += '}';
}

// Fields past `size` are left out without an error, so a shorter record simply shows fewer keys.
void to_json(const layout& l, const uint8_t* rec, size_t size, Json::Value& out)
{
    for (const auto& f : l)
        if ((f.dir & Q) && end_of(f) <= size)
            field_to_json(f, rec, out);
}

// Writes one field over the existing bytes and returns false for a value of the wrong type. Lists
// are stored entry by entry, so entries before the bad one have already changed by then.
bool field_from_json(const field& f, const Json::Value& v, uint8_t* rec)
{
    uint8_t* p = rec + f.off;
    const size_t w = entry_width(f);
    auto entry = [&](uint8_t* q, const Json::Value& e) {
        // Checked before put_text, which would cut the string to the width without reporting it.
        if (f.secret && e.isString() && e.asString().size() > w)
            return false;
        return f.type == ftype::text ? put_text(q, w, e) : put_number(e, q, f.type);
    };
    switch (f.form) {
    case fform::scalar:
        // Only the lowest bit of the number counts, so 2 clears the flag. The other bits of the
        // byte stay: setting bit 1 in 0x05 gives 0x07.
        if (f.type == ftype::bit) {
            int64_t n = 0;
            if (!read_int(v, n))
                return false;
            *p = static_cast<uint8_t>((*p & ~(1u << f.bit)) | ((n & 1) << f.bit));
            return true;
        }
        return entry(p, v);
    case fform::array: case fform::items: {
        if (!v.isArray())
            return false;
        for (Json::ArrayIndex i = 0; i < f.count; ++i) {
            uint8_t* q = p + i * step_of(f);
            if (i < v.size()) {
                // An items entry may be {"item": 7} or a bare 7. An object without "item" yields
                // null, which is stored as 0 or empty text.
                const Json::Value& e = f.form == fform::items && v[i].isObject() ? v[i]["item"] : v[i];
                if (!entry(q, e))
                    return false;
            } else if (f.clear_rest) {
                std::memset(q, 0, w);
            }
        }
        return true;
    }
    case fform::rows: {
        if (!v.isArray())
            return false;
        // Missing rows and missing columns keep their bytes, and surplus ones are ignored.
        for (Json::ArrayIndex r = 0; r < f.count && r < v.size(); ++r) {
            if (!v[r].isArray())
                return false;
            for (Json::ArrayIndex c = 0; c < f.cols && c < v[r].size(); ++c)
                if (!entry(p + (size_t{r} * f.cols + c) * w, v[r][c]))
                    return false;
        }
        return true;
    }
    case fform::week: {
        if (!v.isArray())
            return false;
        for (Json::ArrayIndex d = 0; d < f.count && d < v.size(); ++d) {
            const Json::Value& o = v[d];
            if (!o.isObject())
                return false;
            // A day without its pair keeps what the device sent.
            if (!o.isMember(f.key + kLo) && !o.isMember(f.key + kHi))
                continue;
            int64_t lo = 0, hi = 0;
            if (!read_int(o[f.key + kLo], lo) || !read_int(o[f.key + kHi], hi))
                return false;
            // Lo carries slots 0 to 31 and Hi starts at slot 32, so slot 34 is bit 2 of Hi. The
            // mask matters for a negative Lo: without it, the sign extension of -1 would set the
            // upper slots too. If just one of the pair is given, the other counts as 0.
            const uint64_t bits = (static_cast<uint64_t>(lo) & 0xFFFFFFFFu) | (static_cast<uint64_t>(hi) << 32);
            for (size_t k = 0; k < 48; ++k) {
                uint8_t* s = p + d * f.stride + k * f.cols;
                const uint32_t mask = 1u << f.bit;
                uint32_t word = f.cols == 4 ? load_le32(s) : *s;
                // With whole_slot the slot is overwritten with 0 or 1. Otherwise only this field's
                // bit changes, which lets several week fields with different bits share the same
                // slots.
                if (f.whole_slot)
                    word = (bits >> k) & 1;
                else
                    word = ((bits >> k) & 1) ? (word | mask) : (word & ~mask);
                if (f.cols == 4)
                    store_le32(s, word);
                else
                    *s = static_cast<uint8_t>(word);
            }
        }
        return true;
    }
    }
    return false;
}

// Keys that are absent or not marked for saving leave the record alone. Because a failure can come
// after earlier fields were written, callers should pass a copy they can throw away, as
// AlarmEncode::SaveAll does.
bool from_json(const layout& l, const Json::Value& in, uint8_t* rec, size_t size)
{
    if (!in.isObject())
        return false;
    for (const auto& f : l) {
        if (!(f.dir & S) || end_of(f) > size || !in.isMember(f.key))
            continue;
        if (!field_from_json(f, in[f.key], rec))
            return false;
    }
    return true;
}

}  // namespace jtparam
