// Opening, creating, flushing and closing a storage: the file a new storage
// is, the header checks, the working copy and what destruction leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/storage_content.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::FailCall;
using test_support::Fault;
using test_support::FaultyHost;
using test_support::HostCall;
using test_support::Le16;
using test_support::Le32;
using test_support::PutLe16;
using test_support::PutLe32;
using test_support::ReadFileBytes;
using test_support::ScopedHost;
using test_support::ShortCall;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// The file of a storage just created and flushed, written from the layout:
// block 0 header, blocks 1-4 inode block 0 (the root and 15 free inodes),
// block 5 the root's "." and ".." entries.
Bytes FreshStorageFile(uint32_t createdTime, uint32_t rootTime) {
  Bytes f(1536, 0);
  const char signature[] = "Vorn Data File Version 3.1";
  std::memcpy(f.data(), signature, 26);
  f[26] = 0x1A;
  f[0x40] = 3;                  // majorVersion
  f[0x41] = 1;                  // minorVersion
  PutLe16(f, 0x42, 1455);       // magic
  PutLe32(f, 0x44, createdTime);
  PutLe32(f, 0x48, rootTime);   // modifiedTime: the root was made then
  PutLe16(f, 0x52, 1);          // openCount
  PutLe16(f, 0x54, 1);          // freeInodeLow: inode 1 is next
  PutLe16(f, 0x58, 1);          // inodeTable[0] = block 1
  // Inode 0, the root, at block 1.
  PutLe32(f, 256 + 0x00, 23);   // size
  PutLe32(f, 256 + 0x04, rootTime);
  PutLe32(f, 256 + 0x08, rootTime);
  PutLe16(f, 256 + 0x0C, 5);    // direct[0]
  PutLe16(f, 256 + 0x3C, 0x8002);
  // Inodes 1 to 15: free, each linking to the next number.
  for (uint16_t n = 1; n < 16; ++n)
    PutLe16(f, 256 + n * 64 + 0x3E, static_cast<uint16_t>(n + 1));
  // Block 5: "." and ".." naming inode 0.
  const uint8_t entries[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, '.',
                             0, 0, 0, 0, 0, 0, 0, 0, 2, 0, '.', '.'};
  std::memcpy(f.data() + 1280, entries, sizeof entries);
  return f;
}

bool IsWorkingCopy(const std::string& name) { return name.rfind(".stow-", 0) == 0; }

std::vector<std::string> WorkingCopies(const TempDir& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.List())
    if (IsWorkingCopy(name)) found.push_back(name);
  return found;
}

class StorageOpenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UI_STORAGE::searchDirectories.clear();
    UI_STORAGE::defaultCacheSlots = 32;
  }

  // A saved storage file, made through the library, at `path`.
  static void MakeSavedStorage(const std::string& path) {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.MakeDirectory("UI_ICON"), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }

  TempDir dir_;
};

