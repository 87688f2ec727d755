// `stowtool mount`: a real FUSE mount served by the built stowtool, used by
// real programs (cp, diff) and by plain POSIX calls, compared with a host
// folder that gets the same changes, then checked through stowtool itself.
// Where /dev/fuse is missing, or stowtool was built without FUSE, the tests
// say so and skip.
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
#include "stowtool/check.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteFileBytes;

#ifdef STOWTOOL_BINARY
const char* const kStowtool = STOWTOOL_BINARY;
#else
const char* const kStowtool = nullptr;
#endif

// Runs a shell script; `argument` is its $0.
ProgramResult Shell(const std::string& script, const std::string& directory, const std::string& argument = "sh") {
  return RunProgram("/bin/sh", {"-c", script, argument}, directory);
}

std::vector<uint8_t> AsBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

ProgramResult Stowtool(const std::vector<std::string>& arguments, const std::string& directory) {
  return RunProgram(kStowtool, arguments, directory);
}

bool IsMountPoint(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == path) return true;
  }
  return false;
}

// `stowtool mount -f` in a child process; its output goes to a log file.
// When the test process dies (a failed check that aborts), the mount is sent
// SIGTERM and unmounts itself; it keeps none of the test's descriptors, so
// whatever reads the test's output sees it end.
class Mount {
 public:
  // `options`: more of -o's words, after ro or rw.
  Mount(const std::string& file, const std::string& point, bool writable, const std::string& log,
        const std::string& options = "")
      : point_(point), log_(log) {
    const std::string mode = std::string(writable ? "rw" : "ro") + (options.empty() ? "" : "," + options);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int none = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || none < 0 || dup2(none, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
      closefrom(3);
      execl(kStowtool, kStowtool, "mount", "-o", mode.c_str(), "-f", file.c_str(), point.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !IsMountPoint(point); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Mount() {
    if (pid_ > 0) {
      if (Unmount() != 0) Kill();
    }
  }
  bool mounted() const { return pid_ > 0 && IsMountPoint(point_); }
  // fusermount3 -u, then the mount's exit status.
  int Unmount() {
    if (pid_ <= 0) return exitStatus_;
    ProgramResult result = Shell("fusermount3 -u \"$0\" || umount \"$0\"", "/", point_);
    (void)result;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }
  // SIGKILL, then the dead mount is taken down.
  void Kill() {
    KillOnly();
    Detach();
  }
  // SIGTERM (the mount saves and ends), then its exit status.
  int Terminate() {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }
  // SIGKILL alone: the mount point stays, and every call into it fails.
  void KillOnly() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void Detach() { Shell("fusermount3 -u -z \"$0\" 2>/dev/null || umount -l \"$0\"", "/", point_); }
  std::string Log() const {
    std::vector<uint8_t> bytes = test_support::FileExists(log_) ? ReadFileBytes(log_) : std::vector<uint8_t>{};
    return std::string(bytes.begin(), bytes.end());
  }
  pid_t pid() const { return pid_; }

 private:
  std::string point_;
  std::string log_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The mount tests: a temporary folder with a new storage file in it and a
// mount point beside it.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kStowtool == nullptr) GTEST_SKIP() << "stowtool is not part of this build";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing here: mount tests skipped";
    ProgramResult help = Stowtool({"mount", "-f", "nothing.dat", "nowhere"}, dir_.path());
    if (help.standardError.find("built without FUSE") != std::string::npos)
      GTEST_SKIP() << "stowtool was built without FUSE";
    file_ = dir_.File("s.dat");
    point_ = dir_.File("mnt");
    log_ = dir_.File("mount.log");
    fs::create_directory(point_);
    ASSERT_EQ(Stowtool({"new", file_}, dir_.path()).exitStatus, 0);
  }

  std::unique_ptr<Mount> MountIt(bool writable, const std::string& options = "") {
    auto mount = std::make_unique<Mount>(file_, point_, writable, log_, options);
    EXPECT_TRUE(mount->mounted()) << mount->Log();
    return mount;
  }

  std::string In(const std::string& path) const { return point_ + "/" + path; }

  // A new, empty storage in place of the test's file.
  void Renew() {
    fs::remove(file_);
    ASSERT_EQ(Stowtool({"new", file_}, dir_.path()).exitStatus, 0);
  }

  void ExpectConsistent() {
    stowtool::CheckReport report = stowtool::CheckStorage(file_);
    EXPECT_EQ(report.status, 0) << (report.problems.empty() ? report.error : report.problems[0].detail);
  }

  TempDir dir_;
  std::string file_;
  std::string point_;
  std::string log_;
};

// What a storage file holds at `path` ("a/b"), decoded from its bytes by the
// format: the entry, its inode and (for an object) its content. None when a
// name on the way is missing or the file does not read as a storage.
struct Stored {
  test_support::EntryFields entry;
  test_support::InodeFields inode;
  std::vector<uint8_t> content;
};
std::optional<Stored> Find(const test_support::StorageReader& reader, const std::string& path) {
  Stored found;
  uint32_t inode = 0;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    const auto entries = reader.Directory(inode);
    if (!entries) return std::nullopt;
    auto at = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == part; });
    if (at == entries->end()) return std::nullopt;
    found.entry = *at;
    inode = at->inodeNumber;
  }
  const auto fields = reader.Inode(inode);
  if (!fields) return std::nullopt;
  found.inode = *fields;
  if ((fields->links & 0x8000) == 0) {
    auto content = reader.Content(*fields);
    if (!content) return std::nullopt;
    found.content = std::move(*content);
  }
  return found;
}
std::optional<Stored> Find(const std::string& file, const std::string& path) {
  return Find(test_support::StorageReader::FromFile(file), path);
}

