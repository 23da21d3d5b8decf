// The message-head parser: line forms, joining of repeated and folded headers, the head cap,
// request heads with paths and queries, and feeding in arbitrary pieces.
#include "rtsp/header_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using rtsp::helper::header_parser;
using rtsp::helper::tribool;

namespace {

// Feeds message heads to the header parser and checks its verdict (yes, no or undecided), the
// number of bytes consumed and the resulting field map. parse_all turns a string into the parser's
// byte input; its reply flag chooses between a status line and a request line at the start. Each
// head gets a fresh parser, because a parser that has reached a verdict keeps it. The tests go
// from the single-line helpers to whole replies, then to split input, the size cap and request
// lines with queries.
header_parser::result parse_all(header_parser& p, const std::string& text, bool reply = true) {
  return p.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), reply);
}

struct HeadCase {
  const char* name;
  std::string head;
  // Undecided means that no fault was found but the closing blank line has not arrived yet.
  tribool want;
  std::map<std::string, std::string> fields;  // expected values (subset)
};

}  // namespace

TEST(HeaderParser, LineParsersFollowTheirForms) {
  rtsp::helper::status_line_fields s;
  EXPECT_TRUE(rtsp::helper::response_line_parser("RTSP/1.0 200 OK", s));
  EXPECT_EQ(s.status_code, "200");
  // Only the first three digits are taken, so "2000" passes as "200". The next line shows that the
  // version's separator need not be a dot.
  EXPECT_TRUE(rtsp::helper::response_line_parser("RTSP/1.0 2000 OK", s));
  EXPECT_EQ(s.status_code, "200");
  EXPECT_TRUE(rtsp::helper::response_line_parser("RTSP/1x0 401 Unauthorized", s));
  EXPECT_EQ(s.status_code, "401");
  // A marker value: the two refused lines below must leave the output as it was.
  s.status_code = "kept";
  EXPECT_FALSE(rtsp::helper::response_line_parser("RTSP/1.0 200", s));
  EXPECT_FALSE(rtsp::helper::response_line_parser("HTTP/1.0 200 OK", s));
  EXPECT_EQ(s.status_code, "kept");

  rtsp::helper::header_fields h;
  // Blanks before the value are dropped but those after it stay, so "   abc " gives "abc ". An
  // empty name, as in ":x", is accepted at this level.
  ASSERT_TRUE(rtsp::helper::header_field_parser("Session:   abc ", h));
  EXPECT_EQ(h.name, "Session");
  EXPECT_EQ(h.value, "abc ");
  ASSERT_TRUE(rtsp::helper::header_field_parser(":x", h));
  EXPECT_EQ(h.name, "");
  EXPECT_FALSE(rtsp::helper::header_field_parser("no colon", h));

  // Success is exactly three digits from 200 to 299; a longer or shorter string is refused even
  // when it starts with 2.
  for (const char* ok : {"200", "201", "299"}) EXPECT_TRUE(rtsp::helper::status_code_parser(ok)) << ok;
  for (const char* bad : {"300", "199", "20", "2000", "2a0", ""}) EXPECT_FALSE(rtsp::helper::status_code_parser(bad)) << bad;

  // The lookup is case-sensitive and expects lower case, so a caller has to lower the name first.
  // "public" is not in the set, since its repeats are joined to a list.
  EXPECT_TRUE(rtsp::helper::is_unduplicate_header("content-length"));
  EXPECT_FALSE(rtsp::helper::is_unduplicate_header("Content-Length"));
  EXPECT_FALSE(rtsp::helper::is_unduplicate_header("public"));
}

