// The save texts of list pages read through a layout: the SAX reader either declines a text or
// gives exactly the records the jsoncpp road gives (the tree read by from_json), and through the
// JSON API every text stores and sends the records of the jsoncpp road, or fails as it did.
#include "param_bed.h"

#include "CParamBase.h"
#include "encode_layout.h"
#include "field_codec.h"
#include "layout_list_reader.h"
#include "list_layouts.h"

#include <optional>
#include <string>
#include <vector>

using namespace param_test;

namespace {

using namespace jtparam;

// The jsoncpp road of a list save: nothing where the save fails.
std::optional<record_list> jsoncpp_road(const layout& l, const std::string& text, const record_list& base,
                                        uint32_t size)
{
    const auto v = CParamBase::parse_save(text);
    if (!v || !v->isArray() || v->size() > base.size())
        return std::nullopt;
    record_list edited = base;
    for (Json::ArrayIndex k = 0; k < v->size(); ++k) {
        const Json::Value& e = (*v)[k];
        if (!e.isObject() || !from_json(l, e, edited[k].data(), edited[k].size()))
            return std::nullopt;
        set_struct_size(edited[k], size);
    }
    return edited;
}

std::string hex_list(const std::optional<record_list>& l)
{
    if (!l)
        return "failed";
    std::string s;
    for (const auto& r : *l)
        s += hex(r) + " ";
    return s;
}

std::string whole_answer(const layout& l, const record_list& recs)
{
    const json_object_text object(l, recs[0].size(), true);
    std::string answer = "[";
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i)
            answer += ',';
        object.append(recs[i].data(), static_cast<int>(i), answer);
    }
    return answer + "]\n";
}

// Replaces the value of the first `"key":` in `text` (up to the next ',' or '}').
std::string with_value(std::string text, const std::string& key, const std::string& value)
{
    const std::string k = "\"" + key + "\":";
    const size_t at = text.find(k);
    if (at == std::string::npos)
        return text;
    const size_t from = at + k.size();
    text.replace(from, text.find_first_of(",}", from) - from, value);
    return text;
}

std::string deep(int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); }

// Values a saved key is given: numbers of every width and form, numbers as strings, texts with
// escapes, and objects and arrays where a scalar belongs.
const std::vector<std::string>& edit_values()
{
    static const std::vector<std::string> v = {
        "5", "-7", "0", "-0", "255", "65535", "70000", "-2147483648", "4294967296", "999999999999999999",
        "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "1.5", "-2.7", "1e3", "2E-1", "1e400", "-1e400",
        // Past a double's range though RapidJSON takes the token; just inside it; below it; other forms.
        "2e308", "-2e308", "1.8e308", "17976931348623158080e289", "1.7976931348623157e308", "17976931348623158079e289",
        "1e-400", "-1e-400", "-0.0", "0e0", "1E+2", "123456789012345678901234567890", "0.5e-5",
        "true", "false", "null", "\"5\"", "\"x\"", "\"\"", "\"a plain text longer than any field of these records\"",
        "\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\"", "\"\\u0000z\"", "\"\\udc00\"", "[]", "{}", "[1,2,3]",
        "[{\"item\":1},{\"item\":2}]", "{\"a\":{\"b\":[1,{\"c\":2}]}}", "[[1,2],[3]]",
        "[{\"WLo\":1,\"WHi\":2},{\"WLo\":3}]"};
    return v;
}