TEST_F(StorageOpenTest, ANewStorageFlushedIsTheSixBlockFile) {
  std::string name = dir_.File("DATA.DAT");
  uint32_t before = Now();
  UI_STORAGE s(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(s.error, 0);

  // The state right after construction.
  EXPECT_EQ(s.FormatVersion(), 301);
  EXPECT_EQ(s.header->openCount, 1);
  ASSERT_TRUE(s.currentDirectory);
  ASSERT_NE(s.currentDirectory->AttachedSlot(), nullptr);
  EXPECT_EQ(s.currentDirectory->AttachedSlot()->inodeNumber, 0u);
  EXPECT_EQ(s.currentDirectory->accessFlags, ITEM_WRITE);
  EXPECT_EQ(s.openObjectCount, 5);
  EXPECT_EQ(s.cacheSlotCount, 32);
  // The file is made at once, empty: nothing is saved yet.
  EXPECT_EQ(ReadFileBytes(name).size(), 0u);
  EXPECT_TRUE(WorkingCopies(dir_).empty());
  // Block 0 went out before anything else, with openCount still 0.
  Bytes early = test_support::StorageContent(s);
  ASSERT_GE(early.size(), 256u);
  EXPECT_EQ(Le16(early, 0x52), 0);
  EXPECT_EQ(Le16(early, 0x42), 1455);

  ASSERT_EQ(s.FlushStorage(), 0);
  uint32_t after = Now();
  Bytes file = test_support::StorageContent(s);
  EXPECT_EQ(ReadFileBytes(name).size(), 0u);  // a flush changes memory only
  ASSERT_EQ(file.size(), 1536u);
  uint32_t created = Le32(file, 0x44);
  uint32_t rootTime = Le32(file, 256 + 4);
  EXPECT_GE(created, before);
  EXPECT_LE(created, rootTime);
  EXPECT_LE(rootTime, after);
  EXPECT_EQ(file, FreshStorageFile(created, rootTime));

  // Statistics report the storage with its unsaved changes.
  StorageStatistics* stats = s.Statistics();
  EXPECT_EQ(stats->size, 1536u);
  EXPECT_EQ(stats->createdTime, created);
  EXPECT_EQ(stats->modifiedTime, rootTime);
  EXPECT_EQ(stats->links, 1);
  EXPECT_EQ(stats->openCount, 1);
  EXPECT_EQ(stats->inodeNumber, 0u);
}

TEST_F(StorageOpenTest, EachOpeningRaisesOpenCountWhichTheNextFlushStores) {
  std::string name = dir_.File("DATA.DAT");
  MakeSavedStorage(name);
  EXPECT_EQ(Le16(ReadFileBytes(name), 0x52), 1);
  for (uint16_t expected = 2; expected <= 3; ++expected) {
    UI_STORAGE s(name.c_str(), STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.header->openCount, expected);
    EXPECT_EQ(Le16(test_support::StorageContent(s), 0x52), expected - 1);
    ASSERT_EQ(s.SaveStorage(0), 0);
    EXPECT_EQ(Le16(ReadFileBytes(name), 0x52), expected);
  }
  // A read-only storage counts in memory only: it cannot write its file.
  UI_STORAGE readOnly(name.c_str(), 0);
  ASSERT_EQ(readOnly.error, 0);
  EXPECT_EQ(readOnly.header->openCount, 4);
  EXPECT_EQ(readOnly.FlushStorage(), -1);
  EXPECT_EQ(readOnly.error, EBADF);
}

TEST_F(StorageOpenTest, DestroyingWithoutSavingLeavesTheRealFileAsItWas) {
  std::string name = dir_.File("DATA.DAT");
  MakeSavedStorage(name);
  const Bytes original = ReadFileBytes(name);
  {
    UI_STORAGE s(name.c_str(), STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.MakeDirectory("MORE"), 0);
    {
      UI_STORAGE_ITEM item(&s, "~UI_ICON~PICTURE", 3, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      std::vector<uint8_t> bytes(700, 0xAB);
      ASSERT_EQ(item.WriteBytes(bytes.data(), 700), 700);
    }
    ASSERT_EQ(s.EraseDirectory("MORE"), 0);
    ASSERT_EQ(s.FlushStorage(), 0);
    EXPECT_GT(test_support::StorageContent(s).size(), original.size());
    EXPECT_EQ(ReadFileBytes(name), original);
  }
  EXPECT_EQ(ReadFileBytes(name), original);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"DATA.DAT"});

  // The same for a read-only storage, and for a new one never saved.
  {
    UI_STORAGE s(name.c_str(), 0);
    ASSERT_EQ(s.error, 0);
    UI_STORAGE_ITEM item(&s, "~UI_ICON", 0, 0);
    EXPECT_EQ(item.error, 0);
  }
  EXPECT_EQ(ReadFileBytes(name), original);
  {
    UI_STORAGE s(dir_.File("NEW.DAT").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.MakeDirectory("A"), 0);
  }
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"DATA.DAT"});
}

// Header variants made from a saved storage.
struct HeaderCase {
  const char* what;
  std::function<void(Bytes&)> change;
  int16_t error;           // expected construction error
  uint16_t formatVersion;  // when it opens
};

