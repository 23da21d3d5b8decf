#include "v1/common/cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wz_p2p_v1::cache_files {

namespace {
// Every trailing separator: a path ending in one names what a link there points to.
std::string strip_separator(std::string dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
    dir.pop_back();
  return dir;
}
}  // namespace

std::vector<std::string> list(const std::string &dir_in) {
  std::vector<std::string> names;
  const std::string dir = strip_separator(dir_in);
  if (dir.empty() || dir.size() >= 1024)
    return names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.size() >= 256 || dir.size() + 1 + name.size() >= 1024)
      continue;
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    names.push_back(name);
  }
  closedir(d);
  return names;
}

std::optional<std::string> read_below(const std::string &path, size_t cap) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  std::string bytes(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = read(fd, bytes.data() + got, cap - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0 || got >= cap)
    return std::nullopt;
  bytes.resize(got);
  return bytes;
}

bool replace(const std::string &path, const std::string &text) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == text.size();
  if (!ok)
    unlink(path.c_str());
  return ok;
}

namespace {
// The path of the folder dir names, judged by its last real component: trailing separators and
// "." components go ("link/./" is "link"). Empty when that component is ".." (where it leads
// depends on the links before it) or nothing is left.
std::string last_real_component(std::string dir) {
  for (;;) {
    dir = strip_separator(std::move(dir));
    const size_t slash = dir.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (last == "..")
      return {};
    if (last != "." || slash == std::string::npos)
      return dir;
    dir.resize(slash);
    if (dir.empty())
      return "/";  // "/." is the root
  }
}
}  // namespace

bool ensure_directory(const std::string &dir_in) {
  const std::string dir = last_real_component(dir_in);
  if (dir.empty())
    return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  // The caches steer where the library connects: only a real folder of this user that nobody
  // else may write to holds them (a link could point anywhere).
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace wz_p2p_v1::cache_files
