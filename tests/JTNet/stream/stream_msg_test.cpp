// The JSON media stream message codec: head checks, sealing checked against python3-cryptography,
// the "A01" payload forms, the frame checks and the JSON reading rule.
#include <jt_frame.h>
#include <le_bytes.h>
#include <stream_msg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace wz;

namespace stream_msg_test {

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                          0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1,    2,    3,    4,    5,    6,
                          7,    8,    9,    10,   11,   12,   13,   14,   15,   16};

// cipher() hands out the address of gcm, so a Keyed must outlive the ciphers taken from it. With
// v1 set, bodies stay in clear although a key is present.
struct Keyed {
    hl::crypto::Aes256Gcm gcm;
    Keyed() { EXPECT_TRUE(gcm.set_key(kKey)); }
    msg::session_cipher cipher(bool v1 = false) { return {&gcm, v1}; }
};

// Four little-endian 32-bit fields: magic, head size, body size, and the size of what follows
// these 16 bytes. They are not checked against one another, so a test can ask for a contradiction.
Bytes head_bytes(uint32_t magic, uint32_t hs, uint32_t bs, uint32_t ts)
{
    Bytes b(16);
    wznet::store_le32(b.data(), magic);
    wznet::store_le32(b.data() + 4, hs);
    wznet::store_le32(b.data() + 8, bs);
    wznet::store_le32(b.data() + 12, ts);
    return b;
}

// data_size is what the frame head claims at offset 12; actual is how many bytes really follow the
// 40-byte head. Keeping them apart lets a test claim 0x1000001 bytes while allocating 50.
Bytes frame(uint32_t data_size, size_t actual, char type = 'I')
{
    Bytes f(40 + actual, 0x33);
    std::memcpy(f.data(), "WZFm", 4);
    f[4] = static_cast<uint8_t>(type);
    wznet::store_le32(f.data() + 12, data_size);
    return f;
}

Bytes whole(buffer& b) { return Bytes(b.read_ptr(), b.read_ptr() + b.readable()); }

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02x", p[i]);
        s += t;
    }
    return s;
}

}  // namespace

// The limit takes in the 16-byte head: 0xFFFFEF + 16 is 0xFFFFFF and passes, one more gives
// 0x1000000 and is refused. read_head() does not judge the magic, so a foreign one with sizes that
// add up returns 0.
TEST(StreamMsgHead, SizeChecksFollowTheLimits)
{
    // In the wrap-around row 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, exactly the stated total, so a
    // 32-bit sum would let it through. The rows without head text or body fit in the total (5 of
    // 9) and fail for the empty part alone.
    struct C {
        const char* name;
        Bytes head;
        int rc;
    } cases[] = {
        {"foreign magic with consistent sizes", head_bytes(0x11223344, 5, 5, 10), 0},
        {"largest total", head_bytes(msg::kMagic, 5, 5, 0xFFFFEF), 0},
        {"total one too large", head_bytes(msg::kMagic, 5, 5, 0xFFFFF0), msg::head_size_too_big},
        {"total far too large", head_bytes(msg::kMagic, 5, 5, 0xFFFFFFFF), msg::head_size_too_big},
        {"head and body exceed the total", head_bytes(msg::kMagic, 5, 5, 9), msg::frame_head_size_incorrect},
        {"no head text", head_bytes(msg::kMagic, 0, 5, 9), msg::frame_head_size_incorrect},
        {"no body", head_bytes(msg::kMagic, 5, 0, 9), msg::frame_head_size_incorrect},
        {"sizes that wrap around", head_bytes(msg::kMagic, 0xFFFFFFF0, 0x20, 0x10), msg::frame_head_size_incorrect},
    };
    for (const auto& c : cases) {
        msg::head h;
        EXPECT_EQ(c.rc, msg::read_head(c.head.data(), h)) << c.name;
    }
}

