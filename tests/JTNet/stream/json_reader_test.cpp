// The session's JSON reader against a fresh jsoncpp parser per text (msg::read_json): the same
// code and the same values for every text, flat or not, and nothing kept from one text to the
// next on the same reader.
#include <json_reader.h>
#include <stream_msg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wz;
using namespace std::string_literals;

namespace {

// Couples the return code with the values filled in alongside it, so a whole outcome can be passed
// around and compared. rc has no initial value: each place that makes a Read assigns it before
// comparing.
struct Read {
    int rc;
    msg::reading r;
};

// The reference side of the comparisons: read_json is handed only the text and the live flag, no
// reader object, so its outcome can't depend on the texts a test has read before.
Read fresh(const std::string& text, bool live)
{
    Read out;
    out.rc = msg::read_json(text, live, out.r);
    return out;
}

// Uses EXPECT rather than ASSERT throughout, so one differing field doesn't hide the others, and
// each failure carries the text that caused it. A field added to msg::reading goes unchecked until
// it gets a line here.
void expect_same(const Read& want, const Read& got, const std::string& what)
{
    EXPECT_EQ(want.rc, got.rc) << what;
    // Values read before a failure count too, so they are compared whatever the code.
    EXPECT_EQ(want.r.msg_type, got.r.msg_type) << what;
    EXPECT_EQ(want.r.result, got.r.result) << what;
    EXPECT_EQ(want.r.encrypt_length, got.r.encrypt_length) << what;
    EXPECT_EQ(want.r.open_result, got.r.open_result) << what;
    EXPECT_EQ(want.r.check_id, got.r.check_id) << what;
    EXPECT_EQ(want.r.session_id, got.r.session_id) << what;
    EXPECT_EQ(want.r.index_time, got.r.index_time) << what;
}

// Texts devices send, the edges of the flat form, and texts only a full parser reads.
const std::vector<std::string> kTexts = {
    // flat
    "{\"msg_type\":8}",
    "{\n\t\"msg_type\" : 8\n}",
    "  {\"msg_type\":8}  \r\n",
    "{\"msg_type\":1,\"result\":408}",
    "{\n\t\"encrypt_length\" : 0,\n\t\"index_time\" : 12\n}",
    "{\"check_id\":\"c\",\"session_id\":\"s\",\"result\":500}",
    "{\"check_id\":12,\"session_id\":true}",
    "{\"check_id\":-7,\"session_id\":null}",
    "{\"check_id\":false}",
    "{\"result\":200}",
    "{\"result\":\"200\"}",
    "{\"result\":2147483647}",
    "{\"result\":2147483648}",
    "{\"result\":-2147483648}",
    "{\"result\":-2147483649}",
    "{\"result\":null}",
    "{\"result\":true}",
    "{\"encrypt_length\":228}",
    "{\"encrypt_length\":-1}",
    "{\"encrypt_length\":4294967295}",
    "{\"encrypt_length\":4294967296}",
    "{\"encrypt_length\":\"228\"}",
    "{\"encrypt_length\":228,\"result\":\"x\"}",
    "{\"index_time\":77,\"result\":404}",
    "{\"index_time\":-77}",
    "{\"index_time\":0,\"encrypt_length\":28}",
    "{\"index_time\":999999999999999999}",
    "{\"index_time\":\"77\"}",
    "{\"msg_type\":-1}",
    "{\"msg_type\":-0}",
    "{\"msg_type\":4294967304}",
    "{\"msg_type\":true}",
    "{\"msg_type\":null}",
    "{\"msg_type\":\"8\"}",
    "{\"msg_type\":8,\"msg_type\":9}",
    "{\"result\":\"x\",\"result\":201}",
    "{\"result\":201,\"result\":\"x\"}",
    "{\"check_id\":\"a\",\"session_id\":\"b\",\"check_id\":\"c\"}",
    "{}",
    "{ \t}",
    "{\"other\":1}",
    "{\"\":1,\"msg_type\":2}",
    "{\"Msg_type\":8}",
    // left to jsoncpp
    "{\"msg_type\":8.9}",
    "{\"msg_type\":1e2}",
    "{\"msg_type\":08}",
    "{\"msg_type\":-}",
    "{\"msg_type\":+8}",
    "{\"index_time\":9999999999999999999}",
    "{\"index_time\":18446744073709551616}",
    "{\"check_id\":1.5,\"session_id\":-0.25}",
    "{\"check_id\":\"a\\\"b\",\"session_id\":\"\\u00e9\\n\"}",
    "{\"check_id\":\"caf\xc3\xa9\"}",
    "{\"check_id\":\"tab\there\"}",
    "{/*c*/\"msg_type\":8}",
    "{\"msg_type\":8} // c",
    "{\"msg_type\":8}xyz",
    "{\"msg_type\":8}{\"msg_type\":9}",
    "{\"msg_type\":8,}",
    "{\"msg_type\":[8]}",
    "{\"msg_type\":{\"a\":1}}",
    "{\"other\":[1,2],\"result\":3}",
    "{\"other\":{\"msg_type\":8},\"result\":3}",
    "{'msg_type':8}",
    "{msg_type:8}",
    "{\"msg_type\":tru}",
    "{\"msg_type\":truex}",
    "{\"msg_type\":nul}",
    "\xef\xbb\xbf{\"msg_type\":8}",
    "[1,2]",
    "8",
    "\"s\"",
    "null",
    "",
    "{\"msg_type\":",
    "{\"msg_type\"",
    "{\"msg_type\":8",
    "{\"msg_type\" 8}",
    "{\"msg_type\":8 \"result\":1}",
    "{\"check_id\":\"a\0b\"}"s,
    "{\"msg_type\":8}\0"s,
};

}  // namespace

