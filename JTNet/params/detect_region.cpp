/*
 * Converts the region bytes of a detection record to JSON and back, as single bytes, as four
 * rectangles or as polygons. The query functions only read the record. The save functions write
 * the given members over a record that already holds the device's values, so a member the page
 * leaves out mostly keeps its old bytes. They can return false after some bytes have been written,
 * so a caller must not go on using the record after a failure.
 */
#include "detect_region.h"

#include "le_bytes.h"

#include <cstring>

namespace jtparam {

namespace {

const char* const kRectKeys[4] = {"x", "y", "w", "h"};

// Copies at most n elements to p. Further elements are ignored, a shorter array leaves the
// remaining bytes as they were, and a number keeps only its low 8 bits, so 256 is stored as 0.
bool byte_array_from(const Json::Value& v, uint8_t* p, Json::ArrayIndex n)
{
    if (!v.isArray())
        return false;
    for (Json::ArrayIndex i = 0; i < n && i < v.size(); ++i) {
        int64_t x = 0;
        if (!read_int(v[i], x))
            return false;
        p[i] = static_cast<uint8_t>(x);
    }
    return true;
}

}  // namespace

Json::Value block_region_json(const uint8_t* rec, size_t at)
{
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < kRegionSize; ++i)
        a.append(rec[at + i]);
    return a;
}

// Counted from `at`, bytes 0 to 3 are MotionNum, 4 to 35 the four rectangles and 36 to 39
// Sensitivities. rect_region_from relies on the same offsets, so both must change together.
Json::Value rect_region_json(const uint8_t* rec, size_t at)
{
    Json::Value o(Json::objectValue), num(Json::arrayValue), sens(Json::arrayValue), rects(Json::arrayValue);
    for (size_t k = 0; k < 4; ++k) {
        num.append(rec[at + k]);
        sens.append(rec[at + 36 + k]);
        Json::Value r(Json::objectValue);
        // Member m of rectangle k sits at 4 + 8 * k + 2 * m: "h" of rectangle 2 is at 4 + 16 + 6 =
        // 26. The signed cast shows 0xFFFF as -1, not as 65535.
        for (size_t m = 0; m < 4; ++m)
            r[kRectKeys[m]] = static_cast<int16_t>(wznet::load_le16(rec + at + 4 + 8 * k + 2 * m));
        rects.append(r);
    }
    o["MotionNum"] = num;
    o["Rect"] = rects;
    o["Sensitivities"] = sens;
    return o;
}

bool block_region_from(const Json::Value& v, uint8_t* rec, size_t at)
{
    return byte_array_from(v, rec + at, kRegionSize);
}

bool rect_region_from(const Json::Value& v, uint8_t* rec, size_t at)
{
    if (!v.isObject())
        return false;
    if (v.isMember("MotionNum") && !byte_array_from(v["MotionNum"], rec + at, 4))
        return false;
    if (v.isMember("Sensitivities") && !byte_array_from(v["Sensitivities"], rec + at + 36, 4))
        return false;
    if (v.isMember("Rect")) {
        const Json::Value& rects = v["Rect"];
        if (!rects.isArray())
            return false;
        // Rectangles past the fourth are ignored and those not given keep their bytes. So does a
        // single missing member: {"x": 5} changes two bytes only.
        for (Json::ArrayIndex k = 0; k < 4 && k < rects.size(); ++k) {
            if (!rects[k].isObject())
                return false;
            for (size_t m = 0; m < 4; ++m) {
                if (!rects[k].isMember(kRectKeys[m]))
                    continue;
                int64_t x = 0;
                if (!read_int(rects[k][kRectKeys[m]], x))
                    return false;
                wznet::store_le16(rec + at + 4 + 8 * k + 2 * m, static_cast<uint16_t>(x));
            }
        }
    }
    return true;
}

void regions_json(const uint8_t* rec, size_t at, Json::Value& o)
{
    o["BlockRegion"] = block_region_json(rec, at);
    o["RectRegion"] = rect_region_json(rec, at);
}

// Both forms lie over the same bytes, so only the member that mb_row picks is applied. With 201,
// RectRegion is read and BlockRegion is ignored even if present.
bool region_from(const Json::Value& e, uint8_t* rec, size_t at, uint8_t mb_row)
{
    if (mb_row >= 200 && mb_row <= 202)
        return !e.isMember("RectRegion") || rect_region_from(e["RectRegion"], rec, at);
    return !e.isMember("BlockRegion") || block_region_from(e["BlockRegion"], rec, at);
}

