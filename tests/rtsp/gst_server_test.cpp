// The request side, the parser, the reply checks, the SDP reader and the Digest answers against
// a real RTSP server: gst-rtsp-server, with and without Basic and Digest authentication.
#include "rtsp/header_parser.h"
#include "rtsp/session_context.h"
#include "rtsp/sps.h"
#include "rtsp_peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rtsp::method_type;
using rtsp::client::session_context;
using rtsptest::GstServerOptions;
using rtsptest::RtspPipe;

namespace {

// One connection with the context that belongs to it. The context carries the CSeq, the challenge
// and the session id from one exchange to the next, so the requests of a test must run in protocol
// order, and a fresh start needs a new Session.
class Session {
 public:
  Session(uint16_t port, const rtsp::client::connect_param& p) : pipe(port), ctx(p) {}

  // Sends one request and parses its reply into the context; the status text.
  std::string exchange(method_type m, bool with_authorization) {
    // Each failure returns a text of its own instead of a status, so a test that compares the
    // result with "200" prints what went wrong.
    if (!ctx.build_request(m, with_authorization)) return "no request";
    sent.push_back(ctx.request_text);
    if (!pipe.send(ctx.request_text)) return "send failed";
    const std::string reply = pipe.read_reply();
    if (reply.empty()) return "no reply";
    replies.push_back(reply);
    // The parser must use up the reply to its last byte; a shorter count would mean that part of
    // the body was left out or that the reply ended early.
    if (ctx.parse_reply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()) !=
        static_cast<int32_t>(reply.size()))
      return "unparsed: " + reply;
    if (!ctx.match_cseq()) return "CSeq mismatch";
    return ctx.reply_status();
  }

  // Every reply read again in pieces of every size gives the fields of the whole.
  void expect_replies_split_alike() {
    for (const std::string& reply : replies) {
      rtsp::helper::header_parser whole;
      const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
      const auto r = whole.parse(bytes, reply.size(), true);
      ASSERT_EQ(r.done, rtsp::helper::tribool::yes) << reply;
      // The sizes tried are 1, 5, 9, 13 and 17 bytes, each with a new parser, because a parser
      // keeps its state between pieces.
      for (size_t piece = 1; piece <= 17; piece += 4) {
        rtsp::helper::header_parser p;
        rtsp::helper::header_parser::result pr{rtsp::helper::tribool::undecided, 0};
        size_t at = 0;
        while (pr.done == rtsp::helper::tribool::undecided && at < reply.size()) {
          const size_t n = std::min(piece, reply.size() - at);
          pr = p.parse(bytes + at, n, true);
          // The parser stops at the end of the head, even in the middle of a piece, and leaves a
          // body alone. With a head of 130 bytes and pieces of 17, seven pieces make 119 and the
          // eighth gives only 11, so the total still equals that of the single read.
          at += pr.consumed;
        }
        EXPECT_EQ(pr.done, rtsp::helper::tribool::yes);
        EXPECT_EQ(at, r.consumed);
        EXPECT_EQ(p.fields(), whole.fields());
      }
    }
  }

  RtspPipe pipe;
  session_context ctx;
  std::vector<std::string> sent, replies;
};

// The credentials are filled in even for a server that asks for none; they stay out of a request
// until there is a challenge to answer. allow_any_digest is on by default because this server
// offers no SHA-256.
rtsp::client::connect_param params(uint16_t port, const std::string& password = "s3cret", bool any_digest = true) {
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.path = "/test";
  p.user = "alice";
  p.password = password;
  p.allow_any_digest = any_digest ? 1 : 0;
  return p;
}

// An ASSERT can't be used in a function that returns a value, so this only records the failure,
// and each test asserts ok() again before it uses the port.
rtsptest::GstServer start(const GstServerOptions& o) {
  auto s = rtsptest::start_gst_rtsp_server(o);
  EXPECT_TRUE(s.ok()) << s.error;
  return s;
}

