// The detection region that motion, PIR and flood-light records share: 200 bytes holding either
// one byte per block ("BlockRegion") or up to four rectangles with their sensitivities
// ("RectRegion"); and the polygon form of the motion page ("DetectArea").
#pragma once

#include "field_codec.h"

namespace jtparam {

constexpr size_t kRegionSize = 200;

Json::Value block_region_json(const uint8_t* rec, size_t at);
Json::Value rect_region_json(const uint8_t* rec, size_t at);
// The save forms; false for a member of a type the field cannot take.
[[nodiscard]] bool block_region_from(const Json::Value& v, uint8_t* rec, size_t at);
[[nodiscard]] bool rect_region_from(const Json::Value& v, uint8_t* rec, size_t at);

// Both forms of the same 200 bytes, as the PIR and flood-light pages show them.
void regions_json(const uint8_t* rec, size_t at, Json::Value& out);
// The form a record's "MbRow" chooses (200 to 202 rectangles, else blocks) from the element's
// member of that form; an element without it keeps the region.
[[nodiscard]] bool region_from(const Json::Value& e, uint8_t* rec, size_t at, uint8_t mb_row);

// Polygons of the motion page: at most six of six points. Nothing (query "err") when the device's
// counts exceed that; a save whose counts exceed it is refused.
constexpr int kMaxPolygons = 6;
constexpr int kMaxPoints = 6;
[[nodiscard]] bool detect_area_json(const uint8_t* rec, Json::Value& out);
[[nodiscard]] bool detect_area_from(const Json::Value& v, uint8_t* rec);

}  // namespace jtparam
