// Creating directories and objects: MakeDirectory (and its root form) and the
// opening constructor with ITEM_CREATE and ITEM_OPEN_OR_CREATE, checked
// against the file the format says they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::DotEntries;
using test_support::EncodeEntries;
using test_support::Entry;
using test_support::EntryFields;
using test_support::InodeFields;
using test_support::ReadFileBytes;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

std::vector<EntryFields> With(std::vector<EntryFields> entries,
                              const std::vector<EntryFields>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(Name().c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
  }

  std::string Name() const { return dir_.File("DATA.DAT"); }

  // The working copy after a flush, read by the format.
  StorageReader Flushed() {
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return StorageReader(test_support::StorageContent(*storage_));
  }

  OpenObjectSlot& RootSlot() { return *storage_->currentDirectory->AttachedSlot(); }

  // Saves, closes and opens the storage again with `flags`.
  void Reopen(uint16_t flags) {
    ASSERT_EQ(storage_->SaveStorage(0), 0);
    storage_.reset();
    storage_ = std::make_unique<UI_STORAGE>(Name().c_str(), flags);
    ASSERT_EQ(storage_->error, 0);
  }

  // Saves, and opens the storage again with its file grown (zeros) to the
  // 65,536 blocks a storage can address: no block can be appended.
  void ReopenAtTheBlockLimit() {
    ASSERT_EQ(storage_->SaveStorage(0), 0);
    storage_.reset();
    ASSERT_EQ(::truncate(Name().c_str(), off_t{65536} * 256), 0);
    storage_ = std::make_unique<UI_STORAGE>(Name().c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage_->error, 0);
  }

  // A closed object `name` in the root holding `size` bytes 0, 1, 2, ...
  void MakeObject(const char* name, uint16_t objectId, uint16_t size) {
    UI_STORAGE_ITEM item(storage_.get(), name, objectId, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    Bytes bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    if (size > 0) {
      ASSERT_EQ(item.WriteBytes(bytes.data(), size), size);
    }
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

TEST_F(CreateTest, TheFourStandardDirectoriesGiveTheFileTheFormatDescribes) {
  uint32_t before = Now();
  const char* const names[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};
  uint16_t links = 0x8002;
  uint32_t size = 23;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(storage_->MakeDirectory(name), 0);
    // The root grows by one short entry and gains the new ".." link.
    size += 10 + static_cast<uint32_t>(std::strlen(name));
    ++links;
    EXPECT_EQ(RootSlot().inode.size, size);
    EXPECT_EQ(RootSlot().inode.links, links);
  }
  EXPECT_EQ(links, 0x8006);
  EXPECT_EQ(size, 96u);
  // Only the current directory is still open.
  int inUse = 0;
  for (const OpenObjectSlot& slot : storage_->openObjects) inUse += slot.useCount > 0;
  EXPECT_EQ(inUse, 1);

  StorageReader file = Flushed();
  uint32_t after = Now();
  ASSERT_EQ(file.bytes().size(), 2560u);
  // Time stamps are taken from the file once they are known to be sane.
  test_support::HeaderFields header = file.Header();
  std::vector<InodeFields> inodes;
  for (uint32_t n = 0; n <= 4; ++n) {
    auto inode = file.Inode(n);
    ASSERT_TRUE(inode);
    EXPECT_GE(inode->createdTime, before);
    EXPECT_LE(inode->createdTime, inode->modifiedTime);
    EXPECT_LE(inode->modifiedTime, after);
    inodes.push_back(*inode);
  }
  // The header was stamped by the last directory made.
  EXPECT_EQ(header.modifiedTime, inodes[4].createdTime);

  StorageImage expected = StorageImage::NewStorage(header.createdTime, inodes[0].createdTime);
  expected.header.modifiedTime = header.modifiedTime;
  expected.header.freeInodeHead = 5;
  std::vector<EntryFields> root = DotEntries(0, 0);
  for (uint32_t n = 1; n <= 4; ++n) {
    // Each directory's "." entry took the next block at the end of the file.
    InodeFields d = expected.AppendContent(EncodeEntries(DotEntries(n, 0)));
    EXPECT_EQ(d.direct[0], 5 + n);
    d.links = 0x8002;
    d.createdTime = inodes[n].createdTime;
    d.modifiedTime = inodes[n].modifiedTime;
    expected.SetInode(n, d);
    root.push_back(Entry(n, names[n - 1]));
  }
  InodeFields rootInode = expected.GetInode(0);
  rootInode.size = 96;
  rootInode.links = 0x8006;
  expected.SetInode(0, rootInode);
  Bytes rootContent = EncodeEntries(root);
  ASSERT_EQ(rootContent.size(), 96u);
  std::copy(rootContent.begin(), rootContent.end(), expected.Block(5));
  EXPECT_EQ(file.bytes(), expected.Bytes());

  // A save without backups puts these bytes into the real file (the entry
  // writes leave the header's time to be stamped by the save).
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  StorageReader saved = StorageReader::FromFile(Name());
  EXPECT_GE(saved.Header().modifiedTime, header.modifiedTime);
  expected.header.modifiedTime = saved.Header().modifiedTime;
  EXPECT_EQ(saved.bytes(), expected.Bytes());
}

TEST_F(CreateTest, NestedDirectoriesLinkToTheirParent) {
  ASSERT_EQ(storage_->MakeDirectory("A"), 0);
  ASSERT_EQ(storage_->MakeDirectory("~A~B"), 0);
  ASSERT_EQ(storage_->MakeDirectory("A~C"), 0);
  // A first component that cannot be walked leaves the leaf in the current
  // directory.
  ASSERT_EQ(storage_->MakeDirectory("NOPE~D"), 0);
  StorageReader file = Flushed();
  EXPECT_EQ(file.Directory(0), With(DotEntries(0, 0), {Entry(1, "A"), Entry(4, "D")}));
  EXPECT_EQ(file.Directory(1), With(DotEntries(1, 0), {Entry(2, "B"), Entry(3, "C")}));
  EXPECT_EQ(file.Directory(2), DotEntries(2, 1));
  EXPECT_EQ(file.Directory(3), DotEntries(3, 1));
  EXPECT_EQ(file.Inode(0)->links, 0x8003 + 1);  // A and D
  EXPECT_EQ(file.Inode(1)->links, 0x8004);      // B and C
  EXPECT_EQ(file.Inode(2)->links, 0x8002);
}

TEST_F(CreateTest, RefusedDirectoriesChangeNothing) {
  ASSERT_EQ(storage_->MakeDirectory("A"), 0);
  MakeObject("OBJ", 1, 10);
  const std::string name63(63, 'n');
  ASSERT_EQ(storage_->MakeDirectory(name63.c_str()), 0);
  const std::string name64(64, 'n');
  struct Case {
    std::string path;
    int16_t error;
  };
  const Case cases[] = {
      {"A", 0},           // a directory of that name exists
      {"OBJ", 0},         // an object of that name exists
      {"~", 0},           // the storage has its root already
      {"", 0},            // no name
      {"A~", 0},          // no leaf
      {name63, 0},        // exists
      {name64, STORAGE_ERROR_NAME_TOO_LONG},
      {"A~" + name64, STORAGE_ERROR_NAME_TOO_LONG},
  };
  const Bytes before = Flushed().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_->MakeDirectory(c.path.c_str()), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
    EXPECT_EQ(Flushed().bytes(), before);
  }
  EXPECT_EQ(storage_->MakeDirectory(nullptr), -1);

  // Opened from the file: "~" is refused there too, and a read-only storage
  // makes nothing.
  Reopen(STORAGE_WRITE);
  const Bytes saved = ReadFileBytes(Name());
  EXPECT_EQ(storage_->MakeDirectory("~"), -1);
  EXPECT_EQ(storage_->error, 0);
  EXPECT_EQ(storage_->currentDirectory->AttachedSlot()->inodeNumber, 0u);
  storage_.reset();
  storage_ = std::make_unique<UI_STORAGE>(Name().c_str(), 0);
  ASSERT_EQ(storage_->error, 0);
  EXPECT_EQ(storage_->MakeDirectory("NEW"), -1);
  EXPECT_EQ(storage_->error, 0);
  storage_.reset();
  EXPECT_EQ(ReadFileBytes(Name()), saved);
}

TEST_F(CreateTest, OpeningFlagsDecideBetweenOpenCreateAndFail) {
  MakeObject("OBJ", 7, 300);
  uint32_t rootSize = RootSlot().inode.size;
  {
    UI_STORAGE_ITEM missing(storage_.get(), "NONE", 3, ITEM_WRITE);
    EXPECT_EQ(missing.error, STORAGE_ERROR_NOT_FOUND);
    EXPECT_EQ(missing.slotIndex, -1);
    EXPECT_EQ(RootSlot().inode.size, rootSize);  // no entry written
  }
  {
    UI_STORAGE_ITEM none(storage_.get(), nullptr, 3, ITEM_CREATE);
    EXPECT_EQ(none.error, STORAGE_ERROR_INVALID);
  }
  {
    // An existing object keeps its stored ID; the argument is ignored.
    UI_STORAGE_ITEM existing(storage_.get(), "OBJ", 99, ITEM_OPEN_OR_CREATE);
    ASSERT_EQ(existing.error, 0);
    EXPECT_EQ(existing.objectId, 7);
    EXPECT_STREQ(existing.name, "OBJ");
    EXPECT_EQ(existing.Size(), 300u);
    EXPECT_EQ(existing.accessFlags & ITEM_WRITE, 0);
  }
  EXPECT_EQ(storage_->error, 0);

  Reopen(0);
  UI_STORAGE_ITEM readOnly(storage_.get(), "OBJ", 0, ITEM_WRITE);
  ASSERT_EQ(readOnly.error, 0);
  EXPECT_EQ(readOnly.accessFlags, ITEM_READ);
  EXPECT_EQ(readOnly.WriteBytes("x", 1), -1);
}

TEST_F(CreateTest, OpenOrCreateTwiceSharesOneSlot) {
  UI_STORAGE_ITEM first(storage_.get(), "NEW", 5, ITEM_OPEN_OR_CREATE);
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(first.accessFlags, ITEM_OPEN_OR_CREATE | ITEM_WRITE);  // created, so writable
  UI_STORAGE_ITEM second(storage_.get(), "NEW", 6, ITEM_OPEN_OR_CREATE);
  ASSERT_EQ(second.error, 0);
  EXPECT_EQ(second.slotIndex, first.slotIndex);
  EXPECT_EQ(storage_->openObjects[first.slotIndex].useCount, 2);
  EXPECT_EQ(second.objectId, 5);
  EXPECT_EQ(RootSlot().inode.size, 23u + 13u);  // one entry only
  ASSERT_EQ(first.WriteBytes("abc", 3), 3);
  EXPECT_EQ(second.Size(), 3u);
}

TEST_F(CreateTest, CreateReplacesAnObjectFreeingItsBlocksAndInode) {
  MakeObject("A", 7, 600);  // inode 1, blocks 6, 7, 8
  MakeObject("B", 9, 0);    // inode 2
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  {
    StorageReader file = Flushed();
    EXPECT_EQ(file.Inode(1)->direct[2], 8);
  }
  uint32_t before = Now();
  {
    UI_STORAGE_ITEM item(storage_.get(), "A", 11, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    EXPECT_EQ(item.Size(), 0u);
    EXPECT_EQ(item.objectId, 11);
    OpenObjectSlot& slot = storage_->openObjects[item.slotIndex];
    EXPECT_EQ(slot.inodeNumber, 1u);  // the freed inode is the next one handed out
    EXPECT_GE(slot.inode.createdTime, before);
    EXPECT_EQ(slot.inode.modifiedTime, slot.inode.createdTime);
    EXPECT_EQ(slot.inode.links, 1);
    EXPECT_EQ(slot.inode.direct[0], 0);
  }
  StorageReader file = Flushed();
  // The new entry is the last; B moved down over the old one.
  EXPECT_EQ(file.Directory(0), With(DotEntries(0, 0), {Entry(2, "B", 9), Entry(1, "A", 11)}));
  InodeFields a = *file.Inode(1);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.links, 1);
  EXPECT_EQ(a.direct, (std::array<uint16_t, 21>{}));
  test_support::HeaderFields header = file.Header();
  EXPECT_EQ(header.freeInodeHead, 3u);
  // Freed in map order: 6 became the head of an empty list, 7 and 8 its entries.
  EXPECT_EQ(header.freeBlockHead, 6);
  EXPECT_EQ(*file.Block(6), test_support::FreeListBlockBytes({7, 8}, 0));
  // A freed block keeps only its last two bytes.
  Bytes seven(256, 0);
  seven[254] = data[256 + 254];
  seven[255] = data[256 + 255];
  EXPECT_EQ(*file.Block(7), seven);
  EXPECT_EQ(*file.Block(8), Bytes(256, 0));
  EXPECT_EQ(file.FreeBlocks(), (std::vector<uint16_t>{7, 8, 6}));
}

TEST_F(CreateTest, CreateRefusesWhatCannotBeErased) {
  ASSERT_EQ(storage_->MakeDirectory("DIR"), 0);
  MakeObject("OPEN", 1, 20);
  UI_STORAGE_ITEM held(storage_.get(), "OPEN", 0, ITEM_WRITE);
  ASSERT_EQ(held.error, 0);
  const Bytes before = Flushed().bytes();
  for (const char* name : {"OPEN", "DIR"}) {
    SCOPED_TRACE(name);
    UI_STORAGE_ITEM item(storage_.get(), name, 4, ITEM_WRITE | ITEM_CREATE);
    EXPECT_EQ(item.error, STORAGE_ERROR_DENIED);
    EXPECT_EQ(item.slotIndex, -1);
    EXPECT_EQ(storage_->error, 0);
  }
  EXPECT_EQ(held.Size(), 20u);
  // Nothing changed: one entry per name, the same inodes, the same blocks.
  EXPECT_EQ(Flushed().bytes(), before);
}

TEST_F(CreateTest, AReadOnlyStorageCreatesNothing) {
  MakeObject("OBJ", 1, 20);
  Reopen(0);
  const Bytes saved = ReadFileBytes(Name());
  const InodeNumber freeHead = storage_->header->FreeInodeHead();
  test_support::FaultyHost host;
  {
    test_support::ScopedHost installed(host);
    struct Case {
      const char* path;
      uint16_t flags;
    };
    for (Case c : {Case{"NEW", ITEM_CREATE}, Case{"NEW", ITEM_OPEN_OR_CREATE},
                   Case{"NEW", ITEM_WRITE | ITEM_CREATE}, Case{"OBJ", ITEM_CREATE}}) {
      SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
      UI_STORAGE_ITEM item(storage_.get(), c.path, 0, c.flags);
      EXPECT_EQ(item.error, STORAGE_ERROR_DENIED);
      EXPECT_EQ(item.slotIndex, -1);
    }
    EXPECT_EQ(storage_->error, 0);
    EXPECT_EQ(storage_->header->FreeInodeHead(), freeHead);
    EXPECT_EQ(RootSlot().inode.size, 23u + 13u);
    UI_STORAGE_ITEM still(storage_.get(), "OBJ", 0, 0);
    EXPECT_EQ(still.error, 0);
    EXPECT_EQ(still.Size(), 20u);
  }
  EXPECT_EQ(host.Count(test_support::HostCall::kPWrite), 0);
  storage_.reset();
  EXPECT_EQ(ReadFileBytes(Name()), saved);
}

TEST_F(CreateTest, NamesOfSixtyFourBytesAreRefused) {
  const std::string name63(63, 'x');
  const std::string name64(64, 'y');
  for (uint16_t flags : {uint16_t(ITEM_CREATE), uint16_t(ITEM_OPEN_OR_CREATE)}) {
    UI_STORAGE_ITEM item(storage_.get(), name64.c_str(), 0, flags);
    EXPECT_EQ(item.error, STORAGE_ERROR_NAME_TOO_LONG);
  }
  EXPECT_EQ(RootSlot().inode.size, 23u);
  UI_STORAGE_ITEM item(storage_.get(), name63.c_str(), 0, ITEM_CREATE);
  ASSERT_EQ(item.error, 0);
  EXPECT_EQ(std::string(item.name), std::string(31, 'x'));  // the handle keeps 31
  EXPECT_EQ(Flushed().Directory(0), With(DotEntries(0, 0), {Entry(1, name63)}));
}

// Changes live in memory until a save, so the block an entry needs can be
// refused only by the storage's own limit: its file at the 65,536 blocks a
// storage can address (the blocks past the last one used are zeros).
TEST_F(CreateTest, AnEntryThatCannotBeWrittenTakesNoInode) {
  // Fill the root's first block exactly, so that the next entry needs a block.
  MakeObject(std::string(63, 'a').c_str(), 0, 0);
  MakeObject(std::string(63, 'b').c_str(), 0, 0);
  MakeObject(std::string(63, 'c').c_str(), 0, 0);
  MakeObject("dddd", 0, 0);
  ReopenAtTheBlockLimit();
  ASSERT_EQ(RootSlot().inode.size, 256u);
  const InodeNumber freeHead = storage_->header->FreeInodeHead();
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      UI_STORAGE_ITEM item(storage_.get(), "X", 0, ITEM_WRITE | ITEM_CREATE);
      EXPECT_EQ(item.error, STORAGE_ERROR_FULL);
      EXPECT_EQ(item.slotIndex, -1);
    }
    // The storage goes on: no code left behind, the inode still free.
    EXPECT_EQ(storage_->error, 0);
    EXPECT_EQ(storage_->header->FreeInodeHead(), freeHead);
    EXPECT_EQ(RootSlot().inode.size, 256u);
  }
}

