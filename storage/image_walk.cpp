// The walk over a storage's bytes: see image_walk.hpp.
#include "storage/image_walk.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace storage {
namespace {

constexpr uint32_t kUnitBlocks = kInodeUnitSize / kBlockSize;
constexpr uint8_t kNobody = 0, kStructure = 1, kObject = 2, kFreeList = 3;

std::string Num(uint64_t n) { return std::to_string(n); }

}  // namespace

// The initializer list relies on declaration order: blocks_ is declared before owners_ and
// indexRead_, so both are sized by the capped block count. inodes_ and depth_ get one slot per
// inode number, and unitNamed_ gets one per inode block index.
ImageWalk::ImageWalk(const uint8_t* bytes, uint32_t length)
    : bytes_(bytes),
      blocks_(std::min<uint32_t>(length / kBlockSize, kMaxBlocks)),
      owners_(blocks_),
      indexRead_(blocks_),
      inodes_(kInodeLimit),
      unitNamed_(kInodeBlocksEnd),
      depth_(kInodeLimit) {
  // This finding cannot be repaired, but the walk still goes on over the whole blocks. For
  // example, 1000 bytes gives 3 blocks and the last 232 bytes are ignored.
  if (length % kBlockSize != 0 || length / kBlockSize > kMaxBlocks)
    Find("file-size", "the file is " + Num(length) + " bytes, not whole 256-byte blocks within 65,536", false);
  // An image under one block leaves header_ at its default and reads no units. WalkFromRoot then
  // reports that the root cannot be read.
  if (blocks_ == 0) return;
  header_ = StorageHeader::Decode(bytes_);
  // Block 0 is taken before any number read from the image, so no table, map or list can own the
  // header.
  owners_[0].role = kStructure;
  ReadUnits();
}

// Only the first 10000 findings are kept.
void ImageWalk::Find(const char* kind, std::string detail, bool repairable) {
  // Enough to decide and to tell; the rest would only repeat.
  if (findings.size() < 10000) findings.push_back(WalkFinding{kind, std::move(detail), repairable});
}

bool ImageWalk::HasUnrepairable() const {
  return std::any_of(findings.begin(), findings.end(), [](const WalkFinding& f) { return !f.repairable; });
}

// The first claimant keeps the block. A failed claim is marked repairable only when the free list
// made it, since the object or structure that already holds the block keeps it.
bool ImageWalk::Claim(uint32_t b, uint8_t role, uint32_t who, const char* what) {
  if (b >= blocks_) {
    Find("block-out-of-range", std::string(what) + " names block " + Num(b) + ", beyond the end of the file",
         role == kFreeList);
    return false;
  }
  if (owners_[b].role != kNobody) {
    Find("block-owned-twice", std::string(what) + " names block " + Num(b) + ", which is already used",
         role == kFreeList);
    return false;
  }
  owners_[b] = Owner{role, who};
  return true;
}

// The index is marked as named even when the unit lies outside the image. Finish's free-inode walk
// then treats it as a unit that was made.
void ImageWalk::ReadInodeBlock(uint32_t index, uint32_t first) {
  unitNamed_[index] = 1;
  for (uint32_t k = 0; k < kUnitBlocks; ++k) Claim(first + k, kStructure, 0, "an inode block");
  // A unit cut off by the end of the image yields only the inodes wholly inside. With 256-byte
  // blocks and 64-byte inodes, one block inside gives 4 inodes.
  uint32_t inside = first < blocks_ ? std::min(kUnitBlocks, blocks_ - first) : 0;
  uint32_t present = inside * kBlockSize / kInodeSize;
  if (present == 0) return;
  inodeBlockEnd_ = std::max(inodeBlockEnd_, index + 1);
  const uint8_t* unit = Block(static_cast<BlockNumber>(first));
  for (uint32_t s = 0; s < present; ++s) {
    WalkInode& node = inodes_[index * kInodesPerBlock + s];
    node.exists = true;
    node.inode = Inode::Decode(unit + s * kInodeSize);
  }
}

