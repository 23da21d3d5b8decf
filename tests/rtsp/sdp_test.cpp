// The SDP reader, the Session header, base64 parameter sets, the reply checks and the reply
// step of the session (content base, body, CSeq match).
#include "rtsp/session_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rtsp::client::session_context;

namespace sdp_test {

namespace {

rtsp::client::connect_param params() {
  rtsp::client::connect_param p;
  p.host = "10.0.0.5";
  p.port = "554";
  p.path = "/live";
  return p;
}

std::string crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Fills in url and body by hand, the two inputs that parse_reply() would otherwise supply, so that
// parse_sdp() can be tested without a reply around it. Relative track names are resolved against
// base.
session_context read_sdp(const std::string& body, const std::string& base = "rtsp://10.0.0.5:554/live") {
  session_context c(params());
  c.url = base;
  c.body = body;
  c.parse_sdp();
  return c;
}

// The parser returns the number of bytes it used, so this demands that the whole reply was
// consumed. ASSERT_EQ needs a function returning void and leaves just this helper on failure; the
// calling test goes on.
void set_reply(session_context& c, const std::string& reply) {
  ASSERT_EQ(c.parse_reply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
            static_cast<int32_t>(reply.size()))
      << reply;
}

// The session-level "a=control:*" stands before the first media line and must not end up as a
// track URL. The audio section has no rtpmap, so its format has to come from static payload type
// 8.
const std::vector<std::string> kH264 = {
    "v=0", "o=- 1 1 IN IP4 10.0.0.5", "s=x", "t=0 0", "a=control:*", "m=video 0 RTP/AVP 96",
    "a=rtpmap:96 H264/90000",
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==;profile-level-id=420029",
    "a=control:trackID=1", "m=audio 0 RTP/AVP 8", "a=control:trackID=2"};

}  // namespace

TEST(Sdp, ReadsVideoParameterSetsAndAudio) {
  const auto c = read_sdp(crlf(kH264));
  const auto& f = c.stream_info;
  EXPECT_TRUE(c.has_video_track());
  EXPECT_EQ(f.video_codec, "H264");
  // The base has no trailing slash here, so the reader has to put one in before "trackID=1".
  EXPECT_EQ(f.video_url, "rtsp://10.0.0.5:554/live/trackID=1");
  EXPECT_EQ(f.audio_url, "rtsp://10.0.0.5:554/live/trackID=2");
  // The text before the comma has 24 base64 characters without padding, which makes 24 / 4 * 3 =
  // 18 bytes.
  ASSERT_EQ(f.sps.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(f.sps[0]), 0x67);
  EXPECT_EQ(f.pps, std::string("\x68\xce\x3c\x80", 4));
  EXPECT_TRUE(f.has_audio);
  EXPECT_EQ(f.audio_codec, 1u);  // static type 8, PCMA
  EXPECT_EQ(f.audio_rate, 8000u);
  EXPECT_EQ(f.audio_bits, 16u);
}

TEST(Sdp, LineEndsAndUnterminatedLastLine) {
  // LF-only line ends and a last line without an end are both read (RFC 4566 section 5).
  std::string lf;
  for (const auto& l : kH264) lf += l + "\n";
  const auto a = read_sdp(lf);
  EXPECT_TRUE(a.has_video_track());
  EXPECT_EQ(a.stream_info.audio_url, "rtsp://10.0.0.5:554/live/trackID=2");

  std::string cut = crlf(kH264);
  // Takes off the final CRLF. The last line is the audio track's control, so audio_url shows
  // whether that unterminated line was still read.
  cut.resize(cut.size() - 2);
  const auto b = read_sdp(cut);
  EXPECT_EQ(b.stream_info.audio_url, "rtsp://10.0.0.5:554/live/trackID=2");
}

TEST(Sdp, JpegWithStaticPayloadTypeAndNamesInAnyCase) {
  // Payload type 26 is statically assigned to JPEG, so no rtpmap line is needed to know the codec.
  const auto jpeg = read_sdp(crlf({"v=0", "m=video 0 RTP/AVP 26", "a=control:track1"}));
  EXPECT_EQ(jpeg.stream_info.video_codec, "JPEG");
  EXPECT_TRUE(jpeg.has_video_track());

  // Codec names in lower case are recognised, and the video name is stored in upper case.
  const auto lower = read_sdp(crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 h265/90000", "a=control:v",
                                    "m=audio 0 RTP/AVP 97", "a=rtpmap:97 mpeg4-generic/16000", "a=control:a"}));
  EXPECT_EQ(lower.stream_info.video_codec, "H265");
  EXPECT_TRUE(lower.has_video_track());
  EXPECT_TRUE(lower.stream_info.has_audio);
  EXPECT_EQ(lower.stream_info.audio_codec, 10u);
  EXPECT_EQ(lower.stream_info.audio_rate, 16000u);
}