// Whether `holds` comes true within `milliseconds` (asked every 50 ms, and
// at least once).
bool Eventually(const std::function<bool()>& holds, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Replaces (or makes) the object at a library path with `bytes` and saves, as
// another program would.
void PutObject(const std::string& file, const std::string& path, const std::vector<uint8_t>& bytes) {
  UI_STORAGE storage(file.c_str(), STORAGE_WRITE);
  ASSERT_EQ(storage.error, 0);
  const std::string folder = path.substr(0, path.rfind('~'));
  if (!folder.empty() && storage.ChangeCurrentDirectory(folder.c_str()) != 0) {
    storage.error = 0;
    ASSERT_EQ(storage.MakeDirectory(folder.c_str()), 0);
  }
  storage.ChangeCurrentDirectory("~");
  storage.error = 0;
  {
    UI_STORAGE_ITEM item(&storage, path.c_str(), 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    for (size_t done = 0; done < bytes.size();) {
      auto count = static_cast<uint16_t>(std::min<size_t>(16384, bytes.size() - done));
      ASSERT_EQ(item.WriteBytes(bytes.data() + done, count), count);
      done += count;
    }
    ASSERT_EQ(item.Close(), 0);
  }
  ASSERT_EQ(storage.SaveStorage(0), 0);
}

// A host tree of `count` files spread over nested folders, with sizes around
// the block map's boundaries.
void MakeTree(const std::string& root, int count) {
  const size_t sizes[] = {0, 1, 255, 256, 257, 1028, 5376, 5377, 38144, 38145, 70000};
  std::vector<std::string> folders = {root};
  for (int i = 0; i < count; ++i) {
    if (i % 9 == 0) {
      std::string folder = folders[static_cast<size_t>(i) % folders.size()] + "/dir" + std::to_string(i);
      fs::create_directory(folder);
      folders.push_back(folder);
    }
    std::string name = folders[static_cast<size_t>(i * 7) % folders.size()] + "/file" + std::to_string(i) + ".bin";
    WriteFileBytes(name, Bytes(sizes[static_cast<size_t>(i) % std::size(sizes)] + static_cast<size_t>(i % 3), static_cast<uint32_t>(i)));
  }
  fs::create_directory(root + "/empty");
}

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
  ProgramResult find = Stowtool({"find", "--id", "4711", file_ + "~tree"}, dir_.path());
  EXPECT_EQ(find.standardOutput, "renamed.bin\n");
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

// SIGKILL at random moments while a program copies files in, every 50th
// fsynced in the first rounds and none in the last (a save every second
// besides): the storage is whole, holds every file fsynced before the kill,
// and every file closed before the last save that happened (one closed
// before a file that the storage holds).
TEST_F(MountTest, AKilledMountKeepsEveryFsyncedFileAndEveryFileClosedBeforeTheLastSave) {
  std::mt19937 random(20261213);
  int bestSynced = -1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool fsyncs = round < 2;
    Renew();
    auto mount = MountIt(true, "commit=1");
    ASSERT_TRUE(mount->mounted());
    auto expected = [](int i) { return Bytes(static_cast<size_t>(100 + (i * 937) % 3000), static_cast<uint32_t>(i)); };
    // The writer reports each file it fsynced; a big file is being written
    // (and never closed) all along.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t writer = fork();
    if (writer == 0) {
      ::close(report[0]);
      int big = ::open(In("big").c_str(), O_CREAT | O_WRONLY, 0644);
      const std::vector<uint8_t> chunk = Bytes(4096, 99);
      for (int i = 0;; ++i) {
        int fd = ::open(In(std::string("f").append(std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) _exit(0);
        const std::vector<uint8_t> bytes = expected(i);
        bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        const bool synced = fsyncs && i % 50 == 49;
        if (synced) ok = ok && fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok) _exit(0);
        if (synced && write(report[1], &i, sizeof i) != sizeof i) _exit(0);
        if (big >= 0 && i % 10 == 0) (void)!write(big, chunk.data(), chunk.size());
      }
    }
    ::close(report[1]);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(fsyncs ? 300 : 1500, 3000)(random)));
    // The writer dies before the dead mount is detached: later calls of its
    // would reach the folder under it.
    mount->KillOnly();
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    mount->Detach();
    int synced = -1;
    for (int value = 0; read(report[0], &value, sizeof value) == sizeof value;) synced = value;
    ::close(report[0]);
    bestSynced = std::max(bestSynced, synced);

    ExpectConsistent();
    const test_support::StorageReader reader = test_support::StorageReader::FromFile(file_);
    int present = -1;
    for (int i = 0; i < 100000 && Find(reader, "f" + std::to_string(i)).has_value(); ++i) present = i;
    EXPECT_GE(present, fsyncs ? synced : 0) << "nothing saved within the commit interval";
    // The last file present may have been saved half written; all before it
    // were closed before that save.
    for (int i = 0; i <= std::max(synced, present - 1); ++i) {
      std::optional<Stored> stored = Find(reader, "f" + std::to_string(i));
      ASSERT_TRUE(stored.has_value()) << i << " of " << present << ", fsynced up to " << synced;
      ASSERT_TRUE(stored->content == expected(i)) << i << " of " << present << ", fsynced up to " << synced;
    }
    std::cout << "  killed: " << present + 1 << " files stored, fsynced up to " << synced << "\n";
  }
  EXPECT_GE(bestSynced, 49) << "no round reached an fsync";
  // The storage can be mounted for change again.
  auto again = MountIt(true);
  EXPECT_TRUE(again->mounted());
}

