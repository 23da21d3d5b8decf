/*
 * Builds the decoder configuration records that MP4-style containers store for H.264, H.265 and
 * AAC, and switches video units in place between start codes and 4-byte lengths. The two
 * extra-data functions cut a start-code buffer into units, drop the escape bytes and read fields
 * with a forward-only bit reader, so unwanted syntax elements must still be consumed in exact
 * order. For H.265 the parameter sets are merged into one Hvcc, which is written out after the
 * last unit. Records are assembled in a vector and copied to the caller only when complete and
 * small enough.
 */
#include "jt_extra_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A view into the caller's buffer, without start code and without a copy; it is valid only as long
// as that buffer.
struct Unit {
    const uint8_t* p;
    size_t n;
};

// Units behind 3-byte and 4-byte start codes alike.
std::vector<Unit> split_units(const uint8_t* data, size_t size)
{
    std::vector<Unit> units;
    const uint8_t* end = data + size;
    const uint8_t* p = find_start_code(data, end);
    while (p < end) {
        // Start codes are taken as three bytes here; the extra leading zero of a 4-byte code is
        // trimmed from the end of the unit before it.
        p += 3;
        const uint8_t* next = find_start_code(p, end);
        const uint8_t* stop = next;
        while (stop > p && stop < end && stop[-1] == 0)
            --stop;  // the zero byte of a 4-byte start code and trailing zeros
        if (next == end)
            stop = end;
        // Two start codes in a row leave nothing between them, so callers can read p[0] of each
        // unit without checking n.
        if (stop > p)
            units.push_back({p, static_cast<size_t>(stop - p)});
        p = next;
    }
    return units;
}

// Reads bits from the most significant end of each byte. Past the end it returns zeros and stops
// advancing, so a truncated unit cannot move the position beyond m_bits.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) : m_p(p), m_bits(n * 8) {}
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    uint64_t u64(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    uint32_t bit()
    {
        if (m_pos >= m_bits)
            return 0;
        const uint32_t b = (m_p[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }
    void skip(size_t n) { m_pos = std::min(m_bits, m_pos + n); }
    // Exp-Golomb: count the leading zeros, then read as many bits behind the one. For 00101, zeros
    // is 2 and the result is 3 + 1 = 4. Running out of data counts 32 zeros and gives 0xFFFFFFFF,
    // which the range checks in the parsers reject.
    uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0 && zeros < 32)
            ++zeros;
        if (zeros >= 32)
            return 0xFFFFFFFF;
        return ((1u << zeros) - 1) + u(zeros);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. The failure value of ue() wraps to 0 in
    // k + 1 and comes back as 0.
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    size_t left() const { return m_bits - m_pos; }

private:
    const uint8_t* m_p;
    size_t m_bits;
    size_t m_pos = 0;
};

// The H.265 configuration merged over all parameter sets. The all-ones masks are neutral for the
// AND in ptl(), and min_seg starts one above the largest legal 4096, so a value still above 4096
// at the end means that no SPS supplied one.
struct Hvcc {
    uint8_t profile_space = 0, tier = 0, profile_idc = 0;
    uint32_t compat = 0xFFFFFFFF;
    uint64_t constraint = 0xFFFFFFFFFFFFull;
    uint8_t level = 0;
    uint32_t min_seg = 4097;
    uint8_t parallelism = 0, chroma = 0, luma8 = 0, chroma8 = 0;
    uint8_t temporal_layers = 0, nested = 0;
    struct Array {
        uint8_t complete;
        uint8_t type;
        std::vector<Unit> units;
    };
    std::vector<Array> arrays;
};

// Reads profile, tier and level and widens the merged values so that one record covers each set:
// the highest profile and level, but only those compatibility and constraint bits that all sets
// share.
void ptl(BitReader& br, Hvcc& h, unsigned maxSubLayersMinus1)
{
    const uint8_t space = static_cast<uint8_t>(br.u(2));
    const uint8_t tier = static_cast<uint8_t>(br.u(1));
    const uint8_t idc = static_cast<uint8_t>(br.u(5));
    const uint32_t compat = br.u(32);
    const uint64_t constraint = br.u64(48);
    const uint8_t level = static_cast<uint8_t>(br.u(8));
    h.profile_space = space;
    // Levels of different tiers do not compare, so a higher tier brings its own level along. This
    // has to run before h.tier is raised below.
    if (tier > h.tier)
        h.level = level;
    else
        h.level = std::max(h.level, level);
    h.tier = std::max(h.tier, tier);
    h.profile_idc = std::max(h.profile_idc, idc);
    h.compat &= compat;
    h.constraint &= constraint;
    uint8_t profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = static_cast<uint8_t>(br.u(1));
        levelPresent[i] = static_cast<uint8_t>(br.u(1));
    }
    // When sub-layers exist, their flag pairs are padded to eight, two bits each. Without this
    // skip everything after it would be read at the wrong position.
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i)
            br.skip(2);
    // The sub-layer data is not kept, just stepped over: 88 bits of profile and 8 bits of level,
    // each present only if flagged.
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            br.skip(88);
        if (levelPresent[i])
            br.skip(8);
    }
}