// Where has_audio is false, the code, rate and bits columns are placeholders that are not
// compared. For the G726 rows the expected bits equal the number in the codec name, 32 or 40. The
// last row has no payload type on its media line, and the rtpmap line alone then settles the
// format.
TEST(Sdp, AudioFormatsTable) {
  struct {
    std::string media, rtpmap;
    bool has_audio;
    uint32_t code, rate, bits;
  } cases[] = {
      {"m=audio 0 RTP/AVP 0", "", true, 2, 8000, 16},
      {"m=audio 0 RTP/AVP 9", "", true, 30, 8000, 16},
      {"m=audio 0 RTP/AVP 5", "", false, 0, 0, 0},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 G726-32/8000", true, 6, 8000, 32},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 g726-40/8000", true, 7, 8000, 40},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 MPEG4-GENERIC/48000", true, 28, 48000, 16},
      {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 pcmu/8000", true, 2, 8000, 16},
      // The first payload type decides, even when a later one is a known static type.
      {"m=audio 0 RTP/AVP 97 0", "a=rtpmap:97 OPUS/48000/2", false, 0, 0, 0},
      {"m=audio 0 RTP/AVP", "a=rtpmap:96 PCMA/8000", true, 1, 8000, 16},
  };
  for (const auto& c : cases) {
    // The rtpmap line is added after the control line, so the reader must not depend on attributes
    // coming in a fixed order.
    std::vector<std::string> lines = {"m=video 0 RTP/AVP 26", "a=control:v", c.media, "a=control:a"};
    if (!c.rtpmap.empty()) lines.push_back(c.rtpmap);
    const auto s = read_sdp(crlf(lines));
    SCOPED_TRACE(c.media + " " + c.rtpmap);
    EXPECT_EQ(bool(s.stream_info.has_audio), c.has_audio);
    if (c.has_audio) {
      EXPECT_EQ(s.stream_info.audio_codec, c.code);
      EXPECT_EQ(s.stream_info.audio_rate, c.rate);
      EXPECT_EQ(s.stream_info.audio_bits, c.bits);
    }
  }
}

TEST(Sdp, TrackUrlsParameterSetsAndBackChannel) {
  // An absolute control URL replaces the base entirely instead of being appended to it.
  const auto abs = read_sdp(crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000",
                                  "a=control:rtsp://10.0.0.5/other/track"}),
                            "rtsp://10.0.0.5:554/live/");
  EXPECT_EQ(abs.stream_info.video_url, "rtsp://10.0.0.5/other/track");
  // The base already ends in a slash, and the result must not contain a second one.
  const auto slash = read_sdp(crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=control:trackID=2"}),
                              "rtsp://10.0.0.5:554/live/");
  EXPECT_EQ(slash.stream_info.video_url, "rtsp://10.0.0.5:554/live/trackID=2");
  // A control value that would put a blank into the request line is not used.
  const auto bad = read_sdp(crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=control:track 1 RTSP/1.0"}));
  // Without a usable control URL the section does not count as a video track, although its codec
  // is known.
  EXPECT_TRUE(bad.stream_info.video_url.empty());
  EXPECT_FALSE(bad.has_video_track());

  session_context h265(params());
  // A value from before shows that a newly announced parameter set overwrites the stored one. The
  // three sets are listed in reverse order, so they have to be found by name.
  h265.stream_info.pps = "old";
  h265.body = crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H265/90000",
                    "a=fmtp:96 sprop-pps=RAHAcYMS;sprop-sps=QgEB;sprop-vps=QAEM", "a=control:v"});
  h265.parse_sdp();
  EXPECT_EQ(h265.stream_info.vps, std::string("\x40\x01\x0c", 3));
  EXPECT_EQ(h265.stream_info.sps, std::string("\x42\x01\x01", 3));
  EXPECT_EQ(h265.stream_info.pps, std::string("\x44\x01\xc0\x71\x83\x12", 6));

  session_context one(params());
  one.stream_info.pps = "kept";
  // With no comma there is just an SPS: "Z0IA" decodes to 67 42 00, and the PPS stored before must
  // stay as it was.
  one.body = crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=fmtp:96 sprop-parameter-sets=Z0IA", "a=control:v"});
  one.parse_sdp();
  EXPECT_EQ(one.stream_info.sps, std::string("\x67\x42\x00", 3));
  EXPECT_EQ(one.stream_info.pps, "kept");

  // An audio section marked sendonly is the back channel: its URL goes to backchannel_url and
  // audio_url stays empty, while has_audio is still set.
  const auto back = read_sdp(crlf({"m=video 0 RTP/AVP 26", "a=control:v", "m=audio 0 RTP/AVP 0", "a=sendonly",
                                   "a=control:back"}));
  EXPECT_TRUE(back.stream_info.has_audio);
  EXPECT_EQ(back.backchannel_url, "rtsp://10.0.0.5:554/live/back");
  EXPECT_TRUE(back.stream_info.audio_url.empty());
}

