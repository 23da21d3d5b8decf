// A file written in place of another: on a full or read-only disk the old file stays byte for
// byte and nothing new is left, whether the bytes come by write() or through the stdio stream a
// library writes to; a link stays a link and the mode stays; what is no regular file is refused
// before anything is made. As an ordinary user beside files of root and of another user: a file
// the folder lets the user rename over is replaced and keeps the group the user may set, what
// the rename refuses is refused at once, and a killed writer's new file goes with the next write
// of its name while a live writer's stays.
#include "hl/file/aside_file.h"

#include "diskbed/AsUser.h"
#include "diskbed/SmallDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

// A file of the caller's own that it made read-only is not replaced, though the folder would let
// it rename one over it: the mark is the user's own. Run as another user (root is allowed every
// write).
TEST(HlAsideFile, AReadOnlyFileOfTheCallersOwnIsNotReplaced) {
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
  const int status = diskbed::runAs({nobody, nobody, {}}, [&] {
    int error = 0;
    const bool replaced = hl::aside_file::replace(path, "new\n", 4, &error);
    return replaced ? 1 : error == EACCES ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: replaced, 2: another error, 126: could not become nobody";
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(dir.entries(), Names{"locked.txt"});
}

// An ordinary user (uid 12345, also in the team's group 12400) replaces files beside files of
// root and of another user (uid 23456), each in a folder of its own.
constexpr uid_t kUser = 12345;
constexpr gid_t kTeam = 12400;
constexpr uid_t kOther = 23456;
const diskbed::User kOrdinaryUser{kUser, kUser, {kUser, kTeam}};

struct UserCase {
  const char* name;
  uid_t folder_owner;
  gid_t folder_group;
  mode_t folder_mode;
  uid_t file_owner;
  gid_t file_group;
  mode_t file_mode;
  bool bind_mounted;  // another file is mounted over the old one
  bool immutable;     // the old file is marked immutable (chattr +i)
  int error;          // 0: replaced, with the owner, group and mode below
  uid_t new_owner;
  gid_t new_group;
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

class HlAsideFileAsAUser : public ::testing::TestWithParam<UserCase> {};

// A file the folder lets the user rename over is replaced whoever owned it, and keeps its group
// and mode where the user may set them; what the rename itself would refuse (a sticky folder, a
// mount point, an immutable file, a folder the user may not write) is refused at once, the old
// file kept and nothing left beside it.
TEST_P(HlAsideFileAsAUser, ReplacesWhatTheFolderLetsItRenameOver) {
  const UserCase& c = GetParam();
  if (::geteuid() != 0)
    GTEST_SKIP() << "root needed to act as other users";
  diskbed::TempFolder top;
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string folder = top.filePath("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/backup.txt";
  ASSERT_TRUE(diskbed::writeFile(path, "old\n"));
  ASSERT_EQ(::chown(path.c_str(), c.file_owner, c.file_group), 0);
  ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
  ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
  std::string seen = "old\n";
  if (c.bind_mounted) {
    ASSERT_TRUE(diskbed::ownMountNamespace()) << "the bind mount stays in the program's own mount namespace";
    const std::string over = top.filePath("over.txt");
    ASSERT_TRUE(diskbed::writeFile(over, "mounted\n"));
    ASSERT_EQ(::mount(over.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    seen = "mounted\n";
  }
  if (c.immutable && !setImmutable(path, true))
    GTEST_SKIP() << "the file system marks no file immutable: " << std::strerror(errno);
  const Names before = diskbed::folderEntries(folder);

  const int error = diskbed::runAs(kOrdinaryUser, [&] {
    int err = 0;
    return hl::aside_file::replace(path, "new\n", 4, &err) ? 0 : err;
  });
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  const auto after = readFile(path);
  if (c.bind_mounted) {
    ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0);
  }
  if (c.immutable) {
    ASSERT_TRUE(setImmutable(path, false)) << std::strerror(errno);
  }

  EXPECT_EQ(error, c.error) << std::strerror(error);
  EXPECT_EQ(diskbed::folderEntries(folder), before) << "a new file is left beside the old one";
  ASSERT_TRUE(stated);
  if (c.error != 0) {
    EXPECT_EQ(after, seen);
    return;
  }
  EXPECT_EQ(after, "new\n");
  EXPECT_EQ(st.st_uid, c.new_owner);
  EXPECT_EQ(st.st_gid, c.new_group);
  EXPECT_EQ(st.st_mode & 07777, c.file_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HlAsideFileAsAUser,
    ::testing::Values(
        // Left behind by a run as root (sudo): the user's folder decides.
        UserCase{"RootsFileInTheUsersFolder", kUser, kUser, 0755, 0, 0, 0644, false, false, 0, kUser, kUser},
        UserCase{"RootsPrivateFileInTheUsersFolder", kUser, kUser, 0755, 0, 0, 0600, false, false, 0, kUser, kUser},
        // A team member's backup in the team's folder keeps the team's group and mode.
        UserCase{"ATeamMembersFileInTheTeamsFolder", 0, kTeam, 0770, kOther, kTeam, 0660, false, false, 0, kUser,
                 kTeam},
        UserCase{"ATeamMembersFileOfAnotherGroup", 0, kTeam, 0770, kOther, kOther, 0640, false, false, 0, kUser, kUser},
        UserCase{"TheUsersOwnFileInAStickyFolder", 0, 0, 01777, kUser, kUser, 0644, false, false, 0, kUser, kUser},
        UserCase{"AnotherUsersFileInTheUsersStickyFolder", kUser, kUser, 01777, kOther, kOther, 0644, false, false, 0,
                 kUser, kUser},
        // What the rename itself refuses.
        UserCase{"AnotherUsersFileInAStickyFolder", 0, 0, 01777, kOther, kOther, 0666, false, false, EPERM, 0, 0},
        UserCase{"RootsFileInAStickyFolder", 0, 0, 01777, 0, 0, 0644, false, false, EPERM, 0, 0},
        UserCase{"TheUsersFileInAFolderItMayNotWrite", 0, 0, 0755, kUser, kUser, 0644, false, false, EACCES, 0, 0},
        UserCase{"ABindMountedFile", kUser, kUser, 0755, kUser, kUser, 0644, true, false, EBUSY, 0, 0},
        UserCase{"RootsImmutableFileInTheUsersFolder", kUser, kUser, 0755, 0, 0, 0644, false, true, EPERM, 0, 0}),
    [](const ::testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

// A writer as the ordinary user that writes 1 MiB in place of `path`, says so and holds its new
// file until it is told to commit (or killed).
class HeldWriter {
 public:
  explicit HeldWriter(const std::string& path) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0)
      return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    child_ = diskbed::startAs(kOrdinaryUser, [&] {
      ::close(up[0]);
      ::close(down[1]);
      hl::aside_file out(path);
      const std::string bytes = pattern(1 << 20, 7);
      if (out.open() != hl::aside_file::status::ok || !out.write(bytes.data(), bytes.size()))
        return 1;
      char word = 'w';
      if (::write(up[1], &word, 1) != 1 || ::read(down[0], &word, 1) != 1)
        return 2;
      return out.commit() ? 0 : 3;
    });
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  ~HeldWriter() {
    kill();
    if (from_ >= 0)
      ::close(from_);
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  // Its word that the bytes are written, awaited for up to 30 s.
  bool wrote() {
    pollfd p{from_, POLLIN, 0};
    char word = 0;
    return child_ > 0 && ::poll(&p, 1, 30000) == 1 && ::read(from_, &word, 1) == 1 && word == 'w';
  }
  // Its exit code after it committed: 0 when the commit held.
  int commit() {
    const bool told = ::write(to_, "c", 1) == 1;
    ::close(to_);
    to_ = -1;
    const int status = diskbed::awaitChild(child_, std::chrono::seconds(30));
    child_ = -1;
    return told ? status : diskbed::kDidNotEnd;
  }
  void kill() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      diskbed::awaitChild(child_, std::chrono::seconds(30));
    }
    child_ = -1;
    if (to_ >= 0)
      ::close(to_);
    to_ = -1;
  }

 private:
  pid_t child_ = -1;
  int from_ = -1;
  int to_ = -1;
};

// A writer killed mid-write leaves its new file; the next write of that name by the same user
// removes it. What is not such a file stays: another live writer's (which then commits), other
// users' files named alike, names of another pattern, a link.
TEST(HlAsideFile, AWriteRemovesTheLeftoverOfAKilledWriterOfItsName) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "root needed to act as other users";
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.filePath("list.txt");
  ASSERT_TRUE(diskbed::writeFile(path, "old\n"));
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);

  {
    HeldWriter killed(path);
    ASSERT_TRUE(killed.wrote());
    killed.kill();
  }
  Names leftover;
  for (const std::string& name : dir.entries())
    if (name != "list.txt")
      leftover.push_back(name);
  ASSERT_EQ(leftover.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.filePath(leftover[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);

  // Named alike but not the user's, or not of the pattern, or no file.
  const std::vector<std::pair<std::string, uid_t>> alike = {
      {".list.txt.Root1234", 0},     {".list.txt.Other123", kOther}, {".list.txt.Short12", kUser},
      {".list.txt.Longer123", kUser}, {".list.txt.Dot.1234", kUser},  {".other.txt.Abcd1234", kUser},
  };
  for (const auto& [name, owner] : alike) {
    ASSERT_TRUE(diskbed::writeFile(dir.filePath(name), "keep\n"));
    ASSERT_EQ(::chown(dir.filePath(name).c_str(), owner, owner), 0);
  }
  ASSERT_EQ(::symlink("list.txt", dir.filePath(".list.txt.Link1234").c_str()), 0);
  ASSERT_EQ(::lchown(dir.filePath(".list.txt.Link1234").c_str(), kUser, kUser), 0);

  HeldWriter live(path);
  ASSERT_TRUE(live.wrote());

  const int status = diskbed::runAs(kOrdinaryUser, [&] {
    int error = 0;
    return hl::aside_file::replace(path, "new\n", 4, &error) ? 0 : error;
  });
  EXPECT_EQ(status, 0) << std::strerror(status);
  EXPECT_EQ(readFile(path), "new\n");
  const Names now = dir.entries();
  EXPECT_EQ(std::count(now.begin(), now.end(), leftover[0]), 0) << "the killed writer's file is left";
  for (const auto& [name, owner] : alike)
    EXPECT_EQ(readFile(dir.filePath(name)), "keep\n") << name;
  EXPECT_EQ(now.size(), 1 + alike.size() + 1 + 1) << "the live writer's file, the link and the others stay";

  // The live writer still commits its file.
  EXPECT_EQ(live.commit(), 0);
  EXPECT_TRUE(readFile(path) == pattern(1 << 20, 7));
}

// Writers of one name at once, each cleaning up before its write: none takes another's new file
// for a leftover, every write commits, and nothing is left.
TEST(HlAsideFile, WritersOfOneNameAtOnceNeverTakeEachOthersNewFile) {
  diskbed::TempFolder dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.filePath("pins");
  constexpr int kWriters = 4;
  constexpr int kWrites = 200;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::string bytes = pattern(512, uint32_t(w * kWrites + i));
        failed += hl::aside_file::replace(path, bytes.data(), bytes.size()) ? 0 : 1;
      }
      ::_exit(failed > 100 ? 100 : failed);
    }
    writers.push_back(child);
  }
  for (const pid_t child : writers)
    EXPECT_EQ(diskbed::awaitChild(child, std::chrono::seconds(120)), 0) << "writes that failed";
  EXPECT_EQ(dir.entries(), Names{"pins"});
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
