// The RTSP session and client facade against a scripted loopback server: keep-alive, the PLAY
// answer, the end of a session in every phase, reconnecting, server-given URLs and the receive
// buffer's limits.
#include "client_harness.h"
#include "rtsp/process.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using rtsp::client::connect_state;
using rtsptest::ScriptedAnswer;
using rtsptest::ScriptedRequest;
using rtsptest::ScriptedRtspServer;

// Leaves the writer null, so tests that look at pictures do so through a FrameTap.
rtsp::client::connect_param param_for(uint16_t port, rtsptest::Watcher& watcher) {
  return rtsptest::loopback_param(port, watcher);
}

using rtsptest::idr_packet;

// An H.264 unit of body_size bytes in FU-A fragments; the last one ends the picture unless open.
std::string fragmented_unit(uint16_t& seq, uint32_t ts, size_t body_size, bool open = false) {
  std::string out;
  // An interleaved RTSP packet has a 16-bit length, at most 65,535, so 60,000 body bytes leave
  // room for the RTP and FU headers. A unit of 300,000 bytes becomes five packets.
  const size_t chunk = 60000;
  for (size_t done = 0; done < body_size; done += chunk) {
    const size_t n = std::min(chunk, body_size - done);
    // With open set, neither the FU end bit nor the RTP marker is ever raised, so the receiver has
    // to go on collecting.
    const bool end = done + n == body_size && !open;
    std::string fu;
    fu += static_cast<char>(0x7c);  // FU-A, NRI 3
    // Start bit 0x80, end bit 0x40 and NAL type 5 (IDR). Five fragments get 0x85, 0x05, 0x05, 0x05
    // and 0x45; a unit that fits in one fragment gets 0xc5.
    fu += static_cast<char>((done == 0 ? 0x80 : 0) | (end ? 0x40 : 0) | 5);
    // Each fragment is filled with its own letter, a, b, c and so on, so a lost or misplaced
    // fragment shows in the joined payload.
    fu += std::string(n, static_cast<char>('a' + done / chunk % 26));
    // The caller's sequence number advances with each packet, so the next unit can carry on from
    // it.
    out += rtsptest::interleaved_rtp(seq++, ts, end, fu);
  }
  return out;
}

// The division is in whole milliseconds: 1 s gives 333 ms and 100 s gives 33,333 ms. A timeout of
// 0 gives the same 20 s as a timeout of 60 s.
TEST(KeepAlive, IntervalIsAThirdOfTheSessionTimeout) {
  struct Case {
    uint32_t timeout_s;
    std::chrono::milliseconds want;
  };
  // A session that times out within 3 s gets its keep-alive well inside that time.
  for (const Case& c : {Case{0, 20000ms}, Case{1, 333ms}, Case{2, 666ms}, Case{3, 1000ms}, Case{60, 20000ms},
                        Case{100, 33333ms}})
    EXPECT_EQ(rtsp::client::keepalive_interval(c.timeout_s), c.want) << c.timeout_s << " s";
}

TEST(KeepAlive, ShortSessionTimeoutIsKeptAliveByGetParameter) {
  rtsptest::FastTiming fast;
  // The handler must exist before the server can report its port, so it captures this variable by
  // reference. The value is filled in before the client connects, and therefore before the first
  // request reads it.
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port, 1); });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  // Three time-outs' worth of keep-alive.
  const bool kept = server.wait([&] { return server.count("GET_PARAMETER") >= 4; }, 3s);
  // The client is closed before the assertion, so a failed wait does not leave the test with a
  // running session. It also stops new requests before the list is examined.
  client->close();
  watcher.closed();
  ASSERT_TRUE(kept);
  const auto requests = server.requests();
  // This stays at the first request until PLAY is seen, so the first gap checked is the whole
  // handshake up to PLAY. From then on each gap is between neighbouring requests. With an interval
  // of 333 ms, the fourth GET_PARAMETER is due about 1.3 s after the keep-alive starts.
  auto last = requests.front().at;
  bool from_play = false;
  for (const auto& r : requests) {
    if (r.method == "PLAY") from_play = true;
    if (!from_play) continue;
    EXPECT_LT(r.at - last, 1000ms) << "a gap that lets the 1 s session expire, before " << r.method;
    last = r.at;
    if (r.method == "GET_PARAMETER") {
      EXPECT_NE(r.text.find("Session: 4711\r\n"), std::string::npos) << r.text;
    }
  }
  // One playing and nothing else: the session never dropped, and the close by the test is not
  // reported.
  EXPECT_EQ(watcher.states(), std::vector<connect_state>{connect_state::playing});
  EXPECT_EQ(server.connections(), 1);
}

