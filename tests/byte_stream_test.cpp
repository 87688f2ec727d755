// Object byte stream: transfers at a handle's position, the block map with
// allocation on demand through direct, single- and double-indirect blocks, the
// five-pair memory of recently mapped blocks, and the limits of an object.
//
// A new storage is blocks 0 (header), 1-4 (inode block 0) and 5 (the root's
// entries); the first block an object gets is therefore block 6.
//
// (Longer than 600 lines: one fixture and its helpers serve every case of the byte stream; split,
// each part would repeat them.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::Le16;
using test_support::TempDir;

constexpr uint32_t kBlock = 256;
constexpr uint32_t kLastByte = 4232448;  // first byte of logical block 16,533

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
  return bytes;
}

class ByteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
  }
  void TearDown() override { object_.reset(); }

  UI_STORAGE_ITEM& Create(const char* path = "~X") {
    object_ = std::make_unique<UI_STORAGE_ITEM>(storage_.get(), path, 0, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    EXPECT_EQ(object_->error, 0);
    return *object_;
  }
  Inode& InodeOf(UI_STORAGE_ITEM& item) { return storage_->openObjects.at(item.slotIndex).inode; }

  // Block n of the working copy after a flush: what the file really holds.
  std::vector<uint8_t> DiskBlock(BlockNumber n) {
    EXPECT_EQ(storage_->FlushStorage(), 0);
    std::vector<uint8_t> file = test_support::StorageContent(*storage_);
    if (file.size() < (n + 1u) * kBlock) return {};
    return std::vector<uint8_t>(file.begin() + n * kBlock, file.begin() + (n + 1) * kBlock);
  }
  // An index block's 256 bytes: `entry` names `block`, every other entry is 0.
  static std::vector<uint8_t> IndexBlock(uint32_t entry, BlockNumber block) {
    std::vector<uint8_t> bytes(kBlock, 0);
    bytes[2 * entry] = static_cast<uint8_t>(block);
    bytes[2 * entry + 1] = static_cast<uint8_t>(block >> 8);
    return bytes;
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
  std::unique_ptr<UI_STORAGE_ITEM> object_;
};

TEST_F(ByteStreamTest, ThreeHundredBytesTakeTwoDirectBlocksAndReadBackAtTheEnd) {
  UI_STORAGE_ITEM& x = Create();
  std::vector<uint8_t> data = Pattern(300, 1);
  ASSERT_EQ(x.WriteBytes(data.data(), 300), 300);
  EXPECT_EQ(x.position, 300);
  EXPECT_EQ(x.Size(), 300u);
  const Inode& inode = InodeOf(x);
  EXPECT_EQ(inode.direct[0], 6);
  EXPECT_EQ(inode.direct[1], 7);
  EXPECT_EQ(inode.direct[2], 0);
  EXPECT_EQ(inode.singleIndirect, 0);
  EXPECT_EQ(storage_->openObjects[x.slotIndex].modified, 1);
  EXPECT_EQ(storage_->stampPending, 1);

  std::vector<uint8_t> block6 = DiskBlock(6), block7 = DiskBlock(7);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 256, block6.begin()));
  EXPECT_TRUE(std::equal(data.begin() + 256, data.end(), block7.begin()));

  x.position = 250;
  uint8_t buffer[100] = {};
  ASSERT_EQ(x.ReadBytes(buffer, 100), 50);
  EXPECT_EQ(x.position, 300);
  EXPECT_TRUE(std::equal(data.begin() + 250, data.end(), buffer));
  EXPECT_EQ(x.ReadBytes(buffer, 100), 0);
  EXPECT_EQ(x.position, 300);

  // A write at the end appends and grows the object.
  ASSERT_EQ(x.WriteBytes("tail", 4), 4);
  EXPECT_EQ(x.Size(), 304u);
  x.position = 300;
  char tail[8] = {};
  EXPECT_EQ(x.ReadBytes(tail, 8), 4);
  EXPECT_STREQ(tail, "tail");
}

