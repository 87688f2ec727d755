// When a read-write mount's changes reach the storage file, and what failures
// do to them, on a real FUSE mount: every kind of change is saved by itself
// (at once with -o sync, within the commit interval without); a killed mount
// keeps what was fsynced and closed before its last save; a failing operation
// or save keeps every other change; SIGTERM saves. Where /dev/fuse is missing,
// or stowtool was built without FUSE, the tests say so and skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/mount_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support::mount;
using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// The host disk of a storage file, made small so that a test can fill it:
// a 2 MiB tmpfs of its own at `path`, unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {
    fs::create_directory(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=2m") != 0) error_ = strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty once mounted; else why it could not be.
  const std::string& error() const { return error_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a filler file until the disk is full; false when it cannot be made.
  bool Fill() const {
    int filler = ::open(File("filler").c_str(), O_CREAT | O_WRONLY, 0644);
    if (filler < 0) return false;
    std::vector<uint8_t> zeros(65536, 0);
    while (write(filler, zeros.data(), zeros.size()) > 0) {
    }
    ::close(filler);
    return true;
  }
  // Removes the filler again: 0, or -1 with errno.
  int MakeRoom() const { return ::unlink(File("filler").c_str()); }

 private:
  std::string path_;
  std::string error_;
};

class MountSavingTest : public MountFixture {
 protected:
  // The test's storage file made anew on `disk` and mounted read-write.
  std::unique_ptr<Mount> MountNewStorageOn(const SmallDisk& disk) {
    file_ = disk.File("s.dat");
    Renew();
    return MountIt(true);
  }
};

// SIGKILL at random moments while a program copies files in, every 50th
// fsynced in the first rounds and none in the last (a save every second
// besides): the storage is whole, holds every file fsynced before the kill,
// and every file closed before the last save that happened (one closed
// before a file that the storage holds).
TEST_F(MountSavingTest, AKilledMountKeepsEveryFsyncedFileAndEveryFileClosedBeforeTheLastSave) {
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
    // The root is read once: thousands of files are looked up in it.
    const test_support::StorageReader reader = test_support::StorageReader::FromFile(file_);
    const auto root = reader.Directory(0);
    ASSERT_TRUE(root.has_value());
    std::map<std::string, uint32_t> inodes;
    for (const auto& entry : *root) inodes.emplace(entry.name, entry.inodeNumber);
    auto content = [&](int i) -> std::optional<std::vector<uint8_t>> {
      auto found = inodes.find("f" + std::to_string(i));
      if (found == inodes.end()) return std::nullopt;
      const auto fields = reader.Inode(found->second);
      if (!fields) return std::nullopt;
      return reader.Content(*fields);
    };
    int present = -1;
    for (int i = 0; i < 100000 && inodes.count("f" + std::to_string(i)) != 0; ++i) present = i;
    EXPECT_GE(present, fsyncs ? synced : 0) << "nothing saved within the commit interval";
    // The last file present may have been saved half written; all before it
    // were closed before that save.
    for (int i = 0; i <= std::max(synced, present - 1); ++i) {
      std::optional<std::vector<uint8_t>> stored = content(i);
      ASSERT_TRUE(stored.has_value()) << i << " of " << present << ", fsynced up to " << synced;
      ASSERT_TRUE(*stored == expected(i)) << i << " of " << present << ", fsynced up to " << synced;
    }
    std::cout << "  killed: " << present + 1 << " files stored, fsynced up to " << synced << "\n";
  }
  EXPECT_GE(bestSynced, 49) << "no round reached an fsync";
  // The storage can be mounted for change again.
  auto again = MountIt(true);
  EXPECT_TRUE(again->mounted());
}

