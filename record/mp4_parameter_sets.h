// The parameter sets of an MP4 video track's decoder configuration (avcC, hvcC) in Annex B form,
// for frames read out of files that carry them only there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jtrec {

// The SPS/PPS (and VPS) NAL units of an avcC or hvcC record, each behind 00 00 00 01; a record
// already in Annex B form is taken as it is. Empty when the record is short or malformed.
std::vector<uint8_t> annexb_parameter_sets(bool hevc, const uint8_t* record, size_t size);

// An Annex B access unit that carries its own sequence parameter set.
bool annexb_has_sps(bool hevc, const uint8_t* data, size_t size);

}  // namespace jtrec
