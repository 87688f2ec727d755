// One writer at a time, readers beside it: the locks between storages of
// several processes (and of one process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/temp_dir.hpp"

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
    UI_STORAGE second(path_.c_str(), STORAGE_WRITE);
    EXPECT_EQ(second.error, STORAGE_ERROR_LOCKED);
  }
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"data.dat"});
  EXPECT_EQ(holder.Finish(), 0);
  UI_STORAGE third(path_.c_str(), STORAGE_WRITE);
  EXPECT_EQ(third.error, 0);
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