TEST_F(ByteStreamTest, WriteInsideTheObjectKeepsItsSize) {
  UI_STORAGE_ITEM& x = Create();
  std::vector<uint8_t> data = Pattern(600, 2);
  ASSERT_EQ(x.WriteBytes(data.data(), 600), 600);
  x.position = 250;
  ASSERT_EQ(x.WriteBytes("0123456789", 10), 10);  // across the block boundary
  EXPECT_EQ(x.Size(), 600u);
  EXPECT_EQ(x.position, 260);
  std::memcpy(data.data() + 250, "0123456789", 10);
  std::vector<uint8_t> back(600);
  x.position = 0;
  ASSERT_EQ(x.ReadBytes(back.data(), 600), 600);
  EXPECT_EQ(back, data);
}

TEST_F(ByteStreamTest, ZeroByteWriteMarksNothing) {
  UI_STORAGE_ITEM& x = Create();
  ASSERT_EQ(storage_->stampPending, 0);  // creating the object clears it
  ASSERT_EQ(storage_->openObjects[x.slotIndex].modified, 0);
  EXPECT_EQ(x.WriteBytes("", 0), 0);
  EXPECT_EQ(storage_->stampPending, 0);
  EXPECT_EQ(storage_->openObjects[x.slotIndex].modified, 0);
  EXPECT_EQ(InodeOf(x).direct[0], 0);
}

TEST_F(ByteStreamTest, RefusedTransfersMoveNothing) {
  UI_STORAGE_ITEM& x = Create();
  ASSERT_EQ(x.WriteBytes("abc", 3), 3);
  object_.reset();

  UI_STORAGE_ITEM reader(storage_.get(), "~X", 0, ITEM_READ);
  ASSERT_EQ(reader.error, 0);
  EXPECT_EQ(reader.WriteBytes("zz", 2), -1);
  EXPECT_EQ(reader.error, 0) << "a refused write sets no code";
  EXPECT_EQ(reader.Size(), 3u);
  EXPECT_EQ(reader.position, 0);

  char byte = 0;
  reader.error = STORAGE_ERROR_DENIED;
  EXPECT_EQ(reader.ReadBytes(&byte, 1), -1);
  EXPECT_EQ(reader.position, 0);
  EXPECT_EQ(reader.error, STORAGE_ERROR_DENIED);
  reader.error = 0;

  // The result is a signed 16-bit count: larger transfers are refused whole.
  std::vector<uint8_t> big(40000);
  EXPECT_EQ(reader.ReadBytes(big.data(), 40000), -1);
  EXPECT_EQ(reader.position, 0);
}

TEST_F(ByteStreamTest, Logical21NeedsAClearedSingleIndirectBlock) {
  UI_STORAGE_ITEM& x = Create();
  x.position = 21 * kBlock;  // byte 5,376
  ASSERT_EQ(x.WriteBytes("\xAB", 1), 1);
  EXPECT_EQ(x.Size(), 5377u);
  const Inode& inode = InodeOf(x);
  EXPECT_EQ(inode.singleIndirect, 6);
  EXPECT_EQ(inode.direct, (std::array<BlockNumber, 21>{}));
  EXPECT_EQ(DiskBlock(6), IndexBlock(0, 7));
  EXPECT_EQ(DiskBlock(7).at(0), 0xAB);
}

