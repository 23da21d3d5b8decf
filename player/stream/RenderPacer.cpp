/*
 * Decides for each picture whether it is rendered now, at a timer, asked about again later, or
 * dropped. Next adds the interval between two pts values to the last due time and compares the sum
 * with the clock. Times are in microseconds, while the times handed back are in milliseconds. The
 * pacer keeps the last due time, pts, key flag and mode, so pictures must be passed in play order.
 */
#include "stream/RenderPacer.h"

namespace jtplay {

namespace {
constexpr uint64_t kDefaultInterval = 40000;
constexpr uint64_t kMaxInterval = 1200000;
constexpr uint64_t kMaxKeyJump = 20000000;
constexpr int64_t kRecheckLate = 66667;
constexpr uint64_t kRecheckMs = 40;
}  // namespace

uint64_t RenderPacer::Interval(const PaceInput& in, uint64_t last_pts, bool last_key)
{
    uint64_t d;
    if (in.reverse)
        d = in.pts > last_pts ? in.pts - last_pts : last_pts - in.pts;
    else
        d = in.pts - last_pts;  // a pts going back gives a huge value, capped below
    if (d == 0)
        d = kDefaultInterval;
    // A jump between two key frames may last up to 20 s, other forward steps up to 1.2 s; a longer
    // step counts as 40 ms.
    const bool key_jump = in.mode != 1 && last_key && in.key;
    const uint64_t bound = (key_jump || in.reverse) ? kMaxKeyJump : kMaxInterval;
    if (d > bound)
        d = kDefaultInterval;
    if (in.kind == 2) {
        // Catching up shortens a step by a twentieth, so 40000 becomes 38000.
        if (in.cushion_catch_up)
            d = d * 19 / 20;
    } else {
        // Slow modes stretch the step and fast modes shrink it: 40000 becomes 80000 in mode 4 and
        // 20000 in mode 16.
        switch (in.mode) {
        case 4: d *= 2; break;
        case 5: d *= 4; break;
        case 6: d *= 8; break;
        case 7: d *= 16; break;
        case 16: d /= 2; break;
        case 17: d /= 4; break;
        case 18: d /= 8; break;
        case 19: d /= 16; break;
        default: break;
        }
    }
    return d;
}

PaceResult RenderPacer::Next(const PaceInput& in)
{
    const uint64_t now = in.now_us;
    if (last_due_us_ == 0 || last_pts_ == 0) {
        last_due_us_ = now;
        last_pts_ = in.pts;
        last_key_ = in.key;
        return {PaceAction::RenderNow, 0};
    }
    const uint64_t interval = Interval(in, last_pts_, last_key_);
    const uint64_t due = last_due_us_ + interval;
    const int64_t late = int64_t(due) - int64_t(now);
    // Returns before any state changes, so the same picture can be passed again after 40 ms and
    // gets the same due time.
    if (late >= kRecheckLate && in.mode == prev_mode_)
        return {PaceAction::RecheckAt, now / 1000 + kRecheckMs};
    // A due time worked out at the old speed is no base for the new one, so a mode change restarts
    // the pace from now.
    if (in.mode != prev_mode_) {
        last_due_us_ = now;
        prev_mode_ = in.mode;
    } else {
        last_due_us_ = due;
    }
    last_pts_ = in.pts;
    last_key_ = in.key;
    // A picture 10000 early gets a timer; one 2000 early is rendered at once.
    if (late >= 3001)
        return {PaceAction::TimerAt, due / 1000};
    if (late > -5000) {
        if (in.drops_in_row >= 3)
            last_due_us_ = now;
        return {PaceAction::RenderNow, 0};
    }
    // Late by 5 ms or more: only the fast modes skip (at most three in a row). Otherwise the
    // picture is shown late and the pace restarts from now.
    if (SkipsLatePictures(in) && in.drops_in_row < 3)
        return {PaceAction::DropNow, 0};
    last_due_us_ = now;
    return {PaceAction::RenderNow, 0};
}

bool RenderPacer::SkipsLatePictures(const PaceInput& in)
{
    return in.kind != 2 && in.mode >= 16 && in.mode <= 20;
}

}  // namespace jtplay
