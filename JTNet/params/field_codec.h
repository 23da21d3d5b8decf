// Record fields of the parameter pages as tables: where a JSON key lives in a device record, how
// wide it is and in which JSON form it appears. One reader and one writer serve every table, so a
// field is described once and every read or write stays inside its record.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jtparam {

enum class ftype : uint8_t { u8, u16, s16, u32, s32, text, nib_lo, nib_hi, bit };
enum class fform : uint8_t { scalar, array, items, rows, week };

// Which way a field goes: shown by a query, read back by a save.
enum : uint8_t { Q = 1, S = 2, QS = 3 };

struct field {
    std::string key;
    uint32_t off = 0;
    ftype type = ftype::u8;
    uint8_t dir = QS;
    fform form = fform::scalar;
    uint16_t count = 1;   // array entries, rows, or days of a week
    uint16_t stride = 0;  // step between entries (0: the entry's width); a text's width
    uint16_t cols = 0;    // rows: entries per row; week: step between slots
    uint8_t bit = 0;      // bit fields and weeks: the bit
    bool clear_rest = false;  // arrays: entries the save lacks are cleared, not kept
    bool whole_slot = false;  // weeks: a save writes the slot as a whole 0 or 1
    bool secret = false;      // texts: refused when longer than the field, never cut
};

using layout = std::vector<field>;

// Builders for the tables.
field num(const char* key, uint32_t off, ftype t, uint8_t dir = QS);
field text(const char* key, uint32_t off, uint16_t width, uint8_t dir = QS);
field arr(const char* key, uint32_t off, ftype t, uint16_t n, uint8_t dir = QS, uint16_t stride = 0);
field items(const char* key, uint32_t off, ftype t, uint16_t n, uint16_t stride, uint8_t dir = QS);
field texts(const char* key, uint32_t off, uint16_t width, uint16_t n, uint8_t dir = QS);
field rows(const char* key, uint32_t off, ftype t, uint16_t n, uint16_t cols, uint8_t dir = QS);
field nibble(const char* key, uint32_t off, bool high, uint8_t dir = QS);
// A password, key or token: a text longer than the field is refused, not cut.
field secret_text(const char* key, uint32_t off, uint16_t width, uint8_t dir = QS);
field flag_bit(const char* key, uint32_t off, uint8_t bit, uint8_t dir = QS);
// A week of 48 half-hour slots a day as {"<key>Lo","<key>Hi"} objects; day d at off + d * day,
// slot k at + k * slot (slot 1: bytes, 4: u32 words), the slot's `bit`.
field week(const char* key, uint32_t off, uint16_t day, uint16_t slot, uint8_t bit, uint8_t dir = QS);

// Sets a record's first u32, its size.
void set_struct_size(std::vector<uint8_t>& rec, uint32_t size);

size_t width_of(ftype t);
// The last byte a field touches, plus one.
size_t end_of(const field& f);
// The whole table lies inside a record of `size` bytes.
bool fits(const layout& l, size_t size);

// Writes every Q field of `rec` into `out`.
void to_json(const layout& l, const uint8_t* rec, size_t size, Json::Value& out);
void field_to_json(const field& f, const uint8_t* rec, Json::Value& out);
// The text that to_json's object gives through CParamBase::write's compact writer (members in key
// order, a later field of a key replacing an earlier one), written without building the object.
// The members of a layout and record size are worked out once for every record of a list.
class json_object_text {
public:
    // With the member "ch" (set before the fields) when `with_channel`.
    json_object_text(const layout& l, size_t size, bool with_channel);
    // Appends the object of `rec` (`size` bytes); `channel` is the value of "ch".
    void append(const uint8_t* rec, int channel, std::string& out) const;

private:
    struct member {
        std::string key;  // quoted, with its colon
        const field* f;   // null: the channel
    };
    std::vector<member> members_;  // in the writer's order, one per key
};

// Reads every S field present in `in` into `rec`; an absent key keeps the record's bytes. False
// (record partly written) when a member has a type the field cannot take.
[[nodiscard]] bool from_json(const layout& l, const Json::Value& in, uint8_t* rec, size_t size);
[[nodiscard]] bool field_from_json(const field& f, const Json::Value& v, uint8_t* rec);

// A JSON number, bool or null as an integer (reals truncated toward zero); false otherwise.
[[nodiscard]] bool read_int(const Json::Value& v, int64_t& out);
void put_int(uint8_t* p, ftype t, int64_t v);
int64_t get_int(const uint8_t* p, ftype t);
// Text fields: up to the first NUL within the width; a save clears the width, then copies at
// most `width` bytes (no NUL when the text fills the field).
std::string get_text(const uint8_t* p, size_t width);
[[nodiscard]] bool put_text(uint8_t* p, size_t width, const Json::Value& v);

}  // namespace jtparam
