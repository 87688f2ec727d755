// Many processes writing into one storage at once, and readers beside them:
// every change lands, nobody reads a storage half saved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/temp_dir.hpp"

// Passed to posix_spawn so each spawned run inherits this process's environment.
extern char** environ;

namespace {

using test_support::TempDir;

// Starts pixstow without waiting for it; its process id.
pid_t StartPixstow(const std::vector<std::string>& arguments, const std::string& folder) {
  // argv[0] doubles as the path posix_spawn runs, which does no PATH search, so PIXSTOW_BINARY
  // must name the program's file.
  std::vector<std::string> all = {PIXSTOW_BINARY};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must outlive the posix_spawn call below.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs in `folder`, so relative arguments such as "face.ico" and "icons.dat" resolve
  // there.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child's stdout goes to /dev/null to keep test output readable; stderr stays shared with
  // the test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives the child's exit status, or -1 when waitpid fails or the child ended by a signal, so a
// crash never passes as a status of 0.
int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens with flags 0, the read-only mode, and returns an empty list when the storage cannot be
// opened or has no ~UI_ICON directory.
std::vector<std::string> Images(const std::string& path) {
  std::vector<std::string> names;
  UI_STORAGE storage(path.c_str(), 0);
  if (storage.error != 0 || storage.ChangeCurrentDirectory("~UI_ICON") != 0) return names;
  // Lists every name in the directory by pattern "*" until SearchNextByName returns nullptr,
  // leaving out "." and "..".
  for (const char* name = storage.SearchFirstByName("*"); name != nullptr; name = storage.SearchNextByName())
    if (std::string(name) != "." && std::string(name) != "..") names.emplace_back(name);
  return names;
}

class ConcurrentWriters : public ::testing::Test {
 protected:
  // Pixel values cycle through 0 to 15, so pixel 17 holds 1.
  void SetUp() override {
    test_support::IconPicture picture;
    for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<uint8_t>(i % 16);
    test_support::WriteIcon(dir_.File("face.ico"), picture);
  }
  TempDir dir_;
};

// Twenty runs started at once, into a storage none of them finds: each
// waits its turn, and every image is there afterwards.
TEST_F(ConcurrentWriters, TwentyPixstowRunsAtOnceAllLand) {
  // In the first round the 20 runs race to create the storage; in the second, one earlier run has
  // already stored FIRST, so 21 images are expected.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing storage" : "new storage");
    ::unlink(dir_.File("icons.dat").c_str());
    if (existing) {
      pid_t first = StartPixstow({"face.ico", "icons.dat", "FIRST"}, dir_.path());
      ASSERT_EQ(WaitFor(first), 0);
    }
    std::vector<pid_t> runs;
    for (int i = 0; i < 20; ++i)
      runs.push_back(StartPixstow({"face.ico", "icons.dat", "IMAGE" + std::to_string(i)}, dir_.path()));
    for (pid_t run : runs) EXPECT_EQ(WaitFor(run), 0);
    std::vector<std::string> images = Images(dir_.File("icons.dat"));
    EXPECT_EQ(images.size(), existing ? 21u : 20u);
    for (int i = 0; i < 20; ++i)
      EXPECT_NE(std::find(images.begin(), images.end(), "IMAGE" + std::to_string(i)), images.end()) << i;
    EXPECT_EQ(storage::CheckStorage(dir_.File("icons.dat")).status, 0);
    // No lock, journal or backup file may be left beside the storage.
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "icons.dat"}));
  }
}

// Making a new storage (as `stowtool new` does: STORAGE_CREATE) while a
// pixstow run stores an image: whichever comes first, the image stays.
TEST_F(ConcurrentWriters, CreatingRacingAStoreNeverLosesTheImage) {
  const std::string path = dir_.File("x.dat");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ::unlink(path.c_str());
    pid_t store = StartPixstow({"face.ico", "x.dat", "FACE"}, dir_.path());
    // Buffered output is flushed before fork so the child cannot print it a second time.
    std::fflush(nullptr);
    pid_t create = ::fork();
    if (create == 0) {
      UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      // Exit codes: 3 means the run had already created the file, 4 any other open error, 5 a
      // directory the run already made, 6 a failed save; only 0, 3 and 5 count as a correct
      // outcome.
      if (storage.error != 0) ::_exit(storage.error == EEXIST ? 3 : 4);
      for (const char* d : {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"})
        if (storage.MakeDirectory(d) != 0) ::_exit(5);  // the run came first
      ::_exit(storage.SaveStorage(0) == 0 ? 0 : 6);
    }
    EXPECT_EQ(WaitFor(store), 0);
    int created = WaitFor(create);
    EXPECT_TRUE(created == 0 || created == 3 || created == 5) << created;
    std::vector<std::string> images = Images(path);
    EXPECT_NE(std::find(images.begin(), images.end(), "FACE"), images.end());
    EXPECT_EQ(storage::CheckStorage(path).status, 0);
  }
}

// A reader that opens the storage over and over while runs save into it
// always finds a consistent storage.
TEST_F(ConcurrentWriters, AReaderNeverSeesAHalfSavedStorage) {
  const std::string path = dir_.File("icons.dat");
  ASSERT_EQ(WaitFor(StartPixstow({"face.ico", "icons.dat", "START"}, dir_.path())), 0);
  // Closing the write end later makes the read end readable at end of file, which tells the reader
  // to stop.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::fflush(nullptr);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stop[1]);
    int reads = 0, torn = 0;
    for (;;) {
      storage::CheckReport report = storage::CheckStorage(path);
      ++reads;
      if (report.status != 0) ++torn;
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(stop[0], &ready);
      timeval none{0, 0};
      // A zero timeout makes select a poll, so the reader keeps checking without blocking.
      if (::select(stop[0] + 1, &ready, nullptr, nullptr, &none) > 0) break;
    }
    std::printf("reader: %d reads\n", reads);
    ::_exit(torn == 0 && reads > 1 ? 0 : 1);
  }
  ::close(stop[0]);
  // The runs go one after another while the reader checks the storage alongside them.
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(WaitFor(StartPixstow({"face.ico", "icons.dat", "RUN" + std::to_string(i)}, dir_.path())), 0);
  ::close(stop[1]);
  // The reader exits 0 only when it made more than one read and none found a damaged storage.
  EXPECT_EQ(WaitFor(reader), 0);
  // 16 is START plus the 15 runs.
  EXPECT_EQ(Images(path).size(), 16u);
}

}  // namespace
