// Blocks in use are never handed out by the free-block list: storages built
// byte by byte whose free list names a block that an inode unit, an inode
// index table or an object's map uses, run through the library, through
// StoreImage and through the pixstow program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "image/icon_decode.hpp"
#include "tool/store_image.hpp"

namespace {

using test_support::InodeFields;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using test_support::TransferSpy;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTime = 1700000000;
constexpr size_t kBigSize = 40000;  // 157 blocks: direct, single and double indirection

Bytes Numbered(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

// A 32 x 32 image record as pixstow stores it.
Bytes ImageBytes(uint8_t seed) {
  Bytes bytes = {32, 0, 32, 0};
  for (int i = 0; i < 1024; ++i) bytes.push_back(static_cast<uint8_t>((i + seed) % 16));
  return bytes;
}

// The storage every case starts from, before its free list is added:
//   UI_ICON holds FACE (inode 5, 5 direct blocks) and BIG (inode 6, 40,000
//   bytes: 21 direct blocks, a single-indirect index block naming 128, a
//   double-indirect index block naming one second-level block naming 8);
//   inode block 82 exists (so the inode index table does) and inode block
//   594 (so the double-indirect table and the table its entry 0 names do).
struct Fixture {
  StorageImage image = StorageImage::PixstowStorage(
      kTime, {{"FACE", ImageBytes(1)}, {"BIG", Numbered(kBigSize, 3)}});
  InodeFields face;
  InodeFields big;
  BlockNumber secondLevel = 0;

  Fixture() {
    image.AddInodeBlock(82);
    image.AddInodeBlock(594);
    face = image.GetInode(5);
    big = image.GetInode(6);
    secondLevel = test_support::Le16(BlockBytes(big.doubleIndirect), 0);
  }
  Bytes BlockBytes(BlockNumber b) {
    const uint8_t* at = image.Block(b);
    return Bytes(at, at + 256);
  }
  BlockNumber IndexEntry(BlockNumber index, size_t entry) {
    return test_support::Le16(BlockBytes(index), 2 * entry);
  }
  // Appends genuinely free blocks, then the head free-list block naming
  // `entries` (a number of 0 in `entries` stands for the head block itself).
  // Returns the head's number.
  BlockNumber AddFreeList(std::vector<BlockNumber> entries) {
    BlockNumber head = static_cast<BlockNumber>(image.BlockCount());
    for (BlockNumber& entry : entries)
      if (entry == 0) entry = head;
    image.AppendFreeListBlock(entries, 0);
    image.header.freeBlockHead = head;
    return head;
  }
};

struct InUseCase {
  const char* what;
  // The block the free list names first, from the fixture (0: the head
  // free-list block itself).
  std::function<BlockNumber(Fixture&)> victim;
  bool eraseFaceFirst = false;  // the library session erases FACE before writing
  bool getsNewEntry = false;    // UI_ICON's block: NEW's entry is appended to it
  bool namedByHeader = false;   // the header's freeBlockHead names it (no list block)
};

const std::vector<InUseCase>& InUseCases() {
  static const std::vector<InUseCase> cases = {
      {"the first block of inode block 0", [](Fixture& f) { return f.image.header.inodeTable[0]; }},
      {"the last block of inode block 0",
       [](Fixture& f) { return static_cast<BlockNumber>(f.image.header.inodeTable[0] + 3); }},
      {"a block of inode block 82",
       [](Fixture& f) { return static_cast<BlockNumber>(f.image.InodeBlockNumber(82) + 1); }},
      {"the inode index table", [](Fixture& f) { return f.image.header.inodeTableIndirect; }},
      {"the double-indirect inode index table",
       [](Fixture& f) {
         return static_cast<BlockNumber>(f.image.header.inodeTableDoubleIndirect + 2);
       }},
      {"the inode index table named by the double-indirect one",
       [](Fixture& f) {
         return test_support::Le16(f.BlockBytes(f.image.header.inodeTableDoubleIndirect), 0);
       }},
      {"a block of inode block 594", [](Fixture& f) { return f.image.InodeBlockNumber(594); }},
      {"the root directory's content", [](Fixture& f) { return f.image.GetInode(0).direct[0]; }},
      {"UI_ICON's content", [](Fixture& f) { return f.image.GetInode(3).direct[0]; }, false, true},
      {"a direct data block of another object", [](Fixture& f) { return f.big.direct[20]; }},
      {"a single-indirect index block", [](Fixture& f) { return f.big.singleIndirect; }},
      {"a data block named by the single-indirect block",
       [](Fixture& f) { return f.IndexEntry(f.big.singleIndirect, 127); }},
      {"a double-indirect index block", [](Fixture& f) { return f.big.doubleIndirect; }},
      {"a second-level index block", [](Fixture& f) { return f.secondLevel; }},
      {"a data block reached through double indirection",
       [](Fixture& f) { return f.IndexEntry(f.secondLevel, 7); }},
      {"the head free-list block itself", [](Fixture&) { return BlockNumber{0}; }},
      {"the block just past the end",
       [](Fixture& f) { return static_cast<BlockNumber>(f.image.BlockCount() + 1); }},
      {"the last block number", [](Fixture&) { return BlockNumber{0xFFFF}; }},
      // The replaced image's blocks are freed first, so a block of it is
      // handed out once, legitimately, and then offered a second time.
      {"a block of the replaced image, named twice once it is freed",
       [](Fixture& f) { return f.face.direct[0]; }, true},
      // The head block receives an entry for every block freed: the replaced
      // image's blocks would be written into it.
      {"inode block 0 as the head free-list block",
       [](Fixture& f) { return f.image.header.inodeTable[0]; }, false, false, true},
      {"an index block as the head free-list block",
       [](Fixture& f) { return f.big.singleIndirect; }, false, false, true},
  };
  return cases;
}

// Entry `entry` of index block `block` in the image.
void SetEntry(StorageImage& image, BlockNumber block, size_t entry, BlockNumber value) {
  uint8_t* at = image.Block(block) + 2 * entry;
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

ImageRecord Record(uint8_t seed) {
  Bytes bytes = ImageBytes(seed);
  return ImageRecord{32, 32, Bytes(bytes.begin() + 4, bytes.end())};
}

TEST(BlockOwnersTest, AFreeListNamingABlockInUseFailsWith1008AndOverwritesNothing) {
  for (const InUseCase& c : InUseCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("out.dat");
    Fixture f;
    BlockNumber victim = c.victim(f);
    if (c.namedByHeader)
      f.image.header.freeBlockHead = victim;
    else
      f.AddFreeList({victim});
    if (victim == 0) victim = f.image.header.freeBlockHead;
    // The replaced image's block is legitimately NEW's once handed out.
    const bool inside = victim < f.image.BlockCount() && !c.eraseFaceFirst;
    Bytes victimBytes = inside ? f.BlockBytes(victim) : Bytes{};
    if (c.getsNewEntry) {
      // NEW takes inode 7, the head of the free-inode chain.
      const Bytes entry = test_support::EncodeEntries({test_support::Entry(7, "NEW")});
      std::copy(entry.begin(), entry.end(), victimBytes.begin() + f.image.GetInode(3).size);
    }
    f.image.WriteTo(path);
    const Bytes file = test_support::ReadFileBytes(path);

    // In the library: the write that needs the block fails, and the block
    // still holds its bytes in the storage's own view.
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(s.error, 0);
      ASSERT_EQ(s.ChangeCurrentDirectory("~UI_ICON"), 0);
      UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      if (c.eraseFaceFirst) {
        ASSERT_EQ(s.EraseObject("FACE"), 0);
      }
      const Bytes content = Numbered(600, 9);
      EXPECT_EQ(item.WriteBytes(content.data(), 600), -1);
      EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
      if (inside) {
        s.error = 0;
        uint8_t* buffer = s.GetBlock(victim);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(Bytes(buffer, buffer + 256), victimBytes);
        s.ReleaseBlock(buffer);
      }
    }
    EXPECT_EQ(test_support::ReadFileBytes(path), file);

    // A head block in use is refused by the first block freed into it too:
    // an erase alone fails, and a save cannot keep what it began.
    if (c.namedByHeader) {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(s.error, 0);
      EXPECT_EQ(s.EraseObject("~UI_ICON~FACE"), -1);
      EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
      s.error = 0;
      EXPECT_NE(s.SaveStorage(0), 0);
    }
    EXPECT_EQ(test_support::ReadFileBytes(path), file);

    // A pixstow run replacing FACE: the message with 1008, status 1, the
    // file byte for byte as it was and no working file left.
    ImageRecord record = Record(7);
    ::testing::internal::CaptureStdout();
    int status = StoreImage(path, "FACE", record);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "\nError (1008) writing output file: " + path);
    EXPECT_EQ(test_support::ReadFileBytes(path), file);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.dat"});
  }
}

// The failure that was seen: a free list naming inode block 0 let pixstow
// write the image over it, exit 0 and lose every object of the storage.
TEST(BlockOwnersTest, PixstowRefusesAFreeListNamingInodeBlockZero) {
  TempDir dir;
  Fixture f;
  f.AddFreeList({f.image.header.inodeTable[0]});
  f.image.WriteTo(dir.File("out.dat"));
  const Bytes file = test_support::ReadFileBytes(dir.File("out.dat"));
  test_support::IconPicture icon;
  for (int i = 0; i < 1024; ++i) icon.pixels[i] = static_cast<uint8_t>(i % 16);
  test_support::WriteIcon(dir.File("face.ico"), icon);

  test_support::ProgramResult result =
      test_support::RunProgram(PIXSTOW_BINARY, {"face.ico", "out.dat"}, dir.path());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput, "\nError (1008) writing output file: out.dat");
  EXPECT_EQ(test_support::ReadFileBytes(dir.File("out.dat")), file);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"face.ico", "out.dat"}));
}

