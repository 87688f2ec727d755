// Storages made with SOURCE_DATE_EPOCH set: the same inputs give the same
// bytes, whenever, wherever and by whoever they are made; every time stamp
// is that value, clamped into the format's 32 bits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteFileBytes;
using test_support::WriteFileText;

// Assembles a little-endian 32-bit word from the four bytes at `at`, and vector::at throws
// std::out_of_range past the end. The top byte is widened before its shift of 24, because a byte
// of 0x80 or more shifted as an int would overflow. Example: bytes 00 F1 53 65 give 0x6553F100,
// which is 1700000000.
uint32_t Word32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16) |
         static_cast<uint32_t>(bytes.at(at + 3)) << 24;
}

// Runs a program through the shell with SOURCE_DATE_EPOCH set to `epoch`
// (unset when null), optionally as another user (`user` prefix command).
ProgramResult RunWithEpoch(const char* epoch, const std::vector<std::string>& asUser, const std::string& program,
                           const std::vector<std::string>& arguments, const std::string& where) {
  std::vector<std::string> command = asUser;
  command.push_back("/usr/bin/env");
  // env's -u option removes the variable from the child's environment, so the unset case really
  // has no SOURCE_DATE_EPOCH rather than an empty one.
  command.push_back(epoch == nullptr ? "-uSOURCE_DATE_EPOCH" : std::string("SOURCE_DATE_EPOCH=") + epoch);
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  // With no user prefix the program run is /usr/bin/env itself; with one, the prefix's first word
  // is run and everything after it, env included, becomes its arguments.
  const std::string first = command.front();
  return RunProgram(first, std::vector<std::string>(command.begin() + 1, command.end()), where);
}

// Makes, copies, links, renames and removes entries, so the storage holds many inodes and
// directory entries, each with stamps to compare.
const char kScript[] =
    "# notes and pictures\n"
    "mkdir ~notes\n"
    "put -r inputs ~data\n"
    "put inputs/b.txt ~notes\n"
    "ln ~notes~b.txt ~notes~again\n"
    "mv ~notes~again 'once more'\n"
    "rm ~data~c.txt\n"
    "mkdir -p ~a~b~c\n";

// Builds the same storage in `folder` (made fresh, files listed in the given
// order) as the user `asUser` runs it; returns its bytes.
std::vector<uint8_t> Build(const std::string& folder, const std::vector<std::string>& order,
                           const std::vector<std::string>& asUser, const char* epoch = "1700000000") {
  ::mkdir(folder.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);  // another user writes here too
  const std::string inputs = folder + "/inputs";
  ::mkdir(inputs.c_str(), 0777);
  ::mkdir((inputs + "/sub").c_str(), 0777);
  // Each file's content depends only on its name, so two builds differ only in the order the files
  // were made, and so in the order the folder lists them.
  for (const std::string& name : order) WriteFileText(inputs + "/" + name, "content of " + name + "\n");
  WriteFileText(inputs + "/sub/deep", "deep\n");
  WriteFileText(folder + "/script.stow", kScript);
  test_support::IconPicture picture = test_support::KnownIcon();
  test_support::WriteIcon(folder + "/face.ico", picture);
  ::chmod(folder.c_str(), 0777);
  // The modes are set again after the files are written because mkdir's mode is masked by the
  // umask; 0777 lets the other user create out.dat here.
  for (const char* made : {"/inputs", "/inputs/sub"}) ::chmod((folder + made).c_str(), 0777);

  // The three steps run in this order because each one works on the out.dat the step before left.
  // EXPECT rather than ASSERT lets Build still return the bytes.
  ProgramResult made = RunWithEpoch(epoch, asUser, PIXSTOW_BINARY, {"face.ico", "out.dat"}, folder);
  EXPECT_EQ(made.exitStatus, 0) << made.standardOutput;
  ProgramResult batch = RunWithEpoch(epoch, asUser, STOWTOOL_BINARY, {"batch", "out.dat", "script.stow"}, folder);
  EXPECT_EQ(batch.exitStatus, 0) << batch.standardError;
  ProgramResult imported =
      RunWithEpoch(epoch, asUser, STOWTOOL_BINARY, {"import", "--name", "second", "out.dat", "face.ico"}, folder);
  EXPECT_EQ(imported.exitStatus, 0) << imported.standardError;
  return ReadFileBytes(folder + "/out.dat");
}

