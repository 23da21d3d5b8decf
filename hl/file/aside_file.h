// A file written in place of one the caller names, without ever opening that one: the bytes go to
// a new file beside it (same folder, so the same file system), which takes the name by one
// rename only once every byte is written, flushed and synced. A failed or abandoned write leaves
// the old file whole and nothing new behind. A symbolic link stays a link and its target is
// replaced; the old file's mode (and, where allowed, owner) is kept, a new file gets 0666 less
// the umask. A name that leads to anything but a regular file (or to nothing), or to a file the
// process may not write, is refused before anything is made. Other hard links of the old file
// keep the old bytes.
//
//   hl::aside_file out(path);
//   if (out.open() != hl::aside_file::status::ok || !out.write(p, n) || !out.commit()) ... out.error();
//
// A library that writes through a stdio stream (libpng, OpenJPEG) takes stream() instead of
// write(); its write errors show at commit(). One owner; not thread-safe.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hl {

class aside_file {
 public:
  enum class status { ok, not_regular, open_failed };

  explicit aside_file(std::string path) : path_(std::move(path)) {}
  // Not committed: the new file goes, the old one stays.
  ~aside_file() { cancel(); }
  aside_file(const aside_file&) = delete;
  aside_file& operator=(const aside_file&) = delete;

  // Makes the new file. not_regular: the name leads to a folder, FIFO, device or socket.
  [[nodiscard]] status open() {
    // One file per object.
    if (!target_.empty() || failed_) {
      fail(EALREADY);
      return status::open_failed;
    }
    struct stat old {};
    bool exists = false;
    if (!resolve(old, exists))
      return status::open_failed;
    if (exists && !S_ISREG(old.st_mode)) {
      fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
      return status::not_regular;
    }
    // A file the caller may not write is not replaced either, though its folder would allow it.
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
      fail(errno);
      return status::open_failed;
    }
    const size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
      fail(EISDIR);
      return status::open_failed;
    }
    // Hidden, and short enough to fit a name however long the target's is.
    const std::string stem = folder_ + (folder_ == "/" ? "." : "/.") + base.substr(0, 200) + ".";
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string name = stem + random_suffix();
      // 0666: the kernel applies the umask (or the folder's default ACL) as for any new file.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        fd_ = fd;
        tmp_ = std::move(name);
      } else if (errno != EEXIST) {
        fail(errno);
        return status::open_failed;
      }
    }
    if (fd_ < 0) {
      fail(EEXIST);
      return status::open_failed;
    }
    if (exists && !take_over(old)) {
      cancel();
      return status::open_failed;
    }
    return status::ok;
  }

  [[nodiscard]] bool write(const void* data, size_t size) {
    if (fd_ < 0 || failed_)
      return fail(EBADF);
    // Bytes a library left in the stream go first.
    if (stream_ != nullptr && std::fflush(stream_) != 0)
      return fail(errno != 0 ? errno : EIO);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return fail(n < 0 ? errno : ENOSPC);
      p += n;
      size -= size_t(n);
    }
    return true;
  }

  // A stdio stream over the new file (made on the first call); null when not open.
  std::FILE* stream() {
    if (fd_ < 0 || failed_)
      return nullptr;
    if (stream_ == nullptr) {
      stream_ = ::fdopen(fd_, "wb");
      if (stream_ == nullptr)
        fail(errno);
    }
    return stream_;
  }

  // Flushes, syncs, closes and renames; false, with the old file whole and the new one gone,
  // when any of it failed (a full disk or a share often shows itself only at the flush, the
  // sync or the close).
  [[nodiscard]] bool commit() {
    if (fd_ < 0)
      return fail(EBADF);
    if (failed_) {
      cancel();
      return false;
    }
    if (stream_ != nullptr) {
      if (std::fflush(stream_) != 0)
        return abandon(errno);
      // A write of the library's that failed earlier; its errno is long gone.
      if (std::ferror(stream_) != 0)
        return abandon(EIO);
    }
    // EINVAL: a file system without sync (it keeps nothing to sync).
    if (::fsync(fd_) != 0 && errno != EINVAL)
      return abandon(errno);
    const int closed = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    // EINTR: the descriptor is gone and its bytes were synced already.
    if (closed != 0 && errno != EINTR)
      return abandon(errno);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0)
      return abandon(errno);
    tmp_.clear();
    sync_folder();
    return true;
  }

  // Drops the new file; the old one stays.
  void cancel() {
    if (stream_ != nullptr)
      std::fclose(stream_);
    else if (fd_ >= 0)
      ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!tmp_.empty())
      ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  // The errno of the first failure; 0 when nothing failed.
  int error() const { return error_; }
  // The file that is replaced (the name with its links followed); empty before open().
  const std::string& target() const { return target_; }
  // The new file's descriptor while it is open, else -1.
  int fd() const { return fd_; }

  // The whole of data in place of path; false (errno in *error) when it is not there.
  [[nodiscard]] static bool replace(const std::string& path, const void* data, size_t size, int* error = nullptr) {
    aside_file out(path);
    const bool ok = out.open() == status::ok && out.write(data, size) && out.commit();
    if (!ok && error != nullptr)
      *error = out.error();
    return ok;
  }

 private:
  bool fail(int err) {
    if (!failed_)
      error_ = err != 0 ? err : EIO;
    failed_ = true;
    return false;
  }
  bool abandon(int err) {
    fail(err);
    cancel();
    return false;
  }

  // target_ = path_ with every link of its last component followed (a dangling link names the
  // file to be made); old = what is there, when exists.
  bool resolve(struct stat& old, bool& exists) {
    std::string p = path_;
    if (p.empty())
      return fail(ENOENT);
    for (int hops = 0; hops < 40; ++hops) {
      if (::lstat(p.c_str(), &old) != 0) {
        if (errno != ENOENT)
          return fail(errno);
        exists = false;
        target_ = std::move(p);
        return true;
      }
      if (!S_ISLNK(old.st_mode)) {
        exists = true;
        target_ = std::move(p);
        return true;
      }
      // Links of /proc report no size.
      std::string link(size_t(old.st_size > 0 ? old.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlink(p.c_str(), &link[0], link.size());
      if (n < 0)
        return fail(errno);
      if (size_t(n) >= link.size())
        return fail(ENAMETOOLONG);
      link.resize(size_t(n));
      if (link.empty())
        return fail(ENOENT);
      if (link[0] != '/') {
        const size_t slash = p.rfind('/');
        link = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + link;
      }
      p = std::move(link);
    }
    return fail(ELOOP);
  }

  // The old file's owner (where the process may give it) and mode onto the new file.
  bool take_over(const struct stat& old) {
    struct stat now {};
    if (::fstat(fd_, &now) != 0)
      return fail(errno);
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid)
      (void)::fchown(fd_, old.st_uid, old.st_gid);
    const mode_t mode = old.st_mode & 07777;
    if (::fchmod(fd_, mode) != 0 && (::fstat(fd_, &now) != 0 || (now.st_mode & 07777) != mode))
      return fail(errno != 0 ? errno : EPERM);
    return true;
  }

  // The rename on the disk too; a folder that cannot be synced changes nothing of the result.
  void sync_folder() const {
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }

  static std::string random_suffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits))
      bits = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32);
    bits ^= counter.fetch_add(0x9e3779b97f4a7c15ull);
    std::string out(8, 'x');
    for (char& c : out) {
      c = kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    return out;
  }

  std::string path_;
  std::string target_;
  std::string folder_;
  std::string tmp_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace hl