struct PlayCase {
  const char* name;
  const char* status;  // of the PLAY reply
  bool data_ahead;     // a picture arrives before the PLAY reply
  // The exact number of pictures the tap must hold. Zero also makes the test wait for disconnected
  // instead of for frames.
  size_t frames;
  std::vector<connect_state> states;
};

class PlayAnswer : public ::testing::TestWithParam<PlayCase> {};

// Media is accepted only once the server has accepted PLAY; pictures it sent ahead of its reply
// are kept.
TEST_P(PlayAnswer, MediaIsTakenOnlyAfterAnAcceptedPlay) {
  const PlayCase& c = GetParam();
  rtsptest::FastTiming fast;
  rtsptest::FrameTap tap;
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) {
    if (r.method != "PLAY") return rtsptest::standard_answer(r, port);
    ScriptedAnswer a;
    // The early picture goes in front of the status line, so the client meets interleaved data
    // while it still waits for the PLAY reply.
    if (c.data_ahead) a.bytes = idr_packet(1, 3000);
    a.bytes += "RTSP/1.0 " + std::string(c.status) + "\r\nCSeq: " + r.cseq + "\r\nSession: 4711\r\n\r\n";
    // Two pictures follow whatever the status is. An accepted PLAY delivers 2, or 3 with the early
    // one; a refused PLAY must deliver none of them.
    a.bytes += idr_packet(2, 6000) + idr_packet(3, 9000);
    return a;
  });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  const bool ended = c.frames ? tap.wait_frames(c.frames, 5s) : watcher.wait_state(connect_state::disconnected);
  client->close();
  watcher.closed();
  ASSERT_TRUE(ended);
  // The wait above is satisfied by at least this many frames; here, after close, the number must
  // match exactly.
  EXPECT_EQ(tap.frames().size(), c.frames);
  EXPECT_EQ(watcher.states(), c.states);
  EXPECT_FALSE(watcher.called_after_close());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PlayAnswer,
    ::testing::Values(PlayCase{"accepted", "200 OK", false, 2, {connect_state::playing}},
                      PlayCase{"accepted_after_data", "200 OK", true, 3, {connect_state::playing}},
                      PlayCase{"refused", "454 Session Not Found", false, 0, {connect_state::disconnected}},
                      PlayCase{"refused_after_data", "403 Forbidden", true, 0, {connect_state::disconnected}}),
    [](const ::testing::TestParamInfo<PlayCase>& i) { return std::string(i.param.name); });

struct RepeatCase {
  const char* name;
  // Holds complete header lines with their line ends, because the text is pasted into the reply as
  // it stands.
  const char* session_lines;  // of the SETUP and PLAY replies
  bool plays;
};

class RepeatedSession : public ::testing::TestWithParam<RepeatCase> {};

