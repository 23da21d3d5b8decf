// Parameter pages through jt_query_param and jt_set_param against devsim's parameter store: one
// table per page (page_tables.json) drives the query check and the one-key saves, and the same
// table drives the independent codec in /usr/bin/python3.
#include "bounded_wait.h"
#include "param_bed.h"

#include "ParamPageMap.h"

#include <atomic>
#include <map>
#include <thread>

using namespace param_test;

namespace {

class ParamPages : public PageBed {};

// One page as a test puts it on the device: a record per channel plus an optional head, the pages
// shown beside it keyed by page number, and the settings handed to the codec with the bytes.
struct page_setup {
    devsim::StoredPage page;
    std::map<int, std::vector<uint8_t>> companions;  // one-record pages shown in the same object
    Json::Value info;
};

// Printable text, ended by a NUL somewhere or filling the field, in every text field of `t` that
// lives in `head` (its head keys) or in `rec` (the others).
void fill_texts(const Json::Value& t, std::mt19937& rng, std::vector<uint8_t>& rec, bool head)
{
    // Keys of nested objects ("Outer/inner") live in the same record.
    for (const auto& f : t["fields"]) {
        // A field reads key|offset|type|form, with more allowed after it. "Name|16|text40||" gives
        // key "Name", offset 16 and width 40; its empty form means one element. A form such as
        // "x3" loses its first character and gives 3 elements, laid end to end.
        const std::string desc = f.asString();
        const size_t a = desc.find('|'), b = desc.find('|', a + 1), c = desc.find('|', b + 1);
        const std::string key = desc.substr(0, a), type = desc.substr(b + 1, c - b - 1);
        bool in_head = false;
        for (const auto& k : t["head_keys"])
            in_head = in_head || k.asString() == key;
        // rfind from position 0 is a prefix test. A text type must carry its width after the word,
        // because stoul throws on a bare "text".
        if (type.rfind("text", 0) != 0 || in_head != head)
            continue;
        const size_t off = std::stoul(desc.substr(a + 1, b - a - 1)), width = std::stoul(type.substr(4));
        const std::string form = desc.substr(c + 1, desc.find('|', c + 1) - c - 1);
        const size_t n = form.empty() ? 1 : std::stoul(form.substr(1));
        for (size_t e = 0; e < n; ++e) {
            uint8_t* p = rec.data() + off + e * width;
            // Gives '!' to '~' (33 to 126), without the space but with the quote and the
            // backslash, so the JSON escaping is exercised too.
            for (size_t i = 0; i < width; ++i)
                p[i] = static_cast<uint8_t>('!' + rng() % 94);
            // The draw runs from 0 to width inclusive. 0 makes an empty text, and width writes no
            // NUL, which leaves the field full. The bytes after a NUL stay non-zero, so a reader
            // that runs past the end shows up.
            const size_t nul = rng() % (width + 1);
            if (nul < width)
                p[nul] = 0;
        }
    }
}

// Draws every byte at random and then lays the constraints on top: the table's fixed bytes, the
// texts, and last the size word. The draws come from the caller's generator, so adding or
// reordering one changes the data of every later page.
page_setup random_page(const Json::Value& t, std::mt19937& rng, size_t channels)
{
    page_setup s;
    const size_t size = t["size"].asUInt();
    for (size_t c = 0; c < channels; ++c) {
        auto r = random_bytes(rng, size);
        // "set" maps a byte offset, written as a decimal string, to the value that byte must have.
        // A table without "set" yields no names here, because a const lookup of a missing key
        // gives a null value.
        for (const auto& k : t["set"].getMemberNames())
            r[std::stoul(k)] = static_cast<uint8_t>(t["set"][k].asUInt());
        fill_texts(t, rng, r, false);
        // Written last so that neither random bytes nor texts can spoil it: the first four bytes
        // hold the record's own length, for example 132 as 84 00 00 00.
        wznet::store_le32(r.data(), static_cast<uint32_t>(size));
        s.page.records.push_back(r);
    }
    for (const auto& c : t["companions"]) {
        auto r = random_bytes(rng, c["size"].asUInt());
        fill_texts(c, rng, r, false);
        wznet::store_le32(r.data(), c["size"].asUInt());
        s.companions[c["page"].asInt()] = r;
    }
    // Without "head" in the table the head stays empty, and the save test takes that as nothing to
    // compare.
    if (t.isMember("head")) {
        s.page.head = random_bytes(rng, t["head"].asUInt());
        fill_texts(t, rng, s.page.head, true);
        wznet::store_le32(s.page.head.data(), t["head"].asUInt());
    }
    s.info["n"] = 4;
    s.info["tv"] = 2;
    return s;
}

// Packs the bytes given to the device for the Python codec, as hex strings in JSON, so both sides
// start from the same data. Companions become an object keyed by page number in decimal.
Json::Value codec_request(const Json::Value& t, const page_setup& s)
{
    Json::Value req;
    req["page"] = t["page"];
    req["info"] = s.info;
    for (const auto& r : s.page.records)
        req["records"].append(hex(r));
    req["head"] = hex(s.page.head);
    for (const auto& [page, r] : s.companions)
        req["companions"][std::to_string(page)] = hex(r);
    req["element"] = 1;
    req["seed"] = 7;
    return req;
}

// For each table: store random bytes, compare the product's answer with the codec's decoding of
// those bytes, then apply the codec's edits one by one and compare the whole stored records with
// the ones the codec predicts. Comparing whole records is what shows that a save left the other
// bytes alone.
TEST_F(ParamPages, EveryKeyOfEveryPageMatchesItsBytesAndOneKeySavesChangeOnlyItsBytes)
{
    // Two logins that differ in the area flag. Each table names the one it needs, and any name but
    // "area" means the plain one.
    ParamDevice plain(host);
    device_info with_area;
    with_area.area = true;
    ParamDevice area(host, with_area);
    ASSERT_TRUE(plain.ok && area.ok);
    std::mt19937 rng(46);
    const Json::Value all = tables();
    // Keeps a lost or shortened table file from passing with few pages or none.
    ASSERT_GE(all.size(), 14u);
    for (const auto& t : all) {
        const int page = t["page"].asInt();
        SCOPED_TRACE("page " + std::to_string(page));
        ParamDevice& d = t["device"].asString() == "area" ? area : plain;
        // The message number asked through the API can differ from the page number under which the
        // store keeps the bytes. Queries and sets below use `message`, store access uses `page`.
        const int message = t.isMember("query_page") ? t["query_page"].asInt() : page;
        const bool one = t["one"].asBool();
        // A table without "pair" gives 0 here, which means no paired page.
        const int main_page = t["pair"].asInt();  // the main-stream page shown beside this one
        // With a pair, s holds the main page's bytes and s2 those of the page under test; without
        // one, s is the page under test. Both are drawn in either case.
        const page_setup s = random_page(t, rng, 3);
        const page_setup s2 = random_page(t, rng, 3);
        const bool object = t["object"].asBool();  // one record, one JSON object
        // Puts the starting bytes back. It runs before every edit, so that no edit builds on the
        // result of the one before.
        auto restore = [&] {
            if (object) {
                // An object page is stored as a head with no records, so its checks after a save
                // read `.head` and not `.records`.
                d.store->put(static_cast<uint16_t>(page), {s.page.records[0], {}});
                for (const auto& [p, r] : s.companions)
                    d.store->put(static_cast<uint16_t>(p), {r, {}});
                return;
            }
            d.store->put(static_cast<uint16_t>(main_page ? main_page : page), s.page);
            if (main_page)
                d.store->put(static_cast<uint16_t>(page), s2.page);
        };
        restore();
        Json::Value req = codec_request(t, s);
        for (const auto& r : s2.page.records)
            req["records2"].append(hex(r));
        int code = 0;
        // Pages marked "one" are asked with type 900 and an extra "{}", the others with type 1000,
        // which answers the whole list.
        const std::string got = one ? d.query(message, 900, &code, "{}") : d.query(message, 1000, &code);
        ASSERT_EQ(code, 0);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\n');
        const Json::Value product = parse(got);
        const Json::Value expected = python("decode", req);
        if (object) {
            ASSERT_TRUE(expected.isObject());
            // Walks the codec's keys, so a mismatch is reported by name. A key that only the
            // product shows slips through here and is caught by the whole comparison below, which
            // partial tables skip.
            for (const auto& key : expected.getMemberNames())
                EXPECT_EQ(compact(product[key]), compact(expected[key])) << key;
        } else {
            ASSERT_TRUE(expected.isArray());
            ASSERT_EQ(product.size(), expected.size());
            for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
                for (const auto& key : expected[i].getMemberNames())
                    EXPECT_EQ(compact(product[i][key]), compact(expected[i][key])) << key;
        }
        // A partial table leaves some keys to a test of their own; the others must match exactly.
        if (!t.isMember("partial")) {
            EXPECT_EQ(compact(product), compact(expected));
        }

        const Json::Value edits = python("edits", req);
        ASSERT_TRUE(edits.isArray());
        ASSERT_GT(edits.size(), 0u);
        for (const auto& e : edits) {
            SCOPED_TRACE(e["key"].asString());
            // Order matters: restore, query, then save. A save without an earlier query on the
            // same device is refused, and querying after the restore makes the save start from the
            // restored bytes.
            restore();
            const int element = e["element"].asInt();
            if (object) {
                ASSERT_FALSE(d.query(message, 1000).empty());
                ASSERT_EQ(d.set(message, 2000, compact(e["body"])), 0);
                EXPECT_EQ(hex(d.store->get(static_cast<uint16_t>(page)).head), e["records"][0].asString());
                for (const auto& p : e["companions"].getMemberNames())
                    EXPECT_EQ(hex(d.store->get(static_cast<uint16_t>(std::stoi(p))).head), e["companions"][p].asString())
                        << "page " << p;
                continue;
            }
            if (one) {
                ASSERT_FALSE(d.query(message, element).empty());
                // Here the element number itself is the set type, so the body is one object and
                // not a list.
                ASSERT_EQ(d.set(message, element, compact(e["body"])), 0);
            } else {
                const Json::Value q = parse(d.query(message, 1000));
                ASSERT_TRUE(q.isArray());
                Json::Value arr(Json::arrayValue);
                // A list is matched to records by position, so an edit of element 1 needs an
                // element 0 before it: [{}, body]. The empty object leaves its record as it was,
                // and records past the end of the list need no entry.
                for (int k = 0; k <= element; ++k) {
                    Json::Value el = k == element ? e["body"] : Json::Value(Json::objectValue);
                    // Keys in "need" are copied from the fresh answer, which keeps their values
                    // unchanged. A page may refuse an object that lacks one, as page 516 does
                    // without "BlockRegion".
                    for (const auto& need : t["need"])
                        if (!el.isMember(need.asString()))
                            el[need.asString()] = q[k][need.asString()];
                    arr.append(el);
                }
                ASSERT_EQ(d.set(message, 2000, compact(arr)), 0);
            }
            // The size check guards the indexing below it. A failed ASSERT leaves just this
            // lambda, so the test goes on with the next check.
            auto check = [](const devsim::StoredPage& after, const Json::Value& want) {
                ASSERT_EQ(after.records.size(), want.size());
                for (Json::ArrayIndex c = 0; c < want.size(); ++c)
                    EXPECT_EQ(hex(after.records[c]), want[c].asString()) << "record " << c;
            };
            // With a pair, "records" describes the main page and "records2" the page under test,
            // the same split as in restore().
            check(d.store->get(static_cast<uint16_t>(main_page ? main_page : page)), e["records"]);
            if (main_page)
                check(d.store->get(static_cast<uint16_t>(page)), e["records2"]);
            if (!s.page.head.empty()) {
                EXPECT_EQ(hex(d.store->get(static_cast<uint16_t>(page)).head), e["head"].asString());
            }
        }
    }
}

TEST_F(ParamPages, ResultCodesOfTheDispatch)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    char out[64];
    // "{" does not parse, yet the null handle gives -4: the handle is judged before the text. The
    // same text on a real handle gives -3.
    EXPECT_EQ(jt_query_param(nullptr, "{", out, sizeof out), -4);
    EXPECT_EQ(jt_query_param(d.handle, "{", out, sizeof out), -3);
    EXPECT_EQ(jt_query_param(d.handle, R"({"message":999,"type":1000})", out, sizeof out), -11);
    // A missing "message" counts as an unknown page (-11), while a "message" of the wrong type, as
    // in the string "570" below, is refused like bad JSON (-3).
    EXPECT_EQ(jt_query_param(d.handle, R"({"type":1000})", out, sizeof out), -11);
    EXPECT_EQ(jt_set_param(d.handle, R"({"message":999,"type":2000})", "[]"), -11);
    EXPECT_EQ(jt_query_param(d.handle, R"({"message":"570","type":1000})", out, sizeof out), -3);
    // The page exists, so a type it does not answer gives -1 and not -11.
    for (int t : {255, 299, 555, -1, 300})
        EXPECT_EQ(jt_query_param(d.handle, (R"({"message":570,"type":)" + std::to_string(t) + "}").c_str(), out, sizeof out), -1) << t;
    EXPECT_EQ(d.set(570, 255, "[]"), -1);
    // A page without a save sends nothing, and that is not a success.
    EXPECT_EQ(d.set(570, 0, "{}"), -1);
    EXPECT_EQ(d.store->sets(570), 0);
    // LiveParam answers the list only to type 900.
    d.store->put(715, {{}, {sized(64, 1)}});
    EXPECT_EQ(jt_query_param(d.handle, R"({"message":715,"type":1000})", out, sizeof out), -1);

