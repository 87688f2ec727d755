// Block cache and free-block list, on storage files built byte by byte.
//
// (Longer than 600 lines: the cache and the free-block list are tested on the same byte-built
// storages and helpers.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/storage_content.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::FreeListBlockBytes;
using test_support::InodeFields;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using test_support::TransferSpy;
using Bytes = std::vector<uint8_t>;

constexpr BlockNumber kFirstData = 6;  // blocks 0-5: header, inode block 0, root directory

// A block's content that tells it apart from every other: its number first,
// 0x5A in byte 254 so that its last word is never 0.
Bytes Pattern(BlockNumber b) {
  Bytes out(256);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(b * 7 + i * 13 + 1);
  out[0] = static_cast<uint8_t>(b);
  out[1] = static_cast<uint8_t>(b >> 8);
  out[254] = 0x5A;
  return out;
}

Bytes Contents(const uint8_t* buffer) { return Bytes(buffer, buffer + 256); }

// Blocks by position in the recency list.
std::vector<BlockNumber> Order(const UI_STORAGE& s) {
  std::vector<BlockNumber> blocks;
  for (const CacheSlot& slot : s.cacheSlots) blocks.push_back(slot.block);
  return blocks;
}

// The descending run from `high` down to `low`.
std::vector<BlockNumber> Down(BlockNumber high, BlockNumber low) {
  std::vector<BlockNumber> out;
  for (int b = high; b >= low; --b) out.push_back(static_cast<BlockNumber>(b));
  return out;
}

const CacheSlot* SlotOf(const UI_STORAGE& s, BlockNumber block) {
  for (const CacheSlot& slot : s.cacheSlots)
    if (slot.block == block) return &slot;
  return nullptr;
}

bool NoneHeld(const UI_STORAGE& s) {
  return std::all_of(s.cacheSlots.begin(), s.cacheSlots.end(),
                     [](const CacheSlot& slot) { return slot.holdCount == 0; });
}

std::vector<std::tuple<uint16_t, BlockNumber, uint8_t, uint8_t>> Snapshot(const UI_STORAGE& s) {
  std::vector<std::tuple<uint16_t, BlockNumber, uint8_t, uint8_t>> out;
  for (const CacheSlot& c : s.cacheSlots) out.emplace_back(c.bufferIndex, c.block, c.dirty, c.holdCount);
  return out;
}

// The storage's length and bytes as the library holds them (the saved file
// with the changes not yet saved).
off_t Length(UI_STORAGE& s) { return s.Statistics()->size; }
Bytes FileBytes(UI_STORAGE& s) { return test_support::StorageContent(s); }

Bytes BlockOf(const Bytes& file, BlockNumber b) {
  return Bytes(file.begin() + b * 256, file.begin() + (b + 1) * 256);
}

class BlockCacheTest : public ::testing::Test {
 protected:
  // A fresh storage followed by `count` data blocks 6, 7, ... holding Pattern.
  StorageImage Image(int count) {
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    for (int i = 0; i < count; ++i) image.AppendBlock(Pattern(static_cast<BlockNumber>(kFirstData + i)));
    return image;
  }
  std::unique_ptr<UI_STORAGE> Open(const StorageImage& image, uint16_t flags) {
    image.WriteTo(path_);
    auto s = std::make_unique<UI_STORAGE>(path_.c_str(), flags);
    EXPECT_EQ(s->error, 0);
    return s;
  }
  // Gets and releases block b, checking that it holds its pattern.
  void Touch(UI_STORAGE& s, BlockNumber b) {
    uint8_t* buffer = s.GetBlock(b);
    ASSERT_NE(buffer, nullptr) << "block " << b << " error " << s.error;
    EXPECT_EQ(Contents(buffer), Pattern(b)) << "block " << b;
    s.ReleaseBlock(buffer);
  }

  TempDir dir_;
  std::string path_ = dir_.File("cache.dat");
};

TEST_F(BlockCacheTest, ANewCacheHasThirtyTwoEmptySlotsInBufferOrder) {
  auto s = Open(Image(0), STORAGE_WRITE);
  ASSERT_EQ(s->cacheSlotCount, 32);
  ASSERT_EQ(s->cacheSlots.size(), 32u);
  for (uint16_t i = 0; i < 32; ++i) {
    EXPECT_EQ(s->cacheSlots[i].bufferIndex, i);
    EXPECT_EQ(s->cacheSlots[i].block, 0);
    EXPECT_EQ(s->cacheSlots[i].dirty, 0);
    EXPECT_EQ(s->cacheSlots[i].holdCount, 0);
  }
}