TEST(StreamMsgBuild, SealedBodyOpensWithPythonCryptographyUnderTheHeadAsAad)
{
    Keyed k;
    buffer out;
    const std::string head = "{\n\t\"key_id\" : \"abc\",\n\t\"msg_type\" : 10\n}";
    const std::string body = "{\n\t\"seq\" : 1\n}";
    ASSERT_EQ(0, msg::build(out, head, body, nullptr, 0, 0, k.cipher()));
    const Bytes m = whole(out);
    // Sealing adds 28 bytes to the body: a 12-byte IV and a 16-byte tag.
    ASSERT_EQ(m.size(), 16 + head.size() + body.size() + 28);
    msg::head h;
    ASSERT_EQ(0, msg::read_head(m.data(), h));
    EXPECT_EQ(h.body_size, body.size() + 28);
    EXPECT_EQ(h.frame_size(), 0u);
    // Skips the binary head and the head text. The text alone is the additional data; the 16
    // binary bytes are not covered by the tag.
    const uint8_t* b = m.data() + 16 + head.size();
    const size_t n = body.size();
    // ciphertext, then the IV, then the tag
    const std::string py = std::string("/usr/bin/python3 -c \"import sys;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;") +
                           "k=bytes.fromhex('" + hex(kKey, 32) + "');ct=bytes.fromhex('" + hex(b, n) + "');iv=bytes.fromhex('" +
                           hex(b + n, 12) + "');tag=bytes.fromhex('" + hex(b + n + 12, 16) + "');" +
                           "sys.stdout.write(AESGCM(k).decrypt(iv,ct+tag,bytes.fromhex('" +
                           hex(reinterpret_cast<const uint8_t*>(head.data()), head.size()) + "')).decode())\"";
    // The data goes over as hex, so quotes, tabs and newlines in the head need no shell quoting. A
    // tag that does not match makes decrypt raise, which shows as a non-zero exit status and empty
    // output.
    FILE* p = popen(py.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const size_t got = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ(std::string(buf, got), body);
}

// Builds and opens one 240-byte frame (40 of head, 200 of data) under different seal limits. The
// body text comes back as it was given, so the length of the sealed part has to be worked out here
// and handed to open_payload().
TEST(StreamMsgBuild, RoundTripsEveryPayloadForm)
{
    Keyed k;
    const Bytes f = frame(200, 200);
    struct C {
        const char* name;
        uint32_t limit;
        bool v1;
    } cases[] = {{"clear payload", 0, false}, {"leading part sealed", 64, false}, {"whole frame sealed", 0x7FFFFFFF, false},
                 {"version v1 in clear", 0, true}};
    for (const auto& c : cases) {
        buffer out;
        ASSERT_EQ(0, msg::build(out, "{\"msg_type\":8}", "{\"encrypt_length\":0}", f.data(), f.size(), c.limit,
                                k.cipher(c.v1), "PRE"))
            << c.name;
        Bytes m = whole(out);
        ASSERT_EQ(0, std::memcmp(m.data(), "PRE", 3));
        msg::opened o;
        ASSERT_EQ(0, msg::open(m.data() + 3, m.size() - 3, k.cipher(c.v1), o)) << c.name;
        EXPECT_EQ(o.body_text, "{\"encrypt_length\":0}");
        // Limit 0 means no sealing. Limit 64 gives 64 + 28 = 92; the largest limit is cut to the
        // frame, 240 + 28 = 268. The payload is 268 bytes long in both sealed forms, because what
        // lies past the sealed part follows as it is.
        const uint32_t e = c.limit ? static_cast<uint32_t>(std::min<size_t>(c.limit, f.size()) + 28) : 0;
        EXPECT_EQ(o.payload_len, f.size() + (e ? 28 : 0)) << c.name;
        uint8_t* fr = nullptr;
        size_t fl = 0;
        ASSERT_EQ(0, msg::open_payload(o.payload, o.payload_len, e, o.head_text, k.cipher(c.v1), &fr, &fl)) << c.name;
        EXPECT_EQ(Bytes(fr, fr + fl), f) << c.name;
    }
}

TEST(StreamMsgOpen, RefusesShortBodiesWrongKeysAndSealedPayloadsOfV1)
{
    Keyed k;
    buffer out;
    // A v1 message carries its body in clear, here 2 bytes. Read as a sealed one it has no room
    // for the IV and tag, so open() fails before any key matters.
    ASSERT_EQ(0, msg::build(out, "{\"msg_type\":8}", "{}", nullptr, 0, 0, k.cipher(true)));
    Bytes clear = whole(out);
    msg::opened o;
    EXPECT_EQ(msg::decript_error, msg::open(clear.data(), clear.size(), k.cipher(), o)) << "28 bytes or less";

    buffer sealed;
    ASSERT_EQ(0, msg::build(sealed, "{\"msg_type\":8}", "{\"encrypt_length\":0}", nullptr, 0, 0, k.cipher()));
    Bytes m = whole(sealed);
    hl::crypto::Aes256Gcm other;
    uint8_t wrong[32];
    std::memcpy(wrong, kKey, 32);
    wrong[31] ^= 1;
    ASSERT_TRUE(other.set_key(wrong));
    EXPECT_EQ(msg::decript_error, msg::open(m.data(), m.size(), {&other, false}, o)) << "wrong key";
    EXPECT_EQ(msg::decript_error, msg::open(m.data(), m.size(), {nullptr, false}, o)) << "no key";
    EXPECT_EQ(msg::frame_head_size_incorrect, msg::open(m.data(), m.size() - 1, k.cipher(), o)) << "truncated";

    Bytes payload(100, 1);
    uint8_t* fr;
    size_t fl;
    // The payload is 100 bytes throughout. v1 refuses a sealed part outright; otherwise 101 runs
    // past the end, 28 is IV and tag around nothing, and 60 is a possible length that fails at the
    // tag.
    EXPECT_EQ(msg::device_version_error, msg::open_payload(payload.data(), 100, 60, "", k.cipher(true), &fr, &fl));
    EXPECT_EQ(msg::decript_error, msg::open_payload(payload.data(), 100, 101, "", k.cipher(), &fr, &fl)) << "E past the payload";
    EXPECT_EQ(msg::decript_error, msg::open_payload(payload.data(), 100, 28, "", k.cipher(), &fr, &fl)) << "E of 28";
    EXPECT_EQ(msg::decript_error, msg::open_payload(payload.data(), 100, 60, "", k.cipher(), &fr, &fl)) << "not sealed";
    EXPECT_EQ(msg::device_version_error,
              msg::build(out, "{\"a\":1}", "{\"b\":1}", payload.data(), payload.size(), 10, k.cipher(true)));
    EXPECT_EQ(msg::encript_error, msg::build(out, "{\"a\":1}", "{\"b\":1}", nullptr, 0, 0, {nullptr, false}));
    EXPECT_EQ(msg::fail, msg::build(out, "", "{\"b\":1}", nullptr, 0, 0, k.cipher()));
}

TEST(StreamMsgFrame, ChecksLengthMagicAndDataSize)
{
    // A frame needs at least one byte after its 40-byte head. The claimed data size is held
    // against the limit and not against the bytes present: 0x1000000 passes with 10 bytes behind
    // it.
    struct C {
        const char* name;
        Bytes f;
        int rc;
    } cases[] = {
        {"41 bytes", frame(1, 1), 0},
        {"40 bytes", frame(0, 0), msg::frame_body_size_error},
        {"data size at the limit", frame(0x1000000, 10), 0},
        {"data size over the limit", frame(0x1000001, 10), msg::frame_tag_error_or_size_too_big},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.rc, msg::check_frame(c.f.data(), c.f.size())) << c.name;
    Bytes bad = frame(1, 1);
    bad[3] = 'e';
    EXPECT_EQ(msg::frame_tag_error_or_size_too_big, msg::check_frame(bad.data(), bad.size()));
}

TEST(StreamMsgJson, ReadingRuleSetsTypeResultAndSessionValues)
{
    // result starts at 200 and open_result at false. A result beside session values does not count
    // as the answer to an open request, so the login reply with 500 still reads 200. index_time is
    // accepted as a known member only when live is set.
    struct C {
        const char* name;
        std::string text;
        bool live;
        int rc;
        uint32_t type;
        int result;
        bool open_result;
        uint32_t enc;
    } cases[] = {
        {"head with msg_type", "{\"msg_type\":8}", false, 0, 8, 200, false, 0},
        {"head with failed result", "{\"msg_type\":1,\"result\":408}", false, 0, 1, 408, false, 0},
        {"login reply body", "{\"check_id\":\"c\",\"session_id\":\"s\",\"result\":500}", false, 0, 0, 200, false, 0},
        {"open result", "{\"result\":200}", false, 0, 0, 200, true, 0},
        {"frame body", "{\"encrypt_length\":228}", false, 0, 0, 200, false, 228},
        {"live index time with result", "{\"index_time\":77,\"result\":404}", true, 0, 0, 404, true, 0},
        {"index time outside live", "{\"index_time\":77}", false, msg::fail, 0, 0, false, 0},
        {"nothing known", "{\"other\":1}", false, msg::fail, 0, 0, false, 0},
        {"not JSON", "{\"msg_type\":", false, msg::json_parse_error, 0, 0, false, 0},
        {"wrong type", "{\"msg_type\":\"eight\"}", false, msg::json_parse_error, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        msg::reading r;
        EXPECT_EQ(c.rc, msg::read_json(c.text, c.live, r)) << c.name;
        // After a refusal the fields of the reading are not part of the contract, so they are not
        // compared.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(c.type, r.msg_type) << c.name;
        EXPECT_EQ(c.result, r.result) << c.name;
        EXPECT_EQ(c.open_result, r.open_result) << c.name;
        EXPECT_EQ(c.enc, r.encrypt_length) << c.name;
    }
    msg::reading r;
    ASSERT_EQ(0, msg::read_json("{\"check_id\":\"c1\",\"session_id\":\"s1\"}", false, r));
    EXPECT_EQ(r.check_id.value_or(""), "c1");
    EXPECT_EQ(r.session_id.value_or(""), "s1");
    // The value needs more than 32 bits, so a narrower read would show here.
    ASSERT_EQ(0, msg::read_json("{\"index_time\":1234567890123}", true, r));
    EXPECT_EQ(r.index_time.value_or(0), 1234567890123ull);
}

TEST(StreamMsgCodes, ResultsStatusesAndTexts)
{
    EXPECT_EQ(0, msg::status_of_result(407));
    EXPECT_EQ(0, msg::status_of_result(200));
    EXPECT_STREQ("id not found", msg::status_text(msg::status_of_result(400)));
    EXPECT_STREQ("no authority", msg::status_text(msg::status_of_result(408)));
    EXPECT_STREQ("four eye authority failed", msg::status_text(msg::status_of_result(415)));
    EXPECT_EQ(nullptr, msg::status_text(18));
    EXPECT_STREQ("unknown", msg::error_text(-17));
    EXPECT_STREQ("unknown", msg::error_text(1));
    EXPECT_STREQ("head_size_too_big", msg::error_text(-11));
    EXPECT_EQ(msg::key_bytes("0aFf"), std::string("\x0a\xff", 2));
    // An odd last digit is dropped: 63 digits give 31 bytes, one short of an AES-256 key.
    EXPECT_EQ(msg::key_bytes(std::string(63, 'a')).size(), 31u);
    const std::string pre = msg::preamble(msg::kind_live, 3);
    EXPECT_EQ(pre.substr(0, 8), "WZP2PMSG");
    // The length counts the closing zero byte: 21 characters of text and 1 make 22.
    EXPECT_EQ(wznet::load_le32(reinterpret_cast<const uint8_t*>(pre.data()) + 8), 22u);
    EXPECT_EQ(pre.substr(12), std::string("[stream] preview_ch_3") + '\0');
}
}  // namespace stream_msg_test