// The head block is free and handed out last; its link names the next head.
// A link naming a block in use fails the take that would move the head there.
TEST(BlockOwnersTest, AHeadLinkNamingABlockInUseFailsTheTakeOfTheHead) {
  TempDir dir;
  const std::string path = dir.File("out.dat");
  Fixture f;
  const BlockNumber head = static_cast<BlockNumber>(f.image.BlockCount());
  f.image.AppendFreeListBlock({}, f.image.header.inodeTable[0]);
  f.image.header.freeBlockHead = head;
  f.image.WriteTo(path);
  const Bytes file = test_support::ReadFileBytes(path);
  {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    const Bytes content = Numbered(300, 6);
    EXPECT_EQ(item.WriteBytes(content.data(), 300), -1);
    EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
    EXPECT_EQ(s.header->freeBlockHead, head);
  }
  EXPECT_EQ(test_support::ReadFileBytes(path), file);
}

// Reads of `count` bytes at the start of block `block`.
size_t ReadsAt(const TransferSpy& spy, BlockNumber block, size_t count) {
  size_t found = 0;
  for (const TransferSpy::Transfer& t : spy.transfers)
    found += !t.write && t.offset == off_t{block} * 256 && t.count == count ? 1 : 0;
  return found;
}

void WriteNew(UI_STORAGE& s, const char* name, size_t size, uint8_t seed) {
  UI_STORAGE_ITEM item(&s, name, 0, ITEM_WRITE | ITEM_CREATE);
  ASSERT_EQ(item.error, 0) << name;
  const Bytes content = Numbered(size, seed);
  ASSERT_EQ(item.WriteBytes(content.data(), static_cast<uint16_t>(size)),
            static_cast<int16_t>(size))
      << name << ": error " << s.error;
}

