// Compaction, and the mechanism the upkeep operations share: the storage's
// bytes in memory, and replacing them by a new image.
//
// - Compact walks the storage as it stands (unsaved changes included),
//   lays it out afresh (fresh_image.cpp: no free block, the fewest inode
//   blocks) and commits the new image in one save: the commit journals the
//   blocks it overwrites and cuts the file, so an interrupted compaction
//   leaves the old storage or the compacted one.
// - The storage is read once. Compaction and repair hand that copy to the
//   commit, which takes the originals it journals from it (the blocks the
//   pager held are read from the file again first: the copy is then the
//   file's own bytes, see commit.cpp).
// - Compact refuses (1008, nothing changed) a storage whose walk finds more
//   than lost free space: laying it out afresh would hide or drop damage.
// - AdoptImage drops everything the library keeps about the old content:
//   the block cache, the copies of inode units, the map of blocks in use,
//   the directory indexes; the current directory is the root again.
#include <cstring>
#include <new>

#include "storage/pager.hpp"
#include "storage/image_walk.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"

bool UI_STORAGE::OnlyRootOpen() const {
  const int16_t current = currentDirectory ? currentDirectory->slotIndex : -1;
  for (size_t i = 0; i < openObjects.size(); ++i) {
    const int16_t uses = openObjects[i].useCount;
    if (uses > (static_cast<int16_t>(i) == current ? 1 : 0)) return false;
  }
  return true;
}

int UI_STORAGE::StartUpkeep() {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE) || !OnlyRootOpen()) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (partialChange_ != 0) {
    error = partialChange_;
    return -1;
  }
  return 0;
}

int UI_STORAGE::ReadImage(ImageCopy& image) {
  image.length = pager_.Length();
  try {
    image.bytes = std::make_unique_for_overwrite<uint8_t[]>(image.length);
    image.held = pager_.HeldBlocks();
  } catch (const std::bad_alloc&) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  error = static_cast<int16_t>(pager_.Read(0, image.data(), image.length));
  return error == 0 ? 0 : -1;
}

int UI_STORAGE::AdoptImage(std::vector<uint8_t>&& image, const ImageCopy& old) {
  if (image.size() < storage::kBlockSize) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  const StorageHeader adopted = StorageHeader::Decode(image.data());
  if (int result = pager_.Replace(std::move(image), old.data(), old.length); result != 0) {
    error = static_cast<int16_t>(result);
    return -1;
  }

  for (uint16_t i = 0; i < cacheSlotCount; ++i) cacheSlots[i] = CacheSlot{i, 0, 0, 0};
  cachedByLowByte_.fill(0);
  unitCopies_ = {};
  nextUnitCopy_ = 0;
  ForgetBlockOwners();
  directoryIndexes_.clear();
  scannedOnce_.clear();
  freshBlock_ = 0;
  *header = adopted;
  // The old root handle goes without writing its inode back.
  if (currentDirectory) {
    currentDirectory->storage = nullptr;
    currentDirectory->slotIndex = -1;
  }
  currentDirectory.reset();
  for (OpenObjectSlot& slot : openObjects) slot = OpenObjectSlot{};
  if (ReadRoot() != 0) return PartialChange();
  return 0;
}

int UI_STORAGE::SaveAdopted(int revisions, ImageCopy& old) {
  const uint32_t saved = pager_.BaseLength();
  if (saved % storage::kBlockSize != 0 || old.length < saved) return SaveStorage(revisions);
  const std::vector<uint32_t>& held = old.held;
  for (size_t i = 0; i < held.size() && held[i] < saved / storage::kBlockSize;) {
    size_t j = i + 1;
    while (j < held.size() && held[j] == held[j - 1] + 1 && held[j] < saved / storage::kBlockSize) ++j;
    const uint32_t at = held[i] * storage::kBlockSize;
    // A copy that cannot be completed is not used: the commit reads instead.
    if (pager_.ReadSaved(at, old.data() + at, static_cast<uint32_t>(j - i) * storage::kBlockSize) != 0)
      return SaveStorage(revisions);
    i = j;
  }
  return Save(revisions, old.data());
}

namespace {

// Walk findings that only concern free space, which a fresh layout leaves
// out anyway.
bool FreeSpaceOnly(const std::vector<storage::WalkFinding>& findings) {
  for (const storage::WalkFinding& f : findings) {
    const bool free = f.kind == "block-leaked" || f.kind == "free-list-loop" || f.kind == "inode-leaked" ||
                      f.kind == "free-inode-loop" || f.kind == "free-inode-in-use" ||
                      ((f.kind == "block-out-of-range" || f.kind == "block-owned-twice") && f.repairable);
    if (!free) return false;
  }
  return true;
}

}  // namespace

int UI_STORAGE::Compact(int revisions, bool dryRun, CompactReport& report) try {
  using storage::FreshNode;
  report = CompactReport{};
  if (StartUpkeep() != 0) return -1;
  if (stampPending) header->modifiedTime = storage::Now();
  if (FlushStorage() != 0) return -1;
  ImageCopy old;
  if (ReadImage(old) != 0) return -1;
  report.oldLength = old.length;

  auto walk = std::make_unique<storage::ImageWalk>(old.data(), old.length);
  walk->WalkFromRoot();
  walk->Finish();
  if (!FreeSpaceOnly(walk->findings)) {
    error = STORAGE_ERROR_CORRUPT;
    return -1;
  }

  // Breadth first from the root: an inode's new number is the order in
  // which an entry first names it.
  std::vector<FreshNode> nodes;
  std::vector<uint32_t> number(storage::kInodeLimit, UINT32_MAX);
  auto add = [&](InodeNumber n) {
    number[n] = static_cast<uint32_t>(nodes.size());
    const Inode& inode = walk->Node(n).inode;
    FreshNode node;
    node.directory = inode.IsDirectory();
    node.createdTime = inode.createdTime;
    node.modifiedTime = inode.modifiedTime;
    if (!node.directory) {
      node.from = walk.get();
      node.inode = n;
      ++report.objects;
    } else {
      ++report.directories;
    }
    nodes.push_back(std::move(node));
  };
  std::vector<InodeNumber> queue{0};
  add(0);
  for (size_t q = 0; q < queue.size(); ++q) {
    const InodeNumber n = queue[q];
    std::vector<FreshNode::Entry> entries;
    for (const storage::WalkEntry& item : walk->Node(n).entries) {
      const InodeNumber t = item.entry.inodeNumber;
      if (number[t] == UINT32_MAX) {
        add(t);
        if (walk->Node(t).inode.IsDirectory()) queue.push_back(t);
      }
      entries.push_back(FreshNode::Entry{number[t], item.entry.objectId, item.entry.extraWord1,
                                         item.entry.extraWord2, item.name});
    }
    nodes[number[n]].entries = std::move(entries);
  }

  std::vector<uint8_t> image;
  if (int built = storage::BuildFreshImage(nodes, *header, image); built != 0) {
    error = static_cast<int16_t>(built);
    return -1;
  }
  nodes.clear();
  walk.reset();
  report.newLength = static_cast<uint32_t>(image.size());
  if (dryRun) return 0;
  if (AdoptImage(std::move(image), old) != 0) return -1;
  return SaveAdopted(revisions, old);
} catch (const std::bad_alloc&) {
  error = STORAGE_ERROR_NO_MEMORY;
  return -1;
}