TEST_F(BlockCacheTest, TheThirtyThirdBlockEvictsTheLeastRecentlyObtainedAndAHitMovesToTheFront) {
  for (uint16_t flags : {uint16_t{STORAGE_WRITE}, uint16_t{0}}) {
    SCOPED_TRACE(flags ? "writable" : "read-only");
    auto s = Open(Image(40), flags);
    TransferSpy spy;
    // Even blocks are changed (where that is allowed), odd ones only read.
    std::vector<uint8_t*> buffers(64, nullptr);
    for (BlockNumber b = 6; b <= 37; ++b) {
      buffers[b] = s->GetBlock(b);
      ASSERT_NE(buffers[b], nullptr);
      if (flags && b % 2 == 0) buffers[b][100] ^= 0xFF;
      s->ReleaseBlock(buffers[b]);
    }
    EXPECT_EQ(Order(*s), Down(37, 6));
    EXPECT_EQ(spy.Writes(), std::vector<off_t>{});
    // Released blocks of a writable storage are dirty, changed or not.
    for (const CacheSlot& slot : s->cacheSlots) EXPECT_EQ(slot.dirty, flags ? 1 : 0);

    // Block 6, obtained first, is the victim: a writable storage keeps its
    // change (in memory until a save); a read-only one never writes.
    spy.Clear();
    Touch(*s, 38);
    std::vector<BlockNumber> expected = Down(38, 7);
    EXPECT_EQ(Order(*s), expected);
    EXPECT_EQ(spy.Writes(), std::vector<off_t>{});
    EXPECT_EQ(spy.Reads(), std::vector<off_t>{38 * 256});
    if (flags) {
      EXPECT_EQ(FileBytes(*s)[6 * 256 + 100], Pattern(6)[100] ^ 0xFF);
    }

    // A hit: no transfer, same buffer, moved to the front.
    spy.Clear();
    uint8_t* again = s->GetBlock(7);
    EXPECT_EQ(again, buffers[7]);
    EXPECT_TRUE(spy.transfers.empty());
    s->ReleaseBlock(again);
    expected.erase(std::find(expected.begin(), expected.end(), 7));
    expected.insert(expected.begin(), 7);
    EXPECT_EQ(Order(*s), expected);

    // Flushing hands every changed block of a writable storage on (to memory,
    // not the file) and keeps it cached. A read-only storage has nothing dirty.
    spy.Clear();
    s->FlushStorage();
    EXPECT_EQ(spy.Writes(), std::vector<off_t>{});
    if (flags) {
      Bytes file = FileBytes(*s);
      for (BlockNumber b = 6; b <= 38; ++b) {
        Bytes expected = Pattern(b);
        if (b % 2 == 0 && b != 38) expected[100] ^= 0xFF;
        EXPECT_EQ(BlockOf(file, b), expected) << "block " << b;
      }
    }
    EXPECT_EQ(Order(*s), expected);
    for (const CacheSlot& slot : s->cacheSlots) EXPECT_EQ(slot.dirty, 0);
    s->error = 0;  // a read-only flush cannot write the header
  }
}

TEST_F(BlockCacheTest, AHeldBlockIsNeverEvicted) {
  auto s = Open(Image(80), STORAGE_WRITE);
  uint8_t* held = s->GetBlock(6);
  ASSERT_NE(held, nullptr);
  for (BlockNumber b = 7; b < 6 + 80; ++b) Touch(*s, b);
  const CacheSlot* slot = SlotOf(*s, 6);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->holdCount, 1);
  EXPECT_EQ(s->cacheBuffers.get() + slot->bufferIndex * 256, held);
  EXPECT_EQ(Contents(held), Pattern(6));
  s->ReleaseBlock(held);
}

