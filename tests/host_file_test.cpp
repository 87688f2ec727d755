// Host file access and host path names, under both path rule presets.
#include "storage/host_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/faulty_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using storage::kDosPathRules;
using storage::kPosixPathRules;
using storage::PathRules;
using test_support::ScopedHost;
using test_support::TempDir;

struct SplitCase {
  const char* path;
  const char* hostDirectory;
  const char* hostFileName;
  const char* objectPath;
  const char* objectName;
};

// Runs SplitPath on each row under the given preset and compares all four parts. SCOPED_TRACE tags
// every failure with the input path, so a bad row in a long table can be found at once.
void ExpectSplits(const std::vector<SplitCase>& cases, const PathRules& rules) {
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    storage::SplitPathResult parts = storage::SplitPath(c.path, rules);
    EXPECT_EQ(parts.hostDirectory, c.hostDirectory);
    EXPECT_EQ(parts.hostFileName, c.hostFileName);
    EXPECT_EQ(parts.objectPath, c.objectPath);
    EXPECT_EQ(parts.objectName, c.objectName);
  }
}

// Under the DOS rules the host parts are upper-cased, while the object path and object name keep
// their case. A drive alone stays "C:" and a drive root keeps its backslash as "C:\\". A lone
// leading backslash with no drive leaves the directory empty. Text from a '~' after the file name
// is split at its last '~': "data.dat~a~b~Leaf" gives object path "~a~b" and object name "Leaf".
TEST(SplitPathTest, DosRulesSplitDrivesBackslashesAndObjectPaths) {
  ExpectSplits(
      {
          {"data.dat", "", "DATA.DAT", "", ""},
          {"c:\\app\\data.dat", "C:\\APP", "DATA.DAT", "", ""},
          {"c:\\data.dat", "C:\\", "DATA.DAT", "", ""},
          {"c:data.dat", "C:", "DATA.DAT", "", ""},
          {"\\data.dat", "", "DATA.DAT", "", ""},
          {"c:\\app\\data.dat~UI_ICON~Folder", "C:\\APP", "DATA.DAT", "~UI_ICON", "Folder"},
          {"data.dat~x", "", "DATA.DAT", "", "x"},
          // Deeper object paths keep every component but the last.
          {"c:\\app\\data.dat~a~b~Leaf", "C:\\APP", "DATA.DAT", "~a~b", "Leaf"},
      },
      kDosPathRules);
}

// Under the POSIX rules case is kept and only '/' separates. A root directory stays "/", and
// backslashes, colons and a '~' inside a directory are ordinary characters.
TEST(SplitPathTest, PosixRulesKeepCaseAndTheRootDirectory) {
  ExpectSplits(
      {
          {"data.dat", "", "data.dat", "", ""},
          {"/tmp/Work/out.dat", "/tmp/Work", "out.dat", "", ""},
          {"/data.dat", "/", "data.dat", "", ""},
          {"Work/Out.Dat", "Work", "Out.Dat", "", ""},
          {"/tmp/app/data.dat~UI_ICON~Folder", "/tmp/app", "data.dat", "~UI_ICON", "Folder"},
          {"data.dat~x", "", "data.dat", "", "x"},
          {"/home/u/.config/icons/data", "/home/u/.config/icons", "data", "", ""},
          // No drive letters and no backslash separators: all one file name.
          {"c:\\app\\data.dat", "", "c:\\app\\data.dat", "", ""},
          {"c:data.dat", "", "c:data.dat", "", ""},
          // A '~' in a directory is part of the directory.
          {"/tmp/a~b/data.dat", "/tmp/a~b", "data.dat", "", ""},
      },
      kPosixPathRules);
}

// One MakePath row. A null extension joins the name as given, and a non-null one replaces the
// extension.
struct MakePathCase {
  const char* directory;
  const char* name;
  const char* extension;  // may be null
  const char* expected;
};

// The trace joins directory and name so that rows sharing a directory can still be told apart.
void ExpectMakePaths(const std::vector<MakePathCase>& cases, const PathRules& rules) {
  for (const MakePathCase& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " | " + c.name);
    EXPECT_EQ(storage::MakePath(c.directory, c.name, c.extension, rules), c.expected);
  }
}

