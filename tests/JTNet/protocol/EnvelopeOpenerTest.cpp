// Envelopes opened where they are received: whatever the chunk edges, every envelope still opens
// to the frame that was sealed (by the receiving side or, across an edge, by the owner's open);
// a forged envelope stays refused; a stream that stops parsing passes untouched. The last case
// runs the whole road: a loopback socket whose read-ahead deciphers.
#include "EnvelopeOpener.h"
#include "MsgCodec.h"
#include "SendBuffer.h"
#include "WZSyncSocketWrapper.h"
#include "le_bytes.h"
#include "protocols/PictureDevice.h"
#include "bounded_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace wznet;

namespace {

EnvelopeKeys test_keys()
{
    uint8_t gcm[32], ofb[16], iv[16];
    for (int i = 0; i < 32; ++i)
        gcm[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; ++i)
        ofb[i] = iv[i] = static_cast<uint8_t>(i * 3);
    MsgCodec c;
    c.set_mode(kModeGcm);
    c.set_keys(gcm, ofb, iv);
    return c.keys();
}

struct Stream {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<size_t> starts;  // where each envelope begins in `bytes`
    std::vector<uint8_t> bytes;
};

// Frames of assorted sizes, sealed (an end mark in the middle goes clear, as devices send it).
Stream sealed_stream(const EnvelopeKeys& keys)
{
    Stream s;
    const size_t sizes[] = {40000, 17, 3000, 0, 120000, 1, 65536, 5000};
    SendBuffer out;
    for (size_t i = 0; i < 24; ++i) {
        std::vector<uint8_t> payload(sizes[i % 8]);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<uint8_t>(k * 13 + i);
        s.frames.push_back(devsim::PictureDevice::frame_of(i % 4 ? 'P' : 'I', 0, uint32_t(i), 1000 * i, payload));
        const bool encrypt = i != 11;
        EXPECT_TRUE(seal_frame_v1(out, keys, kModeGcm, uint32_t(100 + i), uint32_t(i), s.frames.back().data(),
                                  s.frames.back().size(), encrypt));
        s.starts.push_back(s.bytes.size());
        s.bytes.insert(s.bytes.end(), out.data(), out.data() + out.size());
    }
    return s;
}

// Opens the envelope at `at` as the owner does; the frame, or empty when it is refused.
std::vector<uint8_t> owner_open(std::vector<uint8_t>& bytes, size_t at, const EnvelopeKeys& keys, bool* was_clear)
{
    const MsgHeadWrap h = MsgHeadWrap::decode(bytes.data() + at);
    FrameBuf fb;
    fb.borrowed = bytes.data() + at + kMsgHeadSize;
    fb.borrowed_len = h.size;
    uint32_t enc_len = 0;
    if (!open_frame_v1(bytes.data() + at, fb, &keys, nullptr, &enc_len))
        return {};
    *was_clear = enc_len == 0;
    return {fb.frame(), fb.frame() + fb.frame_len};
}

TEST(EnvelopeOpener, EveryEnvelopeOpensWhateverTheChunkEdges)
{
    const EnvelopeKeys keys = test_keys();
    const Stream s = sealed_stream(keys);
    // Whole stream, head-sized, odd, frame-sized and read-ahead-sized chunks.
    for (size_t chunk : {s.bytes.size(), size_t(1), size_t(16), size_t(17), size_t(4093), size_t(40000),
                         size_t(262144)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        std::vector<uint8_t> bytes = s.bytes;
        EnvelopeOpener opener(keys);
        for (size_t at = 0; at < bytes.size(); at += chunk)
            opener.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        size_t opened_ahead = 0;
        for (size_t i = 0; i < s.frames.size(); ++i) {
            bool clear = false;
            EXPECT_EQ(owner_open(bytes, s.starts[i], keys, &clear), s.frames[i]) << "frame " << i;
            opened_ahead += clear && i != 11;
        }
        if (chunk == s.bytes.size()) {
            // All in one piece: every other envelope opened ahead (but the clear one among them).
            EXPECT_EQ(opened_ahead, s.frames.size() / 2 - 1);
        } else if (chunk == 262144) {
            EXPECT_GT(opened_ahead, s.frames.size() / 4);
        } else if (chunk <= 17) {
            EXPECT_EQ(opened_ahead, 0u);  // no body lies whole in a chunk
        }
    }
}

TEST(EnvelopeOpener, AForgedEnvelopeStaysRefusedAndTheRestOpen)
{
    const EnvelopeKeys keys = test_keys();
    Stream s = sealed_stream(keys);
    s.bytes[s.starts[2] + kMsgHeadSize + kEnvelopeBlockSize + 100] ^= 1;  // ciphertext of frame 2
    s.bytes[s.starts[5] + 12] ^= 1;                                       // head (authenticated) of frame 5
    EnvelopeOpener opener(keys);
    opener.Feed(s.bytes.data(), s.bytes.size());
    for (size_t i = 0; i < s.frames.size(); ++i) {
        bool clear = false;
        const auto got = owner_open(s.bytes, s.starts[i], keys, &clear);
        if (i == 2 || i == 5)
            EXPECT_TRUE(got.empty()) << "frame " << i;
        else
            EXPECT_EQ(got, s.frames[i]) << "frame " << i;
    }
}

TEST(EnvelopeOpener, AStreamThatStopsParsingPassesUntouched)
{
    const EnvelopeKeys keys = test_keys();
    Stream s = sealed_stream(keys);
    store_le16(s.bytes.data() + s.starts[3] + 4, 7);  // not an envelope head
    const std::vector<uint8_t> before = s.bytes;
    EnvelopeOpener opener(keys);
    opener.Feed(s.bytes.data(), s.bytes.size());
    EXPECT_TRUE(std::equal(s.bytes.begin() + long(s.starts[3]), s.bytes.end(), before.begin() + long(s.starts[3])));
    bool clear = false;
    EXPECT_EQ(owner_open(s.bytes, s.starts[1], keys, &clear), s.frames[1]);
    EXPECT_TRUE(clear);  // opened before the stream was lost
}

TEST(EnvelopeOpener, ASocketsReadAheadDeliversTheFramesOpen)
{
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const EnvelopeKeys keys = test_keys();
    const Stream s = sealed_stream(keys);
    WZSyncSocketWrapper sock;
    sock.Adopt(sv[0], true, "peer");
    uint8_t gcm[32], ofb[16], iv[16];
    for (int i = 0; i < 32; ++i)
        gcm[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; ++i)
        ofb[i] = iv[i] = static_cast<uint8_t>(i * 3);
    sock.codec().set_mode(kModeGcm);
    sock.codec().set_keys(gcm, ofb, iv);
    ASSERT_TRUE(sock.StartEnvelopeReadAhead(65536, 3));
    testwait::bounded_thread writer([&] {
        for (size_t at = 0; at < s.bytes.size();) {
            const ssize_t r = ::send(sv[1], s.bytes.data() + at, std::min<size_t>(7777, s.bytes.size() - at), 0);
            if (r <= 0)
                return;
            at += size_t(r);
        }
    });
    FrameBuf fb;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        ASSERT_TRUE(sock.RecvFrameV1(fb)) << "frame " << i;
        EXPECT_EQ(std::vector<uint8_t>(fb.frame(), fb.frame() + fb.frame_len), s.frames[i]) << "frame " << i;
    }
    writer.join();
    ::close(sv[1]);
}

}  // namespace