// Whole texts beside the edits: odd forms, bad JSON, duplicate and escaped keys, deep nesting.
std::vector<std::string> odd_texts(const std::string& key)
{
    const std::string k = "\"" + key + "\"";
    std::vector<std::string> t = {
        "", "null", " ", "[", "[{}", "[{}] x", "[{}]//c", "/*c*/[{}]", "[{},]", "[{" + k + ":1,}]", "\xEF\xBB\xBF[{" + k + ":1}]",
        "{" + k + ":1}", "5", "\"s\"", "[5]", "[[1]]", "[null]", "[{" + k + ":1},7]", "[{}, []]", "[]", "[{}]", "[{},{}]",
        "[{},{},{}]", "[{},{},{},{}]", "[{" + k + ":1," + k + ":2}]", "[{" + k + ":\"x\"," + k + ":2}]",
        "[{" + k + ":2," + k + ":\"x\"}]", "[{" + k + ":{}," + k + ":3}]", "[{" + k + ":3," + k + ":{}}]",
        "[{\"x\":" + deep(100) + "," + k + ":4}]", "[{\"x\":" + deep(2000) + "," + k + ":4}]", deep(70),
        "[{" + k + ":01}]", "[{" + k + ":+1}]", "[{" + k + ":.5}]", "[{" + k + ":1.}]", "[{" + k + ":-}]",
        "[{" + k + ":NaN}]", "[{" + k + ":Infinity}]", "[{" + k + ":tru}]", "[{" + k + ":'a'}]", "[{" + key + ":1}]",
        " \t\r\n[{" + k + ":2}] \t\r\n", "[{" + k + ":\"a\x01" "b\"}]", "[{" + k + ":\"\\ud800\"}]",
        "[{" + k + ":\"\\ud800\\u0041\"}]", "[{" + k + ":\"\\q\"}]", "[{\"unknown\":{\"a\":[1,2,{\"b\":null}]}," + k + ":6}]",
        "[{\"ch\":0," + k + ":7,\"zz\":\"\xff\xfe\"}]", "[{" + k + ":1}]" + std::string("\0x", 2),
        "[{\"x\":\"a" + std::string("\0", 1) + "b\"," + k + ":1}]",
        // Numbers jsoncpp refuses where nothing is saved: nested, in a later element, in the root array.
        "[{\"x\":[1,{\"y\":2e308}]," + k + ":1}]", "[{" + k + ":1},{\"x\":-9e308}]", "[{" + k + ":1},2e308]",
        "[{\"x\":[" + std::string(400, '9') + "]," + k + ":1}]", "[{\"x\":[1" + std::string(320, '0') + "e-30]," + k + ":1}]"};
    // The key written with an escape: jsoncpp reads it as the key.
    std::string escaped = key;
    escaped.replace(0, 1, "\\u00" + std::string(1, "0123456789abcdef"[key[0] >> 4]) +
                              std::string(1, "0123456789abcdef"[key[0] & 15]));
    t.push_back("[{\"" + escaped + "\":8}]");
    return t;
}

TEST(LayoutListReader, EveryTextGetsTheRecordsOfTheJsoncppRoadOrIsDeclined)
{
    std::mt19937 rng(79);
    for (const auto& lc : list_layouts()) {
        SCOPED_TRACE(lc.name);
        const layout_list_reader reader(lc.fields);
        record_list base;
        for (int c = 0; c < 3; ++c) {
            auto r = random_bytes(rng, lc.size);
            // Texts without quotes or escapes, so the whole answer is plain JSON.
            for (size_t i = 24; i < 57 && i < r.size(); ++i)
                r[i] = static_cast<uint8_t>('a' + rng() % 26);
            base.push_back(r);
        }
        const std::string answer = whole_answer(lc.fields, base);
        std::vector<std::string> texts = {answer};
        std::vector<std::string> keys;
        for (const auto& f : lc.fields)
            if (f.dir & S)
                keys.push_back(f.key);
        keys.push_back("q");  // shown, not saved
        keys.push_back("absent");
        for (const auto& key : keys) {
            for (const auto& v : edit_values()) {
                texts.push_back(with_value(answer, key, v));
                texts.push_back("[{\"" + key + "\":" + v + "},{},{\"" + key + "\":" + v + ",\"" + key + "\":5}]");
            }
            for (const auto& t : odd_texts(key))
                texts.push_back(t);
        }
        // Of the texts the jsoncpp road saves: read here, and left to that road.
        int read = 0, declined = 0;
        for (const auto& text : texts) {
            SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400) + "...");
            const auto road = jsoncpp_road(lc.fields, text, base, lc.size);
            const auto got = reader.edit(text, base, lc.size);
            if (got) {
                EXPECT_EQ(hex_list(got), hex_list(road));
            }
            if (road)
                ++(got ? read : declined);
        }
        EXPECT_GT(read, 0) << read << " read, " << declined << " declined";
        // A layout of scalars leaves to jsoncpp only the texts outside strict JSON (which jsoncpp
        // takes: trailing text, comments, trailing commas, "01", "-", "1.").
        if (lc.size == kEncodeSize) {
            EXPECT_GT(read, 3 * declined) << read << " read, " << declined << " declined";
        }
    }
}