    // An answer exactly one byte shorter than the buffer fits; one byte longer does not.
    d.store->put(570, {{}, {}});
    int code = 0;
    EXPECT_EQ(d.query(570, 1000, &code), "[]\n");
    // "[]\n" is three characters, so with its NUL it needs exactly four bytes. The 'x' filling
    // lets the string comparison show that the NUL was written.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(jt_query_param(d.handle, R"({"message":570,"type":1000})", small, 4), 0);
    EXPECT_STREQ(small, "[]\n");
    char tiny[3] = {'x', 'x', 'x'};
    EXPECT_EQ(jt_query_param(d.handle, R"({"message":570,"type":1000})", tiny, 3), -6);
    // The first byte is still the filling, so the refused answer did not start to overwrite the
    // caller's buffer.
    EXPECT_EQ(tiny[0], 'x');
}

TEST_F(ParamPages, TheMapHoldsEveryPageOfTheCatalogueAndIsBuiltOnceFromTwoThreads)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    // The map may be left from earlier use in this process. Uninit drops it and init does not
    // build it, so the two threads below really race for the first build.
    jt_sdk_wrapper_uninit(nullptr);
    ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
    ASSERT_FALSE(jtparam::ParamPageMap::built());
    std::atomic<int> wrong{0};
    // Type 255 gets past the page lookup and then fails with -1, sending nothing. A thread that
    // saw a half-built map would get another code, such as -11 for an unknown page.
    auto first_call = [&] {
        if (jt_set_param(d.handle, R"({"message":570,"type":255})", "[]") != -1)
            ++wrong;
    };
    testwait::bounded_thread a(first_call), b(first_call);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto map = jtparam::ParamPageMap::get();
    const int catalogue[] = {429, 502, 503, 505, 508, 511, 514, 516, 518, 519, 520, 521, 524, 530, 570, 571, 572,
                             573, 582, 596, 702, 715, 720, 723, 728, 805, 808, 813, 815, 820, 828, 838, 160608, 160825};
    // The ids in the list are distinct, so an equal size together with one hit per id proves that
    // the map holds these 34 pages and no others. A page added to the map must be added here too.
    EXPECT_EQ(map->size(), std::size(catalogue));
    for (int id : catalogue) {
        EXPECT_EQ(map->count(id), 1u) << id;
        // A set type outside the table reaches no page: -1, not "no such page".
        const std::string req = R"({"message":)" + std::to_string(id) + R"(,"type":255})";
        EXPECT_EQ(jt_set_param(d.handle, req.c_str(), "[]"), -1) << id;
    }
}