TEST(ReproducibleTest, SameInputsGiveTheSameBytesInAnyFolderAndListingOrder) {
  TempDir dir;
  // Names are mixed in case, include a space and include a non-ASCII UTF-8 name, so any sorting or
  // encoding choice would show in the bytes.
  const std::vector<std::string> forward = {"a.txt", "b.txt", "c.txt", "D.txt", "e e.txt", "\xc3\xa9.txt"};
  const std::vector<std::string> backward(forward.rbegin(), forward.rend());
  const std::vector<uint8_t> first = Build(dir.File("one"), forward, {});
  // A different folder name and the reversed order show that neither the path nor the listing
  // order reaches the file.
  const std::vector<uint8_t> second = Build(dir.File("a folder with a much longer name"), backward, {});
  // 1536 bytes is a fresh, empty six-block storage; a larger file shows the script and import
  // really added content before the two builds are compared.
  ASSERT_GT(first.size(), 1536u);
  EXPECT_TRUE(first == second) << "the two builds differ";

  // Every stamp is the epoch: the header's two times and each inode's.
  EXPECT_EQ(Word32(first, 0x44), 1700000000u);
  EXPECT_EQ(Word32(first, 0x48), 1700000000u);
  // Each entry's created and modified times, read back by dump.
  ProgramResult dump = RunProgram(STOWTOOL_BINARY, {"dump", dir.File("one") + "/out.dat"}, dir.path());
  ASSERT_EQ(dump.exitStatus, 0) << dump.standardError;
  size_t at = 0;
  size_t times = 0;
  // Each "ed=" ends both the created and the modified labels; the next 20 characters must be the
  // UTC text form of 1700000000.
  while ((at = dump.standardOutput.find("ed=", at)) != std::string::npos) {
    EXPECT_EQ(dump.standardOutput.substr(at + 3, 20), "2023-11-14T22:13:20Z");
    // Stepping past the match keeps find from returning the same position forever.
    at += 3;
    ++times;
  }
  EXPECT_GT(times, 30u);
}

TEST(ReproducibleTest, AnotherUserGetsTheSameBytes) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::vector<std::string> order = {"a.txt", "b.txt", "c.txt"};
  const std::vector<uint8_t> asRoot = Build(dir.File("root"), order, {});
  const std::vector<uint8_t> asNobody =
      Build(dir.File("nobody"), order, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  struct stat info;
  ASSERT_EQ(::stat(dir.File("nobody/out.dat").c_str(), &info), 0);
  // If the output file is not owned by 65534, the switch did not happen and an equal result would
  // prove nothing.
  if (info.st_uid != 65534) GTEST_SKIP() << "setpriv did not change the user here";
  EXPECT_TRUE(asRoot == asNobody) << "root's and nobody's builds differ";
}

// The value's forms: a whole number, clamped into 0 .. 2^32 - 1.
TEST(ReproducibleTest, EpochIsClampedIntoTheFormatsRange) {
  struct Case {
    const char* epoch;
    uint32_t stamped;
  };
  // 4294967296 and the 23-digit value both clamp to 2^32 - 1, even past the range of a 64-bit
  // integer; -5 clamps to 0.
  const Case cases[] = {{"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", 4294967295u},
                        {"99999999999999999999999", 4294967295u}, {"-5", 0u}, {"1", 1u}};
  for (const Case& c : cases) {
    TempDir dir;
    ProgramResult made = RunWithEpoch(c.epoch, {}, STOWTOOL_BINARY, {"new", "s.dat"}, dir.path());
    ASSERT_EQ(made.exitStatus, 0) << c.epoch << ": " << made.standardError;
    const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("s.dat"));
    EXPECT_EQ(Word32(bytes, 0x44), c.stamped) << c.epoch;
    EXPECT_EQ(Word32(bytes, 0x48), c.stamped) << c.epoch;
    // The root directory's inode (inode 0, in the inode block named first).
    const size_t root = static_cast<size_t>(bytes[0x58] | bytes[0x59] << 8) * 256;
    EXPECT_EQ(Word32(bytes, root + 4), c.stamped) << c.epoch;
    EXPECT_EQ(Word32(bytes, root + 8), c.stamped) << c.epoch;
  }
}