// The line break in front makes the name match only at the start of a line, never inside another
// header's value. The 4 skips that break, the colon and the space. A missing header gives an empty
// string, and the case of the name has to match.
std::string header_of(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

TEST(GstRtspServer, PlaysAnH264StreamWithoutCredentials) {
  GstServerOptions o;
  o.size = "200x120";  // not a multiple of 16: the SPS carries a crop
  auto server = start(o);
  ASSERT_TRUE(server.ok());
  Session s(server.port, params(server.port));
  ASSERT_TRUE(s.pipe.connected());

  ASSERT_EQ(s.exchange(method_type::options, false), "200");
  EXPECT_EQ(s.ctx.check_options_reply(), rtsp::client::check_ok);
  EXPECT_EQ(s.sent[0], "OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port) + "/test RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  ASSERT_EQ(s.exchange(method_type::describe, false), "200");
  ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_ok);
  // A reference, not a copy: the session id arrives only with the SETUP reply and is read through
  // f further down.
  const auto& f = s.ctx.stream_info;
  EXPECT_EQ(f.video_codec, "H264");
  // After DESCRIBE the url ends in a slash, unlike the one OPTIONS was sent to, and the relative
  // track name stream=0 is joined to it.
  EXPECT_EQ(s.ctx.url, "rtsp://127.0.0.1:" + std::to_string(server.port) + "/test/");
  EXPECT_EQ(f.video_url, s.ctx.url + "stream=0");
  uint16_t w = 0, h = 0;
  ASSERT_TRUE(rtsp::sps_picture_size(reinterpret_cast<const uint8_t*>(f.sps.data()), f.sps.size(), false, w, h));
  // H.264 codes whole 16x16 blocks, so the coded picture is 208x128; only a reader that applies
  // the crop gets 200x120.
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 120);
  ASSERT_FALSE(f.pps.empty());
  EXPECT_EQ(f.pps[0] & 0x1f, 8);  // a PPS NAL unit

  ASSERT_EQ(s.exchange(method_type::setup_video, false), "200");
  ASSERT_EQ(s.ctx.check_setup_reply(), rtsp::client::check_ok);
  EXPECT_FALSE(f.session_id.empty());
  EXPECT_EQ(header_of(s.sent.back(), "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");

  ASSERT_EQ(s.exchange(method_type::play, false), "200");
  EXPECT_EQ(header_of(s.sent.back(), "Session"), f.session_id);
  // The keep-alive request is answered while the stream flows.
  ASSERT_EQ(s.exchange(method_type::get_parameter, false), "200");
  // OPTIONS, DESCRIBE, SETUP, PLAY and GET_PARAMETER took the numbers 1 to 5, one for each
  // request.
  EXPECT_EQ(s.ctx.cseq, 5u);
  s.expect_replies_split_alike();
}

TEST(GstRtspServer, AcceptsTheDigestAnswersOfEveryRequest) {
  GstServerOptions o;
  o.auth = "both";  // two WWW-Authenticate lines: Basic and Digest
  auto server = start(o);
  ASSERT_TRUE(server.ok());
  Session s(server.port, params(server.port));

  // The first DESCRIBE goes out without credentials on purpose: a Digest answer needs the nonce
  // from the server's challenge.
  ASSERT_EQ(s.exchange(method_type::describe, false), "401");
  ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_unauthorized);
  EXPECT_TRUE(s.ctx.auth_required);
  // The reply has two header lines of this name, and get has to give both, or a client could miss
  // the Digest offer behind the Basic one.
  const std::string challenge = s.ctx.reply->get("www-authenticate");
  EXPECT_NE(challenge.find("Basic"), std::string::npos);
  EXPECT_NE(challenge.find("Digest"), std::string::npos);
  // gst-rtsp-server speaks MD5 only: a client that insists on SHA-256 gives up here.
  EXPECT_FALSE(rtsp::client::offers_sha256_digest(challenge));

  ASSERT_EQ(s.exchange(method_type::describe, true), "200");
  const std::string auth = header_of(s.sent.back(), "Authorization");
  EXPECT_EQ(auth.rfind("Digest username=\"alice\"", 0), 0u) << auth;
  // The challenge has no qop, so the answer is the RFC 2069 form.
  EXPECT_EQ(auth.find("qop"), std::string::npos) << auth;
  ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_ok);

  ASSERT_EQ(s.exchange(method_type::setup_video, false), "200");
  ASSERT_EQ(s.ctx.check_setup_reply(), rtsp::client::check_ok);
  // The method and the URI go into the digest, so an answer equal to the one for DESCRIBE would be
  // an old header sent again.
  EXPECT_NE(header_of(s.sent.back(), "Authorization"), auth);
  ASSERT_EQ(s.exchange(method_type::play, false), "200");
  s.expect_replies_split_alike();
}