TEST(StreamJsonReader, ReadsEveryTextAsAFreshParserDoes)
{
    // Declared outside both loops on purpose: with a reader per text, leftovers from the previous
    // text could never show up.
    msg::json_reader reader;  // one for all, as a session keeps it
    for (bool live : {false, true})
        for (const auto& text : kTexts) {
            // A new Read for each call, so a value left by the previous text can only come from
            // the reader, not from the output record.
            Read got;
            got.rc = reader.read(text, live, got.r);
            expect_same(fresh(text, live), got, (live ? "live: " : "") + text);
            // The same text goes straight through read_parsed on the same reader, so both entry
            // points are held to the fresh parser's answer and each one runs right after the other
            // has used the reader.
            Read parsed;
            parsed.rc = reader.read_parsed(text, live, parsed.r);
            expect_same(fresh(text, live), parsed, "parsed: " + text);
        }
}

TEST(StreamJsonReader, NothingCarriesFromOneTextToTheNext)
{
    struct Pair {
        std::string first, second;
    };
    const Pair pairs[] = {
        {"{\"msg_type\":", "{\"msg_type\":8}"},
        {"{\"msg_type\":", "{/*c*/\"msg_type\":8}"},
        {"[1,{\"check_id\":\"x\"}", "{\"result\":3}"},
        {"{\"msg_type\":[8]}", "{\"msg_type\":9}"},
        {"{\"check_id\":\"a\",\"session_id\":\"b\"}", "{\"result\":3}"},
        {"{\"check_id\":\"a\",/*c*/\"session_id\":\"b\"}", "{/*c*/\"result\":3}"},
        {"{\"check_id\":\"a\",/*c*/\"session_id\":\"b\"}", "{\"result\":3}"},
        {"{\"check_id\":\"a\",\"session_id\":\"b\"}", "{/*c*/\"result\":3}"},
        {"{\"encrypt_length\":28,\"index_time\":4}", "{\"index_time\":5.5}"},
    };
    for (const auto& p : pairs) {
        // One reader per pair: whatever differs from the fresh parser in the second read was left
        // by p.first alone. The code of the first read is dropped because several first texts are
        // meant to fail.
        msg::json_reader reader;
        msg::reading first;
        (void)reader.read(p.first, true, first);
        // The second read gets its own output record, separate from `first`, so check_id "a" from
        // the fifth pair could reach it only through the reader.
        Read second;
        second.rc = reader.read(p.second, true, second.r);
        expect_same(fresh(p.second, true), second, p.first + " then " + p.second);
    }
    msg::json_reader reader;
    msg::reading r;
    ASSERT_EQ(0, reader.read("{\"check_id\":\"a\",/*c*/\"session_id\":\"b\"}", false, r));
    // Empties the test's own record, which still holds check_id "a" from the first read; without
    // this the check below couldn't tell a leftover in r from one in the reader.
    r = {};
    ASSERT_EQ(0, reader.read("{/*c*/\"result\":3}", false, r));
    EXPECT_FALSE(r.check_id.has_value());
    EXPECT_TRUE(r.open_result);
    EXPECT_EQ(3, r.result);
}

// A device's text nested beyond the parser's limit is refused as text that does not parse; the
// reader is usable afterwards.
TEST(StreamJsonReader, TextNestedTooDeepIsAParseError)
{
    // 1100 arrays inside each other, above jsoncpp's default limit of 1000. The brackets are
    // balanced and the object is closed, so depth is the only reason to refuse the text.
    const std::string deep = "{\"result\":" + std::string(1100, '[') + std::string(1100, ']') + "}";
    msg::json_reader reader;
    msg::reading r;
    EXPECT_EQ(msg::json_parse_error, reader.read(deep, false, r));
    EXPECT_EQ(msg::json_parse_error, fresh(deep, false).rc);
    r = {};
    // Same reader as for the refused text. The comment in this one keeps it from being flat, so it
    // is the full parser that has to work again after the refusal.
    ASSERT_EQ(0, reader.read("{/*c*/\"result\":3}", false, r));
    EXPECT_EQ(3, r.result);
}
