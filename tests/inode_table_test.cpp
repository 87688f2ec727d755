// Inode table: inodes by number, inode blocks and index tables made on first
// use, and the free-inode chain, on storage files built byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/storage_content.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::FreshInodeBlockBytes;
using test_support::InodeFields;
using test_support::InodeTableBytes;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using test_support::TransferSpy;
using Bytes = std::vector<uint8_t>;

// The storage's length and bytes as the library holds them (the saved file
// with the changes not yet saved).
off_t Length(UI_STORAGE& s) { return s.Statistics()->size; }
// Both helpers report the library's view, not the bytes on disk, so they show changes made in
// memory before FlushStorage.
Bytes FileBytes(UI_STORAGE& s) { return test_support::StorageContent(s); }

// The 1024 bytes of the unit at block b.
Bytes UnitOf(const Bytes& file, uint32_t b) {
  // A unit is 4 blocks of 256 bytes. For b = 5 that is bytes 1280 to 2303. A unit that would run
  // past the end yields an empty vector, which fails any comparison with real unit bytes.
  if ((b + 4) * 256 > file.size()) return {};
  return Bytes(file.begin() + b * 256, file.begin() + (b + 4) * 256);
}

// Copies a library Inode into the support struct so it can be compared with the independent
// encoder's fields. The free-chain link goes through NextFree.
InodeFields Fields(const Inode& inode) {
  InodeFields f;
  f.size = inode.size;
  f.createdTime = inode.createdTime;
  f.modifiedTime = inode.modifiedTime;
  std::copy(inode.direct.begin(), inode.direct.end(), f.direct.begin());
  f.singleIndirect = inode.singleIndirect;
  f.doubleIndirect = inode.doubleIndirect;
  f.links = inode.links;
  f.nextFree = inode.NextFree();
  return f;
}

// An inode with every field different.
InodeFields Distinct(uint32_t seed) {
  InodeFields f;
  f.size = 0x01020304 + seed;
  f.createdTime = 0x11111111 + seed;
  f.modifiedTime = 0x22222222 + seed;
  for (size_t i = 0; i < f.direct.size(); ++i) f.direct[i] = static_cast<uint16_t>(0x100 * seed + i + 1);
  f.singleIndirect = 0x3333;
  f.doubleIndirect = 0x4444;
  f.links = 0x8005;
  return f;
}

Inode ToInode(const InodeFields& f) {
  Inode inode;
  inode.size = f.size;
  inode.createdTime = f.createdTime;
  inode.modifiedTime = f.modifiedTime;
  std::copy(f.direct.begin(), f.direct.end(), inode.direct.begin());
  inode.singleIndirect = f.singleIndirect;
  inode.doubleIndirect = f.doubleIndirect;
  inode.links = f.links;
  inode.SetNextFree(f.nextFree);
  return inode;
}

// A free inode reads as all zero apart from the number of the next free inode.
InodeFields FreeInode(uint32_t next) {
  InodeFields f;
  f.nextFree = next;
  return f;
}

class InodeTableTest : public ::testing::Test {
 protected:
  // Writes the image to the test file and opens it with the given flags. EXPECT is used because
  // ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<UI_STORAGE> Open(const StorageImage& image, uint16_t flags) {
    image.WriteTo(path_);
    auto s = std::make_unique<UI_STORAGE>(path_.c_str(), flags);
    EXPECT_EQ(s->error, 0);
    return s;
  }

  TempDir dir_;
  std::string path_ = dir_.File("inodes.dat");
};

