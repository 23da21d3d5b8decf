// The read side of the MP4 boxes and the demuxer: hand-built boxes for the table rules and the
// hostile cases, and files made by ffmpeg (plain, faststart, co64 past 4 GiB, fragmented)
// checked against ffprobe's packet list.
#include "JTMP4RecordFile.h"
#include "mp4_atoms.h"
#include "mp4_demuxer.h"
#include "test_media.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

using namespace rectest;

namespace mp4_demuxer_test {
using Bytes = std::vector<uint8_t>;
using wznet::load_le32;
using wznet::load_le64;

namespace {

// The size field counts its own 8 header bytes, so a 4-byte payload gives a size of 12. Size and
// type are written before the payload, which lets boxes nest by passing one result as the payload
// of the next.
Bytes box(const char* type, const Bytes& payload)
{
    mp4::bytes_out o;
    o.u32(static_cast<uint32_t>(payload.size() + 8));
    o.tag(type);
    o.raw(payload.data(), payload.size());
    return o.b;
}
// Puts a zero version byte and three zero flag bytes in front of the payload, so callers list just
// the fields that follow them. Not for plain containers such as "trak" or "stbl", whose children
// start right after the header.
Bytes full(const char* type, const Bytes& payload)
{
    Bytes p = {0, 0, 0, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return box(type, p);
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds the body of a sample table as big-endian words. The first word is usually the entry
// count, which the hostile cases set to more than the box holds.
Bytes u32s(std::initializer_list<uint32_t> values)
{
    mp4::bytes_out o;
    for (uint32_t v : values)
        o.u32(v);
    return o.b;
}

// A file of one track: "ftyp", "moov" (tkhd, mdhd, hdlr, stbl with the given boxes), then an
// "mdat" of mdatBytes so that sample offsets up to there lie inside the file.
Bytes one_track(const char* handler, const Bytes& stblBoxes, size_t mdatBytes = 4096)
{
    // The third word of "tkhd" is the track id, 1. The third word of "mdhd" is the timescale,
    // 90000 units per second, so a sample duration of 3600 in the tests below is 40 ms.
    mp4::bytes_out tkhd, mdhd, hdlr;
    tkhd.u32(0), tkhd.u32(0), tkhd.u32(1), tkhd.zeros(72);
    mdhd.u32(0), mdhd.u32(0), mdhd.u32(90000), mdhd.u32(0), mdhd.u16(0x55C4), mdhd.u16(0);
    hdlr.u32(0), hdlr.tag(handler), hdlr.zeros(13);
    const Bytes moov = box(
        "moov", box("trak", cat({full("tkhd", tkhd.b),
                                 box("mdia", cat({full("mdhd", mdhd.b), full("hdlr", hdlr.b),
                                                  box("minf", box("stbl", stblBoxes))}))})));
    // The movie box comes before the media data, so a small sample offset such as 100 points into
    // "moov" itself. That does no harm here: these tests compare the index and never read sample
    // bytes. The "mdat" is there to make the file long enough for the range checks.
    return cat({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), moov, box("mdat", Bytes(mdatBytes, 0x55))});
}

// The box tree of a file as the demuxer parses it.
struct Tree {
    // The root box is built on this file object, so the file is declared first. The destructor
    // body deletes the tree while the file still exists, and the members go afterwards.
    mp4file file;
    atom_basic* root = nullptr;
    int rc = -1;
    explicit Tree(const std::string& path)
    {
        // If the file cannot be opened, rc stays -1 and root stays null. Code that uses root must
        // allow for that, as traks() does by returning an empty list.
        if (file.open(path.c_str(), true) != 0)
            return;
        root = new atom_basic(file, nullptr);
        rc = mp4_demuxer::read_atom_tag(root, file, file.known_size(), nullptr);
    }
    ~Tree() { delete_atom_tree(root); }
    std::vector<atom_trak*> traks() const
    {
        std::vector<atom_basic*> all;
        std::vector<atom_trak*> out;
        if (root != nullptr)
            root->find_all_child_atom("trak", all);
        // The downcast is unchecked. It relies on the parser creating an atom_trak for a box of
        // type "trak"; if that ever changed, this would be undefined behaviour and not a failed
        // test.
        for (atom_basic* a : all)
            out.push_back(static_cast<atom_trak*>(a));
        return out;
    }
};

// Gives each test its own temporary directory and holds the FFmpeg libraries loaded while the test
// body runs. Files go under dir, so TearDown can remove them together.
class Mp4Read : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = temp_dir();
        ffmpeg_load::LoadDll(nullptr);
    }
    void TearDown() override
    {
        ffmpeg_load::UnLoadDll();
        run("rm -rf '" + dir + "'");
    }
    std::string path(const char* n) const { return dir + "/" + n; }
    // With the default name each call replaces the file of the call before. Loops over cases rely
    // on this, and the demuxer can then open the same "t.mp4" that the tree was parsed from.
    std::string put(const Bytes& b, const char* name = "t.mp4") const
    {
        write_file(path(name), b);
        return path(name);
    }
    std::string dir;
};

// A long last sample counts toward the track duration in one case and not in the other. With 200
// samples of 3600 and one of 90000 the total is 201 * 3600 = 723600, as if the last were ordinary.
// With 50 before it the 90000 is kept: 50 * 3600 + 90000 = 270000.
TEST_F(Mp4Read, TimeToSampleGivesCountAndDurationWithoutATrailingOutlier)
{
    struct Case {
        uint32_t first, last;
        int64_t duration;
    } cases[] = {{200, 1, 201 * 3600}, {50, 1, 50 * 3600 + 90000}};
    for (const Case& c : cases) {
        const uint32_t n = c.first + c.last;
        // One chunk at offset 100 holds all n samples, and "stsz" gives them a constant size of 1
        // byte. The samples end at byte 301 at most, inside the file, so the index is built and
        // the time table alone decides the outcome.
        Tree t(put(one_track("vide", cat({full("stts", u32s({2, c.first, 3600, c.last, 90000})),
                                          full("stsc", u32s({1, 1, n, 1})), full("stsz", u32s({1, n})),
                                          full("stco", u32s({1, 100}))}))));
        ASSERT_EQ(0, t.rc);
        ASSERT_EQ(1u, t.traks().size());
        atom_trak& k = *t.traks()[0];
        EXPECT_TRUE(k.indexed);
        EXPECT_EQ(static_cast<int32_t>(n), k.sample_count);
        EXPECT_EQ(c.duration, k.duration);
        EXPECT_EQ(WZ_TRAK_VIDEO, k.kind);
        EXPECT_EQ(90000u, k.media_timescale);
        EXPECT_EQ(1u, k.track_id);
        ASSERT_EQ(n, k.sample_index.size());
        // Leaving the outlier out of the total does not change the sample's own entry, which still
        // carries 90000 in both cases.
        EXPECT_EQ(90000u, k.sample_index.back().duration);
    }
}

TEST_F(Mp4Read, ChunksAndSyncSamplesGiveTheSampleIndex)
{
    // Chunks of 5, 5 and 3 samples of sizes 1..13.
    Bytes sizes = u32s({0, 13});
    for (uint32_t i = 1; i <= 13; ++i) {
        const Bytes s = u32s({i});
        sizes.insert(sizes.end(), s.begin(), s.end());
    }
    // The "stsc" entries are (first chunk 1, 5 samples) and (first chunk 3, 3 samples). The first
    // one also covers chunk 2, because an entry holds until the next one starts.
    const Bytes tables = cat({full("stts", u32s({1, 13, 3600})), full("stsc", u32s({2, 1, 5, 1, 3, 3, 1})),
                              full("stsz", sizes), full("stco", u32s({3, 100, 1000, 2000}))});
    // Without a sync table every video sample is a key frame, while an empty table means none is.
    // A table with a 0 in it counts from 0, so {0, 5} marks the same samples as {1, 6}. In a sound
    // track the listed sample is still typed 'I' and the others 'A'.
    struct Case {
        const char* handler;
        Bytes stss;
        std::string types;
    } cases[] = {
        {"vide", {}, "IIIIIIIIIIIII"},
        {"vide", full("stss", u32s({2, 1, 6})), "IPPPPIPPPPPPP"},
        {"vide", full("stss", u32s({2, 0, 5})), "IPPPPIPPPPPPP"},  // numbered from 0
        {"soun", full("stss", u32s({1, 1})), "IAAAAAAAAAAAA"},
        {"vide", full("stss", u32s({0})), "PPPPPPPPPPPPP"},
    };
    for (const Case& c : cases) {
        Tree t(put(one_track(c.handler, cat({tables, c.stss}))));
        ASSERT_EQ(0, t.rc);
        atom_trak& k = *t.traks().at(0);
        ASSERT_TRUE(k.indexed);
        ASSERT_EQ(13u, k.sample_index.size());
        std::string types;
        for (const auto& s : k.sample_index)
            types += static_cast<char>(s.type);
        EXPECT_EQ(c.types, types);
        // Inside a chunk an offset is the previous offset plus the previous size, and a new chunk
        // starts again from its own table entry. The first chunk runs 100, 100+1, 101+2, 103+3,
        // 106+4. The second starts at 1000 with sample 6, so the next offset is 1006.
        const uint64_t want[13] = {100, 101, 103, 106, 110, 1000, 1006, 1013, 1021, 1030, 2000, 2011, 2023};
        for (size_t i = 0; i < 13; ++i) {
            EXPECT_EQ(want[i], k.sample_index[i].offset) << i;
            EXPECT_EQ(i + 1, k.sample_index[i].size);
        }
    }
    // An empty sync table leaves the key-frame count alone.
    Tree t(put(one_track("vide", cat({tables, full("stss", u32s({0}))}))));
    EXPECT_EQ(0, t.traks().at(0)->has_keyframes);
}

TEST_F(Mp4Read, CountsSizesAndOffsetsThatDoNotFitAreRefused)
{
    // The four tables agree with each other: two samples of 10 bytes in one chunk at offset 100.
    // Each case below spoils, empties or drops one of them, or adds a bad "stss", so a refusal has
    // a single cause.
    const Bytes stts = full("stts", u32s({1, 2, 3600}));
    const Bytes stsc = full("stsc", u32s({1, 1, 2, 1}));
    const Bytes stsz = full("stsz", u32s({0, 2, 10, 10}));
    const Bytes stco = full("stco", u32s({1, 100}));
    // Several counts are picked so that count times entry size wraps in 32 bits. For "stco"
    // 0x40000000 * 4 and for "stts" 0x20000000 * 8 are both exactly 2^32, which a 32-bit product
    // would turn into 0 and let pass. Bounds checks on these tables therefore need 64-bit
    // arithmetic or a division.
    struct Case {
        const char* name;
        Bytes stbl;
    } cases[] = {
        {"stsz count past its box", cat({stts, stsc, full("stsz", u32s({0, 1000000, 10, 10})), stco})},
        {"stco count past its box", cat({stts, stsc, stsz, full("stco", u32s({0x40000000, 100}))})},
        {"stsc count past its box", cat({stts, full("stsc", u32s({0xFFFFFFFF, 1, 2, 1})), stsz, stco})},
        {"stts count past its box", cat({full("stts", u32s({0x20000000, 2, 3600})), stsc, stsz, stco})},
        {"stss count past its box", cat({stts, stsc, stsz, stco, full("stss", u32s({0x7FFFFFFF, 1}))})},
        {"constant size times count past the file", cat({stts, stsc, full("stsz", u32s({64, 0xFFFFFFFF})), stco})},
        {"sample past the end of the file", cat({stts, stsc, stsz, full("stco", u32s({1, 0xFFFFFF00}))})},
        {"no chunk offsets", cat({stts, stsc, stsz})},
        {"no sample-to-chunk entries", cat({stts, full("stsc", u32s({0})), stsz, stco})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put(one_track("vide", c.stbl));
        Tree t(file);
        // A bad table spoils the track and not the parse: the tree is still read with 0, but the
        // track stays unindexed with an empty sample list. The demuxer then finds nothing to play
        // and refuses the file.
        ASSERT_EQ(0, t.rc);
        EXPECT_FALSE(t.traks().at(0)->indexed);
        EXPECT_TRUE(t.traks().at(0)->sample_index.empty());
        mp4_demuxer d;
        // The code matters: -1 is a refusal, unlike the -2 expected further down for a sound file
        // that lacks the system's own frame table.
        EXPECT_EQ(-1, d.open(file.c_str())) << "no readable video track";
    }

    // Broken box headers refuse the file.
    const Bytes good = one_track("vide", cat({stts, stsc, stsz, stco}));
    // Each wrapper has a correct size, so the depth of 200 is the one thing that can make the
    // parser refuse this file. Without a depth limit the recursion would follow the input.
    Bytes nested = box("stbl", {});
    for (int i = 0; i < 200; ++i)
        nested = box("moov", nested);
    // The first three files begin with a complete, valid movie, so finding a good "moov" early
    // must not hide a broken box after it. A size of 1 announces a 64-bit size after the type; the
    // words {0x10, 0} make that 0x10 * 2^32, or 64 GiB.
    struct Header {
        const char* name;
        Bytes file;
    } headers[] = {
        {"box longer than the file", cat({good, u32s({0x7FFFFFF0}), Bytes{'m', 'o', 'o', 'v'}})},
        {"box size below its header", cat({good, u32s({4}), Bytes{'f', 'r', 'e', 'e'}})},
        {"64-bit size past the file", cat({good, u32s({1}), Bytes{'m', 'd', 'a', 't'}, u32s({0x10, 0})})},
        {"child longer than its parent", box("moov", cat({u32s({0x100}), Bytes{'t', 'r', 'a', 'k'}, Bytes(16, 0)}))},
        {"boxes nested without end", nested},
    };
    for (const Header& h : headers) {
        SCOPED_TRACE(h.name);
        // The temporary Tree is gone at the end of this statement, before the demuxer opens the
        // same file.
        EXPECT_EQ(-1, Tree(put(h.file)).rc);
        mp4_demuxer d;
        EXPECT_EQ(-1, d.open(path("t.mp4").c_str()));
    }
}

// Bits appended most significant first.
struct BitWriter {
    Bytes b;
    // Counts bits, not bytes. A zero byte is added whenever n reaches a multiple of 8, so the
    // unused low bits of the last byte stay 0 as padding.
    size_t n = 0;
    void put(uint32_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i, ++n) {
            if (n % 8 == 0)
                b.push_back(0);
            // Bit n lands at position 7 - n % 8 of the last byte. For example put(2, 5) followed
            // by put(6, 4) writes 00010 0110: the first byte becomes 0x13 and the ninth bit opens
            // a second byte.
            b.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - n % 8));
        }
    }
};

