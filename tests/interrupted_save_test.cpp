// Processes killed (SIGKILL) in the middle of a run, at every host call.
//
// A child process runs the workload through a host that kills the process
// just before its nth call; n goes over every call of the workload (the
// fault-free run counts them), and one more run is let finish. After each
// run the next open (which rolls back what the killed save left) must find
// a complete storage that the check finds consistent, byte for byte the old
// one or the new one (time stamps aside); every backup must be one of the
// old files and consistent, every old generation still present, and no
// other file left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/reliability.hpp"
#include "tests/support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Every kill point forks this process; a small quarantine of freed memory
// keeps the sanitizer build's forks (their page tables) cheap.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace {

using test_support::FileSet;
using test_support::TempDir;
using test_support::WorkloadReport;

// Forwards every call to the POSIX host and kills the process just before
// call number `killAt` (1-based), as a power cut or `kill -9` would.
class KillingHost final : public storage::HostFileSystem {
 public:
  explicit KillingHost(int killAt) : killAt_(killAt) {}

  int Open(const char* path, int flags, mode_t mode) override {
    return Call().Open(path, flags, mode);
  }
  int Close(int fd) override { return Call().Close(fd); }
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override {
    return Call().PRead(fd, buffer, count, offset);
  }
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
    return Call().PWrite(fd, buffer, count, offset);
  }
  off_t SeekEnd(int fd) override { return Call().SeekEnd(fd); }
  int Fsync(int fd) override { return Call().Fsync(fd); }
  int Truncate(int fd, off_t length) override { return Call().Truncate(fd, length); }
  int Allocate(int fd, off_t offset, off_t length) override {
    return Call().Allocate(fd, offset, length);
  }
  int Fstat(int fd, struct stat* info) override { return Call().Fstat(fd, info); }
  int Fchmod(int fd, mode_t mode) override { return Call().Fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override { return Call().Fchown(fd, owner, group); }
  int Stat(const char* path, struct stat* info) override { return Call().Stat(path, info); }
  int Rename(const char* from, const char* to) override { return Call().Rename(from, to); }
  int Unlink(const char* path) override { return Call().Unlink(path); }
  int Link(const char* existing, const char* created) override {
    return Call().Link(existing, created);
  }
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override {
    return Call().CopyRange(from, fromOffset, to, toOffset, count);
  }
  int Lock(int fd, short type, off_t start, off_t length) override {
    return Call().Lock(fd, type, start, length);
  }
  int TestLock(int fd, short type, off_t start, off_t length) override {
    return Call().TestLock(fd, type, start, length);
  }
  int RealPath(const char* path, std::string& resolved) override {
    return Call().RealPath(path, resolved);
  }

 private:
  storage::HostFileSystem& Call() {
    if (++calls_ == killAt_) raise(SIGKILL);
    return storage::PosixHost();
  }
  int killAt_;
  int calls_ = 0;
};

bool IsBackupName(const std::string& name, const std::string& stem) {
  return name.size() == stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
         name.compare(stem.size(), 3, ".BK") == 0 && name.back() >= '1' && name.back() <= '9';
}

struct Workload {
  std::string storageName;
  FileSet before;
  std::function<bool(const std::string& folder, bool inChild)> run;  // true: reported success
};

// Runs the workload in a child killed before call killAt (0: never). True
// when the child was killed; false when it finished (with success).
bool RunChild(const Workload& workload, const std::string& folder, int killAt) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    KillingHost host(killAt);
    storage::SetHost(&host);
    bool ok = workload.run(folder, true);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return false;
}

// How the next program meets the file after the kill.
enum class NextOpen {
  kWriterByName,   // a writer, through the name the save used
  kReaderByLink,   // a reader, through a hard link in another folder
};

std::string Judge(const Workload& workload, const std::string& folder,
                  const std::vector<uint8_t>& newTarget, NextOpen next) {
  const std::string stem = workload.storageName.substr(0, workload.storageName.rfind('.'));
  // The next open puts back what the killed save left, whichever name leads
  // it to the file, and deletes what the save left beside it.
  const std::string path = folder + "/" + workload.storageName;
  if (next == NextOpen::kWriterByName) {
    UI_STORAGE recovery(path.c_str(), STORAGE_WRITE);
  } else if (test_support::FileExists(path)) {
    TempDir other;
    const std::string link = other.File("other.dat");
    if (::link(path.c_str(), link.c_str()) != 0) return "no link could be made";
    UI_STORAGE recovery(link.c_str(), 0);
    if (other.List() != std::vector<std::string>{"other.dat"}) return "files beside the other name";
  }
  FileSet now = test_support::SnapshotFolder(folder);
  // Killed between the commit point and the deletion of the generation
  // that dropped out: only a name in this folder finds it, and deletes it.
  if (next == NextOpen::kReaderByLink && now.count(workload.storageName + "-oldest")) {
    { UI_STORAGE reader(path.c_str(), 0); }
    now = test_support::SnapshotFolder(folder);
  }
  auto target = now.find(workload.storageName);
  auto old = workload.before.find(workload.storageName);
  // A new storage's file exists empty until its first save; the next run
  // takes it as not made yet.
  if (target != now.end() && target->second.empty() && old == workload.before.end()) {
    now.erase(target);
    target = now.end();
  }
  if (target == now.end()) {
    // Killed before a new storage's first save: still no storage, as before.
    if (old != workload.before.end()) return "the storage file is gone";
  } else {
    bool isOld = old != workload.before.end() && old->second == target->second;
    bool isNew = test_support::WithoutTimes(target->second) == newTarget;
    if (!isOld && !isNew) return "the storage file is neither the old one nor the new one";
  }

  std::vector<std::vector<uint8_t>> oldFiles;
  for (const auto& [name, bytes] : workload.before)
    if (name == workload.storageName || IsBackupName(name, stem)) oldFiles.push_back(bytes);
  for (const auto& [name, bytes] : now) {
    if (name == workload.storageName || workload.before.count(name)) continue;
    if (!IsBackupName(name, stem)) return "unexpected file " + name;
  }
  for (const auto& [name, bytes] : workload.before)
    if (IsBackupName(name, stem) && !now.count(name)) return "generation " + name + " is gone";
  for (const auto& [name, bytes] : now) {
    if (name != workload.storageName && !IsBackupName(name, stem)) continue;
    if (name != workload.storageName &&
        std::find(oldFiles.begin(), oldFiles.end(), bytes) == oldFiles.end())
      return "backup " + name + " is none of the old files";
    storage::CheckReport check = storage::CheckStorage(folder + "/" + name);
    if (check.status != 0) {
      std::string text = name + " fails the check (status " + std::to_string(check.status) + ")";
      for (const auto& p : check.problems) text += "; " + p.kind + ": " + p.detail;
      return text;
    }
  }
  return {};
}

