// Setting an object's size: growing it with zero bytes, or cutting it short
// and giving the blocks past the new end back.
//
// - Growing writes zeros from the old end through the byte stream, so every
//   block inside the new size exists and holds defined bytes (a freed block
//   keeps its last two bytes, and a block's bytes past `size` are undefined).
// - Cutting frees every data block at or past the first block the new size no
//   longer reaches, and every index block left naming none of the kept ones.
//   The map entries are cleared and the size set before a block is freed, so
//   a failure part way leaves blocks that nothing names, never a block that is
//   both free and mapped; such a failure is recorded as a partial change.
// - Only a handle with ITEM_WRITE resizes. Cutting is refused (error 5) while
//   another handle shares the slot: its memory of recent blocks could name a
//   freed block.
// - The handle's position is left where it was.
#include <algorithm>
#include <array>
#include <vector>

#include "storage/ui_storage.hpp"

using storage::GetWord;
using storage::PutWord;

namespace {

// Zero-filling moves this many bytes a call (below the 32,767 a call allows).
constexpr uint16_t kZeroChunk = 16 * 1024;

}  // namespace

int UI_STORAGE_ITEM::Resize(uint32_t newSize) {
  if (error != 0) return -1;
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return -1;
  if ((accessFlags & ITEM_WRITE) == 0) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (newSize > storage::kMaxObjectSize) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  const uint32_t oldSize = slot->inode.size;
  if (newSize == oldSize) return 0;
  return newSize > oldSize ? Grow(oldSize, newSize) : Shrink(newSize);
}

int UI_STORAGE_ITEM::Grow(uint32_t oldSize, uint32_t newSize) {
  static const std::array<uint8_t, kZeroChunk> zeros{};
  const int32_t saved = position;
  position = static_cast<int32_t>(oldSize);
  while (static_cast<uint32_t>(position) < newSize) {
    auto count = static_cast<uint16_t>(std::min<uint32_t>(kZeroChunk, newSize - static_cast<uint32_t>(position)));
    if (WriteBytes(zeros.data(), count) != static_cast<int16_t>(count)) {
      // Blocks already mapped past the old end may stay: the format allows
      // them, and the size says where the object ends.
      storage->openObjects[static_cast<size_t>(slotIndex)].inode.size = oldSize;
      position = saved;
      if (error == 0 && storage->error == 0) error = STORAGE_ERROR_FULL;
      return -1;
    }
  }
  position = saved;
  return 0;
}

int UI_STORAGE_ITEM::Shrink(uint32_t newSize) {
  OpenObjectSlot* slot = AttachedSlot();
  if (slot->useCount > 1) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  UI_STORAGE& owner = *storage;
  Inode& inode = slot->inode;
  // First logical block the new size does not reach.
  const uint32_t keep = (newSize + storage::kBlockSize - 1) / storage::kBlockSize;
  std::vector<BlockNumber> freed;
  bool mapChanged = false;
  // A failed read of an index block before any change leaves all as it was.
  auto fail = [&]() -> int {
    if (owner.error == 0) owner.error = STORAGE_ERROR_CORRUPT;
    return mapChanged ? owner.PartialChange() : -1;
  };
  // Clears entries from..127 of an index block, collecting what they name.
  auto cutIndex = [&](BlockNumber index, uint32_t from) -> bool {
    uint8_t* bytes = owner.GetBlock(index);
    if (bytes == nullptr) return false;
    for (uint32_t i = from; i < storage::kIndexEntries; ++i) {
      BlockNumber block = GetWord(bytes + 2 * i);
      if (block == 0) continue;
      freed.push_back(block);
      PutWord(bytes + 2 * i, 0);
    }
    owner.ReleaseBlock(bytes);
    mapChanged = true;
    return true;
  };

  for (uint32_t logical = keep; logical < storage::kDirectBlocks; ++logical) {
    if (inode.direct[logical] == 0) continue;
    freed.push_back(inode.direct[logical]);
    inode.direct[logical] = 0;
    mapChanged = true;
  }
  if (inode.singleIndirect != 0) {
    const uint32_t from = keep > storage::kDirectBlocks ? keep - storage::kDirectBlocks : 0;
    if (!cutIndex(inode.singleIndirect, from)) return fail();
    if (from == 0) {
      freed.push_back(inode.singleIndirect);
      inode.singleIndirect = 0;
    }
  }
  if (inode.doubleIndirect != 0) {
    const uint32_t from = keep > storage::kSingleIndirectEnd ? keep - storage::kSingleIndirectEnd : 0;
    uint8_t* first = owner.GetBlock(inode.doubleIndirect);
    if (first == nullptr) return fail();
    for (uint32_t i = 0; i < storage::kIndexEntries; ++i) {
      BlockNumber second = GetWord(first + 2 * i);
      const uint32_t start = i * storage::kIndexEntries;  // first M this index block maps
      if (second == 0 || start + storage::kIndexEntries <= from) continue;
      const uint32_t cutFrom = from > start ? from - start : 0;
      if (!cutIndex(second, cutFrom)) {
        owner.ReleaseBlock(first);
        return fail();
      }
      if (cutFrom == 0) {
        freed.push_back(second);
        PutWord(first + 2 * i, 0);
      }
    }
    owner.ReleaseBlock(first);
    mapChanged = true;
    if (from == 0) {
      freed.push_back(inode.doubleIndirect);
      inode.doubleIndirect = 0;
    }
  }

  // A damaged map may name a block twice; it is freed once.
  std::sort(freed.begin(), freed.end());
  freed.erase(std::unique(freed.begin(), freed.end()), freed.end());

  inode.size = newSize;
  slot->modified = 1;
  owner.stampPending = 1;
  recentLogical.fill(0);
  recentPhysical.fill(0);

  // FreeBlock reports nothing itself; a code it leaves is the failure.
  int16_t failure = 0;
  for (BlockNumber block : freed) {
    owner.error = 0;
    owner.FreeBlock(block);
    if (owner.error != 0 && failure == 0) failure = owner.error;
  }
  owner.error = failure;
  return failure == 0 ? 0 : owner.PartialChange();
}