TEST_F(BlockCacheTest, OneReleaseClearsAnyNumberOfHolds) {
  auto s = Open(Image(40), STORAGE_WRITE);
  uint8_t* first = s->GetBlock(6);
  uint8_t* second = s->GetBlock(6);
  ASSERT_EQ(first, second);
  EXPECT_EQ(SlotOf(*s, 6)->holdCount, 2);
  s->ReleaseBlock(first);
  EXPECT_EQ(SlotOf(*s, 6)->holdCount, 0);
  for (BlockNumber b = 7; b <= 38; ++b) Touch(*s, b);
  EXPECT_EQ(SlotOf(*s, 6), nullptr);  // no longer held, so evicted
}

TEST_F(BlockCacheTest, AMissWithEverySlotHeldFailsAndEvictsNothing) {
  auto s = Open(Image(40), STORAGE_WRITE);
  std::vector<uint8_t*> held;
  for (BlockNumber b = 6; b <= 37; ++b) held.push_back(s->GetBlock(b));
  ASSERT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
  const auto before = Snapshot(*s);
  TransferSpy spy;
  EXPECT_EQ(s->GetBlock(38), nullptr);
  EXPECT_EQ(s->error, STORAGE_ERROR_CACHE_HELD);
  EXPECT_TRUE(spy.transfers.empty());
  EXPECT_EQ(Snapshot(*s), before);

  // A hit on a held block still works.
  EXPECT_EQ(s->GetBlock(20), held[20 - 6]);
  for (uint8_t* buffer : held) s->ReleaseBlock(buffer);
  Touch(*s, 38);
  EXPECT_EQ(s->error, 0);
}

TEST_F(BlockCacheTest, AFailedReadLeavesTheSlotEmptySoTheNextGetReadsAgain) {
  auto s = Open(Image(4), STORAGE_WRITE);
  TransferSpy spy;
  spy.FailRead(7 * 256, EACCES);
  EXPECT_EQ(s->GetBlock(7), nullptr);
  EXPECT_EQ(s->error, EACCES);
  EXPECT_EQ(s->cacheSlots[0].block, 0);
  EXPECT_EQ(s->cacheSlots[0].holdCount, 0);
  EXPECT_EQ(s->cacheSlots[0].dirty, 0);
  EXPECT_EQ(SlotOf(*s, 7), nullptr);

  Touch(*s, 7);
  EXPECT_EQ(s->error, 0);
  EXPECT_EQ(spy.Reads(), (std::vector<off_t>{7 * 256, 7 * 256}));
  EXPECT_TRUE(NoneHeld(*s));
}

TEST_F(BlockCacheTest, AMissClearsTheErrorAHitAndBlockZeroLeaveIt) {
  auto s = Open(Image(2), STORAGE_WRITE);
  s->error = 77;
  Touch(*s, 6);
  EXPECT_EQ(s->error, 0);
  s->error = 77;
  Touch(*s, 6);
  EXPECT_EQ(s->error, 77);
  TransferSpy spy;
  EXPECT_EQ(s->GetBlock(0), nullptr);
  EXPECT_EQ(s->error, 77);
  EXPECT_TRUE(spy.transfers.empty());
  s->error = 0;
}

TEST_F(BlockCacheTest, TheSlotCountComesFromTheClassSettingClampedToOneTo255) {
  struct Case {
    uint16_t setting;
    uint16_t slots;
  } cases[] = {{32, 32}, {1, 1}, {0, 1}, {255, 255}, {256, 255}, {4000, 255}};
  const uint16_t saved = UI_STORAGE::defaultCacheSlots;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    UI_STORAGE::defaultCacheSlots = c.setting;
    auto s = Open(Image(2), STORAGE_WRITE);
    EXPECT_EQ(s->cacheSlotCount, c.slots);
    EXPECT_EQ(s->cacheSlots.size(), c.slots);
  }
  UI_STORAGE::defaultCacheSlots = saved;
}

