// One writer at a time, readers beside it: the locks between storages of
// several processes (and of one process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/icon_decode.hpp"
#include "storage/host_file.hpp"
#include "storage/lock.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tool/store_image.hpp"

namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

// A child process that opens the storage with `flags`, says so through a
// pipe, then waits until told to go on (or `holdMilliseconds` pass), runs
// `then` and ends.
class Holder {
 public:
  Holder(const std::string& path, uint16_t flags, int holdMilliseconds = -1,
         std::function<void(UI_STORAGE&)> then = {}) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      {
        UI_STORAGE storage(path.c_str(), flags);
        char state = storage.error == 0 ? 'y' : 'n';
        if (::write(ready[1], &state, 1) != 1) ::_exit(3);
        if (holdMilliseconds >= 0) {
          ::usleep(static_cast<useconds_t>(holdMilliseconds) * 1000);
        } else {
          char c;
          if (::read(go[0], &c, 1) != 1) ::_exit(4);
        }
        if (then && storage.error == 0) then(storage);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char state = 0;
    opened_ = ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Finish(); }
  bool opened() const { return opened_; }
  // Lets the child go on and waits for its end; its exit status.
  int Finish() {
    if (pid_ <= 0) return status_;
    // The child may have ended already: no SIGPIPE for the closed pipe.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    char c = 'g';
    [[maybe_unused]] ssize_t sent = ::write(go_, &c, 1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  bool opened_ = false;
  int status_ = -1;
};

// Runs `between` right after the first Fstat it forwards, with itself out of
// the way: another program's save between a storage's first look at its file
// and its locks.
class SaveAfterFirstLook final : public storage::ForwardingHost {
 public:
  explicit SaveAfterFirstLook(std::function<void()> between) : between_(std::move(between)) {}
  int Fstat(int fd, struct stat* info) override {
    int result = ForwardingHost::Fstat(fd, info);
    if (between_) {
      auto between = std::move(between_);
      between_ = nullptr;
      between();
    }
    return result;
  }

 private:
  std::function<void()> between_;
};

// Stores `size` bytes of `value` as `path` and saves; false on any failure.
bool StoreAndSave(const std::string& file, const char* path, size_t size, uint8_t value) {
  UI_STORAGE storage(file.c_str(), STORAGE_WRITE);
  if (storage.error != 0) return false;
  const Bytes bytes(size, value);
  {
    UI_STORAGE_ITEM item(&storage, path, 0, ITEM_WRITE | ITEM_CREATE);
    if (item.error != 0 || item.WriteBytes(bytes.data(), static_cast<uint16_t>(size)) != static_cast<int16_t>(size))
      return false;
  }
  return storage.SaveStorage(0) == 0;
}

Bytes Load(UI_STORAGE& storage, const char* path, size_t size) {
  UI_STORAGE_ITEM item(&storage, path, 0, ITEM_READ);
  Bytes bytes(size + 1);
  int16_t got = item.error == 0 ? item.ReadBytes(bytes.data(), static_cast<uint16_t>(bytes.size())) : -1;
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UI_STORAGE made(path_.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(made.error, 0);
    ASSERT_EQ(made.MakeDirectory("UI_ICON"), 0);
    ASSERT_EQ(made.SaveStorage(0), 0);
  }
  void TearDown() override { UI_STORAGE::lockTimeoutMilliseconds = 5000; }

  TempDir dir_;
  std::string path_ = dir_.File("data.dat");
};

TEST_F(LockTest, ASecondWriterInTheSameProcessFailsAtOnceAndReadersStillOpen) {
  UI_STORAGE::lockTimeoutMilliseconds = 60000;  // it must not wait at all
  UI_STORAGE first(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(first.error, 0);
  UI_STORAGE second(path_.c_str(), STORAGE_WRITE);
  EXPECT_EQ(second.error, STORAGE_ERROR_LOCKED);
  EXPECT_EQ(second.fileHandle, -1);
  UI_STORAGE::lockTimeoutMilliseconds = 0;
  UI_STORAGE reader(path_.c_str(), 0);
  EXPECT_EQ(reader.error, 0);
  EXPECT_NE(StorageErrorText(STORAGE_ERROR_LOCKED).find("in use"), std::string::npos);
}

TEST_F(LockTest, AWriterOfAnotherProcessKeepsASecondOneWaitingUntilTheTimeout) {
  const Bytes before = ReadFileBytes(path_);
  Holder holder(path_, STORAGE_WRITE);
  ASSERT_TRUE(holder.opened());
  UI_STORAGE::lockTimeoutMilliseconds = 100;
  {
    // The timeout counts milliseconds: a generous bound, not a speed check.
    const auto start = std::chrono::steady_clock::now();
    UI_STORAGE second(path_.c_str(), STORAGE_WRITE);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(second.error, STORAGE_ERROR_LOCKED);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(3));
  }
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"data.dat"});
  EXPECT_EQ(holder.Finish(), 0);
  UI_STORAGE third(path_.c_str(), STORAGE_WRITE);
  EXPECT_EQ(third.error, 0);
}

