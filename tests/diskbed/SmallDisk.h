// Small file systems for tests of a full or read-only disk: a tmpfs of a few KiB mounted on a
// fresh folder in the test program's own mount namespace (OwnMountNamespace.cpp), which no other
// process sees and which ends with the program. Without root there is no namespace, and ok() is
// false.
#pragma once

#include "FileBytes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace diskbed {

// True when the program runs in a mount namespace of its own (made before main, while it had one
// thread); mounts made then stay inside it.
bool ownMountNamespace();

class SmallDisk {
public:
    explicit SmallDisk(int64_t bytes)
    {
        if (!ownMountNamespace()) {
            error_ = "no mount namespace of our own (root needed)";
            return;
        }
        if (!base_.ok()) {
            error_ = base_.error();
            return;
        }
        path_ = base_.filePath("disk");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mkdir(path_.c_str(), 0755) != 0 ||
            ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }

    int64_t freeBytes() const
    {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0)
            return -1;
        return int64_t(st.f_bavail) * int64_t(st.f_frsize);
    }
    // Takes all but about `bytes` of the free room (a file of whole pages, which entries() does
    // not list).
    bool leaveFree(int64_t bytes)
    {
        const int64_t take = freeBytes() - bytes;
        if (take <= 0)
            return take == 0;
        const int fd = ::open(filePath(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        struct stat st {};
        const bool ok = ::fstat(fd, &st) == 0 && ::posix_fallocate(fd, st.st_size, take) == 0;
        ::close(fd);
        return ok;
    }
    bool removeFiller() { return ::unlink(filePath(kFiller).c_str()) == 0; }
    bool makeReadOnly()
    {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    // The names in the disk's top folder, hidden ones too, sorted; the filler aside.
    std::vector<std::string> entries() const { return folderEntries(path_, kFiller); }

private:
    static constexpr char kFiller[] = ".filler";
    TempFolder base_;
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace diskbed

// In a GoogleTest test or SetUp: without root there is no small disk and the test is skipped; as
// root the disk must be there.
#define DISKBED_REQUIRE(disk)                             \
    do {                                                  \
        if (!(disk).ok()) {                               \
            ASSERT_NE(::geteuid(), 0u) << (disk).error(); \
            GTEST_SKIP() << (disk).error();               \
        }                                                 \
    } while (false)