// Claim is placed before && so that every block of the unit is claimed even after one fails. A
// table that shares any block is not decoded or followed.
bool ImageWalk::ReadTable(uint32_t first, InodeIndexTable& table) {
  bool whole = true;
  for (uint32_t k = 0; k < kUnitBlocks; ++k) whole = Claim(first + k, kStructure, 0, "an inode index table") && whole;
  if (!whole) return false;
  table = InodeIndexTable::Decode(Block(static_cast<BlockNumber>(first)));
  return true;
}

void ImageWalk::ReadUnits() {
  for (uint32_t i = 0; i < kDirectInodeBlocks; ++i)
    if (header_.inodeTable[i] != 0) ReadInodeBlock(i, header_.inodeTable[i]);
  InodeIndexTable table;
  if (header_.inodeTableIndirect != 0 && ReadTable(header_.inodeTableIndirect, table))
    for (uint32_t k = 0; k < kInodeTableEntries; ++k)
      if (table.entries[k] != 0) ReadInodeBlock(kDirectInodeBlocks + k, table.entries[k]);
  if (header_.inodeTableDoubleIndirect == 0 || !ReadTable(header_.inodeTableDoubleIndirect, table)) return;
  // Only entry 0 of the double-indirect table is followed. The first nonzero entry after it is
  // reported once.
  for (uint32_t k = 1; k < kInodeTableEntries; ++k)
    if (table.entries[k] != 0) {
      Find("inode-table", "entry " + Num(k) + " of the double-indirect inode index table is not 0", false);
      break;
    }
  // The call overwrites `table` with the second-level table that entry 0 names.
  if (table.entries[0] == 0 || !ReadTable(table.entries[0], table)) return;
  for (uint32_t k = 0; k < kInodeTableEntries; ++k)
    if (table.entries[k] != 0) ReadInodeBlock(kIndirectInodeBlocksEnd + k, table.entries[k]);
}

// The offset is found again through the header and tables in the image. This relies on `exists`,
// which ReadUnits sets only after reading that same path. Offset 0 can stand for "none" because
// block 0 holds the header.
uint32_t ImageWalk::InodeOffset(InodeNumber n) const {
  if (n >= kInodeLimit || !inodes_[n].exists) return 0;
  const uint32_t index = n / kInodesPerBlock;
  BlockNumber first = 0;
  if (index < kDirectInodeBlocks) {
    first = header_.inodeTable[index];
  } else if (index < kIndirectInodeBlocksEnd) {
    first = InodeIndexTable::Decode(Block(header_.inodeTableIndirect)).entries[index - kDirectInodeBlocks];
  } else {
    BlockNumber second = InodeIndexTable::Decode(Block(header_.inodeTableDoubleIndirect)).entries[0];
    first = InodeIndexTable::Decode(Block(second)).entries[index - kIndirectInodeBlocksEnd];
  }
  // With 16 inodes per block, inode 20 sits in index 1 at slot 4, so its offset is first*256 +
  // 4*64.
  return uint32_t{first} * kBlockSize + (n % kInodesPerBlock) * kInodeSize;
}