TEST_F(ParamPages, SavesNeedAQueryOfTheSameDeviceAndKeepMissingKeys)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::mt19937 rng(1);
    // Two records, so that the three-element list below is one too many and a one-element save
    // leaves a record it does not mention.
    devsim::StoredPage p{{}, {sized(random_bytes(rng, 132)), sized(random_bytes(rng, 132))}};
    d.store->put(570, p);
    // No query before: refused, nothing sent.
    EXPECT_EQ(d.set(570, 2000, R"([{"Fps":5}])"), -1);
    EXPECT_EQ(d.store->sets(570), 0);
    ASSERT_FALSE(d.query(570, 1000).empty());
    // "null", text that does not parse, more elements than records, a root that is not an array.
    EXPECT_EQ(d.set(570, 2000, "null"), -1);
    EXPECT_EQ(d.set(570, 2000, "[{"), -1);
    EXPECT_EQ(d.set(570, 2000, "[{},{},{}]"), -1);
    EXPECT_EQ(d.set(570, 2000, R"({"Fps":5})"), -1);
    EXPECT_EQ(d.set(570, 2000, R"([{"Fps":"five"}])"), -1);
    // Still zero: the five bad texts were refused before anything went to the device, even though
    // a query had been made.
    EXPECT_EQ(d.store->sets(570), 0);
    // A missing key keeps the device's value; a byte given 300 keeps 44.
    ASSERT_EQ(d.set(570, 2000, R"([{"Fps":300}])"), 0);
    const auto after = d.store->get(570);
    ASSERT_EQ(after.records.size(), 2u);
    // "Fps" is the byte at offset 17. 300 is 0x12C, and its low byte 0x2C is 44.
    EXPECT_EQ(after.records[0][17], 44);
    EXPECT_EQ(wznet::load_le32(after.records[0].data()), 132u);
    // Starts at 4 because the size word has its own check above.
    for (size_t i = 4; i < 132; ++i)
        if (i != 17) {
            EXPECT_EQ(after.records[0][i], p.records[0][i]) << i;
        }
    EXPECT_TRUE(std::equal(after.records[1].begin() + 4, after.records[1].end(), p.records[1].begin() + 4));

    // A new login may reach another device: the earlier query no longer counts.
    ParamDevice other(host);
    ASSERT_TRUE(other.ok);
    // The page is present on this device as well, so the refusal comes from the missing query and
    // not from a missing page.
    other.store->put(570, p);
    EXPECT_EQ(other.set(570, 2000, R"([{"Fps":1}])"), -1);
    EXPECT_EQ(other.store->sets(570), 0);
}

