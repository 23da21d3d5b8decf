// When the next picture is due: the pacing step of stream play as a pure state machine. Time and
// pictures come in through the call; the answer says what to post. It reads no clock of its own.
#pragma once

#include <cstdint>

namespace jtplay {

struct PaceInput {
    uint64_t now_us = 0;        // the clock, whole milliseconds in microseconds
    uint64_t pts = 0;           // of the first waiting picture
    bool key = false;           // it is an 'I' or 'V' picture
    int32_t kind = 2;
    int mode = 1;
    bool reverse = false;
    bool cushion_catch_up = false;  // live: the input runs at least the cushion span ahead
    int drops_in_row = 0;           // drop renders since the last shown picture
};

enum class PaceAction {
    RenderNow,   // post a render task
    DropNow,     // post a render task that shows nothing
    TimerAt,     // add a timer at `at_ms` that posts a render task
    RecheckAt,   // add a timer at `at_ms` for a re-check (render-timer-pending)
};

struct PaceResult {
    PaceAction action = PaceAction::RenderNow;
    uint64_t at_ms = 0;
};

class RenderPacer {
public:
    PaceResult Next(const PaceInput& in);
    void Reset()
    {
        last_due_us_ = 0;
        last_pts_ = 0;
        last_key_ = false;
        prev_mode_ = 1;
    }
    void SetPrevMode(int mode) { prev_mode_ = mode; }
    uint64_t LastDueUs() const { return last_due_us_; }
    uint64_t LastPts() const { return last_pts_; }

    // The interval between the last shown pts and this one, with the mode's scaling.
    static uint64_t Interval(const PaceInput& in, uint64_t last_pts, bool last_key);
    // The fast modes (16 to 20) of a source that is not live drop late pictures; the live kind
    // and the normal and slow speeds never do.
    static bool SkipsLatePictures(const PaceInput& in);

private:
    uint64_t last_due_us_ = 0;
    uint64_t last_pts_ = 0;
    bool last_key_ = false;
    int prev_mode_ = 1;
};

}  // namespace jtplay