// Every inode in use (the chain's head one past the table): a new object or
// directory is refused as a full storage, and nothing changes.
TEST_F(CreateTest, AFullInodeTableRefusesNewEntriesAsFullAndChangesNothing) {
  while (storage_->header->FreeInodeHead() < storage::kInodeLimit) ASSERT_NE(storage_->AllocateInode(), 0u);
  const Bytes before = Flushed().bytes();
  {
    UI_STORAGE_ITEM item(storage_.get(), "X", 0, ITEM_WRITE | ITEM_CREATE);
    EXPECT_EQ(item.error, STORAGE_ERROR_FULL);
  }
  EXPECT_EQ(storage_->error, 0);
  EXPECT_EQ(storage_->MakeDirectory("D"), -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_FULL);
  storage_->error = 0;
  EXPECT_EQ(storage_->PartialChangeCode(), 0);
  EXPECT_EQ(Flushed().bytes(), before);
  EXPECT_EQ(storage_->header->FreeInodeHead(), storage::kInodeLimit);
}

TEST_F(CreateTest, ADirectoryThatCannotBeMadeLeavesNothingBehind) {
  // The entries that need a new block cannot get one: the storage is at its
  // block limit. The refused MakeDirectory leaves the storage as it was (a
  // block it took back on the free list, the inode back on the chain) and the
  // root's links unchanged.
  auto refusedWhenFull = [&] {
    const Bytes before = Flushed().bytes();
    EXPECT_EQ(storage_->MakeDirectory("NEWDIR"), -1);
    EXPECT_EQ(storage_->error, STORAGE_ERROR_FULL);
    storage_->error = 0;
    EXPECT_EQ(RootSlot().inode.links, 0x8002);
    EXPECT_EQ(Flushed().bytes(), before);
  };
  // 1. The new directory's own "." entry finds no block.
  {
    SCOPED_TRACE("no block for \".\"");
    ReopenAtTheBlockLimit();
    refusedWhenFull();
  }
  // 2. The "." entry takes a free block, but the parent's entry needs a new
  // one: a free block, and a root whose first block is exactly full.
  storage_.reset();
  ASSERT_EQ(::unlink(Name().c_str()), 0);
  SetUp();
  MakeObject("F", 0, 1);  // block 6
  ASSERT_EQ(storage_->EraseObject("F"), 0);
  MakeObject(std::string(63, 'a').c_str(), 0, 0);
  MakeObject(std::string(63, 'b').c_str(), 0, 0);
  MakeObject(std::string(63, 'c').c_str(), 0, 0);
  MakeObject("dddd", 0, 0);
  ReopenAtTheBlockLimit();
  ASSERT_EQ(RootSlot().inode.size, 256u);
  ASSERT_EQ(storage_->header->freeBlockHead, 6);
  {
    SCOPED_TRACE("no block for the parent's entry");
    refusedWhenFull();
    EXPECT_EQ(RootSlot().inode.size, 256u);
  }
}

}  // namespace

