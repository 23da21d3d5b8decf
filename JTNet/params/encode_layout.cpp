/*
 * Builds the field list of the encoding record from a base offset and four directions, one for
 * each key that the pages treat differently. The common fields come first, then the four variable
 * ones, and a direction of 0 drops a field.
 */
#include "encode_layout.h"

namespace jtparam {

namespace {

void add(layout& l, field f)
{
    if (f.dir)
        l.push_back(std::move(f));
}

}  // namespace

layout encode_layout(uint32_t b, uint8_t audio_enc, uint8_t amr, uint8_t sole, uint8_t video_switch)
{
    layout l;
    for (auto f : {num("BitRateMode", b + 8, ftype::u8), num("Bitrate", b + 9, ftype::u8),
                   num("CustomBitrate", b + 10, ftype::u16), num("BitrateType", b + 12, ftype::u8),
                   num("VideoQuality", b + 13, ftype::u8), num("AudioSwitch", b + 14, ftype::u8),
                   num("IFrameInterval", b + 16, ftype::u8), num("Fps", b + 17, ftype::u8),
                   num("ResolutionsetIndex", b + 18, ftype::u8), num("VideoEncType", b + 118, ftype::u8),
                   num("ProfileLevel", b + 119, ftype::u8), num("UsedEncType", b + 120, ftype::u8)})
        add(l, f);
    // The items lists interleave in eight 12-byte entries from b + 20. The last BitrateRange value
    // ends at b + 28 + 7 * 12 + 4 = b + 116, just where VideoSwitch begins.
    for (auto f : {num("Num", b + 15, ftype::u8, Q), num("HaveAudio", b + 19, ftype::u8, Q),
                   flag_bit("UseJPEG", b + 123, 0, Q), flag_bit("HideEncType", b + 123, 1, Q),
                   items("FrameRateMin", b + 20, ftype::u8, 8, 12, Q), items("FrameRateMax", b + 21, ftype::u8, 8, 12, Q),
                   items("ResolutionWidth", b + 24, ftype::u16, 8, 12, Q),
                   items("ResolutionHight", b + 26, ftype::u16, 8, 12, Q),
                   items("BitrateRange", b + 28, ftype::u32, 8, 12, Q)})
        add(l, f);
    add(l, num("AudioEncType", b + 117, ftype::u8, audio_enc));
    add(l, num("AMRSwitch", b + 121, ftype::u8, amr));
    add(l, num("SoleResolutionMode", b + 122, ftype::u8, sole));
    add(l, num("VideoSwitch", b + 116, ftype::u8, video_switch));
    return l;
}

}  // namespace jtparam