// The DOS result is upper-cased throughout, including a lower-case directory. A backslash is added
// only when the directory is neither empty, a bare drive, nor already ending in one. The extension
// cut falls on the last '.' of the joined text. So "C:\\MY.DIR" + "DATA" + ".BK?" loses the file
// name and gives "C:\\MY.BK?".
TEST(MakePathTest, DosRulesJoinReplaceAndUpperCase) {
  ExpectMakePaths(
      {
          {"C:\\APP", "data.dat", ".BK?", "C:\\APP\\DATA.BK?"},
          // The last '.' of the whole path is the one replaced.
          {"C:\\MY.DIR", "DATA", ".BK?", "C:\\MY.BK?"},
          {"", "data.dat", nullptr, "DATA.DAT"},
          {"C:", "data.dat", nullptr, "C:DATA.DAT"},
          {"c:\\", "data.dat", nullptr, "C:\\DATA.DAT"},
          {"c:\\app\\", "data", ".bk1", "C:\\APP\\DATA.BK1"},
      },
      kDosPathRules);
}

// POSIX joins with '/' unless the directory already ends with it. "C:" is just a directory name
// here. Only the final '.' of the last component is replaced, so "a.b.dat" becomes "a.b.BK2".
TEST(MakePathTest, PosixRulesJoinWithSlashAndKeepCase) {
  ExpectMakePaths(
      {
          {"/tmp/Work", "out.dat", nullptr, "/tmp/Work/out.dat"},
          {"/tmp/Work", "out.dat", ".BK1", "/tmp/Work/out.BK1"},
          // A '.' in a directory name is not an extension.
          {"/home/u/.config/icons", "data", ".BK1", "/home/u/.config/icons/data.BK1"},
          {"/", "data.dat", nullptr, "/data.dat"},
          {"", "Data.Dat", nullptr, "Data.Dat"},
          {"work/", "a.b.dat", ".BK2", "work/a.b.BK2"},
          {"C:", "data.dat", nullptr, "C:/data.dat"},
      },
      kPosixPathRules);
}

struct ExtensionCase {
  const char* name;
  const char* extension;  // may be null
  const char* expected;
};

// ReplaceExtension edits the string in place, so each row copies its name first.
void ExpectReplacements(const std::vector<ExtensionCase>& cases, const PathRules& rules) {
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    storage::ReplaceExtension(name, c.extension, rules);
    EXPECT_EQ(name, c.expected);
  }
}

// Under the DOS rules a null extension drops everything from the last '.', and a name with no '.'
// gets the extension appended. The cut ignores separators, as the "c:\\my.dir\\data" row shows.
TEST(ReplaceExtensionTest, DosRulesCutAtTheLastDotOfTheWholeText) {
  ExpectReplacements(
      {
          {"DATA", ".BK1", "DATA.BK1"},
          {"data.dat", ".BK1", "data.BK1"},  // case is kept
          {"c:\\my.dir\\data", ".BK1", "c:\\my.BK1"},
          {"a.b.c", nullptr, "a.b"},
          {"a.b.c", ".x", "a.b.x"},
      },
      kDosPathRules);
}

// Under the POSIX rules only a '.' after the last '/' counts. "my.dir/data" has none, so a null
// extension leaves it unchanged and ".BK1" is appended.
TEST(ReplaceExtensionTest, PosixRulesCutOnlyInTheLastComponent) {
  ExpectReplacements(
      {
          {"/home/u/.config/icons/data", ".BK1", "/home/u/.config/icons/data.BK1"},
          {"/tmp/Work/out.dat", ".BK1", "/tmp/Work/out.BK1"},
          {"my.dir/data", ".BK1", "my.dir/data.BK1"},
          {"my.dir/data", nullptr, "my.dir/data"},
          {"a.b.c", nullptr, "a.b"},
          {"data", ".BK1", "data.BK1"},
      },
      kPosixPathRules);
}