TEST(HeaderParser, ReplyHeadsTable) {
  // Expected names are in lower case, as the parser stores them. The status code, path and query
  // share the map with the real headers, which is why a header named status_code must be refused:
  // it could turn a 401 into a 200. In a folded line the leading blanks shrink to one space, so
  // "DESCRIBE," followed by "   SETUP," reads "DESCRIBE, SETUP,".
  const std::vector<HeadCase> cases = {
      {"plain", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 12\r\n\r\n", tribool::yes,
       {{"status_code", "200"}, {"cseq", "1"}, {"content-length", "12"}, {"path", ""}, {"query", ""}}},
      {"no headers", "RTSP/1.0 200 OK\r\n\r\n", tribool::yes, {{"status_code", "200"}}},
      {"names any case, blanks after colon dropped", "RTSP/1.0 200 OK\r\nSESSION:  \t abc;timeout=60\r\n\r\n",
       tribool::yes, {{"session", "abc;timeout=60"}}},
      {"blank before colon belongs to the name", "RTSP/1.0 200 OK\r\nSession : x\r\n\r\n", tribool::yes,
       {{"session ", "x"}}},
      // Repeated headers form one comma-separated list (RFC 7230 3.2.2), whatever case the name has.
      {"repeated CSeq", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nCSeq: 4\r\n\r\n", tribool::yes, {{"cseq", "3,4"}}},
      {"Public on two lines", "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE\r\npublic: SETUP, PLAY\r\n\r\n",
       tribool::yes, {{"public", "OPTIONS, DESCRIBE,SETUP, PLAY"}}},
      {"two challenges",
       "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: Digest realm=\"r\", "
       "nonce=\"n\"\r\n\r\n",
       tribool::yes, {{"www-authenticate", "Basic realm=\"r\",Digest realm=\"r\", nonce=\"n\""}}},
      {"folded line continues its header",
       "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE,\r\n   SETUP,\r\n\tPLAY\r\nCSeq: 2\r\n\r\n", tribool::yes,
       {{"public", "OPTIONS, DESCRIBE, SETUP, PLAY"}, {"cseq", "2"}}},
      // The same session id twice is one Session header; different ids are kept for the caller to refuse.
      {"same session twice", "RTSP/1.0 200 OK\r\nSession: 4711\r\nsession:  4711 \r\n\r\n", tribool::yes,
       {{"session", "4711"}}},
      {"same session, timeout on the first", "RTSP/1.0 200 OK\r\nSession: 4711;timeout=60\r\nSession: 4711\r\n\r\n",
       tribool::yes, {{"session", "4711;timeout=60"}}},
      {"two sessions", "RTSP/1.0 200 OK\r\nSession: 4711\r\nSession: 4712\r\n\r\n", tribool::yes,
       {{"session", "4711,4712"}}},
      {"same length twice", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", tribool::yes,
       {{"content-length", "5"}}},
      {"two different lengths", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", tribool::no, {}},
      {"fold before any header", "RTSP/1.0 200 OK\r\n folded\r\n\r\n", tribool::no, {}},
      {"header without colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n", tribool::no, {}},
      {"CR without LF", "RTSP/1.0 200 OK\r\nCSeq: 1\rX\r\n\r\n", tribool::no, {}},
      {"byte above 0x7f", "RTSP/1.0 200 OK\r\nServer: caf\xc3\xa9\r\n\r\n", tribool::no, {}},
      {"header overwriting the status", "RTSP/1.0 401 Unauthorized\r\nstatus_code: 200\r\n\r\n", tribool::no, {}},
      {"HTTP status line", "HTTP/1.0 200 OK\r\n\r\n", tribool::no, {}},
      {"unfinished head", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", tribool::undecided, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    header_parser p;
    const auto r = parse_all(p, c.head);
    EXPECT_EQ(r.done, c.want);
    // The whole length is consumed only by an accepted head; a refused one may stop at the
    // offending byte.
    if (c.want == tribool::yes) {
      EXPECT_EQ(r.consumed, c.head.size());
    }
    for (const auto& [k, v] : c.fields) {
      // Looks the name up with find, because get() would add an empty entry for a missing name and
      // hide its absence.
      const auto it = p.fields().find(k);
      ASSERT_NE(it, p.fields().end()) << k;
      EXPECT_EQ(it->second, v) << k;
    }
  }
}

TEST(HeaderParser, StopsAtTheHeadAndAnswersTheSameAfterwards) {
  const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 3\r\n\r\n";
  header_parser p;
  const auto r = parse_all(p, head + "abc");
  EXPECT_EQ(r.done, tribool::yes);
  // The three body bytes are not counted, so a caller finds the body at its data plus consumed.
  EXPECT_EQ(r.consumed, head.size());
  EXPECT_EQ(p.feed('x', true), tribool::yes);

  header_parser bad;
  EXPECT_EQ(parse_all(bad, "RTSP/1.0 200 OK\r\nbroken\r\n\r\n").done, tribool::no);
  // A spent parser that failed keeps saying so.
  EXPECT_EQ(bad.feed('\n', true), tribool::no);
}

TEST(HeaderParser, AnySplitOfTheBytesGivesTheSameFields) {
  const std::string head =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 12\r\nWWW-Authenticate: Basic realm=\"GStreamer RTSP Server\"\r\n"
      "WWW-Authenticate: Digest realm=\"GStreamer RTSP Server\", nonce=\"0a0b13e5732988d5\"\r\nServer: "
      "GStreamer RTSP server\r\nPublic: OPTIONS,\r\n DESCRIBE\r\n\r\n";
  header_parser whole;
  ASSERT_EQ(parse_all(whole, head).done, tribool::yes);
  // Pieces of one byte split every CRLF, fold and header name; the larger sizes move the cuts to
  // other places and let a piece span line ends.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
    header_parser p;
    header_parser::result r{tribool::undecided, 0};
    // Stops at the first verdict. The parser itself carries the state between calls, so each call
    // gets only the new bytes.
    for (size_t at = 0; at < head.size() && r.done == tribool::undecided; at += piece) {
      const size_t n = std::min(piece, head.size() - at);
      r = p.parse(reinterpret_cast<const uint8_t*>(head.data()) + at, n, true);
    }
    EXPECT_EQ(r.done, tribool::yes) << piece;
    // Compares the complete maps, so the joined challenges and the folded Public line must also
    // come out the same.
    EXPECT_EQ(p.fields(), whole.fields()) << piece;
  }
}

TEST(HeaderParser, HeadIsCappedAt4095Bytes) {
  const std::string start = "RTSP/1.0 200 OK\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 20 and 4 bytes, which leaves 4071 for the value. The head of 4095 bytes,
  // closing blank line included, is the longest accepted.
  std::string fits = start + std::string(4095 - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(fits.size(), 4095u);
  header_parser p;
  EXPECT_EQ(parse_all(p, fits).done, tribool::yes);

  std::string over = start + std::string(4096 - start.size() - end.size(), 'a') + end;
  header_parser q;
  const auto r = parse_all(q, over);
  EXPECT_EQ(r.done, tribool::no);
  // One more byte is too many even though it would complete the head: the refusal comes at byte
  // 4096, and that byte is counted as consumed.
  EXPECT_EQ(r.consumed, 4096u);

  // An endless header line is refused at the cap, not collected.
  header_parser endless;
  std::string flood = start + std::string(100000, 'b');
  EXPECT_EQ(parse_all(endless, flood).done, tribool::no);
}

TEST(HeaderParser, RequestHeadsWithPathAndQuery) {
  header_parser p;
  ASSERT_EQ(parse_all(p, "DESCRIBE /a/b?x=1&y=%41#top RTSP/1.0\r\nCSeq: 1\r\n\r\n", false).done, tribool::yes);
  EXPECT_EQ(p.get("method"), "DESCRIBE");
  EXPECT_EQ(p.get("path"), "/a/b");
  // The query field stays as sent, without the fragment "#top", while queries() holds decoded
  // values: "%41" is "A" there.
  EXPECT_EQ(p.get("query"), "x=1&y=%41");
  EXPECT_EQ(p.get("version_major"), "1");
  EXPECT_EQ(p.get("version_minor"), "0");
  EXPECT_EQ(p.queries(), (std::map<std::string, std::string>{{"x", "1"}, {"y", "A"}}));

  // An item without "=" ends the collection: from "a=1&b&c=3" only a is kept, yet the head is
  // accepted. A value may contain "=", since only the first one separates name and value. Paths
  // are judged after unescaping, so a hidden ".." or a zero byte is refused while "%41" passes.
  struct {
    const char* line;
    tribool want;
    std::map<std::string, std::string> queries;
  } cases[] = {
      {"OPTIONS /s?a=1&b&c=3 RTSP/1.0", tribool::yes, {{"a", "1"}}},
      {"OPTIONS /s?a=1=2 RTSP/1.0", tribool::yes, {{"a", "1=2"}}},
      {"OPTIONS /x/../y RTSP/1.0", tribool::no, {}},
      // An escaped ".." climbs out as well as a plain one.
      {"OPTIONS /x/%2e%2e/y RTSP/1.0", tribool::no, {}},
      {"OPTIONS /x/%00/y RTSP/1.0", tribool::no, {}},
      {"OPTIONS /x/%41/y RTSP/1.0", tribool::yes, {}},
  };
  for (const auto& c : cases) {
    header_parser q;
    EXPECT_EQ(parse_all(q, std::string(c.line) + "\r\n\r\n", false).done, c.want) << c.line;
    if (c.want == tribool::yes) {
      EXPECT_EQ(q.queries(), c.queries) << c.line;
    }
  }
}

TEST(HeaderParser, GetLeavesAnEmptyEntryForAMissingName) {
  header_parser p;
  ASSERT_EQ(parse_all(p, "RTSP/1.0 200 OK\r\n\r\n").done, tribool::yes);
  // Checked before the call to get(), which itself adds the entry; code that asks whether a header
  // was present has to look in fields().
  EXPECT_EQ(p.fields().count("session"), 0u);
  EXPECT_EQ(p.get("session"), "");
  EXPECT_EQ(p.fields().count("session"), 1u);
}