// cpbCnt is the coded count minus one, hence the inclusive loop. Nothing is stored; the call only
// moves the reader past the entries.
bool sub_layer_hrd(BitReader& br, unsigned cpbCnt, bool subPicParams)
{
    for (unsigned i = 0; i <= cpbCnt; ++i) {
        br.ue();
        br.ue();
        if (subPicParams) {
            br.ue();
            br.ue();
        }
        br.skip(1);
    }
    return true;
}

// Walks the hypothetical decoder parameters because the min_seg field read in parse_sps() lies
// behind them. False means an impossible count, and the caller then gives up on the whole record.
bool hrd(BitReader& br, bool commonInf, unsigned maxSubLayersMinus1)
{
    bool nal = false, vcl = false, subPic = false;
    if (commonInf) {
        nal = br.u(1);
        vcl = br.u(1);
        if (nal || vcl) {
            subPic = br.u(1);
            if (subPic)
                br.skip(19);
            br.skip(8);
            if (subPic)
                br.skip(4);
            br.skip(15);
        }
    }
    for (unsigned i = 0; i <= maxSubLayersMinus1; ++i) {
        const bool fixedGeneral = br.u(1);
        bool fixedWithin = true, lowDelay = false;
        unsigned cpb = 0;
        if (!fixedGeneral)
            fixedWithin = br.u(1);
        if (fixedWithin)
            br.ue();
        else
            lowDelay = br.u(1);
        if (!lowDelay) {
            cpb = br.ue();
            // Bounds the loops in sub_layer_hrd() and also catches the failure value of ue().
            if (cpb > 31)
                return false;
        }
        if (nal)
            sub_layer_hrd(br, cpb, subPic);
        if (vcl)
            sub_layer_hrd(br, cpb, subPic);
    }
    return true;
}

// Steps over one short-term reference picture set. A set may be predicted from the one before it,
// whose entry count decides how many flags follow, so numDelta has to be filled in index order.
bool st_rps(BitReader& br, unsigned idx, unsigned num, unsigned numDelta[64])
{
    if (idx && br.u(1)) {
        if (idx >= num)
            return false;
        br.skip(1);
        br.ue();
        numDelta[idx] = 0;
        for (unsigned i = 0; i <= numDelta[idx - 1]; ++i) {
            const bool used = br.u(1);
            // The second flag is present in the stream only when the first is 0; reading it
            // unconditionally would shift all later fields.
            const bool useDelta = used ? true : br.u(1);
            if (used || useDelta)
                ++numDelta[idx];
        }
    } else {
        const unsigned neg = br.ue(), pos = br.ue();
        // Each entry takes at least two bits, so a count above half of what is left cannot be
        // real. The sum is made in 64 bits because two large counts could wrap in 32.
        if (static_cast<uint64_t>(neg) + pos > br.left() / 2)
            return false;
        numDelta[idx] = neg + pos;
        for (unsigned i = 0; i < neg + pos; ++i) {
            br.ue();
            br.skip(1);
        }
    }
    return true;
}