TEST_F(ParamPages, RefusalsAndDefaults)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::mt19937 rng(2);
    d.store->put(573, {{}, {sized(random_bytes(rng, 1696))}});
    devsim::StoredPage def{{}, {sized(random_bytes(rng, 1696)), sized(random_bytes(rng, 1696))}};
    // Offset 16 is where "ChnName" lies; 13 bytes are the 12 characters and their NUL.
    std::memcpy(def.records[1].data() + 16, "default name", 13);
    d.store->put_default(573, def);
    // Defaults come from message 217.
    const Json::Value v = parse(d.query(573, 1200));
    // The ordinary page has one record and the default page two, so the count already tells which
    // of them answered.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1]["ChnName"].asString(), "default name");

    // A refused page answers "no_right", and its save is refused without being sent.
    ASSERT_FALSE(d.query(573, 1000).empty());
    d.store->refuse(573, 50);
    int code = 0;
    d.query(573, 1000, &code);
    EXPECT_EQ(code, -18);
    EXPECT_EQ(d.set(573, 2000, "[{}]"), -18);
    EXPECT_EQ(d.store->sets(573), 0);
    d.query(573, 1200, &code);
    EXPECT_EQ(code, -18);
    // A device that refuses the save itself: -18, not success.
    d.store->refuse(573, 0);
    // The last query succeeds and the refusal is switched on after it, so this time the -18 comes
    // from the device's answer to the save and not from a remembered refusal.
    ASSERT_FALSE(d.query(573, 1000).empty());
    d.store->refuse(573, 50);
    EXPECT_EQ(d.set(573, 2000, "[{}]"), -18);
}