TEST_F(BlockCacheTest, WithOneSlotBlocksAreFreedIntoTheHeadAndAsANewHead) {
  const uint16_t saved = UI_STORAGE::defaultCacheSlots;
  UI_STORAGE::defaultCacheSlots = 1;
  StorageImage image = Image(3);
  std::vector<uint16_t> full(127, 0);
  for (uint16_t i = 0; i < 127; ++i) full[i] = static_cast<uint16_t>(100 + i);
  const uint16_t fullHead = image.AppendFreeListBlock(full, 0);   // block 9
  image.header.freeBlockHead = image.AppendFreeListBlock({}, 0);  // block 10
  auto s = Open(image, STORAGE_WRITE);
  UI_STORAGE::defaultCacheSlots = saved;
  ASSERT_EQ(s->cacheSlotCount, 1);
  s->FreeBlock(6);  // into the head's first entry
  EXPECT_EQ(s->error, 0);
  EXPECT_EQ(s->header->freeBlockHead, 10);
  EXPECT_TRUE(NoneHeld(*s));
  // A full head: the freed block becomes the new head and links to it.
  s->header->freeBlockHead = fullHead;
  s->FreeBlock(7);
  EXPECT_EQ(s->error, 0);
  EXPECT_EQ(s->header->freeBlockHead, 7);
  ASSERT_EQ(s->FlushStorage(), 0);
  std::vector<uint8_t> file = FileBytes(*s);
  std::vector<uint8_t> head10(file.begin() + 10 * 256, file.begin() + 11 * 256);
  EXPECT_EQ(head10, test_support::FreeListBlockBytes({6}, 0));
  std::vector<uint8_t> head7(file.begin() + 7 * 256, file.begin() + 8 * 256);
  EXPECT_EQ(head7, test_support::FreeListBlockBytes({}, fullHead));
}

// Runs `body` in a child process with its standard output caught; the exit
// status and what it printed.
struct ChildResult {
  int status = -1;
  std::string out;
};
ChildResult RunInChild(const std::function<void()>& body) {
  std::fflush(stdout);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[1]);
    body();
    _exit(99);
  }
  ::close(pipeFds[1]);
  ChildResult result;
  char chunk[256];
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) result.out.append(chunk, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(BlockCacheTest, ReleasingABufferOutsideTheCacheEndsTheProgramSilently) {
  auto s = Open(Image(2), STORAGE_WRITE);
  uint8_t outside[256];
  for (uint8_t* buffer : {outside, s->cacheBuffers.get() + 32 * 256, s->cacheBuffers.get() - 1}) {
    ChildResult child = RunInChild([&] { s->ReleaseBlock(buffer); });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "");
  }
}

