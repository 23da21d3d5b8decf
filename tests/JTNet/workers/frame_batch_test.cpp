// Frame batches that the simulated device seals off its I/O thread, as the SDK's blocking socket
// receives them: order, contents, envelope numbers, and what was sent while they were sealed.
#include "worker_bed.h"

#include "WZSyncSocketWrapper.h"
#include "msg_seq.h"
#include "protocols/PictureDevice.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>

using namespace wznet;
using devsim::MediaLink;
using workers_test::DeviceHost;

namespace {

constexpr uint16_t kMainBatch = 5101;  // asks the device for the exchange under test
constexpr uint16_t kMainNote = 5102;   // a message the device sends between frames

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

struct Creds : SyncLoginSource {
    std::string login_user() const override { return "admin"; }
    std::string login_password() const override { return "123456"; }
    int remembered_protection_mode() const override { return kModeGcm; }
};

MsgHeadWrap request(uint16_t main)
{
    MsgHeadWrap h;
    h.main = main;
    h.sub = 1;
    h.seq = next_msg_seq();
    return h;
}

// A socket logged in to the device in the GCM envelope mode.
std::unique_ptr<WZSyncSocketWrapper> logged_in(uint16_t port, Creds& creds)
{
    auto s = std::make_unique<WZSyncSocketWrapper>(&creds, "batch");
    if (!s->Socket("127.0.0.1", port, "device", true) || !s->ConnectWithTimeout(2000))
        return nullptr;
    timeval tv{10, 0};  // a missing envelope fails the test instead of blocking it
    if (setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return nullptr;
    auto ans = std::make_unique<MsgBuf>();
    if (!s->SendAndRecvMsg(request(32), nullptr, *ans, true) || s->mode() != kModeGcm)
        return nullptr;
    return s;
}

Frame make_frame(uint32_t no, size_t payload)
{
    std::vector<uint8_t> p(payload);
    uint32_t x = no * 2654435761u + 1;
    for (auto& b : p) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return std::make_shared<const std::vector<uint8_t>>(
        devsim::PictureDevice::frame_of(no % 10 == 0 ? 'I' : 'P', 2, no, uint64_t(no) * 40000, p));
}

// Sizes from a few bytes to a few hundred kilobytes, a few envelopes in clear and one end mark.
std::vector<MediaLink::BatchFrame> make_batch(uint32_t first, size_t n)
{
    std::vector<MediaLink::BatchFrame> out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t no = first + i;
        const bool mark = i + 1 == n;
        out.push_back({make_frame(no, mark ? 0 : (no * 7919u) % 300000 + 1), i % 5 != 3 && !mark,
                       uint16_t(mark ? 3 : 0)});
    }
    return out;
}

// One envelope as it is expected on the wire: a frame, or a note with this text.
struct Expected {
    MediaLink::BatchFrame frame;
    std::string note;
    static Expected of(const MediaLink::BatchFrame& f) { return {f, ""}; }
    static Expected text(const std::string& t) { return {MediaLink::BatchFrame{nullptr, false, 0}, t}; }
};

std::vector<uint8_t> note_body(const std::string& text) { return {text.begin(), text.end()}; }

// Takes the next envelope off `s` and checks it against `e`. `frame_seq` is the inner sequence
// number of the last frame, which each frame must exceed.
void check_next(WZSyncSocketWrapper& s, const Expected& e, uint32_t& envelope, uint32_t& frame_seq,
                size_t index)
{
    SCOPED_TRACE("envelope " + std::to_string(index));
    uint8_t hb[kMsgHeadSize];
    ASSERT_TRUE(s.Recv(hb, sizeof hb));
    const MsgHeadWrap h = MsgHeadWrap::decode(hb);
    ASSERT_EQ(h.main, kMainEnvelope);
    ASSERT_LE(h.size, kFrameV1MaxSize);
    if (index > 0) {
        EXPECT_EQ(h.seq, envelope + 1) << "envelope numbers follow the sending order";
    }
    envelope = h.seq;
    FrameBuf fb;
    fb.capacity = h.size;
    fb.data.reset(new uint8_t[h.size]);
    ASSERT_TRUE(s.Recv(fb.data.get(), h.size));
    if (!e.frame.frame) {
        std::vector<uint8_t> whole(hb, hb + sizeof hb);
        whole.insert(whole.end(), fb.data.get(), fb.data.get() + h.size);
        MemReader rd(whole.data(), whole.size());
        auto m = std::make_unique<MsgBuf>();
        ASSERT_TRUE(s.codec().recv_msg(rd, *m, nullptr));
        EXPECT_EQ(m->head.main, kMainNote);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->body()), m->head.size), e.note);
        return;
    }
    uint16_t inner = 0xFFFF;
    uint32_t enc_len = 0;
    ASSERT_TRUE(open_frame_v1(hb, fb, &s.codec().keys(), &inner, &enc_len));
    const auto& want = *e.frame.frame;
    EXPECT_EQ(inner, e.frame.inner_main);
    EXPECT_EQ(enc_len != 0, e.frame.encrypt && e.frame.inner_main == 0);
    ASSERT_EQ(fb.frame_len, want.size());
    EXPECT_EQ(0, std::memcmp(fb.frame(), want.data(), want.size())) << "frame " << jt_frame_no(want.data());
    const uint32_t seq = MsgHeadWrap::decode(fb.frame() - kMsgHeadSize).seq;
    EXPECT_GT(seq, frame_seq);
    frame_seq = seq;
}