// The header is block 0, and each 4-block unit holds 16 inodes of 64 bytes. Inode 0's unit fills
// blocks 1 to 4, so the length is 5 × 256. Inodes 1 to 15 fit in that unit. Inode 16 needs
// inodeTable[1], so a new unit goes to block 5 and the length becomes 9 × 256.
TEST_F(InodeTableTest, TheFirstAllocationMakesBlocksOneToFourAndTheSeventeenthMakesTheNext) {
  TransferSpy spy;
  // A bare header: opening reads inode 0 and so makes its block at block 1.
  auto s = Open(StorageImage(), STORAGE_WRITE);
  EXPECT_EQ(s->header->inodeTable[0], 1);
  // Points the chain at the root, so the first allocation hands out 0.
  s->header->SetFreeInodeHead(0);

  EXPECT_EQ(s->AllocateInode(), 0u);
  EXPECT_EQ(s->error, 0);
  EXPECT_EQ(s->header->inodeTable[0], 1);
  EXPECT_EQ(s->header->FreeInodeHead(), 1u);
  ASSERT_EQ(Length(*s), 5 * 256);
  EXPECT_EQ(UnitOf(FileBytes(*s), 1), FreshInodeBlockBytes(0));

  for (InodeNumber expected = 1; expected <= 15; ++expected) EXPECT_EQ(s->AllocateInode(), expected);
  EXPECT_EQ(Length(*s), 5 * 256);  // nothing more until the chain leaves block 0
  EXPECT_EQ(s->AllocateInode(), 16u);
  EXPECT_EQ(s->header->FreeInodeHead(), 17u);
  EXPECT_EQ(s->header->inodeTable[1], 5);
  ASSERT_EQ(Length(*s), 9 * 256);
  EXPECT_EQ(UnitOf(FileBytes(*s), 5), FreshInodeBlockBytes(16));
  // Nothing reaches the file before a save.
  EXPECT_EQ(spy.Writes(), std::vector<off_t>{});

  // The header is read back from the saved bytes to show that the table entries and the chain head
  // reach the file.
  ASSERT_EQ(s->FlushStorage(), 0);
  test_support::HeaderFields header = StorageReader(FileBytes(*s)).Header();
  EXPECT_EQ(header.inodeTable[0], 1);
  EXPECT_EQ(header.inodeTable[1], 5);
  EXPECT_EQ(header.freeInodeHead, 17u);
}

// The header's 82 direct entries cover inodes 0 to 1311 (82 × 16). The 512 entries of the indirect
// table cover 1312 to 9503. Through entry 0 of the double-indirect table, one further table covers
// 9504 to 17695. A new storage has 6 blocks, so appended units land at blocks 6, 10 and 14.
TEST_F(InodeTableTest, FirstAccessesAppendTheTablesAndBlocksTheNumberNeeds) {
  struct Unit {
    uint32_t block;
    Bytes bytes;
  };
  struct Case {
    InodeNumber n;
    std::vector<Unit> appended;  // after the six blocks of a new storage
    std::function<void(const StorageHeader&)> header;
  } cases[] = {
      {1311, {{6, FreshInodeBlockBytes(1296)}},
       [](const StorageHeader& h) { EXPECT_EQ(h.inodeTable[81], 6); }},
      {1312, {{6, InodeTableBytes({10})}, {10, FreshInodeBlockBytes(1312)}},
       [](const StorageHeader& h) { EXPECT_EQ(h.inodeTableIndirect, 6); }},
      {9503, {{6, {}}, {10, FreshInodeBlockBytes(9488)}},
       [](const StorageHeader& h) { EXPECT_EQ(h.inodeTableIndirect, 6); }},
      {9504, {{6, InodeTableBytes({10})}, {10, InodeTableBytes({14})}, {14, FreshInodeBlockBytes(9504)}},
       [](const StorageHeader& h) {
         EXPECT_EQ(h.inodeTableDoubleIndirect, 6);
         EXPECT_EQ(h.inodeTableIndirect, 0);
       }},
      {17695, {{6, InodeTableBytes({10})}, {10, {}}, {14, FreshInodeBlockBytes(17680)}},
       [](const StorageHeader& h) { EXPECT_EQ(h.inodeTableDoubleIndirect, 6); }},
  };
  // 9,503 sits in the last entry of the indirect table; 17,695 in the last
  // entry of the table behind the double-indirect one.
  cases[2].appended[0].bytes = InodeTableBytes({});
  // Entry 511 lies at byte 2 × 511 = 1022. For 9503, (9503 − 1312) / 16 = 511. For 17695, (17695 −
  // 9504) / 16 = 511.
  test_support::PutLe16(cases[2].appended[0].bytes, 2 * 511, 10);
  cases[4].appended[1].bytes = InodeTableBytes({});
  test_support::PutLe16(cases[4].appended[1].bytes, 2 * 511, 14);

  for (bool write : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.n) + (write ? " write" : " read"));
      auto s = Open(StorageImage::NewStorage(1000, 1000), STORAGE_WRITE);
      Inode inode;
      if (write) {
        inode = ToInode(Distinct(3));
        ASSERT_EQ(s->WriteInode(c.n, inode), 0);
      } else {
        ASSERT_EQ(s->ReadInode(c.n, inode), 0);
        // A new inode reads as zero but for its link to the next number.
        EXPECT_EQ(Fields(inode), FreeInode(c.n + 1));
      }
      EXPECT_EQ(s->error, 0);
      c.header(*s->header);
      Bytes file = FileBytes(*s);
      ASSERT_EQ(file.size(), (6 + 4 * c.appended.size()) * 256);
      for (const Unit& u : c.appended) {
        Bytes expected = u.bytes;
        // When writing, the last unit also holds the record at (n % 16) × 64. For 1311 that is
        // slot 15.
        if (write && &u == &c.appended.back()) {
          std::vector<uint8_t> record = test_support::EncodeInode(Distinct(3));
          std::copy(record.begin(), record.end(), expected.begin() + (c.n % 16) * 64);
        }
        EXPECT_EQ(UnitOf(file, u.block), expected) << "unit at " << u.block;
      }
      ASSERT_EQ(s->FlushStorage(), 0);
      StorageReader reader(FileBytes(*s));
      EXPECT_EQ(reader.InodeBlock(c.n), c.appended.back().block);
      EXPECT_EQ(reader.Inode(c.n), write ? Distinct(3) : FreeInode(c.n + 1));
    }
  }
}