TEST_F(BlockCacheTest, ReleasingABufferNoDescriptorGovernsPrintsTheFatalMessage) {
  auto s = Open(Image(2), STORAGE_WRITE);
  uint8_t* buffer = s->GetBlock(6);
  ASSERT_NE(buffer, nullptr);
  const auto index = static_cast<uint16_t>((buffer - s->cacheBuffers.get()) / 256);
  ChildResult child = RunInChild([&] {
    // Only in the child: the descriptor of that buffer points elsewhere.
    for (CacheSlot& slot : s->cacheSlots)
      if (slot.bufferIndex == index) slot.bufferIndex = 300;
    s->ReleaseBlock(buffer + 17);
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, "Fatal internal UI_STORAGE error.\n");
  // Any address inside a governed buffer names it.
  s->ReleaseBlock(buffer + 255);
  EXPECT_TRUE(NoneHeld(*s));
}

TEST_F(BlockCacheTest, AllocatingWithAnEmptyListAppendsAZeroBlock) {
  const std::string name = dir_.File("new.dat");
  UI_STORAGE s(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(s.error, 0);
  ASSERT_EQ(Length(s), 1536);
  EXPECT_EQ(s.AllocateBlock(), 6);
  EXPECT_EQ(s.error, 0);
  ASSERT_EQ(Length(s), 1792);
  EXPECT_EQ(BlockOf(FileBytes(s), 6), Bytes(256, 0));
  EXPECT_EQ(s.header->freeBlockHead, 0);
  EXPECT_EQ(s.AllocateBlock(), 7);
  EXPECT_EQ(Length(s), 2048);
}

// Appended blocks are zeros in memory: the file is untouched until a save,
// and the storage's length counts them at once.
TEST_F(BlockCacheTest, AppendedBlocksChangeNoFileBeforeASave) {
  auto s = Open(Image(0), STORAGE_WRITE);  // blocks 0-5
  TransferSpy spy;
  for (BlockNumber b = kFirstData; b < kFirstData + 300; ++b) ASSERT_EQ(s->AllocateBlock(), b);
  EXPECT_EQ(Length(*s), (kFirstData + 300) * 256);
  EXPECT_EQ(spy.Writes(), std::vector<off_t>{});
  EXPECT_EQ(test_support::DescriptorLength(s->fileHandle), kFirstData * 256);
  EXPECT_EQ(s->GetBlock(kFirstData + 300), nullptr);
  EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
  s->error = 0;
  ASSERT_EQ(s->FlushStorage(), 0);
  Bytes file = FileBytes(*s);
  ASSERT_EQ(file.size(), (kFirstData + 300) * 256u);
  EXPECT_TRUE(std::all_of(file.begin() + kFirstData * 256, file.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(s->MakeInodeBlock(16), kFirstData + 300);
  EXPECT_EQ(Length(*s), (kFirstData + 304) * 256);
}

TEST_F(BlockCacheTest, BlockNineFreedIntoAnEmptyListIsHandedOutAgain) {
  auto s = Open(Image(7), STORAGE_WRITE);  // blocks 6..12
  s->FreeBlock(9);
  EXPECT_EQ(s->header->freeBlockHead, 9);
  ASSERT_EQ(s->FlushStorage(), 0);
  Bytes file = FileBytes(*s);
  EXPECT_EQ(BlockOf(file, 9), Bytes(256, 0));  // no entries, next 0
  EXPECT_EQ(StorageReader(file).Header().freeBlockHead, 9);

  EXPECT_EQ(s->AllocateBlock(), 9);
  EXPECT_EQ(s->header->freeBlockHead, 0);
  ASSERT_EQ(s->FlushStorage(), 0);
  file = FileBytes(*s);
  EXPECT_EQ(StorageReader(file).Header().freeBlockHead, 0);
  EXPECT_EQ(BlockOf(file, 9), Bytes(256, 0));
  EXPECT_EQ(file.size(), 13u * 256);
  EXPECT_EQ(s->AllocateBlock(), 13);  // the list is empty again
  EXPECT_TRUE(NoneHeld(*s));
}

TEST_F(BlockCacheTest, FreeingBlockZeroAndAnEmptyMapTouchesNothing) {
  auto s = Open(Image(2), STORAGE_WRITE);
  TransferSpy spy;
  s->FreeBlock(0);
  Inode empty;
  empty.size = 1234;
  EXPECT_EQ(s->FreeObjectBlocks(empty), 0);
  EXPECT_TRUE(spy.transfers.empty());
  EXPECT_EQ(s->header->freeBlockHead, 0);
  EXPECT_EQ(empty.size, 1234u);
}

TEST_F(BlockCacheTest, OneHundredTwentyNineFreedBlocksAndTheOrderTheyComeBackIn) {
  auto s = Open(Image(129), STORAGE_WRITE);  // blocks 6..134
  for (BlockNumber b = 6; b <= 134; ++b) s->FreeBlock(b);
  EXPECT_EQ(s->header->freeBlockHead, 134);
  ASSERT_EQ(s->FlushStorage(), 0);
  Bytes file = FileBytes(*s);

  // The first freed became the head and took the next 127 as entries; the
  // 129th found it full and became a new, empty head linked to it.
  std::vector<uint16_t> entries;
  for (BlockNumber b = 7; b <= 133; ++b) entries.push_back(b);
  EXPECT_EQ(BlockOf(file, 6), FreeListBlockBytes(entries, 0));
  EXPECT_EQ(BlockOf(file, 134), FreeListBlockBytes({}, 6));
  // A freed block is zero but for its last two bytes.
  for (BlockNumber b = 7; b <= 133; ++b) {
    Bytes expected(256, 0);
    expected[254] = Pattern(b)[254];
    expected[255] = Pattern(b)[255];
    ASSERT_EQ(BlockOf(file, b), expected) << b;
  }
  std::vector<uint16_t> order = {134};
  order.insert(order.end(), entries.begin(), entries.end());
  order.push_back(6);
  EXPECT_EQ(StorageReader(file).FreeBlocks(), order);

  std::vector<uint16_t> handedOut;
  for (int i = 0; i < 129; ++i) handedOut.push_back(s->AllocateBlock());
  EXPECT_EQ(handedOut, order);
  EXPECT_EQ(s->header->freeBlockHead, 0);
  // A former head keeps its link in its last two bytes.
  uint8_t* former = s->GetBlock(134);
  ASSERT_NE(former, nullptr);
  EXPECT_EQ(Contents(former), FreeListBlockBytes({}, 6));
  s->ReleaseBlock(former);
  EXPECT_EQ(Length(*s), 135 * 256);
  EXPECT_EQ(s->AllocateBlock(), 135);
}

// The order FreeObjectBlocks frees an object's blocks in: direct entries,
// each index block's entries and then the index block, the double-indirect
// block last.
std::vector<uint16_t> FreeingOrder(const StorageReader& file, const InodeFields& inode) {
  std::vector<uint16_t> order;
  auto entries = [&](uint16_t index) {
    std::vector<uint16_t> named;
    Bytes block = file.Block(index).value();
    for (size_t i = 0; i < 128; ++i)
      if (uint16_t b = test_support::Le16(block, 2 * i)) named.push_back(b);
    return named;
  };
  for (uint16_t b : inode.direct)
    if (b) order.push_back(b);
  if (inode.singleIndirect) {
    for (uint16_t b : entries(inode.singleIndirect)) order.push_back(b);
    order.push_back(inode.singleIndirect);
  }
  if (inode.doubleIndirect) {
    for (uint16_t second : entries(inode.doubleIndirect)) {
      for (uint16_t b : entries(second)) order.push_back(b);
      order.push_back(second);
    }
    order.push_back(inode.doubleIndirect);
  }
  return order;
}

// The order an empty free list hands blocks out after `freed` were freed
// into it one by one: each block that finds the head full (or no head)
// becomes the new head; allocation takes the head's entries, then the head.
std::vector<uint16_t> AllocationOrder(const std::vector<uint16_t>& freed) {
  std::vector<std::vector<uint16_t>> list;  // front: head; [0] is the block itself
  for (uint16_t b : freed) {
    if (list.empty() || list.front().size() == 1 + 127)
      list.insert(list.begin(), std::vector<uint16_t>{b});
    else
      list.front().push_back(b);
  }
  std::vector<uint16_t> order;
  for (const auto& block : list) {
    order.insert(order.end(), block.begin() + 1, block.end());
    order.push_back(block.front());
  }
  return order;
}

TEST_F(BlockCacheTest, FreeingAnObjectPutsEveryBlockOfItsMapOnTheListOnce) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  const size_t blocks = 21 + 128 + 130;  // direct, single, and two second-level blocks
  Bytes content(blocks * 256);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i / 256 + i);
  InodeFields object = image.AppendContent(content);
  object.links = 1;
  image.SetInode(1, object);
  image.header.freeInodeHead = 2;
  const StorageReader original(image.Bytes());
  const std::vector<uint16_t> used = original.MapBlocks(object).value();
  ASSERT_EQ(used.size(), blocks + 1 + 1 + 2);

  auto s = Open(image, STORAGE_WRITE);
  Inode inode;
  ASSERT_EQ(s->ReadInode(1, inode), 0);
  ASSERT_EQ(inode.doubleIndirect, object.doubleIndirect);
  EXPECT_EQ(s->FreeObjectBlocks(inode), 0);
  EXPECT_EQ(inode.direct, (std::array<BlockNumber, 21>{}));
  EXPECT_EQ(inode.singleIndirect, 0);
  EXPECT_EQ(inode.doubleIndirect, 0);
  EXPECT_EQ(inode.size, object.size);
  EXPECT_TRUE(NoneHeld(*s));
  ASSERT_EQ(s->FlushStorage(), 0);

  std::optional<std::vector<uint16_t>> list = StorageReader(FileBytes(*s)).FreeBlocks();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, AllocationOrder(FreeingOrder(original, object)));
  std::vector<uint16_t> sortedList = *list, sortedUsed = used;
  std::sort(sortedList.begin(), sortedList.end());
  std::sort(sortedUsed.begin(), sortedUsed.end());
  EXPECT_EQ(sortedList, sortedUsed);  // each exactly once
  EXPECT_EQ(Length(*s), static_cast<off_t>(image.Length()));
}

TEST_F(BlockCacheTest, AnUnreadableIndexBlockStopsTheWalkWithWhatWasFreedCleared) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  InodeFields object = image.AppendContent(Bytes((21 + 128 + 3) * 256, 0x11));
  const uint16_t second = test_support::Le16(StorageReader(image.Bytes()).Block(object.doubleIndirect).value(), 0);

  struct Case {
    const char* what;
    off_t failAt;
    int16_t error;
  } cases[] = {
      {"first-level block", object.doubleIndirect * 256, EIO},
      {"second-level block", second * 256, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Open(image, STORAGE_WRITE);
    Inode inode;
    inode.size = object.size;
    inode.direct = object.direct;
    inode.singleIndirect = object.singleIndirect;
    inode.doubleIndirect = object.doubleIndirect;
    TransferSpy spy;
    spy.FailRead(c.failAt, c.error);
    EXPECT_EQ(s->FreeObjectBlocks(inode), 1);
    EXPECT_EQ(s->error, c.error);
    EXPECT_EQ(inode.direct, (std::array<BlockNumber, 21>{}));
    EXPECT_EQ(inode.singleIndirect, 0);
    EXPECT_EQ(inode.doubleIndirect, object.doubleIndirect);  // not freed
    EXPECT_TRUE(NoneHeld(*s));
    s->error = 0;
    ASSERT_EQ(s->FlushStorage(), 0);
    EXPECT_EQ(StorageReader(FileBytes(*s)).FreeBlocks()->size(), 21u + 128 + 1);
  }
}

TEST_F(BlockCacheTest, TheLastBlockNumberIsUsableAndNoBlockComesAfterIt) {
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  image.Resize(65535 * 256);
  auto s = Open(image, STORAGE_WRITE);
  EXPECT_EQ(s->AllocateBlock(), 65535);
  ASSERT_EQ(Length(*s), 65536 * 256);

  TransferSpy spy;
  EXPECT_EQ(s->AllocateBlock(), 0);
  EXPECT_EQ(s->error, STORAGE_ERROR_FULL);
  EXPECT_EQ(Length(*s), 65536 * 256);
  EXPECT_EQ(spy.Writes(), std::vector<off_t>{});

  // Block 65,535 still goes round the free list like any other.
  s->error = 0;
  s->FreeBlock(65535);
  EXPECT_EQ(s->header->freeBlockHead, 65535);
  EXPECT_EQ(s->AllocateBlock(), 65535);
  EXPECT_EQ(s->header->freeBlockHead, 0);
  EXPECT_EQ(Length(*s), 65536 * 256);
}

// Damaged numbers: each case builds a file with one bad number and runs one
// operation; it must fail with a code, leave the list as it was and write
// nothing outside the file.
TEST_F(BlockCacheTest, DamagedFreeListNumbersFailWithACode) {
  struct Case {
    const char* what;
    std::function<void(StorageImage&)> damage;
    std::function<void(UI_STORAGE&)> operation;
  } cases[] = {
      {"head beyond the end", [](StorageImage& i) { i.header.freeBlockHead = 0xFFFF; },
       [](UI_STORAGE& s) { EXPECT_EQ(s.AllocateBlock(), 0); }},
      {"head just past the last block", [](StorageImage& i) { i.header.freeBlockHead = 10; },
       [](UI_STORAGE& s) { EXPECT_EQ(s.AllocateBlock(), 0); }},
      {"entry beyond the end",
       [](StorageImage& i) { i.header.freeBlockHead = i.AppendFreeListBlock({0, 0, 0xF000, 7}, 0); },
       [](UI_STORAGE& s) { EXPECT_EQ(s.AllocateBlock(), 0); }},
      {"link beyond the end",
       [](StorageImage& i) { i.header.freeBlockHead = i.AppendFreeListBlock({}, 0x8000); },
       [](UI_STORAGE& s) { EXPECT_EQ(s.AllocateBlock(), 0); }},
      {"freeing into a head beyond the end", [](StorageImage& i) { i.header.freeBlockHead = 0x4000; },
       [](UI_STORAGE& s) { s.FreeBlock(7); }},
      {"freeing a block beyond the end", [](StorageImage&) {},
       [](UI_STORAGE& s) { s.FreeBlock(0x7777); }},
      {"getting a block beyond the end", [](StorageImage&) {},
       [](UI_STORAGE& s) { EXPECT_EQ(s.GetBlock(10), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageImage image = Image(4);  // blocks 6..9
    c.damage(image);
    auto s = Open(image, STORAGE_WRITE);
    const BlockNumber head = s->header->freeBlockHead;
    TransferSpy spy;
    c.operation(*s);
    EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
    EXPECT_EQ(s->header->freeBlockHead, head);
    EXPECT_TRUE(NoneHeld(*s));
    s->error = 0;
    ASSERT_EQ(s->FlushStorage(), 0);
    EXPECT_TRUE(spy.WritesStayedInTheFile());
    Bytes file = FileBytes(*s);
    EXPECT_EQ(file.size(), image.Length());
    // The list's own block, if any, is as it was.
    if (head >= 10 && head < image.BlockCount()) {
      EXPECT_EQ(BlockOf(file, head), BlockOf(image.Bytes(), head));
    }
  }
}

// A damaged entry cannot be freed: the walk goes on and frees the rest, then
// reports it, so that erasing a damaged object does not pass for a success.
TEST_F(BlockCacheTest, DamagedIndexEntriesAreReportedWhileTheRestIsFreed) {
  StorageImage image = Image(3);  // blocks 6..8
  InodeFields object;
  object.direct[0] = 6;
  object.direct[1] = 0xFFF0;  // beyond the end
  object.singleIndirect = image.AppendIndexBlock({7, 0x9999, 8});  // block 9
  auto s = Open(image, STORAGE_WRITE);
  Inode inode;
  inode.direct = object.direct;
  inode.singleIndirect = object.singleIndirect;
  TransferSpy spy;
  EXPECT_EQ(s->FreeObjectBlocks(inode), 1);
  EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
  EXPECT_EQ(inode.direct[1], 0);  // cleared as the walk went on
  EXPECT_EQ(inode.singleIndirect, 0);
  EXPECT_TRUE(NoneHeld(*s));
  s->error = 0;
  ASSERT_EQ(s->FlushStorage(), 0);
  EXPECT_TRUE(spy.WritesStayedInTheFile());
  EXPECT_EQ(StorageReader(FileBytes(*s)).FreeBlocks(), (std::vector<uint16_t>{7, 8, 9, 6}));

  // An index block itself beyond the end ends the walk with a code.
  inode.singleIndirect = 0xABCD;
  EXPECT_EQ(s->FreeObjectBlocks(inode), 1);
  EXPECT_EQ(s->error, STORAGE_ERROR_CORRUPT);
  s->error = 0;
}

// Any numbers at all: random free lists, links and object maps. Every call
// must end, every failure must leave a code, and nothing may be written
// outside the file. (Run under the sanitizer build for memory errors.)
TEST_F(BlockCacheTest, RandomNumbersNeverCrashLoopOrWriteOutsideTheFile) {
  std::mt19937 random(20240601);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    StorageImage image = StorageImage::NewStorage(1000, 1000);
    // Numbers mostly inside the 40-block file, some beyond, some 0.
    auto number = [&] { return test_support::RandomBlockNumber(random, 44); };
    for (int b = 6; b < 40; ++b) {
      Bytes block(256);
      for (size_t i = 0; i < 256; i += 2) test_support::PutLe16(block, i, number());
      image.AppendBlock(block);
    }
    image.header.freeBlockHead = number();
    Inode inode;
    for (BlockNumber& b : inode.direct) b = number();
    inode.singleIndirect = number();
    inode.doubleIndirect = number();
    auto s = Open(image, STORAGE_WRITE);
    TransferSpy spy;

    if (s->FreeObjectBlocks(inode) != 0) {
      EXPECT_NE(s->error, 0);
    }
    s->error = 0;
    for (int i = 0; i < 60; ++i) {
      BlockNumber b = s->AllocateBlock();
      if (b == 0) {
        EXPECT_NE(s->error, 0);
        s->error = 0;
      } else {
        EXPECT_LT(static_cast<off_t>(b) * 256, Length(*s));
      }
      if (i % 3 == 0) s->FreeBlock(number());
      s->error = 0;
      ASSERT_TRUE(NoneHeld(*s));
    }
    EXPECT_EQ(s->FlushStorage(), 0);
    EXPECT_TRUE(spy.WritesStayedInTheFile());
  }
}

}  // namespace