// The fixed part of a sound entry says 2 channels, 16 bits and 44100 Hz. The rate is 16.16 fixed
// point, hence the extra zero u16 behind it. Child boxes such as "esds" follow directly.
Bytes audio_entry(const char* type, const Bytes& children)
{
    mp4::bytes_out e;
    e.zeros(6), e.u16(1), e.u16(0), e.zeros(6), e.u16(2), e.u16(16), e.u32(0), e.u16(44100), e.u16(0);
    e.raw(children.data(), children.size());
    return box(type, e.b);
}

// Builds nested descriptors with tags 3, 4, 5 and 6. Passing claimed makes the config length
// disagree with the bytes present; left at -1 the length is the real size.
Bytes esds_with(const Bytes& config, uint32_t avg, int claimed = -1)
{
    mp4::bytes_out d;
    // Lengths use the four-byte form, 0x80 0x80 0x80 n, where the top bit says that another byte
    // follows. With a 2-byte config tag 4 holds 13 + 5 + 2 = 20 bytes, and tag 3 holds 3 + (5 +
    // 20) + 6 = 34.
    d.u8(3), d.u8(0x80 + 0), d.u8(0x80), d.u8(0x80), d.u8(34), d.u16(1), d.u8(0);
    d.u8(4), d.u8(0x80), d.u8(0x80), d.u8(0x80), d.u8(20), d.u8(0x40), d.u8(0x15), d.u24(0), d.u32(0), d.u32(avg);
    d.u8(5), d.u8(0x80), d.u8(0x80), d.u8(0x80), d.u8(static_cast<uint32_t>(claimed >= 0 ? claimed : config.size()));
    d.raw(config.data(), config.size());
    d.u8(6), d.u8(0x80), d.u8(0x80), d.u8(0x80), d.u8(1), d.u8(2);
    return full("esds", d.b);
}

