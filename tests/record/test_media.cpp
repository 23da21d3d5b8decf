/*
 * Makes short synthetic audio and video streams with ffmpeg, keeps them on disk, and cuts them
 * into frames with a 40-byte head. cut_frames gets the stream's path from media_file, which
 * encodes it on first use, then splits the bytes by codec; make_frame writes the common head and
 * the cutters fill in the codec's own bytes from offset 32 on. Processes share the media
 * directory, with its stream files, .done markers and lock file. The remaining helpers read frames
 * back, run commands, hash bytes and probe files.
 */
#include "test_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hl/crypto/tls_library.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rectest {

namespace {

// Must match rate=25 in the video specs: cut_video turns picture numbers into times with it, 40000
// us apart.
constexpr int kFps = 25;

// media_file puts an output path ending in .tmp right after args, so args must name the format
// with -f: ffmpeg could not tell it from that suffix.
struct Spec {
    const char* name;
    const char* args;
};

Spec spec_of(Media m)
{
    switch (m) {
    case Media::h264:
        // cut_video relies on one slice a picture and no B-frames: it ends a frame at every slice
        // unit and stamps times in stream order.
        return {"clip.h264", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 10 -bf 0 "
                             "-pix_fmt yuv420p -x264-params slices=1 -f h264"};
    case Media::h265:
        return {"clip.h265", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx265 -pix_fmt yuv420p "
                             "-x265-params keyint=10:min-keyint=10:bframes=0:log-level=error -f hevc"};
    case Media::aac:
        return {"tone.aac", "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 -c:a aac -b:a 32k -f adts"};
    case Media::g711a:
        return {"tone.alaw", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw"};
    case Media::g726:
        return {"tone.g726", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a g726 -b:a 32k -f g726"};
    }
    return {"", ""};
}

struct Nal {
    size_t start;  // first payload byte (behind the start code)
    size_t code;   // first byte of its start code
};

std::vector<Nal> split_nals(const std::vector<uint8_t>& s)
{
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 belongs to a four-byte start code. For 00 00 00 01 65 the
            // match is at i = 1, giving code 0 and start 4, so the unit before it ends without a
            // stray zero.
            const size_t code = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            out.push_back({i + 3, code});
            i += 2;
        }
    }
    return out;
}

std::vector<Frame> cut_video(const std::vector<uint8_t>& s, bool hevc, uint64_t t0)
{
    std::vector<Frame> frames;
    const auto nals = split_nals(s);
    // Units ahead of a slice, such as parameter sets, don't move this boundary, so they open the
    // frame of the slice that follows; units after the last slice are left out.
    size_t auStart = nals.empty() ? 0 : nals[0].code;
    bool key = false;
    uint32_t number = 0;
    for (size_t i = 0; i < nals.size(); ++i) {
        const uint8_t b = s[nals[i].start];
        // H.264 keeps the type in the low five bits (0x65 gives 5, an IDR slice), H.265 in the six
        // bits below the top one (0x26 gives 19, also IDR).
        const int type = hevc ? (b >> 1) & 0x3F : b & 0x1F;
        const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
        if (hevc ? (type >= 16 && type <= 21) : type == 5)
            key = true;
        if (!vcl)
            continue;
        const size_t end = i + 1 < nals.size() ? nals[i + 1].code : s.size();
        std::vector<uint8_t> payload(s.begin() + auStart, s.begin() + end);
        Frame f = make_frame(key ? 'I' : 'P', hevc ? wznet::kJtCodecH265 : wznet::kJtCodecH264,
                             t0 + uint64_t(number) * 1000000 / kFps, payload, number);
        wznet::store_le16(f.bytes.data() + 32, 160);
        wznet::store_le16(f.bytes.data() + 34, 120);
        f.bytes[36] = kFps;
        frames.push_back(std::move(f));
        ++number;
        key = false;
        auStart = end;
    }
    return frames;
}

// Audio reuses head bytes that cut_video fills differently: the rate takes the four bytes where
// video has width and height.
void set_audio(Frame& f, uint32_t rate, uint16_t pack)
{
    wznet::store_le32(f.bytes.data() + 32, rate);
    f.bytes[36] = 1;
    f.bytes[37] = 16;
    wznet::store_le16(f.bytes.data() + 38, pack);
}

}  // namespace