TEST_F(ParamPages, TextsFillingTheirFieldAndShortRowLists)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    std::vector<uint8_t> r = sized(1696, 0);
    // Fills offsets 16 to 55. With 'X' at 56, a reader that looks for a NUL beyond the field would
    // return 41 characters or more.
    std::memset(r.data() + 16, 'n', 40);  // no NUL in the field
    r[56] = 'X';                          // the next field
    d.store->put(573, {{}, {r}});
    const Json::Value v = parse(d.query(573, 1000));
    EXPECT_EQ(v[0]["ChnName"].asString(), std::string(40, 'n'));
    // The 50 characters are cut to the 40 the field holds, with no NUL added, and the 'X' behind
    // them survives.
    ASSERT_EQ(d.set(573, 2000, R"([{"ChnName":")" + std::string(50, 'a') + R"(","TimeMode":3,"DateMode":2,"MulitRowOsdContent":["x","y"]}])"), 0);
    const auto after = d.store->get(573).records[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 16), 40), std::string(40, 'a'));
    EXPECT_EQ(after[56], 'X');
    // Both modes share one byte, the date mode in the high four bits and the time mode in the low
    // four: 2 << 4 | 3 is 0x23.
    EXPECT_EQ(after[58], 0x23);
    // Rows are 64 bytes apart: 264, 328, 392. Two rows were given, so the third keeps the zero it
    // had.
    EXPECT_EQ(after[264], 'x');
    EXPECT_EQ(after[328], 'y');
    EXPECT_EQ(after[392], 0);
}