TEST_F(Mp4Read, SampleDescriptionsSetTheCodecAndItsParameters)
{
    // The fields are object type, rate index, channel setup and three zero flag bits, 16 bits in
    // all, so the extension starts on a byte boundary. The whole config takes 37 bits and fills 5
    // bytes.
    BitWriter sbr;  // AAC LC 24 kHz stereo, then the 0x2B7 extension: SBR at 48 kHz
    sbr.put(2, 5), sbr.put(6, 4), sbr.put(2, 4), sbr.put(0, 3);
    sbr.put(0x2B7, 11), sbr.put(5, 5), sbr.put(1, 1), sbr.put(3, 4);
    mp4::bytes_out visual;
    visual.zeros(6), visual.u16(1), visual.zeros(16), visual.u16(1920), visual.u16(1080), visual.zeros(50);
    // A kind of -1 means no codec was recognised. The profile is the object type less one, so type
    // 2 gives 1. With SBR the rate is the extension's 48000 while the index remains the core's 6.
    // A config that overruns its box leaves the kind at -1, although channels, rate and average
    // bit rate read before it are kept.
    struct Case {
        const char* name;
        Bytes entries;
        uint32_t count;
        int32_t kind;
        uint32_t channels, rate, profile, index, config, avg, width;
    } cases[] = {
        {"HVC1 in capitals", box("HVC1", visual.b), 1, 1, 0, 0, 0, 0, 0, 0, 1920},
        {"avc1", box("avc1", visual.b), 1, 0, 0, 0, 0, 0, 0, 0, 1920},
        {"fLaC in any case", audio_entry("FlAc", {}), 1, 4, 2, 44100, 0, 0, 0, 0, 0},
        {"mp4a with esds", audio_entry("mp4a", esds_with({0x12, 0x10}, 0)), 1, 3, 2, 44100, 1, 4, 2, 0, 0},
        {"implicit SBR", audio_entry("mp4a", esds_with(sbr.b, 64000)), 1, 3, 2, 48000, 1, 6, 2, 64000, 0},
        {"config longer than the box", audio_entry("mp4a", esds_with({0x12, 0x10}, 777, 40)), 1, -1, 2, 44100, 0, 0, 0, 777, 0},
        {"alaw: nothing but the cleared fields", audio_entry("alaw", {}), 1, -1, 0, 0, 0, 0, 0, 0, 0},
        {"second entry after the first", cat({audio_entry("mp4a", esds_with({0x12, 0x10}, 0)), box("avc1", visual.b)}), 2, 0,
         2, 44100, 1, 4, 2, 0, 1920},
        {"entry past the box", cat({u32s({0x1000}), Bytes{'a', 'v', 'c', '1'}}), 1, -1, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stsd = u32s({c.count});
        stsd.insert(stsd.end(), c.entries.begin(), c.entries.end());
        // The handler is "soun" even for the video entries, so the codec must come from the type
        // of the sample entry. With two entries both are applied in order: the kind ends as that
        // of the second, while the audio fields of the first remain.
        Tree t(put(one_track("soun", full("stsd", stsd))));
        ASSERT_EQ(0, t.rc);
        const atom_trak& k = *t.traks().at(0);
        EXPECT_EQ(c.kind, k.codec_kind);
        EXPECT_EQ(c.channels, k.channel_count);
        EXPECT_EQ(c.rate, k.sample_rate);
        EXPECT_EQ(c.profile, k.aac_profile);
        EXPECT_EQ(c.index, k.sampling_index);
        EXPECT_EQ(c.config, k.channel_config);
        EXPECT_EQ(c.avg, k.avg_bitrate);
        EXPECT_EQ(c.width, k.read_width);
    }
}

// The packets of one file as ffprobe lists them, per stream in its order.
struct Packet {
    uint64_t pos = 0;
    size_t size = 0;
    bool key = false;
    double dts = 0;
    std::string hash;
};
// Reads packets until the first number without a size. They are grouped by stream index, so a
// packet's place in its vector is its sample number within the track.
std::map<int, std::vector<Packet>> probe_packets(const std::string& file)
{
    auto kv = ffprobe_flat("-show_packets -show_data_hash MD5", file);
    std::map<int, std::vector<Packet>> out;
    for (size_t i = 0;; ++i) {
        const std::string k = "packets.packet." + std::to_string(i) + ".";
        if (!kv.count(k + "size"))
            break;
        Packet p;
        // std::stoull throws on text that holds no number, so a packet listed without a position
        // stops the test there and cannot slip through as offset 0.
        p.pos = std::stoull(kv[k + "pos"]);
        p.size = std::stoul(kv[k + "size"]);
        p.key = kv[k + "flags"].find('K') != std::string::npos;
        p.dts = std::stod(kv[k + "dts_time"]);
        p.hash = kv[k + "data_hash"];
        out[std::stoi(kv[k + "stream_index"])].push_back(p);
    }
    return out;
}

// Turns a faststart file into one whose samples lie past 4 GiB: every "stco" becomes "co64"
// and a sparse "skip" box sits between the movie box and the media data.
void move_past_4gib(const std::string& in, const std::string& out)
{
    const Bytes f = read_file(in);
    // Copies a run of boxes and goes down into those that can lead to "stco". Containers pass
    // through box() again, since their size grows with the wider offsets below them. A
    // std::function is used because the lambda calls itself.
    std::function<Bytes(const uint8_t*, size_t, uint64_t)> rebuild = [&](const uint8_t* p, size_t n, uint64_t shift) {
        Bytes o;
        // Steps by the 32-bit size of each box, so the input must not use the special sizes 0 and
        // 1 inside the movie box.
        for (size_t at = 0; at + 8 <= n;) {
            const uint32_t size = mp4::be32(p + at);
            const std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
            if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
                o = cat({o, box(type.c_str(), rebuild(p + at + 8, size - 8, shift))});
            } else if (type == "stco") {
                // Counted from the start of the box, the header takes 8 bytes and version and
                // flags 4, so the count is at 12 and the offsets start at 16.
                const uint32_t count = mp4::be32(p + at + 12);
                mp4::bytes_out c;
                c.u32(count);
                for (uint32_t i = 0; i < count; ++i)
                    c.u64(mp4::be32(p + at + 16 + 4 * i) + shift);
                o = cat({o, full("co64", c.b)});
            } else {
                o.insert(o.end(), p + at, p + at + size);
            }
            at += size;
        }
        return o;
    };
    size_t at = 0;
    // Walks the top-level boxes by their sizes. The input must have a "moov", because that is what
    // ends the loop.
    while (std::string(reinterpret_cast<const char*>(f.data() + at + 4), 4) != "moov")
        at += mp4::be32(f.data() + at);
    const size_t moovSize = mp4::be32(f.data() + at);
    // The extra 4096 keeps offsets clearly above 2^32, so none of them could be stored in an
    // "stco" entry.
    const uint64_t gap = (uint64_t(1) << 32) + 4096;
    // The first pass uses a shift of 0 just to measure the growth, 4 bytes per chunk offset. The
    // result has the same size for any shift, so the second pass can use the measured value:
    // samples move by the growth of the movie box plus the gap.
    const size_t grown = rebuild(f.data() + at, moovSize, 0).size() - moovSize;
    Bytes head(f.begin(), f.begin() + at);
    head = cat({head, rebuild(f.data() + at, moovSize, grown + gap)});
    mp4::bytes_out skip;
    // A size field of 1 puts the real size in the 64 bits after the type. That size is the gap,
    // and it includes this 16-byte header.
    skip.u32(1), skip.tag("skip"), skip.u64(gap);
    head = cat({head, skip.b});
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT macros return from this function alone, which is why it returns void. The calling
    // test continues after a failure here.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
    const size_t rest = f.size() - at - moovSize;
    // The "skip" box begins 16 bytes before the end of head, and the remaining data goes one gap
    // after that start. Nothing is written in between, so the file system can leave a hole and the
    // file needs little disk space.
    const off_t restAt = static_cast<off_t>(head.size() - skip.b.size() + gap);
    ASSERT_EQ(static_cast<ssize_t>(rest), pwrite(fd, f.data() + at + moovSize, rest, restAt));
    ::close(fd);
}