TEST(LayoutListReader, ReadsTheWholeAnswerAndShortTextsOfScalarsItself)
{
    std::mt19937 rng(570);
    const layout fields = encode_layout(0, S, QS, Q, 0);
    const layout_list_reader reader(fields);
    record_list base;
    for (int c = 0; c < 4; ++c)
        base.push_back(sized(random_bytes(rng, kEncodeSize)));
    const std::string answer = whole_answer(fields, base);
    for (const std::string& text :
         std::vector<std::string>{answer, with_value(answer, "Bitrate", "9"), std::string(R"([{"Bitrate":5,"Fps":25},{"Bitrate":6}])"),
          std::string(R"([{"Fps":"25"}])"), std::string(R"([{"x":{"y":[1,{"z":2.5}]},"Fps":-1,"Fps":2}])"),
          std::string("[]"), std::string(R"([{"Bitrate":1.5}])"), with_value(answer, "Num", "2e308"),
          with_value(answer, "Num", "1e308"), std::string(R"([{"Num":2e308,"Fps":7}])"),
          std::string(R"([{"Num":-1.8e308,"Fps":7}])"), std::string(R"([{"Num":1e-400,"Fps":7}])")}) {
        SCOPED_TRACE(text);
        const auto road = jsoncpp_road(fields, text, base, kEncodeSize);
        const auto got = reader.edit(text, base, kEncodeSize);
        if (!road) {
            // A refused value (a number as a string) is left to jsoncpp, which fails the save.
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(hex_list(got), hex_list(road));
    }
}

class ParamSaveText : public PageBed {};

// Through jt_set_param: the records devsim receives and keeps are those of the jsoncpp road; a
// save that road fails sends nothing and fails with its code.
TEST_F(ParamSaveText, JtSetParamSendsTheRecordsOfTheJsoncppRoadForEveryText)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::mt19937 rng(571);
    const layout fields = encode_layout(0, S, QS, Q, 0);
    devsim::StoredPage stored;
    for (int c = 0; c < 4; ++c)
        stored.records.push_back(sized(random_bytes(rng, kEncodeSize)));
    d.store->put(570, stored);
    const std::string answer = d.query(570, 1000);
    ASSERT_FALSE(answer.empty());
    std::vector<std::string> texts = {
        answer, with_value(answer, "Bitrate", "9"), with_value(answer, "Fps", "\"12\""),
        with_value(answer, "VideoEncType", "{\"a\":1}"), with_value(answer, "CustomBitrate", "8192.9"),
        R"([{"Bitrate":5,"Fps":25},{"Bitrate":6,"Fps":20},{"Bitrate":7,"Fps":15},{"Bitrate":8,"Fps":10}])",
        R"([{"Bitrate":5,"unknown":{"a":[1,{"b":2}]},"Bitrate":3},{"Fps":true}])", R"([{"Bitrate":"5"}])",
        R"([{"Bitrate":5}/*c*/])", R"([{"Bitrate":5},])", "[{\"Bitrate\":", "null", "[{},{},{},{},{}]",
        "[{\"Bitrate\":1e400}]", "[{\"Bitrate\":18446744073709551615,\"Fps\":-0}]"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
        d.store->put(570, stored);
        ASSERT_EQ(d.query(570, 1000), answer);
        const auto road = jsoncpp_road(fields, text, stored.records, kEncodeSize);
        const int sets = d.store->sets(570);
        const int code = d.set(570, 2000, text);
        EXPECT_EQ(code, road ? 0 : -1);
        EXPECT_EQ(d.store->sets(570), sets + (road ? 1 : 0));
        EXPECT_EQ(hex_list(d.store->get(570).records), hex_list(road ? *road : stored.records));
    }
}

TEST_F(ParamSaveText, NumberJsoncppRefusesFailsTheSaveOfEachEncodingPage)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::mt19937 rng(572);
    for (const auto& p : list_layouts()) {
        if (p.page == 0)
            continue;
        SCOPED_TRACE(p.name);
        devsim::StoredPage stored;
        for (int c = 0; c < 3; ++c)
            stored.records.push_back(sized(random_bytes(rng, p.size)));
        d.store->put(p.page, stored);
        const std::string answer = d.query(p.page, 1000);
        ASSERT_FALSE(answer.empty());
        const std::vector<std::string> refused = {
            R"([{"Num":2e308,"Fps":7}])", R"([{"Fps":7,"Num":-2e308}])", R"([{"Fps":7,"x":[1,{"y":1.8e308}]}])",
            R"([{"Fps":7},{"Num":17976931348623158080e289}])", with_value(answer, "Num", "2e308"),
            with_value(answer, "HaveAudio", "9e308")};
        for (const auto& text : refused) {
            SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
            ASSERT_FALSE(jsoncpp_road(p.fields, text, stored.records, p.size).has_value());
            const int sets = d.store->sets(p.page);
            EXPECT_EQ(d.set(p.page, 2000, text), -1);
            EXPECT_EQ(d.store->sets(p.page), sets);
            EXPECT_EQ(hex_list(d.store->get(p.page).records), hex_list(stored.records));
        }
        // Just inside a double's range: saved, every record as the jsoncpp road makes it.
        const std::string inside = R"([{"Num":1e308,"Fps":7,"x":[17976931348623158079e289]}])";
        const auto road = jsoncpp_road(p.fields, inside, stored.records, p.size);
        ASSERT_TRUE(road.has_value());
        const int sets = d.store->sets(p.page);
        ASSERT_EQ(d.set(p.page, 2000, inside), 0);
        EXPECT_EQ(d.store->sets(p.page), sets + 1);
        const auto saved = d.store->get(p.page).records;
        ASSERT_EQ(saved.size(), stored.records.size());
        EXPECT_EQ(saved[0][17], 7);
        EXPECT_EQ(hex_list(saved), hex_list(*road));
    }
}

}  // namespace