// Inode 1312 makes table 6 and block 10, and 1328 adds indirect entry 1, block 14. Inode 9504
// makes tables 18 and 22 and block 26, and 9520 adds entry 1 of table 22, block 30. Inode 1313
// lies in block 10, so the file ends at 34 blocks.
TEST_F(InodeTableTest, LaterBlocksReuseTheTablesAlreadyMade) {
  auto s = Open(StorageImage::NewStorage(1000, 1000), STORAGE_WRITE);
  Inode inode;
  ASSERT_EQ(s->ReadInode(1312, inode), 0);   // table 6, block 10
  ASSERT_EQ(s->ReadInode(1328, inode), 0);   // block 14, entry 1
  ASSERT_EQ(s->ReadInode(9504, inode), 0);   // tables 18 and 22, block 26
  ASSERT_EQ(s->ReadInode(9520, inode), 0);   // block 30, entry 1
  ASSERT_EQ(s->ReadInode(1313, inode), 0);   // nothing new
  Bytes file = FileBytes(*s);
  ASSERT_EQ(file.size(), 34u * 256);
  EXPECT_EQ(UnitOf(file, 6), InodeTableBytes({10, 14}));
  EXPECT_EQ(UnitOf(file, 18), InodeTableBytes({22}));
  EXPECT_EQ(UnitOf(file, 22), InodeTableBytes({26, 30}));
  EXPECT_EQ(UnitOf(file, 30), FreshInodeBlockBytes(9520));
  EXPECT_EQ(Fields(inode), FreeInode(1314));
}

// Numbers from 17696 upward are refused as invalid before any transfer, so nothing is appended and
// no double-indirect table is made.
TEST_F(InodeTableTest, NumbersBeyondTheTableAreRefusedWithNothingAppended) {
  for (InodeNumber n : {17696u, 17711u, 0x10000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    auto s = Open(StorageImage::NewStorage(1000, 1000), STORAGE_WRITE);
    TransferSpy spy;
    Inode inode;
    EXPECT_EQ(s->ReadInode(n, inode), -1);
    EXPECT_EQ(s->error, STORAGE_ERROR_INVALID);
    s->error = 0;
    EXPECT_EQ(s->WriteInode(n, inode), -1);
    EXPECT_EQ(s->error, STORAGE_ERROR_INVALID);
    EXPECT_TRUE(spy.transfers.empty());
    EXPECT_EQ(Length(*s), 1536);
    EXPECT_EQ(s->header->inodeTableDoubleIndirect, 0);
    s->error = 0;
  }
  // The chain at 17,696 (the last inode's successor) is a full table; past
  // it, damage. Either way nothing changes.
  for (auto [head, code] : {std::pair<InodeNumber, int>{17696, STORAGE_ERROR_FULL}, {17697, STORAGE_ERROR_INVALID}}) {
    SCOPED_TRACE(head);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    image.header.freeInodeHead = head;
    auto s = Open(image, STORAGE_WRITE);
    EXPECT_EQ(s->AllocateInode(), 0u);
    EXPECT_EQ(s->error, code);
    EXPECT_EQ(s->header->FreeInodeHead(), head);
    EXPECT_EQ(Length(*s), 1536);
    s->error = 0;
  }
}

// The independent builder places inode 700 in direct entry 43 (700 / 16). Inodes 701, 5001 and
// 12346 share blocks with 700, 5000 and 12345, so the writes use existing blocks and the length is
// unchanged.
TEST_F(InodeTableTest, InodesReadAndWrittenMatchTheIndependentLayout) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  image.SetInode(700, Distinct(1));    // block index 43, direct
  image.SetInode(5000, Distinct(2));   // indirect table
  image.SetInode(12345, Distinct(4));  // behind the double-indirect table
  auto s = Open(image, STORAGE_WRITE);
  for (auto [n, seed] : {std::pair{700u, 1u}, {5000u, 2u}, {12345u, 4u}}) {
    SCOPED_TRACE(n);
    Inode inode;
    ASSERT_EQ(s->ReadInode(n, inode), 0);
    EXPECT_EQ(Fields(inode), Distinct(seed));
    ASSERT_EQ(s->WriteInode(n + 1, ToInode(Distinct(seed + 10))), 0);
  }
  EXPECT_EQ(Length(*s), static_cast<off_t>(image.Length()));  // all blocks existed
  ASSERT_EQ(s->FlushStorage(), 0);
  StorageReader reader(FileBytes(*s));
  EXPECT_EQ(reader.Inode(701), Distinct(11));
  EXPECT_EQ(reader.Inode(5001), Distinct(12));
  EXPECT_EQ(reader.Inode(12346), Distinct(14));
  EXPECT_EQ(reader.Inode(700), Distinct(1));
}