// Claims every block the object's map names, as the library would reach
// them; records the blocks below the size up to the first unreadable one.
void ImageWalk::ClaimMap(InodeNumber n) {
  WalkInode& node = inodes_[n];
  const Inode& inode = node.inode;
  uint32_t size = inode.size;
  // The size is clamped so that `needed`, and the map allocation, stay bounded whatever the inode
  // says.
  if (size > kMaxObjectSize) {
    Find("bad-inode", "inode " + Num(n) + " has size " + Num(size) + ", beyond the largest object", false);
    size = kMaxObjectSize;
  }
  // A size of 600 needs 3 blocks.
  const uint32_t needed = (size + kBlockSize - 1) / kBlockSize;
  std::vector<BlockNumber> map(needed, 0);
  const std::string what = "inode " + Num(n);
  // Blocks past the size are still claimed for this object, but they are kept out of the map.
  auto data = [&](uint32_t logical, uint32_t b) {
    if (b != 0 && Claim(b, kObject, n, what.c_str()) && logical < needed) map[logical] = static_cast<BlockNumber>(b);
  };
  auto index = [&](uint32_t b, IndexBlock& out) {
    if (!Claim(b, kObject, n, what.c_str()) || indexRead_[b]) return false;
    indexRead_[b] = 1;
    out = IndexBlock::Decode(Block(static_cast<BlockNumber>(b)));
    return true;
  };
  for (uint32_t l = 0; l < kDirectBlocks; ++l) data(l, inode.direct[l]);
  IndexBlock block;
  if (inode.singleIndirect != 0 && index(inode.singleIndirect, block))
    for (uint32_t k = 0; k < kIndexEntries; ++k) data(kDirectBlocks + k, block.entries[k]);
  IndexBlock first;
  if (inode.doubleIndirect != 0 && index(inode.doubleIndirect, first)) {
    for (uint32_t j = 0; j < kIndexEntries; ++j)
      if (first.entries[j] != 0 && index(first.entries[j], block))
        for (uint32_t k = 0; k < kIndexEntries; ++k)
          data(kSingleIndirectEnd + j * kIndexEntries + k, block.entries[k]);
  }
  // The map is cut at its first hole. If blocks 0 and 2 are present but block 1 is not, then whole
  // is 1 and readable is min(size, 256). Directories skip this finding because ReadDirectory
  // reports its own.
  uint32_t whole = 0;
  while (whole < needed && map[whole] != 0) ++whole;
  map.resize(whole);
  node.blocks = std::move(map);
  node.readable = std::min(size, whole * kBlockSize);
  if (node.readable < size && !inode.IsDirectory())
    Find("object-unreadable", "inode " + Num(n) + ": byte " + Num(node.readable) + " of its " + Num(size) +
                                  " lies in no usable block", false);
}

// The last block is copied only up to `readable`. Precondition: ClaimMap has run for n.
std::vector<uint8_t> ImageWalk::Content(InodeNumber n) const {
  const WalkInode& node = inodes_[n];
  std::vector<uint8_t> out(node.readable);
  for (uint32_t at = 0; at < node.readable; at += kBlockSize)
    std::memcpy(out.data() + at, Block(node.blocks[at / kBlockSize]), std::min(kBlockSize, node.readable - at));
  return out;
}

// Directories are queued rather than read at once, which keeps the walk breadth first. An object's
// map is claimed the moment it is first named.
void ImageWalk::Reach(InodeNumber n, InodeNumber parent) {
  WalkInode& node = inodes_[n];
  node.reached = true;
  node.parent = parent;
  // The root is its own parent at depth 0.
  depth_[n] = n == parent ? 0 : depth_[parent] + 1;
  if (node.inode.IsDirectory())
    pending_.push_back(n);
  else
    ClaimMap(n);
}

bool ImageWalk::Above(InodeNumber ancestor, InodeNumber n) const {
  // The loop climbs from n until it is no deeper than the ancestor. It is capped at kInodeLimit
  // steps so that a parent loop cannot make it run forever.
  for (uint32_t steps = 0; steps < kInodeLimit && depth_[n] > depth_[ancestor]; ++steps) n = inodes_[n].parent;
  return n == ancestor;
}

