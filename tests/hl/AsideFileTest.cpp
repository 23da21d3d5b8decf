// A file written in place of another: on a full or read-only disk the old file stays byte for
// byte and nothing new is left, whether the bytes come by write() or through the stdio stream a
// library writes to; a link stays a link and the mode stays; what is no regular file is refused
// before anything is made.
#include "hl/file/aside_file.h"

#include "diskbed/SmallDisk.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using diskbed::pattern;
using diskbed::readFile;
using Names = std::vector<std::string>;

// The bytes in place of `path`, by write() or through the stream as a library writes, here one
// that does not look at what its writes return: the commit sees their failure.
bool write_aside(const std::string& path, const std::string& bytes, bool through_stream, int* error = nullptr) {
  hl::aside_file out(path);
  bool ok = out.open() == hl::aside_file::status::ok;
  if (ok && !through_stream) {
    ok = out.write(bytes.data(), bytes.size());
  } else if (ok) {
    std::FILE* f = out.stream();
    ok = f != nullptr;
    if (ok)
      (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
  }
  ok = ok && out.commit();
  if (error != nullptr)
    *error = out.error();
  return ok;
}

struct FullDiskCase {
  const char* name;
  bool old_file;
  bool through_stream;
};

class HlAsideFileOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// A 64 KiB disk with 8 KiB left: 30,000 new bytes do not fit beside the old 20,000. Once the room
// is back, 20,000 new bytes take the old file's place.
TEST_P(HlAsideFileOnAFullDisk, KeepsTheOldFileAndLeavesNothingNew) {
  const FullDiskCase& c = GetParam();
  diskbed::SmallDisk disk(64 * 1024);
  DISKBED_REQUIRE(disk);
  const std::string path = disk.filePath("backup.bin");
  const std::string old = pattern(20000, 1);
  if (c.old_file) {
    ASSERT_TRUE(diskbed::writeFile(path, old));
  }
  const Names before = disk.entries();
  ASSERT_TRUE(disk.leaveFree(8 * 1024));

  int error = 0;
  EXPECT_FALSE(write_aside(path, pattern(30000, 2), c.through_stream, &error));
  // A failed write of the stream's may leave no errno behind (EIO then).
  if (c.through_stream) {
    EXPECT_TRUE(error == ENOSPC || error == EIO) << std::strerror(error);
  } else {
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  }
  EXPECT_EQ(disk.entries(), before) << "a cut or temporary file is left";
  if (c.old_file) {
    EXPECT_TRUE(readFile(path) == old) << "the old file changed";
  }

  ASSERT_TRUE(disk.removeFiller());
  const std::string fresh = pattern(20000, 3);
  EXPECT_TRUE(write_aside(path, fresh, c.through_stream));
  EXPECT_TRUE(readFile(path) == fresh);
  EXPECT_EQ(disk.entries(), Names{"backup.bin"});
}

INSTANTIATE_TEST_SUITE_P(Writers, HlAsideFileOnAFullDisk,
                         ::testing::Values(FullDiskCase{"OverAnOldFile", true, false},
                                           FullDiskCase{"ANewFile", false, false},
                                           FullDiskCase{"OverAnOldFileThroughTheStream", true, true},
                                           FullDiskCase{"ANewFileThroughTheStream", false, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

// A read-only disk: nothing can be made beside the file, so nothing is written and the old file
// stays.
TEST(HlAsideFile, OnAReadOnlyDiskFailsAtOpen) {
  diskbed::SmallDisk disk(64 * 1024);
  DISKBED_REQUIRE(disk);
  const std::string path = disk.filePath("list.txt");
  ASSERT_TRUE(diskbed::writeFile(path, "old\n"));
  ASSERT_TRUE(disk.makeReadOnly());
  hl::aside_file out(path);
  EXPECT_EQ(out.open(), hl::aside_file::status::open_failed);
  EXPECT_EQ(out.error(), EROFS);
  EXPECT_FALSE(out.write("new\n", 4));
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(out.error(), EROFS);  // the first failure is the one reported
  EXPECT_EQ(readFile(path), "old\n");
}

// Not committed (the writer gave up half-way, or went) or cancelled: the old file stays and the
// new one goes with the object.
TEST(HlAsideFile, AnUncommittedWriteLeavesTheOldFile) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.filePath("list.txt");
  const std::string old = pattern(5000, 4);
  ASSERT_TRUE(diskbed::writeFile(path, old));
  {
    hl::aside_file out(path);
    ASSERT_EQ(out.open(), hl::aside_file::status::ok);
    ASSERT_TRUE(out.write(pattern(9000, 5).data(), 9000));
    EXPECT_EQ(dir.entries().size(), 2u);  // the new file, beside the old one
  }
  {
    hl::aside_file out(path);
    ASSERT_EQ(out.open(), hl::aside_file::status::ok);
    ASSERT_NE(out.stream(), nullptr);
    ASSERT_EQ(std::fputs("half", out.stream()), 1);
    out.cancel();
    EXPECT_FALSE(out.commit());
    EXPECT_FALSE(out.write("x", 1));
  }
  EXPECT_TRUE(readFile(path) == old);
  EXPECT_EQ(dir.entries(), Names{"list.txt"});
}

// Bytes by write() after bytes a library left in the stream come after them.
TEST(HlAsideFile, StreamAndWritesKeepTheirOrder) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.filePath("mixed.txt");
  hl::aside_file out(path);
  ASSERT_EQ(out.open(), hl::aside_file::status::ok);
  ASSERT_EQ(std::fputs("first,", out.stream()), 1);
  ASSERT_TRUE(out.write("second,", 7));
  ASSERT_EQ(std::fputs("third", out.stream()), 1);
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(readFile(path), "first,second,third");
}

// The name is a link into another folder (and a link to a file still missing): the links stay as
// they are and their targets get the new bytes, with the mode (and, as root, the owner) the old
// file had; a new file gets 0666 less the umask.
TEST(HlAsideFile, KeepsTheLinkAndTheModeOfTheFileItReplaces) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_EQ(::mkdir(dir.filePath("real").c_str(), 0755), 0);
  const std::string target = dir.filePath("real/list.txt");
  ASSERT_TRUE(diskbed::writeFile(target, "old\n"));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = dir.filePath("named.txt");
  ASSERT_EQ(::symlink("real/list.txt", link.c_str()), 0);
  // A chain: an absolute link to the relative one.
  const std::string chain = dir.filePath("chain.txt");
  ASSERT_EQ(::symlink(link.c_str(), chain.c_str()), 0);
  const std::string dangling = dir.filePath("fresh.txt");
  ASSERT_EQ(::symlink("real/fresh.txt", dangling.c_str()), 0);

  int error = 0;
  ASSERT_TRUE(hl::aside_file::replace(chain, "new\n", 4, &error)) << std::strerror(error);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(chain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(target), "new\n");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }

  const mode_t was = ::umask(027);
  const bool made = hl::aside_file::replace(dangling, "first\n", 6, &error);
  ::umask(was);
  ASSERT_TRUE(made) << std::strerror(error);
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir.filePath("real/fresh.txt")), "first\n");
  ASSERT_EQ(::stat(dir.filePath("real/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries(), (Names{"chain.txt", "fresh.txt", "named.txt", "real"}));
  EXPECT_EQ(diskbed::folderEntries(dir.filePath("real")), (Names{"fresh.txt", "list.txt"}));
}

// A file the process may not write is not replaced, though the folder would let it rename one
// over it. Run as another user (root is allowed every write).
TEST(HlAsideFile, AFileTheCallerMayNotWriteIsNotReplaced) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "root needed to act as another user";
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.filePath("locked.txt");
  ASSERT_TRUE(diskbed::writeFile(path, "old\n"));
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(3);
    int error = 0;
    const bool replaced = hl::aside_file::replace(path, "new\n", 4, &error);
    ::_exit(replaced ? 1 : error == EACCES ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced, 2: another error, 3: could not become nobody";
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(dir.entries(), Names{"locked.txt"});
}

// A name as long as a folder allows still has room for the new file beside it.
TEST(HlAsideFile, ALongestNameIsWritten) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string name(255, 'n');
  ASSERT_TRUE(diskbed::writeFile(dir.filePath(name), "old"));
  int error = 0;
  EXPECT_TRUE(hl::aside_file::replace(dir.filePath(name), "new", 3, &error)) << std::strerror(error);
  EXPECT_EQ(readFile(dir.filePath(name)), "new");
  EXPECT_EQ(dir.entries(), Names{name});
}

struct RefusedCase {
  const char* name;
  hl::aside_file::status status;
};

class HlAsideFileRefuses : public ::testing::TestWithParam<RefusedCase> {};

// What is no regular file under the name (or behind its link) is neither opened nor replaced,
// and nothing is made beside it. A FIFO opened for writing would block until a reader came.
TEST_P(HlAsideFileRefuses, WhatIsNoRegularFile) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_EQ(::mkfifo(dir.filePath("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.filePath("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.filePath("device").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", dir.filePath("link_to_fifo").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.filePath("loop").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.filePath("socket");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const Names before = dir.entries();

  const std::string path = dir.filePath(GetParam().name);
  hl::aside_file out(path);
  EXPECT_EQ(out.open(), GetParam().status);
  EXPECT_NE(out.error(), 0);
  EXPECT_EQ(out.stream(), nullptr);
  EXPECT_FALSE(out.write("x", 1));
  EXPECT_FALSE(out.commit());
  EXPECT_FALSE(hl::aside_file::replace(path, "x", 1));
  ::close(sock);
  EXPECT_EQ(dir.entries(), before);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.filePath("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Names, HlAsideFileRefuses,
                         ::testing::Values(RefusedCase{"fifo", hl::aside_file::status::not_regular},
                                           RefusedCase{"folder", hl::aside_file::status::not_regular},
                                           RefusedCase{"folder/", hl::aside_file::status::not_regular},
                                           RefusedCase{"device", hl::aside_file::status::not_regular},
                                           RefusedCase{"link_to_fifo", hl::aside_file::status::not_regular},
                                           RefusedCase{"socket", hl::aside_file::status::not_regular},
                                           RefusedCase{"loop", hl::aside_file::status::open_failed},
                                           RefusedCase{"missing/file", hl::aside_file::status::open_failed}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(HlAsideFile, AnEmptyNameIsRefused) {
  hl::aside_file out("");
  EXPECT_EQ(out.open(), hl::aside_file::status::open_failed);
  EXPECT_EQ(out.error(), ENOENT);
}

// The name taken by a folder while the bytes were written: the rename fails, the folder stays and
// the new file goes.
TEST(HlAsideFile, AFailedRenameLeavesNothingBehind) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.filePath("taken");
  hl::aside_file out(path);
  ASSERT_EQ(out.open(), hl::aside_file::status::ok);
  ASSERT_TRUE(out.write("bytes", 5));
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0755), 0);
  EXPECT_FALSE(out.commit());
  EXPECT_NE(out.error(), 0);
  EXPECT_EQ(dir.entries(), Names{"taken"});
  EXPECT_EQ(diskbed::folderEntries(path), Names{"inside"});
}

}  // namespace