TEST(ReproducibleTest, MalformedEpochIsRefusedBeforeAnythingIsMade) {
  for (const char* epoch : {"abc", "12x", "1.5", " 12", "-"}) {
    TempDir dir;
    ProgramResult tool = RunWithEpoch(epoch, {}, STOWTOOL_BINARY, {"new", "s.dat"}, dir.path());
    // stowtool exits 2 with a message on standard error, while pixstow below exits 1 and writes
    // its message to standard output.
    EXPECT_EQ(tool.exitStatus, 2) << epoch;
    EXPECT_NE(tool.standardError.find("SOURCE_DATE_EPOCH"), std::string::npos) << tool.standardError;
    EXPECT_FALSE(test_support::FileExists(dir.File("s.dat"))) << epoch;

    // A valid icon is written so that pixstow's only reason to fail is the bad epoch.
    test_support::WriteIcon(dir.File("face.ico"), test_support::KnownIcon());
    ProgramResult pixstow = RunWithEpoch(epoch, {}, PIXSTOW_BINARY, {"face.ico", "p.dat"}, dir.path());
    EXPECT_EQ(pixstow.exitStatus, 1) << epoch;
    EXPECT_EQ(pixstow.standardOutput,
              std::string("SOURCE_DATE_EPOCH \"") + epoch + "\" is not a whole number of seconds since 1970.\n");
    EXPECT_FALSE(test_support::FileExists(dir.File("p.dat"))) << epoch;
  }
  // Unset or empty: the clock.
  for (const char* epoch : {static_cast<const char*>(nullptr), ""}) {
    TempDir dir;
    // Taken before the run, so a stamp from the clock can only be at or after it.
    const uint32_t before = static_cast<uint32_t>(::time(nullptr));
    ASSERT_EQ(RunWithEpoch(epoch, {}, STOWTOOL_BINARY, {"new", "s.dat"}, dir.path()).exitStatus, 0);
    EXPECT_GE(Word32(ReadFileBytes(dir.File("s.dat")), 0x44), before);
  }
}

// A program that links the library sets the time itself.
TEST(ReproducibleTest, LibrarySettingStampsEveryTime) {
  TempDir dir;
  // fixedTime is static, so the earlier value is saved here and put back before the storage is
  // opened again.
  const int64_t saved = UI_STORAGE::fixedTime;
  UI_STORAGE::fixedTime = 1234567890;
  {
    UI_STORAGE storage(dir.File("lib.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.error, 0);
    ASSERT_EQ(storage.MakeDirectory("~D"), 0);
    {
      UI_STORAGE_ITEM item(&storage, "~D~X", 3, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      ASSERT_EQ(item.WriteBytes("abc", 3), 3);
    }
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  UI_STORAGE::fixedTime = saved;
  UI_STORAGE storage(dir.File("lib.dat").c_str(), 0);
  ASSERT_EQ(storage.error, 0);
  EXPECT_EQ(storage.Statistics()->createdTime, 1234567890u);
  EXPECT_EQ(storage.Statistics()->modifiedTime, 1234567890u);
  for (const char* path : {"~D", "~D~X"}) {
    UI_STORAGE_ITEM item(&storage, path, 0, ITEM_READ);
    ASSERT_EQ(item.error, 0) << path;
    EXPECT_EQ(item.Statistics()->createdTime, 1234567890u) << path;
    EXPECT_EQ(item.Statistics()->modifiedTime, 1234567890u) << path;
  }

  struct Parse {
    const char* text;
    int result;
    int64_t seconds;
  };
  // Out-of-range numbers clamp and give 0. Empty text, a sign, an exponent or a trailing space
  // give EINVAL.
  for (const Parse& p : {Parse{"0", 0, 0}, Parse{"1700000000", 0, 1700000000}, Parse{"-1", 0, 0},
                         Parse{"4294967296", 0, 4294967295}, Parse{"", EINVAL, -7}, Parse{"+1", EINVAL, -7},
                         Parse{"1e9", EINVAL, -7}, Parse{"12 ", EINVAL, -7}}) {
    // -7 is a sentinel: each EINVAL case expects it unchanged, showing a refused parse leaves the
    // output untouched.
    int64_t seconds = -7;
    EXPECT_EQ(UI_STORAGE::ParseStampTime(p.text, seconds), p.result) << p.text;
    EXPECT_EQ(seconds, p.seconds) << p.text;
  }
}

}  // namespace