// The same-process registry counts readers and writers apart: a reader
// opened and closed beside a writer leaves the writer registered, so a
// second writer still fails at once instead of waiting out the timeout.
TEST_F(LockTest, AReaderClosedBesideAWriterLeavesTheWriterRegistered) {
  UI_STORAGE::lockTimeoutMilliseconds = 10000;
  UI_STORAGE first(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(first.error, 0);
  { UI_STORAGE reader(path_.c_str(), 0); ASSERT_EQ(reader.error, 0); }
  const auto start = std::chrono::steady_clock::now();
  UI_STORAGE second(path_.c_str(), STORAGE_WRITE);
  EXPECT_EQ(second.error, STORAGE_ERROR_LOCKED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A failed try for SHARED lets go of PENDING's byte, so readers that keep
// arriving never stop a commit from taking PENDING.
TEST_F(LockTest, AFailedTryForSharedHoldsNoPending) {
  storage::FileLock exclusive, reader, committer;
  int fds[3];
  for (int& fd : fds) ASSERT_GE(fd = ::open(path_.c_str(), O_RDWR), 0);
  exclusive.Attach(fds[0]);
  reader.Attach(fds[1]);
  committer.Attach(fds[2]);
  ASSERT_EQ(exclusive.TryShared(), 0);
  ASSERT_EQ(exclusive.TryExclusive(), 0);
  EXPECT_EQ(reader.TryShared(), 1);  // refused: a commit writes
  ASSERT_EQ(exclusive.DropToShared(), 0);
  EXPECT_EQ(committer.TryPending(), 0);  // the refused reader kept nothing
  committer.ReleaseAll();
  ASSERT_EQ(reader.TryShared(), 0);
  EXPECT_EQ(committer.TryPending(), 0);  // beside a reader's SHARED
  EXPECT_EQ(reader.TryShared(), 1);       // and new readers wait for it
  for (int fd : fds) ::close(fd);
}

// A save waits for PENDING as it waits for EXCLUSIVE: a reader that holds
// PENDING's byte for a moment while it takes SHARED (here: 200 ms) delays
// the save, never fails it.
TEST_F(LockTest, ASaveWaitsForPendingHeldAMoment) {
  UI_STORAGE writer(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(writer.error, 0);
  ASSERT_EQ(writer.MakeDirectory("NEW"), 0);
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(storage::Host().Lock(fd, F_RDLCK, 0x40000000, 1), 0);  // PENDING's byte
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    storage::Host().Lock(fd, F_UNLCK, 0x40000000, 1);
  });
  UI_STORAGE::lockTimeoutMilliseconds = 2000;
  EXPECT_EQ(writer.SaveStorage(0), 0);
  release.join();
  ::close(fd);
}

// Behind a writer of another process, storing an image waits out the lock
// timeout once (not once more to create the file), then fails with 1009.
TEST_F(LockTest, StoringBehindAHeldWriterWaitsTheTimeoutOnce) {
  Holder holder(path_, STORAGE_WRITE);
  ASSERT_TRUE(holder.opened());
  const Bytes before = ReadFileBytes(path_);
  UI_STORAGE::lockTimeoutMilliseconds = 1500;
  ImageRecord image{1, 1, Bytes(8, 0x11)};
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StoreImage(path_, "FACE", image), 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nError (1009) opening output file: " + path_);
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(LockTest, AWaitingWriterOpensOnceTheOtherHasSavedAndSeesItsChange) {
  Holder holder(path_, STORAGE_WRITE, 300, [](UI_STORAGE& storage) {
    if (storage.MakeDirectory("FROM_CHILD") != 0 || storage.SaveStorage(0) != 0) ::_exit(5);
  });
  ASSERT_TRUE(holder.opened());
  UI_STORAGE second(path_.c_str(), STORAGE_WRITE);  // waits up to 5 s
  ASSERT_EQ(second.error, 0);
  EXPECT_NE(second.SearchFirstByName("FROM_CHILD"), nullptr);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(LockTest, AReaderKeepsASaveWaitingAndTheSaveCanBeRetried) {
  UI_STORAGE writer(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(writer.error, 0);
  ASSERT_EQ(writer.MakeDirectory("NEW"), 0);
  const Bytes before = ReadFileBytes(path_);
  {
    // A reader of another process opens beside the writer and reads the
    // saved storage; the writer's save waits for it, then fails.
    Holder reader(path_, 0);
    ASSERT_TRUE(reader.opened());
    UI_STORAGE::lockTimeoutMilliseconds = 100;
    EXPECT_EQ(writer.SaveStorage(0), -1);
    EXPECT_EQ(writer.saveError, STORAGE_ERROR_LOCKED);
    EXPECT_EQ(writer.error, 0);
    EXPECT_EQ(ReadFileBytes(path_), before);
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"data.dat"});
  }
  // A reader of this process: refused at once, however long the timeout.
  UI_STORAGE::lockTimeoutMilliseconds = 60000;
  {
    UI_STORAGE reader(path_.c_str(), 0);
    ASSERT_EQ(reader.error, 0);
    EXPECT_EQ(reader.SearchFirstByName("NEW"), nullptr);  // the last saved storage
    EXPECT_EQ(writer.SaveStorage(0), -1);
    EXPECT_EQ(writer.saveError, STORAGE_ERROR_LOCKED);
  }
  ASSERT_EQ(writer.SaveStorage(0), 0);
  UI_STORAGE reader(path_.c_str(), 0);
  ASSERT_EQ(reader.error, 0);
  EXPECT_NE(reader.SearchFirstByName("NEW"), nullptr);
}

}  // namespace

namespace {

// A writer that saved (and grew the file) between another storage's first
// look at the file and that storage's locks: the storage must work on the
// file as it is once locked. Keeping the length of the first look, a writer
// appends over the other's new blocks and a reader reads them as zeros.
TEST_F(LockTest, ASaveBetweenTheFirstLookAndTheLocksIsSeenWhole) {
  for (uint16_t flags : {uint16_t{STORAGE_WRITE}, uint16_t{0}}) {
    SCOPED_TRACE(flags == 0 ? "reader" : "writer");
    const std::string other = flags == 0 ? "~UI_ICON~OTHER_R" : "~UI_ICON~OTHER_W";
    bool saved = false;
    SaveAfterFirstLook host([&] { saved = StoreAndSave(path_, other.c_str(), 3000, 0x5A); });
    {
      test_support::ScopedHost scoped(host);
      UI_STORAGE storage(path_.c_str(), flags);
      ASSERT_TRUE(saved);
      ASSERT_EQ(storage.error, 0);
      EXPECT_EQ(Load(storage, other.c_str(), 3000), Bytes(3000, 0x5A));
      if (flags != 0) {
        UI_STORAGE_ITEM mine(&storage, "~UI_ICON~MINE", 0, ITEM_WRITE | ITEM_CREATE);
        const Bytes bytes(3000, 0xA5);
        ASSERT_EQ(mine.WriteBytes(bytes.data(), 3000), 3000);
        mine.Close();
        ASSERT_EQ(storage.SaveStorage(0), 0);
      }
    }
    UI_STORAGE after(path_.c_str(), 0);
    ASSERT_EQ(after.error, 0);
    EXPECT_EQ(Load(after, other.c_str(), 3000), Bytes(3000, 0x5A));
    if (flags != 0) {
      EXPECT_EQ(Load(after, "~UI_ICON~MINE", 3000), Bytes(3000, 0xA5));
    }
    storage::CheckReport report = storage::CheckStorage(path_);
    EXPECT_EQ(report.status, 0) << (report.problems.empty() ? report.error : report.problems[0].detail);
  }
}

}  // namespace