TEST_F(StorageOpenTest, TheHeaderDecidesWhetherAFileOpens) {
  std::string base = dir_.File("BASE.DAT");
  MakeSavedStorage(base);
  const Bytes good = ReadFileBytes(base);
  const HeaderCase cases[] = {
      {"a current file", [](Bytes&) {}, 0, 301},
      {"another signature text",
       [](Bytes& f) { std::memcpy(f.data(), "Something else entirely", 23); }, 0, 301},
      {"major version 4", [](Bytes& f) { f[0x40] = 4, f[0x41] = 2; }, 0, 402},
      {"version 3.0", [](Bytes& f) { f[0x41] = 0, PutLe16(f, 0x50, 0x1234); }, 0, 301},
      {"magic 1454", [](Bytes& f) { PutLe16(f, 0x42, 1454); }, STORAGE_ERROR_INVALID, 0},
      {"major version 2", [](Bytes& f) { f[0x40] = 2; }, STORAGE_ERROR_INVALID, 0},
      {"255 bytes", [](Bytes& f) { f.resize(255); }, STORAGE_ERROR_INVALID, 0},
      {"an empty file", [](Bytes& f) { f.clear(); }, STORAGE_ERROR_INVALID, 0},
  };
  for (const HeaderCase& c : cases) {
    for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE}) {
      SCOPED_TRACE(std::string(c.what) + (flags ? ", writable" : ", read-only"));
      std::string name = dir_.File("CASE.DAT");
      Bytes bytes = good;
      c.change(bytes);
      test_support::WriteFileBytes(name, bytes);
      {
        UI_STORAGE s(name.c_str(), flags);
        EXPECT_EQ(s.error, c.error);
        if (c.error == 0) {
          EXPECT_EQ(s.FormatVersion(), c.formatVersion);
          EXPECT_EQ(s.header->freeInodeHigh, 0);
          ASSERT_TRUE(s.currentDirectory);
          UI_STORAGE_ITEM icons(&s, "~UI_ICON", 0, 0);
          EXPECT_EQ(icons.error, 0);
        } else {
          EXPECT_EQ(s.fileHandle, -1);
          EXPECT_FALSE(s.header);
        }
        EXPECT_LE(WorkingCopies(dir_).size(), flags ? 1u : 0u);
        if (c.error != 0) {
          EXPECT_TRUE(WorkingCopies(dir_).empty());
        }
        if (c.error == 0 && flags && std::string(c.what) == "version 3.0") {
          // The upgrade reaches the working copy at the next flush.
          ASSERT_EQ(s.FlushStorage(), 0);
          Bytes flushed = test_support::StorageContent(s);
          EXPECT_EQ(flushed[0x41], 1);
          EXPECT_EQ(Le16(flushed, 0x50), 0);
        }
      }
      EXPECT_EQ(ReadFileBytes(name), bytes);
      EXPECT_TRUE(WorkingCopies(dir_).empty());
    }
  }
}