bool detect_area_json(const uint8_t* rec, Json::Value& out)
{
    // The limits keep the loops inside the coordinate block: the last point allowed starts at 72 +
    // 24 * 5 + 4 * 5 = 212 and ends right before the per-polygon bytes at 216.
    const int points = rec[222], polygons = rec[223];
    if (points > kMaxPoints || polygons > kMaxPolygons)
        return false;
    Json::Value o(Json::objectValue), cur(Json::arrayValue), coords(Json::arrayValue);
    o["MaxPonitNum"] = points;
    o["MaxRectNum"] = polygons;
    o["Width"] = wznet::load_le16(rec + 224);
    o["Height"] = wznet::load_le16(rec + 226);
    for (int i = 0; i < polygons; ++i) {
        cur.append(rec[216 + i]);
        Json::Value poly(Json::arrayValue);
        for (int k = 0; k < points; ++k) {
            Json::Value pt(Json::objectValue);
            // The step of 24 bytes per polygon is fixed at six points of 4 bytes, even when
            // `points` is smaller.
            pt["x"] = wznet::load_le16(rec + 72 + 24 * i + 4 * k);
            pt["y"] = wznet::load_le16(rec + 72 + 24 * i + 4 * k + 2);
            poly.append(pt);
        }
        coords.append(poly);
    }
    o["RectCurNum"] = cur;
    o["AreaCoordinates"] = coords;
    out = o;
    return true;
}

bool detect_area_from(const Json::Value& v, uint8_t* rec)
{
    if (!v.isObject())
        return false;
    // The counts start from the record, so a save without them still has the device's own counts
    // checked against the limits before they drive the loops.
    int64_t points = rec[222], polygons = rec[223], w = 0, h = 0;
    if ((v.isMember("MaxPonitNum") && !read_int(v["MaxPonitNum"], points)) ||
        (v.isMember("MaxRectNum") && !read_int(v["MaxRectNum"], polygons)))
        return false;
    if (points < 0 || points > kMaxPoints || polygons < 0 || polygons > kMaxPolygons)
        return false;
    rec[222] = static_cast<uint8_t>(points);
    rec[223] = static_cast<uint8_t>(polygons);
    if (v.isMember("Width")) {
        if (!read_int(v["Width"], w))
            return false;
        wznet::store_le16(rec + 224, static_cast<uint16_t>(w));
    }
    if (v.isMember("Height")) {
        if (!read_int(v["Height"], h))
            return false;
        wznet::store_le16(rec + 226, static_cast<uint16_t>(h));
    }
    const Json::Value& cur = v["RectCurNum"];
    const Json::Value& coords = v["AreaCoordinates"];
    if ((!cur.isNull() && !cur.isArray()) || (!coords.isNull() && !coords.isArray()))
        return false;
    for (int i = 0; i < polygons; ++i) {
        const auto ui = static_cast<Json::ArrayIndex>(i);
        if (cur.isArray() && ui < cur.size()) {
            int64_t c = 0;
            if (!read_int(cur[ui], c))
                return false;
            rec[216 + i] = static_cast<uint8_t>(c);
        }
        // Decided after the byte may have been replaced. A polygon whose byte is 0 gets all its
        // points zeroed, whatever AreaCoordinates holds; otherwise only the points given are
        // written.
        const bool used = rec[216 + i] != 0;
        for (int k = 0; k < points; ++k) {
            uint8_t* p = rec + 72 + 24 * i + 4 * k;
            int64_t x = 0, y = 0;
            if (used) {
                if (!coords.isArray() || ui >= coords.size())
                    continue;  // not given: the device's point stays
                const Json::Value& poly = coords[ui];
                const auto uk = static_cast<Json::ArrayIndex>(k);
                if (!poly.isArray())
                    return false;
                if (uk >= poly.size())
                    continue;
                // A point that lacks "x" or "y" gets 0 there, because the missing member reads as
                // null and read_int turns null into 0.
                if (!poly[uk].isObject() || !read_int(poly[uk]["x"], x) || !read_int(poly[uk]["y"], y))
                    return false;
            }
            wznet::store_le16(p, static_cast<uint16_t>(x));
            wznet::store_le16(p + 2, static_cast<uint16_t>(y));
        }
    }
    return true;
}

}  // namespace jtparam
