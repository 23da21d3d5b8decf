/*
 * Drives mp4_muxer with frames cut from media clips and with frames assembled byte by byte, then
 * judges the finished file from outside: ffprobe, ffmpeg and mediainfo read it, find_box pulls
 * single boxes out of it, and length_prefixed_sample models the video samples its media data
 * should hold. The file tests share one path: the Mp4Muxer fixture makes a temporary directory,
 * mux() opens, writes and closes a file there, and the checks read it only after the close. Other
 * tests call the layers below directly: the box tree, the configuration record builders and the
 * unit writer. A frame is a 40-byte head followed by its payload, so offsets below 40 address head
 * fields and payload copies start at 40.
 */
#include "annexb_units.h"
#include "jt_extra_data.h"
#include "mp4_demuxer.h"
#include "mp4_muxer.h"
#include "test_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

using namespace rectest;

namespace {

// Boxes of a file, found by walking the container boxes this test knows.
std::vector<uint8_t> find_box(const std::vector<uint8_t>& f, const std::string& path)
{
    static const char* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf"};
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        parts.push_back(part);
    // [begin, end) is the range searched at the current level; it starts as the whole file and
    // shrinks to the inside of each box matched. The first sibling of a matching type is taken and
    // there is no way back, so with two tracks a path through "trak" sees the first one only.
    size_t begin = 0, end = f.size();
    for (size_t level = 0; level < parts.size(); ++level) {
        bool found = false;
        for (size_t i = begin; i + 8 <= end;) {
            uint64_t size = mp4::be32(f.data() + i);
            const std::string type(reinterpret_cast<const char*>(f.data() + i + 4), 4);
            size_t head = 8;
            // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes
            // the header 16 bytes long.
            if (size == 1 && i + 16 <= end) {
                size = (uint64_t(mp4::be32(f.data() + i + 8)) << 32) | mp4::be32(f.data() + i + 12);
                head = 16;
            }
            // A size below the header length, 0 included, would keep the walk from moving on
            // properly, and a box reaching past its parent is malformed; both end the search with
            // an empty result.
            if (size < head || i + size > end)
                return {};
            if (type == parts[level]) {
                // The box is returned with its header, so callers count from the size field: an
                // mdat with 100 bytes of media comes back as 108 bytes.
                if (level + 1 == parts.size())
                    return std::vector<uint8_t>(f.begin() + i, f.begin() + i + size);
                begin = i + head;
                end = i + size;
                // sample entries hold fixed fields before their child boxes
                if (type == "stsd")
                    begin += 8;
                else if (type == "avc1" || type == "hvc1")
                    begin += 78;
                else if (type == "mp4a")
                    begin += 28;
                found = true;
                break;
            }
            i += size;
        }
        (void)containers;
        if (!found)
            return {};
    }
    return {};
}

std::map<std::string, std::string> probe(const std::string& args, const std::string& file)
{
    return ffprobe_flat(args, file);
}

// The hash column of `ffmpeg -f framemd5` for the video of a file.
std::vector<std::string> video_md5(const std::string& file, const char* inputFormat = nullptr)
{
    // A raw elementary stream has no container to recognise it by, so the caller names the input
    // format; for an MP4 file the option is left out and ffmpeg detects it.
    const std::string in = inputFormat ? std::string("-f ") + inputFormat + " " : "";
    const std::string out =
        run("ffmpeg -nostdin -v error " + in + "-i '" + file + "' -map 0:v -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Only the text behind the last comma is kept. The timestamps and sizes before it may
        // differ between a raw stream and an MP4 file although the decoded pictures are the same.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// Gives each test a directory of its own and removes it with everything in it afterwards, so the
// fixed file names used by the tests cannot collide.
class Mp4Muxer : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string path(const char* n) const { return dir + "/" + n; }

    // Writes the frames in the order given and closes the file. An ASSERT in here leaves only this
    // function: the calling test is marked as failed but runs on, with whatever file there is.
    static void mux(const std::string& file, const std::vector<Frame>& frames)
    {
        mp4_muxer m;
        ASSERT_EQ(0, m.open(file.c_str()));
        for (const Frame& f : frames) {
            // The muxer is handed a mutable copy, so the caller's frames stay as they were and can
            // still be compared with the file afterwards.
            auto b = f.bytes;
            int size = static_cast<int>(b.size());
            ASSERT_EQ(0, m.WriteFrame(b.data(), size));
        }
        ASSERT_EQ(0, m.close());
    }
    std::string dir;
};

// One clip combination and what the tools should report for it. The mediainfo text is split at its
// slash: "AVC/AAC|LC" gives "AVC" for the video and "AAC|LC" for the audio.
struct MuxCase {
    const char* name;
    Media video;
    Media audio;  // h264 stands for "no audio"
    const char* vcodec;
    const char* acodec;
    const char* rate;
    const char* mediainfo;  // video and audio as mediainfo names them
};

// `mediainfo --Inform` of one section of a file, without the line end.
std::string mediainfo(const std::string& inform, const std::string& file)
{
    std::string out = run("mediainfo --Inform='" + inform + "' '" + file + "' 2>/dev/null");
    // The tool ends its answer with a line break, which would spoil the exact string comparisons
    // of the callers.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class Mp4MuxerStreams : public Mp4Muxer, public ::testing::WithParamInterface<MuxCase> {};

TEST_P(Mp4MuxerStreams, ToolsSeeTheRightStreams)
{
    const MuxCase& c = GetParam();
    const auto video = cut_frames(c.video);
    // Media::h264 in the audio field is the mark for a case without sound; its codec and rate
    // strings are then empty and are not compared.
    const bool withAudio = c.audio != Media::h264;
    const auto audio = withAudio ? cut_frames(c.audio) : std::vector<Frame>{};
    if (video.empty() || (withAudio && audio.empty()))
        GTEST_SKIP() << "ffmpeg could not make the media";
    const std::string file = path("out.mp4");
    mux(file, interleave(video, audio));

    // With -count_frames ffprobe also decodes the streams: nb_frames is the number the container
    // states, nb_read_frames the number actually decoded. Checking both catches a sample table
    // that disagrees with the data.
    auto kv = probe("-show_streams -show_format -count_frames", file);
    EXPECT_EQ(c.vcodec, kv["streams.stream.0.codec_name"]);
    EXPECT_EQ("160", kv["streams.stream.0.width"]);
    EXPECT_EQ("120", kv["streams.stream.0.height"]);
    EXPECT_EQ(std::to_string(video.size()), kv["streams.stream.0.nb_frames"]);
    EXPECT_EQ(std::to_string(video.size()), kv["streams.stream.0.nb_read_frames"]);
    EXPECT_EQ("25/1", kv["streams.stream.0.avg_frame_rate"]);
    // The clips run at 25 pictures per second, so 50 frames should last 2.000 seconds; a
    // millisecond is allowed for rounding.
    EXPECT_NEAR(video.size() / 25.0, std::stod(kv["streams.stream.0.duration"]), 0.001);
    if (withAudio) {
        EXPECT_EQ(c.acodec, kv["streams.stream.1.codec_name"]);
        EXPECT_EQ(c.rate, kv["streams.stream.1.sample_rate"]);
        EXPECT_EQ(std::to_string(audio.size()), kv["streams.stream.1.nb_frames"]);
    } else {
        // count() looks the key up without inserting it, whereas operator[] would create an empty
        // entry.
        EXPECT_EQ(0u, kv.count("streams.stream.1.codec_name"));
    }
    EXPECT_NE(std::string::npos, kv["format.format_name"].find("mp4"));

    // mediainfo, a parser of its own, agrees on the container, the codecs, the picture and the counts.
    EXPECT_EQ("MPEG-4", mediainfo("General;%Format%", file));
    const std::string frames = std::to_string(video.size());
    // One picture at 25 per second lasts 40 ms, so 50 frames are expected as "2000".
    const std::string ms = std::to_string(video.size() * 40);
    EXPECT_EQ(std::string(c.mediainfo).substr(0, std::string(c.mediainfo).find('/')) + "|160|120|" + frames + "|" + ms,
              mediainfo("Video;%Format%|%Width%|%Height%|%FrameCount%|%Duration%", file));
    if (withAudio) {
        EXPECT_EQ(std::string(c.mediainfo).substr(std::string(c.mediainfo).find('/') + 1) + "|" + c.rate,
                  mediainfo("Audio;%Format%|%Format_Profile%%Format_AdditionalFeatures%|%SamplingRate%", file));
    }

    // The reference is the raw stream decoded directly. Equal hashes in equal order show that
    // muxing neither lost, reordered nor damaged a picture.
    const auto src = video_md5(media_file(c.video), c.video == Media::h264 ? "h264" : "hevc");
    ASSERT_EQ(video.size(), src.size());
    EXPECT_EQ(src, video_md5(file));
}

INSTANTIATE_TEST_SUITE_P(Media, Mp4MuxerStreams,
                         ::testing::Values(MuxCase{"h264_aac", Media::h264, Media::aac, "h264", "aac", "16000", "AVC/AAC|LC"},
                                           MuxCase{"h265_g711", Media::h265, Media::g711a, "hevc", "pcm_alaw", "8000", "HEVC/ADPCM|A-Law"},
                                           MuxCase{"h264_only", Media::h264, Media::h264, "h264", "", "", "AVC/"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the avcC and hvcC boxes byte for byte with those ffmpeg writes when it copies the same
// raw stream into an MP4 file.
TEST_F(Mp4Muxer, DecoderConfigurationEqualsFfmpegs)
{
    struct Case {
        Media media;
        const char* raw;
        const char* entry;
        const char* config;
    } cases[] = {{Media::h264, "h264", "avc1", "avcC"}, {Media::h265, "hevc", "hvc1", "hvcC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto frames = cut_frames(c.media);
        if (frames.empty())
            continue;
        const std::string ours = path("ours.mp4"), theirs = path("theirs.mp4");
        mux(ours, frames);
        int status = -1;
        // The -tag:v option fixes the sample entry type, so that the same box path fits both
        // files; for H.265 ffmpeg would otherwise choose hev1 instead of hvc1.
        run("ffmpeg -nostdin -v error -y -f " + std::string(c.raw) + " -i '" + media_file(c.media) +
                "' -c copy -tag:v " + c.entry + " '" + theirs + "' 2>&1",
            &status);
        ASSERT_EQ(0, status);
        const std::string box = std::string("moov/trak/mdia/minf/stbl/stsd/") + c.entry + "/" + c.config;
        const auto a = find_box(read_file(ours), box), b = find_box(read_file(theirs), box);
        // find_box answers a missing box with an empty vector, so without this check two missing
        // boxes would compare as equal.
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b, a);
    }
}

TEST_F(Mp4Muxer, AudioOnlyFileIsPlayable)
{
    const auto audio = cut_frames(Media::aac);
    ASSERT_FALSE(audio.empty());
    const std::string file = path("audio.mp4");
    mux(file, audio);
    const auto bytes = read_file(file);
    // The file begins with the size of its ftyp box: 8 bytes of header, 8 of major brand and minor
    // version and three compatible brands of 4 bytes make 28. One more brand would make it 32.
    EXPECT_EQ(28u, mp4::be32(bytes.data())) << "no avc1 brand without H.264";
    auto kv = probe("-show_streams -count_frames", file);
    EXPECT_EQ("aac", kv["streams.stream.0.codec_name"]);
    EXPECT_EQ(std::to_string(audio.size()), kv["streams.stream.0.nb_read_frames"]);
    int status = -1;
    // Decoding to the null output reads the whole file; the exit status tells whether ffmpeg got
    // through it.
    run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
    EXPECT_EQ(0, status);

    // The esds of the same stream as ffmpeg writes it, but for the bit-rate fields.
    const std::string theirs = path("theirs.m4a");
    run("ffmpeg -nostdin -v error -y -i '" + media_file(Media::aac) + "' -c copy -f mp4 '" + theirs + "' 2>&1", &status);
    ASSERT_EQ(0, status);
    // The sizes are compared before the fill below, which relies on b reaching at least offset 38.
    auto a = find_box(bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    auto b = find_box(read_file(theirs), "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_EQ(b.size(), a.size());
    // Offsets count from the box header: 12 bytes of header, version and flags, 8 for the ES
    // descriptor up to its flags, 5 for the next tag and length and 2 for object and stream type
    // make 27. The fields are 3, 4 and 4 bytes long, ending before 38. Only ffmpeg's copy is
    // cleared, so the muxer's own fields have to be zero.
    std::fill(b.begin() + 27, b.begin() + 38, 0);  // bufferSizeDB, maxBitrate, avgBitrate
    EXPECT_EQ(b, a);
}

TEST_F(Mp4Muxer, G726IsStoredAsALaw)
{
    const auto g726 = cut_frames(Media::g726);
    const auto video = cut_frames(Media::h264);
    ASSERT_FALSE(g726.empty());
    const std::string file = path("g726.mp4");
    // Video is muxed along with the audio, which is why the audio is looked up as stream 1 below.
    mux(file, interleave(video, g726));
    auto kv = probe("-show_streams -count_frames", file);
    EXPECT_EQ("pcm_alaw", kv["streams.stream.1.codec_name"]);
    EXPECT_EQ("8000", kv["streams.stream.1.sample_rate"]);
    // 80 bytes of G.726-32 are 160 samples: 160 A-law bytes per frame.
    EXPECT_EQ(std::to_string(g726.size() * 160), kv["streams.stream.1.duration_ts"]);
}

TEST(Mp4Boxes, SizesAndLayouts)
{
    mp4file f;
    atom_basic root(f, nullptr);
    auto* moov = new atom_basic(f, "moov");
    atom_basic::add_child_atom(&root, moov);
    // A leaf box of exactly n bytes: the 8-byte header from head() and n - 8 zeros. n must
    // therefore be at least 8, or the unsigned subtraction wraps round.
    struct Sized : atom_basic {
        Sized(mp4file& f, uint32_t n) : atom_basic(f, "skip"), m_n(n) {}
        void write() override
        {
            mp4::bytes_out o;
            o.head("skip");
            o.zeros(m_n - 8);
            set_own(std::move(o.b));
        }
        uint32_t m_n;
    };
    atom_basic::add_child_atom(moov, new Sized(f, 20));
    atom_basic::add_child_atom(moov, new Sized(f, 30));
    // write() comes first because it is what gives each Sized box its bytes; the sizes are summed
    // from those afterwards.
    root.write();
    // 8 bytes of moov header plus 20 and 30 for its children make 58. The root has no type and
    // adds nothing, so its size equals that of moov.
    EXPECT_EQ(58u, root.update_size());
    EXPECT_EQ(58u, moov->total_size());
    std::vector<atom_basic*> all;
    root.find_all_child_atom("skip", all);
    EXPECT_EQ(2u, all.size());
    // The search for a single box gives the first match in the order the children were added.
    EXPECT_EQ(all[0], root.find_child_atom("skip"));
    root.delete_child_atom();

    uint8_t rec[64];
    // n goes in as the room in the output buffer and comes back as the length of the record, 0 if
    // none was made. That is why it is set again before each further call.
    int32_t n = sizeof rec;
    // In this ADTS header 0x50 holds profile 1 (AAC LC, object type 2) and sampling index 4, and
    // the top bits of 0x80 complete channel configuration 2. Packed as 5, 4 and 4 bits, 00010 0100
    // 0010 and three zero bits give 0x12 0x10.
    const uint8_t adts[7] = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
    uint8_t asc[2];
    ASSERT_EQ(2, convert_adts_to_raw(adts, 7, asc));
    EXPECT_EQ(0x12, asc[0]);
    EXPECT_EQ(0x10, asc[1]);
    // Parameter sets behind 3-byte start codes and after an SEI are found.
    const uint8_t h264[] = {0, 0, 1, 6, 5, 1, 0x80, 0, 0, 1, 0x67, 0x4D, 0, 0x0A, 0xAC, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    wz_extra_data_h264(h264, sizeof h264, rec, &n);
    // Version 1, then profile, compatibility and level copied from bytes 1 to 3 of the SPS. 0xFF
    // announces 4-byte unit lengths and 0xE1 one SPS; the SPS follows behind its 16-bit length 5,
    // then a count of 1 and the PPS behind its length 4. That makes 20 bytes, and the SEI leaves
    // no trace.
    const uint8_t want[] = {1, 0x4D, 0, 0x0A, 0xFF, 0xE1, 0, 5, 0x67, 0x4D, 0, 0x0A, 0xAC, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
    ASSERT_EQ(static_cast<int32_t>(sizeof want), n);
    EXPECT_EQ(0, std::memcmp(want, rec, sizeof want));

    // No record without both parameter sets (H.264) or without a VPS (H.265).
    const uint8_t spsOnly[] = {0, 0, 0, 1, 0x67, 0x4D, 0, 0x0A, 0xAC, 0, 0, 0, 1, 0x65, 0x88};
    n = sizeof rec;
    wz_extra_data_h264(spsOnly, sizeof spsOnly, rec, &n);
    EXPECT_EQ(0, n);
    const auto hevc = cut_frames(Media::h265);
    if (!hevc.empty()) {
        std::vector<uint8_t> key(hevc[0].bytes.begin() + 40, hevc[0].bytes.end());
        uint8_t big[1024];
        n = sizeof big;
        // At most the first 1024 bytes are passed on, which is enough as long as the parameter
        // sets stand at the front of the key frame.
        wz_extra_data_h265(key.data(), static_cast<int32_t>(std::min<size_t>(key.size(), 1024)), big, &n);
        // An hvcC record has 23 fixed bytes, the last of which, at index 22, counts the parameter
        // set arrays. A longer record thus holds at least one array.
        EXPECT_GT(n, 23);
        EXPECT_EQ(3, big[22]) << "VPS, SPS and PPS arrays; the SEI is left out";
        // Drop the VPS (type 32): 00 00 00 01 40 01 ...
        for (size_t i = 0; i + 5 < key.size(); ++i)
            if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 && ((key[i + 3] >> 1) & 0x3F) == 32)
                key[i + 3] = static_cast<uint8_t>((key[i + 3] & 0x81) | (35 << 1));  // an access unit delimiter
        // The unit type sits in bits 1 to 6 of the first header byte, so the edit turned 0x40 into
        // 0x46 and kept the other bits. Lengths and start codes are unchanged; only the VPS is
        // gone, and that alone must prevent a record.
        n = sizeof big;
        wz_extra_data_h265(key.data(), static_cast<int32_t>(std::min<size_t>(key.size(), 1024)), big, &n);
        EXPECT_EQ(0, n);
    }
}

using Bytes = std::vector<uint8_t>;

// A unit of n bytes behind its header byte(s), with no zero byte of its own.
Bytes nal_unit(Bytes head, size_t n, uint8_t seed)
{
    // Setting the top bit keeps each filler byte at 0x80 or above, so the filler can neither form
    // a start code nor end a unit in zeros. With head {0x68} and seed 2 the first two are 133
    // (0x85) and 264, cut to 8 and raised to 0x88. A head already n bytes long is returned as it
    // is.
    for (size_t i = head.size(); i < n; ++i)
        head.push_back(static_cast<uint8_t>(i * 131 + seed) | 0x80);
    return head;
}

uint32_t be32_at(const Bytes& b, size_t at) { return mp4::be32(b.data() + at); }

// The units of a length-prefixed sample, those of length 0 left out.
Bytes without_empty_units(const Bytes& s)
{
    Bytes out;
    for (size_t at = 0; at + 4 <= s.size();) {
        const size_t len = be32_at(s, at);
        // Written as a subtraction so that a huge length cannot overflow; the loop condition
        // guarantees that 4 bytes are there. A unit cut short ends the walk and is dropped.
        if (len > s.size() - at - 4)
            break;
        // Both the prefix and the unit are copied: 00 00 00 00, 00 00 00 02 41 9A becomes just the
        // last six bytes.
        if (len != 0)
            out.insert(out.end(), s.begin() + at, s.begin() + at + 4 + len);
        at += 4 + len;
    }
    return out;
}

// The sample the writer stores for a video payload, from the byte-by-byte model. A payload whose
// start codes are all 00 00 00 01, without a head trailer, was once rewritten in place
// (wz_write_annexb_to_mp4) and any other written unit by unit: the in-place form agrees with the
// model but for the empty units that codes back to back give it.
Bytes sample_before(const Bytes& payload)
{
    const uint8_t* d = payload.data();
    const size_t n = payload.size();
    // Gives the position of the first 00 00 01 that lies wholly between from and to, or to itself
    // if there is none.
    const auto code3 = [d](size_t from, size_t to) {
        for (size_t i = from; i + 3 <= to; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
                return i;
        return to;
    };
    const Bytes model = length_prefixed_sample(d, n);
    // A head trailer is recognised by its four letters 40 bytes before the end. Such a payload is
    // measured against the model alone.
    const bool trailer = n >= 40 && std::memcmp(d + n - 40, "WZFm", 4) == 0;
    bool longOnly = !trailer && n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
    // Walks over the codes and stops at the first one without a zero before it. In 00 00 00 01 41
    // 00 00 01 42 the codes are found at 1 and 5; the byte before the second is 0x41, so the
    // payload does not count as 4-byte only.
    for (size_t i = code3(0, n); longOnly && i != n; i = code3(i + 3, n))
        longOnly = i > 0 && d[i - 1] == 0;
    if (longOnly) {
        Bytes s = payload;
        // A 4-byte start code gives way to a 4-byte length, so the size stays the same. The checks
        // are EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(wz_write_annexb_to_mp4(s.data(), s.size()), s.size());
        EXPECT_EQ(without_empty_units(s), model);
    }
    return model;
}

struct WrittenCase {
    const char* what;
    std::vector<Frame> frames;
};

// Fills in the stream fields of the head by hand. Video has its width at 32 and its height at 34,
// little-endian; audio uses the same bytes for the sample rate, so the two kinds must not be mixed
// up.
Frame sized_frame(uint8_t type, uint8_t codec, uint64_t time, const Bytes& payload, uint16_t width = 64)
{
    Frame f = make_frame(type, codec, time, payload);
    if (type != 'A') {
        wznet::store_le16(f.bytes.data() + 32, width);
        wznet::store_le16(f.bytes.data() + 34, 48);
    } else {
        wznet::store_le32(f.bytes.data() + 32, 8000);
        f.bytes[36] = 1;
        f.bytes[37] = 16;
        wznet::store_le16(f.bytes.data() + 38, static_cast<uint16_t>(payload.size()));
    }
    return f;
}

std::vector<WrittenCase> written_cases()
{
    const Bytes c4 = {0, 0, 0, 1}, c3 = {0, 0, 1};
    // The header bytes give the unit types: in H.264 the low five bits, so 0x67 is 7 (SPS), 0x68
    // is 8 (PPS), 0x65 is 5 (IDR) and 0x41 is 1. In H.265 it is (byte >> 1) & 0x3F, so 0x40, 0x42
    // and 0x44 are 32, 33 and 34, and 0x26 is 19 (IDR).
    const Bytes sps = nal_unit({0x67, 0x4D, 0, 0x0A}, 12, 1), pps = nal_unit({0x68}, 5, 2);
    const Bytes idr = nal_unit({0x65}, 300, 3), slice = nal_unit({0x41}, 200, 4);
    const Bytes vps5 = nal_unit({0x40, 0x01}, 20, 5), sps5 = nal_unit({0x42, 0x01}, 40, 6),
                pps5 = nal_unit({0x44, 0x01}, 8, 7), idr5 = nal_unit({0x26, 0x01}, 400, 8),
                trail5 = nal_unit({0x02, 0x01}, 150, 9);
    // Emulation-prevention bytes: 00 00 03 inside units, one at a unit's very end.
    const Bytes escaped = cat({{0x65, 0x88, 0, 0, 3, 1, 0x99, 0, 0, 3, 0, 0x77}, nal_unit({0x90}, 50, 10), {0, 0, 3}});
    const auto t = [](int i) { return 1000000ull + 40000ull * static_cast<uint64_t>(i); };
    std::vector<WrittenCase> cases;
    cases.push_back({"4-byte codes, SPS, PPS and IDR in one frame",
                     {sized_frame('I', 2, t(0), cat({c4, sps, c4, pps, c4, idr})),
                      sized_frame('P', 2, t(1), cat({c4, slice})), sized_frame('P', 2, t(2), cat({c4, slice, c4, slice}))}});
    cases.push_back({"3-byte codes", {sized_frame('I', 2, t(0), cat({c3, sps, c3, pps, c3, idr})),
                                      sized_frame('P', 2, t(1), cat({c3, slice}))}});
    cases.push_back({"3- and 4-byte codes in one frame", {sized_frame('I', 2, t(0), cat({c4, sps, c3, pps, c4, idr})),
                                                          sized_frame('P', 2, t(1), cat({c4, slice, c3, slice}))}});
    cases.push_back({"H.265, 4-byte codes", {sized_frame('I', 8, t(0), cat({c4, vps5, c4, sps5, c4, pps5, c4, idr5})),
                                             sized_frame('P', 8, t(1), cat({c4, trail5}))}});
    cases.push_back({"H.265, 3-byte codes", {sized_frame('I', 8, t(0), cat({c3, vps5, c3, sps5, c3, pps5, c3, idr5})),
                                             sized_frame('P', 8, t(1), cat({c3, trail5}))}});
    // The third frame consists of a start code alone. It has no unit and must add neither bytes
    // nor an entry in the size table.
    cases.push_back({"a start code at the very end", {sized_frame('I', 2, t(0), cat({c4, sps, c4, pps, c4, idr, c4})),
                                                      sized_frame('P', 2, t(1), cat({c3, slice, c3})),
                                                      sized_frame('P', 2, t(2), c4)}});
    cases.push_back({"emulation-prevention bytes", {sized_frame('I', 2, t(0), cat({c4, sps, c4, pps, c4, escaped})),
                                                    sized_frame('P', 2, t(1), cat({c3, escaped, c3, slice}))}});
    cases.push_back({"trailing zeros and empty units", {sized_frame('I', 2, t(0), cat({c4, sps, {0, 0}, c4, pps, c4, c4, idr})),
                                                        sized_frame('P', 2, t(1), cat({c3, slice, {0}, c3, c3, slice}))}});
    // Neither payload starts with exactly 00 00 00 01, the first because two more zeros stand in
    // front, so sample_before takes the model's word for both.
    cases.push_back({"zeros or bytes before the first code", {sized_frame('I', 2, t(0), cat({{0, 0}, c4, sps, c4, pps, c4, idr})),
                                                              sized_frame('P', 2, t(1), cat({{0x55, 0x66}, c4, slice}))}});
    {
        // More units in one frame than the writer gathers at once.
        Bytes many = cat({c4, sps, c4, pps});
        // Every third unit has a 3-byte code, and the unit lengths run from 4 to 10 bytes, so code
        // lengths and unit sizes keep changing within the frame.
        for (int i = 0; i < 300; ++i)
            many = cat({many, i % 3 ? c4 : c3, nal_unit({0x65}, 4 + static_cast<size_t>(i % 7), uint8_t(i))});
        cases.push_back({"many units in one frame", {sized_frame('I', 2, t(0), many)}});
    }
    {
        // Samples beside audio that straddle the write buffer and that are larger than it.
        WrittenCase big{"samples straddling and larger than the write buffer, audio between", {}};
        int i = 0;
        big.frames.push_back(sized_frame('I', 2, t(i++), cat({c4, sps, c4, pps, c4, nal_unit({0x65}, 700000, 11)})));
        // The sizes grow by 101 bytes from 37000 to 40939, so the samples meet the end of the
        // buffer at shifting offsets instead of a regular one.
        for (int k = 0; k < 40; ++k) {
            big.frames.push_back(sized_frame('P', 2, t(i++), cat({k % 2 ? c3 : c4, nal_unit({0x41}, 37000 + 101 * size_t(k), uint8_t(k))})));
            // i already points to the next picture here, so the audio time falls halfway between
            // the picture just added and the one after it.
            big.frames.push_back(sized_frame('A', 1, t(i) - 20000, Bytes(160, static_cast<uint8_t>(0x55 + k))));
        }
        big.frames.push_back(sized_frame('I', 2, t(i++), cat({c4, sps, c4, pps, c4, nal_unit({0x65}, 600000, 12)})));
        cases.push_back(big);
    }
    // A changed picture size makes the writer carry each frame's head behind its payload.
    cases.push_back({"a stream change carries the head", {sized_frame('I', 2, t(0), cat({c4, sps, c4, pps, c4, idr})),
                                                          sized_frame('I', 2, t(1), cat({c4, sps, c4, pps, c4, idr}), 96),
                                                          sized_frame('P', 2, t(2), cat({c4, slice}), 96)}});
    return cases;
}

// The media data and the video sample sizes of the file the writer makes are those of the
// byte-by-byte model, which agrees with the rewrite of payloads with 4-byte start codes in a copy;
// everything else in the file follows from them. A payload of start codes alone is no sample.
TEST_F(Mp4Muxer, StoresTheSameBytesAsTheCopyingWriter)
{
    for (const WrittenCase& c : written_cases()) {
        const std::string file = path("same.mp4");
        mux(file, c.frames);
        // The expected media data is built in the order the frames were muxed, audio included,
        // while sizes collects the video samples alone.
        Bytes media;
        std::vector<uint32_t> sizes;
        const Frame* first = nullptr;
        for (const Frame& f : c.frames) {
            Bytes payload(f.bytes.begin() + 40, f.bytes.end());
            if (f.type() == 'A') {
                media.insert(media.end(), payload.begin(), payload.end());
                continue;
            }
            // The first video frame sets the stream. A later one that differs from it in picture
            // size or codec byte is expected to carry its own 40-byte head behind the payload. The
            // comparison is with the first frame, not the previous one, so both 96-wide frames of
            // the last case carry it.
            if (first == nullptr)
                first = &f;
            else if (std::memcmp(f.bytes.data() + 32, first->bytes.data() + 32, 4) != 0 || f.bytes[5] != first->bytes[5])
                payload.insert(payload.end(), f.bytes.begin(), f.bytes.begin() + 40);
            const Bytes s = sample_before(payload);
            if (s.empty())
                continue;
            media.insert(media.end(), s.begin(), s.end());
            sizes.push_back(static_cast<uint32_t>(s.size()));
        }
        const Bytes bytes = read_file(file);
        const Bytes mdat = find_box(bytes, "mdat");
        // The 8 extra bytes are the header of the mdat box. This has to hold before the comparison
        // below, which reads as many bytes from mdat as media has.
        ASSERT_EQ(mdat.size(), media.size() + 8) << c.what;
        EXPECT_TRUE(std::equal(media.begin(), media.end(), mdat.begin() + 8)) << c.what;
        // Sample sizes: one for all (a single sample), or a table.
        const Bytes stsz = find_box(bytes, "moov/trak/mdia/minf/stbl/stsz");
        // The fixed part of stsz is 20 bytes: 8 of header, 4 of version and flags, the common size
        // at 12 and the sample count at 16.
        ASSERT_GE(stsz.size(), 20u) << c.what;
        EXPECT_EQ(be32_at(stsz, 16), sizes.size()) << c.what;
        const uint32_t common = be32_at(stsz, 12);
        // A common size other than 0 stands for all samples and no table follows; otherwise each
        // sample has 4 bytes. Three samples of different sizes need 32 bytes, a single one 20.
        ASSERT_EQ(stsz.size(), 20 + (common != 0 ? 0 : 4 * sizes.size())) << c.what;
        for (size_t k = 0; k < sizes.size(); ++k)
            EXPECT_EQ(common != 0 ? common : be32_at(stsz, 20 + 4 * k), sizes[k]) << c.what << ", sample " << k;
    }
}

TEST_F(Mp4Muxer, KeyFrameWithoutParameterSetsGetsNoConfigurationBox)
{
    // An SPS and an IDR unit without a PPS, which is too little for an avcC record.
    std::vector<uint8_t> p = {0, 0, 0, 1, 0x67, 0x4D, 0, 0x0A, 0xAC, 0, 0, 0, 1, 0x65};
    p.insert(p.end(), 64, 0x88);
    Frame f = make_frame('I', 2, 1000000, p);
    wznet::store_le16(f.bytes.data() + 32, 64);
    wznet::store_le16(f.bytes.data() + 34, 48);
    const std::string file = path("nopps.mp4");
    mux(file, {f});
    const auto bytes = read_file(file);
    const auto entry = find_box(bytes, "moov/trak/mdia/minf/stbl/stsd/avc1");
    // 8 bytes of box header and 78 of fixed fields make 86, so no child box follows them.
    ASSERT_EQ(86u, entry.size()) << "the entry alone";
    EXPECT_TRUE(find_box(bytes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC").empty());
}

}  // namespace

// A payload whose units go out in several gathered writes, the first of them larger than the write
// buffer: when that one fails (a full disk) the writer reports it and writes no further unit.
TEST(Mp4NalUnits, AFailedWriteEndsThePayloadAndIsReported)
{
    // A unit goes out as two pieces, its length and its bytes, so a batch holds half as many units
    // as there are pieces.
    constexpr int kBatch = mp4file::kMaxPieces / 2;
    // The division rounds down; the 64 extra bytes per unit more than make up for it, so one batch
    // is certain to exceed the buffer.
    const size_t unit = mp4file::kBufferSize / kBatch + 64;  // the first batch exceeds the buffer
    Bytes payload;
    for (int i = 0; i < kBatch + 3; ++i)
        payload = cat({payload, {0, 0, 0, 1}, nal_unit({0x41}, unit, uint8_t(i))});
    mp4file file;
    // On Linux /dev/full can be opened as usual, but each write to it fails as if the disk were
    // full.
    ASSERT_EQ(0, file.open("/dev/full", false));
    // The payload holds three units more than one batch. The position checked at the end covers
    // the first batch only, each unit counted with its 4-byte length, which shows that the
    // remaining three were not taken after the failure.
    const int written = ff_avc_parse_nal_units(payload.data(), static_cast<int>(payload.size()), file);
    EXPECT_EQ(-1, written);
    EXPECT_FALSE(file.good());
    // The first batch was handed to the system and refused; the units behind it were not taken.
    EXPECT_EQ(static_cast<int64_t>(kBatch * (4 + unit)), file.ftell());
}

// A video payload without a start code has no unit the writer can delimit: it is left out, and the
// file holds and decodes to the same frames as without it, every sample size matching its bytes.
TEST_F(Mp4Muxer, VideoPayloadWithoutStartCodeIsLeftOut)
{
    const auto frames = cut_frames(Media::h264);
    ASSERT_GE(frames.size(), 4u);
    std::vector<Frame> with(frames.begin(), frames.begin() + 2);
    const Frame& next = frames[2];
    // Between two frames: a unit's bytes without their start code, then a frame at the very end.
    with.push_back(make_frame('P', next.bytes[5], (frames[1].time() + next.time()) / 2, nal_unit({0x41}, 500, 7)));
    with.insert(with.end(), frames.begin() + 2, frames.end());
    with.push_back(make_frame('P', next.bytes[5], frames.back().time() + 40000, nal_unit({0x41}, 300, 9)));
    // Both inserted frames take the picture size of a real one; otherwise they would look like a
    // stream change. The pointers are taken only now, since adding to the vector could have moved
    // its elements.
    for (Frame* f : {&with[2], &with.back()}) {
        wznet::store_le16(f->bytes.data() + 32, wznet::load_le16(next.bytes.data() + 32));
        wznet::store_le16(f->bytes.data() + 34, wznet::load_le16(next.bytes.data() + 34));
    }
    const std::string plain = path("plain.mp4"), odd = path("odd.mp4");
    mux(plain, frames);
    mux(odd, with);

    int status = -1;
    // The order of the redirections matters: the error output goes to the captured pipe first, and
    // only then is the packet list thrown away. Any text in errors is thus a complaint by ffprobe.
    const std::string errors = run("ffprobe -v error -show_packets '" + odd + "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    auto kv = probe("-show_streams -count_packets", odd);
    EXPECT_EQ(std::to_string(frames.size()), kv["streams.stream.0.nb_read_packets"]);
    // The same pictures come out with and without the odd payloads, so leaving them out disturbed
    // none of their neighbours.
    EXPECT_EQ(video_md5(plain), video_md5(odd));

    const Bytes bytes = read_file(odd);
    const Bytes mdat = find_box(bytes, "mdat");
    const Bytes stsz = find_box(bytes, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_GE(stsz.size(), 20u);
    const uint32_t count = be32_at(stsz, 16), common = be32_at(stsz, 12);
    ASSERT_EQ(stsz.size(), 20 + (common != 0 ? 0 : 4 * size_t(count)));
    uint64_t sum = 0;
    for (uint32_t k = 0; k < count; ++k)
        sum += common != 0 ? common : be32_at(stsz, 20 + 4 * k);
    EXPECT_EQ(count, frames.size());
    // The file has video only, so the sample sizes and the 8-byte header must account for all of
    // mdat; a byte left over from a dropped payload would show here.
    EXPECT_EQ(sum + 8, mdat.size());
}

namespace {

// The frame with its head and another payload.
Frame with_payload(const Frame& f, const Bytes& payload)
{
    Frame out{Bytes(f.bytes.begin(), f.bytes.begin() + 40)};
    // The head states the payload length at offset 12, so it has to follow the new payload.
    wznet::store_le32(out.bytes.data() + 12, static_cast<uint32_t>(payload.size()));
    out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
    return out;
}

struct EmptyUnitEdit {
    const char* what;
    Bytes (*edit)(const Bytes& payload);
};

// Each way start codes delimit no unit; the frames of a clip take them in turn.
const std::vector<EmptyUnitEdit>& empty_unit_edits()
{
    static const std::vector<EmptyUnitEdit> edits = {
        {"a 4-byte code at the end", [](const Bytes& p) { return cat({p, {0, 0, 0, 1}}); }},
        {"a 3-byte code at the end", [](const Bytes& p) { return cat({p, {0, 0, 1}}); }},
        {"two 4-byte codes at the start", [](const Bytes& p) { return cat({{0, 0, 0, 1}, p}); }},
        {"a 3-byte code before the first", [](const Bytes& p) { return cat({{0, 0, 1}, p}); }},
        {"codes back to back before the last unit",
         [](const Bytes& p) {
             const auto units = annexb_units(p.data(), p.size());
             Bytes out = p;
             // The first member of a pair is the offset of the unit's first byte, so its start
             // code begins three bytes earlier.
             const size_t code = units.back().first - 3;  // the last unit's 00 00 01
             // The inserted codes stand directly before the existing one, so two of the three
             // codes in a row delimit nothing. A fourth byte 00 of the old code stays in front and
             // lengthens the first inserted code.
             out.insert(out.begin() + static_cast<std::ptrdiff_t>(code), {0, 0, 1, 0, 0, 0, 1});
             return out;
         }},
    };
    return edits;
}

class Mp4MuxerEmptyUnits : public Mp4Muxer, public ::testing::WithParamInterface<Media> {};

}  // namespace

// Frames whose start codes delimit empty units are stored without them: ffmpeg decodes every
// picture of the file as it decodes the raw stream, without an error, and the record reader gives
// each frame back as its units behind 4-byte start codes.
TEST_P(Mp4MuxerEmptyUnits, FileDecodesLikeTheRawStream)
{
    const Media media = GetParam();
    const auto frames = cut_frames(media);
    if (frames.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    const auto raw = video_md5(media_file(media), media == Media::h264 ? "h264" : "hevc");
    ASSERT_EQ(frames.size(), raw.size());
    // With 50 frames and five edits taken in turn, each edit is applied to ten frames.
    ASSERT_EQ(50u, frames.size());

    std::vector<Frame> edited;
    for (size_t k = 0; k < frames.size(); ++k) {
        const Bytes payload(frames[k].bytes.begin() + 40, frames[k].bytes.end());
        edited.push_back(with_payload(frames[k], empty_unit_edits()[k % empty_unit_edits().size()].edit(payload)));
    }
    const std::string file = path("empty_units.mp4");
    mux(file, edited);

    int status = -1;
    const std::string errors = run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
    // Only the start of the error text is compared, which keeps a failure report short when ffmpeg
    // complains about many frames.
    EXPECT_EQ("", errors.substr(0, 500));
    EXPECT_EQ(0, status);
    const auto got = video_md5(file);
    // Counts the pictures that match by position, so that a failure says how many are wrong before
    // the full lists are compared.
    size_t same = 0;
    for (size_t k = 0; k < got.size() && k < raw.size(); ++k)
        same += got[k] == raw[k];
    EXPECT_EQ(raw.size(), same) << got.size() << " pictures decoded";
    EXPECT_EQ(raw, got);

    mp4_demuxer d;
    ASSERT_EQ(0, d.open(file.c_str()));
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    // The demuxer returns the frames one after the other, so this loop has to keep step with
    // edited. size comes back with the 40-byte head included, hence the comparison from offset 40
    // on both sides.
    for (size_t k = 0; k < edited.size(); ++k) {
        SCOPED_TRACE(empty_unit_edits()[k % empty_unit_edits().size()].what);
        int size = 0;
        ASSERT_EQ(0, d.ReadFrame(buf.data(), size, buf.size())) << "frame " << k;
        const Bytes& e = edited[k].bytes;
        EXPECT_EQ(Bytes(buf.begin() + 40, buf.begin() + size), read_back_payload(e.data() + 40, e.size() - 40))
            << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, Mp4MuxerEmptyUnits, ::testing::Values(Media::h264, Media::h265),
                         [](const auto& info) { return info.param == Media::h264 ? "h264" : "h265"; });