// A server that sends its Session line twice: the same id plays, two ids end the session at SETUP.
TEST_P(RepeatedSession, SameIdPlaysDifferentIdsFail) {
  const RepeatCase& c = GetParam();
  rtsptest::FastTiming fast;
  rtsptest::FrameTap tap;
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) {
    if (r.method != "SETUP" && r.method != "PLAY") return rtsptest::standard_answer(r, port);
    ScriptedAnswer a;
    // Only the SETUP reply carries a Transport header; the Session lines under test go into both
    // replies.
    const std::string transport = r.method == "SETUP" ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" : "";
    a.bytes = rtsptest::reply_ok(r, transport + c.session_lines);
    if (r.method == "PLAY") a.bytes += idr_packet(1, 3000) + idr_packet(2, 6000);
    return a;
  });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  const bool ended = c.plays ? tap.wait_frames(2, 5s) : watcher.wait_state(connect_state::disconnected);
  client->close();
  watcher.closed();
  ASSERT_TRUE(ended);
  // Two different ids must be noticed in the SETUP reply, so PLAY is never sent in those cases.
  EXPECT_EQ(server.count("PLAY"), c.plays ? 1u : 0u);
  for (const auto& r : server.requests()) {
    if (r.method == "PLAY") {
      // The line must end right after the id. For "Session: 4711;timeout=60" the client therefore
      // has to send back 4711 without the timeout parameter.
      EXPECT_NE(r.text.find("\r\nSession: 4711\r\n"), std::string::npos) << r.text;
    }
  }
  EXPECT_EQ(watcher.states(), std::vector<connect_state>{c.plays ? connect_state::playing : connect_state::disconnected});
  EXPECT_FALSE(watcher.called_after_close());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RepeatedSession,
    ::testing::Values(RepeatCase{"same_id", "Session: 4711\r\nSession: 4711\r\n", true},
                      RepeatCase{"same_id_with_timeout", "Session: 4711;timeout=60\r\nSession: 4711;timeout=60\r\n", true},
                      RepeatCase{"different_ids", "Session: 4711\r\nSession: 4712\r\n", false},
                      RepeatCase{"different_ids_with_timeout", "Session: 4711;timeout=60\r\nSession: 4712;timeout=60\r\n",
                                 false}),
    [](const ::testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

// The three ways a session can end here: the connection is dropped, the server goes quiet until
// the watchdog acts, or the test calls close.
enum class Ending { server_hangs_up, server_stalls, client_closes };

struct EndCase {
  const char* name;
  // Compared with the request's method. "streaming" matches no method, so in that phase the whole
  // handshake is answered and the ending comes after PLAY.
  const char* phase;  // the request the server stops at, or "streaming"
  Ending ending;
};

class SessionEnd : public ::testing::TestWithParam<EndCase> {};

// However a session ends, it ends once: one report (none for a close by the caller), its
// connection closed, and no callback after close returned.
TEST_P(SessionEnd, EndsExactlyOnce) {
  const EndCase& c = GetParam();
  const bool streaming = std::string(c.phase) == "streaming";
  // The long reconnect delay keeps a second attempt out of the test; without it the connection
  // count and the list of states would grow after a disconnect.
  rtsptest::FastTiming fast(60s, 20ms);  // the watchdog fires after 200 ms of silence
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) {
    if (r.method != c.phase) {
      ScriptedAnswer a = rtsptest::standard_answer(r, port);
      if (r.method == "PLAY") a.bytes += idr_packet(1, 3000) + idr_packet(2, 6000);
      return a;
    }
    ScriptedAnswer a;
    // A close by the client also uses silence, so the request is still unanswered when close is
    // called.
    a.what = c.ending == Ending::server_hangs_up ? ScriptedAnswer::hang_up : ScriptedAnswer::silence;
    return a;
  });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  std::vector<connect_state> want;
  if (streaming) {
    // Playing must be seen before the session is ended, or a hang-up could fall into the handshake
    // and change the expected states.
    ASSERT_TRUE(watcher.wait_state(connect_state::playing));
    want.push_back(connect_state::playing);
    if (c.ending == Ending::server_hangs_up) server.hang_up();
  } else {
    // Waits until the request has reached the server, which puts the client in the phase under
    // test.
    ASSERT_TRUE(server.wait([&] { return server.count(c.phase) == 1; }));
  }
  if (c.ending == Ending::client_closes) {
    client->close();
    watcher.closed();
    // The server must see the connection end, which shows that close drops the socket as well as
    // silencing the callbacks.
    EXPECT_TRUE(server.wait([&] { return server.ended_by_client() == 1; })) << "the connection stays open";
  } else {
    want.push_back(connect_state::disconnected);
    EXPECT_TRUE(watcher.wait_state(connect_state::disconnected));
    // A second end of the same session would come at once.
    EXPECT_FALSE(watcher.wait_state(connect_state::disconnected, 2, 300ms));
    client->close();
    watcher.closed();
  }
  EXPECT_EQ(watcher.states(), want);
  EXPECT_FALSE(watcher.called_after_close());
  EXPECT_EQ(server.connections(), 1);
}

// Five phases with three endings each make 15 cases.
std::vector<EndCase> end_cases() {
  std::vector<EndCase> out;
  for (const char* phase : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "streaming"}) {
    out.push_back({"hang_up", phase, Ending::server_hangs_up});
    out.push_back({"stall", phase, Ending::server_stalls});
    out.push_back({"close", phase, Ending::client_closes});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Phases, SessionEnd, ::testing::ValuesIn(end_cases()),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                           // The ending names repeat for each phase, so the phase is put in front
                           // to keep the test names unique, as in SETUP_stall.
                           return std::string(i.param.phase) + "_" + i.param.name;
                         });

