// Blocks in use, so that the free-block list never hands one of them out.
//
// - One bit per block number (65,536 bits, 8 KiB). A set bit means the block
//   may not be handed out: block 0, every inode block and inode index table
//   (4 blocks each), every block of an object's map (direct blocks, index
//   blocks and the blocks they name), and every block at or past the
//   storage's end when the bits were built (the free list cannot name a block
//   there, and inode units appended later land there).
// - Built once per session, when the first block is taken from the free list
//   or an object's blocks are first freed into one (appending at the end
//   needs no check): the walk goes through the header's inode tables to
//   every inode block, and through every inode in use (links != 0) to its
//   map; an open object's inode is taken from its slot, which may be ahead
//   of the file. Each inode unit and each index block is read once, from the
//   cache when it holds the block (its buffer may be ahead of the file, and
//   held blocks are only looked at), else from the file; the cache is left
//   as it was.
// - Every number read is checked: a unit or block past the end, or a block
//   reached twice, is damage (STORAGE_ERROR_CORRUPT), and no bits are kept,
//   so that the next take walks again.
// - Kept in step afterwards: a block handed out or appended is set, a block
//   put on the free list is cleared.
// - The free list may not use a block in use in any way: an entry, the head
//   block (which receives entries when blocks are freed, so the bits are
//   built before an object's blocks are freed into a list that is not
//   empty), the head's link, or an entry naming the head block itself.
#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

using storage::GetWord;
using storage::kBlockSize;
using storage::kInodeUnitSize;

namespace {

using OwnerBits = std::array<uint64_t, storage::kMaxBlocks / 64>;

bool IsSet(const OwnerBits& bits, uint32_t block) { return (bits[block >> 6] >> (block & 63)) & 1; }
void Set(OwnerBits& bits, uint32_t block) { bits[block >> 6] |= uint64_t{1} << (block & 63); }

constexpr uint32_t kUnitBlocks = kInodeUnitSize / kBlockSize;

}  // namespace

