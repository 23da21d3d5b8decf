/*
 * Takes a binary snapshot report apart and writes its faces and its other objects as two separate
 * JSON texts. The decoder reads the report head, walks the ordinary elements, each a head followed
 * by up to four data blocks, and ends with an optional scene element whose picture fills in
 * missing backgrounds. One offset moves through the buffer, and each length is checked against the
 * bytes left before it is used, so a bad length discards the whole report. The JSON functions need
 * only the decoded report and return empty text when their list is empty.
 */
#include "face_snapshot_report.h"

#include "civil_days.h"

#include "json_io.h"

#include "hl/http_digest.h"

#include <cmath>
#include <cstring>

namespace jtapi {

namespace {

// Report head offsets.
constexpr size_t kHeadLength = 0, kElementCount = 4, kVersion = 8, kSceneFlag = 10;
// Element head offsets.
constexpr size_t kElemLength = 0, kChannel = 4, kBlock1 = 8, kBlock2 = 12, kSnapId = 16, kBegin = 36, kEnd = 44,
                 kObjectKind = 54, kScore = 56, kSubKind = 57, kBlock3 = 64, kBlock4 = 68;
// Face attribute offsets (version 5 and later).
constexpr size_t kAge = 72, kBeauty = 76, kRace = 92, kExpression = 96, kGender = 100, kGlassType = 104,
                 kMouthMask = 108;

// The stored time is a 16-bit year counted from 2000, followed by single bytes for month, day,
// hour, minute and second.
uint32_t time_at(const record_view& h, size_t off)
{
    return snapshot_seconds(h.u16(off), h.u8(off + 2), h.u8(off + 3), h.u8(off + 4), h.u8(off + 5), h.u8(off + 6));
}

// The four bytes are read as an integer and their bits copied into a float; a numeric cast would
// change the value.
float float_at(const record_view& h, size_t off)
{
    const uint32_t bits = h.u32(off);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A block's length as the device gives it: 0 or negative means absent.
size_t block_length(const record_view& h, size_t off) { return h.i32(off) > 0 ? static_cast<size_t>(h.i32(off)) : 0; }

// Reads the element head at `offset` (at most the first 112 bytes of it) and moves past it; false
// when its length does not cover its own length field or passes the end of the report.
bool element_head(const uint8_t* data, size_t length, size_t& offset, std::optional<record_view>& head)
{
    // The subtraction cannot wrap as long as the offset never passes the length, which the checks
    // here and in the block loop maintain.
    if (length - offset < 4)
        return false;
    const record_view len_view(data + offset, 4);
    const size_t head_len = len_view.u32(kElemLength);
    if (head_len < 4 || head_len > length - offset)
        return false;
    // Only the first part of a long head is viewed, but the offset moves by its full stated
    // length, so extra fields at its end are skipped.
    head.emplace(data + offset, std::min(head_len, kElementHeadRead));
    offset += head_len;
    return true;
}

Json::Value base64_value(const std::string& bytes) { return hl::http_auth::base64(bytes); }

}  // namespace

// Sub-kind 0 keeps the kind as the type. Otherwise only kinds 3 and 4 are told apart: kind 3 gives
// 3 for sub-kind 1 and 5 for sub-kind 2, and other combinations give 7.
int snapshot_object_type(uint8_t kind, uint8_t sub_kind)
{
    switch (sub_kind) {
    case 0: return kind;
    case 1: return kind == 3 ? 3 : kind == 4 ? 4 : 7;
    case 2: return kind == 3 ? 5 : kind == 4 ? 6 : 7;
    default: return 7;
    }
}

// Seconds since 1970 with no time zone applied: 24, 1, 2, 3, 4, 5 is day 19724 plus 11045 seconds,
// 1704164645. An invalid month or day gives 0, which the decoder treats as no time.
uint32_t snapshot_seconds(int year_from_2000, int month, int day, int hour, int minute, int second)
{
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    const int64_t days = days_from_civil(2000 + year_from_2000, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t s = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    return s < 0 ? 0 : static_cast<uint32_t>(s);
}

// Drops the fraction and clamps, because casting a float outside the int8_t range is undefined. So
// 35.9 gives 35, 300 gives 127 and NaN gives 0.
int8_t snapshot_attribute(float value)
{
    if (std::isnan(value))
        return 0;
    const float t = std::trunc(value);
    if (t <= -128.0f)
        return -128;
    if (t >= 127.0f)
        return 127;
    return static_cast<int8_t>(t);
}

std::optional<snapshot_report> decode_snapshot_report(const uint8_t* data, size_t length)
{
    // Guarantees that the fixed head fields read next lie inside the buffer.
    if (!data || length < kSnapshotHeadMin)
        return std::nullopt;
    const record_view head(data, length);
    const size_t head_len = head.u32(kHeadLength);
    snapshot_report out;
    out.version = head.u16(kVersion);
    // The head holds its own fields; a shorter one would overlap the first element.
    if (head_len < kSnapshotHeadMin || head_len > length || out.version < 2)
        return std::nullopt;
    const uint32_t count = head.u32(kElementCount);
    const bool scene = head.u8(kSceneFlag) != 0;
    // A set scene flag means that the last counted element is the scene: a count of 3 is two
    // ordinary elements and one scene. Zero is refused first because count - 1 would wrap.
    if (scene && count == 0)
        return std::nullopt;
    const uint64_t ordinary = scene ? count - 1u : count;
    // Every element takes at least its 4-byte length: a larger count cannot be in the report.
    if (ordinary > (length - head_len) / 4)
        return std::nullopt;
    size_t offset = head_len;
    for (uint64_t i = 0; i < ordinary; ++i) {
        std::optional<record_view> h;
        if (!element_head(data, length, offset, h))
            return std::nullopt;
        snapshot_item item;
        item.channel = h->i32(kChannel);
        item.snap_id = h->u32(kSnapId);
        item.score = h->u8(kScore);
        item.object_kind = h->u8(kObjectKind);
        item.object_type = snapshot_object_type(item.object_kind, h->u8(kSubKind));
        item.start_time = time_at(*h, kBegin);
        item.end_time = time_at(*h, kEnd);
        // An element without a usable end time is treated as ending when it starts.
        if (item.end_time == 0)
            item.end_time = item.start_time;
        // Older versions leave the attributes unset, and the JSON then has no "FaceAttr".
        if (out.version >= 5) {
            face_attributes a;
            a.age = snapshot_attribute(float_at(*h, kAge));
            a.beauty = snapshot_attribute(float_at(*h, kBeauty));
            a.race = snapshot_attribute(float_at(*h, kRace));
            a.expression = snapshot_attribute(float_at(*h, kExpression));
            a.gender = snapshot_attribute(float_at(*h, kGender));
            a.glass_type = snapshot_attribute(float_at(*h, kGlassType));
            a.mouth_mask = snapshot_attribute(float_at(*h, kMouthMask));
            item.attributes = a;
        }
        // The third and fourth lengths exist only from versions 3 and 4 on. In older reports they
        // count as 0, so whatever lies at those offsets does not move the walk.
        const size_t lengths[4] = {block_length(*h, kBlock1), block_length(*h, kBlock2),
                                   out.version >= 3 ? block_length(*h, kBlock3) : 0,
                                   out.version >= 4 ? block_length(*h, kBlock4) : 0};
        const uint8_t k = item.object_kind;
        const bool face = k == 0, odd = k == 1 || k == 3 || k == 5, even = k == 2 || k == 4 || k == 6;
        // The kind decides where each block goes. Kind 0 fills the face members, odd kinds up to 5
        // use object_a and even kinds up to 6 use object_b. A null target means that the block is
        // not kept.
        std::string* targets[4] = {face ? &item.face1 : odd ? &item.object_a : even ? &item.object_b : nullptr,
                                   face ? &item.face2 : nullptr, face ? &item.feature : nullptr,
                                   k <= 6 ? &item.background : nullptr};
        for (int b = 0; b < 4; ++b) {
            if (lengths[b] == 0)
                continue;
            if (lengths[b] > length - offset)
                return std::nullopt;
            if (targets[b])
                targets[b]->assign(reinterpret_cast<const char*>(data + offset), lengths[b]);
            // Blocks without a target are stepped over too, otherwise the next element head would
            // be read from the wrong place.
            offset += lengths[b];
        }
        // The feature is a row of 32-bit values: a partial last value is not one.
        item.feature.resize(item.feature.size() / 4 * 4);
        (face ? out.faces : out.objects).push_back(std::move(item));
    }
    // The scene comes after the ordinary elements, so both lists are complete when its picture is
    // handed out.
    if (scene) {
        std::optional<record_view> h;
        if (!element_head(data, length, offset, h))
            return std::nullopt;
        const size_t n = block_length(*h, kBlock1);
        if (n > length - offset)
            return std::nullopt;
        if (n > 0) {
            const std::string picture(reinterpret_cast<const char*>(data + offset), n);
            // Only items without a background of their own take the scene picture, and each gets
            // its own copy.
            for (auto* list : {&out.faces, &out.objects})
                for (auto& item : *list)
                    if (item.background.empty())
                        item.background = picture;
        }
    }
    return out;
}

std::string snapshot_faces_json(const snapshot_report& report)
{
    if (report.faces.empty())
        return {};
    Json::Value list(Json::arrayValue);
    for (const auto& f : report.faces) {
        Json::Value o(Json::objectValue);
        o["SnapId"] = f.snap_id;
        o["Chn"] = f.channel;
        o["Score"] = f.score;
        o["StartTime"] = f.start_time;
        o["EndTime"] = f.end_time;
        if (f.attributes) {
            const face_attributes& a = *f.attributes;
            Json::Value attr(Json::objectValue);
            attr["Age"] = a.age;
            attr["Beauty"] = a.beauty;
            attr["Expression"] = a.expression;
            attr["Gender"] = a.gender;
            attr["GlassType"] = a.glass_type;
            attr["MouthMask"] = a.mouth_mask;
            attr["Race"] = a.race;
            attr["bFAttr"] = true;
            o["FaceAttr"] = attr;
        }
        // Empty pictures are left out, so the receiver must expect gaps in the Image numbers.
        if (!f.face1.empty())
            o["Image2"] = base64_value(f.face1);
        if (!f.face2.empty())
            o["Image3"] = base64_value(f.face2);
        if (!f.background.empty())
            o["Image4"] = base64_value(f.background);
        if (!f.feature.empty())
            o["Feature"] = base64_value(f.feature);
        list.append(o);
    }
    Json::Value top(Json::objectValue);
    top["FaceInfo"] = list;
    return write_styled(top);
}

std::string snapshot_objects_json(const snapshot_report& report)
{
    if (report.objects.empty())
        return {};
    Json::Value list(Json::arrayValue);
    for (const auto& o : report.objects) {
        Json::Value v(Json::objectValue);
        v["SnapId"] = o.snap_id;
        v["Chn"] = o.channel;
        v["StartTime"] = o.start_time;
        v["EndTime"] = o.end_time;
        v["Type"] = o.object_type;
        // The decoder fills at most one of the two, depending on the kind, so this picks whichever
        // is present.
        const std::string& picture = !o.object_a.empty() ? o.object_a : o.object_b;
        if (!picture.empty())
            v["ObjectImage"] = base64_value(picture);
        if (!o.background.empty())
            v["Background"] = base64_value(o.background);
        list.append(v);
    }
    Json::Value top(Json::objectValue);
    top["SnapedObjInfo"] = list;
    return write_styled(top);
}

}  // namespace jtapi