namespace {

// A directory that cannot be made is taken back; when the host fails even
// that (its block cannot be put back on the free-block list), the storage
// must not save a file with a block that nothing owns: the save is refused,
// or the file it writes is consistent. Every host call of the making is
// failed in turn, with every later call, in a cache of one slot and of 32.
TEST(MakeDirectoryFaultTest, AFailedMakeNeverSavesABlockNothingOwns) {
  const uint16_t saved = UI_STORAGE::defaultCacheSlots;
  for (uint16_t slots : {1, 32}) {
    SCOPED_TRACE("cache slots " + std::to_string(slots));
    UI_STORAGE::defaultCacheSlots = slots;
    TempDir dir;
    const std::string path = dir.File("s.dat");
    {
      // Blocks on the free-block list, so that the new directory reuses one.
      UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      UI_STORAGE_ITEM item(&s, "OLD", 0, ITEM_CREATE | ITEM_WRITE);
      std::vector<uint8_t> bytes(2000, 1);
      ASSERT_EQ(item.WriteBytes(bytes.data(), 2000), 2000);
      ASSERT_EQ(item.Close(), 0);
      ASSERT_EQ(s.EraseObject("OLD"), 0);
      ASSERT_EQ(s.SaveStorage(0), 0);
    }
    const Bytes original = ReadFileBytes(path);
    int total = 0;
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      test_support::FaultyHost probe;
      test_support::ScopedHost installed(probe);
      ASSERT_EQ(s.MakeDirectory("D"), 0);
      total = probe.Total();
    }
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE("failing from call " + std::to_string(n));
      test_support::WriteFileBytes(path, original);
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(s.error, 0);
      int made = 0;
      {
        test_support::FaultyHost host;
        host.Add(test_support::FailAnyCall(n, ENOSPC, true));
        test_support::ScopedHost installed(host);
        made = s.MakeDirectory("D");
      }
      s.error = 0;
      if (s.SaveStorage(0) != 0) continue;  // refused: the file is the old one
      storage::CheckReport report = storage::CheckStorage(path);
      ASSERT_EQ(report.status, 0) << (report.problems.empty() ? report.error : report.problems[0].detail);
      UI_STORAGE again(path.c_str(), 0);
      EXPECT_EQ(again.ChangeCurrentDirectory("D") == 0, made == 0);
    }
  }
  UI_STORAGE::defaultCacheSlots = saved;
}

}  // namespace
