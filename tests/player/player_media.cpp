/*
 * Makes test clips by running ffmpeg, keeps them on disk, and turns them into frames for the
 * player and reference MD5s to check its pictures against. A clip name or benchmark size selects
 * the ffmpeg arguments, make() creates the file if it is not there yet, and the returned Clip
 * carries its path. cut_frames() and ffmpeg_md5() then both read that same file. An empty path
 * marks a clip that could not be made, and both return an empty list for it, so callers test the
 * path first.
 */
#include "player_media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "hl/crypto/tls_library.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace playtest {

// Runs the command through the shell and returns its standard output; error output is not captured
// unless the command redirects it. The status is the raw value from pclose, so an exit code of 1
// arrives as 256, and only 0 means success. It is -1 when the shell could not be started.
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
    // Appending by count keeps zero bytes, which raw pixel output contains. Reading to the end
    // before pclose keeps the child from blocking on a full pipe.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// Picture checks digest on the player's own threads: OpenSSL is set up on the main thread at load.
const bool kCryptoSetUp = (hl::set_up_tls_library(), true);

std::string md5_hex(const uint8_t* p, size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p, n, md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: 0x3c gives "3" and then "c", the lowercase form ffmpeg prints too.
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

std::string media_dir()
{
    // The static runs this once, even with several threads calling. An existing folder is fine,
    // but mkdir makes only the last level, so the parent must exist.
    static const std::string dir = [] {
        std::string d = JT_PLAYER_MEDIA_DIR;
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

std::string temp_dir()
{
    // mkdtemp writes the chosen name into this array, so it can't be a string literal. Each call
    // makes a new folder, which the caller has to remove.
    char tmpl[] = "/tmp/jtplay_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

namespace {

// How to make one clip. The arguments must name the output format with -f, because make() writes
// to a name ending in ".tmp." and the process id, from which ffmpeg can't tell the format.
struct Recipe {
    const char* file;
    const char* args;
    uint8_t codec;
    int w, h;
};

const std::map<std::string, Recipe>& recipes()
{
    // Files are cached by name alone: after a change to the arguments, an old file is still used
    // until it is deleted. Sizes such as 350x198 are not multiples of 16, so the H.264 coded size
    // (352x208) differs from the picture size.
    static const std::map<std::string, Recipe> r = {
        {"h264_bf", {"h264_bf.h264", "-f lavfi -i testsrc2=size=350x198:rate=25 -frames:v 40 -c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p -f h264", 2, 350, 198}},
        {"h265", {"h265.hevc", "-f lavfi -i testsrc2=size=350x198:rate=25 -frames:v 40 -c:v libx265 -x265-params log-level=none:bframes=3:keyint=12 -pix_fmt yuv420p -f hevc", 8, 350, 198}},
        {"h264_1080", {"h264_1080.h264", "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 12 -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p -f h264", 2, 1920, 1080}},
        {"h265_1080", {"h265_1080.hevc", "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 12 -c:v libx265 -preset veryfast -x265-params log-level=none:bframes=2 -pix_fmt yuv420p -f hevc", 8, 1920, 1080}},
        {"mjpeg420", {"mjpeg420.mjpeg", "-f lavfi -i testsrc2=size=98x66:rate=25 -frames:v 8 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg", 4, 98, 66}},
        {"mjpeg422", {"mjpeg422.mjpeg", "-f lavfi -i testsrc2=size=98x66:rate=25 -frames:v 8 -c:v mjpeg -pix_fmt yuvj422p -f mjpeg", 4, 98, 66}},
    };
    return r;
}

std::mutex g_make_mutex;

bool make(const std::string& path, const std::string& args)
{
    // Held while ffmpeg runs, so a second thread wanting the same clip waits and then finds it
    // finished.
    std::lock_guard<std::mutex> lock(g_make_mutex);
    if (access(path.c_str(), R_OK) == 0)
        return true;
    // Test processes run in parallel: each writes its own temporary file and renames it into
    // place, so a reader never sees a half-written clip and two writers never share one file.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    int st = 0;
    // The move runs only after ffmpeg succeeds, so a failed encode never takes the final name.
    // ffmpeg's messages go into the returned text, which is dropped here.
    run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + tmp + "' 2>&1 && mv -f '" + tmp + "' '" +
            path + "'",
        &st);
    return st == 0 && access(path.c_str(), R_OK) == 0;
}

}  // namespace

Clip clip(const std::string& name)
{
    Clip c;
    c.name = name;
    auto it = recipes().find(name);
    // An unknown name gives codec 0 and size 0x0, while a failed encode still has its codec and
    // size; the path is empty in both cases.
    if (it == recipes().end())
        return c;
    const Recipe& r = it->second;
    const std::string path = media_dir() + "/" + r.file;
    if (make(path, r.args))
        c.path = path;
    c.codec = r.codec;
    c.width = r.w;
    c.height = r.h;
    return c;
}

Clip bench_clip(const std::string& codec, int width, int height, int frames)
{
    Clip c;
    const bool hevc = codec == "h265";
    c.name = codec + "_bench";
    c.codec = hevc ? 8 : 2;
    c.width = width;
    c.height = height;
    std::ostringstream file, args;
    // Codec, size and frame count are all in the name, so different benchmark clips never share a
    // cached file.
    file << media_dir() << "/bench_" << codec << "_" << width << "x" << height << "_" << frames << (hevc ? ".hevc" : ".h264");
    args << "-f lavfi -i testsrc2=size=" << width << "x" << height << ":rate=25 -frames:v " << frames
         << (hevc ? " -c:v libx265 -preset veryfast -x265-params log-level=none:bframes=2:keyint=50 -f hevc"
                  : " -c:v libx264 -preset veryfast -bf 2 -g 50 -f h264")
         << " -pix_fmt yuv420p";
    if (make(file.str(), args.str()))
        c.path = file.str();
    return c;
}

Frame make_frame(uint8_t type, uint8_t codec, uint32_t number, uint64_t time, const std::vector<uint8_t>& payload,
                 int width, int height)
{
    __JT_FRAME_S__ h = wznet::jt_frame_head_new();
    h.type = type;
    h.codec = codec;
    h.frame_no = number;
    h.FrameSize = static_cast<uint32_t>(payload.size());
    h.time = time;
    h.pts = time;
    h.video.width = static_cast<uint16_t>(width);
    h.video.height = static_cast<uint16_t>(height);
    h.video.fps = 25;
    Frame f;
    // The buffer needs its full size before the head is encoded into it; the payload follows
    // directly behind.
    f.bytes.resize(wznet::kJtFrameHeadSize + payload.size());
    wznet::jt_frame_head_encode(h, f.bytes.data());
    std::copy(payload.begin(), payload.end(), f.bytes.begin() + wznet::kJtFrameHeadSize);
    return f;
}

std::vector<Frame> cut_frames(const Clip& c, uint64_t start_us)
{
    std::vector<Frame> out;
    if (c.path.empty())
        return out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, c.path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    uint32_t n = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        ++n;
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        // Copied out, because av_packet_unref releases the packet's data.
        std::vector<uint8_t> payload(pkt->data, pkt->data + pkt->size);
        // Times follow decode order at 40000 us a frame (25 fps), not the packet's own timestamps:
        // the third frame gets start_us + 80000, even if it is a B-frame shown earlier.
        out.push_back(make_frame(key ? 'I' : 'P', c.codec, n, start_us + uint64_t(n - 1) * 40000, payload, c.width,
                                 c.height));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

std::vector<std::string> ffmpeg_md5(const Clip& c)
{
    std::vector<std::string> md5s;
    if (c.path.empty())
        return md5s;
    // The decoder puts out pictures in display order, so with B-frames entry i need not belong to
    // frame i of cut_frames().
    std::istringstream in(run("ffmpeg -nostdin -loglevel error -i '" + c.path + "' -pix_fmt yuv420p -f framemd5 -"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last comma-separated field, padded with spaces that are stripped below.
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string m = line.substr(comma + 1);
        m.erase(0, m.find_first_not_of(' '));
        md5s.push_back(m);
    }
    return md5s;
}

}  // namespace playtest
