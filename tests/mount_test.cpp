// `stowtool mount`: a real FUSE mount served by the built stowtool, used by
// real programs (cp, diff, rsync) and by plain POSIX calls, compared with a
// host folder that gets the same changes, then checked through stowtool
// itself. When changes are saved, and what failures do to them:
// mount_saving_test.cpp. Where /dev/fuse is missing, or stowtool was built
// without FUSE, the tests say so and skip.
//
// (Longer than 600 lines: every case needs a real mount and a host folder side by side, set up by
// the fixture here.)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/mount_fixture.hpp"

namespace {

using namespace test_support::mount;
using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteFileBytes;

class MountTest : public MountFixture {};

TEST_F(MountTest, ATreeCopiedInWithCpMatchesAndSurvivesChangesAndUnmounting) {
  const std::string host = dir_.File("host");
  fs::create_directory(host);
  MakeTree(host, 300);
  // Named files for the changes below.
  for (const char* folder : {"x", "y", "x/sub"}) fs::create_directory(host + "/" + folder);
  for (const char* name : {"a.bin", "c.bin", "x/b.bin", "y/d.bin", "y/e.bin", "x/sub/f.bin"})
    WriteFileBytes(host + "/" + name, Bytes(700, static_cast<uint32_t>(name[0])));
  {
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    ProgramResult copy = Shell("cp -r host mnt/tree", dir_.path());
    ASSERT_EQ(copy.exitStatus, 0) << copy.standardError << mount->Log();
    ProgramResult diff = Shell("diff -r host mnt/tree", dir_.path());
    EXPECT_EQ(diff.exitStatus, 0) << diff.standardOutput << diff.standardError;

    // Rename within and across folders (replacing a file), link, remove; the
    // host tree gets the same.
    for (const std::string& root : {host, In("tree")}) {
      auto path = [&root](const char* relative) { return root + "/" + relative; };
      ASSERT_EQ(rename(path("a.bin").c_str(), path("renamed.bin").c_str()), 0) << root << strerror(errno);
      ASSERT_EQ(rename(path("x/b.bin").c_str(), path("y/moved.bin").c_str()), 0) << strerror(errno);
      ASSERT_EQ(rename(path("c.bin").c_str(), path("y/d.bin").c_str()), 0) << "over a file: " << strerror(errno);
      ASSERT_EQ(rename(path("x/sub").c_str(), path("empty/submoved").c_str()), 0) << strerror(errno);
      ASSERT_EQ(link(path("renamed.bin").c_str(), path("y/linked.bin").c_str()), 0) << strerror(errno);
      ASSERT_EQ(unlink(path("y/e.bin").c_str()), 0) << strerror(errno);
      ASSERT_EQ(rmdir(path("x").c_str()), 0) << strerror(errno);
    }
    diff = Shell("diff -r host mnt/tree", dir_.path());
    EXPECT_EQ(diff.exitStatus, 0) << diff.standardOutput << diff.standardError;
    struct stat a;
    struct stat b;
    ASSERT_EQ(stat(In("tree/renamed.bin").c_str(), &a), 0);
    ASSERT_EQ(stat(In("tree/y/linked.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // Object IDs through the attribute: read, set, read back.
    char value[16] = {};
    EXPECT_EQ(getxattr(In("tree/renamed.bin").c_str(), "user.stow.id", value, sizeof value), 1);
    EXPECT_STREQ(value, "0");
    ASSERT_EQ(setxattr(In("tree/renamed.bin").c_str(), "user.stow.id", "4711", 4, 0), 0) << strerror(errno);
    ASSERT_EQ(setxattr(In("tree/y/moved.bin").c_str(), "user.stow.id", "65535", 5, 0), 0);
    EXPECT_EQ(setxattr(In("tree/y/moved.bin").c_str(), "user.stow.id", "65536", 5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setxattr(In("tree/y/moved.bin").c_str(), "user.other", "1", 1, 0), -1);
    // Other user attributes are absent; other namespaces are not served at all,
    // which lets ls -l stop probing for labels and ACLs after one file.
    EXPECT_EQ(getxattr(In("tree/renamed.bin").c_str(), "user.other", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    for (const char* name : {"security.selinux", "system.posix_acl_access", "trusted.x"}) {
      EXPECT_EQ(lgetxattr(In("tree/renamed.bin").c_str(), name, value, sizeof value), -1) << name;
      EXPECT_EQ(errno, ENOTSUP) << name;
    }
    std::memset(value, 0, sizeof value);
    EXPECT_EQ(getxattr(In("tree/renamed.bin").c_str(), "user.stow.id", value, sizeof value), 4);
    EXPECT_STREQ(value, "4711");
    std::memset(value, 0, sizeof value);
    EXPECT_EQ(getxattr(In("tree/y/linked.bin").c_str(), "user.stow.id", value, sizeof value), 1)
        << "each name has its own entry and ID";
    // Setting an ID changes the entry, not the folder's list of names: the
    // folder keeps its modified time.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, In("tree/y").c_str(), past, 0), 0) << strerror(errno);
    ASSERT_EQ(setxattr(In("tree/y/linked.bin").c_str(), "user.stow.id", "0", 1, 0), 0);
    EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  }

  ExpectConsistent();
  // Every host file, read back through stowtool cat.
  size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(host)) {
    if (!item.is_regular_file()) continue;
    std::string relative = fs::relative(item.path(), host).string();
    std::string address = file_ + "~tree~" + relative;
    std::replace(address.begin() + static_cast<long>(file_.size()), address.end(), '/', '~');
    ProgramResult cat = Stowtool({"cat", address}, dir_.path());
    ASSERT_EQ(cat.exitStatus, 0) << relative << cat.standardError;
    std::vector<uint8_t> expected = ReadFileBytes(item.path().string());
    EXPECT_TRUE(AsBytes(cat.standardOutput) == expected) << relative;
    ++files;
  }
  EXPECT_GT(files, 290u);
  ProgramResult folder = Stowtool({"stat", file_ + "~tree~y"}, dir_.path());
  EXPECT_NE(folder.standardOutput.find("modified:    2001-09-09T01:46:40Z\n"), std::string::npos)
      << folder.standardOutput;
  ProgramResult find = Stowtool({"find", "--id", "4711", file_ + "~tree"}, dir_.path());
  EXPECT_EQ(find.standardOutput, file_ + "~tree~renamed.bin\n");
  ProgramResult tree = Stowtool({"tree", file_ + "~tree~empty"}, dir_.path());
  EXPECT_EQ(tree.standardOutput, file_ + "~tree~empty/\n`-- submoved/\n    `-- f.bin\n");
}

TEST_F(MountTest, LimitsAndRefusalsGiveTheErrorsProgramsKnow) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  struct Case {
    std::string what;
    std::function<int()> call;
    int error;  // 0: must succeed
  };
  auto create = [this](const std::string& name) {
    int fd = ::open(In(name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : -1;
  };
  const std::string longest(63, 'n');
  ASSERT_EQ(mkdir(In("D").c_str(), 0755), 0);
  ASSERT_EQ(create("D/x"), 0);
  const Case cases[] = {
      {"a name with ~", [&] { return create("a~b"); }, EINVAL},
      {"a folder name with ~", [&] { return mkdir(In("a~b").c_str(), 0755); }, EINVAL},
      {"a name of 64 bytes", [&] { return create(longest + "n"); }, ENAMETOOLONG},
      {"a name of 63 bytes", [&] { return create(longest); }, 0},
      {"rename to a name with ~", [&] { return rename(In(longest).c_str(), In("x~y").c_str()); }, EINVAL},
      {"rmdir of a folder that holds a file", [&] { return rmdir(In("D").c_str()); }, ENOTEMPTY},
      {"a folder into itself", [&] { return rename(In("D").c_str(), In("D/E").c_str()); }, EINVAL},
      {"a file over a folder", [&] { return rename(In(longest).c_str(), In("D").c_str()); }, EISDIR},
      {"a folder over a file", [&] { return rename(In("D").c_str(), In(longest).c_str()); }, ENOTDIR},
      {"unlink of a folder", [&] { return unlink(In("D").c_str()); }, EISDIR},
      {"a link to a folder", [&] { return link(In("D").c_str(), In("L").c_str()); }, EPERM},
      {"a link over a name", [&] { return link(In("D/x").c_str(), In(longest).c_str()); }, EEXIST},
      {"a symbolic link", [&] { return symlink("D/x", In("S").c_str()); }, EPERM},
      {"a named pipe", [&] { return mkfifo(In("P").c_str(), 0644); }, EPERM},
      {"a device node", [&] { return mknod(In("N").c_str(), S_IFCHR | 0600, makedev(1, 3)); }, EPERM},
  };
  for (const Case& c : cases) {
    errno = 0;
    int result = c.call();
    if (c.error == 0) {
      EXPECT_EQ(result, 0) << c.what << ": " << strerror(errno);
    } else {
      EXPECT_EQ(result, -1) << c.what;
      EXPECT_EQ(errno, c.error) << c.what << ": " << strerror(errno);
    }
  }

  // The largest object: a write that reaches past it is cut short, one
  // that starts past it fails.
  int fd = ::open(In("big").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const off_t limit = 4232448;
  std::vector<uint8_t> chunk = Bytes(1000, 1);
  EXPECT_EQ(pwrite(fd, chunk.data(), 1000, limit - 10), 10);
  EXPECT_EQ(pwrite(fd, chunk.data(), 1000, limit), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(ftruncate(fd, limit + 1), -1);
  EXPECT_EQ(errno, EFBIG);
  // The gap before the write reads as zeros.
  std::vector<uint8_t> head(4096, 0xFF);
  EXPECT_EQ(pread(fd, head.data(), head.size(), 1000000), 4096);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(::close(fd), 0);

  // Times outside the stored range (unsigned seconds since 1970) are clamped.
  for (auto [set, stored] : {std::pair<time_t, time_t>{-315619200, 0},  // 1960
                             {time_t{1} << 33, 4294967295},               // 2242
                             {1000000000, 1000000000}}) {
    const struct timespec times[2] = {{set, 0}, {set, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, In("D/x").c_str(), times, 0), 0) << strerror(errno);
    struct stat info;
    ASSERT_EQ(stat(In("D/x").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, stored) << set;
  }

  // A full storage: 65,536 blocks hold three more such objects at most.
  int full = 0;
  std::vector<uint8_t> block = Bytes(1 << 20, 2);
  for (int i = 0; i < 5 && full == 0; ++i) {
    int out = ::open(In("fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    // A write cut short by the full storage is followed by one that fails.
    for (size_t done = 0; done < 4 * block.size();) {
      ssize_t written = write(out, block.data(), block.size());
      if (written < 0) {
        full = errno;
        break;
      }
      done += static_cast<size_t>(written);
    }
    ::close(out);
  }
  EXPECT_EQ(full, ENOSPC);
  struct statvfs space;
  ASSERT_EQ(statvfs(point_.c_str(), &space), 0);
  EXPECT_EQ(space.f_bsize, 256u);
  EXPECT_EQ(space.f_blocks, 65536u);
  EXPECT_LT(space.f_bfree, 20u);
  EXPECT_EQ(space.f_namemax, 63u);
  // The mount goes on: a removal makes room again.
  ASSERT_EQ(unlink(In("big").c_str()), 0);
  ASSERT_EQ(create("after"), 0);
  ASSERT_EQ(statvfs(point_.c_str(), &space), 0);
  EXPECT_GT(space.f_bfree, 16000u);
  EXPECT_EQ(mount->Unmount(), 0);
  ExpectConsistent();
}

TEST_F(MountTest, ADamagedDirectoryGivesEioAndTheRestStaysUsable) {
  ASSERT_EQ(Stowtool({"mkdir", file_ + "~BAD"}, dir_.path()).exitStatus, 0);
  const std::string input = dir_.File("input");
  WriteFileBytes(input, Bytes(600, 5));
  ASSERT_EQ(Stowtool({"put", file_ + "~UI_ICON~GOOD", input}, dir_.path()).exitStatus, 0);
  // BAD's first content block is made to lie far past the end of the file.
  test_support::StorageReader reader = test_support::StorageReader::FromFile(file_);
  uint32_t bad = 0;
  const auto root = reader.Directory(0);
  ASSERT_TRUE(root);
  for (const auto& entry : *root)
    if (entry.name == "BAD") bad = entry.inodeNumber;
  ASSERT_NE(bad, 0u);
  std::vector<uint8_t> bytes = reader.bytes();
  const size_t at = size_t{*reader.InodeBlock(bad)} * 256 + (bad % 16) * 64 + 0x0C;
  test_support::PutLe16(bytes, at, 0xFFF0);
  WriteFileBytes(file_, bytes);

  auto mount = MountIt(false);
  ASSERT_TRUE(mount->mounted());
  std::error_code error;
  fs::directory_iterator listing(In("BAD"), error);
  EXPECT_EQ(error.value(), EIO);
  // The log names the directory's inode and the library's reason.
  EXPECT_NE(mount->Log().find("(inode " + std::to_string(bad) + "): " + StorageErrorText(STORAGE_ERROR_CORRUPT)),
            std::string::npos)
      << mount->Log();
  EXPECT_EQ(ReadFileBytes(In("UI_ICON/GOOD")), Bytes(600, 5));
  EXPECT_EQ(mount->Unmount(), 0);
}

TEST_F(MountTest, AReadOnlyMountRefusesWritesAndFollowsOtherWriters) {
  // A name that cannot be a host file name is not shown, and logged.
  {
    UI_STORAGE storage(file_.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    UI_STORAGE_ITEM odd(&storage, "~UI_ICON~a/b", 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(odd.error, 0);
    ASSERT_EQ(odd.Close(), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  auto mount = MountIt(false);
  ASSERT_TRUE(mount->mounted());
  EXPECT_EQ(::open(In("x").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(mkdir(In("y").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(In("UI_ICON"))) names.push_back(item.path().filename().string());
  EXPECT_TRUE(names.empty());
  EXPECT_NE(mount->Log().find("a/b"), std::string::npos) << mount->Log();

  // A writer saves while the mount stands, and the mount shows its change.
  const std::string input = dir_.File("input");
  WriteFileBytes(input, Bytes(3000, 3));
  ProgramResult put = Stowtool({"put", "--id", "9", file_ + "~UI_HELP~NEW", input}, dir_.path());
  ASSERT_EQ(put.exitStatus, 0) << put.standardError;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the kernel's attribute cache
  EXPECT_EQ(ReadFileBytes(In("UI_HELP/NEW")), Bytes(3000, 3));
  char value[8] = {};
  EXPECT_EQ(getxattr(In("UI_HELP/NEW").c_str(), "user.stow.id", value, sizeof value), 1);
  EXPECT_STREQ(value, "9");
  EXPECT_EQ(setxattr(In("UI_HELP/NEW").c_str(), "user.stow.id", "1", 1, 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(mount->Unmount(), 0);
}

// A folder of many names, one of them held twice (as only a damaged or
// foreign file can): every name is found, in a writable mount as it grows and
// in a read-only one, where the second entry of the doubled name is hidden and
// logged and the first is the one shown and read.
TEST_F(MountTest, EveryNameOfALargeFolderIsFoundAndADoubledNameShowsItsFirstEntry) {
  const int kNames = 70;
  auto nameOf = [](int i) { return "N" + std::to_string(i); };
  {
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    ASSERT_EQ(mkdir(In("D").c_str(), 0755), 0);
    WriteFileBytes(In("D/DOUBLED-A"), AsBytes("first"));
    for (int i = 0; i < kNames; ++i) {
      WriteFileBytes(In("D/" + nameOf(i)), Bytes(10 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
      for (int j = 0; j <= i; j += 7)
        EXPECT_EQ(ReadFileBytes(In("D/" + nameOf(j))), Bytes(10 + static_cast<size_t>(j), static_cast<uint32_t>(j)));
    }
    WriteFileBytes(In("D/DOUBLED-B"), AsBytes("second"));
    EXPECT_EQ(mount->Unmount(), 0);
  }
  std::vector<uint8_t> bytes = ReadFileBytes(file_);
  const std::string second = "DOUBLED-B";
  auto at = std::search(bytes.begin(), bytes.end(), second.begin(), second.end());
  ASSERT_NE(at, bytes.end());
  *(at + static_cast<std::ptrdiff_t>(second.size()) - 1) = 'A';
  WriteFileBytes(file_, bytes);

  auto mount = MountIt(false);
  ASSERT_TRUE(mount->mounted());
  std::multiset<std::string> names;
  for (const auto& item : fs::directory_iterator(In("D"))) names.insert(item.path().filename().string());
  EXPECT_EQ(names.size(), static_cast<size_t>(kNames) + 1);
  EXPECT_EQ(names.count("DOUBLED-A"), 1u);
  EXPECT_EQ(ReadFileBytes(In("D/DOUBLED-A")), AsBytes("first"));
  for (int i = 0; i < kNames; ++i)
    EXPECT_EQ(ReadFileBytes(In("D/" + nameOf(i))), Bytes(10 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
  struct stat info;
  EXPECT_EQ(stat(In("D/DOUBLED-B").c_str(), &info), -1);
  EXPECT_EQ(mount->Unmount(), 0);
  EXPECT_NE(mount->Log().find("holds \"DOUBLED-A\" twice"), std::string::npos) << mount->Log();
}

// A folder read in small pieces while names are removed from it and added to
// it: every name present when it was opened comes exactly once, with its
// inode number (readdir hands out positions, so later reads must not skip or
// repeat). Then ls -l of the whole folder shows every file with its size.
TEST_F(MountTest, AFolderChangedWhileItIsReadListsEveryOriginalNameOnce) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  ASSERT_EQ(mkdir(In("d").c_str(), 0755), 0);
  std::set<std::string> original;
  for (int i = 0; i < 300; ++i) {
    std::string name = "file" + std::to_string(i);
    WriteFileBytes(In("d/" + name), Bytes(static_cast<size_t>(i), static_cast<uint32_t>(i)));
    original.insert(name);
  }
  int fd = ::open(In("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::map<std::string, int> seen;
  alignas(8) char buffer[512];
  int removed = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    ASSERT_GE(got, 0) << strerror(errno);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        ++seen[name];
        EXPECT_NE(entry->d_ino, 0u) << name;
      }
      at += entry->d_reclen;
    }
    // Between reads: names already returned go, new ones come.
    if (removed < 60) {
      for (int k = 0; k < 10; ++k, ++removed) {
        ASSERT_EQ(unlink(In("d/file" + std::to_string(removed)).c_str()), 0) << strerror(errno);
        WriteFileBytes(In("d/new" + std::to_string(removed)), Bytes(1, 0));
      }
    }
  }
  ::close(fd);
  ASSERT_GT(removed, 0) << "the folder was read in one piece";
  for (const std::string& name : original) EXPECT_EQ(seen[name], 1) << name;
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;

  ProgramResult listing = Shell("ls -l \"$0\"", "/", In("d"));
  ASSERT_EQ(listing.exitStatus, 0) << listing.standardError;
  EXPECT_NE(listing.standardOutput.find(" 299 "), std::string::npos) << listing.standardOutput;
  EXPECT_EQ(std::count(listing.standardOutput.begin(), listing.standardOutput.end(), '\n'), 1 + 300);
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
}

// A read-write mount holds the writer's lock for its life: another writer
// waits, then fails with code 1009 and a clear message.
TEST_F(MountTest, AWriterFailsClearlyWhileAReadWriteMountHoldsTheStorage) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  const std::string icon = std::string(PIXSTOW_SOURCE_DIR) + "/examples/sample.ico";
  ProgramResult run = RunProgram(PIXSTOW_BINARY, {icon, file_}, dir_.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardOutput.find("(1009)"), std::string::npos) << run.standardOutput;
  EXPECT_EQ(mount->Unmount(), 0);
}

// Random operations through the mount and on a host folder side by side;
// after every step the two trees (names, types, sizes, link counts) and the
// bytes of what the step touched must agree, and every 100 steps all bytes.
class Twin {
 public:
  Twin(std::string host, std::string mounted) : roots_{std::move(host), std::move(mounted)} {}

  // Runs an operation on both sides; both must give the same result and errno.
  void Both(const std::string& what, const std::function<int(const std::string& root)>& operation) {
    int results[2];
    int errors[2];
    for (int side = 0; side < 2; ++side) {
      errno = 0;
      results[side] = operation(roots_[side]);
      errors[side] = results[side] < 0 ? errno : 0;
    }
    ASSERT_EQ(results[0], results[1]) << what << ": host errno " << errors[0] << ", mount errno " << errors[1];
    ASSERT_EQ(errors[0], errors[1]) << what;
  }

  struct Node {
    bool directory;
    off_t size;
    nlink_t links;
    bool operator==(const Node&) const = default;
  };
  std::map<std::string, Node> Listing(int side) const {
    std::map<std::string, Node> nodes;
    for (const auto& item : fs::recursive_directory_iterator(roots_[side])) {
      struct stat info;
      EXPECT_EQ(lstat(item.path().c_str(), &info), 0);
      nodes[fs::relative(item.path(), roots_[side]).string()] =
          Node{S_ISDIR(info.st_mode), S_ISDIR(info.st_mode) ? 0 : info.st_size, info.st_nlink};
    }
    return nodes;
  }
  void Compare(const std::string& step, const std::vector<std::string>& contents) const {
    auto host = Listing(0);
    auto mounted = Listing(1);
    ASSERT_EQ(host, mounted) << step;
    for (const std::string& path : contents) {
      auto node = host.find(path);
      if (node == host.end() || node->second.directory) continue;
      ASSERT_EQ(ReadFileBytes(roots_[0] + "/" + path), ReadFileBytes(roots_[1] + "/" + path)) << step << " " << path;
    }
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& [path, node] : Listing(0))
      if (!node.directory) files.push_back(path);
    return files;
  }
  std::vector<std::string> Directories() const {
    std::vector<std::string> directories = {""};
    for (const auto& [path, node] : Listing(0))
      if (node.directory) directories.push_back(path);
    return directories;
  }

 private:
  std::string roots_[2];
};

TEST_F(MountTest, RandomOperationsAgreeWithAHostFolderStepByStep) {
  const std::string host = dir_.File("twin");
  fs::create_directory(host);
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  ASSERT_EQ(mkdir(In("twin").c_str(), 0755), 0);
  Twin twin(host, In("twin"));
  std::mt19937 random(20261213);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto join = [](const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
  };
  // A bounded count for CI; MOUNT_STRESS_STEPS sets another (scripts/fuzz.sh
  // runs thousands).
  const char* stepsText = std::getenv("MOUNT_STRESS_STEPS");
  const int kSteps = stepsText != nullptr ? std::atoi(stepsText) : 300;
  std::map<std::string, int> counts;
  for (int step = 0; step < kSteps; ++step) {
    std::vector<std::string> files = twin.Files();
    std::vector<std::string> directories = twin.Directories();
    const std::string name = std::string("n").append(std::to_string(random() % 8));
    const std::string newPath = join(pick(directories), name);
    const std::string file = files.empty() ? newPath : pick(files);
    int kind = static_cast<int>(random() % 10);
    if (files.size() < 4) kind = 0;
    std::string what;
    std::vector<std::string> touched;
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // write at an offset, maybe past the end, in a new or existing file
        const std::string target = kind == 0 ? newPath : file;
        // Mostly small writes; some cross into the single- and
        // double-indirect blocks (bytes 5,376 and 38,144).
        const off_t offset = static_cast<off_t>(random() % (random() % 8 == 0 ? 42000 : 6000));
        const size_t size = random() % (random() % 8 == 0 ? 12000 : 700);
        std::vector<uint8_t> bytes = Bytes(size, static_cast<uint32_t>(step));
        what = "write " + target + " at " + std::to_string(offset) + " size " + std::to_string(size);
        twin.Both(what, [&](const std::string& root) {
          int fd = ::open((root + "/" + target).c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) return -1;
          ssize_t written = pwrite(fd, bytes.data(), bytes.size(), offset);
          int saved = errno;
          int closed = ::close(fd);
          errno = saved;
          return written < 0 ? -1 : closed < 0 ? -2 : static_cast<int>(written);
        });
        touched.push_back(target);
        break;
      }
      case 3: {
        const off_t size = static_cast<off_t>(random() % 3 == 0 ? random() % 45000 : random() % 2000);
        what = "truncate " + file + " to " + std::to_string(size);
        twin.Both(what, [&](const std::string& root) { return truncate((root + "/" + file).c_str(), size); });
        touched.push_back(file);
        break;
      }
      case 4: {  // rename a file or a folder, within or across, maybe over a name
        const bool folder = random() % 3 == 0 && directories.size() > 1;
        const std::string from = folder ? pick(std::vector<std::string>(directories.begin() + 1, directories.end())) : file;
        what = "rename " + from + " -> " + newPath;
        twin.Both(what, [&](const std::string& root) { return rename((root + "/" + from).c_str(), (root + "/" + newPath).c_str()); });
        touched.push_back(newPath);
        break;
      }
      case 5:
        what = "link " + file + " -> " + newPath;
        twin.Both(what, [&](const std::string& root) { return link((root + "/" + file).c_str(), (root + "/" + newPath).c_str()); });
        break;
      case 6:
      case 7:
        what = "unlink " + file;
        twin.Both(what, [&](const std::string& root) { return unlink((root + "/" + file).c_str()); });
        break;
      case 8:
        what = "mkdir " + newPath;
        twin.Both(what, [&](const std::string& root) { return mkdir((root + "/" + newPath).c_str(), 0755); });
        break;
      default: {
        const std::string folder = pick(directories);
        if (folder.empty()) continue;
        what = "rmdir " + folder;
        twin.Both(what, [&](const std::string& root) { return rmdir((root + "/" + folder).c_str()); });
        break;
      }
    }
    if (HasFatalFailure()) break;
    ++counts[what.substr(0, what.find(' '))];
    twin.Compare(std::to_string(step) + ": " + what, step % 100 == 99 ? twin.Files() : touched);
    if (HasFatalFailure()) break;
  }
  for (const auto& [kind, count] : counts) std::cout << "  " << kind << ": " << count << "\n";
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  ExpectConsistent();
  // Mounted again read-only, the tree is the host's.
  auto again = MountIt(false);
  ProgramResult diff = Shell("diff -r twin mnt/twin", dir_.path());
  EXPECT_EQ(diff.exitStatus, 0) << diff.standardOutput;
}

// A file rewritten by an open with O_TRUNC (a shell's `>`, an editor's save)
// holds the new bytes only, through the mount and in the file after the
// save; a rewrite with O_TRUNC of nothing leaves it empty.
TEST_F(MountTest, AFileRewrittenWithOTruncHoldsOnlyTheNewBytes) {
  {
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    WriteFileBytes(In("f"), Bytes(5000, 1));
    WriteFileBytes(In("e"), Bytes(300, 2));
    ProgramResult shell = Shell("printf 'hi\\n' > mnt/f && : > mnt/e", dir_.path());
    ASSERT_EQ(shell.exitStatus, 0) << shell.standardError;
    EXPECT_EQ(ReadFileBytes(In("f")), AsBytes("hi\n"));
    struct stat info {};
    ASSERT_EQ(stat(In("e").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  }
  auto f = Find(file_, "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->content, AsBytes("hi\n"));
  auto e = Find(file_, "e");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->content.empty());
  ExpectConsistent();
}

// The kernel keeps each name of an object apart, with its own cached
// attributes and pages. A change through one name must show at once through
// every other: size, time and link count from stat, bytes from a descriptor
// held open (its pages read before the change), also after the folder of one
// name was renamed. Each step changes the object through one name; then
// every name is compared at once, without waiting.
TEST_F(MountTest, AChangeThroughOneNameShowsAtOnceThroughEveryOther) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  ASSERT_EQ(mkdir(In("d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(In("d2").c_str(), 0755), 0);
  std::vector<uint8_t> expected = Bytes(3000, 1);
  WriteFileBytes(In("d1/a"), expected);
  ASSERT_EQ(link(In("d1/a").c_str(), In("d2/b").c_str()), 0) << strerror(errno);
  ASSERT_EQ(link(In("d1/a").c_str(), In("c").c_str()), 0) << strerror(errno);
  std::vector<std::string> names = {"d1/a", "d2/b", "c"};
  int held = ::open(In("d2/b").c_str(), O_RDONLY);
  ASSERT_GE(held, 0) << strerror(errno);

  auto compare = [&](const std::string& step) {
    SCOPED_TRACE(step);
    struct stat first {};
    for (size_t i = 0; i < names.size(); ++i) {
      struct stat info {};
      ASSERT_EQ(stat(In(names[i]).c_str(), &info), 0) << names[i] << ": " << strerror(errno);
      EXPECT_EQ(info.st_size, static_cast<off_t>(expected.size())) << names[i];
      EXPECT_EQ(info.st_nlink, names.size()) << names[i];
      if (i == 0) first = info;
      EXPECT_EQ(info.st_mtime, first.st_mtime) << names[i];
      EXPECT_EQ(info.st_ino, first.st_ino) << names[i];
      EXPECT_TRUE(ReadFileBytes(In(names[i])) == expected) << names[i];
    }
    std::vector<uint8_t> back(expected.size() + 10);
    ssize_t got = pread(held, back.data(), back.size(), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(expected.size())) << "the descriptor held open";
    back.resize(expected.size());
    EXPECT_TRUE(back == expected) << "the descriptor held open";
    // A read makes the next stat ask again (for the access time): each
    // name's attributes are cached once more, so the next step's first stat
    // of them comes from the kernel's cache.
    for (const std::string& name : names) {
      struct stat info {};
      EXPECT_EQ(stat(In(name).c_str(), &info), 0) << name;
    }
  };
  compare("linked");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<uint8_t> tail = Bytes(700, 2);
  const std::vector<uint8_t> same = Bytes(3700, 3);
  const std::vector<Step> steps = {
      {"appended through d1/a",
       [&] {
         int fd = ::open(In("d1/a").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
         ASSERT_EQ(::close(fd), 0);
         expected.insert(expected.end(), tail.begin(), tail.end());
       }},
      {"rewritten in place through c, same size",
       [&] {
         int fd = ::open(In("c").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
         ASSERT_EQ(::close(fd), 0);
         expected = same;
       }},
      {"truncated by name through d2/b",
       [&] {
         ASSERT_EQ(truncate(In("d2/b").c_str(), 1000), 0) << strerror(errno);
         expected.resize(1000);
       }},
      {"time set through c",
       [&] {
         struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, In("c").c_str(), times, 0), 0) << strerror(errno);
       }},
      {"folder of one name renamed, then written through another",
       [&] {
         ASSERT_EQ(rename(In("d1").c_str(), In("d3").c_str()), 0) << strerror(errno);
         names[0] = "d3/a";
         struct stat info {};
         ASSERT_EQ(stat(In("d3/a").c_str(), &info), 0);  // the kernel learns the new name
         int fd = ::open(In("d2/b").c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
         ASSERT_EQ(::close(fd), 0);
         expected = tail;
       }},
      {"linked once more",
       [&] {
         ASSERT_EQ(link(In("c").c_str(), In("d2/e").c_str()), 0) << strerror(errno);
         names.push_back("d2/e");
       }},
      {"one name unlinked",
       [&] {
         ASSERT_EQ(unlink(In("c").c_str()), 0) << strerror(errno);
         names.erase(names.begin() + 2);
       }},
      {"one name replaced by a rename",
       [&] {
         WriteFileBytes(In("other"), Bytes(5, 4));
         ASSERT_EQ(rename(In("other").c_str(), In("d2/e").c_str()), 0) << strerror(errno);
         names.pop_back();
       }},
  };
  for (const Step& step : steps) {
    step.change();
    if (HasFatalFailure()) break;
    compare(step.what);
    if (HasFatalFailure()) break;
  }
  ::close(held);
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  ExpectConsistent();
}

// rsync -aX copies attributes: it removes those the source lacks, the ID
// among them, which sets it to 0.
TEST_F(MountTest, RsyncWithAttributesCopiesATreeInAndOverItself) {
  if (system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsync is not installed";
  const std::string host = dir_.File("host");
  fs::create_directory(host);
  MakeTree(host, 60);
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      WriteFileBytes(host + "/file0.bin", Bytes(999, 9));
      ASSERT_EQ(setxattr(In("tree/file0.bin").c_str(), "user.stow.id", "12", 2, 0), 0);
    }
    ProgramResult copy = Shell("rsync -aX host/ mnt/tree/", dir_.path());
    EXPECT_EQ(copy.exitStatus, 0) << "pass " << pass << ": " << copy.standardError;
    ProgramResult diff = Shell("diff -r host mnt/tree", dir_.path());
    EXPECT_EQ(diff.exitStatus, 0) << diff.standardOutput;
  }
  char value[8] = {};
  EXPECT_EQ(getxattr(In("tree/file0.bin").c_str(), "user.stow.id", value, sizeof value), 1);
  EXPECT_STREQ(value, "0");
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  ExpectConsistent();
}

// Another program saves into the storage while a read-only mount shows it:
// sizes and pages the kernel cached are dropped, so a file that grew reads
// whole and new, one rewritten in place (same size) reads new through a
// descriptor held open, and a folder listed before lists its new entry.
TEST_F(MountTest, AReadOnlyMountShowsAnotherProgramsSaveWholeAndAtOnce) {
  PutObject(file_, "~D~grows", Bytes(1000, 1));
  PutObject(file_, "~D~same", Bytes(3000, 2));
  auto mount = MountIt(false);
  ASSERT_TRUE(mount->mounted());
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(In("D"))) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"grows", "same"}));
  EXPECT_EQ(ReadFileBytes(In("D/grows")), Bytes(1000, 1));
  int held = ::open(In("D/same").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  std::vector<uint8_t> back(3000);
  ASSERT_EQ(pread(held, back.data(), back.size(), 0), 3000);

  PutObject(file_, "~D~grows", Bytes(5000, 3));
  PutObject(file_, "~D~same", Bytes(3000, 4));
  PutObject(file_, "~D~new", Bytes(10, 5));
  // The mount looks every 50 ms; the kernel would keep old sizes for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFileBytes(In("D/grows")), Bytes(5000, 3));
  struct stat info;
  ASSERT_EQ(stat(In("D/grows").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 5000);
  ASSERT_EQ(pread(held, back.data(), back.size(), 0), 3000);
  EXPECT_TRUE(back == Bytes(3000, 4));
  ::close(held);
  names.clear();
  for (const auto& item : fs::directory_iterator(In("D"))) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"grows", "same", "new"}));
  // Modes as a read-write mount shows them; the kernel refuses writes.
  ASSERT_EQ(stat(In("D").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
  ASSERT_EQ(stat(In("D/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_EQ(mount->Unmount(), 0);
}

// Another process replaces an object with 70,000, 30,000 and 50,000 bytes in
// turn while the test reads it again and again through a read-only mount of
// a hard link to the storage in another folder, in reads of 16 KiB, the
// kernel's cached pages dropped before each: every read gives one whole
// version, never new bytes cut to an old size or
// pieces of two versions.
TEST_F(MountTest, AReadOnlyMountNeverServesAVersionThatNeverExisted) {
  const std::vector<std::vector<uint8_t>> versions = {Bytes(70000, 1), Bytes(30000, 2), Bytes(50000, 3)};
  PutObject(file_, "~D~obj", versions[0]);
  fs::create_directory(dir_.File("other"));
  const std::string linked = dir_.File("other/s.dat");
  ASSERT_EQ(link(file_.c_str(), linked.c_str()), 0);
  Mount mount(linked, point_, false, log_);
  ASSERT_TRUE(mount.mounted()) << mount.Log();
  const pid_t writer = fork();
  if (writer == 0) {
    for (int i = 0; i < 600; ++i) {
      PutObject(file_, "~D~obj", versions[static_cast<size_t>(i % 3)]);
      if (::testing::Test::HasFailure()) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(writer, 0);
  ChildGuard writing(writer);
  int reads = 0;
  int torn = 0;
  std::string example;
  std::vector<uint8_t> buffer(16384);
  int status = 0;
  bool written = false;
  for (; !written && reads < 20000; ++reads) {
    written = waitpid(writer, &status, WNOHANG) == writer;
    std::vector<uint8_t> got;
    int fd = ::open(In("D/obj").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Pages the kernel cached are dropped first, as memory pressure would.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    ::close(fd);
    if (std::find(versions.begin(), versions.end(), got) == versions.end()) {
      ++torn;
      if (example.empty()) {
        size_t same = 0;
        for (const auto& v : versions)
          if (v.size() >= got.size() && std::equal(got.begin(), got.end(), v.begin())) same = v.size();
        example = std::to_string(got.size()) + " bytes" + (same ? ", the start of the " + std::to_string(same) + "-byte version" : "");
      }
    }
  }
  if (!written) written = mount.WaitChild(writer, status);
  EXPECT_TRUE(written && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; the first: " << example;
  std::cout << "  " << reads << " reads during 600 saves\n";
  EXPECT_EQ(mount.Unmount(), 0) << mount.Log();
}

// A read-only mount keeps the storage open for a burst of requests, but
// never so long that a writer's save (which waits for readers) times out:
// while another process reads through the mount without a pause, saves
// succeed, and the mount then shows what they saved.
TEST_F(MountTest, AReadOnlyMountReadWithoutPauseLetsWritersSave) {
  for (int i = 0; i < 20; ++i) PutObject(file_, "~D~f" + std::to_string(i), Bytes(3000, static_cast<uint32_t>(i)));
  auto mount = MountIt(false);
  ASSERT_TRUE(mount->mounted());
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  pid_t reader = fork();
  if (reader == 0) {
    // Reads every file over and over (new descriptors, so the kernel asks
    // the mount whenever it dropped its pages) and asks for the free space
    // (which always reaches the mount), until killed; says when it began.
    ::close(started[0]);
    std::vector<char> buffer(4096);
    for (int pass = 0;; ++pass) {
      for (int i = 0; i < 20; ++i) {
        int fd = ::open(In("D/f" + std::to_string(i)).c_str(), O_RDONLY);
        if (fd >= 0) {
          while (read(fd, buffer.data(), buffer.size()) > 0) {
          }
          ::close(fd);
        }
        struct statvfs info;
        statvfs(point_.c_str(), &info);
      }
      if (pass == 0) (void)!write(started[1], "x", 1);
    }
  }
  ASSERT_GT(reader, 0);
  ChildGuard reading(reader);
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  ::close(started[0]);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 5; ++round) {
    PutObject(file_, "~D~f0", Bytes(3000 + static_cast<size_t>(round), 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  EXPECT_LT(took, std::chrono::seconds(3)) << "five saves waited for the mount's reads";
  EXPECT_TRUE(Eventually([&] { return ReadFileBytes(In("D/f0")) == Bytes(3004, 50); }, 1000));
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
}

// A file unlinked while open is kept under libfuse's hidden name until its
// last close; a mount killed before then leaves the name, which the next
// read-write mount removes (logged), and only the names it hid itself.
// Mounting on the dead mount's point names
// it and the command that clears it.
TEST_F(MountTest, LeftoversOfAKilledMountAreNamedAndRemoved) {
  // A user's objects carrying libfuse's form of name, stored by another
  // program and renamed to it through the mount: never removed.
  PutObject(file_, "~UI_HELP~.fuse_hidden0123456789abcdef", Bytes(30, 4));
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  WriteFileBytes(In("victim"), Bytes(2000, 1));
  WriteFileBytes(In("kept"), Bytes(20, 2));
  WriteFileBytes(In(".fuse_hidden-a-user-s"), Bytes(20, 3));  // not libfuse's name
  WriteFileBytes(In("renamed"), Bytes(40, 5));
  ASSERT_EQ(rename(In("renamed").c_str(), In(".fuse_hiddenfedcba9876543210").c_str()), 0);
  int fd = ::open(In("victim").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(In("victim").c_str()), 0);
  int root = ::open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  ASSERT_EQ(fsync(root), 0) << strerror(errno);  // the hidden name is saved
  ::close(root);
  mount->KillOnly();
  ProgramResult again = Stowtool({"mount", "-o", "rw", file_, point_}, dir_.path());
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_NE(again.standardError.find("fusermount3 -u " + point_), std::string::npos) << again.standardError;
  ::close(fd);
  mount->Detach();
  const auto rootEntries = test_support::StorageReader::FromFile(file_).Directory(0);
  ASSERT_TRUE(rootEntries.has_value());
  ASSERT_TRUE(std::any_of(rootEntries->begin(), rootEntries->end(),
                          [](const auto& e) { return e.name.rfind(".fuse_hidden", 0) == 0 && e.name.size() == 28; }));

  auto next = MountIt(true);
  ASSERT_TRUE(next->mounted());
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(point_)) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP", "kept",
                                           ".fuse_hidden-a-user-s", ".fuse_hiddenfedcba9876543210"}));
  EXPECT_EQ(ReadFileBytes(In("UI_HELP/.fuse_hidden0123456789abcdef")), Bytes(30, 4));
  EXPECT_EQ(ReadFileBytes(In(".fuse_hiddenfedcba9876543210")), Bytes(40, 5));
  EXPECT_FALSE(test_support::FileExists(file_ + ".mount-hidden")) << "the record outlived its leftovers";
  EXPECT_EQ(next->Unmount(), 0);
  EXPECT_NE(next->Log().find("removed ~.fuse_hidden"), std::string::npos) << next->Log();
  const auto after = test_support::StorageReader::FromFile(file_).Directory(0);
  ASSERT_TRUE(after.has_value());
  for (const auto& e : *after)
    EXPECT_TRUE(e.name.rfind(".fuse_hidden", 0) != 0 || e.name == ".fuse_hidden-a-user-s" ||
                e.name == ".fuse_hiddenfedcba9876543210")
        << e.name;
  EXPECT_TRUE(Find(file_, "UI_HELP/.fuse_hidden0123456789abcdef").has_value());
  ExpectConsistent();
}

}  // namespace
