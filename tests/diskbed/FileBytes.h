// Files for the tests of files written over others: what a file holds, contents that differ from
// one seed to the next, the names in a folder, and a scratch folder that goes with its test.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

namespace diskbed {

// The whole file; nullopt when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

// `size` bytes of a pseudo-random sequence of its own for each seed.
inline std::string pattern(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t x = 0x9e3779b9u * (seed + 1);
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return out;
}

// Every name in a folder, hidden ones too, sorted; `except` left out.
inline std::vector<std::string> folderEntries(const std::string& path, const std::string& except = {})
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != except)
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds at the end.
class TempFolder {
public:
    TempFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/diskbed-XXXXXX";
        if (::mkdtemp(&pattern[0]) != nullptr)
            path_ = pattern;
        else
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
    }
    ~TempFolder()
    {
        if (!path_.empty())
            ::nftw(path_.c_str(), &removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const { return folderEntries(path_); }

private:
    static int removeOne(const char* path, const struct stat*, int, struct FTW*)
    {
        ::remove(path);
        return 0;
    }
    std::string path_;
    std::string error_;
};

}  // namespace diskbed