// Reads the SPS from behind its 2-byte unit header to the end of the VUI, where min_seg is found.
// Most reads only advance the position; false stops the record from being written.
bool parse_sps(BitReader& br, Hvcc& h)
{
    br.skip(4);
    const unsigned maxSub = br.u(3);
    h.temporal_layers = std::max<uint8_t>(h.temporal_layers, static_cast<uint8_t>(maxSub + 1));
    h.nested = static_cast<uint8_t>(br.u(1));
    ptl(br, h, maxSub);
    br.ue();
    h.chroma = static_cast<uint8_t>(br.ue());
    if (h.chroma == 3)
        br.skip(1);
    br.ue();
    br.ue();
    if (br.u(1)) {
        br.ue();
        br.ue();
        br.ue();
        br.ue();
    }
    h.luma8 = static_cast<uint8_t>(br.ue());
    h.chroma8 = static_cast<uint8_t>(br.ue());
    // The coded value is the width minus 4. It is needed later, as the bit width of each long-term
    // picture entry.
    const unsigned log2MaxPoc = br.ue() + 4;
    const bool subLayerOrdering = br.u(1);
    // With the flag clear only one triple is coded, for the highest sub-layer, so the loop starts
    // at maxSub and runs once.
    for (unsigned i = subLayerOrdering ? 0 : maxSub; i <= maxSub; ++i) {
        br.ue();
        br.ue();
        br.ue();
    }
    br.ue();
    br.ue();
    br.ue();
    br.ue();
    br.ue();
    br.ue();
    if (br.u(1) && br.u(1)) {  // scaling list enabled and data present
        for (int size = 0; size < 4; ++size)
            for (int matrix = 0; matrix < (size == 3 ? 6 : 6); matrix += (size == 3 ? 3 : 1)) {
                if (!br.u(1)) {
                    br.ue();
                } else {
                    // Size 0 has 16 coefficients; size 1 gives 1 << 6 = 64, and larger sizes stay
                    // at 64 with a separate DC value in front.
                    const int coefs = std::min(64, 1 << (4 + (size << 1)));
                    if (size > 1)
                        br.se();
                    for (int i = 0; i < coefs; ++i)
                        br.se();
                }
            }
    }
    br.skip(1);
    br.skip(1);
    if (br.u(1)) {
        br.skip(8);
        br.ue();
        br.ue();
        br.skip(1);
    }
    const unsigned numSt = br.ue();
    // Keeps every idx passed to st_rps() inside the 64-entry numDelta array.
    if (numSt > 64)
        return false;
    unsigned numDelta[64] = {};
    for (unsigned i = 0; i < numSt; ++i)
        if (!st_rps(br, i, numSt, numDelta))
            return false;
    if (br.u(1)) {
        const unsigned numLt = br.ue();
        if (numLt > 31)
            return false;
        for (unsigned i = 0; i < numLt; ++i) {
            br.skip(log2MaxPoc);
            br.skip(1);
        }
    }
    br.skip(1);
    br.skip(1);
    if (br.u(1)) {  // VUI
        // Aspect ratio code 255 means that width and height follow explicitly, 16 bits each.
        if (br.u(1) && br.u(8) == 255)
            br.skip(32);
        if (br.u(1))
            br.skip(1);
        if (br.u(1)) {
            br.skip(4);
            if (br.u(1))
                br.skip(24);
        }
        if (br.u(1)) {
            br.ue();
            br.ue();
        }
        br.skip(3);
        if (br.u(1)) {
            br.ue();
            br.ue();
            br.ue();
            br.ue();
        }
        if (br.u(1)) {
            br.skip(64);
            if (br.u(1))
                br.ue();
            if (br.u(1) && !hrd(br, true, maxSub))
                return false;
        }
        if (br.u(1)) {
            br.skip(3);
            // The smallest value over all SPS units wins, since the record may promise only what
            // each of them guarantees.
            h.min_seg = std::min(h.min_seg, br.ue());
        }
    }
    return true;
}

