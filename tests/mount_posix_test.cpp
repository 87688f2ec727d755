// `stowtool mount` as POSIX programs expect a file system to behave where the
// storage format leaves room to: a folder's time moves when an entry leaves
// it, a name too long for the format is "too long" on every call, the change
// time never falls behind the modification time, and other users may read a
// mount made with allow_other. Real mounts, real system calls.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/mount_fixture.hpp"
#include "tests/support/storage_builder.hpp"

namespace {

using namespace test_support::mount;
using test_support::StorageImage;

class MountPosixTest : public MountFixture {
 protected:
  int MakeFile(const std::string& name) {
    int fd = ::open(In(name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) return -1;
    return ::close(fd);
  }
  time_t ModifiedTime(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat(In(name).c_str(), &info), 0) << name << ": " << strerror(errno);
    return info.st_mtime;
  }
  void SetOldTime(const std::string& name) {
    const struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, In(name).c_str(), old, 0), 0) << strerror(errno);
    ASSERT_EQ(ModifiedTime(name), kOld);
  }
  static constexpr time_t kOld = 1000000000;
};

// Taking an entry out of a folder changes the folder, wherever the entry
// stood: removing the one at the end only shortens the folder's bytes.
TEST_F(MountPosixTest, AFolderLosingAnEntryIsModifiedWhereverTheEntryStood) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  ASSERT_EQ(mkdir(In("E").c_str(), 0755), 0);
  struct Removal {
    const char* what;
    std::function<int(const std::string& folder, const std::string& name)> call;
    bool isFolder;
  };
  const Removal removals[] = {
      {"unlink", [&](const std::string& d, const std::string& n) { return unlink(In(d + "/" + n).c_str()); }, false},
      {"rmdir", [&](const std::string& d, const std::string& n) { return rmdir(In(d + "/" + n).c_str()); }, true},
      {"rename to another folder",
       [&](const std::string& d, const std::string& n) {
         return rename(In(d + "/" + n).c_str(), In("E/" + d + n).c_str());
       },
       false},
  };
  struct Place {
    const char* what;
    std::vector<std::string> entries;  // in the folder, in this order
    std::string removed;
  };
  const Place places[] = {
      {"its only entry", {"a"}, "a"},
      {"the last of two", {"x", "a"}, "a"},
      {"the first of two", {"a", "x"}, "a"},
  };
  int folder = 0;
  for (const Removal& removal : removals) {
    for (const Place& place : places) {
      const std::string d = "D" + std::to_string(folder++);
      ASSERT_EQ(mkdir(In(d).c_str(), 0755), 0);
      for (const std::string& entry : place.entries) {
        if (removal.isFolder) {
          ASSERT_EQ(mkdir(In(d + "/" + entry).c_str(), 0755), 0);
        } else {
          ASSERT_EQ(MakeFile(d + "/" + entry), 0);
        }
      }
      SetOldTime(d);
      ASSERT_EQ(removal.call(d, place.removed), 0) << removal.what << ": " << strerror(errno);
      EXPECT_GT(ModifiedTime(d), kOld) << removal.what << " of " << place.what;
    }
  }
  mount.reset();
  ExpectConsistent();
}

TEST_F(MountPosixTest, ANameTooLongForTheFormatIsTooLongOnEveryCall) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  ASSERT_EQ(mkdir(In("D").c_str(), 0755), 0);
  ASSERT_EQ(MakeFile("D/f"), 0);
  for (size_t length : {size_t{64}, size_t{200}, size_t{255}}) {
    const std::string name(length, 'n');
    const std::string path = In("D/" + name);
    struct stat info {};
    const struct {
      const char* what;
      std::function<int()> call;
    } calls[] = {
        {"stat", [&] { return ::stat(path.c_str(), &info); }},
        {"lstat", [&] { return ::lstat(path.c_str(), &info); }},
        {"open", [&] {
           int fd = ::open(path.c_str(), O_RDONLY);
           if (fd >= 0) ::close(fd);
           return fd < 0 ? -1 : 0;
         }},
        {"unlink", [&] { return ::unlink(path.c_str()); }},
        {"rmdir", [&] { return ::rmdir(path.c_str()); }},
        {"truncate", [&] { return ::truncate(path.c_str(), 0); }},
        {"link from it", [&] { return ::link(path.c_str(), In("D/g").c_str()); }},
        {"rename from it", [&] { return ::rename(path.c_str(), In("D/g").c_str()); }},
        {"a folder below it", [&] { return ::stat((path + "/x").c_str(), &info); }},
        {"create", [&] {
           int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
           if (fd >= 0) ::close(fd);
           return fd < 0 ? -1 : 0;
         }},
    };
    for (const auto& c : calls) {
      errno = 0;
      EXPECT_EQ(c.call(), -1) << c.what << " of " << length << " bytes";
      EXPECT_EQ(errno, ENAMETOOLONG) << c.what << " of " << length << " bytes: " << strerror(errno);
    }
  }
  struct stat info {};
  EXPECT_EQ(::stat(In("D/f").c_str(), &info), 0);
  EXPECT_NE(::stat(In("D/g").c_str(), &info), 0);
}

