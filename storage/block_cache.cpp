// Block cache and the free-block list.
//
// - Data blocks, object index blocks and free-list blocks pass through a
//   small cache of 256-byte buffers; the header and inode units do not.
//   The cache reads and writes the storage's pager (changes stay in memory
//   until a save).
// - cacheSlots is a recency list: position 0 is the block obtained last. A
//   miss evicts the held-free descriptor nearest the back, writing it first
//   when dirty. Blocks reach the pager only on eviction and on flush, and
//   only when their bytes differ from what it holds (kept per buffer).
// - Every buffer from GetBlock goes back through ReleaseBlock before the
//   obtaining operation returns. Releasing marks the block dirty in a writable
//   storage (whether or not it changed) and clears the hold.
// - `error` takes the result of every host transfer made here.
// - Block numbers come from the file and may be damaged: a block beyond the
//   end of the file reads as STORAGE_ERROR_CORRUPT, and the free list never
//   hands out such a block, nor one the storage uses (block_owners.cpp).
//   Appending stops at 65,536 blocks (STORAGE_ERROR_FULL); a miss with every
//   slot held gives STORAGE_ERROR_CACHE_HELD.
//
// Free-list block: entries[127] (0 = empty; filled from the lowest empty one,
// taken from the lowest used one) and `next` at byte 254. Only the head block
// is ever partly filled; when its entries run out, the head block itself is
// handed out and the list moves on to `next`.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/host_file.hpp"
#include "storage/pager.hpp"
#include "storage/ui_storage.hpp"

using storage::GetWord;
using storage::kBlockSize;
using storage::PutWord;

namespace {

[[noreturn]] void FatalCacheError(bool printMessage) {
  if (printMessage) {
    std::fputs("Fatal internal UI_STORAGE error.\n", stdout);
    std::fflush(stdout);
  }
  _exit(1);
}

uint32_t BlockOffset(BlockNumber block) { return static_cast<uint32_t>(block) * kBlockSize; }

// Whether block `block` lies wholly inside a file of `length` bytes.
bool BlockInside(BlockNumber block, off_t length) {
  return block != 0 && (static_cast<off_t>(block) + 1) * kBlockSize <= length;
}

}  // namespace

uint8_t* UI_STORAGE::GetBlock(BlockNumber block) {
  if (block == 0 || cacheSlots.empty()) return nullptr;

  // The block obtained last is asked for again most often.
  CacheSlot& latest = cacheSlots.front();
  if (latest.block == block) {
    if (latest.holdCount < UINT8_MAX) ++latest.holdCount;
    return HeldBuffer(latest.bufferIndex);
  }
  auto hit = std::find_if(cacheSlots.begin(), cacheSlots.end(),
                          [block](const CacheSlot& slot) { return slot.block == block; });
  if (hit != cacheSlots.end()) {
    if (hit->holdCount < UINT8_MAX) ++hit->holdCount;
    std::rotate(cacheSlots.begin(), hit, hit + 1);
    return HeldBuffer(cacheSlots.front().bufferIndex);
  }

  auto victim = std::find_if(cacheSlots.rbegin(), cacheSlots.rend(),
                             [](const CacheSlot& slot) { return slot.holdCount == 0; });
  if (victim == cacheSlots.rend()) {
    error = STORAGE_ERROR_CACHE_HELD;
    return nullptr;
  }
  uint8_t* buffer = HeldBuffer(victim->bufferIndex);
  if (victim->dirty) {
    error = static_cast<int16_t>(WriteBack(*victim));
    if (error != 0) return nullptr;
  }
  victim->dirty = 0;
  SetSlotBlock(*victim, block);
  victim->holdCount = 1;
  auto position = victim.base() - 1;  // forward iterator on the same descriptor
  std::rotate(cacheSlots.begin(), position, position + 1);

  CacheSlot& slot = cacheSlots.front();
  uint8_t* fileBytes = FileBytesOf(slot.bufferIndex);
  if (block == freshBlock_) {
    // Appended just now as zeros and not written since: no need to read.
    freshBlock_ = 0;
    std::memset(buffer, 0, kBlockSize);
    std::memset(fileBytes, 0, kBlockSize);
    error = 0;
    return buffer;
  }
  error = static_cast<int16_t>(ReadFromFile(BlockOffset(block), buffer, kBlockSize));
  if (error == 0) std::memcpy(fileBytes, buffer, kBlockSize);
  if (error != 0) {
    // Nothing valid is in the buffer: the descriptor holds no block again.
    SetSlotBlock(slot, 0);
    slot.holdCount = 0;
    // A block beyond the end of the file was named by a damaged number, not
    // lost by the host.
    off_t length = LengthCovering(BlockOffset(block) + uint64_t{kBlockSize});
    if (length >= 0 && !BlockInside(block, length)) error = STORAGE_ERROR_CORRUPT;
    return nullptr;
  }
  return buffer;
}

