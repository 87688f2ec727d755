// Repair in place: see upkeep.hpp for what is mended.
//
// 1. The storage is walked (image_walk.cpp). A finding that is not
//    repairable (shared blocks, cycles, unreadable content, orphaned inodes,
//    ...) stops the repair before anything changes: mending the rest would
//    still leave a damaged file. (repair_test DamageTable)
// 2. The fixes are made to a copy of the image, inode numbers kept:
//    directories lose the entries naming inodes not in use and the bytes
//    past their last entry that parses; link counts become the entries that
//    name each inode; the free-inode chain and the free-block list are built
//    anew when either is damaged or misses something that is free.
// 3. The copy is walked again and committed only when it is consistent:
//    the file is repaired or left exactly as it was. (repair_fuzz)
#include <cstring>
#include <new>

#include "storage/image_walk.hpp"
#include "storage/internal.hpp"
#include "storage/pager.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"

namespace storage {
namespace {

bool Is(const std::vector<WalkFinding>& findings, std::initializer_list<const char*> kinds) {
  for (const WalkFinding& f : findings)
    for (const char* kind : kinds)
      if (f.kind == kind) return true;
  return false;
}

void RepairDirectories(const ImageWalk& walk, std::vector<uint8_t>& image) {
  for (InodeNumber n = 0; n < kInodeLimit; ++n) {
    const WalkInode& node = walk.Node(n);
    if (!node.read) continue;
    bool dropped = node.parsedEnd != node.inode.size;
    std::vector<uint8_t> kept;
    const std::vector<uint8_t> content = walk.Content(n);
    for (const WalkEntry& item : node.entries) {
      if (!item.valid) {
        dropped = true;
        continue;
      }
      kept.insert(kept.end(), content.begin() + item.offset, content.begin() + item.offset + item.length);
    }
    if (!dropped) continue;
    for (uint32_t at = 0; at < kept.size(); at += kBlockSize)
      std::memcpy(image.data() + size_t{node.blocks[at / kBlockSize]} * kBlockSize, kept.data() + at,
                  std::min<size_t>(kBlockSize, kept.size() - at));
    PutLong(image.data() + walk.InodeOffset(n), static_cast<uint32_t>(kept.size()));
  }
}

void RepairLinks(const ImageWalk& walk, std::vector<uint8_t>& image) {
  for (InodeNumber n = 0; n < kInodeLimit; ++n) {
    const WalkInode& node = walk.Node(n);
    if (!node.exists || !node.reached || node.inode.links == 0) continue;
    const auto links = static_cast<uint16_t>((node.inode.links & kDirectoryLink) | node.references);
    if (links != node.inode.links) PutWord(image.data() + walk.InodeOffset(n) + 0x3C, links);
  }
}

// Every free inode of an inode block that exists, in order; the last links
// past the last inode block, into blocks not made yet.
void RebuildInodeChain(const ImageWalk& walk, std::vector<uint8_t>& image) {
  const InodeNumber end = walk.InodeBlockEnd() * kInodesPerBlock;
  InodeNumber head = end;
  uint8_t* last = nullptr;
  for (InodeNumber n = 0; n < end; ++n) {
    const WalkInode& node = walk.Node(n);
    if (!node.exists || node.inode.links != 0) continue;
    if (last == nullptr) {
      head = n;
    } else {
      PutWord(last + 0x3A, static_cast<uint16_t>(n >> 16));
      PutWord(last + 0x3E, static_cast<uint16_t>(n));
    }
    last = image.data() + walk.InodeOffset(n);
  }
  if (last != nullptr) {
    PutWord(last + 0x3A, static_cast<uint16_t>(end >> 16));
    PutWord(last + 0x3E, static_cast<uint16_t>(end));
  }
  StorageHeader header = StorageHeader::Decode(image.data());
  header.SetFreeInodeHead(head);
  header.Encode(image.data());
}

// The free-block list of every block that no header, inode unit or object
// owns: the lowest of them hold the list, every list block but the head is
// full, the entries' blocks are zeroed as freed blocks are.
void RebuildFreeList(const ImageWalk& walk, std::vector<uint8_t>& image) {
  std::vector<BlockNumber> free;
  for (uint32_t b = 1; b < walk.blocks(); ++b)
    if (walk.OwnerOf(static_cast<BlockNumber>(b)) == 0 || walk.OwnerOf(static_cast<BlockNumber>(b)) == 3)
      free.push_back(static_cast<BlockNumber>(b));
  const size_t listBlocks = (free.size() + kFreeListEntries) / (kFreeListEntries + 1);
  const size_t entries = free.size() - listBlocks;
  auto block = [&](BlockNumber b) { return image.data() + size_t{b} * kBlockSize; };
  for (size_t i = listBlocks; i < free.size(); ++i) std::memset(block(free[i]), 0, kFreeListNextOffset);
  size_t next = listBlocks;
  for (size_t j = 0; j < listBlocks; ++j) {
    FreeListBlock list;
    size_t count = j == 0 ? entries - (listBlocks - 1) * kFreeListEntries : kFreeListEntries;
    for (size_t k = 0; k < count; ++k) list.entries[k] = free[next++];
    list.next = j + 1 < listBlocks ? free[j + 1] : 0;
    list.Encode(block(free[j]));
  }
  StorageHeader header = StorageHeader::Decode(image.data());
  header.freeBlockHead = listBlocks > 0 ? free[0] : 0;
  header.Encode(image.data());
}

}  // namespace
}  // namespace storage

int UI_STORAGE::Repair(int revisions, bool dryRun, RepairReport& report) try {
  using storage::ImageWalk;
  report = RepairReport{};
  if (StartUpkeep() != 0) return -1;
  if (FlushStorage() != 0) return -1;
  ImageCopy image;
  if (ReadImage(image) != 0) return -1;
  const uint32_t length = image.length;

  auto walk = std::make_unique<ImageWalk>(image.data(), length);
  walk->WalkFromRoot();
  walk->Finish();
  if (walk->findings.empty()) return 0;
  if (walk->HasUnrepairable()) {
    report.status = 2;
    for (const storage::WalkFinding& f : walk->findings)
      if (!f.repairable) report.left.push_back(RepairProblem{f.kind, f.detail});
    return 0;
  }
  for (const storage::WalkFinding& f : walk->findings) report.repaired.push_back(RepairProblem{f.kind, f.detail});

  std::vector<uint8_t> fixed(image.data(), image.data() + length);
  const auto& findings = walk->findings;
  storage::RepairDirectories(*walk, fixed);
  storage::RepairLinks(*walk, fixed);
  if (storage::Is(findings, {"free-inode-loop", "free-inode-in-use", "inode-leaked"}))
    storage::RebuildInodeChain(*walk, fixed);
  if (storage::Is(findings, {"block-leaked", "free-list-loop", "block-out-of-range", "block-owned-twice"}))
    storage::RebuildFreeList(*walk, fixed);
  walk.reset();

  // Only a consistent result is written.
  ImageWalk after(fixed.data(), length);
  after.WalkFromRoot();
  after.Finish();
  if (!after.findings.empty()) {
    report.status = 2;
    report.repaired.clear();
    for (const storage::WalkFinding& f : after.findings)
      report.left.push_back(RepairProblem{f.kind, f.detail + " (after the repair)"});
    return 0;
  }
  report.status = 1;
  if (dryRun) return 0;
  if (AdoptImage(std::move(fixed), image) != 0) return -1;
  return SaveAdopted(revisions, image);
} catch (const std::bad_alloc&) {
  error = STORAGE_ERROR_NO_MEMORY;
  return -1;
}