TEST_F(ParamPages, CountsBeyondTheirFieldsAreRefused)
{
    device_info many;
    // The store holds a record for both pages below, so it is the count of 17 outputs that makes
    // the queries fail.
    many.alarm_outputs = 17;
    ParamDevice d(host, many);
    ASSERT_TRUE(d.ok);
    d.store->put(518, {{}, {sized(136, 0)}});
    d.store->put(723, {{}, {sized(472, 0)}});
    int code = 0;
    d.query(518, 1000, &code);
    EXPECT_EQ(code, -1);
    d.query(723, 1000, &code);
    EXPECT_EQ(code, -1);

    ParamDevice ok(host);
    ASSERT_TRUE(ok.ok);
    std::vector<uint8_t> rec = sized(116, 0);
    ok.store->put(519, {{}, {rec, rec}});
    ASSERT_FALSE(ok.query(519, 1000).empty());
    // "curCh" names an element beyond the array: refused.
    EXPECT_EQ(ok.set(519, 2000, R"([{"curCh":2},{}])"), -1);
    // "curCh" in the first element picks, counting from 0, the element that is saved: 1 takes the
    // second one, so 9 is stored and not 1. The save of this page lands in the stored head, not in
    // the records.
    ASSERT_EQ(ok.set(519, 2000, R"([{"curCh":1,"PackTime":1},{"PackTime":9}])"), 0);
    EXPECT_EQ(ok.store->get(519).head[5], 9);

    // Polygons beyond six of six points: refused.
    std::vector<uint8_t> m = sized(440, 0);
    ok.store->put(516, {{}, {m}});
    ASSERT_FALSE(ok.query(516, 1000).empty());
    EXPECT_EQ(ok.set(516, 2000, R"([{}])"), -1) << "the region object is needed";
    ASSERT_EQ(ok.set(516, 2000, R"([{"BlockRegion":[1,2,3]}])"), 0);
    EXPECT_EQ(ok.store->get(516).records[0][74], 3);
    // One-channel queries reach beyond no list.
    ok.query(516, 5, &code);
    EXPECT_EQ(code, -1);
}

// Each device's record is filled with its own mark. The saves send just "Fps", so the other bytes
// have to come from what was queried on the same device; a mix-up between the threads would carry
// the other mark into the store.
TEST_F(ParamPages, TwoDevicesFromTwoThreadsNeverGetEachOthersRecords)
{
    ParamDevice a(host), b(host);
    ASSERT_TRUE(a.ok && b.ok);
    std::vector<uint8_t> ra = sized(132, 0xAA), rb = sized(132, 0xBB);
    a.store->put(570, {{}, {ra}});
    b.store->put(570, {{}, {rb}});
    std::atomic<int> failures{0};
    auto run = [&failures](ParamDevice& d, uint8_t mark) {
        for (int i = 0; i < 40; ++i) {
            const Json::Value q = parse(d.query(570, 1000));
            // "Num" lies among the filled bytes, so it reads as the mark itself: 170 for 0xAA and
            // 187 for 0xBB.
            if (!q.isArray() || q.size() != 1 || q[0]["Num"].asInt() != mark)
                ++failures;
            if (d.set(570, 2000, R"([{"Fps":)" + std::to_string(i) + "}]") != 0)
                ++failures;
        }
    };
    testwait::bounded_thread t1([&] { run(a, 0xAA); }), t2([&] { run(b, 0xBB); });
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    const auto fa = a.store->get(570).records[0], fb = b.store->get(570).records[0];
    // 39 is the last value of the loop, so the final save of each thread arrived last.
    EXPECT_EQ(fa[17], 39);
    EXPECT_EQ(fb[17], 39);
    for (size_t i = 4; i < 132; ++i)
        if (i != 17) {
            EXPECT_EQ(fa[i], 0xAA) << i;
            EXPECT_EQ(fb[i], 0xBB) << i;
        }
}

