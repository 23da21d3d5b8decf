// Stream input: size checks, 'P' continuity, overflow halving with the key frame put back before
// a 'V' frame, control frames, stale frames and the start-code rewrite.
#include "player_media.h"

#include "JTPlay.h"
#include "stream/NetFilePlay.h"
#include "stream/NetStreamPlay.h"
#include "stream/StartCodeNormaliser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace input_test {

namespace {

using playtest::make_frame;

// A time of 0 means the default, one second plus 40 ms per frame number, so number 3 gets 1120000.
// A frame whose time really is 0 has to be built with make_frame directly, as the control frame
// tests do.
playtest::Frame video(uint8_t type, uint32_t no, uint64_t time = 0)
{
    return make_frame(type, 2, no, time ? time : 1000000ull + no * 40000ull, {0, 0, 0, 1, 0x41, 0x9a, 0x00, 0x10}, 64,
                      48);
}

// Passes the true total of head and payload, so the size checks never interfere in tests about
// other rules.
int input(CNetStreamPlay& p, playtest::Frame& f)
{
    return p.InputNetFrame(f.head(), int(f.bytes.size()));
}

// End markers are listed as 0, which keeps them visible in an expected list, as the tests number
// their queued frames from 1.
std::vector<uint32_t> numbers(CNetStreamPlay& p)
{
    std::vector<uint32_t> out;
    for (auto& q : p.InputSnapshot())
        out.push_back(q.end_marker ? 0 : q.number);
    return out;
}

TEST(StreamInput, BufferLimitRaisedOnlyAboveDefault)
{
    CNetStreamPlay live;
    // 260 consecutive frames: with the limit at 250 the 251st input drops half.
    live.SetNetPlayBufNum(100);
    // One key frame, then 'P' frames without a gap in their numbers: none is refused for
    // continuity, so the count can only fall through overflow.
    for (uint32_t n = 1; n <= 251; ++n) {
        auto f = video(n == 1 ? 'I' : 'P', n);
        input(live, f);
    }
    EXPECT_LT(live.GetNetPlayBufNum(), 251);
    CNetStreamPlay raised;
    raised.SetNetPlayBufNum(300);
    for (uint32_t n = 1; n <= 300; ++n) {
        auto f = video(n == 1 ? 'I' : 'P', n);
        input(raised, f);
    }
    // All 300 are still held, which a limit of 250 would have prevented.
    EXPECT_EQ(raised.GetNetPlayBufNum(), 300);
    CNetFilePlay file;
    file.SetNetPlayBufNum(5000);
    for (uint32_t n = 1; n <= 5001; ++n) {
        auto f = video(n == 1 ? 'I' : 'P', n);
        input(file, f);
    }
    EXPECT_LT(file.GetNetPlayBufNum(), 5001);
}

// One overflow run: the type given to frame 140, then the length of the list afterwards and the
// number and lowest flag bit of its first entry.
struct OverflowCase {
    uint8_t at140;
    size_t expect_count;
    uint32_t expect_front;
    uint8_t expect_front_flags;
};

class Overflow : public ::testing::TestWithParam<OverflowCase> {};

// The list holds 1 to 250 when 251 arrives. Half of it, 1 to 125, goes, and dropping continues
// through 139 because no frame there can start decoding. With an 'I' at 140 that leaves 140 to
// 251, which is 112 frames. A 'V' at 140 still needs an earlier key, so 'I' 100 is put back in
// front and the count becomes 113.
TEST_P(Overflow, DropsOldestHalfThenUpToNextKey)
{
    const OverflowCase k = GetParam();
    CNetStreamPlay p;
    for (uint32_t n = 1; n <= 250; ++n) {
        const uint8_t t = (n == 1 || n == 100) ? 'I' : n == 140 ? k.at140 : 'P';
        auto f = video(t, n);
        input(p, f);
    }
    ASSERT_EQ(p.GetNetPlayBufNum(), 250);
    auto f = video('P', 251);
    EXPECT_EQ(input(p, f), 0);  // after the drop fewer than 201 frames are held
    const auto q = p.InputSnapshot();
    ASSERT_EQ(q.size(), k.expect_count);
    EXPECT_EQ(q.front().number, k.expect_front);
    EXPECT_EQ(q.front().flags & 1, k.expect_front_flags);
    EXPECT_EQ(q.back().number, 251u);
    if (k.at140 == 'V') {
        EXPECT_EQ(q[1].number, 140u);
        EXPECT_EQ(q[1].type, 'V');
    }
    // The cached byte count covers the 40-byte head of each entry as well as its payload. It must
    // follow every drop, and the key frame put back counts again.
    size_t bytes = 0;
    for (auto& e : q)
        bytes += e.size + 40;
    EXPECT_EQ(p.CachedBytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Fronts, Overflow,
                         ::testing::Values(OverflowCase{'I', 112, 140, 0},  // key frame at the new front
                                           OverflowCase{'V', 113, 100, 1}));  // last dropped 'I' put back, decode only

// Frame 5 is refused because 4 is absent, and 6 is refused too although it follows 5, since the
// chain is broken until key 7. The second 8 does not continue from 8 and is dropped as well. Each
// refusal still answers 0, so callers do not see it as an error.
TEST(StreamInput, PFramesAfterAGapWaitForTheNextKey)
{
    CNetStreamPlay p;
    struct Step {
        uint8_t type;
        uint32_t no;
    } steps[] = {{'I', 1}, {'P', 2}, {'P', 3}, {'P', 5}, {'P', 6}, {'I', 7}, {'P', 8}, {'P', 8}};
    for (auto s : steps) {
        auto f = video(s.type, s.no);
        EXPECT_EQ(input(p, f), 0);
    }
    EXPECT_EQ(numbers(p), (std::vector<uint32_t>{1, 2, 3, 7, 8}));
}

// Audio frames keep the 'P' continuity rule out of the way. The buffer holds the whole frame in
// every case and only the announced size is false: with 100 payload bytes and -60, the caller
// claims 80 of 140 bytes. Too little data answers -1, while an oversized frame is dropped with 0.
TEST(StreamInput, SizeChecks)
{
    CNetStreamPlay p;
    struct Case {
        uint32_t frame_size;
        int given_extra;  // bytes given beyond head + FrameSize
        int result;
        bool queued;
    } cases[] = {
        {100, 0, 0, true},
        {100, -60, -1, false},           // the head announces more than the caller gave
        {16777216, 0, 0, false},         // above 0xFFFFFF: dropped
        {16777215, 0, 0, true},
        {0, -10, -1, false},             // shorter than the head itself
    };
    uint32_t no = 0;
    for (const Case& c : cases) {
        std::vector<uint8_t> payload(c.frame_size, 0x5a);
        auto f = make_frame('A', 1, ++no, 1000, payload);
        // The list carries over from case to case, so each one is judged by its growth.
        const size_t before = p.InputSnapshot().size();
        EXPECT_EQ(p.InputNetFrame(f.head(), int(f.bytes.size()) + c.given_extra), c.result) << c.frame_size;
        EXPECT_EQ(p.InputSnapshot().size(), before + (c.queued ? 1 : 0)) << c.frame_size;
    }
}

TEST(StreamInput, ControlFramesAreNotQueued)
{
    CNetStreamPlay p;
    auto key = video('I', 1, 5000000);
    input(p, key);  // no view: the played time follows the input
    EXPECT_EQ(p.GetCurPlayedTime(), 5000000u);
    // Size 0 makes any frame a control frame, even with a payload length.
    for (uint32_t code : {1u, 2u, 3u, 7u}) {
        // The control code travels in the frame number field.
        auto c = video('I', code);
        EXPECT_EQ(p.InputNetFrame(c.head(), 0), 0);
    }
    EXPECT_EQ(p.InputSnapshot().size(), 1u);
    // Code 0 with a time on screen: older frames are dropped until a newer one passes.
    auto zero = make_frame('I', 2, 0, 0, {});
    EXPECT_EQ(p.InputNetFrame(zero.head(), 40), 0);
    // The key set the played time to 5 s. Frame 2 at 4 s is older and dropped, frame 3 at 6 s
    // passes and ends the filter, and so frame 4 is queued although its 3 s is older still.
    auto old = video('I', 2, 4000000);
    auto newer = video('I', 3, 6000000);
    auto older_again = video('I', 4, 3000000);
    input(p, old);
    input(p, newer);
    input(p, older_again);
    EXPECT_EQ(numbers(p), (std::vector<uint32_t>{1, 3, 4}));
}

// Atomic because the test thread polls it while the player may be reporting.
std::atomic<int> g_msg1{0};
void on_message(unsigned int code, void*)
{
    if (code == 1)
        ++g_msg1;
}

TEST(StreamInput, NetFileRoomReportAfterControlThree)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    g_msg1 = 0;
    CNetFilePlay p;
    p.SetCallbackMessageEx(&on_message, nullptr);
    int dummy_view = 0;
    p.SetPlayWnd(&dummy_view);
    auto c3 = make_frame('I', 2, 3, 0, {});
    EXPECT_EQ(p.InputNetFrame(c3.head(), 0), 0);
    for (uint32_t n = 1; n <= 150; ++n) {
        auto f = video('P', n);  // never decodable: taken and dropped by the decode task
        input(p, f);
    }
    p.StartPlay();
    // Waits up to 10 seconds of real time for the report, then requires exactly one.
    for (int i = 0; i < 2000 && g_msg1.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_msg1.load(), 1);
    p.StopPlay();
}

// The player is never started, so nothing drains the list and each input meets all the earlier
// frames.
TEST(StreamInput, LongListAsksTheCallerToSlowDown)
{
    CNetFilePlay p;
    int last = 0;
    for (uint32_t n = 1; n <= 202; ++n) {
        auto f = video(n == 1 ? 'I' : 'P', n);
        last = input(p, f);
        if (n <= 201) {
            EXPECT_EQ(last, 0) << n;
        }
    }
    EXPECT_EQ(last, -1);  // the 202nd frame finds 201 waiting
}

// In the first case two of the three codes have three bytes, so 16 bytes grow to 18. When nothing
// needs rewriting and no copy is forced, the function returns the caller's own frame, which is why
// the result pointer is compared with the input.
TEST(StartCodes, ThreeByteCodesBecomeFourByteCodes)
{
    struct Case {
        uint8_t type, codec;
        std::vector<uint8_t> in, out;
        bool rewritten;
    } cases[] = {
        {'I', 2, {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC},
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}, true},
        {'P', 8, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {'I', 4, {0xFF, 0xD8, 0, 0, 1, 0xFF}, {0xFF, 0xD8, 0, 0, 1, 0xFF}, false},  // MJPEG: untouched
        {'A', 2, {0, 0, 1, 9}, {0, 0, 1, 9}, false},
    };
    for (auto& k : cases) {
        auto f = make_frame(k.type, k.codec, 1, 1, k.in);
        std::vector<uint8_t> dst(jtplay::normalised_copy_size(f.head()));
        __JT_FRAME_S__* r = jtplay::normalise_start_codes(f.head(), dst.data(), dst.size(), false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r != f.head(), k.rewritten);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r) + 40;
        EXPECT_EQ(std::vector<uint8_t>(p, p + r->FrameSize), k.out);
        // Forced copies always land in dst.
        EXPECT_EQ(jtplay::normalise_start_codes(f.head(), dst.data(), dst.size(), true),
                  reinterpret_cast<__JT_FRAME_S__*>(dst.data()));
    }
}