// Counts the workload's calls, then kills it before each of them, and lets
// it finish once. The number of kill points run.
int KillEverywhere(const Workload& workload, NextOpen next = NextOpen::kWriterByName) {
  TempDir reference;
  test_support::RestoreFolder(reference.path(), workload.before);
  test_support::FaultyHost probe;
  probe.recording = false;
  bool ok;
  {
    test_support::ScopedHost scoped(probe);
    ok = workload.run(reference.path(), false);
  }
  EXPECT_TRUE(ok);
  const int total = probe.Total();
  const std::vector<uint8_t> newTarget =
      test_support::WithoutTimes(test_support::ReadFileBytes(reference.File(workload.storageName)));

  int points = 0, problems = 0;
  for (int n = 1; n <= total + 1; ++n) {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), workload.before);
    bool killed = RunChild(workload, folder.path(), n);
    EXPECT_EQ(killed, n <= total) << "kill point " << n << " of " << total;
    ++points;
    std::string problem = Judge(workload, folder.path(), newTarget, next);
    if (!problem.empty()) {
      ADD_FAILURE() << workload.storageName << ", killed before call " << n << " of " << total
                    << ": " << problem;
      if (++problems >= 20) break;
    }
  }
  return points;
}

FileSet IconFolder() {
  TempDir folder;
  test_support::IconPicture picture;
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<uint8_t>((i / 7) % 16);
  test_support::WriteIcon(folder.File("face.ico"), picture);
  return test_support::SnapshotFolder(folder.path());
}

Workload Pixstow(const FileSet& before, const std::string& imageName) {
  Workload workload;
  workload.storageName = "icons.dat";
  workload.before = before;
  workload.run = [imageName](const std::string& folder, bool inChild) {
    if (inChild) std::freopen("/dev/null", "w", stdout);
    return test_support::RunPixstow({folder + "/face.ico", folder + "/icons.dat", imageName},
                                    !inChild)
        .success;
  };
  return workload;
}

TEST(InterruptedSave, PixstowKilledAtEveryHostCall) {
  FileSet icon = IconFolder();
  int points = KillEverywhere(Pixstow(icon, "FACE"));  // a new storage

  TempDir folder;
  test_support::RestoreFolder(folder.path(), icon);
  ASSERT_EQ(test_support::RunPixstow({folder.File("face.ico"), folder.File("icons.dat"), "FACE"}).status, 0);
  FileSet existing = test_support::SnapshotFolder(folder.path());
  points += KillEverywhere(Pixstow(existing, "FACE"));   // replacing an image
  points += KillEverywhere(Pixstow(existing, "OTHER"));  // adding one
  ASSERT_EQ(test_support::RunPixstow({folder.File("face.ico"), folder.File("icons.dat"), "OTHER"}).status, 0);
  FileSet two = test_support::SnapshotFolder(folder.path());
  points += KillEverywhere(Pixstow(two, "FACE"));   // replacing the first of two
  points += KillEverywhere(Pixstow(two, "THIRD"));  // adding a third
  points += KillEverywhere(Pixstow(two, "FACE"), NextOpen::kReaderByLink);
  EXPECT_GE(points, 200);
  std::printf("pixstow: %d kill points\n", points);
}

TEST(InterruptedSave, LibrarySequenceAndSaveKilledAtEveryHostCall) {
  TempDir folder;
  test_support::MakeLibraryFixture(folder.File("lib.dat"));
  Workload workload;
  workload.storageName = "lib.dat";
  workload.before = test_support::SnapshotFolder(folder.path());
  workload.run = [](const std::string& where, bool) {
    return test_support::RunLibrarySequence(where + "/lib.dat").success;
  };
  int points = KillEverywhere(workload);
  // The sequence and its save make about eighty host calls (an inode block
  // is read whole once, not each inode by itself).
  EXPECT_GE(points, 70);
  points += KillEverywhere(workload, NextOpen::kReaderByLink);
  std::printf("library sequence and SaveStorage: %d kill points\n", points);
}

}  // namespace