TEST(Sdp, Base64ParameterSets) {
  // Eight characters, two of them padding, give 4 bytes.
  std::string ok = "aM48gA==";
  EXPECT_TRUE(rtsp::client::base64_decode_in_place(ok));
  EXPECT_EQ(ok, std::string("\x68\xce\x3c\x80", 4));
  std::string bad = "aM4*gA==";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rtsp::client::base64_decode_in_place(bad));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Base64 decode error!!!!\n");
  // After a failure the string holds the text without its padding, not decoded bytes, so a caller
  // has to look at the return value before using it.
  EXPECT_EQ(bad, "aM4*gA");
}

// A bare id leaves the timeout at 0. With parameters present, the timeout is 60 unless the text
// after the first ";" is a plain, fitting "timeout=" number: "timeout=30;x=1" gives 60, not 30. A
// value that begins with ";" is taken whole as the id.
TEST(Sdp, SessionHeader) {
  struct {
    const char* value;
    const char* id;
    uint32_t timeout;
  } cases[] = {
      {"12345678", "12345678", 0},
      {"12345678;timeout=30", "12345678", 30},
      {"12345678;timeout=30;x=1", "12345678", 60},
      {"12345678;other=1", "12345678", 60},
      {"12345678;timeout=99999999999", "12345678", 60},
      {";timeout=5", ";timeout=5", 0},
      // Two Session lines arrive joined by ","; such an id is refused, as is one with a blank.
      {"abc,def", "", 0},
      {"abc;timeout=5,def;timeout=5", "", 0},
      {"ab c;timeout=5", "", 5},
  };
  for (const auto& c : cases) {
    session_context s(params());
    // The reply goes through parse_reply() first because parse_session_header() works on the
    // headers stored there.
    set_reply(s, std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: ") + c.value + "\r\n\r\n");
    s.parse_session_header();
    EXPECT_EQ(s.stream_info.session_id, c.id) << c.value;
    EXPECT_EQ(s.stream_info.timeout, c.timeout) << c.value;
  }
}

// A server that repeats its Session line still names one session; two different ids fail SETUP.
TEST(ReplyChecks, SetupWithRepeatedSessionLines) {
  // The third row repeats the id with another header spelling and no parameters, and the timeout
  // of the first line must survive. In the last row a third line that agrees with the first does
  // not make up for the differing second one.
  struct {
    const char* lines;
    int setup;
    const char* id;
    uint32_t timeout;
  } cases[] = {
      {"Session: 4711\r\nSession: 4711\r\n", 0, "4711", 0},
      {"Session: 4711;timeout=30\r\nSession: 4711;timeout=30\r\n", 0, "4711", 30},
      {"Session: 4711;timeout=30\r\nsession:4711\r\n", 0, "4711", 30},
      {"Session: 4711\r\nSession: 4712\r\n", 1, "", 0},
      {"Session: 4711;timeout=30\r\nSession: 4712;timeout=30\r\n", 1, "", 0},
      {"Session: 4711\r\nSession: 4712\r\nSession: 4711\r\n", 1, "", 0},
  };
  for (const auto& c : cases) {
    session_context s(params());
    set_reply(s, std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") + c.lines + "\r\n");
    EXPECT_EQ(s.check_setup_reply(), c.setup) << c.lines;
    EXPECT_EQ(s.stream_info.session_id, c.id) << c.lines;
    EXPECT_EQ(s.stream_info.timeout, c.timeout) << c.lines;
  }
}

// The checks return 0 for success, 2 when the server asks for credentials, and 1 for other
// failures; DESCRIBE also has 3 for status 551.
TEST(ReplyChecks, OptionsDescribeAndSetup) {
  struct {
    std::string reply;
    // Several Public lines count as one list and blanks around names are ignored, but method names
    // must be in upper case. The 302 row fails although it lists the methods needed, so the status
    // matters as well.
    int options;
  } options_cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: SETUP,PLAY, DESCRIBE ,TEARDOWN\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\nPublic: SETUP, PLAY\r\n\r\n", 0},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: setup, play, describe\r\n\r\n", 1},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 1},
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", 2},
      {"RTSP/1.0 302 Found\r\nCSeq: 1\r\nPublic: SETUP, PLAY, DESCRIBE\r\n\r\n", 1},
  };
  for (const auto& c : options_cases) {
    session_context s(params());
    set_reply(s, c.reply);
    EXPECT_EQ(s.check_options_reply(), c.options) << c.reply;
    EXPECT_EQ(s.auth_required, c.options == 2);
  }

  const std::string sdp = crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=control:trackID=1"});
  struct {
    std::string reply;
    int describe;
  } describe_cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp, 0},
      {"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 23\r\n\r\nm=audio 0 RTP/AVP 0\r\n\r\n", 1},
      {"RTSP/1.0 551 Option not supported\r\nCSeq: 2\r\n\r\n", 3},
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n", 2},
      {"RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", 1},
  };
  for (const auto& c : describe_cases) {
    session_context s(params());
    set_reply(s, c.reply);
    EXPECT_EQ(s.check_describe_reply(), c.describe) << c.reply;
    // A second call on the same reply must give the same result, so the check may not use up or
    // alter what it reads.
    EXPECT_EQ(s.check_describe_reply(), c.describe) << "asked twice: " << c.reply;
  }

  // One session takes three replies in a row, so a result must follow from the latest reply and
  // not from state left by an earlier one. The 454 reply fails even though it names a session.
  session_context setup(params());
  set_reply(setup, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: \r\n\r\n");
  EXPECT_EQ(setup.check_setup_reply(), 1);
  set_reply(setup, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: abc;timeout=20\r\n\r\n");
  EXPECT_EQ(setup.check_setup_reply(), 0);
  EXPECT_EQ(setup.stream_info.timeout, 20u);
  set_reply(setup, "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\nSession: abc\r\n\r\n");
  EXPECT_EQ(setup.check_setup_reply(), 1);
}

TEST(ReplyStep, ContentBaseBodyAndCSeq) {
  session_context s(params());
  const std::string body = "v=0\r\n";
  // Content-Length 5 is exactly "v=0" and its CRLF. The CSeq value carries trailing letters on
  // purpose: its leading digits, 12, are what is compared.
  std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 12abc\r\nContent-Base: rtsp://10.0.0.5:554/live/\r\nContent-Length: 5\r\n\r\n" + body;
  set_reply(s, reply);
  EXPECT_EQ(s.url, "rtsp://10.0.0.5:554/live/");
  EXPECT_EQ(s.body, body);
  s.cseq = 12;
  EXPECT_TRUE(s.match_cseq());
  s.cseq = 13;
  EXPECT_FALSE(s.match_cseq());

  struct {
    std::string cseq;
    uint32_t sent;
    // 4294967295 is the largest 32-bit value and must match. 4294967296 would wrap to 0, so it is
    // tested against 0 and must be refused. An empty value must not pass as 0 either, an overlong
    // run of zeros before 7 is rejected, and "3,4" counts as 3.
    bool match;
  } cseqs[] = {{"", 0, false}, {"x1", 1, false}, {"4294967295", 4294967295u, true}, {"4294967296", 0, false},
               {"00000000000000000007", 7, false}, {"3,4", 3, true}};
  for (const auto& c : cseqs) {
    session_context t(params());
    set_reply(t, "RTSP/1.0 200 OK\r\nCSeq: " + c.cseq + "\r\n\r\n");
    t.cseq = c.sent;
    EXPECT_EQ(t.match_cseq(), c.match) << c.cseq;
  }

  // A Content-Base that could not stand in a request line fails the reply; the URL stays.
  session_context bad(params());
  const std::string r = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: javascript:alert(1)\r\nContent-Length: 1\r\n\r\nx";
  EXPECT_EQ(bad.parse_reply(reinterpret_cast<const uint8_t*>(r.data()), r.size()), -1);
  EXPECT_EQ(bad.url, "rtsp://10.0.0.5:554/live");
  // A header line without a colon makes the whole reply invalid.
  const std::string broken = "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n";
  EXPECT_EQ(bad.parse_reply(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()), -1);
  // The blank line that ends the head is absent, so even a well-formed start gives -1 rather than
  // a count of bytes used.
  const std::string partial = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
  EXPECT_EQ(bad.parse_reply(reinterpret_cast<const uint8_t*>(partial.data()), partial.size()), -1);
}
}  // namespace sdp_test