TEST(Client, RetriesARefusingServerUntilClosed) {
  // A reconnect delay of 50 ms lets several attempts fail within the default wait of 8 s.
  rtsptest::FastTiming fast(50ms);
  uint16_t port = 0;
  {
    // A port nobody listens on any more.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves port 0, which asks the system to pick a free port; getsockname
    // then tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    // The socket was bound but never listened, and closing it frees the port, so a connection
    // there is refused.
    close(fd);
  }
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  // Each failed attempt reports once, so a third report shows that the client goes on retrying
  // after more than one failure.
  EXPECT_TRUE(watcher.wait_state(connect_state::disconnected, 3));
  client->close();
  watcher.closed();
  // How many attempts fit in before close varies, so the kind of each state is checked and not
  // their number.
  for (connect_state s : watcher.states()) EXPECT_EQ(s, connect_state::disconnected);
  EXPECT_FALSE(watcher.called_after_close());
}

TEST(Client, CallbackMayCloseItsOwnClient) {
  rtsptest::FastTiming fast;
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port); });
  port = server.port();
  auto client = boost::make_shared<rtsp::client::client>();
  std::atomic<int> calls{0};
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.path = "/test";
  // A weak pointer, so that the callback does not keep its own client alive. The close runs inside
  // the callback, and must return there without waiting for that same callback to finish.
  p.state_cb = boost::make_shared<boost::function<void(connect_state)>>([&, weak = boost::weak_ptr<rtsp::client::client>(client)](connect_state) {
    ++calls;
    if (auto c = weak.lock()) c->close();
  });
  client->connect(p);
  // Nothing else in the test calls close, so the connection can end from the client's side only
  // through the callback.
  EXPECT_TRUE(server.wait([&] { return server.ended_by_client() == 1; }));
  // The first state triggers the close, and that close must not produce a second call.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Client, ConnectThenCloseAtOnceCallsNothing) {
  rtsptest::FastTiming fast;
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port); });
  port = server.port();
  // Close may come before or after the TCP connection is made, and repeating it gives both a
  // chance. The number of connections is therefore unknown, and the final check compares the ended
  // ones with those the server counted.
  for (int i = 0; i < 20; ++i) {
    rtsptest::Watcher watcher;
    auto client = boost::make_shared<rtsp::client::client>();
    client->connect(param_for(port, watcher));
    client->close();
    watcher.closed();
    EXPECT_FALSE(watcher.called_after_close());
    // Even a state reported before close returned would fail here, so an attempt cut short at once
    // has to stay silent.
    EXPECT_TRUE(watcher.states().empty());
  }
  // Every connection that was made was closed again.
  EXPECT_TRUE(server.wait([&] { return server.ended_by_client() == server.connections(); }));
}

struct ReplyCase {
  const char* name;
  // "none" matches no request, which leaves the standard answers untouched.
  const char* method;  // the request whose first reply is replaced
  const char* reply;   // "{cseq}" stands for the request's CSeq
  std::vector<std::string> want_methods;
  std::vector<connect_state> want_states;
};

class ReplyChecks : public ::testing::TestWithParam<ReplyCase> {};

// What each kind of reply does to the request sequence.
TEST_P(ReplyChecks, RequestSequenceFollowsTheReplies) {
  const ReplyCase& c = GetParam();
  rtsptest::FastTiming fast;
  uint16_t port = 0;
  // Limits the replacement to one reply, so a repeated request gets the standard answer. The 551
  // case depends on this: its second DESCRIBE succeeds and the sequence goes on to PLAY.
  bool replaced = false;
  ScriptedRtspServer server([&](const ScriptedRequest& r) {
    if (r.method != c.method || replaced) return rtsptest::standard_answer(r, port);
    replaced = true;
    std::string text = c.reply;
    // A reply without the placeholder is sent unchanged, which is how the case with the fixed CSeq
    // 77 keeps its wrong number. The 6 below is the length of "{cseq}".
    const size_t at = text.find("{cseq}");
    if (at != std::string::npos) text.replace(at, 6, r.cseq);
    return ScriptedAnswer{ScriptedAnswer::reply, text};
  });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  // Waiting for the last expected state means the requests leading to it have been sent. The
  // default reconnect delay of 60 s keeps a new OPTIONS from being added after a disconnect.
  EXPECT_TRUE(watcher.wait_state(c.want_states.back()));
  client->close();
  watcher.closed();
  std::vector<std::string> methods;
  for (const auto& r : server.requests()) methods.push_back(r.method);
  EXPECT_EQ(methods, c.want_methods);
  EXPECT_EQ(watcher.states(), c.want_states);
}