// The name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores. The flags go into the ffmpeg command line as they are.
struct Layout {
    const char* name;
    const char* flags;
    bool past4gib;
};

class Mp4ReadForeign : public Mp4Read, public ::testing::WithParamInterface<Layout> {};

TEST_P(Mp4ReadForeign, TrackIndexEqualsFfprobePackets)
{
    const Layout& l = GetParam();
    const std::string made = path("ff.mp4");
    int status = -1;
    run("ffmpeg -nostdin -v error -y -f h264 -r 25 -i '" + media_file(Media::h264) + "' -i '" + media_file(Media::aac) +
            "' -c copy " + l.flags + " '" + made + "' 2>&1",
        &status);
    ASSERT_EQ(0, status);
    std::string file = made;
    if (l.past4gib) {
        file = path("big.mp4");
        move_past_4gib(made, file);
    }
    const auto packets = probe_packets(file);
    ASSERT_EQ(2u, packets.size());
    Tree t(file);
    ASSERT_EQ(0, t.rc);
    if (l.past4gib) {
        EXPECT_NE(nullptr, t.root->find_child_atom("co64"));
        // Checks the test's own setup: without offsets above 2^32 the co64 case would prove
        // nothing about 64-bit handling.
        EXPECT_GT(packets.at(0).front().pos, uint64_t(1) << 32);
    }
    const auto traks = t.traks();
    ASSERT_EQ(2u, traks.size());
    for (const atom_trak* k : traks) {
        SCOPED_TRACE(k->track_id);
        ASSERT_TRUE(k->indexed);
        // FFmpeg numbers tracks from 1 in stream order, so track 1 is ffprobe's stream 0, the
        // video, and track 2 is stream 1.
        const auto& want = packets.at(static_cast<int>(k->track_id) - 1);
        ASSERT_EQ(want.size(), k->sample_index.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(want[i].pos, k->sample_index[i].offset) << i;
            EXPECT_EQ(want[i].size, k->sample_index[i].size) << i;
            if (k->kind == WZ_TRAK_VIDEO) {
                EXPECT_EQ(want[i].key ? 'I' : 'P', static_cast<char>(k->sample_index[i].type)) << i;
            }
        }
    }
    // Not the system's own file: no frame table, so the record file reads it through FFmpeg.
    mp4_demuxer d;
    EXPECT_EQ(-2, d.open(file.c_str()));
}