std::string run(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status)
            *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    // Reads to end of file before pclose, so a command with much output can't block on a full
    // pipe.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string media_dir()
{
    // Set up once per process; mkdir's result is ignored because the directory may exist already.
    static const std::string dir = [] {
        std::string d = JT_RECORD_MEDIA_DIR;
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

std::string media_file(Media m)
{
    const Spec spec = spec_of(m);
    const std::string path = media_dir() + "/" + spec.name;
    const std::string done = path + ".done";
    struct stat st {};
    // An empty marker means success and a non-empty one failure, so a failed encode is remembered
    // and not tried again while its marker exists.
    if (stat(done.c_str(), &st) == 0)
        return st.st_size == 0 ? path : "";
    // Test processes run in parallel: one makes the file, the others wait on the lock.
    const int lock = open((media_dir() + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    // Checked again under the lock: another process may have made the file while this one waited.
    if (stat(done.c_str(), &st) != 0) {
        int status = 0;
        // mv gives the stream its final name only after ffmpeg succeeds, so a half-written stream
        // stays under the .tmp name.
        run("ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(spec.args) + " '" + path + ".tmp' 2>&1 && mv '" +
                path + ".tmp' '" + path + "'",
            &status);
        // The temporary ofstream closes at the end of this statement, so the marker's text is
        // written out before the lock is released.
        std::ofstream(done) << (status == 0 ? "" : "failed");
    }
    flock(lock, LOCK_UN);
    close(lock);
    stat(done.c_str(), &st);
    return st.st_size == 0 ? path : "";
}

Frame make_frame(uint8_t type, uint8_t codec, uint64_t time, const std::vector<uint8_t>& payload, uint32_t number)
{
    Frame f;
    // The zero fill leaves bytes 32 to 39 for the caller to set; time goes in twice, at 16 and 24.
    f.bytes.assign(wznet::kJtFrameHeadSize, 0);
    std::memcpy(f.bytes.data(), "WZFm", 4);
    f.bytes[4] = type;
    f.bytes[5] = codec;
    wznet::store_le32(f.bytes.data() + 8, number);
    wznet::store_le32(f.bytes.data() + 12, static_cast<uint32_t>(payload.size()));
    wznet::store_le64(f.bytes.data() + 16, time);
    wznet::store_le64(f.bytes.data() + 24, time);
    f.bytes.insert(f.bytes.end(), payload.begin(), payload.end());
    return f;
}

std::vector<Frame> cut_frames(Media m, uint64_t t0)
{
    const std::string path = media_file(m);
    if (path.empty())
        return {};
    const auto s = read_file(path);
    std::vector<Frame> frames;
    switch (m) {
    case Media::h264:
        return cut_video(s, false, t0);
    case Media::h265:
        return cut_video(s, true, t0);
    case Media::aac: {
        uint32_t n = 0;
        for (size_t i = 0; i + 7 <= s.size();) {
            // The 13-bit ADTS length counts the header too: 0x40 0x17 0x5F in bytes 3 to 5 give 0
            // + 184 + 2 = 186.
            const size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
            // A length of 0 would keep the loop on the same byte; a frame cut short by the end of
            // the data is dropped.
            if (s[i] != 0xFF || (s[i + 1] & 0xF0) != 0xF0 || len < 7 || i + len > s.size())
                break;
            std::vector<uint8_t> payload(s.begin() + i, s.begin() + i + len);
            // 1024 samples at 16 kHz last 64000 us. The product needs 64 bits: in 32 it would
            // overflow at n = 5.
            Frame f = make_frame('A', wznet::kJtAudioAac, t0 + uint64_t(n) * 1024 * 1000000 / 16000, payload, n);
            set_audio(f, 16000, static_cast<uint16_t>(len));
            frames.push_back(std::move(f));
            i += len;
            ++n;
        }
        return frames;
    }
    case Media::g711a:
    case Media::g726: {
        // G.711 takes a byte per sample and 32 kbit/s G.726 half a byte, so both sizes hold 160
        // samples.
        const size_t pack = m == Media::g711a ? 160 : 80;  // 20 ms at 8 kHz
        uint32_t n = 0;
        for (size_t i = 0; i + pack <= s.size(); i += pack, ++n) {
            // Bytes 2 and 3 give the pack's length in 16-bit words, low byte first: 80 for G.711,
            // 40 for G.726.
            std::vector<uint8_t> payload = {0x00, 0x01, static_cast<uint8_t>(pack / 2), 0x00};
            payload.insert(payload.end(), s.begin() + i, s.begin() + i + pack);
            Frame f = make_frame('A', m == Media::g711a ? wznet::kJtAudioG711A : wznet::kJtAudioG726_32,
                                 t0 + uint64_t(n) * 20000, payload, n);
            set_audio(f, 8000, static_cast<uint16_t>(pack + 4));
            frames.push_back(std::move(f));
        }
        return frames;
    }
    }
    return frames;
}

std::vector<Frame> interleave(const std::vector<Frame>& a, const std::vector<Frame>& b)
{
    std::vector<Frame> out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Both inputs must already be sorted by time; a wins ties. With a at 0 and 40000 and b at
        // 0 and 20000, the order is a, b, b, a.
        if (j >= b.size() || (i < a.size() && a[i].time() <= b[j].time()))
            out.push_back(a[i++]);
        else
            out.push_back(b[j++]);
    }
    return out;
}

std::vector<Frame> read_frames(CBaseRecordFile& r, int* last)
{
    std::vector<Frame> got;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    for (;;) {
        int size = static_cast<int>(buf.size());
        const int rc = r.ReadFrame(buf.data(), size);
        // A non-zero code is the only way out of the loop, so the reader must return one at the
        // end of its data too.
        if (rc != 0) {
            if (last)
                *last = rc;
            return got;
        }
        const uint32_t len = wznet::load_le32(buf.data() + 12);
        got.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + 40 + len)});
    }
}

std::vector<uint8_t> read_file(const std::string& path)
{
    // A file that can't be opened gives an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Picture checks digest on the player's own threads: OpenSSL is set up on the main thread at load.
const bool kCryptoSetUp = (hl::set_up_tls_library(), true);

std::string md5_hex(const uint8_t* p, size_t n)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    std::string out;
    // Two digits and the terminator that snprintf adds; MD5's 16 bytes make 32 characters.
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(hex, sizeof hex, "%02x", d[i]);
        out += hex;
    }
    return out;
}

std::map<std::string, std::string> ffprobe_flat(const std::string& args, const std::string& file)
{
    const std::string out = run("ffprobe -v error " + args + " -of flat '" + file + "' 2>/dev/null");
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so later ones stay in the value:
        // streams.stream.0.codec_name="h264" gives h264 under the key streams.stream.0.codec_name.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"')
            v = v.substr(1, v.size() - 2);
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

std::string temp_dir()
{
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/jtrec.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr)
        throw std::runtime_error("mkdtemp");
    return d;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace rectest