TEST_F(ParamPages, UninitReleasesThePageMapAndALaterCallBuildsItAgain)
{
    {
        // The scope ends this device before the uninit below, and the second half logs in anew
        // after init.
        ParamDevice d(host);
        ASSERT_TRUE(d.ok);
        d.store->put(570, {{}, {}});
        EXPECT_EQ(d.query(570, 1000), "[]\n");
        EXPECT_TRUE(jtparam::ParamPageMap::built());
    }
    jt_sdk_wrapper_uninit(nullptr);
    EXPECT_FALSE(jtparam::ParamPageMap::built());
    ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->put(570, {{}, {}});
    EXPECT_EQ(d.query(570, 1000), "[]\n");
}

// Collects callback answers for a waiting test. The callback reaches the object through the user
// pointer, so the object must outlive the exchange. Each text is copied under the lock, and a null
// text still counts as an answer, stored as an empty string.
struct json_answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    static void on_query(const char* text, uint32_t len, void* user)
    {
        auto* a = static_cast<json_answers*>(user);
        std::lock_guard<std::mutex> lock(a->mu);
        a->got.emplace_back(text ? std::string(text, len) : std::string());
        a->cv.notify_all();
    }
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked before sleeping, so an answer that came before the call is not
        // missed. Returns false if fewer than n have arrived after ten seconds.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

TEST_F(ParamPages, AsyncJsonQueryAnswersLateThroughTheCallback)
{
    ParamDevice d(host);
    ASSERT_TRUE(d.ok);
    d.store->set_json_answer(R"({"data":{"result":1}})", 300);
    json_answers a;
    const std::string req = R"({"get":"x"})";
    async_query_json_param p{};
    p.message = 429;
    p.json = req.c_str();
    p.json_length = static_cast<uint32_t>(req.size());
    p.reply_callback = reinterpret_cast<void*>(&json_answers::on_query);
    p.user_data = &a;
    p.flag = 1;
    const uint32_t id = jt_start_async_query_json(d.handle, &p);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(a.got.empty()) << "the device answers late";
    ASSERT_TRUE(a.wait(1));
    EXPECT_EQ(a.got[0], R"({"data":{"result":1}})");
    ASSERT_EQ(d.store->json_requests().size(), 1u);
    EXPECT_EQ(d.store->json_requests()[0], req);
    EXPECT_EQ(jt_stop_async_json(d.handle, nullptr), -5);
    // The id travels as a pointer-sized value. Stopping an exchange that has already been answered
    // still succeeds, while a null id gives -5.
    EXPECT_EQ(jt_stop_async_json(d.handle, reinterpret_cast<void*>(uintptr_t{id})), 0);
    EXPECT_EQ(jt_start_async_query_json(nullptr, &p), 0u);

    // A set the same way: its callback gets the outcome and the device's answer.
    struct set_answer {
        std::mutex mu;
        std::condition_variable cv;
        // -1 means that no answer has come yet; the wait below ends once the callback stores 0 or
        // more.
        int ok = -1;
        std::string text;
        static void on_set(int ok, const void* data, uint32_t len, void* user)
        {
            auto* s = static_cast<set_answer*>(user);
            std::lock_guard<std::mutex> lock(s->mu);
            s->ok = ok;
            s->text.assign(static_cast<const char*>(data), len);
            s->cv.notify_all();
        }
    } sa;
    const std::string set_req = R"({"set":"y"})";
    async_set_json_param sp{};
    sp.message = 429;
    sp.json = set_req.c_str();
    sp.json_length = static_cast<uint32_t>(set_req.size());
    sp.reply_callback = reinterpret_cast<void*>(&set_answer::on_set);
    sp.user_data = &sa;
    sp.flag = 1;
    ASSERT_NE(jt_start_async_set_json(d.handle, &sp), 0u);
    {
        std::unique_lock<std::mutex> lock(sa.mu);
        ASSERT_TRUE(sa.cv.wait_for(lock, std::chrono::seconds(10), [&] { return sa.ok >= 0; }));
        EXPECT_EQ(sa.ok, 1);
        EXPECT_EQ(sa.text, R"({"data":{"result":1}})");
    }
    // The query's request is the first in the list, so the set's request is looked up at the end.
    EXPECT_EQ(d.store->json_requests().back(), set_req);
    // Created by hand because ParamDevice logs in, and this case needs a handle without a login;
    // it therefore has to be destroyed by hand too.
    void* fresh = jt_create_device();
    EXPECT_EQ(jt_start_async_query_json(fresh, &p), 0u) << "no login, no exchange";
    EXPECT_EQ(jt_stop_async_json(fresh, reinterpret_cast<void*>(uintptr_t{5})), -1);
    jt_destroy_device(fresh);
}

}  // namespace
