// Object byte stream: reads and writes at a handle's position.
//
// - Logical block L of an object maps through its inode copy: direct[0..20],
//   then the single-indirect index block (L 21..148), then the double-indirect
//   one (L 149..16,532). Missing blocks are allocated when first reached; a
//   new index block is cleared first, since free blocks are not all zero.
// - Each handle remembers its last five (logical, physical) pairs, newest
//   first; logical block 0 is never remembered.
// - A transfer that fails part way leaves position and size as they were.
// - A read allocates nothing: a block missing inside the object's size (a
//   gap left by a write past the end) reads as zeros, and a write past the
//   end clears what allocated blocks hold between the old end and it.
// - Any cache of one slot or more will do: when it has fewer than three, no
//   index block is held while another block is got.
#include <algorithm>
#include <cstring>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"

using storage::GetWord;
using storage::PutWord;

namespace {

// Gives back a block allocated for a map entry that cannot be made to name
// it. `lost` is set when the block cannot be put on the free list either.
void GiveBack(UI_STORAGE& storage, BlockNumber block, bool& lost) {
  const int16_t code = storage.error;
  storage.error = 0;
  storage.FreeBlock(block);
  if (storage.error != 0) lost = true;
  if (code != 0) storage.error = code;
}

// A block for a missing map entry: a cleared index block or a data block.
// A storage opened without STORAGE_WRITE allocates nothing: a block missing
// inside an object's size is damage there, not room to hand out.
BlockNumber NewBlock(UI_STORAGE& storage, bool index, bool& lost) {
  if (!(storage.openFlags & STORAGE_WRITE)) {
    storage.error = STORAGE_ERROR_CORRUPT;
    return 0;
  }
  BlockNumber block = storage.AllocateBlock();
  if (block == 0 || !index) return block;
  uint8_t* buffer = storage.GetBlock(block);
  if (buffer == nullptr) {
    GiveBack(storage, block, lost);
    return 0;
  }
  std::memset(buffer, 0, storage::kBlockSize);
  storage.ReleaseBlock(buffer);
  return block;
}

// Entry `entry` of index block `index`, allocating what it names when it is 0
// (an index block when `makeIndex`, else a data block). The index block is
// not held while the new block is found, so one cache slot is enough.
BlockNumber IndexEntry(UI_STORAGE& storage, BlockNumber index, uint32_t entry, bool makeIndex,
                       bool& lost) {
  uint8_t* buffer = storage.GetBlock(index);
  if (buffer == nullptr) return 0;
  BlockNumber block = GetWord(buffer + 2 * entry);
  storage.ReleaseBlock(buffer);
  if (block != 0) return block;
  block = NewBlock(storage, makeIndex, lost);
  if (block == 0) return 0;
  buffer = storage.GetBlock(index);
  if (buffer == nullptr) {
    GiveBack(storage, block, lost);
    return 0;
  }
  PutWord(buffer + 2 * entry, block);
  storage.ReleaseBlock(buffer);
  return block;
}

}  // namespace

BlockNumber UI_STORAGE_ITEM::MapBlock(uint32_t logical) {
  for (size_t i = 0; i < recentLogical.size(); ++i) {
    if (recentLogical[i] != 0 && recentLogical[i] == logical) {
      std::rotate(recentLogical.begin(), recentLogical.begin() + i, recentLogical.begin() + i + 1);
      std::rotate(recentPhysical.begin(), recentPhysical.begin() + i, recentPhysical.begin() + i + 1);
      return recentPhysical[0];
    }
  }

  if (AttachedSlot() == nullptr) return 0;
  UI_STORAGE& owner = *storage;
  Inode& inode = owner.openObjects[slotIndex].inode;
  BlockNumber block = 0;
  bool lost = false;
  if (logical < storage::kDirectBlocks) {
    if (inode.direct[logical] == 0) inode.direct[logical] = NewBlock(owner, false, lost);
    block = inode.direct[logical];
  } else if (logical < storage::kSingleIndirectEnd) {
    if (inode.singleIndirect == 0) inode.singleIndirect = NewBlock(owner, true, lost);
    if (inode.singleIndirect != 0)
      block = IndexEntry(owner, inode.singleIndirect, logical - storage::kDirectBlocks, false, lost);
  } else if (logical < storage::kDoubleIndirectEnd) {
    uint32_t m = logical - storage::kSingleIndirectEnd;
    if (inode.doubleIndirect == 0) inode.doubleIndirect = NewBlock(owner, true, lost);
    BlockNumber second = 0;
    if (inode.doubleIndirect != 0)
      second = IndexEntry(owner, inode.doubleIndirect, m / storage::kIndexEntries, true, lost);
    if (second != 0) block = IndexEntry(owner, second, m % storage::kIndexEntries, false, lost);
  }
  // A block that was taken but could neither be named nor given back is
  // owned by nothing: no save may keep the file so.
  if (lost) owner.PartialChange();
  if (block == 0) return 0;
  Remember(logical, block);
  return block;
}