std::vector<BlockNumber> Direct(const InodeFields& inode, size_t count) {
  return std::vector<BlockNumber>(inode.direct.begin(), inode.direct.begin() + count);
}

// An intact storage: free blocks come back in list order, the bits follow
// every block handed out, appended and freed (no block is refused that is
// free again), and the walk reads each inode unit and index block once.
TEST(BlockOwnersTest, AnIntactStorageHandsOutItsFreeBlocksInListOrderAndAgainOnceFreed) {
  TempDir dir;
  const std::string path = dir.File("out.dat");
  Fixture f;
  const BlockNumber a = f.image.AppendBlock(), b = f.image.AppendBlock(), c = f.image.AppendBlock();
  const BlockNumber head = f.AddFreeList({b, c, a});
  const BlockNumber end = static_cast<BlockNumber>(f.image.BlockCount());
  f.image.WriteTo(path);
  {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.ChangeCurrentDirectory("~UI_ICON"), 0);
    TransferSpy spy;
    // The entries in order, then the head itself, then a block appended.
    WriteNew(s, "NEW", 1280, 1);
    // Inode unit 0 may still be in memory from the open: at most once.
    EXPECT_LE(ReadsAt(spy, f.image.header.inodeTable[0], 1024), 1u);
    EXPECT_EQ(ReadsAt(spy, f.image.InodeBlockNumber(594), 1024), 1u);
    EXPECT_EQ(ReadsAt(spy, f.image.header.inodeTableDoubleIndirect, 1024), 1u);
    EXPECT_EQ(ReadsAt(spy, f.big.singleIndirect, 256), 1u);
    EXPECT_EQ(ReadsAt(spy, f.secondLevel, 256), 1u);
    EXPECT_EQ(s.header->freeBlockHead, 0);
    // FACE's five blocks go back on the list (the first freed becomes the
    // head, handed out last) and into OTHER; then NEW's, the appended one
    // included, into LAST.
    ASSERT_EQ(s.EraseObject("FACE"), 0);
    spy.Clear();
    WriteNew(s, "OTHER", 1280, 2);
    EXPECT_EQ(ReadsAt(spy, f.image.header.inodeTable[0], 1024), 0u) << "walked twice";
    EXPECT_EQ(ReadsAt(spy, f.big.singleIndirect, 256), 0u) << "walked twice";
    ASSERT_EQ(s.EraseObject("NEW"), 0);
    WriteNew(s, "LAST", 1280, 3);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  StorageReader file = StorageReader::FromFile(path);
  auto icons = file.Directory(3);
  ASSERT_TRUE(icons.has_value());
  ASSERT_EQ(icons->size(), 5u);
  EXPECT_EQ((*icons)[3].name, "OTHER");
  EXPECT_EQ((*icons)[4].name, "LAST");
  auto other = file.Inode((*icons)[3].inodeNumber);
  auto last = file.Inode((*icons)[4].inodeNumber);
  ASSERT_TRUE(other.has_value() && last.has_value());
  const std::vector<BlockNumber> face = Direct(f.face, 5);
  EXPECT_EQ(Direct(*other, 6),
            (std::vector<BlockNumber>{face[1], face[2], face[3], face[4], face[0], 0}));
  EXPECT_EQ(Direct(*last, 6), (std::vector<BlockNumber>{c, a, head, end, b, 0}));
  EXPECT_EQ(file.Content(*other), Numbered(1280, 2));
  EXPECT_EQ(file.Content(*last), Numbered(1280, 3));
  EXPECT_EQ(file.Header().freeBlockHead, 0);
  EXPECT_EQ(file.BlockCount(), end + 1u);
}