// The commit timer runs from the first change not yet saved: changes that
// keep coming, closer together than the interval, are saved within it all
// the same, not only once they pause.
TEST_F(MountSavingTest, ChangesComingWithoutPauseAreSavedWithinTheCommitInterval) {
  auto mount = MountIt(true, "commit=1");
  ASSERT_TRUE(mount->mounted());
  const auto start = std::chrono::steady_clock::now();
  bool saved = false;
  int written = 0;
  // A change every 100 ms, for at most 15 s; the first must be in the file
  // about a second after it was made.
  for (; written < 150 && !saved; ++written) {
    WriteFileBytes(In("f" + std::to_string(written)), Bytes(100, static_cast<uint32_t>(written)));
    saved = Find(file_, "f0").has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(saved) << written << " changes over " << took.count() << " ms, none saved";
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
}

// A program's written data and its files held open stay when another
// program's create and mkdir fail on a full storage: the failure undoes only
// itself, and the writer's close and the unmount succeed with its data saved.
TEST_F(MountSavingTest, AFailingOperationKeepsAnotherProgramsWrites) {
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
TEST_F(MountSavingTest, AFullInodeTableGivesEnospcAndKeepsOpenFiles) {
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
TEST_F(MountSavingTest, AFailedSaveKeepsTheChangesAndTheNextSaveMakesThem) {
  SmallDisk disk(dir_.File("small"));
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  auto mount = MountNewStorageOn(disk);
  ASSERT_TRUE(mount->mounted());
  const std::vector<uint8_t> bytes = Bytes(300000, 6);
  int fd = ::open(In("w").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

  // 1. Another program reads the storage and holds its lock for 6 seconds.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    UI_STORAGE storage(file_.c_str(), 0);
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
  ASSERT_TRUE(disk.Fill());
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == bytes);
  ASSERT_EQ(disk.MakeRoom(), 0);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno) << mount->Log();
  EXPECT_EQ(::close(fd), 0);
  // Durable: a kill now loses nothing.
  mount->Kill();
  std::optional<Stored> stored = Find(file_, "w");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->content == bytes);
  storage::CheckReport report = storage::CheckStorage(file_);
  EXPECT_EQ(report.status, 0);
}

// Every kind of change reaches the storage file by itself: at once with
// -o sync, within the commit interval without.
TEST_F(MountSavingTest, EveryKindOfChangeReachesTheFileAtOnceWithSyncOrWithinTheCommitInterval) {
  for (const std::string mode : {"sync", "commit=1"}) {
    SCOPED_TRACE(mode);
    Renew();
    auto mount = MountIt(true, mode);
    ASSERT_TRUE(mount->mounted());
    const int wait = mode == "sync" ? 0 : 6000;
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

// Another program reading the storage, holding its reader's share (so that
// a save waits for it) until `release` is closed or written to.
pid_t HoldReader(const std::string& file, int& release) {
  int go[2];
  int ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return -1;
  pid_t reader = fork();
  if (reader == 0) {
    ::close(go[1]);
    UI_STORAGE storage(file.c_str(), 0);
    char byte = storage.error == 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    (void)!read(go[0], &byte, 1);
    _exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  char byte = 0;
  const bool held = read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  release = go[1];
  return held ? reader : -1;
}

// An ending mount whose last save cannot run never drops the changes: it
// keeps trying, says so once, and saves once the reason passes (a reader
// that held the lock past its timeout, a full host disk); a second SIGTERM, or a storage file
// that is gone, has the storage written whole beside the file under a new
// name that the log gives (exit status 1), the file left as it was.
TEST_F(MountSavingTest, AnEndingMountThatCannotSaveKeepsTryingOrWritesItsChangesBesideTheFile) {
  const std::vector<uint8_t> note = Bytes(3000, 7);
  const std::string waiting = "cannot be saved yet";
  auto copyOf = [](const std::string& log) {
    const std::string said = "written whole to ";
    const size_t at = log.find(said);
    return at == std::string::npos ? std::string() : log.substr(at + said.size(), log.find('\n', at) - at - said.size());
  };
  auto holds = [&](const std::string& file) {
    std::optional<Stored> stored = Find(file, "note.txt");
    return stored.has_value() && stored->content == note;
  };
  {
    SCOPED_TRACE("a reader, fusermount3 -u");
    Renew();
    fs::remove(log_);  // each case reads its own mount's log
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    WriteFileBytes(In("note.txt"), note);
    int release = -1;
    const pid_t reader = HoldReader(file_, release);
    ASSERT_GT(reader, 0);
    mount->AskToUnmount();
    EXPECT_TRUE(Eventually([&] { return mount->Log().find(waiting) != std::string::npos; }, 30000)) << mount->Log();
    EXPECT_FALSE(IsMountPoint(point_)) << "the kernel was not let go first";
    ::close(release);
    int status = 0;
    EXPECT_TRUE(mount->WaitChild(reader, status));
    EXPECT_EQ(mount->AwaitEnd("the reader's end"), 0) << mount->Log();
    EXPECT_TRUE(holds(file_));
    ExpectConsistent();
  }
  {
    SCOPED_TRACE("a reader, then a second SIGTERM");
    Renew();
    fs::remove(log_);  // each case reads its own mount's log
    const std::vector<uint8_t> before = ReadFileBytes(file_);
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    WriteFileBytes(In("note.txt"), note);
    int release = -1;
    const pid_t reader = HoldReader(file_, release);
    ASSERT_GT(reader, 0);
    kill(mount->pid(), SIGTERM);
    EXPECT_TRUE(Eventually([&] { return mount->Log().find(waiting) != std::string::npos; }, 30000)) << mount->Log();
    kill(mount->pid(), SIGTERM);
    EXPECT_EQ(mount->AwaitEnd("a second SIGTERM"), 1) << mount->Log();
    ::close(release);
    int status = 0;
    EXPECT_TRUE(mount->WaitChild(reader, status));
    const std::string copy = copyOf(mount->Log());
    ASSERT_FALSE(copy.empty()) << mount->Log();
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(file_).parent_path());
    EXPECT_TRUE(holds(copy)) << copy;
    EXPECT_EQ(storage::CheckStorage(copy).status, 0);
    EXPECT_EQ(ReadFileBytes(file_), before);
  }
  {
    SCOPED_TRACE("the file gone");
    Renew();
    fs::remove(log_);  // each case reads its own mount's log
    auto mount = MountIt(true);
    ASSERT_TRUE(mount->mounted());
    const pid_t pid = mount->pid();
    // A file of that name is there already: the copy takes another.
    WriteFileBytes(file_ + ".unsaved-" + std::to_string(pid), AsBytes("someone's"));
    ASSERT_EQ(::unlink(file_.c_str()), 0);
    WriteFileBytes(In("note.txt"), note);
    EXPECT_EQ(mount->Unmount(), 1) << mount->Log();
    const std::string copy = copyOf(mount->Log());
    EXPECT_EQ(copy, file_ + ".unsaved-" + std::to_string(pid) + "-2") << mount->Log();
    EXPECT_TRUE(holds(copy));
    EXPECT_EQ(ReadFileBytes(file_ + ".unsaved-" + std::to_string(pid)), AsBytes("someone's"));
  }
}

// The host disk full when the mount ends: it keeps trying, and saves
// everything once there is room again.
TEST_F(MountSavingTest, AnEndingMountOnAFullDiskSavesOnceThereIsRoom) {
  SmallDisk disk(dir_.File("small"));
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  auto mount = MountNewStorageOn(disk);
  ASSERT_TRUE(mount->mounted());
  const std::vector<uint8_t> bytes = Bytes(300000, 8);
  WriteFileBytes(In("w"), bytes);
  ASSERT_TRUE(disk.Fill());
  mount->AskToUnmount();
  EXPECT_TRUE(Eventually([&] { return mount->Log().find("cannot be saved yet") != std::string::npos; }, 30000))
      << mount->Log();
  ASSERT_EQ(disk.MakeRoom(), 0);
  EXPECT_EQ(mount->AwaitEnd("room made"), 0) << mount->Log();
  std::optional<Stored> stored = Find(file_, "w");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->content == bytes);
  EXPECT_EQ(storage::CheckStorage(file_).status, 0);
}

// SIGTERM: the mount saves, unmounts and ends with status 0.
TEST_F(MountSavingTest, SigtermSavesAndEndsWithStatusZero) {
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
