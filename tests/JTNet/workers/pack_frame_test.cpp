// Pack reassembly shared by the live preview and the workers: frames come out whole and byte for
// byte, and a loss, a reset, a misfit or a hole holds frames back until the next key frame.
#include "pack_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using wznet::PackBuf;
using wznet::PackFrameBuf;

// Feeds hand-made packs to AddPackToFrame and compares the frames that come out with those a scene
// expects. make_frame builds a frame, packs_of cuts it into packs, and a scene damages, reorders
// or drops some of them before the Feeder adds them one by one. The reassembly state lives in the
// Feeder's PackFrameBuf and carries over from pack to pack, so the order of the adds is part of
// the scene. The parameterized test runs each scene on a fresh Feeder.
Bytes make_frame(char type, uint32_t no, size_t payload)
{
    Bytes f(wznet::kFrameHeadSize + payload);
    std::copy_n("WZFm", 4, f.begin());
    f[4] = static_cast<uint8_t>(type);
    wznet::store_le32(f.data() + 8, no);
    // The length in the head counts the payload alone, without the head's own bytes.
    wznet::store_le32(f.data() + 12, static_cast<uint32_t>(payload));
    // The fill depends on the frame number, so frames numbered 1 and 2 differ in every payload
    // byte and cannot pass for each other.
    for (size_t i = wznet::kFrameHeadSize; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 7 + no);
    return f;
}

std::vector<PackBuf> packs_of(const Bytes& frame, uint8_t flags)
{
    const size_t unit = (flags & 3) ? wznet::kPackMaxPayload : 1400;
    // Rounds up: a frame of 3000 bytes in units of 1400 gives (3000 + 1399) / 1400 = 3 packs, of
    // 1400, 1400 and 200 bytes.
    const size_t n = (frame.size() + unit - 1) / unit;
    std::vector<PackBuf> out(n);
    for (size_t k = 0; k < n; ++k) {
        PackBuf& p = out[k];
        p.head.flags = flags;
        p.head.pack_num = static_cast<uint16_t>(n);
        p.head.pack_no = static_cast<uint16_t>(k);
        p.head.frame_no = wznet::jt_frame_no(frame.data());
        const size_t len = std::min(unit, frame.size() - k * unit);
        p.head.pack_size = static_cast<uint16_t>(len);
        // The payload goes behind the room for the pack head; the head's values are set in p.head
        // alone.
        std::copy_n(frame.begin() + static_cast<long>(k * unit), len, p.data + wznet::kPackHeadSize);
    }
    return out;
}

// Feeds packs; the frames handed on, in order.
struct Feeder {
    PackFrameBuf f;
    std::vector<Bytes> out;
    void add(const PackBuf& p)
    {
        // True means this pack completed a frame. It is copied out at once because the same buffer
        // takes the next frame.
        if (AddPackToFrame(f, p, true))
            out.emplace_back(f.frame(), f.frame() + f.frame_len());
    }
    void add_all(const std::vector<PackBuf>& ps)
    {
        for (const auto& p : ps)
            add(p);
    }
};

struct Case {
    const char* name;
    // Feeds the scene; returns the frames that must come out.
    std::function<std::vector<Bytes>(Feeder&)> scene;
};

const uint8_t kBig = 1, kSmall = 0;  // 8192-byte and 1400-byte packs