// Damage met while walking the storage fails every take from the free list
// (each take walks again) but not appending, which needs no walk.
TEST(BlockOwnersTest, DamageMetInTheWalkFailsTakingFromTheListButNotAppending) {
  struct Damage {
    const char* what;
    std::function<void(Fixture&)> apply;
  };
  const std::vector<Damage> damages = {
      {"two objects share a block",
       [](Fixture& f) {
         InodeFields face = f.face;
         face.direct[4] = f.big.direct[0];
         f.image.SetInode(5, face);
       }},
      {"a direct entry past the end",
       [](Fixture& f) {
         InodeFields face = f.face;
         face.direct[10] = 0xFFF0;
         f.image.SetInode(5, face);
       }},
      {"an index entry past the end",
       [](Fixture& f) { SetEntry(f.image, f.secondLevel, 100, 0xFFF0); }},
      {"an index block named twice by one object",
       [](Fixture& f) { SetEntry(f.image, f.big.doubleIndirect, 1, f.secondLevel); }},
      {"an inode unit overlapping another",
       [](Fixture& f) {
         f.image.header.inodeTable[1] = static_cast<BlockNumber>(f.image.header.inodeTable[0] + 2);
       }},
      {"an inode unit past the end", [](Fixture& f) { f.image.header.inodeTable[1] = 0xFFFE; }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    for (bool withList : {true, false}) {
      SCOPED_TRACE(withList ? "free list" : "empty free list");
      TempDir dir;
      const std::string path = dir.File("out.dat");
      Fixture f;
      d.apply(f);
      if (withList) f.AddFreeList({f.image.AppendBlock()});
      f.image.WriteTo(path);
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(s.error, 0);
      ASSERT_EQ(s.ChangeCurrentDirectory("~UI_ICON"), 0);
      UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      const Bytes content = Numbered(300, 4);
      for (int attempt = 0; attempt < 2; ++attempt) {
        s.error = 0;
        EXPECT_EQ(item.WriteBytes(content.data(), 300), withList ? -1 : 300);
        EXPECT_EQ(s.error, withList ? STORAGE_ERROR_CORRUPT : 0);
        if (!withList) break;
      }
    }
  }
}

// A host failure while walking fails the take with the host's code and
// keeps nothing: the next take walks again and succeeds.
TEST(BlockOwnersTest, AFailedReadWhileWalkingGivesTheHostErrorAndTheNextTakeWalksAgain) {
  TempDir dir;
  const std::string path = dir.File("out.dat");
  Fixture f;
  const BlockNumber free = f.image.AppendBlock();
  f.AddFreeList({free});
  f.image.WriteTo(path);
  UI_STORAGE s(path.c_str(), STORAGE_WRITE);
  ASSERT_EQ(s.error, 0);
  UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_WRITE | ITEM_CREATE);
  ASSERT_EQ(item.error, 0);
  TransferSpy spy;
  spy.FailRead(off_t{f.secondLevel} * 256, EIO);
  const Bytes content = Numbered(200, 5);
  EXPECT_EQ(item.WriteBytes(content.data(), 200), -1);
  EXPECT_EQ(s.error, EIO);
  s.error = 0;
  EXPECT_EQ(item.WriteBytes(content.data(), 200), 200);
  EXPECT_EQ(s.openObjects[item.slotIndex].inode.direct[0], free);
}