// A block taken from the free-block list keeps its last word; as an index
// block it must still come out all zero.
TEST_F(ByteStreamTest, SingleIndirectBlockFromTheFreeListIsCleared) {
  {
    UI_STORAGE_ITEM old(storage_.get(), "~OLD", 0, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    std::vector<uint8_t> ones(512, 0xFF);
    ASSERT_EQ(old.WriteBytes(ones.data(), 512), 512);
    ASSERT_EQ(storage_->openObjects[old.slotIndex].inode.direct[1], 7);
  }
  ASSERT_EQ(storage_->EraseObject("~OLD"), 0);
  // Freed in order: block 6 became the list's head, block 7 its entry 0 and
  // kept its last word.
  ASSERT_EQ(storage_->header->freeBlockHead, 6);
  std::vector<uint8_t> freed = DiskBlock(7);
  ASSERT_EQ(Le16(freed, 254), 0xFFFF);
  ASSERT_EQ(Le16(DiskBlock(6), 0), 7);

  UI_STORAGE_ITEM& x = Create();
  x.position = 21 * kBlock;
  ASSERT_EQ(x.WriteBytes("\xCD", 1), 1);
  EXPECT_EQ(InodeOf(x).singleIndirect, 7);
  EXPECT_EQ(storage_->header->freeBlockHead, 0);  // the head itself went last
  EXPECT_EQ(DiskBlock(7), IndexBlock(0, 6));
  EXPECT_EQ(DiskBlock(6).at(0), 0xCD);
}

TEST_F(ByteStreamTest, Logical149NeedsDoubleIndirectAndItsFirstEntries) {
  UI_STORAGE_ITEM& x = Create();
  x.position = 149 * kBlock;  // byte 38,144
  ASSERT_EQ(x.WriteBytes("\x5A", 1), 1);
  const Inode& inode = InodeOf(x);
  EXPECT_EQ(inode.singleIndirect, 0);
  EXPECT_EQ(inode.direct, (std::array<BlockNumber, 21>{}));
  EXPECT_EQ(inode.doubleIndirect, 6);
  EXPECT_EQ(DiskBlock(6), IndexBlock(0, 7));
  EXPECT_EQ(DiskBlock(7), IndexBlock(0, 8));
  EXPECT_EQ(DiskBlock(8).at(0), 0x5A);
}

// Where the double-indirect map puts logical block L: entry (L-149)/128 of the
// first index block names the second one, whose entry (L-149)%128 names the
// data block.
TEST_F(ByteStreamTest, DoubleIndirectEntriesForFarBlocks) {
  struct Case {
    uint32_t logical;
    uint32_t first;
    uint32_t second;
  };
  const Case cases[] = {{149 + 127, 0, 127}, {149 + 128, 1, 0}, {149 + 3 * 128 + 5, 3, 5},
                        {16532, 127, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    std::string name = "~O" + std::to_string(c.logical);
    UI_STORAGE_ITEM& x = Create(name.c_str());
    x.position = static_cast<int32_t>(c.logical * kBlock);
    ASSERT_EQ(x.WriteBytes("\x77", 1), 1);
    BlockNumber first = InodeOf(x).doubleIndirect;
    ASSERT_NE(first, 0);
    std::vector<uint8_t> firstBytes = DiskBlock(first);
    BlockNumber second = Le16(firstBytes, 2 * c.first);
    EXPECT_EQ(firstBytes, IndexBlock(c.first, second));
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(DiskBlock(second), IndexBlock(c.second, second + 1));
    EXPECT_EQ(DiskBlock(second + 1).at(0), 0x77);
    object_.reset();
  }
}

TEST_F(ByteStreamTest, NoWriteReachesLogicalBlock16533) {
  UI_STORAGE_ITEM& x = Create();
  x.position = kLastByte - 10;
  std::vector<uint8_t> data = Pattern(20, 4);
  EXPECT_EQ(x.WriteBytes(data.data(), 20), -1);
  EXPECT_EQ(x.position, static_cast<int32_t>(kLastByte - 10));
  EXPECT_EQ(x.Size(), 0u);

  ASSERT_EQ(x.WriteBytes(data.data(), 10), 10);
  EXPECT_EQ(x.Size(), kLastByte);
  EXPECT_EQ(x.position, static_cast<int32_t>(kLastByte));

  EXPECT_EQ(x.WriteBytes(data.data(), 1), -1);
  EXPECT_EQ(x.Size(), kLastByte);
  EXPECT_EQ(x.position, static_cast<int32_t>(kLastByte));
  EXPECT_EQ(x.MapBlock(16533), 0);
  EXPECT_EQ(x.MapBlock(0xFFFFFFFFu), 0);

  x.position = kLastByte - 10;
  uint8_t back[20] = {};
  EXPECT_EQ(x.ReadBytes(back, 20), 10);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, back));
}

