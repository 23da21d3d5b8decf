// Fuzzes the face and object snapshot report decoder: every length, count and offset of the
// report is the device's. A decoded report is written as JSON, touching every picture.
#include "face_snapshot_report.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto report = jtapi::decode_snapshot_report(data, size);
    if (!report)
        return 0;
    const std::string faces = jtapi::snapshot_faces_json(*report);
    const std::string objects = jtapi::snapshot_objects_json(*report);
    volatile size_t n = std::strlen(faces.c_str()) + std::strlen(objects.c_str());
    (void)n;
    return 0;
}