// The fixture owns a temporary folder and at most one open descriptor. TearDown closes that
// descriptor even when a test stops early.
class HostFileTest : public ::testing::Test {
 protected:
  // A file of `size` bytes 0, 1, 2, ... (mod 256), opened read-write.
  int MakeFile(size_t size) {
    std::vector<uint8_t> bytes(size);
    // The uint8_t counter wraps, so the byte at offset k is k % 256. Tests check the bytes read
    // back against their offsets this way.
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    test_support::WriteFileBytes(dir_.File("file"), bytes);
    fd_ = ::open(dir_.File("file").c_str(), O_RDWR);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  TempDir dir_;
  int fd_ = -1;
};

// ReadAt returns 0 only when every requested byte arrives. With 612 bytes, a read of 256 at 512
// finds 100 and fails, while a read at 356 ends exactly at 612 and succeeds.
TEST_F(HostFileTest, ReadAtFailsWhenTheFileEndsFirst) {
  int fd = MakeFile(612);
  uint8_t buffer[256];
  EXPECT_NE(storage::ReadAt(fd, 512, buffer, 256), 0);   // 100 bytes remain
  EXPECT_NE(storage::ReadAt(fd, 612, buffer, 1), 0);     // at the end
  EXPECT_NE(storage::ReadAt(fd, 5000, buffer, 256), 0);  // beyond it
  ASSERT_EQ(storage::ReadAt(fd, 356, buffer, 256), 0);   // exactly the last 256
  // Offset 356 holds 100, and offset 611 holds 99.
  EXPECT_EQ(buffer[0], 356 % 256);
  EXPECT_EQ(buffer[255], 611 % 256);
}

// The block counts down from 255, so it differs from the zero-filled gap before it. The file grows
// from 0 to 512 + 256 = 768 bytes.
TEST_F(HostFileTest, WriteAtThenReadAtGivesTheBytesBack) {
  int fd = MakeFile(0);
  std::vector<uint8_t> block(256);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(255 - i);
  // Writing past the end grows the file; the gap reads as zeros.
  ASSERT_EQ(storage::WriteAt(fd, 512, block.data(), 256), 0);
  std::vector<uint8_t> back(256);
  ASSERT_EQ(storage::ReadAt(fd, 512, back.data(), 256), 0);
  EXPECT_EQ(back, block);
  ASSERT_EQ(storage::ReadAt(fd, 0, back.data(), 256), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(256, 0));
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 768);
}

// A descriptor of -1 must give exactly EBADF. For a write to a read-only descriptor, any non-zero
// code is accepted.
TEST_F(HostFileTest, TransfersOnAFileThatIsNotOpenGiveTheHostError) {
  uint8_t buffer[16] = {};
  EXPECT_EQ(storage::ReadAt(-1, 0, buffer, 16), EBADF);
  EXPECT_EQ(storage::WriteAt(-1, 0, buffer, 16), EBADF);
  int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_NE(storage::WriteAt(readOnly, 0, buffer, 16), 0);
  ::close(readOnly);
}

// Hands out at most `chunk` bytes per call and interrupts the first call, or
// reports end of file at once.
class ChoppyHost : public storage::ForwardingHost {
 public:
  // A chunk of 0 means end of file for reads and no limit for writes.
  explicit ChoppyHost(size_t chunk) : chunk_(chunk) {}
  // The counter is shared with PWrite, so only the very first call of either kind is interrupted.
  // In the tests that call is always a read.
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override {
    ++calls;
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    if (chunk_ == 0) return 0;
    return ForwardingHost::PRead(fd, buffer, std::min(count, chunk_), offset);
  }
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
    ++calls;
    return ForwardingHost::PWrite(fd, buffer, std::min(count, chunk_ == 0 ? count : chunk_),
                                  offset);
  }

  // Counts every PRead and PWrite call, including the interrupted one.
  int calls = 0;

 private:
  size_t chunk_;
};

// 100 bytes at 7 per call take 15 calls (14 × 7 = 98, then 2). Adding the interrupted first call
// gives 16.
TEST_F(HostFileTest, InterruptedAndPartialTransfersAreCarriedOn) {
  int fd = MakeFile(1024);
  ChoppyHost host(7);
  ScopedHost installed(host);
  uint8_t buffer[100];
  ASSERT_EQ(storage::ReadAt(fd, 300, buffer, 100), 0);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], (300 + i) % 256) << i;
  EXPECT_EQ(host.calls, 1 + 15);  // the interrupted call, then 7 bytes at a time

  uint8_t ones[50];
  std::memset(ones, 1, sizeof ones);
  // Writing 50 bytes at 1000 into a 1024-byte file extends it to 1050, again in 7-byte pieces.
  ASSERT_EQ(storage::WriteAt(fd, 1000, ones, 50), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1050);
}