int UI_STORAGE::WriteBack(CacheSlot& slot) {
  const uint8_t* buffer = HeldBuffer(slot.bufferIndex);
  uint8_t* fileBytes = FileBytesOf(slot.bufferIndex);
  if (std::memcmp(buffer, fileBytes, kBlockSize) == 0) return 0;
  int result = WriteToFile(BlockOffset(slot.block), buffer, kBlockSize);
  if (result == 0) std::memcpy(fileBytes, buffer, kBlockSize);
  return result;
}

void UI_STORAGE::SetSlotBlock(CacheSlot& slot, BlockNumber block) {
  if (slot.block != 0) --cachedByLowByte_[slot.block & 0xFF];
  if (block != 0) ++cachedByLowByte_[block & 0xFF];
  slot.block = block;
}

bool UI_STORAGE::IsCached(BlockNumber block) const {
  if (cachedByLowByte_[block & 0xFF] == 0) return false;
  for (const CacheSlot& slot : cacheSlots)
    if (slot.block == block) return true;
  return false;
}

void UI_STORAGE::ReleaseBlock(uint8_t* buffer) {
  const uint8_t* start = cacheBuffers.get();
  if (start == nullptr || buffer < start || buffer >= start + size_t{cacheSlotCount} * kBlockSize) {
    error = STORAGE_ERROR_BAD_BUFFER;
    FatalCacheError(false);
  }
  auto index = static_cast<uint16_t>(static_cast<size_t>(buffer - start) / kBlockSize);
  auto slot = cacheSlots.front().bufferIndex == index
                  ? cacheSlots.begin()
                  : std::find_if(cacheSlots.begin(), cacheSlots.end(),
                                 [index](const CacheSlot& s) { return s.bufferIndex == index; });
  if (slot == cacheSlots.end()) FatalCacheError(true);
  slot->dirty = (openFlags & STORAGE_WRITE) ? 1 : 0;
  slot->holdCount = 0;
}

BlockNumber UI_STORAGE::AllocateBlock() {
  if (header->freeBlockHead == 0) return MarkBlockInUse(AppendBlock());
  // A block the storage still uses is never handed out (block_owners.cpp).
  if (!blockOwners_ && BuildBlockOwners() != 0) return 0;

  uint8_t* head = GetBlock(header->freeBlockHead);
  if (head == nullptr) return 0;
  uint32_t i = 0;
  while (i < storage::kFreeListEntries && GetWord(head + 2 * i) == 0) ++i;
  const bool fromEntry = i < storage::kFreeListEntries;
  BlockNumber result = fromEntry ? GetWord(head + 2 * i) : header->freeBlockHead;
  BlockNumber next = fromEntry ? 0 : GetWord(head + storage::kFreeListNextOffset);
  // A block outside the file cannot be free: the list is damaged. It is left
  // as it is rather than handing out a number that every access would refuse.
  off_t length = LengthCovering((uint64_t{std::max(result, next)} + 1) * kBlockSize);
  bool taken = false;
  if (length < 0) {
    error = static_cast<int16_t>(storage::LastHostError());
  } else if (!BlockInside(result, length) || (next != 0 && !BlockInside(next, length)) ||
             TakeHitsBlockInUse(result, fromEntry, next)) {
    error = STORAGE_ERROR_CORRUPT;
  } else {
    if (fromEntry)
      PutWord(head + 2 * i, 0);
    else
      header->freeBlockHead = next;
    taken = true;
  }
  ReleaseBlock(head);
  return taken ? MarkBlockInUse(result) : 0;
}