TEST_F(StorageOpenTest, AMissingFileFailsUnlessItMayBeCreated) {
  std::string name = dir_.File("MISSING.DAT");
  {
    UI_STORAGE s(name.c_str(), STORAGE_WRITE);
    EXPECT_EQ(s.error, ENOENT);  // only a file that is not a storage gives 22
    EXPECT_EQ(s.fileHandle, -1);
  }
  EXPECT_TRUE(dir_.List().empty());
  {
    UI_STORAGE s(name.c_str(), 0);
    EXPECT_EQ(s.error, ENOENT);
  }
  EXPECT_TRUE(dir_.List().empty());
  {
    UI_STORAGE s(name.c_str(), STORAGE_OPEN_OR_CREATE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.openFlags, STORAGE_OPEN_OR_CREATE | STORAGE_WRITE | STORAGE_CREATE);
    EXPECT_EQ(s.currentDirectory->AttachedSlot()->inode.size, 23u);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  // Now it exists: opened, not created again.
  const Bytes saved = ReadFileBytes(name);
  {
    UI_STORAGE s(name.c_str(), STORAGE_OPEN_OR_CREATE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.openFlags, STORAGE_OPEN_OR_CREATE | STORAGE_WRITE);
    EXPECT_EQ(s.header->openCount, 2);
  }
  EXPECT_EQ(ReadFileBytes(name), saved);
}

TEST_F(StorageOpenTest, SearchDirectoriesAreTriedInOrderAfterTheNameItself) {
  TempDir first;
  TempDir second;
  TempDir third;
  MakeSavedStorage(second.File("APP-LIB-SEARCH.DAT"));
  MakeSavedStorage(third.File("APP-LIB-SEARCH.DAT"));
  UI_STORAGE::searchDirectories = {first.path(), second.path(), third.path()};
  // The name as given (relative to the current folder) does not exist.
  ASSERT_FALSE(test_support::FileExists("APP-LIB-SEARCH.DAT"));
  {
    UI_STORAGE s("APP-LIB-SEARCH.DAT", STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.hostDirectory, second.path() + "/");
    EXPECT_EQ(s.hostFileName, "APP-LIB-SEARCH.DAT");
    // A save goes to the file found.
    ASSERT_EQ(s.MakeDirectory("FOUND"), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  {
    UI_STORAGE s(second.File("APP-LIB-SEARCH.DAT").c_str(), 0);
    ASSERT_EQ(s.error, 0);
    UI_STORAGE_ITEM found(&s, "FOUND", 0, 0);
    EXPECT_EQ(found.error, 0);
  }
  {
    UI_STORAGE s(third.File("APP-LIB-SEARCH.DAT").c_str(), 0);
    UI_STORAGE_ITEM found(&s, "FOUND", 0, 0);
    EXPECT_EQ(found.error, STORAGE_ERROR_NOT_FOUND);
  }
  EXPECT_TRUE(first.List().empty());
  EXPECT_TRUE(WorkingCopies(second).empty());

  // A directory part in the name is looked for under each search directory.
  std::filesystem::create_directory(third.File("sub"));
  MakeSavedStorage(third.File("sub/APP-LIB-SEARCH.DAT"));
  {
    UI_STORAGE s("sub/APP-LIB-SEARCH.DAT", 0);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.hostDirectory, third.path() + "/sub");
  }
  // STORAGE_CREATE makes no search: the name is used as given.
  UI_STORAGE::searchDirectories = {second.path()};
  {
    UI_STORAGE s((dir_.path() + "/APP-LIB-SEARCH.DAT").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.hostDirectory, dir_.path());
  }
}

// A new storage's file is made exclusively (STORAGE_CREATE never opens or
// truncates an existing file) with 0666 less the umask.
TEST_F(StorageOpenTest, ANewStorageFileIsMadeExclusivelyWithTheUsualMode) {
  std::string name = dir_.File("DATA.DAT");
  mode_t oldMask = umask(022);
  FaultyHost host;
  {
    ScopedHost installed(host);
    UI_STORAGE s(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  umask(oldMask);
  bool seen = false;
  for (const auto& call : host.Calls(HostCall::kOpen)) {
    if (call.path != name) continue;
    seen = true;
    EXPECT_EQ(call.flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL);
    EXPECT_EQ(call.flags & O_TRUNC, 0);
    EXPECT_EQ(call.mode, 0666u);
  }
  EXPECT_TRUE(seen);
  struct stat info;
  ASSERT_EQ(::stat(name.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // An existing file is never taken over: EEXIST, the file as it was.
  const Bytes saved = ReadFileBytes(name);
  UI_STORAGE again(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(ReadFileBytes(name), saved);
}

}  // namespace

namespace {

// A file that cannot be looked at is not taken for a missing one: opening or
// creating it must not make a new storage that a save would put over it.
TEST_F(StorageOpenTest, AFileThatCannotBeLookedAtIsNotCreatedAnew) {
  std::string name = dir_.File("HIDDEN.DAT");
  test_support::WriteFileBytes(name, FreshStorageFile(1000, 1000));
  const Bytes before = ReadFileBytes(name);
  FaultyHost host;
  host.Add(FailCall(HostCall::kStat, 1, EIO));
  {
    ScopedHost scoped(host);
    UI_STORAGE s(name.c_str(), STORAGE_OPEN_OR_CREATE);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(s.openFlags, STORAGE_OPEN_OR_CREATE | STORAGE_WRITE);  // opened, not created
    EXPECT_EQ(s.header->createdTime, 1000u);
  }
  EXPECT_EQ(ReadFileBytes(name), before);
}

// A name that is a FIFO fails at once instead of waiting for a writer.
TEST_F(StorageOpenTest, AFifoIsRefusedWithoutBlocking) {
  std::string name = dir_.File("PIPE.DAT");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE}) {
    UI_STORAGE s(name.c_str(), flags);
    EXPECT_NE(s.error, 0);
    EXPECT_EQ(s.fileHandle, -1);
  }
  EXPECT_TRUE(WorkingCopies(dir_).empty());
}

}  // namespace