// Set when the object goes: tells that a completion was run or dropped.
struct GoneSignal {
    std::promise<void> gone;
    ~GoneSignal() { gone.set_value(); }
};

}  // namespace

TEST(FrameBatch, SealedBatchesKeepTheOrderOfEverySendOnTheLink)
{
    // Before the device host: its thread may still run the handler's work when the test ends.
    const auto first = make_batch(1, 24), second = make_batch(100, 5);
    const Frame direct = make_frame(50, 70000);
    std::atomic<bool> refused{false};
    std::atomic<int> landed{0};
    DeviceHost host;
    auto dev = host.add();
    ASSERT_TRUE(dev);
    dev->set_handler(kMainBatch, [&](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h,
                                     const uint8_t*, size_t) {
        MsgHeadWrap note = h;
        note.main = kMainNote;
        std::weak_ptr<MediaLink> weak = link;
        auto on_landed = [&landed, weak, note](const std::string& text) {
            return [&landed, weak, note, text] {
                ++landed;
                if (auto l = weak.lock())
                    (void)l->send_msg(note, 0, note_body(text));
            };
        };
        // A frame shorter than its head says refuses the whole batch and takes no number.
        auto bad = std::make_shared<std::vector<uint8_t>>(*direct);
        bad->resize(bad->size() - 1);
        refused = !link->send_frames_v1({{bad, true, 0}, first[0]}, [] {});
        return link->send_frames_v1(first, on_landed("first landed")) &&
               link->send_msg(note, 0, note_body("while sealing")) && link->send_frame_v1(*direct, true) &&
               link->send_frames_v1(second, on_landed("second landed")) &&
               link->send_msg(note, 0, note_body("after both"));
    });

    Creds creds;
    auto s = logged_in(dev->port(), creds);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SendMsg(request(kMainBatch), nullptr));

    std::vector<Expected> want;
    for (const auto& f : first)
        want.push_back(Expected::of(f));
    want.push_back(Expected::text("while sealing"));
    want.push_back(Expected::of({direct, true, 0}));
    for (const auto& f : second)
        want.push_back(Expected::of(f));
    for (const char* text : {"after both", "first landed", "second landed"})
        want.push_back(Expected::text(text));
    uint32_t envelope = 0, frame_seq = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        check_next(*s, want[i], envelope, frame_seq, i);
        if (HasFatalFailure())
            return;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(landed, 2);
}

TEST(FrameBatch, ALinkClosedWhileSealingWritesNoneOfTheBatch)
{
    std::atomic<bool> close_first{true}, ran{false};
    auto signal = std::make_shared<GoneSignal>();
    auto gone = signal->gone.get_future();
    const auto batch = make_batch(1, 12);
    DeviceHost host;
    auto dev = host.add();
    ASSERT_TRUE(dev);
    // The closed link stays alive, as a handler's pending work may keep it.
    std::shared_ptr<MediaLink> kept;
    dev->set_handler(kMainBatch, [&](const std::shared_ptr<MediaLink>& link, const MsgHeadWrap& h,
                                     const uint8_t*, size_t) {
        if (!close_first.exchange(false))
            return link->send_frames_v1(batch, [link, h] { (void)link->send_msg(h, 0, {}); });
        kept = link;
        // Frames of its own, released at once: the batch keeps them while it is sealed.
        std::vector<MediaLink::BatchFrame> own = make_batch(200, 12);
        const bool sent = link->send_frames_v1(std::move(own), [&ran, held = std::move(signal)] { ran = true; });
        link->close();
        return sent;
    });

    Creds creds;
    auto closed = logged_in(dev->port(), creds);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(closed->SendMsg(request(kMainBatch), nullptr));
    uint8_t byte;
    EXPECT_FALSE(closed->Recv(&byte, 1)) << "nothing of the batch reaches the wire";
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ran);

    // The device goes on sealing for its other links.
    auto s = logged_in(dev->port(), creds);
    ASSERT_TRUE(s);
    const MsgHeadWrap req = request(kMainBatch);
    ASSERT_TRUE(s->SendMsg(req, nullptr));
    uint32_t envelope = 0, frame_seq = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        check_next(*s, Expected::of(batch[i]), envelope, frame_seq, i);
        if (HasFatalFailure())
            return;
    }
    auto ans = std::make_unique<MsgBuf>();
    ASSERT_TRUE(s->RecvMsg(*ans));
    EXPECT_EQ(ans->head.main, kMainBatch);
    EXPECT_EQ(ans->head.seq, req.seq);
}