TEST(GstRtspServer, BasicAndRefusedCredentials) {
  GstServerOptions o;
  o.auth = "basic";
  auto server = start(o);
  ASSERT_TRUE(server.ok());
  {
    Session s(server.port, params(server.port));
    ASSERT_EQ(s.exchange(method_type::describe, false), "401");
    ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_unauthorized);
    ASSERT_EQ(s.exchange(method_type::describe, true), "200");
    // A Basic answer depends on nothing but user and password, so it can be compared with a fixed
    // text; a Digest answer changes with the nonce.
    EXPECT_EQ(header_of(s.sent.back(), "Authorization"), "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_ok);
  }
  {
    // A new connection and context, so nothing from the accepted login above carries over.
    Session s(server.port, params(server.port, "wrong"));
    ASSERT_EQ(s.exchange(method_type::describe, false), "401");
    ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_unauthorized);
    ASSERT_EQ(s.exchange(method_type::describe, true), "401");
    EXPECT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_unauthorized);
  }
}

TEST(GstRtspServer, RefusesAWrongDigestPassword) {
  GstServerOptions o;
  o.auth = "digest";
  auto server = start(o);
  ASSERT_TRUE(server.ok());
  Session s(server.port, params(server.port, "wrong"));
  ASSERT_EQ(s.exchange(method_type::describe, false), "401");
  ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_unauthorized);
  ASSERT_EQ(s.exchange(method_type::describe, true), "401");
  // Shows that the second 401 refused a Digest answer and didn't come from a request that had
  // none.
  EXPECT_EQ(header_of(s.sent.back(), "Authorization").rfind("Digest ", 0), 0u);
}

TEST(GstRtspServer, DescribesH265AndJpegWithAudio) {
  {
    GstServerOptions o;
    o.media = "h265";
    o.size = "352x200";
    auto server = start(o);
    ASSERT_TRUE(server.ok());
    Session s(server.port, params(server.port));
    ASSERT_EQ(s.exchange(method_type::describe, false), "200");
    ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_ok);
    const auto& f = s.ctx.stream_info;
    EXPECT_EQ(f.video_codec, "H265");
    EXPECT_FALSE(f.vps.empty());
    EXPECT_FALSE(f.pps.empty());
    uint16_t w = 0, h = 0;
    // The flag true selects the H.265 form of the SPS; the H.264 test passes false.
    ASSERT_TRUE(rtsp::sps_picture_size(reinterpret_cast<const uint8_t*>(f.sps.data()), f.sps.size(), true, w, h));
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 200);
  }
  {
    GstServerOptions o;
    o.media = "jpeg+pcmu";
    auto server = start(o);
    ASSERT_TRUE(server.ok());
    auto p = params(server.port);
    p.audio = 1;
    Session s(server.port, p);
    ASSERT_EQ(s.exchange(method_type::describe, false), "200");
    ASSERT_EQ(s.ctx.check_describe_reply(), rtsp::client::check_ok);
    const auto& f = s.ctx.stream_info;
    EXPECT_EQ(f.video_codec, "JPEG");
    EXPECT_TRUE(f.has_audio);
    EXPECT_EQ(f.audio_codec, 2u);  // PCMU
    EXPECT_EQ(f.audio_rate, 8000u);
    ASSERT_EQ(s.exchange(method_type::setup_video, false), "200");
    ASSERT_EQ(s.ctx.check_setup_reply(), rtsp::client::check_ok);
    ASSERT_EQ(s.exchange(method_type::setup_audio, false), "200");
    EXPECT_EQ(header_of(s.sent.back(), "Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    // The audio SETUP has to name the session that the video SETUP opened, so the video reply must
    // be checked first; without the id the server would have no way to join the two tracks.
    EXPECT_EQ(header_of(s.sent.back(), "Session"), f.session_id);
    ASSERT_EQ(s.ctx.check_setup_reply(), rtsp::client::check_ok);
    ASSERT_EQ(s.exchange(method_type::play, false), "200");
  }
}