const std::vector<std::string> kFullSequence{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"};

// An OPTIONS reply must be RTSP, repeat the CSeq and list the methods in Public in upper case, or
// the attempt ends there. For DESCRIBE, 551 leads to a second request while 404 ends the attempt.
// A SETUP reply without a Session header stops the sequence before PLAY.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyChecks,
    ::testing::Values(
        ReplyCase{"options_without_public", "OPTIONS", "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n", {"OPTIONS"},
                  {connect_state::disconnected}},
        ReplyCase{"options_public_lower_case", "OPTIONS",
                  "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nPublic: describe, setup, play\r\n\r\n", {"OPTIONS"},
                  {connect_state::disconnected}},
        ReplyCase{"options_other_cseq", "OPTIONS", "RTSP/1.0 200 OK\r\nCSeq: 77\r\nPublic: DESCRIBE, SETUP, PLAY\r\n\r\n",
                  {"OPTIONS"}, {connect_state::disconnected}},
        ReplyCase{"options_not_rtsp", "OPTIONS", "HTTP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n", {"OPTIONS"},
                  {connect_state::disconnected}},
        ReplyCase{"describe_551_is_asked_again", "DESCRIBE", "RTSP/1.0 551 Option not supported\r\nCSeq: {cseq}\r\n\r\n",
                  {"OPTIONS", "DESCRIBE", "DESCRIBE", "SETUP", "PLAY"}, {connect_state::playing}},
        ReplyCase{"describe_404", "DESCRIBE", "RTSP/1.0 404 Not Found\r\nCSeq: {cseq}\r\n\r\n", {"OPTIONS", "DESCRIBE"},
                  {connect_state::disconnected}},
        ReplyCase{"setup_without_session", "SETUP", "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n",
                  {"OPTIONS", "DESCRIBE", "SETUP"}, {connect_state::disconnected}},
        ReplyCase{"plain_server", "none", "", kFullSequence, {connect_state::playing}}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST(Client, NewConnectReplacesTheRunningAttemptWithoutAReport) {
  rtsptest::FastTiming fast;
  // Each server has its own port variable, since each handler answers with the port of its own
  // server.
  uint16_t port_a = 0, port_b = 0;
  ScriptedRtspServer a([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port_a); });
  ScriptedRtspServer b([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port_b); });
  port_a = a.port();
  port_b = b.port();
  rtsptest::Watcher first, second;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port_a, first));
  ASSERT_TRUE(first.wait_state(connect_state::playing));
  client->connect(param_for(port_b, second));
  // Marked as soon as the second connect returns: from then on the first set of callbacks must
  // stay quiet, just as after a close.
  first.closed();
  EXPECT_TRUE(second.wait_state(connect_state::playing));
  // The replaced session's connection has to be closed too, while the same client goes on with the
  // other server.
  EXPECT_TRUE(a.wait([&] { return a.ended_by_client() == 1; }));
  client->close();
  second.closed();
  // The first watcher sees no disconnected, because being replaced is not reported as a failure.
  EXPECT_EQ(first.states(), std::vector<connect_state>{connect_state::playing});
  EXPECT_FALSE(first.called_after_close());
  EXPECT_EQ(second.states(), std::vector<connect_state>{connect_state::playing});
}

struct UrlCase {
  const char* name;
  const char* content_base;
  const char* control;
};

class ServerUrls : public ::testing::TestWithParam<UrlCase> {};