// The scenes that lose a frame go on to a whole key frame, which shows that the buffer recovers as
// well as that it holds back.
std::vector<Case> cases()
{
    return {
        {"InOrderFramesOfBothPackUnits",
         [](Feeder& fd) {
             const Bytes a = make_frame('I', 1, 20000), b = make_frame('P', 2, 3000), c = make_frame('A', 3, 100);
             fd.add_all(packs_of(a, kBig));
             fd.add_all(packs_of(b, kSmall));
             fd.add_all(packs_of(c, kBig));
             return std::vector<Bytes>{a, b, c};
         }},
        {"PacksOutOfOrderAndSentTwice",
         [](Feeder& fd) {
             const Bytes a = make_frame('I', 7, 30000);
             auto ps = packs_of(a, kBig);
             std::reverse(ps.begin(), ps.end());
             // After the reversal ps[1] is the last pack but one. It comes first and then again
             // within the full run, and the frame must still come out once.
             fd.add(ps[1]);
             fd.add_all(ps);
             return std::vector<Bytes>{a};
         }},
        {"LostPackOfAKeyFrameHoldsBackUntilTheNextKeyFrame",
         [](Feeder& fd) {
             const Bytes i1 = make_frame('I', 1, 20000), p2 = make_frame('P', 2, 500), i3 = make_frame('V', 3, 9000),
                         p4 = make_frame('P', 4, 500);
             auto ps = packs_of(i1, kBig);
             // The second pack is gone. p2 arrives whole but follows a lost key frame, so it is
             // held back too; the 'V' frame counts as a key frame and opens the way for p4.
             ps.erase(ps.begin() + 1);
             fd.add_all(ps);
             fd.add_all(packs_of(p2, kBig));
             fd.add_all(packs_of(i3, kBig));
             fd.add_all(packs_of(p4, kBig));
             return std::vector<Bytes>{i3, p4};
         }},
        {"NonFramePackResetsUntilAKeyFrame",
         [](Feeder& fd) {
             const Bytes p1 = make_frame('P', 1, 100), i2 = make_frame('I', 2, 100);
             PackBuf mark;
             mark.head.pack_type = 3;
             fd.add(mark);
             fd.add_all(packs_of(p1, kBig));
             fd.add_all(packs_of(i2, kBig));
             return std::vector<Bytes>{i2};
         }},
        {"PackTooLongForItsUnitDropsTheFrame",
         [](Feeder& fd) {
             const Bytes i1 = make_frame('I', 1, 3000), i2 = make_frame('I', 2, 100);
             auto ps = packs_of(i1, kSmall);
             // One byte over the 1400 unit; full packs of exactly 1400 are accepted in the first
             // scene.
             ps[0].head.pack_size = 1401;
             fd.add_all(ps);
             fd.add_all(packs_of(i2, kSmall));
             return std::vector<Bytes>{i2};
         }},
        {"ShortPackBeforeTheLastLeavesAHoleAndDropsTheFrame",
         [](Feeder& fd) {
             const Bytes i1 = make_frame('I', 1, 3000), i2 = make_frame('I', 2, 100);
             auto ps = packs_of(i1, kSmall);
             // The pack covers bytes 1400 to 2399 instead of 1400 to 2799, so 400 bytes before the
             // next pack stay unfilled.
             ps[1].head.pack_size = 1000;
             fd.add_all(ps);
             fd.add_all(packs_of(i2, kSmall));
             return std::vector<Bytes>{i2};
         }},
        {"FrameShorterThanItsHeadSaysIsDropped",
         [](Feeder& fd) {
             Bytes i1 = make_frame('I', 1, 3000);
             // Changed before the cut, so the packs agree among themselves and just the length in
             // the frame head, 5000 against 3000, gives the frame away.
             wznet::store_le32(i1.data() + 12, 5000);
             const Bytes i2 = make_frame('I', 2, 10);
             fd.add_all(packs_of(i1, kBig));
             fd.add_all(packs_of(i2, kBig));
             return std::vector<Bytes>{i2};
         }},
        {"PackNumberOutsideItsFrameDropsTheFrame",
         [](Feeder& fd) {
             const Bytes i1 = make_frame('I', 1, 3000), i2 = make_frame('I', 2, 10);
             auto ps = packs_of(i1, kSmall);
             // Numbers run from 0 to pack_num - 1. Besides being out of range, the 9 leaves place
             // 2 unfilled.
             ps[2].head.pack_no = 9;
             fd.add_all(ps);
             fd.add_all(packs_of(i2, kSmall));
             return std::vector<Bytes>{i2};
         }},
        {"ResetWaitsForAKeyFrame",
         [](Feeder& fd) {
             const Bytes p1 = make_frame('P', 1, 10), i2 = make_frame('I', 2, 10);
             fd.f.reset();
             fd.add_all(packs_of(p1, kBig));
             fd.add_all(packs_of(i2, kBig));
             return std::vector<Bytes>{i2};
         }},
    };
}

class PackReassembly : public ::testing::TestWithParam<Case> {};

TEST_P(PackReassembly, HandsOnExactlyTheWholeFramesItMay)
{
    Feeder fd;
    const std::vector<Bytes> want = GetParam().scene(fd);
    // Fatal, because the loop below indexes fd.out by the length of want.
    ASSERT_EQ(fd.out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(fd.out[i] == want[i]) << "frame " << i;
}

// The scene names become parts of test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, PackReassembly, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackReassemblyLimits, APackCountBeyondTheLargestFrameIsRefusedWithoutAllocating)
{
    PackFrameBuf f;
    PackBuf p;
    p.head.flags = 1;
    // 65535 packs of 8192 bytes would need about 512 MiB. The capacity of 0 shows that the refusal
    // comes before the buffer grows.
    p.head.pack_num = 65535;
    p.head.pack_size = 10;
    EXPECT_FALSE(AddPackToFrame(f, p, true));
    EXPECT_EQ(f.capacity, 0u);
}

}  // namespace
