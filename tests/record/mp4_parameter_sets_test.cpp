// The parameter sets of an avcC/hvcC record in Annex B form, from hand-built records; every
// length inside a record is checked against the bytes present.
#include "mp4_parameter_sets.h"
#include "test_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp4_parameter_sets_test {

namespace {

using Bytes = std::vector<uint8_t>;

using rectest::cat;

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
const Bytes kHSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kHPps = {0x44, 0x01, 0xC1, 0x72};
const Bytes kStart = {0, 0, 0, 1};

Bytes len16(const Bytes& unit)
{
    return cat({{uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit});
}

// avcC: version, profile, compatibility, level, length size, SPS count, SPSs, PPS count, PPSs.
Bytes avcc()
{
    return cat({{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1}, len16(kSps), {1}, len16(kPps)});
}

// hvcC: version, 21 bytes of profile and format fields, array count, arrays of (type, count, units).
Bytes hvcc()
{
    Bytes head(22, 0);
    head[0] = 1;
    return cat({head, {3}, {0x20, 0, 1}, len16(kVps), {0x21, 0, 1}, len16(kHSps), {0x22, 0, 1}, len16(kHPps)});
}

struct SetsCase {
    std::string name;
    bool hevc;
    Bytes record;
    Bytes want;  // empty: refused
};

class ParameterSets : public ::testing::TestWithParam<SetsCase> {};

TEST_P(ParameterSets, AnnexBFormOfTheRecord)
{
    const SetsCase& k = GetParam();
    EXPECT_EQ(jtrec::annexb_parameter_sets(k.hevc, k.record.data(), k.record.size()), k.want);
}

std::vector<SetsCase> cases()
{
    const Bytes a = avcc(), h = hvcc();
    const Bytes annexb = cat({kStart, kSps, kStart, kPps});
    std::vector<SetsCase> out = {
        {"avcc", false, a, annexb},
        {"hvcc", true, h, cat({kStart, kVps, kStart, kHSps, kStart, kHPps})},
        {"already_annexb", false, annexb, annexb},
        {"wrong_version", false, cat({{0}, Bytes(a.begin() + 1, a.end())}), {}},
        {"unit_longer_than_record", false, cat({Bytes(a.begin(), a.begin() + 6), {0, 200}, kSps}), {}},
        {"empty_unit", false, cat({Bytes(a.begin(), a.begin() + 6), {0, 0}}), {}},
        {"hvcc_short_head", true, Bytes(h.begin(), h.begin() + 20), {}},
    };
    // Every record cut short anywhere is refused.
    for (size_t n = 1; n < a.size(); ++n)
        out.push_back({"avcc_cut_" + std::to_string(n), false, Bytes(a.begin(), a.begin() + std::ptrdiff_t(n)), {}});
    for (size_t n = 1; n < h.size(); ++n)
        out.push_back({"hvcc_cut_" + std::to_string(n), true, Bytes(h.begin(), h.begin() + std::ptrdiff_t(n)), {}});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Records, ParameterSets, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SetsCase>& info) { return info.param.name; });

TEST(ParameterSets, SpsFoundInAnAccessUnitOfItsCodec)
{
    const Bytes idr = {0x65, 0x88, 0x84};
    const Bytes h264 = cat({kStart, kSps, kStart, kPps, kStart, idr});
    EXPECT_TRUE(jtrec::annexb_has_sps(false, h264.data(), h264.size()));
    const Bytes slice_only = cat({kStart, idr});
    EXPECT_FALSE(jtrec::annexb_has_sps(false, slice_only.data(), slice_only.size()));
    const Bytes h265 = cat({kStart, kVps, kStart, kHSps, kStart, kHPps});
    EXPECT_TRUE(jtrec::annexb_has_sps(true, h265.data(), h265.size()));
    EXPECT_FALSE(jtrec::annexb_has_sps(true, h264.data(), h264.size()));
}

}  // namespace
}  // namespace mp4_parameter_sets_test