TEST_F(ByteStreamTest, RecentBlockMemoryKeepsFiveNewestFirst) {
  UI_STORAGE_ITEM& x = Create();
  std::vector<uint8_t> data = Pattern(7 * kBlock, 5);
  ASSERT_EQ(x.WriteBytes(data.data(), static_cast<uint16_t>(data.size())), 7 * 256);
  Inode& inode = InodeOf(x);
  const std::array<BlockNumber, 21> map = inode.direct;

  UI_STORAGE_ITEM h(storage_.get(), "~X", 0, ITEM_WRITE);
  ASSERT_EQ(h.error, 0);
  for (uint32_t l = 1; l <= 6; ++l) EXPECT_EQ(h.MapBlock(l), map[l]);
  EXPECT_EQ(h.recentLogical, (std::array<uint16_t, 5>{6, 5, 4, 3, 2}));
  EXPECT_EQ(h.recentPhysical, (std::array<uint16_t, 5>{map[6], map[5], map[4], map[3], map[2]}));

  // A remembered block comes from the memory, not the map, and moves to the front.
  inode.direct[3] = 999;
  EXPECT_EQ(h.MapBlock(3), map[3]);
  EXPECT_EQ(h.recentLogical, (std::array<uint16_t, 5>{3, 6, 5, 4, 2}));
  inode.direct[3] = map[3];

  // Block 1 was pushed out: mapping it walks the inode again.
  inode.direct[1] = 998;
  EXPECT_EQ(h.MapBlock(1), 998);
  inode.direct[1] = map[1];
  EXPECT_EQ(h.recentLogical, (std::array<uint16_t, 5>{1, 3, 6, 5, 4}));
  EXPECT_EQ(h.recentPhysical[0], 998);

  // Logical block 0 is stored like any other but never found.
  EXPECT_EQ(h.MapBlock(0), map[0]);
  EXPECT_EQ(h.recentLogical[0], 0);
  inode.direct[0] = 997;
  EXPECT_EQ(h.MapBlock(0), 997);
  inode.direct[0] = map[0];

  // A mapping that fails leaves the memory as it was.
  std::array<uint16_t, 5> logical = h.recentLogical, physical = h.recentPhysical;
  EXPECT_EQ(h.MapBlock(16533), 0);
  EXPECT_EQ(h.recentLogical, logical);
  EXPECT_EQ(h.recentPhysical, physical);
}

TEST_F(ByteStreamTest, HandlesOnOneObjectShareTheMapButNotTheMemory) {
  UI_STORAGE_ITEM& x = Create();
  UI_STORAGE_ITEM other(storage_.get(), "~X", 0, ITEM_WRITE);
  ASSERT_EQ(other.slotIndex, x.slotIndex);
  x.position = 30 * kBlock;
  ASSERT_EQ(x.WriteBytes("q", 1), 1);
  EXPECT_EQ(other.recentLogical[0], 0);
  EXPECT_EQ(other.Size(), 30 * kBlock + 1);
  other.position = 30 * kBlock;
  char byte = 0;
  ASSERT_EQ(other.ReadBytes(&byte, 1), 1);
  EXPECT_EQ(byte, 'q');
  EXPECT_EQ(other.recentLogical[0], 30);
  EXPECT_EQ(other.recentPhysical[0], x.recentPhysical[0]);
}