// Objects made long ago (every time 1,000,000,000): a change stamps the
// modified time, and the change time must not stay behind at the creation.
TEST_F(MountPosixTest, TheChangeTimeIsNeverOlderThanTheModificationTime) {
  const std::vector<uint8_t> image(1028, 1);
  StorageImage::PixstowStorage(kOld, {{"W", image}, {"T", image}, {"L", image}, {"U", image}, {"R", image}})
      .WriteTo(file_);
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  auto expectCtimeNotBehind = [&](const std::string& name, const char* after) {
    struct stat info {};
    ASSERT_EQ(::stat(In(name).c_str(), &info), 0) << name;
    EXPECT_GE(info.st_ctime, info.st_mtime) << "after " << after;
    EXPECT_GE(info.st_ctime, kOld) << "after " << after;
  };
  expectCtimeNotBehind("UI_ICON/W", "nothing");
  {
    int fd = ::open(In("UI_ICON/W").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
    ASSERT_EQ(::close(fd), 0);
  }
  ASSERT_GT(ModifiedTime("UI_ICON/W"), kOld);
  expectCtimeNotBehind("UI_ICON/W", "write");
  ASSERT_EQ(::truncate(In("UI_ICON/T").c_str(), 10), 0);
  ASSERT_GT(ModifiedTime("UI_ICON/T"), kOld);
  expectCtimeNotBehind("UI_ICON/T", "truncate");
  ASSERT_EQ(::link(In("UI_ICON/L").c_str(), In("L2").c_str()), 0);
  expectCtimeNotBehind("UI_ICON/L", "link");
  expectCtimeNotBehind("L2", "link");
  ASSERT_EQ(::link(In("UI_ICON/U").c_str(), In("U2").c_str()), 0);
  ASSERT_EQ(::unlink(In("UI_ICON/U").c_str()), 0);
  expectCtimeNotBehind("U2", "unlink");
  expectCtimeNotBehind("UI_ICON", "unlink");
  ASSERT_EQ(::rename(In("UI_ICON/R").c_str(), In("UI_HELP/R").c_str()), 0);
  expectCtimeNotBehind("UI_HELP/R", "rename");
  expectCtimeNotBehind("UI_HELP", "rename");
}

// What a user other than the one who mounted gets: EACCES without
// allow_other, the modes' read access with it. Needs root to become another
// user.
TEST_F(MountPosixTest, OtherUsersReadOnlyThroughAnAllowOtherMount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // As user and group 65534 (nobody): read the file; write it; 0 or errno.
  auto asNobody = [](const std::string& path, bool write) {
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(200);
      int fd = ::open(path.c_str(), write ? O_WRONLY : O_RDONLY);
      if (fd < 0) _exit(errno);
      char byte = 0;
      if (!write && ::read(fd, &byte, 1) != 1) _exit(201);
      _exit(byte == 'h' || write ? 0 : 202);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  PutObject(file_, "~UI_HELP~note", AsBytes("hello"));
  {
    auto mount = MountIt(false);
    ASSERT_TRUE(mount->mounted());
    EXPECT_EQ(asNobody(In("UI_HELP/note"), false), EACCES);
  }
  for (bool writable : {false, true}) {
    auto mount = MountIt(writable, "allow_other");
    ASSERT_TRUE(mount->mounted());
    EXPECT_EQ(asNobody(In("UI_HELP/note"), false), 0) << (writable ? "rw" : "ro");
    EXPECT_EQ(asNobody(In("UI_HELP/note"), true), writable ? EACCES : EROFS) << (writable ? "rw" : "ro");
  }
  ExpectConsistent();
}

}  // namespace