// After the EINTR, the second call returns 0 with no error. ReadAt must report EIO rather than
// loop or succeed.
TEST_F(HostFileTest, AReadThatMovesNothingWithoutAnErrorIsStillAFailure) {
  int fd = MakeFile(1024);
  ChoppyHost host(0);
  ScopedHost installed(host);
  uint8_t buffer[10];
  EXPECT_EQ(storage::ReadAt(fd, 0, buffer, 10), EIO);
}

// Moves a few bytes at first, then nothing and no error, as a file that
// shrank under the transfer or a full device may.
class StallingHost : public storage::ForwardingHost {
 public:
  // Calls 1 and 2 move at most 10 bytes each, and every later call moves nothing. The counter is
  // shared by reads and writes.
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override {
    return ++calls > 2 ? 0 : ForwardingHost::PRead(fd, buffer, std::min<size_t>(count, 10), offset);
  }
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
    return ++calls > 2 ? 0 : ForwardingHost::PWrite(fd, buffer, std::min<size_t>(count, 10), offset);
  }
  int calls = 0;
};

// Both transfers stop after 20 of 100 bytes. The third call, which returns 0, ends the transfer
// with EIO rather than another retry. A fresh host per block restarts the counter.
TEST_F(HostFileTest, ATransferThatStopsMovingBytesEarlyIsAFailureNotTheEnd) {
  int fd = MakeFile(1024);
  uint8_t buffer[100] = {};
  {
    StallingHost host;
    ScopedHost installed(host);
    EXPECT_EQ(storage::ReadAt(fd, 0, buffer, 100), EIO);
    EXPECT_EQ(host.calls, 3);
  }
  {
    StallingHost host;
    ScopedHost installed(host);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(storage::WriteAt(fd, 1000, buffer, 100), EIO);
    EXPECT_EQ(host.calls, 3);
  }
}

// ChoppyHost reads the real file through its own ForwardingHost base, as the data checks show.
// Wrapping it in another ForwardingHost must reach it, so its count matches the 16 calls of the
// direct case.
TEST_F(HostFileTest, AForwardingHostSendsCallsToTheHostItWasGiven) {
  int fd = MakeFile(1024);
  ChoppyHost choppy(7);
  storage::ForwardingHost forwarding(&choppy);
  ScopedHost installed(forwarding);
  uint8_t buffer[100];
  ASSERT_EQ(storage::ReadAt(fd, 300, buffer, 100), 0);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], (300 + i) % 256) << i;
  EXPECT_EQ(choppy.calls, 1 + 15);
}

// With mustBeNew 0 the answer is 1 only for an existing file, and with 1 only for a missing one.
// After each probe the folder listing and the existing file's text are rechecked, so a probe must
// neither create nor truncate a file.
TEST(ValidFileNameTest, AnswersWithoutChangingTheFolder) {
  TempDir dir;
  const std::string existing = dir.File("existing.dat");
  const std::string missing = dir.File("missing.dat");
  test_support::WriteFileText(existing, "keep me");
  const std::vector<std::string> before = dir.List();

  // Holds references to the two strings above, which outlive the array.
  struct Case {
    const std::string& name;
    int mustBeNew;
    int expected;
  } cases[] = {
      {existing, 0, 1},  // exists
      {existing, 1, 0},  // cannot be new
      {missing, 0, 0},   // does not exist
      {missing, 1, 1},   // can be new
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " mustBeNew " + std::to_string(c.mustBeNew));
    EXPECT_EQ(storage::ValidFileName(c.name.c_str(), c.mustBeNew), c.expected);
    EXPECT_EQ(dir.List(), before);
    auto content = test_support::ReadFileBytes(existing);
    EXPECT_EQ(std::string(content.begin(), content.end()), "keep me");
  }
}

// A name inside a folder that does not exist is refused both ways, and no folder or file may
// appear as a side effect.
TEST(ValidFileNameTest, ANameInAMissingFolderIsNeitherNewNorExisting) {
  TempDir dir;
  const std::string name = dir.File("no-such-folder/data.dat");
  EXPECT_EQ(storage::ValidFileName(name.c_str(), 0), 0);
  EXPECT_EQ(storage::ValidFileName(name.c_str(), 1), 0);
  EXPECT_TRUE(dir.List().empty());
}

}  // namespace
