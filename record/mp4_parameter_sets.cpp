/*
 * Pulls the parameter set NAL units out of an MP4 decoder configuration record, putting a start
 * code before each, and tells whether a frame holds its own sequence parameter set. A
 * bounds-checked Reader walks the record while avcc_units or hvcc_units follows its counts. The
 * first read that does not fit ends the walk, and units gathered so far are dropped.
 */
#include "mp4_parameter_sets.h"

namespace jtrec {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Reads through a record, refusing any read past its end.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool skip(size_t k)
    {
        // at_ never passes n_, so this subtraction cannot wrap, whereas at_ + k could.
        if (k > n_ - at_)
            return false;
        at_ += k;
        return true;
    }
    bool u8(uint32_t& v)
    {
        if (at_ >= n_)
            return false;
        v = p_[at_++];
        return true;
    }
    bool u16(uint32_t& v)
    {
        uint32_t a, b;
        if (!u8(a) || !u8(b))
            return false;
        v = (a << 8) | b;
        return true;
    }
    // One NAL unit behind its 16-bit length, appended to out with a start code.
    bool unit(std::vector<uint8_t>& out)
    {
        uint32_t len;
        if (!u16(len) || len == 0 || len > n_ - at_)
            return false;
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), p_ + at_, p_ + at_ + len);
        at_ += len;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

bool avcc_units(Reader& r, std::vector<uint8_t>& out)
{
    uint32_t version, count;
    if (!r.u8(version) || version != 1 || !r.skip(4) || !r.u8(count))
        return false;
    // Only the low five bits count: 0xE1 means one unit. The second count uses its whole byte.
    for (uint32_t i = 0; i < (count & 0x1F); ++i)
        if (!r.unit(out))
            return false;
    if (!r.u8(count))
        return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!r.unit(out))
            return false;
    return true;
}

bool hvcc_units(Reader& r, std::vector<uint8_t>& out)
{
    uint32_t version, arrays;
    if (!r.u8(version) || version != 1 || !r.skip(21) || !r.u8(arrays))
        return false;
    for (uint32_t a = 0; a < arrays; ++a) {
        uint32_t type, count;
        // The type is read just to step over it: units of every array are kept, in record order.
        if (!r.u8(type) || !r.u16(count))
            return false;
        for (uint32_t i = 0; i < count; ++i)
            if (!r.unit(out))
                return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> annexb_parameter_sets(bool hevc, const uint8_t* record, size_t size)
{
    if (record == nullptr || size < 4)
        return {};
    // A configuration record begins with its version, 1, so the leading zero of a start code tells
    // the two apart.
    if (record[0] == 0 && record[1] == 0 && (record[2] == 1 || (record[2] == 0 && record[3] == 1)))
        return std::vector<uint8_t>(record, record + size);
    std::vector<uint8_t> out;
    Reader r(record, size);
    if (!(hevc ? hvcc_units(r, out) : avcc_units(r, out)))
        return {};
    return out;
}

bool annexb_has_sps(bool hevc, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const uint8_t head = data[i + 3];
        // H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in the six above the
        // lowest (0x42 gives 33).
        if (hevc ? ((head >> 1) & 0x3F) == 33 : (head & 0x1F) == 7)
            return true;
        // With the loop's own step this lands on the header byte.
        i += 2;
    }
    return false;
}

}  // namespace jtrec