// With flags 0, inode 5 is read from its existing block. Inode 16 needs a new block, and the
// host's EBADF on that append becomes the error. The header entry stays 0 and the file on disk is
// unchanged.
TEST_F(InodeTableTest, AReadOnlyStorageReadsExistingInodesAndCannotMakeBlocks) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  image.SetInode(5, Distinct(5));
  auto s = Open(image, 0);
  Inode inode;
  ASSERT_EQ(s->ReadInode(5, inode), 0);
  EXPECT_EQ(Fields(inode), Distinct(5));
  EXPECT_EQ(s->ReadInode(16, inode), -1);
  EXPECT_EQ(s->error, EBADF);  // the host refuses the append
  EXPECT_EQ(s->header->inodeTable[1], 0);
  EXPECT_EQ(test_support::ReadFileBytes(path_), image.Bytes());
  s->error = 0;
}

// Inode 7 links to 3, so the allocations hand out 7 and then 3. Inode 3 is still fresh, so its
// link to 4 becomes the new head.
TEST_F(InodeTableTest, APushedBackInodeIsHandedOutNext) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  image.SetInode(7, FreeInode(3));  // freed last, in front of 3
  image.header.freeInodeHead = 7;
  auto s = Open(image, STORAGE_WRITE);
  EXPECT_EQ(s->AllocateInode(), 7u);
  EXPECT_EQ(s->header->FreeInodeHead(), 3u);
  EXPECT_EQ(s->AllocateInode(), 3u);
  EXPECT_EQ(s->header->FreeInodeHead(), 4u);
  EXPECT_EQ(Length(*s), 1536);

  // The same through the library: erasing an object pushes its inode.
  const std::string name = dir_.File("erase.dat");
  // The root takes inode 0 and items A and B take 1 and 2, leaving 3 as the head. Erasing A pushes
  // inode 1 in front of 3.
  UI_STORAGE made(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(made.error, 0);
  { UI_STORAGE_ITEM a(&made, "A", 1, ITEM_WRITE | ITEM_CREATE); ASSERT_EQ(a.error, 0); }
  { UI_STORAGE_ITEM b(&made, "B", 2, ITEM_WRITE | ITEM_CREATE); ASSERT_EQ(b.error, 0); }
  ASSERT_EQ(made.header->FreeInodeHead(), 3u);
  ASSERT_EQ(made.EraseObject("A"), 0);
  EXPECT_EQ(made.header->FreeInodeHead(), 1u);
  EXPECT_EQ(made.AllocateInode(), 1u);
  EXPECT_EQ(made.header->FreeInodeHead(), 3u);
}

