// The device's binary face and object snapshot report (report type 0) and its JSON: faces as
// {"FaceInfo": [...]}, objects as {"SnapedObjInfo": [...]}, pictures and features in Base64.
// Every length, count and offset is the device's and is checked against the report's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jtapi {

struct face_attributes {
    int8_t age = 0, beauty = 0, expression = 0, gender = 0, glass_type = 0, mouth_mask = 0, race = 0;
};

struct snapshot_item {
    uint32_t snap_id = 0;
    int32_t channel = 0;
    uint8_t score = 0;
    uint32_t start_time = 0, end_time = 0;
    uint8_t object_kind = 0;  // 0 a face
    int object_type = 0;
    std::optional<face_attributes> attributes;  // version 5 and later
    // Faces: face picture 1 and 2 and the feature; objects: picture A or B. Both: background.
    std::string face1, face2, feature, object_a, object_b, background;
};

struct snapshot_report {
    uint16_t version = 0;
    std::vector<snapshot_item> faces, objects;
};

// Sizes of the report head and of the part of an element head that is read.
constexpr size_t kSnapshotHeadMin = 11;
constexpr size_t kElementHeadRead = 112;

// Nothing for a report that is ignored (shorter than its head, a version below 2) or that does
// not fit its bytes anywhere (it is dropped whole).
std::optional<snapshot_report> decode_snapshot_report(const uint8_t* data, size_t length);

// The object type from the object kind and sub-kind.
int snapshot_object_type(uint8_t kind, uint8_t sub_kind);
// Seconds since 1970-01-01 00:00:00 UTC of a date whose year is given minus 2000; 0 for a month
// or day outside the calendar.
uint32_t snapshot_seconds(int year_from_2000, int month, int day, int hour, int minute, int second);
// A face attribute: the float cut toward zero into a signed byte (clamped, NaN as 0).
int8_t snapshot_attribute(float value);

// The styled JSON texts the client receives; empty when the list is empty.
std::string snapshot_faces_json(const snapshot_report& report);
std::string snapshot_objects_json(const snapshot_report& report);

}  // namespace jtapi
