// The mount tests' shared parts: `stowtool mount -f` in a child process, a
// fixture with a new storage file and a mount point, and readers of what a
// storage file holds. For test programs built with STOWTOOL_BINARY (the
// built stowtool); without it the fixture skips.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support::mount {

namespace fs = std::filesystem;

#ifdef STOWTOOL_BINARY
inline const char* const kStowtool = STOWTOOL_BINARY;
#else
inline const char* const kStowtool = nullptr;
#endif

// Runs a shell script; `argument` is its $0.
inline ProgramResult Shell(const std::string& script, const std::string& directory, const std::string& argument = "sh") {
  return RunProgram("/bin/sh", {"-c", script, argument}, directory);
}

inline std::vector<uint8_t> AsBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline ProgramResult Stowtool(const std::vector<std::string>& arguments, const std::string& directory) {
  return RunProgram(kStowtool, arguments, directory);
}

inline bool IsMountPoint(const std::string& path) {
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

// The "major:minor" of the file system mounted at `path` (its FUSE
// connection's number is the minor), read from mountinfo without touching
// the mount itself; empty when nothing is mounted there.
inline std::string MountDevice(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  std::string device;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (fields >> id >> parent >> numbers >> root >> point && point == path) device = numbers;
  }
  return device;
}

// Waits at most `bound` for process `pid` (a child) to end: true with its
// wait status in `status`, false while it still runs.
inline bool WaitForExit(pid_t pid, std::chrono::milliseconds bound, int& status) {
  const auto end = std::chrono::steady_clock::now() + bound;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      if (got < 0) status = -1;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      struct pollfd ready = {pidfd, POLLIN, 0};
      poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left.count(), 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

// Bounds of every wait the fixture makes, so that a mount that hangs fails
// its test instead of hanging the suite: for the mount to stand, for it to
// end once unmounted, terminated or killed, for a test's child that works on
// the mount, and for the whole life of a mount (a test whose own call into a
// deadlocked mount never returns). When one passes the test fails, the FUSE
// connection is aborted (every request waiting in it fails at once, so no
// process is left in uninterruptible sleep), the mount process is killed
// and the mount point lazily unmounted.
inline constexpr std::chrono::seconds kStartBound{30};
inline constexpr std::chrono::seconds kEndBound{60};
inline constexpr std::chrono::seconds kChildBound{120};
inline constexpr std::chrono::seconds kLifeBound{300};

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
    const auto end = std::chrono::steady_clock::now() + kStartBound;
    while ((device_ = MountDevice(point)).empty()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << point << " was not mounted within " << kStartBound.count() << " s";
        KillOnly();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StartWatching();
  }
  ~Mount() {
    if (pid_ > 0) {
      if (Unmount() != 0) Kill();
    }
    StopWatching();
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool mounted() const { return pid_ > 0 && IsMountPoint(point_); }
  // fusermount3 -u, then the mount's exit status (-1 when it did not end
  // within kEndBound: the test fails, and the mount is taken down).
  int Unmount() {
    if (pid_ <= 0) return exitStatus_;
    AskToUnmount();
    return AwaitEnd("fusermount3 -u");
  }
  // fusermount3 -u alone: the kernel lets go; the mount process may go on
  // (its last save) until AwaitEnd.
  void AskToUnmount() {
    ProgramResult result = Shell("fusermount3 -u \"$0\" || umount \"$0\"", "/", point_);
    (void)result;
  }
  // The mount process's exit status, once it ends by itself (-1 when it
  // does not within kEndBound: the test fails, and the mount is taken down).
  int AwaitEnd(const char* asked) {
    if (pid_ <= 0) return exitStatus_;
    int status = 0;
    if (!WaitForExit(pid_, kEndBound, status)) {
      ADD_FAILURE() << "the mount at " << point_ << " did not end within " << kEndBound.count() << " s of " << asked
                    << "; its log:\n"
                    << Log();
      Abort();
      WaitForExit(pid_, kEndBound, status);
      Reaped(-1);
      return -1;
    }
    Reaped(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return exitStatus_;
  }
  // SIGKILL, then the dead mount is taken down.
  void Kill() {
    KillOnly();
    Detach();
  }
  // SIGTERM (the mount saves and ends), then its exit status (-1 as for
  // Unmount).
  int Terminate() {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    return AwaitEnd("SIGTERM");
  }
  // SIGKILL alone: the mount point stays, and every call into it fails.
  void KillOnly() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    if (!WaitForExit(pid_, kEndBound, status)) {
      // Stuck in the kernel, in a request of its own mount: aborting the
      // connection frees it.
      ADD_FAILURE() << "the mount at " << point_ << " did not die of SIGKILL within " << kEndBound.count() << " s";
      Abort();
      WaitForExit(pid_, kEndBound, status);
    }
    Reaped(-1);
  }
  void Detach() {
    if (::umount2(point_.c_str(), MNT_DETACH) != 0)
      Shell("fusermount3 -u -z \"$0\" 2>/dev/null || umount -l \"$0\"", "/", point_);
  }
  // Waits at most kChildBound for a child process that works on the mount:
  // true with its wait status; false when the bound passed (the test fails,
  // and the connection is aborted, so the child's calls fail and it is
  // killed).
  bool WaitChild(pid_t child, int& status) {
    if (WaitForExit(child, kChildBound, status)) return true;
    ADD_FAILURE() << "a child working on " << point_ << " did not end within " << kChildBound.count() << " s";
    Abort();
    kill(child, SIGKILL);
    WaitForExit(child, kEndBound, status);
    return false;
  }
  std::string Log() const {
    std::vector<uint8_t> bytes = test_support::FileExists(log_) ? ReadFileBytes(log_) : std::vector<uint8_t>{};
    return std::string(bytes.begin(), bytes.end());
  }
  pid_t pid() const { return pid_; }

 private:
  void Reaped(int exitStatus) {
    pid_ = -1;
    exitStatus_ = exitStatus;
  }
  // Every request waiting in the mount's connection fails at once (through
  // the fuse control file system, mounted here when missing); the mount
  // process is killed and the mount point detached.
  void Abort() {
    std::ofstream(AbortFile()) << "1";
    if (pid_ > 0) kill(pid_, SIGKILL);
    ::umount2(point_.c_str(), MNT_DETACH);
  }
  // The connection's abort file in the fuse control file system (mounted
  // here when missing).
  std::string AbortFile() const {
    const std::string connections = "/sys/fs/fuse/connections";
    const std::string file = connections + "/" + device_.substr(device_.find(':') + 1) + "/abort";
    if (!test_support::FileExists(file)) ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    return file;
  }
  // The bound on the mount's whole life is kept by a child process, not a
  // thread: a test process with a second thread cannot fork children that
  // go on without exec (a lock the other thread held at the fork, inside
  // malloc say, stays taken in the child for ever). The watchdog only sleeps
  // and makes system calls; it dies with the test process. When the bound
  // passes it aborts the connection, kills the mount, detaches the mount
  // point and exits 1, which StopWatching reports.
  void StartWatching() {
    const std::string abortFile = AbortFile();
    const char* abortPath = abortFile.c_str();
    const char* point = point_.c_str();
    const pid_t parent = getpid();
    const pid_t mount = pid_;
    watchdog_ = fork();
    if (watchdog_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
      struct timespec left = {static_cast<time_t>(kLifeBound.count()), 0};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
      const int fd = ::open(abortPath, O_WRONLY);
      if (fd >= 0) {
        (void)!write(fd, "1", 1);
        ::close(fd);
      }
      kill(mount, SIGKILL);
      ::umount2(point, MNT_DETACH);
      _exit(1);
    }
    if (watchdog_ < 0) ADD_FAILURE() << "the mount's watchdog could not be started: " << strerror(errno);
  }
  void StopWatching() {
    if (watchdog_ <= 0) return;
    int status = 0;
    if (waitpid(watchdog_, &status, WNOHANG) == watchdog_) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        ADD_FAILURE() << "the mount at " << point_ << " still stood after " << kLifeBound.count()
                      << " s: a call into it hung";
    } else {
      kill(watchdog_, SIGKILL);
      waitpid(watchdog_, &status, 0);
    }
    watchdog_ = -1;
  }

  std::string point_;
  std::string log_;
  std::string device_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  pid_t watchdog_ = -1;
};

// A forked child of the test that is killed and reaped if the scope ends
// while it still runs (a failed ASSERT returns early): left running it
// would go on working on the storage and hold the test's output open, so
// that whatever reads that output waits for it.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

inline std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The mount tests: a temporary folder with a new storage file in it and a
// mount point beside it.
class MountFixture : public ::testing::Test {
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
    storage::CheckReport report = storage::CheckStorage(file_);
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
inline std::optional<Stored> Find(const test_support::StorageReader& reader, const std::string& path) {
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
inline std::optional<Stored> Find(const std::string& file, const std::string& path) {
  return Find(test_support::StorageReader::FromFile(file), path);
}

// Whether `holds` comes true within `milliseconds` (asked every 50 ms, and
// at least once).
inline bool Eventually(const std::function<bool()>& holds, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Replaces (or makes) the object at a library path with `bytes` and saves, as
// another program would.
inline void PutObject(const std::string& file, const std::string& path, const std::vector<uint8_t>& bytes) {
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
inline void MakeTree(const std::string& root, int count) {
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

}  // namespace test_support::mount