// A block number that lies beyond the end of the file is a damaged map: the
// transfer fails cleanly, moves nothing and leaves a host code.
TEST_F(ByteStreamTest, BlockBeyondTheFileFailsTheTransfer) {
  struct Case {
    const char* what;
    uint32_t position;
    void (*damage)(Inode&, BlockNumber far);
  };
  const Case cases[] = {
      {"data block", 0, [](Inode& i, BlockNumber far) { i.direct[0] = far; }},
      {"single-indirect block", 21 * kBlock, [](Inode& i, BlockNumber far) { i.singleIndirect = far; }},
      {"double-indirect block", 149 * kBlock, [](Inode& i, BlockNumber far) { i.doubleIndirect = far; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI_STORAGE_ITEM& x = Create();
    x.position = static_cast<int32_t>(c.position);
    ASSERT_EQ(x.WriteBytes("abc", 3), 3);
    Inode good = InodeOf(x);
    c.damage(InodeOf(x), 60000);

    UI_STORAGE_ITEM h(storage_.get(), "~X", 0, ITEM_WRITE);
    h.position = static_cast<int32_t>(c.position);
    char buffer[3] = {};
    EXPECT_EQ(h.ReadBytes(buffer, 3), -1);
    EXPECT_EQ(h.position, static_cast<int32_t>(c.position));
    EXPECT_NE(storage_->error, 0);
    storage_->error = 0;
    EXPECT_EQ(h.WriteBytes("xyz", 3), -1);
    EXPECT_EQ(h.position, static_cast<int32_t>(c.position));
    EXPECT_EQ(h.Size(), c.position + 3);
    EXPECT_NE(storage_->error, 0);
    storage_->error = 0;
    InodeOf(x) = good;
  }
}

// A storage made byte by byte, as another implementation of the format may
// write it: every entry in the long inode-number form, and an object whose
// last blocks lie behind the double-indirect map (logical blocks 0 to 281;
// block 281 is entry 3 of the index block named by entry 1).
//   ~ (0) -> SUB (1, directory) -> BIG (2, object ID 9, extra words 0x1111 0x2222)
class ByteBuiltStorageTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBigSize = 281 * kBlock + 100;

  void SetUp() override {
    using test_support::EntryFields;
    big_ = Pattern(kBigSize, 11);
    image_ = test_support::StorageImage::NewStorage(1000, 2000);
    test_support::InodeFields bigInode = image_.AppendContent(big_);
    bigInode.links = 1;
    image_.SetInode(2, bigInode);
    test_support::InodeFields sub = image_.AppendContent(test_support::EncodeEntries(
        {EntryFields{1, 0, 0, 0, ".", true}, EntryFields{0, 0, 0, 0, "..", true},
         EntryFields{2, 9, 0x1111, 0x2222, "BIG", true}}));
    sub.links = 0x8002;
    image_.SetInode(1, sub);
    std::vector<uint8_t> rootContent = test_support::EncodeEntries(
        {EntryFields{0, 0, 0, 0, ".", true}, EntryFields{0, 0, 0, 0, "..", true},
         EntryFields{1, 0, 0, 0, "SUB", true}});
    ASSERT_LE(rootContent.size(), kBlock);
    test_support::InodeFields root = image_.GetInode(0);
    std::memcpy(image_.Block(root.direct[0]), rootContent.data(), rootContent.size());
    root.size = static_cast<uint32_t>(rootContent.size());
    root.links = 0x8003;
    image_.SetInode(0, root);
    image_.header.freeInodeHead = 3;
    path_ = dir_.File("built.dat");
    image_.WriteTo(path_);
  }

  // Opens BIG through the long-form entries and reads it whole, in uneven
  // pieces, then a few pieces around the map's boundaries.
  void ReadBig(UI_STORAGE& storage) {
    ASSERT_EQ(storage.error, 0);
    ASSERT_EQ(storage.ChangeCurrentDirectory("~SUB"), 0);
    EXPECT_STREQ(storage.currentDirectory->name, "SUB");
    EXPECT_EQ(storage.currentDirectory->LocateEntry("BIG"), 1);
    EXPECT_EQ(storage.currentDirectory->position, (14 + 1) + (14 + 2));
    DirectoryEntry entry;
    EXPECT_EQ(storage.currentDirectory->ReadEntry(entry), 14 + 3);
    EXPECT_EQ(entry.inodeNumber, 2u);

    UI_STORAGE_ITEM item(&storage, "~SUB~.~BIG", 0, 0);
    ASSERT_EQ(item.error, 0);
    EXPECT_EQ(item.objectId, 9);
    EXPECT_EQ(storage.openObjects[item.slotIndex].extraWord1, 0x1111);
    EXPECT_EQ(storage.openObjects[item.slotIndex].extraWord2, 0x2222);
    ASSERT_EQ(item.Size(), kBigSize);
    std::vector<uint8_t> back(kBigSize);
    for (uint32_t at = 0; at < kBigSize;) {
      uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(1000, kBigSize - at));
      ASSERT_EQ(item.ReadBytes(back.data() + at, piece), piece) << at;
      at += piece;
    }
    EXPECT_EQ(back, big_);
    for (uint32_t at : {20u * kBlock + 200, 148u * kBlock + 250, 276u * kBlock + 255, kBigSize - 5}) {
      item.position = static_cast<int32_t>(at);
      uint8_t bytes[10] = {};
      int16_t expected = static_cast<int16_t>(std::min<uint32_t>(10, kBigSize - at));
      ASSERT_EQ(item.ReadBytes(bytes, 10), expected) << at;
      EXPECT_TRUE(std::equal(bytes, bytes + expected, big_.begin() + at)) << at;
    }
  }

  TempDir dir_;
  test_support::StorageImage image_;
  std::vector<uint8_t> big_;
  std::string path_;
};