// The block after the storage's end, zeros until written.
BlockNumber UI_STORAGE::AppendBlock() {
  uint64_t first = (uint64_t{pager_.Length()} + kBlockSize - 1) / kBlockSize;
  if (first >= storage::kMaxBlocks) {
    error = STORAGE_ERROR_FULL;
    return 0;
  }
  auto number = static_cast<BlockNumber>(first);
  pager_.Extend(BlockOffset(number) + kBlockSize);
  freshBlock_ = number;
  error = 0;
  return number;
}

void UI_STORAGE::FreeBlock(BlockNumber block) {
  if (block == 0) return;
  // One block is held at a time, so that a cache of one slot can free blocks.
  uint8_t* freed = GetBlock(block);
  if (freed == nullptr) return;
  std::memset(freed, 0, storage::kFreeListNextOffset);
  if (header->freeBlockHead == 0) {
    PutWord(freed + storage::kFreeListNextOffset, 0);
    header->freeBlockHead = block;
    MarkBlockFree(block);
    ReleaseBlock(freed);
    return;
  }
  ReleaseBlock(freed);
  // An entry written into a head block in use would overwrite it.
  if (BlockInUse(header->freeBlockHead)) {
    error = STORAGE_ERROR_CORRUPT;
    return;
  }
  uint8_t* head = GetBlock(header->freeBlockHead);
  if (head == nullptr) return;
  uint32_t i = 0;
  while (i < storage::kFreeListEntries && GetWord(head + 2 * i) != 0) ++i;
  if (i < storage::kFreeListEntries) PutWord(head + 2 * i, block);
  ReleaseBlock(head);
  if (i == storage::kFreeListEntries) {
    // The head is full: the freed block becomes the new head.
    freed = GetBlock(block);
    if (freed == nullptr) return;
    PutWord(freed + storage::kFreeListNextOffset, header->freeBlockHead);
    header->freeBlockHead = block;
    ReleaseBlock(freed);
  }
  MarkBlockFree(block);
}

int UI_STORAGE::FreeObjectBlocks(Inode& inode) {
  // FreeBlock reports nothing; a block it could not put on the list leaves
  // its code in `error`, which the next successful transfer would clear.
  // The walk goes on past it, and the first such code is the result.
  // Blocks in use are known before any of these leaves the map, so that
  // FreeBlock can refuse a list whose head is in use.
  if (header->freeBlockHead != 0 && !blockOwners_ && BuildBlockOwners() != 0) return 1;
  int16_t failure = 0;
  auto release = [this, &failure](BlockNumber block) {
    error = 0;
    FreeBlock(block);
    if (error != 0 && failure == 0) failure = error;
  };
  for (BlockNumber& block : inode.direct) {
    release(block);
    block = 0;
  }
  // An index block's entries are copied out before the blocks they name are
  // freed: no index block stays held, so any cache size will do, and freeing
  // cannot evict it in the middle of the walk.
  using Entries = std::array<BlockNumber, storage::kIndexEntries>;
  auto entriesOf = [this](BlockNumber index, Entries& entries) {
    uint8_t* buffer = GetBlock(index);
    if (buffer == nullptr) return false;
    for (uint32_t i = 0; i < storage::kIndexEntries; ++i) entries[i] = GetWord(buffer + 2 * i);
    ReleaseBlock(buffer);
    return true;
  };
  Entries entries;
  if (inode.singleIndirect != 0) {
    if (!entriesOf(inode.singleIndirect, entries)) return 1;
    for (BlockNumber block : entries) release(block);
    release(inode.singleIndirect);
    inode.singleIndirect = 0;
  }
  if (inode.doubleIndirect != 0) {
    Entries tables;
    if (!entriesOf(inode.doubleIndirect, tables)) return 1;
    for (BlockNumber table : tables) {
      if (table == 0) continue;
      if (!entriesOf(table, entries)) return 1;
      for (BlockNumber block : entries) release(block);
      release(table);
    }
    release(inode.doubleIndirect);
    inode.doubleIndirect = 0;
  }
  if (failure != 0) {
    error = failure;
    return 1;
  }
  return 0;
}