void ImageWalk::ReadDirectory(InodeNumber n) {
  WalkInode& node = inodes_[n];
  node.read = true;
  ClaimMap(n);
  // Directories never report object-unreadable from ClaimMap. The shortfall is reported here as
  // bad-directory instead.
  const uint32_t size = std::min(node.inode.size, kMaxObjectSize);
  if (node.readable < size)
    Find("bad-directory", "directory inode " + Num(n) + ": byte " + Num(node.readable) + " of its content lies in no usable block", false);
  const std::vector<uint8_t> content = Content(n);
  std::unordered_set<std::string> seen;
  uint32_t at = 0;
  for (uint32_t k = 0; at < content.size(); ++k) {
    WalkEntry item;
    size_t lengthAt = 0;
    // A return of 0 or below stops parsing, and parsedEnd records where.
    int taken = DecodeEntry(content.data() + at, content.size() - at, item.entry, lengthAt);
    if (taken <= 0) break;
    item.offset = at;
    item.length = static_cast<uint32_t>(taken);
    // The name's exact bytes: a NUL in them would end item.entry.name.
    const uint32_t nameAt = (GetWord(content.data() + at) == kLongInodeMark ? 6 : 2) + 6;
    const uint16_t nameLength = GetWord(content.data() + at + nameAt);
    item.name.assign(reinterpret_cast<const char*>(content.data() + at + nameAt + 2), nameLength);
    at += static_cast<uint32_t>(taken);
    // Lookups compare names up to a NUL byte: "A\0B" and "A\0C" are one name.
    if (!seen.insert(item.name.substr(0, item.name.find('\0'))).second)
      Find("duplicate-name", "directory inode " + Num(n) + " lists a name twice", false);
    const InodeNumber t = item.entry.inodeNumber;
    bool special = false;
    // The first two entries must be "." naming n and ".." naming the parent. The root is its own
    // parent, so its ".." must name 0.
    if (k < 2) {
      const char* wanted = k == 0 ? "." : "..";
      const InodeNumber expected = k == 0 ? n : node.parent;
      const bool nameRight = item.name == wanted;
      if (!nameRight || t != expected)
        Find("bad-directory", "directory inode " + Num(n) + ": entry " + Num(k + 1) + " is not a right \"" + wanted + "\"", false);
      // An entry with either the right name or the right target is not followed as an ordinary
      // entry.
      special = nameRight || t == expected;
    }
    // A bad target is repairable only past "." and "..", whose absence ReadDirectory also reports
    // as an unrepairable bad-directory finding.
    const bool usable = t < kInodeLimit && inodes_[t].exists && inodes_[t].inode.links != 0;
    if (!usable) {
      Find("bad-entry", "an entry of directory inode " + Num(n) + " names inode " + Num(t) + ", which is not in use",
           k >= 2);
    } else {
      // Both "." and ".." are counted, so they add to the link counts Finish checks.
      ++inodes_[t].references;
      item.valid = true;
      if (!special) {
        // Breadth first, the first entry to reach an inode is the shallowest one, and it becomes
        // the parent.
        if (!inodes_[t].reached) {
          Reach(t, n);
        } else if (inodes_[t].inode.IsDirectory()) {
          item.valid = false;  // a directory has one place only
          // It is a cycle when t is n itself or one of n's ancestors.
          Find(Above(t, n) ? "directory-cycle" : "directory-linked-twice",
               "an entry of directory inode " + Num(n) + " names directory inode " + Num(t) + ", which has its place", false);
        }
      }
    }
    node.entries.push_back(std::move(item));
  }
  node.parsedEnd = at;
  if (at < content.size())
    Find("directory-size", "directory inode " + Num(n) + ": the entry at byte " + Num(at) + " does not parse", node.readable == size);
  if (node.entries.size() < 2)
    Find("bad-directory", "directory inode " + Num(n) + " does not start with \".\" and \"..\"", false);
}

// Reading by index, not by popping, lets directories queued during the read be taken in turn.
void ImageWalk::Drain() {
  while (pendingAt_ < pending_.size()) ReadDirectory(pending_[pendingAt_++]);
}

// Inode 0 is the root.
void ImageWalk::WalkFromRoot() {
  if (!inodes_[0].exists) {
    Find("bad-directory", "the root directory's inode cannot be read", false);
    return;
  }
  if (!inodes_[0].inode.IsDirectory()) {
    Find("bad-directory", "the root is not a directory", false);
    return;
  }
  inodes_[0].reached = true;
  pending_.push_back(0);
  Drain();
}

std::vector<InodeNumber> ImageWalk::AdoptOrphans() {
  auto lost = [&](InodeNumber n) { return inodes_[n].exists && inodes_[n].inode.links != 0 && !inodes_[n].reached; };
  // The ".." a lost directory names, read without claiming anything.
  auto parentOf = [&](InodeNumber n) -> InodeNumber {
    BlockNumber b = inodes_[n].inode.direct[0];
    // A directory whose first block or size cannot hold two entries gives back itself, which
    // counts as not under a lost directory.
    if (b == 0 || b >= blocks_ || inodes_[n].inode.size < 20) return n;
    const uint8_t* bytes = Block(b);
    DirectoryEntry first, second;
    size_t lengthAt = 0;
    int one = DecodeEntry(bytes, kBlockSize, first, lengthAt);
    if (one <= 0 || DecodeEntry(bytes + one, kBlockSize - one, second, lengthAt) <= 0) return n;
    return second.inodeNumber;
  };
  std::vector<InodeNumber> adopted;
  auto adopt = [&](InodeNumber n) {
    adopted.push_back(n);
    inodes_[n].reached = true;
    inodes_[n].parent = n;  // its place is made by the caller
    depth_[n] = 1;
    if (inodes_[n].inode.IsDirectory())
      pending_.push_back(n);
    else
      ClaimMap(n);
    Drain();
  };
  // Adopting a lost directory walks its subtree, so the lost directories beneath it become reached
  // and are skipped later.
  for (InodeNumber n = 0; n < kInodeLimit; ++n) {
    if (!lost(n) || !inodes_[n].inode.IsDirectory()) continue;
    InodeNumber p = parentOf(n);
    bool underLost = p != n && p < kInodeLimit && lost(p) && inodes_[p].inode.IsDirectory();
    if (!underLost) adopt(n);
  }
  // This second pass adopts files and any lost directory that the first pass left unreached.
  for (InodeNumber n = 0; n < kInodeLimit; ++n)
    if (lost(n)) adopt(n);
  return adopted;
}