// Records a mapping in the recent-block memory as MapBlock leaves it: a pair
// already there moves to the front, a new one goes in front of the others.
void UI_STORAGE_ITEM::Remember(uint32_t logical, BlockNumber block) {
  size_t at = recentLogical.size() - 1;  // a new pair pushes out the last one
  for (size_t i = 0; i < recentLogical.size(); ++i)
    if (recentLogical[i] != 0 && recentLogical[i] == logical) at = i;
  std::copy_backward(recentLogical.begin(), recentLogical.begin() + at, recentLogical.begin() + at + 1);
  std::copy_backward(recentPhysical.begin(), recentPhysical.begin() + at, recentPhysical.begin() + at + 1);
  recentLogical[0] = static_cast<uint16_t>(logical);
  recentPhysical[0] = block;
}

int16_t UI_STORAGE_ITEM::ReadBytes(void* buffer, uint16_t count) {
  return Transfer(buffer, count, false);
}

int16_t UI_STORAGE_ITEM::WriteBytes(const void* buffer, uint16_t count) {
  return Transfer(const_cast<void*>(buffer), count, true);
}

int16_t UI_STORAGE_ITEM::Transfer(void* buffer, uint16_t count, bool write) {
  if (error != 0) return -1;
  if (write && !(accessFlags & ITEM_WRITE)) return -1;
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return -1;
  if (count == 0) return 0;
  if (count > INT16_MAX) return -1;  // the result could not say how many moved

  // Any write into a directory's content drops its lookup index (WriteEntry
  // puts it back for an appended entry).
  if (write) storage->ForgetIndex(slot->inodeNumber);

  auto start = static_cast<uint32_t>(position);
  uint32_t size = slot->inode.size;
  if (!write) {
    if (start >= size) return 0;
    if (size - start < count) count = static_cast<uint16_t>(size - start);
  }

  // Whole blocks that are not in the cache move straight between the caller's
  // buffer and the file, consecutive ones in one host transfer; everything
  // else goes through the cache. The bytes that reach the file are the same.
  UI_STORAGE& owner = *storage;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint8_t* runBytes = nullptr;  // start of the pending run in the caller's buffer
  BlockNumber runFirst = 0;
  uint32_t runBlocks = 0;
  auto throughCache = [&](BlockNumber block, uint32_t offset, uint8_t* at, uint32_t chunk) {
    uint8_t* data = owner.GetBlock(block);
    if (data == nullptr) return false;
    if (write)
      std::memcpy(data + offset, at, chunk);
    else
      std::memcpy(at, data + offset, chunk);
    owner.ReleaseBlock(data);
    return true;
  };
  auto flushRun = [&]() {
    if (runBlocks == 0) return true;
    uint32_t bytesInRun = runBlocks * storage::kBlockSize;
    off_t length = owner.LengthCovering((uint64_t{runFirst} + runBlocks) * storage::kBlockSize);
    bool direct = length >= 0 && (static_cast<off_t>(runFirst) + runBlocks) * storage::kBlockSize <= length;
    if (direct) {
      uint32_t at = static_cast<uint32_t>(runFirst) * storage::kBlockSize;
      int result = write ? owner.WriteToFile(at, runBytes, static_cast<uint16_t>(bytesInRun))
                         : owner.ReadFromFile(at, runBytes, static_cast<uint16_t>(bytesInRun));
      owner.error = static_cast<int16_t>(result);
      if (write && result == 0) owner.ForgetFreshBlocks(runFirst, runBlocks);
      direct = result == 0;
    }
    // A run that cannot move in one piece goes block by block through the
    // cache, which names what is wrong (a damaged number, a host error).
    for (uint32_t i = 0; !direct && i < runBlocks; ++i)
      if (!throughCache(static_cast<BlockNumber>(runFirst + i), 0, runBytes + i * storage::kBlockSize,
                        storage::kBlockSize))
        return false;
    runBlocks = 0;
    return true;
  };
  constexpr uint32_t kMaxRun = 32767 / storage::kBlockSize;  // one 16-bit transfer

  // Blocks already in the map are looked up in the index blocks held for the
  // whole transfer rather than one GetBlock per block; anything missing (or
  // not yet held) goes through MapBlock. The cache and the recent-block
  // memory end as MapBlock would leave them.
  struct HeldIndex {
    UI_STORAGE& owner;
    BlockNumber number = 0;
    uint8_t* buffer = nullptr;
    uint8_t* Hold(BlockNumber wanted) {
      if (buffer != nullptr && number == wanted) return buffer;
      Drop();
      buffer = owner.GetBlock(wanted);
      number = buffer != nullptr ? wanted : 0;
      return buffer;
    }
    void Drop() {
      if (buffer != nullptr) owner.ReleaseBlock(buffer);
      buffer = nullptr;
      number = 0;
    }
    ~HeldIndex() { Drop(); }
  };
  HeldIndex first{owner}, second{owner};
  // Two index blocks and a data block held at once need three cache slots;
  // a smaller cache lets each index block go as soon as its entry is read.
  const bool holdIndexes = owner.cacheSlotCount >= 3;
  // The block that the map names for a logical block, allocating nothing:
  // 0 for a block not allocated. False when an index block cannot be read or
  // the block lies beyond the largest object (a damaged size).
  auto lookUp = [&](uint32_t logical, BlockNumber& block) -> bool {
    const Inode& inode = owner.openObjects[slotIndex].inode;
    block = 0;
    if (logical < storage::kDirectBlocks) {
      block = inode.direct[logical];
      return true;
    }
    if (logical < storage::kSingleIndirectEnd) {
      if (inode.singleIndirect == 0) return true;
      if (first.Hold(inode.singleIndirect) == nullptr) return false;
      block = GetWord(first.buffer + 2 * (logical - storage::kDirectBlocks));
      if (!holdIndexes) first.Drop();
      return true;
    }
    if (logical >= storage::kDoubleIndirectEnd) {
      if (!write && owner.error == 0) owner.error = STORAGE_ERROR_CORRUPT;
      return false;
    }
    if (inode.doubleIndirect == 0) return true;
    uint32_t m = logical - storage::kSingleIndirectEnd;
    if (first.Hold(inode.doubleIndirect) == nullptr) return false;
    BlockNumber table = GetWord(first.buffer + 2 * (m / storage::kIndexEntries));
    if (!holdIndexes) first.Drop();
    if (table == 0) return true;
    if (second.Hold(table) == nullptr) return false;
    block = GetWord(second.buffer + 2 * (m % storage::kIndexEntries));
    if (!holdIndexes) second.Drop();
    return true;
  };
  // Blocks past the object's old end are mostly new: they are not looked up.
  const uint32_t mappedEnd = (size + storage::kBlockSize - 1) / storage::kBlockSize;
  // Only the transfer's last few blocks can stay in the recent-block memory,
  // so only they need to be put there.
  const uint32_t lastLogical = (start + count - 1) / storage::kBlockSize;
  // A block missing from an index block that exists, while blocks are
  // appended at the end of the file (the free list is empty, so allocating
  // takes no cache slot): its number goes straight into the held index block,
  // where MapBlock would put it. 0 leaves the block to MapBlock; a failed
  // allocation sets `allocationFailed`.
  bool allocationFailed = false;
  auto appendInto = [&](uint32_t logical) -> BlockNumber {
    if (!write || !holdIndexes || !(owner.openFlags & STORAGE_WRITE) || owner.header->freeBlockHead != 0)
      return 0;
    const Inode& inode = owner.openObjects[slotIndex].inode;
    uint8_t* index = nullptr;
    uint32_t entry = 0;
    if (logical >= storage::kDirectBlocks && logical < storage::kSingleIndirectEnd) {
      if (inode.singleIndirect == 0 || first.Hold(inode.singleIndirect) == nullptr) return 0;
      index = first.buffer;
      entry = logical - storage::kDirectBlocks;
    } else if (logical >= storage::kSingleIndirectEnd && logical < storage::kDoubleIndirectEnd) {
      uint32_t m = logical - storage::kSingleIndirectEnd;
      if (inode.doubleIndirect == 0 || first.Hold(inode.doubleIndirect) == nullptr) return 0;
      BlockNumber table = GetWord(first.buffer + 2 * (m / storage::kIndexEntries));
      if (table == 0 || second.Hold(table) == nullptr) return 0;
      index = second.buffer;
      entry = m % storage::kIndexEntries;
    } else {
      return 0;
    }
    BlockNumber block = GetWord(index + 2 * entry);
    if (block != 0) return block;
    block = owner.AllocateBlock();
    if (block == 0) {
      allocationFailed = true;
      return 0;
    }
    PutWord(index + 2 * entry, block);
    return block;
  };
  // The block for a logical block: a read takes what the map names (0 for a
  // gap) and fails only when the map cannot be read; a write allocates what
  // is missing and fails with 0.
  bool lookUpFailed = false;
  bool fillsGap = false;  // a write's block was missing inside the old size
  auto map = [&](uint32_t logical) -> BlockNumber {
    BlockNumber block = 0;
    if (!write) {
      lookUpFailed = !lookUp(logical, block);
      if (block != 0 && lastLogical - logical < recentLogical.size()) Remember(logical, block);
      return block;
    }
    fillsGap = false;
    if (logical < mappedEnd) {
      if (!lookUp(logical, block))
        block = 0;
      else
        fillsGap = block == 0;
    }
    if (block == 0) block = appendInto(logical);
    if (block != 0) {
      if (lastLogical - logical < recentLogical.size()) Remember(logical, block);
      return block;
    }
    if (allocationFailed) return 0;
    // MapBlock gets and releases index blocks itself: nothing may stay held.
    first.Drop();
    second.Drop();
    return MapBlock(logical);
  };

  // A write that starts past the end leaves the bytes before it inside the
  // object: where a block holds them they are cleared (a block taken from
  // the free list keeps two old bytes, one a failed write added keeps
  // anything); where none does, the gap reads as zeros anyway.
  for (uint32_t at = size; write && at < start;) {
    uint32_t chunk = std::min(storage::kBlockSize - at % storage::kBlockSize, start - at);
    BlockNumber block = 0;
    if (!lookUp(at / storage::kBlockSize, block)) return -1;
    if (block != 0) {
      uint8_t* data = owner.GetBlock(block);
      if (data == nullptr) return -1;
      std::memset(data + at % storage::kBlockSize, 0, chunk);
      owner.ReleaseBlock(data);
    }
    at += chunk;
  }

  uint32_t logical = start / storage::kBlockSize;
  uint32_t offset = start % storage::kBlockSize;
  for (uint32_t left = count; left > 0; ++logical, offset = 0) {
    uint32_t chunk = std::min(storage::kBlockSize - offset, left);
    BlockNumber block = map(logical);
    if (block == 0 && (write || lookUpFailed)) return -1;
    if (fillsGap && chunk < storage::kBlockSize) {
      // A block new inside the object, written in part: the rest of it was
      // a gap and still reads as zeros (a block from the free list is not
      // all zero).
      if (!flushRun()) return -1;
      uint8_t* data = owner.GetBlock(block);
      if (data == nullptr) return -1;
      std::memset(data, 0, storage::kBlockSize);
      std::memcpy(data + offset, bytes, chunk);
      owner.ReleaseBlock(data);
    } else if (write && start > size && offset > 0 && logical == start / storage::kBlockSize) {
      // The write's first block may be new (not cleared above): what lies in
      // it between the old end and the write is cleared too.
      if (!flushRun()) return -1;
      uint8_t* data = owner.GetBlock(block);
      if (data == nullptr) return -1;
      const uint32_t blockStart = start - offset;
      const uint32_t from = std::max(size, blockStart) - blockStart;
      std::memset(data + from, 0, offset - from);
      std::memcpy(data + offset, bytes, chunk);
      owner.ReleaseBlock(data);
    } else if (block == 0) {
      // A gap inside the object reads as zeros.
      if (!flushRun()) return -1;
      std::memset(bytes, 0, chunk);
    } else if (chunk == storage::kBlockSize && !owner.IsCached(block)) {
      if (runBlocks != 0 && (block != runFirst + runBlocks || runBlocks == kMaxRun) && !flushRun())
        return -1;
      if (runBlocks == 0) {
        runFirst = block;
        runBytes = bytes;
      }
      ++runBlocks;
    } else if (!flushRun() || !throughCache(block, offset, bytes, chunk)) {
      return -1;
    }
    bytes += chunk;
    left -= chunk;
  }
  if (!flushRun()) return -1;

  position = static_cast<int32_t>(start + count);
  if (write) {
    // The slot may have moved if the table grew meanwhile; look it up again.
    OpenObjectSlot& current = storage->openObjects[slotIndex];
    if (static_cast<uint32_t>(position) > current.inode.size)
      current.inode.size = static_cast<uint32_t>(position);
    current.modified = 1;
    storage->stampPending = 1;
  }
  return static_cast<int16_t>(count);
}