// Only the sub-layer count and the profile block are of use here, so parsing stops right after
// ptl().
void parse_vps(BitReader& br, Hvcc& h)
{
    br.skip(12);
    const unsigned maxSub = br.u(3);
    h.temporal_layers = std::max<uint8_t>(h.temporal_layers, static_cast<uint8_t>(maxSub + 1));
    br.skip(17);
    ptl(br, h, maxSub);
}

// Reads as far as the tile and wavefront flags, which give the parallelism type: 1 for slices, 2
// for tiles, 3 for wavefront, and 0 when both flags are set, meaning mixed or unknown. A later PPS
// overwrites the value of an earlier one.
void parse_pps(BitReader& br, Hvcc& h)
{
    br.ue();
    br.ue();
    br.skip(7);
    br.ue();
    br.ue();
    br.se();
    br.skip(2);
    if (br.u(1))
        br.ue();
    br.se();
    br.se();
    br.skip(4);
    const bool tiles = br.u(1);
    const bool sync = br.u(1);
    h.parallelism = tiles && sync ? 0 : sync ? 3 : tiles ? 2 : 1;
}

// The unit without its emulation-prevention bytes, and 32 zero bytes behind.
std::vector<uint8_t> unescape(const Unit& u, size_t header = 2)
{
    std::vector<uint8_t> out;
    out.reserve(u.n + 32);
    int zeros = 0;
    for (size_t i = 0; i < u.n; ++i) {
        // Turns 00 00 03 01 into 00 00 01. The zero count restarts after a dropped byte, and the
        // header bytes never count towards it.
        if (i >= header && zeros >= 2 && u.p[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(u.p[i]);
        zeros = (i >= header && u.p[i] == 0) ? zeros + 1 : 0;
    }
    out.insert(out.end(), 32, 0);
    return out;
}

void store_be16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// buffer_size is the capacity on entry and the record length on return; a record that does not fit
// sets it to 0 and leaves the buffer untouched.
void deliver(const std::vector<uint8_t>& rec, uint8_t* buffer, int32_t* buffer_size)
{
    if (rec.size() > static_cast<size_t>(*buffer_size)) {
        *buffer_size = 0;
        return;
    }
    std::memcpy(buffer, rec.data(), rec.size());
    *buffer_size = static_cast<int32_t>(rec.size());
}

}  // namespace

// Finds 4-byte start codes only and returns end when there is none; a 3-byte code is passed over.
const uint8_t* kmp_avc_find_startcode(const uint8_t* begin, const uint8_t* end)
{
    for (const uint8_t* p = begin; p + 4 <= end; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
            return p;
    return end;
}

// Writes an avcC record with one SPS and one PPS; if the input holds several, the last of each is
// used.
void wz_extra_data_h264(const uint8_t* data, int32_t size, uint8_t* buffer, int32_t* buffer_size)
{
    if (buffer == nullptr || buffer_size == nullptr)
        return;
    // The size is zeroed first so that each early return below reports no record; the capacity is
    // put back just before deliver().
    const int32_t room = *buffer_size;
    *buffer_size = 0;
    if (data == nullptr || size <= 0)
        return;
    Unit sps{nullptr, 0}, pps{nullptr, 0};
    for (const Unit& u : split_units(data, static_cast<size_t>(size))) {
        if ((u.p[0] & 0x1F) == 7)
            sps = u;
        else if ((u.p[0] & 0x1F) == 8)
            pps = u;
    }
    if (sps.p == nullptr || pps.p == nullptr || sps.n < 4 || sps.n > 65535 || pps.n > 65535)
        return;
    // Version 1, then the three profile and level bytes copied from the SPS. 0xFF announces 4-byte
    // unit lengths and 0xE1 one SPS, both with their reserved bits set.
    std::vector<uint8_t> rec = {1, sps.p[1], sps.p[2], sps.p[3], 0xFF, 0xE1};
    store_be16(rec, static_cast<uint32_t>(sps.n));
    rec.insert(rec.end(), sps.p, sps.p + sps.n);
    rec.push_back(1);
    store_be16(rec, static_cast<uint32_t>(pps.n));
    rec.insert(rec.end(), pps.p, pps.p + pps.n);
    // High profiles carry the chroma format and bit depths behind the parameter sets
    // (ISO/IEC 14496-15; FFmpeg and players expect them).
    const uint8_t profile = sps.p[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        const std::vector<uint8_t> rbsp = unescape(sps, 1);
        // Starts behind the unit header and the three bytes already copied. The reader points into
        // rbsp, so the vector has to outlive it.
        BitReader br(rbsp.data() + 4, rbsp.size() - 4);
        br.ue();
        const uint32_t chroma = br.ue();
        if (chroma == 3)
            br.skip(1);
        const uint32_t luma8 = br.ue();
        const uint32_t chroma8 = br.ue();
        rec.push_back(static_cast<uint8_t>(0xFC | (chroma & 3)));
        rec.push_back(static_cast<uint8_t>(0xF8 | (luma8 & 7)));
        rec.push_back(static_cast<uint8_t>(0xF8 | (chroma8 & 7)));
        rec.push_back(0);
    }
    *buffer_size = room;
    deliver(rec, buffer, buffer_size);
}

// Writes an hvcC record. Each parameter set is stored as it came, escape bytes included, while an
// unescaped copy is parsed for the summary fields. At least one VPS, SPS and PPS is required.
void wz_extra_data_h265(const uint8_t* data, int32_t size, uint8_t* buffer, int32_t* buffer_size)
{
    if (buffer == nullptr || buffer_size == nullptr)
        return;
    const int32_t room = *buffer_size;
    *buffer_size = 0;
    if (data == nullptr || size <= 0)
        return;
    Hvcc h;
    for (const Unit& u : split_units(data, static_cast<size_t>(size))) {
        if (u.n < 2)
            continue;
        const uint8_t type = (u.p[0] >> 1) & 0x3F;
        // Parameter sets only: SEI units are not part of the configuration (as FFmpeg writes it).
        if (type != 32 && type != 33 && type != 34)
            continue;
        // Units are grouped into one array per type, in the order in which the types first appear.
        auto it = std::find_if(h.arrays.begin(), h.arrays.end(), [&](const Hvcc::Array& a) { return a.type == type; });
        if (it == h.arrays.end()) {
            h.arrays.push_back({0, type, {}});
            it = h.arrays.end() - 1;
        }
        it->units.push_back(u);
        // Unit lengths are stored in 16 bits, so a longer unit cannot be represented and no record
        // is made.
        if (u.n > 65535)
            return;
        if (type >= 32 && type <= 34) {
            it->complete = 1;
            const std::vector<uint8_t> rbsp = unescape(u);
            BitReader br(rbsp.data() + 2, rbsp.size() - 2);
            if (type == 32)
                parse_vps(br, h);
            else if (type == 33) {
                if (!parse_sps(br, h))
                    return;
            } else
                parse_pps(br, h);
        }
    }
    size_t counts[3] = {};
    // Only types 32 to 34 get into the arrays, so the index stays within 0 to 2.
    for (const auto& a : h.arrays)
        counts[a.type - 32] += a.units.size();
    if (counts[0] < 1 || counts[0] > 16 || counts[1] < 1 || counts[1] > 32 || counts[2] < 1 || counts[2] > 256)
        return;
    // Still at its starting value, or out of range: 0 stands for unknown, and the parallelism type
    // means nothing without it.
    if (h.min_seg > 4096)
        h.min_seg = 0;
    if (!h.min_seg)
        h.parallelism = 0;
    std::vector<uint8_t> rec;
    rec.push_back(1);
    rec.push_back(static_cast<uint8_t>(h.profile_space << 6 | h.tier << 5 | h.profile_idc));
    for (int i = 3; i >= 0; --i)
        rec.push_back(static_cast<uint8_t>(h.compat >> (8 * i)));
    for (int i = 5; i >= 0; --i)
        rec.push_back(static_cast<uint8_t>(h.constraint >> (8 * i)));
    rec.push_back(h.level);
    store_be16(rec, 0xF000 | h.min_seg);
    rec.push_back(static_cast<uint8_t>(0xFC | h.parallelism));
    rec.push_back(static_cast<uint8_t>(0xFC | h.chroma));
    rec.push_back(static_cast<uint8_t>(0xF8 | h.luma8));
    rec.push_back(static_cast<uint8_t>(0xF8 | h.chroma8));
    store_be16(rec, 0);  // avgFrameRate
    // Sub-layer count, nesting flag and the length size minus one: one nested layer gives 8 + 4 +
    // 3 = 15, with 3 for 4-byte lengths.
    rec.push_back(static_cast<uint8_t>(0 << 6 | h.temporal_layers << 3 | h.nested << 2 | 3));
    rec.push_back(static_cast<uint8_t>(h.arrays.size()));
    for (const auto& a : h.arrays) {
        rec.push_back(static_cast<uint8_t>(a.complete << 7 | a.type));
        store_be16(rec, static_cast<uint32_t>(a.units.size()));
        for (const Unit& u : a.units) {
            store_be16(rec, static_cast<uint32_t>(u.n));
            rec.insert(rec.end(), u.p, u.p + u.n);
        }
    }
    *buffer_size = room;
    deliver(rec, buffer, buffer_size);
}

// Packs object type, sampling index and channel count into the 2-byte AudioSpecificConfig. Header
// bytes FF F1 50 80 give profile 1, index 4 and 2 channels, so the output is 12 10. Returns 2, or
// 0 if the header is rejected.
int convert_adts_to_raw(const uint8_t* adts, int length, uint8_t out[2])
{
    if (adts == nullptr || length < 7 || adts[0] != 0xFF || (adts[1] & 0xF0) != 0xF0)
        return 0;
    const uint8_t profile = adts[2] >> 6;
    const uint8_t sfi = (adts[2] >> 2) & 0x0F;
    const uint8_t chan = static_cast<uint8_t>(((adts[2] & 1) << 2) | (adts[3] >> 6));
    const uint32_t frameLen = ((adts[3] & 3u) << 11) | (uint32_t(adts[4]) << 3) | (adts[5] >> 5);
    // Indexes from 13 up name no standard rate, and a frame cannot be shorter than its own 7-byte
    // header.
    if (sfi >= 13 || frameLen < 7)
        return 0;
    out[0] = static_cast<uint8_t>((profile + 1) << 3 | (sfi >> 1));
    out[1] = static_cast<uint8_t>((sfi & 1) << 7 | chan << 3);
    return 2;
}

// Overwrites each 4-byte length with a start code of the same size, so nothing moves. Returns the
// number of bytes converted; less than n means a unit was cut off, and the rest is unchanged.
size_t wz_write_mp4_to_annexb(uint8_t* data, size_t n)
{
    size_t at = 0;
    while (n - at >= 4) {
        const size_t len = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
        // Compared by subtraction, so a huge length cannot wrap; at never passes n.
        if (len > n - at - 4)
            break;
        data[at] = data[at + 1] = data[at + 2] = 0;
        data[at + 3] = 1;
        at += 4 + len;
    }
    return at;
}

// The reverse, also in place: 00 00 00 01 65 AA at the end of the data becomes 00 00 00 02 65 AA.
// The data must begin with a 4-byte start code. A 3-byte code is not recognised and stays inside
// its unit.
size_t wz_write_annexb_to_mp4(uint8_t* data, size_t n)
{
    if (data == nullptr || n < 4 || n > 0xFFFFFFFFu || kmp_avc_find_startcode(data, data + 4) != data)
        return 0;
    const uint8_t* end = data + n;
    // Each length goes over the start code already passed, so the scan ahead never sees it.
    uint8_t* code = data;
    while (code < end) {
        uint8_t* unit = code + 4;
        uint8_t* next = const_cast<uint8_t*>(kmp_avc_find_startcode(unit, end));
        const auto len = static_cast<uint32_t>(next - unit);
        code[0] = static_cast<uint8_t>(len >> 24);
        code[1] = static_cast<uint8_t>(len >> 16);
        code[2] = static_cast<uint8_t>(len >> 8);
        code[3] = static_cast<uint8_t>(len);
        code = next;
    }
    return n;
}
