// The resume skip of a download: whatever the order and stamps of the audio frames, a transfer
// cut after any frame and sent again from the last key frame taken (or from earlier) ends with
// every frame taken exactly once.
#include "download_resume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Frame {
    char type;
    uint32_t no;
    uint64_t time;
};

// `gops` groups of `gop` video frames 40 ms apart; each video frame has `audio` audio frames
// stamped `audio_after_us` past it, sent after it (or before it when `audio_first`).
std::vector<Frame> stream(int gops, int gop, int audio, uint64_t audio_after_us, bool audio_first)
{
    std::vector<Frame> out;
    uint32_t audio_no = 0;
    for (int i = 0; i < gops * gop; ++i) {
        const uint64_t t = 1765000000000000ull + uint64_t(i) * 40000;
        std::vector<Frame> a;
        for (int k = 0; k < audio; ++k)
            a.push_back({'A', ++audio_no, t + audio_after_us});
        const Frame v{i % gop == 0 ? 'I' : 'P', uint32_t(i + 1), t};
        if (audio_first)
            out.insert(out.end(), a.begin(), a.end());
        out.push_back(v);
        if (!audio_first)
            out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}

std::string name(const Frame& f) { return std::string(1, f.type) + std::to_string(f.no); }

struct Shape {
    const char* name;
    int audio;
    uint64_t audio_after_us;
    bool audio_first;
};

class ResumeSkip : public ::testing::TestWithParam<Shape> {};

TEST_P(ResumeSkip, EveryFrameIsTakenOnceWhereverTheTransferWasCut)
{
    const Shape s = GetParam();
    const auto all = stream(3, 5, s.audio, s.audio_after_us, s.audio_first);
    for (size_t cut = 1; cut < all.size(); ++cut) {
        // The device starts again at the last key frame taken (the private road), or at the
        // start of the recording (a device that goes back further).
        for (bool from_key : {true, false}) {
            wznet::DownloadProgress p;
            bool writing = true;
            std::vector<std::string> got;
            for (size_t i = 0; i < cut; ++i)
                if (p.take(all[i].type, all[i].no, all[i].time, writing))
                    got.push_back(name(all[i]));
            size_t from = 0;
            if (from_key)
                for (size_t i = 0; i < all.size(); ++i)
                    if (all[i].type == 'I' && all[i].time == p.last_key_time)
                        from = i;
            wznet::DownloadProgress resumed = p;  // as a pause copies it
            writing = resumed.empty();
            resumed.rewind();
            for (size_t i = from; i < all.size(); ++i)
                if (resumed.take(all[i].type, all[i].no, all[i].time, writing))
                    got.push_back(name(all[i]));
            std::vector<std::string> want;
            for (const auto& f : all)
                want.push_back(name(f));
            ASSERT_EQ(got, want) << "cut after " << cut << (from_key ? ", from the key frame" : ", from the start");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ResumeSkip,
                         ::testing::Values(Shape{"audio_on_the_video_stamp", 1, 0, false},
                                           Shape{"audio_apart", 1, 20000, false},
                                           Shape{"two_audio_on_one_stamp", 2, 0, false},
                                           Shape{"audio_before_its_video", 1, 0, true},
                                           Shape{"video_only", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