// The co64 layout starts from a faststart file because move_past_4gib adds the same shift to all
// chunk offsets. That is right only while the media data follows the movie box.
INSTANTIATE_TEST_SUITE_P(Layouts, Mp4ReadForeign,
                         ::testing::Values(Layout{"plain", "", false}, Layout{"faststart", "-movflags +faststart", false},
                                           Layout{"co64", "-movflags +faststart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Start codes back to the 4-byte lengths an MP4 sample holds.
Bytes to_lengths(Bytes p)
{
    size_t at = 0;
    while (at + 4 <= p.size()) {
        size_t next = at + 4;
        // Looks for the next 4-byte start code; a 3-byte one stays inside the current unit. In 00
        // 00 00 01 65 AA 00 00 00 01 41 BB the search stops at 6, so the first length is 6 - 0 - 4
        // = 2.
        while (next + 4 <= p.size() && !(p[next] == 0 && p[next + 1] == 0 && p[next + 2] == 0 && p[next + 3] == 1))
            ++next;
        // No further start code fits, so the last unit runs to the end of the data. Lengths
        // replace start codes of the same width, which keeps the sample size unchanged.
        if (next + 4 > p.size())
            next = p.size();
        const uint32_t len = static_cast<uint32_t>(next - at - 4);
        p[at] = static_cast<uint8_t>(len >> 24);
        p[at + 1] = static_cast<uint8_t>(len >> 16);
        p[at + 2] = static_cast<uint8_t>(len >> 8);
        p[at + 3] = static_cast<uint8_t>(len);
        at = next;
    }
    return p;
}

class Mp4ReadFragmented : public Mp4Read, public ::testing::WithParamInterface<Layout> {
protected:
    // The audio is encoded anew: a copied ADTS stream has no decoder configuration yet when an
    // empty movie box is written.
    std::string make()
    {
        const std::string file = path("frag.mp4");
        int status = -1;
        run("ffmpeg -nostdin -v error -y -f h264 -r 25 -i '" + media_file(Media::h264) + "' -i '" +
                media_file(Media::aac) + "' -c:v copy -c:a aac -b:a 32k " + GetParam().flags + " '" + file + "' 2>&1",
            &status);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(0, status);
        return file;
    }
};

TEST_P(Mp4ReadFragmented, FramesEqualFfprobePackets)
{
    const std::string file = make();
    const auto packets = probe_packets(file);
    ASSERT_EQ(2u, packets.size());
    CWZMP4RecordFile r;
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    // Fragmented files from FFmpeg are read by the demuxer itself, unlike the foreign files with a
    // plain movie box above.
    EXPECT_FALSE(r.ReadsThroughFFmpeg());
    const auto frames = read_frames(r);
    std::vector<const Frame*> video, audio;
    for (const Frame& f : frames)
        (f.type() == 'A' ? audio : video).push_back(&f);
    const auto& pv = packets.at(0);
    const auto& pa = packets.at(1);
    ASSERT_EQ(pv.size(), video.size());
    ASSERT_EQ(pa.size(), audio.size());
    int keys = 0;
    for (size_t i = 0; i < pv.size(); ++i) {
        const Frame& f = *video[i];
        keys += pv[i].key;
        EXPECT_EQ(pv[i].key ? 'I' : 'P', f.type()) << i;
        EXPECT_EQ(2, f.bytes[5]);
        EXPECT_EQ(160, wznet::load_le16(f.bytes.data() + 32));
        EXPECT_EQ(120, wznet::load_le16(f.bytes.data() + 34));
        // Byte 36 is the frame rate: the frame count over the last video time in microseconds, cut
        // to an integer. For 50 frames with the last at 1960000 this gives 25.5, hence 25.
        EXPECT_EQ(static_cast<int>(video.size() * 1e6 / static_cast<double>(video.back()->time())), f.bytes[36]);
        const Bytes sample = to_lengths(Bytes(f.bytes.begin() + 40, f.bytes.end()));
        ASSERT_EQ(pv[i].size, sample.size()) << i;
        EXPECT_EQ(pv[i].hash, "MD5:" + md5_hex(sample.data(), sample.size())) << i;
        // Times are compared relative to the first packet of the stream. The slack of 1.5
        // microseconds covers rounding, since ffprobe prints six decimals and frame times are
        // whole microseconds.
        EXPECT_NEAR((pv[i].dts - pv[0].dts) * 1e6, static_cast<double>(f.time() - video[0]->time()), 1.5) << i;
    }
    for (size_t i = 0; i < pa.size(); ++i) {
        const Frame& f = *audio[i];
        // The reader puts a 7-byte ADTS header before each audio sample, which the MP4 file itself
        // does not store.
        ASSERT_EQ(pa[i].size + 7, f.len()) << i;
        const uint8_t* adts = f.bytes.data() + 40;
        EXPECT_EQ(0xFF, adts[0]);
        EXPECT_EQ(0xF1, adts[1]);
        // The mask drops the private bit and the high channel bit. What is left is profile 01 and
        // rate index 1000 (8, which is 16 kHz), together 0x60.
        EXPECT_EQ(0x60, adts[2] & 0xFC) << "LC profile, 16 kHz";
        // The 13-bit ADTS length is spread over three bytes and includes the header. A 200-byte
        // sample gives 207: byte 4 holds 25 and the top three bits of byte 5 hold 7, and 25 * 8 +
        // 7 = 207.
        EXPECT_EQ(f.len(), ((adts[3] & 3u) << 11) | (adts[4] << 3) | (adts[5] >> 5));
        EXPECT_EQ(16000u, load_le32(f.bytes.data() + 32));
        EXPECT_EQ(pa[i].hash, "MD5:" + md5_hex(adts + 7, pa[i].size)) << i;
        EXPECT_NEAR((pa[i].dts - pa[0].dts) * 1e6, static_cast<double>(f.time() - audio[0]->time()), 1.5) << i;
    }
    // FFmpeg decodes the audio frames as they come back, ADTS headers and all.
    Bytes adts;
    for (const Frame* f : audio)
        adts.insert(adts.end(), f->bytes.begin() + 40, f->bytes.end());
    write_file(path("back.aac"), adts);
    int status = -1;
    run("ffmpeg -nostdin -v error -f aac -i '" + path("back.aac") + "' -f null - 2>&1", &status);
    EXPECT_EQ(0, status);

    EXPECT_EQ(keys, r.GetKeyFrameCount());
    uint64_t start = 1, end = 0;
    ASSERT_EQ(0, r.GetTimeRange(start, end));
    EXPECT_EQ(0u, start);
    // The end of the range is the time of the last video frame, even though the file also has
    // audio.
    EXPECT_EQ(video.back()->time(), end);
}

TEST_P(Mp4ReadFragmented, SeekLandsOnKeySamples)
{
    const std::string file = make();
    mp4_demuxer d;
    ASSERT_EQ(0, d.open(file.c_str()));
    ASSERT_TRUE(d.fragmented());
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // Returns false at the end of the file and on an error alike, and leaves f as it was. The
    // frame is copied out because the next read reuses buf.
    auto next = [&](Frame& f) {
        int size = 0;
        if (d.ReadFrame(buf.data(), size, buf.size()) != 0)
            return false;
        f = Frame{Bytes(buf.begin(), buf.begin() + size)};
        return true;
    };
    std::vector<Frame> keys;
    Frame f;
    while (next(f))
        if (f.type() == 'I')
            keys.push_back(f);
    ASSERT_EQ(5u, keys.size()) << "a key frame every 10 of 50 frames";
    ASSERT_EQ(5, d.GetKeyFrameCount());

    // One microsecond past a key frame, the seek goes forward to the next one and not back. An
    // exact time, tried further down, lands on its own key frame.
    ASSERT_EQ(0, d.SeekByTime(keys[0].time() + 1));
    ASSERT_TRUE(next(f));
    EXPECT_EQ(keys[1].bytes, f.bytes);
    // The 32-bit field at offset 8 numbers video frames from 0. With a key frame every 10 frames
    // the second one is number 10, so the number follows the seek and does not restart.
    EXPECT_EQ(10u, load_le32(f.bytes.data() + 8));
    // Audio goes on from the samples stored after that key frame, not from the start.
    bool audio = false;
    for (int i = 0; i < 40 && !audio && next(f); ++i)
        audio = f.type() == 'A';
    ASSERT_TRUE(audio);
    // Audio may begin up to 200 ms before the key frame. At 25 frames per second that key frame is
    // at about 400 ms, so audio that restarted from 0 would fail this check.
    EXPECT_GT(f.time() + 200000, keys[1].time());
    ASSERT_EQ(0, d.SeekByKeyFrameIndex(2));
    ASSERT_TRUE(next(f));
    EXPECT_EQ(keys[2].bytes, f.bytes);
    ASSERT_EQ(0, d.SeekByTime(keys[4].time()));
    ASSERT_TRUE(next(f));
    EXPECT_EQ(keys[4].bytes, f.bytes);
    // There is no key frame at or after this time, so the seek fails and does not settle on the
    // last one. Key-frame indexes count from 0, which makes 5 the first invalid one.
    EXPECT_EQ(-1, d.SeekByTime(keys[4].time() + 1));
    EXPECT_EQ(-1, d.SeekByKeyFrameIndex(5));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mp4ReadFragmented,
                         ::testing::Values(Layout{"empty_moov", "-movflags frag_keyframe+empty_moov", false},
                                           Layout{"base_moof", "-movflags frag_keyframe+empty_moov+default_base_moof", false},
                                           Layout{"frag_every_frame", "-movflags empty_moov -frag_duration 1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mp4Read, AudioOnlyStreamGivesAPlayableFileThatReadsBack)
{
    for (Media m : {Media::aac, Media::g711a}) {
        const auto audio = cut_frames(m);
        ASSERT_FALSE(audio.empty());
        const std::string file = path("audio.mp4");
        {
            CWZMP4RecordFile w;
            ASSERT_EQ(0, w.Open(file.c_str(), false, nullptr, false, nullptr, false, 0));
            for (const Frame& f : audio) {
                // Writes from a copy, since WriteFrame takes a mutable buffer and the size by
                // reference. The originals must stay intact for the byte comparison after reading
                // back.
                auto b = f.bytes;
                int size = static_cast<int>(b.size());
                ASSERT_EQ(0, w.WriteFrame(b.data(), size, nullptr));
            }
            uint64_t start = 0, end = 0;
            // The range is asked for before Close, so a recording in progress must already report
            // the times of its first and last frame.
            ASSERT_EQ(0, w.GetTimeRange(start, end));
            EXPECT_EQ(audio.front().time(), start);
            EXPECT_EQ(audio.back().time(), end);
            ASSERT_EQ(0, w.Close());
        }
        auto kv = ffprobe_flat("-show_streams -count_frames", file);
        EXPECT_EQ(m == Media::aac ? "aac" : "pcm_alaw", kv["streams.stream.0.codec_name"]);
        EXPECT_EQ(std::to_string(audio.size()), kv["streams.stream.0.nb_frames"]);
        int status = -1;
        run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
        EXPECT_EQ(0, status);

        CWZMP4RecordFile r;
        ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
        EXPECT_FALSE(r.ReadsThroughFFmpeg());
        const auto got = read_frames(r);
        ASSERT_EQ(audio.size(), got.size());
        // Compares whole frames, header included, so the times and other header fields must
        // survive the round trip as well as the audio data.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(audio[i].bytes, got[i].bytes) << i;
        uint64_t start = 0, end = 0;
        ASSERT_EQ(0, r.GetTimeRange(start, end));
        EXPECT_EQ(audio.front().time(), start);
        EXPECT_EQ(audio.back().time(), end);
        EXPECT_EQ(0, r.GetKeyFrameCount());
        const Frame& mid = audio[audio.size() / 2];
        // Without video there are no key frames to land on, so the seek must hit the audio frame
        // with exactly this time.
        ASSERT_EQ(0, r.SeekByTime(mid.time()));
        const auto after = read_frames(r);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(mid.bytes, after.front().bytes);
    }
}

TEST_F(Mp4Read, AudioBeforeTheFirstKeyFrameIsKept)
{
    const auto video = cut_frames(Media::h264);
    const auto audio = cut_frames(Media::aac, 1700000000000000ull - 200000);  // 200 ms of audio first
    const auto frames = interleave(video, audio);
    const std::string file = path("av.mp4");
    {
        CWZMP4RecordFile w;
        ASSERT_EQ(0, w.Open(file.c_str(), false, nullptr, false, nullptr, false, 0));
        for (const Frame& f : frames) {
            auto b = f.bytes;
            int size = static_cast<int>(b.size());
            ASSERT_EQ(0, w.WriteFrame(b.data(), size, nullptr));
        }
        ASSERT_EQ(0, w.Close());
    }
    // The first frame was audio: its track comes first.
    auto kv = ffprobe_flat("-show_streams -count_frames", file);
    EXPECT_EQ("aac", kv["streams.stream.0.codec_name"]);
    EXPECT_EQ(std::to_string(audio.size()), kv["streams.stream.0.nb_read_frames"]);
    EXPECT_EQ(std::to_string(video.size()), kv["streams.stream.1.nb_read_frames"]);
    // The video is compared with video: no head trailers although the first frame was audio, so
    // the samples are those of FFmpeg's own remux.
    int status = -1;
    run("ffmpeg -nostdin -v error -y -f h264 -r 25 -i '" + media_file(Media::h264) + "' -c copy '" + path("ff.mp4") +
            "' 2>&1",
        &status);
    ASSERT_EQ(0, status);
    const auto ours = probe_packets(file), theirs = probe_packets(path("ff.mp4"));
    ASSERT_EQ(theirs.at(0).size(), ours.at(1).size());
    for (size_t i = 0; i < ours.at(1).size(); ++i)
        EXPECT_EQ(theirs.at(0)[i].hash, ours.at(1)[i].hash) << i;
    CWZMP4RecordFile r;
    ASSERT_EQ(0, r.Open(file.c_str(), true, nullptr, false, nullptr, false, 0));
    EXPECT_EQ(frames.size(), read_frames(r).size());
}

TEST_F(Mp4Read, FailedWritesLeaveNoFileThatClaimsToBeComplete)
{
    // Enough frames that the write buffer reaches the disk while recording.
    const auto clip = cut_frames(Media::h264);
    std::vector<Frame> frames;
    size_t bytes = 0;
    // Repeats the clip until there are at least 3 MiB, always finishing the round it is in. Each
    // round is moved on by 2000000 microseconds, the length of 50 frames at 25 per second, so
    // times keep rising across the joins.
    for (uint64_t k = 0; bytes < (size_t(3) << 20); ++k)
        for (Frame f : clip) {
            wznet::store_le64(f.bytes.data() + 16, f.time() + k * 2000000);
            bytes += f.bytes.size();
            frames.push_back(std::move(f));
        }
    const std::string whole = path("whole.mp4");
    {
        CWZMP4RecordFile w;
        ASSERT_EQ(0, w.Open(whole.c_str(), false, nullptr, false, nullptr, false, 0));
        for (const Frame& f : frames) {
            auto b = f.bytes;
            int size = static_cast<int>(b.size());
            ASSERT_EQ(0, w.WriteFrame(b.data(), size, nullptr));
        }
        ASSERT_EQ(0, w.Close());
        int size = 40;
        auto b = frames[0].bytes;
        EXPECT_EQ(-1, w.WriteFrame(b.data(), size, nullptr)) << "a closed file takes no frames";
    }
    const size_t complete = read_file(whole).size();
    // Room for half the samples (a disk full while recording), and for all samples but not the
    // movie box (full at close).
    struct Case {
        const char* name;
        size_t limit;
        int want;  // bit 0: a frame write failed; bit 1: Close failed
    } cases[] = {{"during recording", complete / 2, 3}, {"at close", complete - 64, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("full.mp4");
        std::remove(file.c_str());
        // The size limit applies to a whole process, and a lowered hard limit cannot normally be
        // raised again. A child process keeps it away from the other tests.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets
            // the write fail with an error, which is how a full disk looks to the recorder.
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &lim);
            int result = 0;
            CWZMP4RecordFile w;
            if (w.Open(file.c_str(), false, nullptr, false, nullptr, false, 0) != 0)
                _exit(100);
            for (const Frame& f : frames) {
                auto b = f.bytes;
                int size = static_cast<int>(b.size());
                // Goes on writing after a failure, as a recorder might, so later frames and Close
                // run against a file that is already broken.
                if (w.WriteFrame(b.data(), size, nullptr) == -1)
                    result |= 1;
            }
            if (w.Close() != 0)
                result |= 2;
            // Leaves without running destructors or the test framework's exit handlers, so the
            // file on disk is as Close left it. The value 100 used above cannot be mistaken for
            // the result bits 0 to 3.
            _exit(result);
        }
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(c.want, WEXITSTATUS(st));
        const Bytes b = read_file(file);
        EXPECT_LE(b.size(), c.limit);
        Tree t(file);
        // The root is null if the file could not be opened, which counts as having no movie box.
        // The parse result itself is left unchecked, since a truncated file may or may not parse.
        EXPECT_EQ(nullptr, t.root != nullptr ? t.root->find_child_atom("moov") : nullptr);
        mp4_demuxer d;
        EXPECT_NE(0, d.open(file.c_str()));
        // Starts at 0, the value that must not come back, so the check fails if run never sets it.
        // Where success is expected the tests start from -1 for the same reason.
        int status = 0;
        run("ffprobe -v error '" + file + "' 2>&1", &status);
        EXPECT_NE(0, status);
    }
}

}  // namespace
}  // namespace mp4_demuxer_test
