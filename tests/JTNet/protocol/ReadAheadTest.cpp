// The blocking socket's receiving thread and its gathered sends, over a loopback TCP pair: bytes
// keep their order across chunk edges, the end of the stream and time-outs fail as a plain
// receive would, and a close never waits for a silent peer.
#include "bounded_wait.h"
#include <SyncSocket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

using namespace wznet;

namespace read_ahead_test {

namespace {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    return v;
}

// A connected loopback pair: `ours` is adopted by a SyncSocket, `peer` stays a bare descriptor.
struct Pair {
    SyncSocket ours{"test"};
    int peer = -1;

    Pair()
    {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, ::listen(l, 1));
        EXPECT_EQ(0, ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
        peer = ::accept(l, nullptr, nullptr);
        ::close(l);
        ours.Adopt(c, true, "peer");
    }
    ~Pair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    void recv_timeout(int ms)
    {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ASSERT_EQ(0, ::setsockopt(ours.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
    }
    bool write_all(const std::vector<uint8_t>& v) const
    {
        for (size_t at = 0; at < v.size();) {
            const ssize_t r = ::send(peer, v.data() + at, v.size() - at, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            at += size_t(r);
        }
        return true;
    }
};

TEST(ReadAhead, ReadsOfEverySizeComeInOrderAcrossChunkEdges)
{
    Pair p;
    p.recv_timeout(5000);
    ASSERT_TRUE(p.ours.StartReadAhead(4096, 3));
    EXPECT_FALSE(p.ours.StartReadAhead(4096, 3));  // one reader per socket
    const auto sent = pattern(3 * 1024 * 1024 + 777);
    testwait::bounded_thread writer([&] { EXPECT_TRUE(p.write_all(sent)); });
    // Head-sized, pack-sized, chunk-crossing and larger-than-the-ring reads, in turn.
    const size_t sizes[] = {16, 8192, 1, 4095, 4097, 20000, 3, 65536};
    std::vector<uint8_t> got(sent.size());
    size_t at = 0;
    for (size_t i = 0; at < got.size(); ++i) {
        const size_t n = std::min(sizes[i % 8], got.size() - at);
        ASSERT_TRUE(p.ours.Recv(got.data() + at, n)) << "at " << at;
        at += n;
    }
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(ReadAhead, EndOfStreamFailsOnlyAfterEverythingBeforeItWasRead)
{
    Pair p;
    p.recv_timeout(5000);
    ASSERT_TRUE(p.ours.StartReadAhead(4096, 4));
    const auto sent = pattern(10000);
    ASSERT_TRUE(p.write_all(sent));
    ::close(p.peer);
    p.peer = -1;
    std::vector<uint8_t> got(sent.size());
    ASSERT_TRUE(p.ours.Recv(got.data(), got.size()));
    EXPECT_EQ(got, sent);
    uint8_t b[8];
    errno = EINVAL;
    EXPECT_FALSE(p.ours.Recv(b, sizeof b));
    EXPECT_EQ(errno, 0);  // the peer closed: as a plain receive reports it
}

TEST(ReadAhead, ASilentPeerTimesOutAndACloseDoesNotWaitForIt)
{
    Pair p;
    p.recv_timeout(200);
    ASSERT_TRUE(p.ours.StartReadAhead(4096, 2));
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t b[16];
    EXPECT_FALSE(p.ours.Recv(b, sizeof b));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

    // Without a time-out the reader blocks until the socket is closed under it.
    Pair q;
    ASSERT_TRUE(q.ours.StartReadAhead(4096, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in its receive
    const auto t1 = std::chrono::steady_clock::now();
    q.ours.Close(__LINE__);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
    EXPECT_FALSE(q.ours.Recv(b, sizeof b));
}

TEST(ReadAhead, AFullRingStopsReceivingUntilTheOwnerReads)
{
    // The reader takes at most its ring: the rest stays in the kernel, so the peer's writes
    // block instead of the process buffering without bound.
    Pair p;
    p.recv_timeout(5000);
    int small = 4096;
    ASSERT_EQ(0, ::setsockopt(p.ours.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    ASSERT_EQ(0, ::setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_TRUE(p.ours.StartReadAhead(4096, 2));
    const auto sent = pattern(4 * 1024 * 1024);
    size_t written = 0;
    testwait::bounded_thread writer([&] {
        for (; written < sent.size();) {
            const ssize_t r = ::send(p.peer, sent.data() + written, std::min<size_t>(4096, sent.size() - written),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                written += size_t(r);
                continue;
            }
            if (errno != EAGAIN)
                return;
            break;
        }
    });
    writer.join();
    EXPECT_LT(written, sent.size() / 2);
    std::vector<uint8_t> got(written);
    ASSERT_TRUE(p.ours.Recv(got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST(SendPieces, GatheredPiecesArriveAsOneStreamThroughPartialWrites)
{
    // A small send buffer and a slow reader force partial writes in the middle of pieces; more
    // pieces than one call can take exercise the batching. Empty pieces are skipped.
    Pair p;
    int small = 4096;
    ASSERT_EQ(0, ::setsockopt(p.ours.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const auto data = pattern(600000);
    std::vector<iovec> pieces;
    std::vector<uint8_t> expect;
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
        const size_t n = std::min<size_t>(i % 5 == 4 ? 0 : (i * 37) % 700 + 1, data.size() - at);
        pieces.push_back(iovec{const_cast<uint8_t*>(data.data() + at), n});
        expect.insert(expect.end(), data.begin() + long(at), data.begin() + long(at + n));
        at += n;
    }
    ASSERT_GT(pieces.size(), size_t(IOV_MAX));
    std::vector<uint8_t> got;
    testwait::bounded_thread reader([&] {
        uint8_t b[1000];
        while (got.size() < expect.size()) {
            const ssize_t r = ::recv(p.peer, b, sizeof b, 0);
            if (r <= 0)
                return;
            got.insert(got.end(), b, b + r);
            if (got.size() % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_TRUE(p.ours.SendPieces(pieces.data(), pieces.size()));
    reader.join();
    EXPECT_EQ(got, expect);

    ::close(p.peer);
    p.peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    iovec one{const_cast<uint8_t*>(data.data()), data.size()};
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i)  // the reset reaches the sender after a write or two
        failed = !p.ours.SendPieces(&one, 1);
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace read_ahead_test
