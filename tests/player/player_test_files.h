// Shared helpers of the player tests: a temporary folder, running an outside tool, raw files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace player_test {

struct CommandResult {
    int status = -1;
    std::string out;
};

inline CommandResult RunCommand(const std::string& cmd) {
    CommandResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/jtplayer-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() {
        if (path_ != "/tmp")
            RunCommand("rm -rf '" + path_ + "'");
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

// Binary PPM (P6): the reference format ImageMagick compares against.
inline bool WritePpm(const std::string& path, const uint8_t* rgb, int width, int height) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << width << " " << height << "\n255\n";
    f.write(reinterpret_cast<const char*>(rgb), std::streamsize(size_t(width) * size_t(height) * 3));
    return bool(f);
}

// Number of differing pixels by ImageMagick's `compare -metric AE`, or -1 when it failed.
inline long CompareAE(const std::string& a, const std::string& b, const std::string& fuzz = "") {
    std::string cmd = "compare -metric AE ";
    if (!fuzz.empty())
        cmd += "-fuzz " + fuzz + " ";
    cmd += "'" + a + "' '" + b + "' null: 2>&1";
    CommandResult r = RunCommand(cmd);
    if (r.out.empty())
        return -1;
    char* end = nullptr;
    const double v = std::strtod(r.out.c_str(), &end);
    if (end == r.out.c_str())
        return -1;
    return long(v);
}

// Pixels of any picture ffmpeg can read, as packed RGB24.
inline std::vector<uint8_t> DecodeRgbWithFfmpeg(const std::string& path) {
    CommandResult r =
        RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// A picture with colour in every channel and detail along both axes.
inline std::vector<uint8_t> TestRgb(int width, int height) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
            p[2] = uint8_t((x * 7 + y * 13) & 0xFF);
        }
    return rgb;
}

}  // namespace player_test
