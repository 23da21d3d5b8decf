// Basic and Digest answers against the RFC examples, Python's hashlib and the interoperability
// rules servers rely on (qop choice, RFC 2069 form, opaque, nc counting, userhash).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hl/http_digest.h"

namespace {

using namespace hl::http_auth;

// Parameters of an Authorization value, with whether each was quoted.
struct Sent {
  // A repeated parameter keeps only its last value here, because the map holds one entry per name.
  std::map<std::string, std::string> values;
  std::set<std::string> quoted;
};

// Reads an Authorization value back with the challenge parser, which works because both headers
// are a scheme followed by name=value pairs. If nothing parses, the result is empty, and a later
// values.at() throws and fails the test.
Sent parse_sent(const std::string& header) {
  Sent s;
  const auto list = parse_www_authenticate(header);
  EXPECT_EQ(list.size(), 1u) << header;
  if (list.empty()) return s;
  for (const auto& p : list[0].params) s.values[p.first] = p.second;
  // The parser returns values without their quotes, so quoting has to be looked up in the raw
  // header. The leading space matters: without it a search for nonce=" would also match the end of
  // cnonce=".
  for (const auto& p : list[0].params)
    if (header.find(" " + p.first + "=\"") != std::string::npos) s.quoted.insert(p.first);
  return s;
}

// Turns a header holding one Digest challenge into its parsed form. An empty list makes at(0)
// throw and ends the test, while a challenge that to_digest() refuses records a failure and
// continues with a default digest_challenge.
digest_challenge challenge_of(const std::string& text) {
  const auto list = parse_www_authenticate(text);
  EXPECT_EQ(list.size(), 1u);
  auto d = to_digest(list.at(0));
  EXPECT_TRUE(d);
  return d.value_or(digest_challenge{});
}

TEST(HttpDigest, AnswersTheRfcExamples) {
  struct Case {
    const char* name;
    const char* challenge;
    const char* password;
    const char* cnonce;
    const char* response;
  };
  const std::vector<Case> cases = {
      // RFC 2617 section 3.5
      {"rfc2617", R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
       "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      // RFC 7616 section 3.9.1, MD5 and SHA-256
      {"rfc7616-md5", R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
       "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       // The RFC prints "...eebdec1"; its erratum gives this value, and hashlib agrees.
       "8ca523f5e9506fed4657c9700eebdbec"},
      {"rfc7616-sha256", R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
       "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  // The client nonce and the count are passed in rather than generated, which is what makes the
  // response reproducible and comparable with a printed value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const digest_challenge d = challenge_of(c.challenge);
    EXPECT_EQ(d.qop, qop_kind::auth);  // chosen from the list, not echoed
    const auto h = digest_authorization(d, "Mufasa", c.password, "GET", "/dir/index.html", 1,
                                        c.cnonce);
    ASSERT_TRUE(h);
    const Sent s = parse_sent(*h);
    EXPECT_EQ(s.values.at("response"), c.response);
    EXPECT_EQ(s.values.at("username"), "Mufasa");
    EXPECT_EQ(s.values.at("qop"), "auth");
    EXPECT_EQ(s.values.at("nc"), "00000001");
    EXPECT_EQ(s.values.at("cnonce"), c.cnonce);
    EXPECT_EQ(s.values.at("uri"), "/dir/index.html");
    // The expected opaque is read from the challenge itself, so the server's value has to come
    // back unchanged.
    EXPECT_EQ(s.values.at("opaque"), parse_www_authenticate(c.challenge).at(0).param("opaque"));
    // RFC 7616 quotes these and only these.
    EXPECT_EQ(s.quoted, (std::set<std::string>{"username", "realm", "nonce", "uri", "cnonce",
                                               "response", "opaque"}));
  }
}

// Hex digests by Python's hashlib, one process for the whole list (texts go in as hex so no
// quoting of the shell or of Python can change them).
std::vector<std::string> python_hex(const std::vector<std::pair<std::string, std::string>>& jobs) {
  // Each job becomes one argument of the form algorithm:hex, so md5 with the text abc is passed as
  // md5:616263. An empty text leaves nothing after the colon and hashes zero bytes.
  std::string args;
  for (const auto& [alg, text] : jobs) {
    args += " " + alg + ":";
    // The unsigned type is needed for bytes above 0x7f. Where char is signed, 0xc3 would be
    // widened to a negative int and printed as ffffffc3, of which the buffer keeps only ff.
    for (unsigned char c : text) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      args += b;
    }
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import hashlib,sys\n"
      "for a in sys.argv[1:]:\n n,h=a.split(':')\n print(hashlib.new(n, bytes.fromhex(h)).hexdigest())\"" +
      args;
  // One digest per job, in job order. If the shell or Python fails, the list is short or empty, so
  // callers check its size before indexing.
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    // fgets() keeps the line end, which would make every comparison with a digest fail.
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  pclose(p);
  return out;
}

// With userhash on, the username parameter carries H(name:realm), while the response is still
// computed from the plain name. Both are checked against Python, so an error shared by the
// library's own hash helpers would show.
TEST(HttpDigest, UserHashHashesOnlyTheNameInTheHeader) {
  for (const char* alg : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(alg);
    const std::string challenge = std::string("Digest realm=\"api@example.org\", qop=\"auth\", "
                                              "algorithm=") + alg +
                                  ", nonce=\"n0nce\", userhash=true";
    const digest_challenge d = challenge_of(challenge);
    ASSERT_TRUE(d.userhash);
    // The name is given as UTF-8 bytes. A hex escape runs on through any hex digit, so \xa4 and
    // \xb8 end correctly only because s and n follow; a letter from a to f there would need a
    // split literal.
    const auto h = digest_authorization(d, "J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?", "GET",
                                        "/doe.json", 1, "cn");
    ASSERT_TRUE(h);
    const Sent s = parse_sent(*h);
    const std::string py = std::string(alg) == "MD5" ? "md5" : "sha256";
    // In order: the hashed user name, the hash of A1 (name:realm:password) and the hash of A2
    // (method:uri).
    const auto ref = python_hex({{py, "J\xc3\xa4s\xc3\xb8n Doe:api@example.org"},
                                 {py, "J\xc3\xa4s\xc3\xb8n Doe:api@example.org:Secret, or not?"},
                                 {py, "GET:/doe.json"}});
    ASSERT_EQ(ref.size(), 3u) << "python3 hashlib not usable";
    EXPECT_EQ(s.values.at("username"), ref[0]);
    EXPECT_EQ(s.values.at("userhash"), "true");
    EXPECT_EQ(s.quoted.count("userhash"), 0u);
    // A1 keeps the plain name: the response equals the one without user hashing.
    digest_challenge plain = d;
    plain.userhash = false;
    // digest_response() takes the nonce count as finished text, whereas digest_authorization()
    // takes the number 1 and formats it as eight digits.
    EXPECT_EQ(s.values.at("response"),
              digest_response(plain, "J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?", "GET",
                              "/doe.json", "00000001", "cn"));
    // This needs a second Python run because its input contains two digests from the first:
    // HA1:nonce:nc:cnonce:qop:HA2.
    const auto resp = python_hex({{py, ref[1] + ":n0nce:00000001:cn:auth:" + ref[2]}});
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(s.values.at("response"), resp[0]);
  }
}

// Pins the hash functions by themselves, so that a failure in the other tests can be told apart as
// a mistake in how the hashed strings are put together.
TEST(HttpDigest, DigestsMatchPublishedValues) {
  EXPECT_EQ(parse_details::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(parse_details::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(parse_details::sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-512/256 starts from initial values of its own, so cutting a SHA-512 digest to 32 bytes
  // would not give this result.
  EXPECT_EQ(hash_hex(digest_algorithm::sha512_256, "abc"),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

// Without qop the response is H(HA1:nonce:HA2). A count and a client nonce are still passed in,
// and neither may reach the header or the hash.
TEST(HttpDigest, ChallengeWithoutQopGetsTheRfc2069Form) {
  const digest_challenge d = challenge_of(R"(Digest realm="r", nonce="abc")");
  EXPECT_EQ(d.qop, qop_kind::none);
  const auto h = digest_authorization(d, "u", "p", "GET", "/x", 1, "cn");
  ASSERT_TRUE(h);
  const Sent s = parse_sent(*h);
  EXPECT_EQ(s.values.count("qop"), 0u);
  EXPECT_EQ(s.values.count("nc"), 0u);
  EXPECT_EQ(s.values.count("cnonce"), 0u);
  // The challenge named neither algorithm nor opaque, so the answer names neither, and MD5 applies
  // as the default.
  EXPECT_EQ(s.values.count("algorithm"), 0u);
  EXPECT_EQ(s.values.count("opaque"), 0u);
  const std::string ha1 = parse_details::md5("u:r:p"), ha2 = parse_details::md5("GET:/x");
  EXPECT_EQ(s.values.at("response"), parse_details::md5(ha1 + ":abc:" + ha2));
}

// auth wins over auth-int wherever it stands in the list. An empty list is a valid choice,
// qop_kind::none, whereas a list with only unknown tokens gives no value at all, so the two cases
// must not be merged.
TEST(HttpDigest, QopChoiceAuthIntAndSessVariants) {
  EXPECT_EQ(choose_qop("auth,auth-int"), qop_kind::auth);
  EXPECT_EQ(choose_qop("auth-int, auth"), qop_kind::auth);
  EXPECT_EQ(choose_qop(" auth-int "), qop_kind::auth_int);
  EXPECT_EQ(choose_qop(""), qop_kind::none);
  EXPECT_FALSE(choose_qop("token-x"));

  // auth-int hashes the body into A2.
  const digest_challenge di = challenge_of(R"(Digest realm="r", nonce="n", qop="auth-int")");
  const auto hi = digest_authorization(di, "u", "p", "POST", "/x", 1, "c", "{}");
  ASSERT_TRUE(hi);
  const std::string ha1 = parse_details::md5("u:r:p");
  EXPECT_EQ(parse_sent(*hi).values.at("response"),
            parse_details::md5(ha1 + ":n:00000001:c:auth-int:" +
                               parse_details::md5("POST:/x:" + parse_details::md5("{}"))));
  EXPECT_EQ(parse_sent(*hi).values.at("qop"), "auth-int");

  // -sess: A1 hashed again with both nonces.
  const digest_challenge ds =
      challenge_of(R"(Digest realm="r", nonce="n", qop="auth", algorithm=SHA-256-sess)");
  const auto hs = digest_authorization(ds, "u", "p", "GET", "/x", 1, "c");
  ASSERT_TRUE(hs);
  const auto H = [](const std::string& t) { return parse_details::sha256(t); };
  // Read from the inside: H("u:r:p") is joined with server nonce n and client nonce c and hashed
  // again, and that digest takes the place of HA1 in the usual formula.
  EXPECT_EQ(parse_sent(*hs).values.at("response"),
            H(H(H("u:r:p") + ":n:c") + ":n:00000001:c:auth:" + H("GET:/x")));
  EXPECT_EQ(parse_sent(*hs).values.at("algorithm"), "SHA-256-sess");

  // Unknown algorithms are not answered with a guess.
  EXPECT_FALSE(to_digest(parse_www_authenticate(R"(Digest realm="r", nonce="n", algorithm=SHA3)").at(0)));
}

TEST(HttpDigest, ParsesChallengeListsAndRefusesMalformedOnes) {
  // Several challenges in one value; quoted commas, escapes and blanks around '='.
  auto list = parse_www_authenticate(
      R"(Basic realm="a, b", Digest realm = "x\"y" , nonce="n", qop="auth,auth-int", stale=TRUE, Newauth)");
  // Commas separate parameters as well as challenges: the one before nonce stays inside the Digest
  // challenge, while the one before Newauth opens a third challenge without parameters.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].scheme, "Basic");
  EXPECT_EQ(list[0].param("realm"), "a, b");
  EXPECT_EQ(list[1].param("realm"), "x\"y");
  // Parameter names match without regard to case, as does the value TRUE of stale below.
  EXPECT_EQ(list[1].param("QOP"), "auth,auth-int");
  EXPECT_TRUE(to_digest(list[1])->stale);
  EXPECT_EQ(list[2].scheme, "Newauth");
  // The first of a repeated name wins.
  EXPECT_EQ(parse_www_authenticate(R"(Digest nonce="a", nonce="b")").at(0).param("nonce"), "a");
  // Malformed: missing comma, open quote, backslash at the end, control character.
  for (const char* bad : {R"(Digest realm="r" nonce="n")", R"(Digest realm="r, nonce="n)",
                          "Digest realm=\"r\\", "Digest realm=\"a\x01\", nonce=\"n\"",
                          "Digest realm=a/b, nonce=n"}) {
    // One bad spot empties the whole list rather than dropping a single parameter. The last entry
    // fails because a slash may not appear in an unquoted value.
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parse_www_authenticate(bad).empty());
  }
  // A Digest challenge without nonce cannot be answered.
  EXPECT_FALSE(to_digest(parse_www_authenticate(R"(Digest realm="r")").at(0)));
}

// The authenticator keeps the chosen challenge, its client nonce and the nonce count between
// calls: on_challenge() sets them, and each authorization() under Digest uses the next count.
TEST(HttpDigest, AuthenticatorPrefersDigestAndCountsNonceUse) {
  authenticator a;
  ASSERT_TRUE(a.on_challenge(
      R"(Basic realm="r", Digest realm="r", nonce="n1", qop="auth", Digest realm="r", nonce="n2", qop="auth", algorithm=SHA-256)"));
  EXPECT_EQ(a.current(), authenticator::scheme::digest);
  const auto h1 = a.authorization("u", "p", "GET", "/a");
  const auto h2 = a.authorization("u", "p", "GET", "/b");
  ASSERT_TRUE(h1 && h2);
  const Sent s1 = parse_sent(*h1), s2 = parse_sent(*h2);
  EXPECT_EQ(s1.values.at("nonce"), "n2");  // the SHA-256 one
  EXPECT_EQ(s1.values.at("nc"), "00000001");
  EXPECT_EQ(s2.values.at("nc"), "00000002");
  EXPECT_EQ(s1.values.at("cnonce"), s2.values.at("cnonce"));
  EXPECT_NE(s1.values.at("response"), s2.values.at("response"));
  // A new challenge starts counting again with a new client nonce.
  ASSERT_TRUE(a.on_challenge(R"(Digest realm="r", nonce="n3", qop="auth")"));
  const Sent s3 = parse_sent(*a.authorization("u", "p", "GET", "/a"));
  EXPECT_EQ(s3.values.at("nc"), "00000001");
  EXPECT_NE(s3.values.at("cnonce"), s1.values.at("cnonce"));

  // The realm text contains the word digest in mixed case, so the scheme has to come from the
  // parsed challenge and not from a search through the header.
  ASSERT_TRUE(a.on_challenge(R"(Basic realm="dIgEsT area")"));
  EXPECT_EQ(*a.authorization("Aladdin", "open sesame", "GET", "/"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Basic joins name and password with a colon and the server splits at the first one, so a name
  // containing a colon cannot be expressed.
  EXPECT_FALSE(a.authorization("a:b", "p", "GET", "/"));
  // A challenge with no supported scheme also discards the Basic one accepted before, as the next
  // call shows.
  EXPECT_FALSE(a.on_challenge("Bearer realm=\"x\""));
  EXPECT_FALSE(a.authorization("u", "p", "GET", "/"));
}

// A quote or backslash in the name is escaped and must survive the round trip. CR and LF are
// refused instead, since they would end the header line and begin another.
TEST(HttpDigest, QuotesAndRefusesWhatWouldBreakTheHeader) {
  const digest_challenge d = challenge_of(R"(Digest realm="r", nonce="n", qop="auth")");
  const auto h = digest_authorization(d, "we\"ird\\", "p", "GET", "/", 1, "c");
  ASSERT_TRUE(h);
  EXPECT_EQ(parse_sent(*h).values.at("username"), "we\"ird\\");
  EXPECT_FALSE(digest_authorization(d, "u\r\nX: y", "p", "GET", "/", 1, "c"));
  // With qop=auth the client nonce is part of both the header and the hash, so an empty one is
  // refused.
  EXPECT_FALSE(digest_authorization(d, "u", "p", "GET", "/", 1, ""));
}

// 32 hex digits and four hyphens make 36 characters. Position 14 holds the version; position 19
// holds the variant, whose top bits are 10, which leaves 8, 9, a or b. The lookup accepts lower
// case only.
TEST(HttpDigest, UuidsAreVersionFourAndDistinct) {
  const std::string a = hl::uuid_generator::gen(), b = hl::uuid_generator::gen();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
