// What a download has taken so far, and the test of a resumed transfer's frames against it.
// The device sends a resumed transfer again, in the same order, from a point at or before the
// last key frame taken, so what was taken is the leading part of what comes and ends with the last
// video frame taken and the other frames (audio) taken after it. Video frames are told by their
// number and time; the other frames by their place after that last video frame. An audio frame is
// never told by a video frame's stamp: it may carry the stamp of the last video frame taken and
// still be new.
#pragma once

#include "jt_frame.h"

#include <cstdint>

namespace wznet {

struct ResumeMark {
    char type = '0';             // of the last video frame taken
    uint64_t last_key_time = 0;  // of the last video frame other than 'P'
    uint64_t time = 0;           // of the last video frame
    uint32_t number = 0;         // of the last video frame
    uint64_t other_time = 0;     // of the last other frame taken
    uint32_t others_after = 0;   // other frames taken after the last video frame
    // The pass over what was taken: the last video frame went by, and the other frames since.
    bool past_video = true;
    uint32_t others_passed = 0;

    bool empty() const { return number == 0 && others_after == 0; }
    // A resume begins: what was taken is passed over again from its start.
    void rewind()
    {
        past_video = number == 0;
        others_passed = 0;
    }
    // While a resume passes over what was taken: whether this frame lies beyond it.
    [[nodiscard]] bool is_new(uint8_t t, uint32_t no, uint64_t at)
    {
        if (jt_is_video_type(t)) {
            if (!past_video && no == number && at == time) {
                past_video = true;
                return false;
            }
            return at > time || (no > number && at > last_key_time);
        }
        // Before the last video frame taken only a newer stamp says new (the device may have
        // started past that frame); after it, the count of what was taken there.
        if (!past_video)
            return at > other_time;
        return ++others_passed > others_after;
    }
    void taken(uint8_t t, uint32_t no, uint64_t at)
    {
        if (!jt_is_video_type(t)) {
            other_time = at;
            ++others_after;
            return;
        }
        if (t != 'P')
            last_key_time = at;
        type = static_cast<char>(t);
        time = at;
        number = no;
        others_after = 0;
    }
};

}  // namespace wznet
