// Requests: their text per kind, CSeq, the tunnel's base64 form, and the Authorization answers
// (Basic; Digest against the published answers of RFC 7616 section 3.9.1 and RFC 2617 section
// 3.5, nonce counts across requests and sessions, the "-sess" variants).
#include "hl/http_digest.h"
#include "rtsp/rtsp_digest.h"
#include "rtsp/session_context.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using rtsp::method_type;
using rtsp::client::session_context;

namespace request_test {

namespace {

rtsp::client::connect_param params(uint32_t transport = 0) {
  rtsp::client::connect_param p;
  p.host = "127.0.0.1";
  p.port = "8554";
  p.path = "/cam";
  p.user = "Mufasa";
  p.password = "Circle of Life";
  p.transport = transport;
  return p;
}

// The parameters of an Authorization value, unquoted, and which of them were quoted.
struct auth_params {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> quoted;
};

auth_params split_authorization(const std::string& value) {
  auth_params out;
  const auto list = hl::http_auth::parse_www_authenticate(value);
  if (list.size() != 1) return out;
  for (const auto& [k, v] : list[0].params) out.values[k] = v;
  for (const auto& [k, v] : out.values) {
    const size_t at = value.find(k + "=");
    out.quoted[k] = at != std::string::npos && value[at + k.size() + 1] == '"';
  }
  return out;
}

std::string hex_digest(const EVP_MD* md, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

class PinnedCnonce {
 public:
  explicit PinnedCnonce(std::string c) { rtsp::client::set_cnonce_source([c] { return c; }); }
  ~PinnedCnonce() { rtsp::client::set_cnonce_source(nullptr); }
};

const char* const kRfc7616 =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

}  // namespace

TEST(Requests, TextPerKind) {
  session_context c(params());
  ASSERT_TRUE(c.build_request(method_type::options, false));
  EXPECT_EQ(c.request_text, "OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(c.build_request(method_type::describe, false));
  EXPECT_EQ(c.request_text, "DESCRIBE rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
  ASSERT_TRUE(c.build_request(method_type::describe_backchannel, false));
  EXPECT_EQ(c.request_text,
            "DESCRIBE rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\nRequire: "
            "www.onvif.org/ver20/backchannel\r\n\r\n");
  c.stream_info.video_url = "rtsp://127.0.0.1:8554/cam/v";
  c.stream_info.audio_url = "rtsp://127.0.0.1:8554/cam/a";
  ASSERT_TRUE(c.build_request(method_type::setup_video, false));
  EXPECT_EQ(c.request_text,
            "SETUP rtsp://127.0.0.1:8554/cam/v RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  // No session yet: the audio SETUP has no Session header, PLAY and GET_PARAMETER an empty one.
  ASSERT_TRUE(c.build_request(method_type::setup_audio, false));
  EXPECT_EQ(c.request_text,
            "SETUP rtsp://127.0.0.1:8554/cam/a RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
  ASSERT_TRUE(c.build_request(method_type::play, false));
  EXPECT_EQ(c.request_text, "PLAY rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 6\r\nSession: \r\nRange: npt=0.000-\r\n\r\n");
  c.stream_info.session_id = "S1";
  ASSERT_TRUE(c.build_request(method_type::get_parameter, false));
  EXPECT_EQ(c.request_text, "GET_PARAMETER rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 7\r\nSession: S1\r\n\r\n");
  ASSERT_TRUE(c.build_request(method_type::setup_audio, false));
  EXPECT_NE(c.request_text.find("\r\nSession: S1\r\n"), std::string::npos);
  c.backchannel_url = "rtsp://127.0.0.1:8554/cam/b";
  c.backchannel_session_id = "B1";
  ASSERT_TRUE(c.build_request(method_type::setup_backchannel, false));
  EXPECT_EQ(c.request_text,
            "SETUP rtsp://127.0.0.1:8554/cam/b RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"
            "Require: www.onvif.org/ver20/backchannel\r\n\r\n");
  ASSERT_TRUE(c.build_request(method_type::play_backchannel, false));
  EXPECT_EQ(c.request_text,
            "PLAY rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 10\r\nSession: B1\r\nRequire: www.onvif.org/ver20/backchannel\r\n\r\n");

  for (uint32_t kind : {2u, 6u, 7u, 8u, 10u, 13u, 17u}) {
    EXPECT_FALSE(c.build_request(static_cast<method_type>(kind), false)) << kind;
    EXPECT_TRUE(c.request_text.empty());
  }
  EXPECT_EQ(c.cseq, 10u);
}

TEST(Requests, TunnelSendsBase64AndStartsAtCSeq2) {
  session_context c(params(1));
  ASSERT_TRUE(c.build_request(method_type::options, false));
  EXPECT_EQ(c.request_text, hl::http_auth::base64("OPTIONS rtsp://127.0.0.1:8554/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(c.request_text.find_first_of("\r\n"), std::string::npos);
}

TEST(Requests, BasicAnswerOnlyToABasicChallenge) {
  session_context c(params());
  c.param.user = "Aladdin";
  c.param.password = "open sesame";
  c.auth_required = true;
  c.challenge = "Basic realm=\"cam\"";
  ASSERT_TRUE(c.build_request(method_type::describe, true));
  EXPECT_NE(c.request_text.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nAccept"), std::string::npos);
  // An OPTIONS without the flag never carries one.
  ASSERT_TRUE(c.build_request(method_type::options, false));
  EXPECT_EQ(c.request_text.find("Authorization"), std::string::npos);

  // Credentials do not go out in clear to a scheme the server did not offer.
  session_context other(params());
  other.challenge = "Bearer realm=\"x\"";
  other.authorize("DESCRIBE", other.url);
  EXPECT_TRUE(other.authorization.empty());

  // Nor in Basic form where they may go by Digest only.
  session_context digest_only(params());
  digest_only.param.digest_only = 1;
  digest_only.challenge = "Basic realm=\"cam\"";
  digest_only.authorize("DESCRIBE", digest_only.url);
  EXPECT_TRUE(digest_only.authorization.empty());
}

TEST(Digest, PublishedAnswers) {
  struct {
    const char* name;
    std::string challenge;
    bool any_digest;
    const char* user;
    const char* password;
    const char* cnonce;
    const char* algorithm;  // as the header must carry it, "" for none
    const char* response;
  } cases[] = {
      {"RFC 7616 SHA-256", kRfc7616, false, "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"RFC 7616 MD5", kRfc7616, true, "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"RFC 2617", "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       true, "Mufasa", "Circle Of Life", "0a4f113b", "", "6629fae49393a05397450978507c4ef1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedCnonce pin(c.cnonce);
    session_context s(params());
    s.param.user = c.user;
    s.param.password = c.password;
    s.param.allow_any_digest = c.any_digest;
    s.challenge = c.challenge;
    s.authorize("GET", "/dir/index.html");
    const auto a = split_authorization(s.authorization);
    EXPECT_EQ(a.values.at("response"), c.response) << s.authorization;
    // One qop chosen from the offered list; qop, nc and algorithm are tokens, not quoted strings.
    EXPECT_EQ(a.values.at("qop"), "auth");
    EXPECT_EQ(a.values.at("nc"), "00000001");
    EXPECT_FALSE(a.quoted.at("qop"));
    EXPECT_FALSE(a.quoted.at("nc"));
    EXPECT_TRUE(a.quoted.at("cnonce"));
    EXPECT_TRUE(a.quoted.at("opaque"));
    EXPECT_TRUE(a.quoted.at("uri"));
    if (*c.algorithm) {
      EXPECT_EQ(a.values.at("algorithm"), c.algorithm);
      EXPECT_FALSE(a.quoted.at("algorithm"));
    } else {
      EXPECT_EQ(a.values.count("algorithm"), 0u);
    }
    rtsp::client::forget_digest_state(s.digest_key);
  }
}

TEST(Digest, ShortFormOnlyWithoutQopAndSessVariants) {
  // No qop in the challenge: the RFC 2069 form, whatever allow_any_digest says.
  for (uint8_t any : {0, 1}) {
    session_context s(params());
    s.param.allow_any_digest = any;
    s.challenge = any ? "Digest realm=\"r\", nonce=\"n1\"" : "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256";
    s.authorize("DESCRIBE", s.url);
    const auto a = split_authorization(s.authorization);
    ASSERT_FALSE(a.values.empty()) << s.authorization;
    const EVP_MD* md = any ? EVP_md5() : EVP_sha256();
    const std::string ha1 = hex_digest(md, "Mufasa:r:Circle of Life");
    const std::string ha2 = hex_digest(md, "DESCRIBE:" + s.url);
    EXPECT_EQ(a.values.at("response"), hex_digest(md, ha1 + ":n1:" + ha2));
    EXPECT_EQ(a.values.count("qop") + a.values.count("nc") + a.values.count("cnonce"), 0u) << s.authorization;
    rtsp::client::forget_digest_state(s.digest_key);
  }
  // -sess: A1's hash is taken again with the nonce and client nonce (RFC 7616 section 3.4.2).
  for (const char* alg : {"MD5-sess", "SHA-256-sess"}) {
    session_context s(params());
    s.param.allow_any_digest = 1;
    s.challenge = std::string("Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=") + alg;
    s.authorize("PLAY", s.url);
    const auto a = split_authorization(s.authorization);
    ASSERT_FALSE(a.values.empty()) << s.authorization;
    const EVP_MD* md = std::string(alg) == "MD5-sess" ? EVP_md5() : EVP_sha256();
    const std::string cnonce = a.values.at("cnonce");
    EXPECT_EQ(cnonce.size(), 64u);
    const std::string ha1 = hex_digest(md, hex_digest(md, "Mufasa:r:Circle of Life") + ":n2:" + cnonce);
    const std::string ha2 = hex_digest(md, "PLAY:" + s.url);
    EXPECT_EQ(a.values.at("response"), hex_digest(md, ha1 + ":n2:00000001:" + cnonce + ":auth:" + ha2));
    EXPECT_EQ(a.values.at("algorithm"), alg);
    rtsp::client::forget_digest_state(s.digest_key);
  }
}

TEST(Digest, NonceCountRunsAcrossRequestsAndSessions) {
  const std::string challenge = "Digest realm=\"r\", nonce=\"shared\", qop=\"auth\", algorithm=SHA-256";
  session_context a(params());
  a.challenge = challenge;
  a.auth_required = true;
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(a.build_request(method_type::get_parameter, false));
  EXPECT_EQ(split_authorization(a.authorization).values.at("nc"), "0000000a");
  const std::string first_cnonce = split_authorization(a.authorization).values.at("cnonce");

  // A second session to the same server with the same nonce starts its own count in the one entry.
  session_context b(params());
  b.challenge = challenge;
  b.authorize("OPTIONS", b.url);
  const auto bp = split_authorization(b.authorization);
  EXPECT_EQ(bp.values.at("nc"), "00000001");
  EXPECT_NE(bp.values.at("cnonce"), first_cnonce);
  a.authorize("OPTIONS", a.url);
  EXPECT_EQ(split_authorization(a.authorization).values.at("nc"), "00000002");
  rtsp::client::forget_digest_state(a.digest_key);
  a.authorize("OPTIONS", a.url);
  EXPECT_TRUE(a.authorization.empty());
}

TEST(Digest, ChoiceOfChallengeAndRefusals) {
  const std::string both = "Digest realm=\"r\", nonce=\"m\", algorithm=MD5, Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256";
  session_context strict(params());
  strict.challenge = both;
  strict.authorize("DESCRIBE", strict.url);
  EXPECT_EQ(split_authorization(strict.authorization).values.at("algorithm"), "SHA-256");
  rtsp::client::forget_digest_state(strict.digest_key);

  session_context any(params());
  any.param.allow_any_digest = 1;
  any.challenge = both;
  any.authorize("DESCRIBE", any.url);
  EXPECT_EQ(split_authorization(any.authorization).values.at("algorithm"), "MD5");
  rtsp::client::forget_digest_state(any.digest_key);

  // MD5 alone, without allow_any_digest: no answer, and no Basic either.
  session_context md5_only(params());
  md5_only.challenge = "Basic realm=\"r\", Digest realm=\"r\", nonce=\"x\"";
  md5_only.authorize("DESCRIBE", md5_only.url);
  EXPECT_TRUE(md5_only.authorization.empty());
  EXPECT_FALSE(rtsp::client::offers_sha256_digest(md5_only.challenge));
  EXPECT_TRUE(rtsp::client::offers_sha256_digest(both));

  // A nonce too long to be sane, and a user name that would break the header, get no answer.
  session_context long_nonce(params());
  long_nonce.challenge = "Digest realm=\"r\", algorithm=SHA-256, nonce=\"" + std::string(1025, 'n') + "\"";
  long_nonce.authorize("DESCRIBE", long_nonce.url);
  EXPECT_TRUE(long_nonce.authorization.empty());
  session_context crlf_user(params());
  crlf_user.param.user = "eve\r\nX-Injected: 1";
  crlf_user.challenge = "Digest realm=\"r\", algorithm=SHA-256, nonce=\"z\"";
  crlf_user.authorize("DESCRIBE", crlf_user.url);
  EXPECT_TRUE(crlf_user.authorization.empty());
  rtsp::client::forget_digest_state(crlf_user.digest_key);

  // userhash: the header names the hash, the response uses the plain name (RFC 7616 3.4.4).
  session_context hashed(params());
  hashed.challenge = "Digest realm=\"r\", nonce=\"u\", algorithm=SHA-256, qop=\"auth\", userhash=true";
  hashed.authorize("DESCRIBE", hashed.url);
  const auto h = split_authorization(hashed.authorization);
  EXPECT_EQ(h.values.at("username"), hex_digest(EVP_sha256(), "Mufasa:r"));
  EXPECT_EQ(h.values.at("userhash"), "true");
  const std::string ha1 = hex_digest(EVP_sha256(), "Mufasa:r:Circle of Life");
  const std::string ha2 = hex_digest(EVP_sha256(), "DESCRIBE:" + hashed.url);
  EXPECT_EQ(h.values.at("response"),
            hex_digest(EVP_sha256(), ha1 + ":u:00000001:" + h.values.at("cnonce") + ":auth:" + ha2));
  rtsp::client::forget_digest_state(hashed.digest_key);
}
}  // namespace request_test
