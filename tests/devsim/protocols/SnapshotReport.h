// The binary face and object snapshot report (report type 0) a device sends on its alarm-report
// channel, built from a description: a head, ordinary elements with up to four data blocks, and
// an optional scene picture as the last element. Lengths may be set by hand to build broken ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct SnapshotElement {
    int32_t channel = 0;
    uint32_t snap_id = 0;
    uint8_t kind = 0;  // 0 a face
    uint8_t sub_kind = 0;
    uint8_t score = 0;
    std::array<int, 6> begin{2024, 2, 29, 23, 59, 58};  // year (full), month, day, hour, minute, second
    std::array<int, 6> end{};                           // all 0: no end time
    // age, beauty, race, expression, gender, glass type, mouth mask
    std::array<float, 7> attributes{};
    std::array<std::string, 4> blocks;  // blocks 1 to 4; empty: absent (length 0)
    uint32_t head_length = 112;
    std::optional<int32_t> block_length_override[4];  // the length field as written
};

struct SnapshotReport {
    uint16_t version = 5;
    uint32_t head_length = 12;
    std::vector<SnapshotElement> elements;
    std::optional<std::string> scene;    // the scene picture, sent as the last element
    std::optional<uint32_t> count_override;
};

std::string build_snapshot_report(const SnapshotReport& report);

}  // namespace devsim