int UI_STORAGE::BuildBlockOwners() {
  auto bits = storage::TryNew<OwnerBits>();
  if (!bits) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  // The storage's own length: exact from memory while zero blocks are
  // reserved past it, else the host file's.
  off_t length = LengthCovering(uint64_t{storage::kMaxBlocks} * kBlockSize + 1);
  if (length < 0) {
    error = static_cast<int16_t>(storage::LastHostError());
    return -1;
  }
  const auto end = static_cast<uint32_t>(std::min<off_t>(length / kBlockSize, storage::kMaxBlocks));
  Set(*bits, 0);
  for (uint32_t block = end; block < storage::kMaxBlocks && block % 64 != 0; ++block)
    Set(*bits, block);
  for (uint32_t word = (end + 63) / 64; word < bits->size(); ++word) (*bits)[word] = ~uint64_t{0};

  int16_t failure = 0;
  // Marks `count` blocks from `first`; false (damage) when one of them is
  // past the end or already marked.
  auto claim = [&](uint32_t first, uint32_t count) {
    for (uint32_t block = first; block < first + count; ++block) {
      if (block >= storage::kMaxBlocks || IsSet(*bits, block)) {
        failure = STORAGE_ERROR_CORRUPT;
        return false;
      }
      Set(*bits, block);
    }
    return true;
  };
  auto readUnit = [&](BlockNumber at, uint8_t* into) {
    if (const UnitCopy* copy = CopyOfUnit(at)) {
      std::copy(copy->bytes.begin(), copy->bytes.end(), into);
      return true;
    }
    failure = static_cast<int16_t>(
        ReadFromFile(uint32_t{at} * kBlockSize, into, kInodeUnitSize));
    return failure == 0;
  };
  auto readBlock = [&](BlockNumber at, uint8_t* into) {
    if (IsCached(at)) {
      for (const CacheSlot& slot : cacheSlots) {
        if (slot.block != at) continue;
        std::memcpy(into, HeldBuffer(slot.bufferIndex), kBlockSize);
        return true;
      }
    }
    failure = static_cast<int16_t>(
        ReadFromFile(uint32_t{at} * kBlockSize, into, kBlockSize));
    return failure == 0;
  };
  // An index block and the non-zero entries it names, `depth` levels down.
  // Each level has a buffer of its own, so a level below leaves it intact.
  uint8_t indexBytes[2][kBlockSize];
  auto claimIndex = [&](auto& self, BlockNumber at, int depth) -> bool {
    uint8_t* index = indexBytes[depth];
    if (!claim(at, 1) || !readBlock(at, index)) return false;
    for (uint32_t i = 0; i < storage::kIndexEntries; ++i) {
      BlockNumber named = GetWord(index + 2 * i);
      if (named == 0) continue;
      if (depth == 0 ? !claim(named, 1) : !self(self, named, depth - 1)) return false;
    }
    return true;
  };
  auto claimMap = [&](const Inode& inode) {
    for (BlockNumber block : inode.direct)
      if (block != 0 && !claim(block, 1)) return false;
    if (inode.singleIndirect != 0 && !claimIndex(claimIndex, inode.singleIndirect, 0)) return false;
    if (inode.doubleIndirect != 0 && !claimIndex(claimIndex, inode.doubleIndirect, 1)) return false;
    return true;
  };

  // Open objects first, from their slots; their copies in the file are
  // passed over below.
  std::vector<InodeNumber> open;
  for (uint16_t i = 0; i < openObjectCount; ++i) {
    const OpenObjectSlot& slot = openObjects[i];
    if (slot.useCount <= 0) continue;
    open.push_back(slot.inodeNumber);
    if (!claimMap(slot.inode)) {
      error = failure;
      return -1;
    }
  }
  std::sort(open.begin(), open.end());

  std::array<uint8_t, kInodeUnitSize> unit;
  auto claimInodeBlock = [&](BlockNumber at, uint32_t index) {
    if (!claim(at, kUnitBlocks) || !readUnit(at, unit.data())) return false;
    for (uint32_t k = 0; k < storage::kInodesPerBlock; ++k) {
      InodeNumber n = index * storage::kInodesPerBlock + k;
      if (std::binary_search(open.begin(), open.end(), n)) continue;
      Inode inode = Inode::Decode(unit.data() + k * storage::kInodeSize);
      if (inode.links != 0 && !claimMap(inode)) return false;
    }
    return true;
  };
  std::array<uint8_t, kInodeUnitSize> table;
  // An inode index table and the inode blocks it names from entry `first`.
  auto claimTable = [&](BlockNumber at, uint32_t first) {
    if (!claim(at, kUnitBlocks) || !readUnit(at, table.data())) return false;
    for (uint32_t e = 0; e < storage::kInodeTableEntries; ++e) {
      BlockNumber block = GetWord(table.data() + 2 * e);
      if (block != 0 && !claimInodeBlock(block, first + e)) return false;
    }
    return true;
  };

  const StorageHeader& h = *header;
  bool whole = true;
  for (uint32_t i = 0; whole && i < storage::kDirectInodeBlocks; ++i)
    if (h.inodeTable[i] != 0) whole = claimInodeBlock(h.inodeTable[i], i);
  if (whole && h.inodeTableIndirect != 0)
    whole = claimTable(h.inodeTableIndirect, storage::kDirectInodeBlocks);
  if (whole && h.inodeTableDoubleIndirect != 0) {
    // Only entry 0 of the double-indirect table is used: it names the table
    // of inode blocks 594 to 1,105.
    whole = claim(h.inodeTableDoubleIndirect, kUnitBlocks) &&
            readUnit(h.inodeTableDoubleIndirect, table.data());
    BlockNumber second = whole ? GetWord(table.data()) : 0;
    if (second != 0) whole = claimTable(second, storage::kIndirectInodeBlocksEnd);
  }
  if (!whole) {
    error = failure;
    return -1;
  }
  blockOwners_ = std::move(bits);
  return 0;
}

bool UI_STORAGE::BlockInUse(BlockNumber block) const {
  return blockOwners_ && IsSet(*blockOwners_, block);
}

bool UI_STORAGE::TakeHitsBlockInUse(BlockNumber taken, bool fromEntry, BlockNumber next) const {
  const BlockNumber head = header->freeBlockHead;
  // The head block holds the list until it is handed out itself, last; the
  // block its link names becomes the next head.
  if (BlockInUse(taken) || BlockInUse(head)) return true;
  if (fromEntry) return taken == head;
  return next != 0 && BlockInUse(next);
}

BlockNumber UI_STORAGE::MarkBlockInUse(BlockNumber block) {
  if (blockOwners_ && block != 0) Set(*blockOwners_, block);
  return block;
}

void UI_STORAGE::MarkBlockFree(BlockNumber block) {
  if (blockOwners_ && block != 0) (*blockOwners_)[block >> 6] &= ~(uint64_t{1} << (block & 63));
}