// A program's written data and its files held open stay when another
// program's create and mkdir fail on a full storage: the failure undoes only
// itself, and the writer's close and the unmount succeed with its data saved.
TEST_F(MountTest, AFailingOperationKeepsAnotherProgramsWrites) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  const std::vector<uint8_t> first = Bytes(5000, 1);
  const std::vector<uint8_t> second = Bytes(5000, 2);
  const std::vector<uint8_t> fresh = Bytes(700, 3);
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  if (child == 0) {
    // Reports one byte per step; exits 0 only when everything held.
    char step = 0;
    int held = ::open(In("held").c_str(), O_CREAT | O_RDWR, 0644);
    int made = ::open(In("fresh").c_str(), O_CREAT | O_RDWR, 0644);
    if (held < 0 || made < 0 || pwrite(held, first.data(), first.size(), 0) != 5000 ||
        pwrite(made, fresh.data(), fresh.size(), 0) != 700)
      _exit(1);
    if (write(toParent[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) _exit(2);
    // The storage is full now: overwriting takes no new block.
    if (pwrite(held, second.data(), second.size(), 0) != 5000) _exit(3);
    if (write(toParent[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) _exit(4);
    std::vector<uint8_t> back(5000);
    if (pread(held, back.data(), back.size(), 0) != 5000 || back != second) _exit(5);
    struct stat info;
    if (fstat(made, &info) != 0 || info.st_size != 700) _exit(6);
    back.resize(700);
    if (pread(made, back.data(), back.size(), 0) != 700 || back != fresh) _exit(7);
    if (::close(held) != 0 || ::close(made) != 0) _exit(8);
    _exit(0);
  }
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  // Fill the storage.
  std::vector<uint8_t> block = Bytes(1 << 20, 4);
  int full = 0;
  for (int i = 0; i < 5 && full == 0; ++i) {
    int out = ::open(In("fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    for (size_t done = 0; done < 4 * block.size() && full == 0;) {
      ssize_t written = write(out, block.data(), block.size());
      if (written < 0) full = errno;
      done += written > 0 ? static_cast<size_t>(written) : 0;
    }
    ::close(out);
  }
  ASSERT_EQ(full, ENOSPC);
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  // Creates until the root needs a block it cannot get, then a folder.
  int failed = 0;
  for (int i = 0; i < 200 && failed == 0; ++i) {
    int fd = ::open(In("c" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) failed = errno;
    else ::close(fd);
  }
  EXPECT_EQ(failed, ENOSPC);
  EXPECT_EQ(mkdir(In("folder").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed at step " << WEXITSTATUS(status);
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  ExpectConsistent();
  std::optional<Stored> held = Find(file_, "held");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->content == second);
  std::optional<Stored> made = Find(file_, "fresh");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->content == fresh);
}

// Every inode in use: a create or mkdir answers ENOSPC, as df -i shows, and
// what is open and written stays.
TEST_F(MountTest, AFullInodeTableGivesEnospcAndKeepsOpenFiles) {
  {
    UI_STORAGE storage(file_.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    int made = 0;
    for (int folder = 0;; ++folder) {
      const std::string path = "~D" + std::to_string(folder);
      if (storage.MakeDirectory(path.c_str()) != 0) break;
      int i = 0;
      for (; i < 1000; ++i, ++made) {
        UI_STORAGE_ITEM item(&storage, (path + "~" + std::to_string(i)).c_str(), 0, ITEM_WRITE | ITEM_CREATE);
        if (item.error != 0) {
          ASSERT_EQ(item.error, STORAGE_ERROR_FULL);
          break;
        }
      }
      if (i < 1000) break;
    }
    ASSERT_GT(made, 17000);
    storage.error = 0;
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  struct statvfs space;
  ASSERT_EQ(statvfs(point_.c_str(), &space), 0);
  EXPECT_EQ(space.f_ffree, 0u);
  int fd = ::open(In("D0/0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::vector<uint8_t> bytes = Bytes(3000, 5);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), 3000);
  EXPECT_EQ(::open(In("D0/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(mkdir(In("new").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::vector<uint8_t> back(3000);
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), 3000);
  EXPECT_TRUE(back == bytes);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  std::optional<Stored> stored = Find(file_, "D0/0");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->content == bytes);
}

// A save that cannot be made (readers keep the lock past the timeout; the
// host disk is full) fails the fsync that asked for it with the reason and
// keeps every change: the next fsync saves them.
TEST_F(MountTest, AFailedSaveKeepsTheChangesAndTheNextSaveMakesThem) {
  // The host disk: a small tmpfs of its own.
  const std::string small = dir_.File("small");
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmounter {
    std::string path;
    ~Unmounter() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmounter{small};
  const std::string file = small + "/s.dat";
  ASSERT_EQ(Stowtool({"new", file}, dir_.path()).exitStatus, 0);
  Mount mount(file, point_, true, log_);
  ASSERT_TRUE(mount.mounted()) << mount.Log();
  const std::vector<uint8_t> bytes = Bytes(300000, 6);
  int fd = ::open(In("w").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

  // 1. Another program reads the storage and holds its lock for 6 seconds.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    UI_STORAGE storage(file.c_str(), 0);
    char byte = storage.error == 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EBUSY);
  waitpid(reader, nullptr, 0);
  std::vector<uint8_t> back(bytes.size());
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == bytes);

  // 2. The host disk is full.
  {
    int filler = ::open((small + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(filler, 0);
    std::vector<uint8_t> zeros(65536, 0);
    while (write(filler, zeros.data(), zeros.size()) > 0) {
    }
    ::close(filler);
  }
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == bytes);
  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno) << mount.Log();
  EXPECT_EQ(::close(fd), 0);
  // Durable: a kill now loses nothing.
  mount.Kill();
  std::optional<Stored> stored = Find(file, "w");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->content == bytes);
  stowtool::CheckReport report = stowtool::CheckStorage(file);
  EXPECT_EQ(report.status, 0);
}

// Every kind of change reaches the storage file by itself: at once with
// -o sync, within the commit interval without.
TEST_F(MountTest, EveryKindOfChangeReachesTheFileAtOnceWithSyncOrWithinTheCommitInterval) {
  for (const std::string mode : {"sync", "commit=1"}) {
    SCOPED_TRACE(mode);
    Renew();
    auto mount = MountIt(true, mode);
    ASSERT_TRUE(mount->mounted());
    const int wait = mode == "sync" ? 0 : 3000;
    auto at = [this](const std::string& path) { return Find(file_, path); };
    struct Case {
      std::string what;
      std::function<int()> change;
      std::function<bool()> stored;
    };
    const Case cases[] = {
        {"a file written and closed", [&] { WriteFileBytes(In("a"), Bytes(3000, 1)); return 0; },
         [&] { auto a = at("a"); return a && a->content == Bytes(3000, 1); }},
        {"mkdir", [&] { return mkdir(In("d").c_str(), 0755) | mkdir(In("e").c_str(), 0755); },
         [&] { return at("d").has_value() && at("e").has_value(); }},
        {"truncate by name", [&] { return truncate(In("a").c_str(), 10); },
         [&] { auto a = at("a"); return a && a->inode.size == 10; }},
        {"rename across folders", [&] { return rename(In("a").c_str(), In("d/a2").c_str()); },
         [&] { return !at("a") && at("d/a2").has_value(); }},
        {"link", [&] { return link(In("d/a2").c_str(), In("l").c_str()); },
         [&] { auto l = at("l"); return l && l->inode.links == 2; }},
        {"ID set", [&] { return setxattr(In("l").c_str(), "user.stow.id", "7", 1, 0); },
         [&] { auto l = at("l"); return l && l->entry.objectId == 7; }},
        {"ID removed", [&] { return removexattr(In("l").c_str(), "user.stow.id"); },
         [&] { auto l = at("l"); return l && l->entry.objectId == 0; }},
        {"time set",
         [&] {
           const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
           return utimensat(AT_FDCWD, In("l").c_str(), times, 0);
         },
         [&] { auto l = at("l"); return l && l->inode.modifiedTime == 1000000000; }},
        {"unlink", [&] { return unlink(In("l").c_str()); },
         [&] { auto a = at("d/a2"); return !at("l") && a && a->inode.links == 1; }},
        {"rmdir", [&] { return rmdir(In("e").c_str()); }, [&] { return !at("e"); }},
        {"ftruncate of an open file, closed",
         [&] {
           int fd = ::open(In("d/a2").c_str(), O_RDWR);
           int result = fd < 0 ? -1 : ftruncate(fd, 3);
           if (fd >= 0) ::close(fd);
           return result;
         },
         [&] { auto a = at("d/a2"); return a && a->inode.size == 3; }},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(c.change(), 0) << c.what << ": " << strerror(errno);
      EXPECT_TRUE(Eventually(c.stored, wait)) << c.what;
    }
    EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  }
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the mount looks every 50 ms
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

// A file unlinked while open is kept under libfuse's hidden name until its
// last close; a mount killed before then leaves the name, which the next
// read-write mount removes (logged). Mounting on the dead mount's point names
// it and the command that clears it.
TEST_F(MountTest, LeftoversOfAKilledMountAreNamedAndRemoved) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  WriteFileBytes(In("victim"), Bytes(2000, 1));
  WriteFileBytes(In("kept"), Bytes(20, 2));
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
                          [](const auto& e) { return e.name.rfind(".fuse_hidden", 0) == 0; }));

  auto next = MountIt(true);
  ASSERT_TRUE(next->mounted());
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(point_)) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP", "kept"}));
  EXPECT_EQ(next->Unmount(), 0);
  EXPECT_NE(next->Log().find("removed ~.fuse_hidden"), std::string::npos) << next->Log();
  const auto after = test_support::StorageReader::FromFile(file_).Directory(0);
  ASSERT_TRUE(after.has_value());
  for (const auto& e : *after) EXPECT_NE(e.name.rfind(".fuse_hidden", 0), 0u) << e.name;
  ExpectConsistent();
}

// SIGTERM: the mount saves, unmounts and ends with status 0.
TEST_F(MountTest, SigtermSavesAndEndsWithStatusZero) {
  auto mount = MountIt(true);
  ASSERT_TRUE(mount->mounted());
  WriteFileBytes(In("a"), Bytes(4000, 1));
  EXPECT_EQ(mount->Terminate(), 0) << mount->Log();
  EXPECT_FALSE(IsMountPoint(point_));
  std::optional<Stored> stored = Find(file_, "a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->content == Bytes(4000, 1));
}

}  // namespace