TEST(StartCodes, RewriteNeverWritesPastItsBuffer)
{
    std::vector<uint8_t> in;
    // The last byte of each unit has its high bit set, so it can neither form nor extend a start
    // code: exactly 200 codes in 1000 bytes.
    for (int i = 0; i < 200; ++i)
        in.insert(in.end(), {0, 0, 1, 0x41, uint8_t(i | 0x80)});
    auto f = make_frame('P', 2, 1, 1, in);
    // Far more than 64 three-byte codes: the input copy is sized for all of them.
    const size_t need = jtplay::normalised_copy_size(f.head());
    EXPECT_EQ(need, 40 + in.size() + 200 + 64);
    // The rewritten frame needs 1240 bytes and the function is told it has 1104, so it must
    // refuse. The last of the 8 extra bytes shows whether it wrote beyond the stated size.
    std::vector<uint8_t> small(40 + in.size() + 64 + 8, 0xEE);
    EXPECT_EQ(jtplay::normalise_start_codes(f.head(), small.data(), small.size() - 8, true), nullptr);
    EXPECT_EQ(small.back(), 0xEE);
    CNetStreamPlay p;
    auto key = make_frame('I', 2, 1, 1, in);
    EXPECT_EQ(p.InputNetFrame(key.head(), int(key.bytes.size())), 0);
    EXPECT_EQ(p.InputSnapshot().at(0).size, in.size() + 200);
}

}  // namespace
}  // namespace input_test