// Block numbers stop at 65535. A unit appended to a file of 65533 blocks would need blocks 65533
// to 65536, so it is refused as full; at 65532 it fits exactly and the file reaches 65536 blocks.
// Index tables and reads that need a new block are refused in the same way, with no writes.
TEST_F(InodeTableTest, UnitsStopAtBlock65535) {
  struct Case {
    uint32_t blocks;
    BlockNumber made;  // 0: refused
  } cases[] = {{65536, 0}, {65533, 0}, {65532, 65532}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    image.Resize(size_t{c.blocks} * 256);
    auto s = Open(image, STORAGE_WRITE);
    TransferSpy spy;
    EXPECT_EQ(s->MakeInodeBlock(16), c.made);
    if (c.made == 0) {
      EXPECT_EQ(s->error, STORAGE_ERROR_FULL);
      EXPECT_EQ(s->MakeInodeIndexTable(), 0);
      EXPECT_EQ(s->error, STORAGE_ERROR_FULL);
      Inode inode;
      s->error = 0;
      EXPECT_EQ(s->ReadInode(16, inode), -1);
      EXPECT_EQ(s->error, STORAGE_ERROR_FULL);
      EXPECT_EQ(s->header->inodeTable[1], 0);
      EXPECT_TRUE(spy.Writes().empty());
      EXPECT_EQ(Length(*s), static_cast<off_t>(c.blocks) * 256);
      s->error = 0;
    } else {
      EXPECT_EQ(Length(*s), 65536 * 256);
      EXPECT_EQ(UnitOf(FileBytes(*s), c.made), FreshInodeBlockBytes(16));
    }
  }
}

// Reads of the saved file can fail; writes only change memory until a save.
TEST_F(InodeTableTest, HostFailuresGiveTheHostErrorAndKeepWhatWasAlreadyMade) {
  // Reading 1312 builds the indirect table at block 6 in memory only, without any host write.
  auto s = Open(StorageImage::NewStorage(1000, 1000), STORAGE_WRITE);
  TransferSpy spy;
  Inode inode;

  ASSERT_EQ(s->ReadInode(1312, inode), 0);
  EXPECT_EQ(s->header->inodeTableIndirect, 6);
  EXPECT_EQ(UnitOf(FileBytes(*s), 6), InodeTableBytes({10}));
  EXPECT_TRUE(spy.Writes().empty());

  // A storage keeps copies of the tables it made or read; one opened afresh
  // on the same bytes has to read the table from the file.
  ASSERT_EQ(s->FlushStorage(), 0);
  const std::string again = dir_.File("again.dat");
  test_support::WriteFileBytes(again, FileBytes(*s));
  auto fresh = std::make_unique<UI_STORAGE>(again.c_str(), STORAGE_WRITE);
  ASSERT_EQ(fresh->error, 0);
  // The reopened storage must read table 6 from the file, and that read fails with EIO. The retry
  // succeeds, so the failure leaves nothing behind that blocks a later read.
  spy.FailRead(6 * 256, EIO);
  EXPECT_EQ(fresh->ReadInode(1328, inode), -1);
  EXPECT_EQ(fresh->error, EIO);
  ASSERT_EQ(fresh->ReadInode(1328, inode), 0);
  fresh.reset();

  ASSERT_EQ(s->ReadInode(3, inode), 0);
  EXPECT_EQ(s->error, 0);  // a success clears the code
}

