// Enciphered frames ('J', 'K', 'B', 'C') made with `openssl enc` come out deciphered: the right
// region, the plain type, through stream input, the decoder and the record-file API.
#include "player_drive.h"
#include "player_media.h"

#include "BaseRecordFile.h"
#include "JTPlay.h"
#include "hl/handle_table.h"
#include "stream/FrameDecipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

namespace {

// 48 key bytes: the AES key from the start, the IV's first half at bytes 32 to 39.
const std::string kKey = "0123456789abcdefGHIJKLMNOPQRSTUViv-text48bytes-key!!";
// Must stay the Base64 form of kKey: encipher() uses kKey itself, while the player and the
// record-file API are given this text.
const char* kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZkdISUpLTE1OT1BRUlNUVVZpdi10ZXh0NDhieXRlcy1rZXkhIQ==";

std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Enciphers bytes with openssl's command line (AES-CBC, no padding).
std::vector<uint8_t> openssl_encipher(const std::vector<uint8_t>& plain, size_t key_len, uint64_t time)
{
    const std::string dir = playtest::temp_dir();
    {
        std::ofstream out(dir + "/p", std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    }
    uint8_t iv[16];
    std::memcpy(iv, kKey.data() + 32, 8);
    // The second half of the IV is the frame time, least significant byte first: a time of 0x0102
    // puts 02 in iv[8], 01 in iv[9] and zeros after them.
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = uint8_t(time >> (8 * i));
    // With -nopad the output is as long as the input, and openssl fails on input that is not a
    // multiple of 16 bytes; the status check below then shows the command.
    const std::string cmd = std::string("openssl enc -aes-") + (key_len == 16 ? "128" : "256") + "-cbc -nopad -K " +
                            hex(reinterpret_cast<const uint8_t*>(kKey.data()), key_len) + " -iv " + hex(iv, 16) +
                            " -in " + dir + "/p -out " + dir + "/c 2>&1";
    int st = 0;
    playtest::run(cmd, &st);
    EXPECT_EQ(st, 0) << cmd;
    std::ifstream in(dir + "/c", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The frame with its cipher region enciphered by openssl, typed as given.
playtest::Frame encipher(const playtest::Frame& plain, uint8_t type)
{
    playtest::Frame f = plain;
    f.bytes[4] = type;
    const uint32_t n = f.head()->FrameSize;
    const auto region = wznet::jt_cipher_region(type, n);
    // region.offset counts from the payload, which starts after the 40-byte head. For 'K' with 100
    // payload bytes the region has offset 4 and size 96, so bytes 44 to 139 of the frame are
    // taken.
    std::vector<uint8_t> part(f.bytes.begin() + 40 + long(region.offset),
                              f.bytes.begin() + 40 + long(region.offset + region.size));
    // The time comes from the frame's own head, since decipher_frame gets just the key, the head
    // and a length to rebuild the IV from.
    const auto c = openssl_encipher(part, wznet::jt_cipher_key_len(type), f.head()->time);
    EXPECT_EQ(c.size(), part.size());
    std::copy(c.begin(), c.end(), f.bytes.begin() + 40 + long(region.offset));
    return f;
}

TEST(Cipher, KeyTextDecodesAsStandardBase64)
{
    EXPECT_EQ(jtplay::decode_stream_key(kKeyBase64), kKey);
    EXPECT_EQ(jtplay::decode_stream_key("QUJD"), "ABC");
    EXPECT_EQ(jtplay::decode_stream_key("QUI=QUJD"), "AB");  // everything from "=" on is ignored
    // Padding may be missing: two characters carry 12 bits, of which the first 8 make 0x41, "A",
    // and the last 4 are dropped.
    EXPECT_EQ(jtplay::decode_stream_key("QQ"), "A");
    EXPECT_EQ(jtplay::decode_stream_key(nullptr), "");
}

// The expected offset and size are written out here rather than taken from jt_cipher_region, which
// encipher() uses, so a change of that function's rule shows up. The sizes are whole 16-byte AES
// blocks: 330 bytes of 'B' leave 10 plain and encipher 320, or 20 blocks.
struct RegionCase {
    uint8_t type;
    uint32_t len;
    uint8_t plain_type;
    size_t offset, size;
};

class CipherRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(CipherRegion, DeciphersExactlyTheRegionOpensslEnciphered)
{
    const RegionCase k = GetParam();
    std::vector<uint8_t> payload(k.len);
    for (uint32_t i = 0; i < k.len; ++i)
        payload[i] = uint8_t(i * 7 + 3);
    auto plain = playtest::make_frame('I', 2, 1, 1700000000123456ull, payload);
    auto f = encipher(plain, k.type);
    // Only the region differs from the plain payload.
    for (uint32_t i = 0; i < k.len; ++i) {
        const bool inside = i >= k.offset && i < k.offset + k.size;
        if (!inside) {
            // Bytes inside the region are not required to differ, because a cipher byte can equal
            // its plain byte by chance.
            EXPECT_EQ(f.bytes[40 + i], payload[i]) << i;
        }
    }
    ASSERT_TRUE(jtplay::decipher_frame(kKey, f.head(), k.len));
    EXPECT_EQ(f.type(), k.plain_type);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.bytes.begin() + 40));
}

INSTANTIATE_TEST_SUITE_P(Types, CipherRegion,
                         ::testing::Values(RegionCase{'K', 1000, 'I', 0, 256}, RegionCase{'J', 1000, 'I', 0, 256},
                                           RegionCase{'J', 100, 'I', 4, 96}, RegionCase{'K', 100, 'I', 4, 96},
                                           RegionCase{'B', 330, 'A', 10, 320}, RegionCase{'C', 48, 'A', 0, 48}));

TEST(Cipher, ShortKeyOrUnsuitableLengthLeavesTheFrame)
{
    auto f = playtest::make_frame('J', 2, 1, 1, std::vector<uint8_t>(100, 1));
    const auto before = f.bytes;
    // The IV takes key bytes 32 to 39, so a key of 39 bytes lacks the last one.
    EXPECT_FALSE(jtplay::decipher_frame(kKey.substr(0, 39), f.head(), 100));
    auto g = playtest::make_frame('B', 1, 1, 1, std::vector<uint8_t>(15, 1));  // no whole block
    EXPECT_FALSE(jtplay::decipher_frame(kKey, g.head(), 15));
    EXPECT_EQ(f.bytes, before);
    EXPECT_EQ(g.type(), 'B');
}

// user points to the mutex and list that live in play_enciphered. The hash reads the full I420
// size from dec.y on, which relies on the planes lying in one block, and it must be finished
// before JTPlayFreeFrame gives the picture back.
int keep_picture(__JT_PICTURE_S__* pic, void* user)
{
    auto* v = static_cast<std::pair<std::mutex, std::vector<std::string>>*>(user);
    std::lock_guard<std::mutex> lock(v->first);
    v->second.push_back(playtest::md5_hex(pic->dec.y, jtplay::i420_size(pic->dec.width, pic->dec.height)));
    JTPlayFreeFrame(pic);
    return 1;
}

// Plays the clip with its key frames enciphered as 'J' or 'K'; key: the base64 key text or null.
std::vector<std::string> play_enciphered(const playtest::Clip& c, uint8_t type, const char* key)
{
    playtest::VirtualTime vt;
    JTPlayInitPlayLib(0, 0, nullptr);
    auto frames = playtest::cut_frames(c);
    for (auto& f : frames)
        if (f.type() == 'I')
            f = encipher(f, type);
    std::pair<std::mutex, std::vector<std::string>> got;
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(6);
    // The callbacks are registered as raw bytes: the user pointer at offset 0 and the picture
    // callback at offset 16, 8 bytes each, so this needs 64-bit pointers. The rest stays zero.
    std::vector<uint8_t> block(2024, 0);
    void* user = &got;
    auto cb = &keep_picture;
    std::memcpy(block.data(), &user, 8);
    std::memcpy(block.data() + 16, &cb, 8);
    JTPlayRegisterManyCallbacks(h, block.data());
    _SetPlayWndParam_ param{};
    param.key_base64 = key;
    JTPlaySetPlayWndEx(h, nullptr, &param);
    JTPlayStartPlay(h);
    for (auto& f : frames)
        JTPlayInputNetFrame(h, f.head(), int(f.bytes.size()));
    JTPlayInputNetFrame(h, nullptr, 0);
    // The pointer that find() returns is a temporary, gone after this line, so p is a bare pointer
    // that must not be used once the instance is destroyed below.
    auto* p = dynamic_cast<CNetStreamPlay*>(hl::handle_table<CPlayInstance>::instance().find(h).get());
    // The condition takes the same lock as the callback that fills the list. Without the key the
    // count is not reached; the result of the run is ignored, and the caller judges the returned
    // list.
    vt.run(*p, [&] {
        std::lock_guard<std::mutex> lock(got.first);
        return got.second.size() >= frames.size();
    });
    // The instance must be gone before this function returns, since its callback holds the address
    // of the local got.
    JTPlayDestroyPlayInstance(h);
    std::lock_guard<std::mutex> lock(got.first);
    return got.second;
}

TEST(Cipher, EncipheredKeyFramesDecodeLikeThePlainClip)
{
    const playtest::Clip c = playtest::clip("h264_bf");
    if (c.path.empty())
        GTEST_SKIP();
    const auto want = playtest::ffmpeg_md5(c);
    EXPECT_EQ(play_enciphered(c, 'J', kKeyBase64), want);
    EXPECT_EQ(play_enciphered(c, 'K', kKeyBase64), want);
    // Without the key the enciphered key frames are dropped, so nothing can be decoded.
    EXPECT_TRUE(play_enciphered(c, 'J', nullptr).empty());
}

// A control frame (size 0) is its head alone: whatever FrameSize its head names, nothing past the
// head is deciphered (or touched) in the caller's buffer.
TEST(Cipher, AControlFrameIsNotDecipheredPastItsHead)
{
    JTPlayInitPlayLib(0, 0, nullptr);
    JTPLAY_HANDLE h = JTPlayCreatePlayInstance(6);
    ASSERT_NE(h, nullptr);
    _SetPlayWndParam_ param{};
    param.key_base64 = kKeyBase64;
    JTPlaySetPlayWndEx(h, nullptr, &param);
    // The head names 100 payload bytes and type 'J', so deciphering by FrameSize would rewrite
    // bytes 44 to 139, although the size passed below is 0.
    auto f = playtest::make_frame('J', 2, 1, 1, std::vector<uint8_t>(100, 1));
    const auto before = f.bytes;
    JTPlayInputNetFrame(h, f.head(), 0);
    EXPECT_EQ(f.bytes, before);
    JTPlayDestroyPlayInstance(h);
}

TEST(Cipher, RecordFileApiDeciphersBeforeWriting)
{
    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i);
    auto plain = playtest::make_frame('I', 4, 1, 1700000000000000ull, payload, 64, 48);
    auto k = encipher(plain, 'K');
    const std::string path = playtest::temp_dir() + "/key.jtr";
    void* rf = JTPlayCreateRecordFileV1(path.c_str(), kKeyBase64);
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(JTPlayInputRecordFile(rf, k.head(), int(k.bytes.size())), 0);
    EXPECT_EQ(JTPlayInputRecordFile(rf, k.head(), 0), -1);
    JTPlayDestroyRecordFile(rf);
    auto reader = OpenRecordFile(path.c_str(), true, nullptr, false, nullptr, false, 0);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // size goes in as the buffer's capacity and is then taken as the length read: at least 140,
    // the 40-byte head plus 100 payload bytes.
    int size = int(buf.size());
    ASSERT_EQ(reader->ReadFrame(buf.data(), size), 0);
    ASSERT_GE(size, 140);
    EXPECT_EQ(wznet::load_le32(buf.data() + 12), 100u);
    EXPECT_EQ(buf[4], 'I');
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin() + 40));
}

TEST(RecordFileApi, CreateByExtensionCaseSensitive)
{
    const std::string dir = playtest::temp_dir();
    EXPECT_EQ(JTPlayCreateRecordFile((dir + "/nodot").c_str()), nullptr);
    EXPECT_EQ(JTPlayCreateRecordFile(nullptr), nullptr);
    void* upper = JTPlayCreateRecordFile((dir + "/a.MP4").c_str());
    ASSERT_NE(upper, nullptr);
    JTPlayDestroyRecordFile(upper);
    // "MP4" in upper case is the private format: its file starts with the private head, not an
    // MP4 box.
    FILE* f = std::fopen((dir + "/a.MP4").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[8] = {};
    const size_t n = std::fread(head, 1, 8, f);
    std::fclose(f);
    // An MP4 box starts with a 4-byte size followed by its type, so "ftyp" is looked for at offset
    // 4. A file shorter than 8 bytes passes too.
    EXPECT_FALSE(n == 8 && std::memcmp(head + 4, "ftyp", 4) == 0);
    EXPECT_EQ(JTPlayDestroyRecordFile(nullptr), 0);
}

}  // namespace