TEST_F(ByteBuiltStorageTest, ReadOnlyStorageReadsLongFormEntriesAndDoubleIndirection) {
  {
    UI_STORAGE storage(path_.c_str(), 0);
    ReadBig(storage);
  }
  EXPECT_EQ(test_support::ReadFileBytes(path_), image_.Bytes()) << "reading changed the file";
}

TEST_F(ByteBuiltStorageTest, ReadingAllocatesNothingAndAppendingExtendsTheSameMap) {
  UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
  ReadBig(storage);
  ASSERT_EQ(storage.FlushStorage(), 0);
  EXPECT_EQ(test_support::StorageContent(storage).size(), image_.Length())
      << "reads must not allocate blocks";

  std::vector<uint8_t> more = Pattern(400, 99);
  {
    UI_STORAGE_ITEM item(&storage, "~SUB~BIG", 0, ITEM_WRITE);
    ASSERT_EQ(item.error, 0);
    item.position = static_cast<int32_t>(kBigSize);
    ASSERT_EQ(item.WriteBytes(more.data(), 400), 400);
  }
  ASSERT_EQ(storage.FlushStorage(), 0);
  big_.insert(big_.end(), more.begin(), more.end());

  test_support::StorageReader reader = test_support::StorageReader(test_support::StorageContent(storage));
  std::optional<test_support::InodeFields> inode = reader.Inode(2);
  ASSERT_TRUE(inode);
  EXPECT_EQ(inode->size, kBigSize + 400);
  EXPECT_EQ(inode->doubleIndirect, image_.GetInode(2).doubleIndirect);
  std::optional<std::vector<uint8_t>> content = reader.Content(*inode);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big_);
  // One new block (logical 282), named by the existing second-level block.
  EXPECT_EQ(reader.BlockCount(), image_.BlockCount() + 1);
}

}  // namespace