// Damaged numbers: one bad number in the header, a table or the chain; the
// access must fail with a code and write nothing.
TEST_F(InodeTableTest, DamagedTableNumbersAndChainHeadsFailWithACode) {
  // Each damage sets one number that points past the file or makes a unit run past it. The 6-block
  // storage ends at block 5, so units at 4 or 7 overrun. AppendUnit returns the block of the unit
  // it adds.
  struct Case {
    const char* what;
    std::function<void(StorageImage&)> damage;
    InodeNumber n;  // accessed with ReadInode and WriteInode
  } cases[] = {
      {"header entry beyond the end", [](StorageImage& i) { i.header.inodeTable[1] = 0xFFF0; }, 16},
      {"header entry whose unit runs past the end", [](StorageImage& i) { i.header.inodeTable[1] = 4; }, 16},
      {"indirect table beyond the end", [](StorageImage& i) { i.header.inodeTableIndirect = 0x9000; }, 1312},
      {"indirect entry beyond the end",
       [](StorageImage& i) { i.header.inodeTableIndirect = i.AppendUnit(InodeTableBytes({0xF000})); }, 1312},
      {"double-indirect table beyond the end", [](StorageImage& i) { i.header.inodeTableDoubleIndirect = 7; },
       9504},
      {"double-indirect entry 0 beyond the end",
       [](StorageImage& i) { i.header.inodeTableDoubleIndirect = i.AppendUnit(InodeTableBytes({0x1234})); },
       9504},
      {"second table entry beyond the end",
       [](StorageImage& i) {
         // Entry 2 of the second-level table names block 40, beyond the 14-block file. Inode 9504
         // + 32 falls in that entry (32 / 16 = 2).
         uint16_t second = i.AppendUnit(InodeTableBytes({0, 0, 40}));
         i.header.inodeTableDoubleIndirect = i.AppendUnit(InodeTableBytes({second}));
       },
       9504 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    c.damage(image);
    auto s = Open(image, STORAGE_WRITE);
    const Bytes before = FileBytes(*s);
    TransferSpy spy;
    Inode inode;
    EXPECT_EQ(s->ReadInode(c.n, inode), -1);
    EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
    s->error = 0;
    EXPECT_EQ(s->WriteInode(c.n, ToInode(Distinct(1))), -1);
    EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
    s->error = 0;
    // The chain head is pointed at the damaged number as well, so AllocateInode must fail the same
    // way and leave the head unchanged.
    s->header->SetFreeInodeHead(c.n);
    EXPECT_EQ(s->AllocateInode(), 0u);
    EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
    EXPECT_EQ(s->header->FreeInodeHead(), c.n);
    EXPECT_TRUE(spy.Writes().empty());
    EXPECT_EQ(FileBytes(*s), before);
    s->error = 0;
  }
}

// The root (0) and inode 5, which has one link, are in use. A chain head naming either one is
// damage, not a free inode.
TEST_F(InodeTableTest, AChainHeadNamingAnInodeInUseIsNotHandedOut) {
  for (InodeNumber head : {0u, 5u}) {
    SCOPED_TRACE(head);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    InodeFields object;
    object.links = 1;
    object.nextFree = 0;
    image.SetInode(5, object);
    image.header.freeInodeHead = head;  // 0 is the root, in use
    auto s = Open(image, STORAGE_WRITE);
    EXPECT_EQ(s->AllocateInode(), 0u);
    EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
    EXPECT_EQ(s->header->FreeInodeHead(), head);
    s->error = 0;
  }
}

// Any numbers in the header's tables, the index tables and the chain: every
// call ends, every failure leaves a code, nothing is written outside the file.
TEST_F(InodeTableTest, RandomTableNumbersNeverCrashOrWriteOutsideTheFile) {
  // The fixed seed makes the 120 rounds repeat exactly. Each round appends eight tables with about
  // one entry in eight set, and scatters numbers over the header. About one access in three uses
  // an arbitrary 32-bit number, and the rest stay below 17696.
  std::mt19937 random(7);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    auto number = [&] { return test_support::RandomBlockNumber(random, 40); };
    for (int u = 0; u < 8; ++u) {
      std::vector<uint16_t> entries;
      for (int e = 0; e < 512; ++e) entries.push_back(random() % 8 == 0 ? number() : 0);
      image.AppendUnit(InodeTableBytes(entries));
    }
    for (size_t i = 1; i < 82; ++i)
      if (random() % 3 == 0) image.header.inodeTable[i] = number();
    image.header.inodeTableIndirect = number();
    image.header.inodeTableDoubleIndirect = number();
    auto s = Open(image, STORAGE_WRITE);
    TransferSpy spy;
    for (int i = 0; i < 30; ++i) {
      InodeNumber n = random() % 3 == 0 ? static_cast<InodeNumber>(random()) : random() % 17696;
      Inode inode;
      if (s->ReadInode(n, inode) != 0) {
        EXPECT_NE(s->error, 0);
      }
      s->error = 0;
      if (s->WriteInode(n, inode) != 0) {
        EXPECT_NE(s->error, 0);
      }
      s->error = 0;
      s->header->SetFreeInodeHead(n);
      InodeNumber got = s->AllocateInode();
      // AllocateInode legitimately returns 0 when the head is 0, so a 0 result only needs an error
      // code for other heads.
      if (got == 0 && n != 0) {
        EXPECT_NE(s->error, 0);
      }
      s->error = 0;
    }
    // After every round, all writes must have stayed inside the file and the length must not
    // exceed 65536 blocks.
    EXPECT_TRUE(spy.WritesStayedInTheFile());
    EXPECT_LE(Length(*s), 65536 * 256);
  }
}

}  // namespace