// The blocks from the storage's end to the next multiple of 64 are marked
// when the bits are built, because an inode unit appended later lands there
// without being marked: a free list naming the first of them, taken once the
// unit is there, must be refused rather than hand out an inode block.
TEST(BlockOwnersTest, AnInodeUnitAppendedAfterTheWalkIsNeverHandedOut) {
  TempDir dir;
  const std::string path = dir.File("out.dat");
  Fixture f;
  std::vector<BlockNumber> spare = {f.image.AppendBlock(), f.image.AppendBlock(),
                                    f.image.AppendBlock()};
  // The head takes the next number; the end must not fall on a multiple of 64.
  if ((f.image.BlockCount() + 1) % 64 == 0) spare.push_back(f.image.AppendBlock());
  const auto end = static_cast<BlockNumber>(f.image.BlockCount() + 1);
  std::vector<BlockNumber> entries = spare;
  entries.push_back(end);
  f.AddFreeList(entries);
  ASSERT_EQ(f.image.BlockCount(), end);
  f.image.WriteTo(path);
  const Bytes file = test_support::ReadFileBytes(path);

  UI_STORAGE s(path.c_str(), STORAGE_WRITE);
  ASSERT_EQ(s.error, 0);
  ASSERT_EQ(s.ChangeCurrentDirectory("~UI_ICON"), 0);
  // Freeing FACE's blocks into the list builds the bits while the file ends at `end`.
  ASSERT_EQ(s.EraseObject("FACE"), 0);
  // Empty objects until the free inodes run out and a new inode unit is
  // appended (inode block 1, inodes 16-31).
  uint32_t inode = 0;
  for (int i = 0; i < 100 && inode / 16 != 1; ++i) {
    const std::string name = "E" + std::to_string(i);
    UI_STORAGE_ITEM item(&s, name.c_str(), 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0) << name;
    inode = item.Statistics()->inodeNumber;
  }
  ASSERT_EQ(inode / 16, 1u);
  ASSERT_EQ(s.header->inodeTable[1], end);

  UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_WRITE | ITEM_CREATE);
  ASSERT_EQ(item.error, 0);
  const Bytes content = Numbered(4 * 256, 6);
  EXPECT_EQ(item.WriteBytes(content.data(), static_cast<uint16_t>(content.size())), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  EXPECT_EQ(test_support::ReadFileBytes(path), file);
}

}  // namespace