// A URL the server gives is used in a request line only when it is a plain rtsp URL.
TEST_P(ServerUrls, UnfitUrlEndsTheAttemptBeforeItIsUsed) {
  const UrlCase& c = GetParam();
  rtsptest::FastTiming fast;
  ScriptedRtspServer server([&](const ScriptedRequest& r) {
    // The DESCRIBE reply, which carries the URLs under test, is built below; other requests get
    // the standard answer.
    if (r.method != "DESCRIBE") return rtsptest::standard_answer(r, 1);
    // The description offers one ordinary H.264 track, so the cases differ only in the base and
    // control URLs.
    const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n") +
                            "a=rtpmap:96 H264/90000\r\na=control:" + c.control + "\r\n";
    ScriptedAnswer a;
    a.bytes = rtsptest::reply_ok(r, std::string("Content-Base: ") + c.content_base + "\r\n", sdp);
    return a;
  });
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(server.port(), watcher));
  EXPECT_TRUE(watcher.wait_state(connect_state::disconnected));
  client->close();
  watcher.closed();
  EXPECT_EQ(watcher.states(), std::vector<connect_state>{connect_state::disconnected});
  // SETUP would be the first request to use the given URL, so its absence shows that the URL was
  // rejected before use.
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "SETUP") << r.text;
}

// The first two cases spoil the base and keep a relative control, so the joined URL is unfit. The
// last two have a good base and an absolute control that is itself unfit, through an empty host or
// a space.
INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrls,
    ::testing::Values(UrlCase{"base_not_rtsp", "http://127.0.0.1/x/", "stream=0"},
                      UrlCase{"base_with_space", "rtsp://127.0.0.1/x y/", "stream=0"},
                      UrlCase{"control_without_host", "rtsp://127.0.0.1/x/", "rtsp:///a"},
                      UrlCase{"control_with_space", "rtsp://127.0.0.1/x/", "rtsp://127.0.0.1/a b"}),
    [](const ::testing::TestParamInfo<UrlCase>& i) { return std::string(i.param.name); });

TEST(ReceiveBuffer, GrowsForALargeFrameAndStopsAtTwoMebibytes) {
  // With the default reconnect delay of 60 s, the disconnect at the end is not followed by another
  // attempt that would add states.
  rtsptest::FastTiming fast;
  rtsptest::FrameTap tap;
  uint16_t port = 0;
  ScriptedRtspServer server([&](const ScriptedRequest& r) { return rtsptest::standard_answer(r, port); });
  port = server.port();
  rtsptest::Watcher watcher;
  auto client = boost::make_shared<rtsp::client::client>();
  client->connect(param_for(port, watcher));
  ASSERT_TRUE(watcher.wait_state(connect_state::playing));
  uint16_t seq = 1;
  ASSERT_TRUE(server.push(fragmented_unit(seq, 3000, 300000) + idr_packet(seq, 6000)));
  ++seq;
  // The second frame shows that reading carries on correctly after the large one.
  ASSERT_TRUE(tap.wait_frames(2));
  const auto frames = tap.frames();
  // Start code, the rebuilt NAL header, then the 300,000 body bytes in order.
  ASSERT_EQ(frames[0].payload.size(), 4u + 1u + 300000u);
  // The NAL header 0x65 joins NRI 3 from the FU indicator (0x7c & 0x60 = 0x60) with type 5 from
  // the FU header. The length 5 is given because the text starts with zero bytes.
  EXPECT_EQ(frames[0].payload.substr(0, 5), std::string("\0\0\0\1\x65", 5));
  EXPECT_EQ(frames[0].payload[5], 'a');
  // The last body byte has index 299,999, and 299,999 / 60,000 is 4, so it must be the fifth
  // letter, e.
  EXPECT_EQ(frames[0].payload.back(), static_cast<char>('a' + 299999 / 60000));
  EXPECT_EQ(frames[1].type, 'I');

  // A picture that never ends fills the largest buffer.
  server.push(fragmented_unit(seq, 9000, 2200000, true));
  // The open unit has 2,200,000 body bytes, more than the 2,097,152 of two mebibytes, so the
  // client must end the session instead of growing further.
  EXPECT_TRUE(watcher.wait_state(connect_state::disconnected));
  client->close();
  watcher.closed();
  // Still the two frames from before: the unfinished picture is dropped and no part of it is
  // delivered.
  EXPECT_EQ(tap.frames().size(), 2u);
  EXPECT_EQ(watcher.states(), (std::vector<connect_state>{connect_state::playing, connect_state::disconnected}));
}

}  // namespace