void ImageWalk::Finish() {
  // The free-block list.
  uint32_t b = header_.freeBlockHead;
  while (b != 0) {
    // The list's own blocks are claimed with who 1 and its entries with who 0. Meeting a who 1
    // block again means the chain has come back on itself.
    if (b < blocks_ && owners_[b].role == kFreeList && owners_[b].who == 1) {
      Find("free-list-loop", "the free-block list comes back to block " + Num(b), true);
      break;
    }
    if (!Claim(b, kFreeList, 1, "the free-block list")) break;
    FreeListBlock list = FreeListBlock::Decode(Block(static_cast<BlockNumber>(b)));
    for (uint32_t k = 0; k < kFreeListEntries; ++k)
      if (list.entries[k] != 0) Claim(list.entries[k], kFreeList, 0, "a free-list entry");
    b = list.next;
  }
  // Only the first unowned block is reported, enough to mark the image.
  for (uint32_t block = 1; block < blocks_; ++block)
    if (owners_[block].role == kNobody) {
      Find("block-leaked", "block " + Num(block) + " belongs to nothing", true);
      break;
    }

  // The free-inode chain: it runs on into inode blocks not made yet.
  std::vector<uint8_t> onChain(kInodeLimit);
  InodeNumber n = header_.FreeInodeHead();
  while (n < kInodeLimit) {
    uint32_t index = n / kInodesPerBlock;
    // Inodes in units not yet made are linked in order, so the walk jumps to the first inode of
    // the next named unit. If index 3 is unnamed and index 4 is named, n becomes 64.
    if (!unitNamed_[index]) {
      uint32_t next = index + 1;
      while (next < kInodeBlocksEnd && !unitNamed_[next]) ++next;
      if (next >= kInodeBlocksEnd) break;
      n = next * kInodesPerBlock;
      continue;
    }
    // The walk stops at an inode whose unit lies outside the image.
    if (!inodes_[n].exists) break;
    if (onChain[n]) {
      Find("free-inode-loop", "the free-inode chain comes back to inode " + Num(n), true);
      break;
    }
    onChain[n] = 1;
    if (inodes_[n].inode.links != 0) {
      Find("free-inode-in-use", "the free-inode chain reaches inode " + Num(n) + ", which is in use", true);
      break;
    }
    n = inodes_[n].inode.NextFree();
  }
  for (InodeNumber i = 0; i < kInodeLimit; ++i)
    if (inodes_[i].exists && inodes_[i].inode.links == 0 && !onChain[i]) {
      Find("inode-leaked", "inode " + Num(i) + " is free but not on the free-inode chain", true);
      break;
    }

  for (InodeNumber i = 0; i < kInodeLimit; ++i) {
    const WalkInode& node = inodes_[i];
    if (!node.exists || node.inode.links == 0) continue;
    // The high bit is masked off before the count is compared with references.
    const uint32_t links = node.inode.links & 0x7FFFu;
    if (!node.reached)
      Find("inode-orphaned", "inode " + Num(i) + " is in use but no entry names it", false);
    else if (links != node.references)
      Find("link-count", "inode " + Num(i) + " has links " + Num(links) + " but " + Num(node.references) +
                             " entries name it", node.references <= 0x7FFF);
  }
}

}  // namespace storage