namespace {

// Reads a whole object in pieces of `piece` bytes.
std::vector<uint8_t> ReadAll(UI_STORAGE_ITEM& item, uint16_t piece) {
  std::vector<uint8_t> bytes(item.Size());
  item.position = 0;
  for (size_t at = 0; at < bytes.size();) {
    auto want = static_cast<uint16_t>(std::min<size_t>(piece, bytes.size() - at));
    if (item.ReadBytes(bytes.data() + at, want) != static_cast<int16_t>(want)) return {};
    at += want;
  }
  return bytes;
}

// Every cache size from one slot up reads and writes objects of every size:
// direct blocks, the single- and the double-indirect map, blocks taken from
// the free-block list and appended ones. Blocks are written whole, then
// changed in part and read in the same session; after the save and a reopen
// with the same cache every byte is as written and the file is consistent.
TEST(CacheSizeTest, EveryCacheSizeReadsAndWritesEveryObjectSize) {
  const uint16_t saved = UI_STORAGE::defaultCacheSlots;
  for (uint16_t slots : {1, 2, 3, 4, 32, 255}) {
    SCOPED_TRACE("cache slots " + std::to_string(slots));
    UI_STORAGE::defaultCacheSlots = slots;
    TempDir dir;
    const std::string path = dir.File("s.dat");
    std::vector<uint8_t> big = Pattern(60000, 3);
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      ASSERT_EQ(s.cacheSlotCount, slots);
      // 7,000 bytes erased first: their blocks are on the free-block list.
      {
        UI_STORAGE_ITEM old(&s, "OLD", 0, ITEM_CREATE | ITEM_WRITE);
        std::vector<uint8_t> bytes = Pattern(7000, 9);
        ASSERT_EQ(old.WriteBytes(bytes.data(), 7000), 7000);
      }
      ASSERT_EQ(s.EraseObject("OLD"), 0);
      ASSERT_NE(s.header->freeBlockHead, 0);
      UI_STORAGE_ITEM item(&s, "BIG", 0, ITEM_CREATE | ITEM_WRITE);
      for (size_t at = 0; at < big.size(); at += 1000)
        ASSERT_EQ(item.WriteBytes(big.data() + at, 1000), 1000) << at << " error " << s.error;
      // Change whole-written blocks in part: in the direct map, the single-
      // and the double-indirect one.
      for (uint32_t at : {300u, 21u * kBlock + 17, 150u * kBlock + 255}) {
        item.position = static_cast<int32_t>(at);
        ASSERT_EQ(item.WriteBytes("partly", 6), 6);
        std::memcpy(big.data() + at, "partly", 6);
      }
      EXPECT_EQ(ReadAll(item, 1000), big);
      EXPECT_EQ(ReadAll(item, 7), big);
      ASSERT_EQ(item.Close(), 0);
      ASSERT_EQ(s.SaveStorage(0), 0);
    }
    {
      UI_STORAGE s(path.c_str(), 0);
      ASSERT_EQ(s.error, 0);
      UI_STORAGE_ITEM item(&s, "BIG", 0, 0);
      ASSERT_EQ(item.error, 0);
      EXPECT_EQ(ReadAll(item, 999), big);
    }
    storage::CheckReport report = storage::CheckStorage(path);
    EXPECT_EQ(report.status, 0) << (report.problems.empty() ? report.error : report.problems[0].detail);
    // Erasing frees the whole map with the same cache.
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(s.EraseObject("BIG"), 0);
      ASSERT_EQ(s.SaveStorage(0), 0);
    }
    report = storage::CheckStorage(path);
    EXPECT_EQ(report.status, 0) << (report.problems.empty() ? report.error : report.problems[0].detail);
  }
  UI_STORAGE::defaultCacheSlots = saved;
}

