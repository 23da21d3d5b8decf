// A file written in place of one the caller names, without ever opening that one: the bytes go to
// a new file beside it (same folder, so the same file system), which takes the name by one
// rename only once every byte is written, flushed and synced. A failed or abandoned write leaves
// the old file whole and nothing new behind. A symbolic link stays a link and its target is
// replaced; the old file's mode, owner and group are kept where the process may set each, a new
// file gets 0666 less the umask. Whoever owns the old file, it is replaced where its folder lets
// the caller rename over it, as a rename would. Refused before anything is made: a name that
// leads to anything but a regular file (or to nothing), a file the rename could not replace (in a
// sticky folder, a mount point, immutable or append-only), and a file of the caller's own that it
// may not write (its own read-only mark). Other hard links of the old file keep the old bytes.
//
// The new file is locked (flock) until its name is gone. An earlier write's new file of the same
// name and user that nothing holds any more (its writer was killed mid-write) is removed by the
// next write; a live writer's is left alone.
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
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    if (const int err = follow(path_, target_, old, exists)) {
      fail(err);
      return status::open_failed;
    }
    if (exists && !S_ISREG(old.st_mode)) {
      fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
      return status::not_regular;
    }
    const size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
      fail(EISDIR);
      return status::open_failed;
    }
    if (exists) {
      if (const int err = refusal(old)) {
        fail(err);
        return status::open_failed;
      }
    }
    // Hidden, and short enough to fit a name however long the target's is.
    const std::string prefix = "." + base.substr(0, 200) + ".";
    remove_leftovers(prefix);
    const std::string stem = folder_ + (folder_ == "/" ? "" : "/") + prefix;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string name = stem + random_suffix();
      // 0666: the kernel applies the umask (or the folder's default ACL) as for any new file.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) {
        if (errno != EEXIST) {
          fail(errno);
          return status::open_failed;
        }
        continue;
      }
      // A clean-up of another writer took it before the lock: it goes, another name is tried.
      if (!hold(fd)) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      tmp_ = std::move(name);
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
    release();
    sync_folder();
    return true;
  }

  // Drops the new file; the old one stays.
  void cancel() {
    // Removed while still locked, so no clean-up takes it for a leftover meanwhile.
    if (!tmp_.empty())
      ::unlink(tmp_.c_str());
    tmp_.clear();
    if (stream_ != nullptr)
      std::fclose(stream_);
    else if (fd_ >= 0)
      ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    release();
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

  // The file `path` names, every link of its last component followed as open() follows them (a
  // dangling link names the file to be made): 0, with `old` what is there when `exists`, or an
  // errno.
  static int follow(const std::string& path, std::string& target, struct stat& old, bool& exists) {
    std::string p = path;
    if (p.empty())
      return ENOENT;
    for (int hops = 0; hops < 40; ++hops) {
      if (::lstat(p.c_str(), &old) != 0) {
        if (errno != ENOENT)
          return errno;
        exists = false;
        target = std::move(p);
        return 0;
      }
      if (!S_ISLNK(old.st_mode)) {
        exists = true;
        target = std::move(p);
        return 0;
      }
      // Links of /proc report no size.
      std::string link(size_t(old.st_size > 0 ? old.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlink(p.c_str(), &link[0], link.size());
      if (n < 0)
        return errno;
      if (size_t(n) >= link.size())
        return ENAMETOOLONG;
      link.resize(size_t(n));
      if (link.empty())
        return ENOENT;
      if (link[0] != '/') {
        const size_t slash = p.rfind('/');
        link = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + link;
      }
      p = std::move(link);
    }
    return ELOOP;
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

  // Why the old file may not be replaced, as the rename itself would refuse it or by the caller's
  // own read-only mark: an errno, 0 when it may.
  int refusal(const struct stat& old) const {
    const uid_t me = ::geteuid();
    // Only the owner's own mark counts: another user's file is no more the caller's to write than
    // to keep, and its folder decides.
    if (old.st_uid == me && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
      return errno;
    struct statx attrs {};
    if (::statx(AT_FDCWD, target_.c_str(), AT_SYMLINK_NOFOLLOW, 0, &attrs) == 0) {
      const uint64_t set = attrs.stx_attributes & attrs.stx_attributes_mask;
      if ((set & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0)
        return EPERM;
      if ((set & STATX_ATTR_MOUNT_ROOT) != 0)
        return EBUSY;
    }
    // In a sticky folder only the file's owner, the folder's owner or a process that may act as
    // any owner replaces a file.
    struct stat dir {};
    if (old.st_uid != me && ::stat(folder_.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        dir.st_uid != me && !may_act_as_owner())
      return EPERM;
    return 0;
  }

  static bool may_act_as_owner() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &head, caps) != 0)
      return ::geteuid() == 0;
    return (caps[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
  }

  // Locks the new file for as long as its name lasts (a second descriptor holds the lock past
  // the close that commit() checks). False when a clean-up took the file between its making and
  // the lock: the clean-up removes it. A file system without locks leaves it unlocked, and its
  // leftovers are never taken for a live writer's.
  bool hold(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return errno != EWOULDBLOCK;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0)
      return false;
    lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return true;
  }
  void release() {
    if (lock_fd_ >= 0)
      ::close(lock_fd_);
    lock_fd_ = -1;
  }

  // Removes the new files of earlier writes of this name (same prefix, eight letters or digits)
  // that belong to this user and that no writer holds: regular files of one link whose lock is
  // free. Whatever cannot be judged so stays.
  void remove_leftovers(const std::string& prefix) const {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr)
      return;
    const int at = ::dirfd(dir);
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(dir)) {
      if (!is_leftover_name(e->d_name, prefix))
        continue;
      struct stat named {}, held {};
      if (::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
          named.st_uid != me || named.st_nlink != 1)
        continue;
      const int fd = ::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0)
        continue;
      // Locked first, then the name checked to be still this file: a writer whose file was
      // taken between its making and its lock sees that and moves on to another name.
      if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        (void)::unlinkat(at, e->d_name, 0);
      ::close(fd);
    }
    ::closedir(dir);
  }

  static bool is_leftover_name(const char* name, const std::string& prefix) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
      return false;
    const char* suffix = name + prefix.size();
    for (int i = 0; i < kSuffixLength; ++i)
      if (suffix[i] == '\0' || std::strchr(kLetters, suffix[i]) == nullptr)
        return false;
    return suffix[kSuffixLength] == '\0';
  }

  // The old file's owner and group (each where the process may give it) and mode onto the new
  // file.
  bool take_over(const struct stat& old) {
    struct stat now {};
    if (::fstat(fd_, &now) != 0)
      return fail(errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd_, old.st_uid, old.st_gid) != 0 &&
        now.st_gid != old.st_gid)
      (void)::fchown(fd_, uid_t(-1), old.st_gid);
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
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits))
      bits = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32);
    bits ^= counter.fetch_add(0x9e3779b97f4a7c15ull);
    std::string out(kSuffixLength, 'x');
    for (char& c : out) {
      c = kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    return out;
  }

  static constexpr int kSuffixLength = 8;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  std::string path_;
  std::string target_;
  std::string folder_;
  std::string tmp_;
  int fd_ = -1;
  int lock_fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace hl
