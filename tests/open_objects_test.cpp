// Open-object table and object handles: one slot per open object shared by
// every handle on it, the table growing by five, slot reuse, the blank handle,
// AttachToSlot / AttachedSlot, and the close that writes the inode back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::TempDir;

// Fixture in which every test gets a new storage file in its own temp directory, with helpers that
// open handles and look at the shared open-object table and at the inodes the file holds.
class OpenObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    // An ASSERT in SetUp ends the test before its body runs, so no test body ever sees a storage
    // that failed to open.
    ASSERT_EQ(storage_->error, 0);
  }

  // EXPECT rather than ASSERT, so a failed open is recorded but the caller still gets the handle;
  // a slotIndex of 0 or more means the handle is attached.
  std::unique_ptr<UI_STORAGE_ITEM> Open(const std::string& path, uint16_t flags) {
    auto item = std::make_unique<UI_STORAGE_ITEM>(storage_.get(), path.c_str(), 0, flags);
    EXPECT_EQ(item->error, 0) << path;
    EXPECT_GE(item->slotIndex, 0) << path;
    return item;
  }

  // Creates an object and closes it again, so that its inode is on disk.
  InodeNumber Make(const std::string& path) {
    auto item = Open(path, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    // The slot's inode number is read while `item` is still alive; its destruction at the return
    // is the close, after which the slot may be free and reused.
    return Slot(*item).inodeNumber;
  }

  // at() checks the index against the table, so a test holding a bad slotIndex fails instead of
  // reading outside it.
  OpenObjectSlot& Slot(const UI_STORAGE_ITEM& item) { return storage_->openObjects.at(item.slotIndex); }

  // The inode as the file holds it (the inode table bypasses the open slots).
  Inode OnDisk(InodeNumber n) {
    Inode inode;
    // On a failed read the EXPECT records it and a default Inode is returned, so later field
    // checks also fail visibly.
    EXPECT_EQ(storage_->ReadInode(n, inode), 0);
    return inode;
  }

  std::vector<int16_t> UseCounts() const {
    std::vector<int16_t> counts;
    for (const OpenObjectSlot& slot : storage_->openObjects) counts.push_back(slot.useCount);
    // The vector length and openObjectCount must always agree; every test that lists use counts
    // checks it.
    EXPECT_EQ(counts.size(), storage_->openObjectCount);
    return counts;
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

// Bytes are seed + 7·i modulo 256 (seed 1 gives 1, 8, 15, …), so neighbouring bytes differ and a
// read at a shifted offset shows.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST_F(OpenObjectsTest, NewStorageHasFiveSlotsWithTheRootInTheFirst) {
  // Slot 0 holds the root with one use, the current directory's handle; the other four start
  // empty.
  EXPECT_EQ(UseCounts(), (std::vector<int16_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(storage_->openObjects[0].inodeNumber, 0u);
  EXPECT_EQ(storage_->currentDirectory->slotIndex, 0);
}

TEST_F(OpenObjectsTest, TwoWritableHandlesShareOneSlotAndTheSecondCloseWritesTheInode) {
  InodeNumber n = Make("~X");
  auto first = Open("~X", ITEM_WRITE);
  auto second = Open("~X", ITEM_WRITE);
  ASSERT_EQ(first->slotIndex, second->slotIndex);
  EXPECT_EQ(Slot(*first).useCount, 2);

  std::vector<uint8_t> data = Pattern(300, 1);
  ASSERT_EQ(first->WriteBytes(data.data(), 300), 300);
  EXPECT_EQ(second->Size(), 300u);
  EXPECT_EQ(second->position, 0);  // each handle has its own position
  std::vector<uint8_t> seen(300);
  ASSERT_EQ(second->ReadBytes(seen.data(), 300), 300);
  EXPECT_EQ(seen, data);
  // Snapshot of the shared inode before either close, to compare with what the last close writes.
  Inode expected = Slot(*second).inode;

  first.reset();
  EXPECT_EQ(Slot(*second).useCount, 1);
  EXPECT_EQ(OnDisk(n).size, 0u) << "the first close must not write the inode";

  second.reset();
  Inode written = OnDisk(n);
  EXPECT_EQ(written.size, 300u);
  EXPECT_EQ(written.direct, expected.direct);
  // 300 bytes fill two 256-byte blocks, so the second direct pointer must be set.
  EXPECT_NE(written.direct[1], 0);
  EXPECT_EQ(written.links, 1);
}

// A handle without ITEM_WRITE closing last, after a writable handle wrote
// through the same slot, must not drop the new size and block map.
TEST_F(OpenObjectsTest, LastCloseByReadOnlyHandleAfterAWriteStillWritesTheInode) {
  InodeNumber n = Make("~X");
  auto writer = Open("~X", ITEM_WRITE);
  auto reader = Open("~X", ITEM_READ);
  ASSERT_EQ(writer->slotIndex, reader->slotIndex);
  std::vector<uint8_t> data = Pattern(600, 9);
  ASSERT_EQ(writer->WriteBytes(data.data(), 600), 600);
  Slot(*reader).inode.modifiedTime = 1;  // so that the stamp at close shows

  writer.reset();
  EXPECT_EQ(OnDisk(n).size, 0u);
  reader.reset();

  Inode written = OnDisk(n);
  EXPECT_EQ(written.size, 600u);
  // 600 bytes need three blocks, so direct[2] is set only if the write's block map reached the
  // file.
  EXPECT_NE(written.direct[2], 0);
  // The last close stamps the modification time because the slot was written, so it ends above the
  // 1 set earlier.
  EXPECT_GT(written.modifiedTime, 1u);

  auto again = Open("~X", ITEM_READ);
  std::vector<uint8_t> back(600);
  ASSERT_EQ(again->ReadBytes(back.data(), 600), 600);
  EXPECT_EQ(back, data);
}

TEST_F(OpenObjectsTest, LastCloseWithoutWriteFlagCarriesAnyChangeOfTheSlotToTheFile) {
  InodeNumber n = Make("~X");
  auto reader = Open("~X", ITEM_READ);
  // A change in the shared copy that no write made (as an erase or a link
  // makes): the reader closing last must not drop it, nor stamp the time.
  const uint32_t modified = Slot(*reader).inode.modifiedTime;
  // Only the shared copy changes; no write goes through the reader, so the slot's modified flag
  // stays clear.
  Slot(*reader).inode.createdTime = 4242;
  reader.reset();
  EXPECT_EQ(OnDisk(n).createdTime, 4242u);
  EXPECT_EQ(OnDisk(n).modifiedTime, modified);
}

TEST_F(OpenObjectsTest, LastWritableCloseOfAnUnmodifiedSlotKeepsModifiedTime) {
  InodeNumber n = Make("~X");
  auto writer = Open("~X", ITEM_WRITE);
  // Opening alone leaves the slot unmodified, so the close must write the inode without a new time
  // stamp.
  EXPECT_EQ(Slot(*writer).modified, 0);
  Slot(*writer).inode.modifiedTime = 12345;
  writer.reset();
  EXPECT_EQ(OnDisk(n).modifiedTime, 12345u);
}

// Slot 0 is the root, so four objects fill slots 1 to 4 and the fifth forces the first growth.
TEST_F(OpenObjectsTest, TableGrowsByFiveAndEarlierHandlesKeepWorking) {
  std::vector<std::unique_ptr<UI_STORAGE_ITEM>> handles;
  for (char c = 'A'; c <= 'D'; ++c) {
    handles.push_back(Open(std::string("~") + c, ITEM_OPEN_OR_CREATE | ITEM_WRITE));
    ASSERT_EQ(handles.back()->WriteBytes(&c, 1), 1);
  }
  EXPECT_EQ(UseCounts(), (std::vector<int16_t>{1, 1, 1, 1, 1}));

  handles.push_back(Open("~E", ITEM_OPEN_OR_CREATE | ITEM_WRITE));
  // Growth adds five entries: 5 becomes 10, with the new object in the first added slot.
  EXPECT_EQ(storage_->openObjectCount, 10);
  EXPECT_EQ(handles.back()->slotIndex, 5);
  EXPECT_EQ(UseCounts(), (std::vector<int16_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));

  // The earlier handles (and the current directory) still reach their objects.
  for (size_t i = 0; i < 4; ++i) {
    UI_STORAGE_ITEM& item = *handles[i];
    EXPECT_EQ(item.slotIndex, static_cast<int16_t>(i + 1));
    const char more = 'a' + static_cast<char>(i);
    ASSERT_EQ(item.WriteBytes(&more, 1), 1);
    char back[2] = {};
    // Two one-byte writes left the position at 2; rewinding lets one read return both bytes.
    item.position = 0;
    ASSERT_EQ(item.ReadBytes(back, 2), 2);
    EXPECT_EQ(back[0], 'A' + static_cast<char>(i));
    EXPECT_EQ(back[1], more);
  }
  EXPECT_EQ(storage_->currentDirectory->LocateEntry("E"), 1);

  for (char c = 'F'; c <= 'J'; ++c) handles.push_back(Open(std::string("~") + c, ITEM_OPEN_OR_CREATE));
  EXPECT_EQ(storage_->openObjectCount, 15);
  EXPECT_EQ(handles.back()->slotIndex, 10);

  // Closing every handle frees their slots but does not shrink the table: 15 entries remain, only
  // the root in use.
  handles.clear();
  std::vector<int16_t> expected(15, 0);
  expected[0] = 1;
  EXPECT_EQ(UseCounts(), expected);
  for (char c = 'A'; c <= 'D'; ++c) {
    auto item = Open(std::string("~") + c, ITEM_READ);
    // Each object got one byte in the first loop and one more after the growth.
    EXPECT_EQ(item->Size(), 2u) << c;
  }
}

TEST_F(OpenObjectsTest, AFreedSlotIsReusedBeforeTheTableGrows) {
  auto a = Open("~A", ITEM_OPEN_OR_CREATE);
  auto b = Open("~B", ITEM_OPEN_OR_CREATE);
  auto c = Open("~C", ITEM_OPEN_OR_CREATE);
  auto d = Open("~D", ITEM_OPEN_OR_CREATE);
  ASSERT_EQ(b->slotIndex, 2);
  b.reset();
  // ClaimOpenSlot returns the lowest free index without marking it used, so asking twice gives 2
  // both times.
  EXPECT_EQ(storage_->ClaimOpenSlot(), 2);  // a claim does not take the slot
  EXPECT_EQ(storage_->ClaimOpenSlot(), 2);
  auto e = Open("~E", ITEM_OPEN_OR_CREATE);
  EXPECT_EQ(e->slotIndex, 2);
  // The freed slot 2 took E, so the table stayed at five entries.
  EXPECT_EQ(storage_->openObjectCount, 5);
}

// Slot indexes are signed 16-bit: the table stops growing before they would
// wrap, and the attach then fails with code 8, leaving the handle unattached.
TEST_F(OpenObjectsTest, TableStopsGrowingWhereSlotIndexesEnd) {
  // With 32,765 entries all in use, growing by five would reach 32,770, past the largest int16_t
  // index of 32,767.
  const uint16_t full = 32765;
  storage_->openObjects.resize(full);
  for (uint16_t i = 5; i < full; ++i) {
    storage_->openObjects[i].useCount = 1;
    // Distinct inode numbers keep inode 7 from matching any slot, so the attach must claim a new
    // one.
    storage_->openObjects[i].inodeNumber = 100000u + i;
  }
  for (uint16_t i = 1; i < 5; ++i) {
    storage_->openObjects[i].useCount = 1;
    storage_->openObjects[i].inodeNumber = 200000u + i;
  }
  storage_->openObjectCount = full;

  DirectoryEntry entry;
  entry.inodeNumber = 7;
  UI_STORAGE_ITEM item;
  item.AttachToSlot(storage_.get(), entry, Inode{}, 0);
  EXPECT_EQ(item.error, STORAGE_ERROR_NO_MEMORY);
  EXPECT_EQ(item.storage, nullptr);
  EXPECT_EQ(item.slotIndex, -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_NO_MEMORY);
  EXPECT_EQ(storage_->openObjectCount, full);

  // The table is put back to five real entries so the fixture's teardown closes the root and
  // storage as usual.
  storage_->openObjects.resize(5);
  for (uint16_t i = 1; i < 5; ++i) storage_->openObjects[i] = OpenObjectSlot{};
  storage_->openObjectCount = 5;
  storage_->error = 0;
}

TEST_F(OpenObjectsTest, FindOpenSlotFindsTheInUseSlotOrLeavesCode5) {
  InodeNumber n = Make("~X");
  storage_->error = 0;
  // With X closed no slot holds its inode, so the lookup fails and leaves the denied code in the
  // storage.
  EXPECT_EQ(storage_->FindOpenSlot(n), -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_DENIED);
  storage_->error = 0;
  auto item = Open("~X", ITEM_READ);
  EXPECT_EQ(storage_->FindOpenSlot(n), item->slotIndex);
  // The root's inode 0 is always in slot 0 while the current directory is the root.
  EXPECT_EQ(storage_->FindOpenSlot(0), 0);
  EXPECT_EQ(storage_->error, 0);
}

TEST_F(OpenObjectsTest, BlankHandleFailsWithCode2AndItsDestructionChangesNothing) {
  // Flushing first makes the byte snapshot complete, so any write by the blank handle's
  // destruction would show below.
  ASSERT_EQ(storage_->FlushStorage(), 0);
  std::vector<uint8_t> before = test_support::StorageContent(*storage_);
  std::vector<int16_t> counts = UseCounts();
  {
    UI_STORAGE_ITEM blank;
    EXPECT_EQ(blank.error, 0);
    EXPECT_EQ(blank.storage, nullptr);
    EXPECT_EQ(blank.slotIndex, -1);
    // The close starts with AttachedSlot: on a blank handle it stops there.
    EXPECT_EQ(blank.AttachedSlot(), nullptr);
    EXPECT_EQ(blank.error, STORAGE_ERROR_NOT_FOUND);
    blank.error = 0;
    char byte = 0;
    EXPECT_EQ(blank.ReadBytes(&byte, 1), -1);
    EXPECT_EQ(blank.error, STORAGE_ERROR_NOT_FOUND);
    blank.error = 0;
    // With the write flag set, the write fails because nothing is attached, not because of the
    // access flags.
    blank.accessFlags = ITEM_WRITE;
    EXPECT_EQ(blank.WriteBytes(&byte, 1), -1);
    EXPECT_EQ(blank.error, STORAGE_ERROR_NOT_FOUND);
    EXPECT_EQ(blank.Size(), 0u);
  }
  EXPECT_EQ(UseCounts(), counts);
  EXPECT_EQ(storage_->error, 0);
  ASSERT_EQ(storage_->FlushStorage(), 0);
  EXPECT_EQ(test_support::StorageContent(*storage_), before);
}

TEST_F(OpenObjectsTest, AttachedSlotRefusesAnInvalidSlotIndexWithCode6) {
  auto item = Open("~X", ITEM_OPEN_OR_CREATE);
  const int16_t kept = item->slotIndex;
  // 5 equals the table size, one past the last entry; -1 and 300 lie further outside.
  for (int16_t bad : {int16_t{-1}, int16_t{5}, int16_t{300}}) {
    item->slotIndex = bad;
    item->error = 0;
    EXPECT_EQ(item->AttachedSlot(), nullptr) << bad;
    EXPECT_EQ(item->error, STORAGE_ERROR_BAD_SLOT) << bad;
  }
  item->slotIndex = kept;
  item->error = 0;
  // A slot whose use count is below zero is refused like an index outside the table.
  Slot(*item).useCount = -1;
  EXPECT_EQ(item->AttachedSlot(), nullptr);
  EXPECT_EQ(item->error, STORAGE_ERROR_BAD_SLOT);
  // The count is restored so the handle's close at the end of the test finds a valid slot.
  Slot(*item).useCount = 1;
  item->error = 0;
  EXPECT_EQ(item->AttachedSlot(), &Slot(*item));
}

TEST_F(OpenObjectsTest, AttachToSlotFillsAFreeSlotFromTheGivenInode) {
  InodeNumber n = Make("~X");
  {
    auto writer = Open("~X", ITEM_WRITE);
    std::vector<uint8_t> data = Pattern(10, 3);
    ASSERT_EQ(writer->WriteBytes(data.data(), 10), 10);
  }
  // Read after the writer's close, so the inode holds the 10-byte size and its block.
  Inode inode = OnDisk(n);
  DirectoryEntry entry;
  entry.inodeNumber = n;
  entry.extraWord1 = 0x1111;
  entry.extraWord2 = 0x2222;

  UI_STORAGE_ITEM item;
  item.position = 77;
  // The last argument 0 attaches without truncating; 1 would empty the object, as a later test
  // shows.
  item.AttachToSlot(storage_.get(), entry, inode, 0);
  ASSERT_EQ(item.error, 0);
  EXPECT_EQ(item.storage, storage_.get());
  EXPECT_EQ(item.slotIndex, 1);
  // Attaching resets the handle's position, here from 77 to 0.
  EXPECT_EQ(item.position, 0);
  const OpenObjectSlot& slot = Slot(item);
  EXPECT_EQ(slot.useCount, 1);
  EXPECT_EQ(slot.inodeNumber, n);
  EXPECT_EQ(slot.inode, inode);
  EXPECT_EQ(slot.modified, 0);
  EXPECT_EQ(slot.extraWord1, 0x1111);
  EXPECT_EQ(slot.extraWord2, 0x2222);
}

TEST_F(OpenObjectsTest, AttachToSlotOfAnOpenObjectSharesItsSlotAndIgnoresTheCopy) {
  InodeNumber n = Make("~X");
  auto open = Open("~X", ITEM_WRITE);
  ASSERT_EQ(open->WriteBytes("abc", 3), 3);
  Slot(*open).extraWord1 = 5;

  DirectoryEntry entry;
  entry.inodeNumber = n;
  entry.extraWord1 = 9;
  Inode stale;  // size 0, no blocks
  UI_STORAGE_ITEM item;
  // X is already open, so the attach joins its slot: the stale inode is not copied, and the slot
  // keeps size 3, extraWord1 5 and the modified flag the earlier write set.
  item.AttachToSlot(storage_.get(), entry, stale, 0);
  ASSERT_EQ(item.slotIndex, open->slotIndex);
  EXPECT_EQ(Slot(item).useCount, 2);
  EXPECT_EQ(item.Size(), 3u);
  EXPECT_EQ(Slot(item).extraWord1, 5);
  EXPECT_EQ(Slot(item).modified, 1);
}

TEST_F(OpenObjectsTest, TruncatingAttachEmptiesTheObjectButFreesNoBlock) {
  Make("~X");
  auto open = Open("~X", ITEM_WRITE);
  ASSERT_EQ(open->WriteBytes("abc", 3), 3);
  BlockNumber block = Slot(*open).inode.direct[0];
  ASSERT_NE(block, 0);
  uint16_t freeHead = storage_->header->freeBlockHead;

  DirectoryEntry entry;
  entry.inodeNumber = Slot(*open).inodeNumber;
  UI_STORAGE_ITEM item;
  // Truncating attach: the shared size drops to 0 for every handle, yet direct[0] still names the
  // block and the free-list head is unchanged.
  item.AttachToSlot(storage_.get(), entry, Inode{}, 1);
  EXPECT_EQ(open->Size(), 0u);
  EXPECT_EQ(Slot(item).inode.direct[0], block);
  EXPECT_EQ(storage_->header->freeBlockHead, freeHead);
}

TEST_F(OpenObjectsTest, FailedInodeWriteAtCloseStillReleasesTheSlotAndClearsTheStorageCode) {
  Make("~X");
  // Saved, so that the inode's block is read from the file when the inode is
  // written back (the change goes into a copy of that block): the read fails.
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  auto writer = Open("~X", ITEM_WRITE);
  ASSERT_EQ(writer->WriteBytes("abc", 3), 3);
  const int16_t slot = writer->slotIndex;

  {
    test_support::FaultyHost host;
    test_support::Fault fault;
    fault.kind = test_support::HostCall::kPRead;
    fault.error = EIO;
    // Sticky, so every later pread fails too, not just the first.
    fault.sticky = true;
    host.Add(fault);
    test_support::ScopedHost installed(host);
    // The close runs inside the scope where the faulty host is installed, so its inode write meets
    // the failing read.
    writer.reset();
    EXPECT_GE(host.FiredCount(), 1);
  }

  // The slot is released even though writing the inode failed, and the storage-wide error is left
  // at 0.
  EXPECT_EQ(storage_->openObjects[slot].useCount, 0);
  EXPECT_EQ(storage_->error, 0);
}

}  // namespace