// Writing past an object's end leaves blocks inside its size that were never
// allocated: in the direct map, in an index block, and a whole second-level
// index block. They read as zeros, read-only and writable alike, and reading
// allocates nothing.
TEST(GapTest, AGapReadsAsZerosAndReadingAllocatesNothing) {
  TempDir dir;
  const std::string path = dir.File("s.dat");
  const uint32_t writes[] = {0, 30000, 45000, 120000};  // logical 0, 117, 175, 468
  std::vector<uint8_t> expected(120000 + 5, 0);
  for (uint32_t at : writes) std::memcpy(expected.data() + at, "bytes", 5);
  {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    UI_STORAGE_ITEM item(&s, "GAPS", 0, ITEM_CREATE | ITEM_WRITE);
    for (uint32_t at : writes) {
      item.position = static_cast<int32_t>(at);
      ASSERT_EQ(item.WriteBytes("bytes", 5), 5);
    }
    ASSERT_EQ(item.Close(), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  const std::vector<uint8_t> file = test_support::ReadFileBytes(path);
  {
    UI_STORAGE s(path.c_str(), 0);
    UI_STORAGE_ITEM item(&s, "GAPS", 0, 0);
    ASSERT_EQ(item.error, 0);
    EXPECT_EQ(ReadAll(item, 1000), expected);
    EXPECT_EQ(s.error, 0);
  }
  {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE);
    UI_STORAGE_ITEM item(&s, "GAPS", 0, ITEM_WRITE);
    ASSERT_EQ(item.error, 0);
    const Inode map = s.openObjects[item.slotIndex].inode;
    EXPECT_EQ(ReadAll(item, 333), expected);
    EXPECT_EQ(s.openObjects[item.slotIndex].inode, map) << "a read allocated a block";
    ASSERT_EQ(item.Close(), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  std::vector<uint8_t> after = test_support::ReadFileBytes(path);
  ASSERT_EQ(after.size(), file.size()) << "a read allocated a block";
  // Only the header's open count and times may differ.
  EXPECT_TRUE(std::equal(after.begin() + 256, after.end(), file.begin() + 256));
  storage::CheckReport report = storage::CheckStorage(path);
  EXPECT_EQ(report.status, 0);
}

// A block taken from the free-block list keeps its last two bytes. A write
// past the end of an object, or into a gap, that takes such a block must not
// let them show.
TEST(GapTest, WritesPastTheEndAndIntoAGapShowNoOldBytes) {
  TempDir dir;
  UI_STORAGE s(dir.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
  {
    UI_STORAGE_ITEM old(&s, "OLD", 0, ITEM_CREATE | ITEM_WRITE);
    std::vector<uint8_t> ones(1280, 0xFF);
    ASSERT_EQ(old.WriteBytes(ones.data(), 1280), 1280);
  }
  ASSERT_EQ(s.EraseObject("OLD"), 0);
  UI_STORAGE_ITEM item(&s, "NEW", 0, ITEM_CREATE | ITEM_WRITE);
  ASSERT_EQ(item.WriteBytes("head", 4), 4);
  item.position = 700;  // past block 1 into block 2, all from the free list
  ASSERT_EQ(item.WriteBytes("tail", 4), 4);
  // Into block 3, which the write itself takes from the free list.
  item.position = 1023;
  ASSERT_EQ(item.WriteBytes("!", 1), 1);
  std::vector<uint8_t> expected(1024, 0);
  std::memcpy(expected.data(), "head", 4);
  std::memcpy(expected.data() + 700, "tail", 4);
  expected[1023] = '!';
  EXPECT_EQ(ReadAll(item, 1000), expected);
  // Block 1 is a gap; writing part of it takes the last block of the free
  // list, whose last two bytes are old, and they lie inside the object.
  ASSERT_NE(s.header->freeBlockHead, 0);
  item.position = 300;
  ASSERT_EQ(item.WriteBytes("mid", 3), 3);
  std::memcpy(expected.data() + 300, "mid", 3);
  EXPECT_EQ(ReadAll(item, 1000), expected);
}

}  // namespace
