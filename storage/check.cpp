// Consistency check of a storage file: see ui_storage_check.hpp for the contract.
//
// The check claims every block of the file for one owner, in this order: the
// header, the inode units named from the header, the blocks of every object
// reached from the root (directories breadth first), the free-block list. A
// second claim on a block is reported with both owners; blocks left unclaimed
// are leaked. Index blocks are read at most once each and a directory's
// content at most once per block, so the work is bounded by the file's size.
//
// Over 600 lines: the walk is one class whose passes (inode units, objects,
// directories, free lists) all claim blocks in one shared table; apart, each
// would need the whole of that table's state.
#include "storage/ui_storage_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/records.hpp"
#include "storage/ui_storage.hpp"

namespace storage {
namespace {


constexpr uint32_t kUnitBlocks = kInodeUnitSize / kBlockSize;
constexpr uint32_t kNone = UINT32_MAX;

// What a block is. `a` and `b` say whose, depending on the role.
enum class Role : uint8_t {
  kFree,            // nothing yet
  kHeader,
  kInodeBlock,      // a: inode block index
  kIndirectTable,   // the inode index table for inode blocks 82..593
  kDoubleTable,     // the double-indirect inode index table
  kDoubleTable0,    // the table its entry 0 names (inode blocks 594..1105)
  kData,            // a: inode, b: logical block
  kSingleIndex,     // a: inode
  kDoubleIndex,     // a: inode
  kSecondIndex,     // a: inode, b: entry of the double-indirect block naming it
  kFreeListBlock,   // a: place in the free-block list, from 0
  kFreeListEntry,   // a: free-list block, b: entry
};

struct Owner {
  Role role = Role::kFree;
  uint16_t a = 0;
  uint16_t b = 0;
};

Owner Make(Role role, uint32_t a = 0, uint32_t b = 0) {
  return Owner{role, static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}

std::string Num(uint64_t n) { return std::to_string(n); }

// A name as text for a message: quoted, control bytes, quotes and
// backslashes escaped.
std::string Quote(const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Range(uint32_t first, uint32_t last, const char* one, const char* many) {
  if (first == last) return std::string(one) + " " + Num(first);
  return std::string(many) + " " + Num(first) + " to " + Num(last);
}

class Checker {
 public:
  Checker(UI_STORAGE& storage, CheckReport& report, uint32_t blocks)
      : storage_(storage),
        header_(*storage.header),
        report_(report),
        blocks_(blocks),
        owners_(blocks),
        indexRead_(blocks),
        directoryRead_(blocks),
        inodes_(kInodeLimit),
        readable_(kInodeLimit),
        blockNamed_(storage::kInodeBlocksEnd),
        reached_(kInodeLimit),
        references_(kInodeLimit),
        parent_(kInodeLimit, kNone),
        depth_(kInodeLimit),
        names_(kInodeLimit),
        onChain_(kInodeLimit) {}

  void Run() {
    if (blocks_ > 0) owners_[0] = Make(Role::kHeader);
    ClaimInodeUnits();
    for (uint32_t n = 0; n < kInodeLimit; ++n) {
      if (!readable_[n]) continue;
      if (inodes_[n].links != 0)
        ++report_.inodesInUse;
      else
        ++report_.inodesFree;
    }
    WalkTree();
    CheckLinks();
    WalkFreeInodeChain();
    WalkFreeList();
    ReportLeakedBlocks();
  }

 private:
  // True when further problems are only counted.
  bool Full() const { return report_.problems.size() >= kMaxListedProblems; }

  // Adds a problem; `detail` is only built while the list has room.
  template <typename Detail>
  void Problem(const char* kind, Detail detail) {
    auto& problems = report_.problems;
    if (problems.size() + 1 < kMaxListedProblems) {
      problems.push_back(CheckProblem{kind, detail()});
      return;
    }
    if (problems.size() + 1 == kMaxListedProblems) problems.push_back(CheckProblem{"more-problems", ""});
    ++report_.unlistedProblems;
    problems.back().detail = Num(report_.unlistedProblems) + " further problems are not listed";
  }

  // "~DIR~NAME" of an inode reached from the root; "" for one never reached.
  std::string PathOf(uint32_t n) const {
    if (n == 0) return "~";
    if (!reached_[n]) return "";
    std::vector<uint32_t> chain;
    for (uint32_t at = n; at != 0 && at != kNone && chain.size() < 24; at = parent_[at])
      chain.push_back(at);
    std::string path;
    if (parent_[chain.back()] != 0) path = "~...";  // cut short
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "~" + names_[*it];
    return path;
  }

  std::string InodeLabel(uint32_t n) const {
    std::string path = PathOf(n);
    std::string label = "inode " + Num(n);
    if (!path.empty()) label += " (" + path + ")";
    return label;
  }

  std::string Describe(const Owner& who) const {
    switch (who.role) {
      case Role::kFree: return "nothing";
      case Role::kHeader: return "the header";
      case Role::kInodeBlock:
        return "part of inode block " + Num(who.a) + " (inodes " + Num(who.a * kInodesPerBlock) + " to " +
               Num(who.a * kInodesPerBlock + kInodesPerBlock - 1) + ")";
      case Role::kIndirectTable: return "part of the inode index table for inode blocks 82 to 593";
      case Role::kDoubleTable: return "part of the double-indirect inode index table";
      case Role::kDoubleTable0: return "part of the inode index table for inode blocks 594 to 1105";
      case Role::kData: return "logical block " + Num(who.b) + " of " + InodeLabel(who.a);
      case Role::kSingleIndex: return "the single-indirect index block of " + InodeLabel(who.a);
      case Role::kDoubleIndex: return "the double-indirect index block of " + InodeLabel(who.a);
      case Role::kSecondIndex:
        return "index block " + Num(who.b) + " of the double-indirect map of " + InodeLabel(who.a);
      case Role::kFreeListBlock: return "a free-list block (number " + Num(who.a + 1u) + " in the list)";
      case Role::kFreeListEntry: return "entry " + Num(who.b) + " of free-list block " + Num(who.a);
    }
    return "?";
  }

  // Gives block b to `who`: true when it was nobody's and lies in the file.
  bool Claim(uint32_t b, Owner who) {
    if (b >= blocks_) {
      Problem("block-out-of-range", [&] {
        return Describe(who) + " is block " + Num(b) + ", beyond the end of the file (" + Num(blocks_) +
               " blocks)";
      });
      return false;
    }
    Owner& owner = owners_[b];
    if (owner.role != Role::kFree) {
      Problem("block-owned-twice", [&] {
        return "block " + Num(b) + " is both " + Describe(owner) + " and " + Describe(who);
      });
      return false;
    }
    owner = who;
    return true;
  }

  // Claims the four blocks of a 1024-byte unit; the number of them inside the file.
  uint32_t ClaimUnit(uint32_t first, Owner who, const std::string& what) {
    uint32_t inside = first < blocks_ ? std::min(kUnitBlocks, blocks_ - first) : 0;
    if (inside < kUnitBlocks) {
      Problem("block-out-of-range", [&] {
        return what + " at block " + Num(first) + " runs beyond the end of the file (" + Num(blocks_) +
               " blocks)";
      });
    }
    for (uint32_t k = 0; k < inside; ++k) Claim(first + k, who);
    return inside;
  }

  // Reads the first `inside` blocks of a unit (the rest stays zero); false on a host failure.
  bool ReadUnit(uint32_t first, uint32_t inside, std::array<uint8_t, kInodeUnitSize>& unit) {
    unit.fill(0);
    if (inside == 0) return false;
    int result = storage::ReadAt(storage_.fileHandle, first * kBlockSize, unit.data(),
                                 static_cast<uint16_t>(inside * kBlockSize));
    if (result != 0) {
      Problem("read-error", [&] {
        return "blocks " + Num(first) + " to " + Num(first + inside - 1) + " cannot be read: " +
               StorageErrorText(result) + " (" + Num(result) + ")";
      });
      return false;
    }
    return true;
  }

  void ReadInodeBlock(uint32_t index, uint32_t first) {
    blockNamed_[index] = 1;
    std::string what = "inode block " + Num(index);
    uint32_t inside = ClaimUnit(first, Make(Role::kInodeBlock, index), what);
    std::array<uint8_t, kInodeUnitSize> unit;
    if (!ReadUnit(first, inside, unit)) return;
    ++report_.inodeBlocks;
    InodeBlock decoded = InodeBlock::Decode(unit.data());
    // Only the inodes held by blocks inside the file are there.
    uint32_t present = inside * kBlockSize / storage::kInodeSize;
    for (uint32_t s = 0; s < present; ++s) {
      inodes_[index * kInodesPerBlock + s] = decoded.inodes[s];
      readable_[index * kInodesPerBlock + s] = 1;
    }
  }

  // Reads an inode index table; false when it cannot be.
  bool ReadTable(uint32_t first, Owner who, const std::string& what, InodeIndexTable& table) {
    uint32_t inside = ClaimUnit(first, who, what);
    std::array<uint8_t, kInodeUnitSize> unit;
    if (inside < kUnitBlocks || !ReadUnit(first, inside, unit)) return false;
    table = InodeIndexTable::Decode(unit.data());
    return true;
  }

  void ClaimInodeUnits() {
    for (uint32_t i = 0; i < storage::kDirectInodeBlocks; ++i)
      if (header_.inodeTable[i] != 0) ReadInodeBlock(i, header_.inodeTable[i]);

    InodeIndexTable table;
    if (header_.inodeTableIndirect != 0 &&
        ReadTable(header_.inodeTableIndirect, Make(Role::kIndirectTable), "the inode index table", table)) {
      for (uint32_t k = 0; k < storage::kInodeTableEntries; ++k)
        if (table.entries[k] != 0) ReadInodeBlock(storage::kDirectInodeBlocks + k, table.entries[k]);
    }

    if (header_.inodeTableDoubleIndirect == 0 ||
        !ReadTable(header_.inodeTableDoubleIndirect, Make(Role::kDoubleTable),
                   "the double-indirect inode index table", table))
      return;
    // Only entry 0 of the double-indirect table is ever used.
    uint32_t stray = 0, firstStray = 0;
    for (uint32_t k = storage::kInodeTableEntries; k-- > 1;) {
      if (table.entries[k] != 0) {
        ++stray;
        firstStray = k;
      }
    }
    if (stray != 0) {
      Problem("inode-table", [&] {
        return Num(stray) + " entries of the double-indirect inode index table beyond entry 0 are not 0 "
               "(the first is entry " + Num(firstStray) + ")";
      });
    }
    BlockNumber second = table.entries[0];
    if (second == 0 ||
        !ReadTable(second, Make(Role::kDoubleTable0), "the inode index table for inode blocks 594 to 1105",
                   table))
      return;
    for (uint32_t k = 0; k < storage::kInodeTableEntries; ++k)
      if (table.entries[k] != 0) ReadInodeBlock(storage::kIndirectInodeBlocksEnd + k, table.entries[k]);
  }

  // An index block through the cache, read at most once per check.
  bool ReadIndex(uint32_t b, IndexBlock& index) {
    if (b == 0 || b >= blocks_ || indexRead_[b]) return false;
    indexRead_[b] = 1;
    uint8_t* buffer = storage_.GetBlock(static_cast<BlockNumber>(b));
    if (buffer == nullptr) {
      Problem("read-error", [&] { return "block " + Num(b) + " cannot be read"; });
      return false;
    }
    index = IndexBlock::Decode(buffer);
    storage_.ReleaseBlock(buffer);
    return true;
  }

  // Claims every block an object's map names. For a directory, `content_`
  // receives the block of each logical block its size covers (0: none usable).
  void ClaimMap(uint32_t n, bool directory) {
    const Inode& inode = inodes_[n];
    uint32_t size = inode.size;
    if (size > storage::kMaxObjectSize) {
      Problem("bad-inode", [&] {
        return InodeLabel(n) + " has size " + Num(size) + ", beyond the largest object (" +
               Num(storage::kMaxObjectSize) + " bytes)";
      });
      size = storage::kMaxObjectSize;
    }
    content_.assign(directory ? (size + kBlockSize - 1) / kBlockSize : 0, 0);
    auto data = [&](uint32_t logical, uint32_t b) {
      if (b == 0) return;
      Claim(b, Make(Role::kData, n, logical));
      if (logical < content_.size() && b < blocks_) content_[logical] = static_cast<BlockNumber>(b);
    };
    for (uint32_t l = 0; l < storage::kDirectBlocks; ++l) data(l, inode.direct[l]);

    IndexBlock index;
    if (inode.singleIndirect != 0) {
      Claim(inode.singleIndirect, Make(Role::kSingleIndex, n));
      if (ReadIndex(inode.singleIndirect, index))
        for (uint32_t k = 0; k < storage::kIndexEntries; ++k) data(storage::kDirectBlocks + k, index.entries[k]);
    }
    if (inode.doubleIndirect != 0) {
      Claim(inode.doubleIndirect, Make(Role::kDoubleIndex, n));
      IndexBlock first;
      if (ReadIndex(inode.doubleIndirect, first)) {
        for (uint32_t j = 0; j < storage::kIndexEntries; ++j) {
          if (first.entries[j] == 0) continue;
          Claim(first.entries[j], Make(Role::kSecondIndex, n, j));
          if (!ReadIndex(first.entries[j], index)) continue;
          for (uint32_t k = 0; k < storage::kIndexEntries; ++k)
            data(storage::kSingleIndirectEnd + j * storage::kIndexEntries + k, index.entries[k]);
        }
      }
    }
  }

  bool IsDirectory(uint32_t n) const { return inodes_[n].IsDirectory(); }

  void Reach(uint32_t n, uint32_t parent, const char* name) {
    reached_[n] = 1;
    parent_[n] = parent;
    names_[n] = name;
    depth_[n] = parent == kNone ? 0 : depth_[parent] + 1;
    if (IsDirectory(n)) {
      ++report_.directories;
      pending_.push_back(n);
    } else {
      ++report_.objects;
      ClaimMap(n, false);
    }
  }

  void WalkTree() {
    if (!readable_[0]) {
      Problem("bad-directory", [] { return std::string("the root directory's inode (inode 0) cannot be read"); });
      return;
    }
    if (!IsDirectory(0))
      Problem("bad-directory", [] { return std::string("the root (inode 0) is not a directory"); });
    reached_[0] = 1;
    parent_[0] = 0;
    if (IsDirectory(0)) ++report_.directories;
    pending_.push_back(0);
    // Breadth first: each directory is read once, when it leaves the queue.
    while (!pending_.empty()) {
      uint32_t n = pending_.front();
      pending_.pop_front();
      ReadDirectory(n);
    }
  }

  // True when directory `ancestor` is `n` or lies above it.
  bool Above(uint32_t ancestor, uint32_t n) const {
    while (depth_[n] > depth_[ancestor]) n = parent_[n];
    return n == ancestor;
  }

  void ReadDirectory(uint32_t n) {
    ClaimMap(n, true);
    if (!IsDirectory(n)) return;  // the root that is not one: its blocks are claimed, no more
    for (size_t l = 0; l < content_.size(); ++l) {
      if (content_[l] == 0) {
        Problem("bad-directory", [&] {
          return "directory " + InodeLabel(n) + " cannot be read: byte " + Num(l * kBlockSize) +
                 " of its content lies in no usable block";
        });
        return;
      }
      if (directoryRead_[content_[l]]) {
        Problem("bad-directory", [&] {
          return "directory " + InodeLabel(n) + " is not read: its block " + Num(content_[l]) +
                 " was already read as another directory's content";
        });
        return;
      }
    }
    for (BlockNumber b : content_) directoryRead_[b] = 1;

    // Every block the size covers is mapped, so reading allocates nothing.
    UI_STORAGE_ITEM item;
    DirectoryEntry self;
    self.inodeNumber = n;
    item.AttachToSlot(&storage_, self, inodes_[n], 0);
    storage_.error = 0;
    if (item.error != 0) {
      Problem("read-error", [&] {
        return "directory " + InodeLabel(n) + " cannot be opened: " + StorageErrorText(item.error);
      });
      return;
    }
    const uint32_t size = std::min(item.Size(), storage::kMaxObjectSize);
    uint32_t count = 0;
    bool parsed = true;
    DirectoryEntry entry;
    // A lookup finds the first entry of a name: a later one cannot be reached.
    std::unordered_map<std::string, uint32_t> seen;
    while (parsed && static_cast<uint32_t>(item.position) < size) {
      uint32_t start = static_cast<uint32_t>(item.position);
      if (item.ReadEntry(entry) < 0) {
        parsed = false;
        Problem("bad-directory", [&] {
          return "directory " + InodeLabel(n) + ": the entry at byte " + Num(start) +
                 " does not parse (a name over 63 bytes, or it runs past the size " + Num(size) + ")";
        });
        break;
      }
      auto [first, fresh] = seen.try_emplace(entry.name, count);
      if (!fresh) {
        Problem("duplicate-name", [&, earlier = first->second] {
          return "directory " + InodeLabel(n) + " lists the name " + Quote(entry.name) + " twice (entries " +
                 Num(earlier + 1) + " and " + Num(count + 1) + "); the second cannot be reached by name";
        });
      }
      Entry(n, count++, entry);
    }
    if (parsed && count < 2) {
      Problem("bad-directory", [&] {
        return "directory " + InodeLabel(n) + " holds " + Num(count) +
               (count == 1 ? " entry" : " entries") + "; it must start with \".\" and \"..\"";
      });
    }
  }

  void Entry(uint32_t n, uint32_t k, const DirectoryEntry& entry) {
    const uint32_t t = entry.inodeNumber;
    const char* wanted = k == 0 ? "." : "..";
    const uint32_t expected = k == 0 ? n : parent_[n];
    bool special = false;
    if (k < 2) {
      bool nameRight = std::strcmp(entry.name, wanted) == 0;
      if (!nameRight) {
        Problem("bad-directory", [&] {
          return "directory " + InodeLabel(n) + ": entry " + Num(k + 1) + " is " + Quote(entry.name) +
                 ", not " + Quote(wanted);
        });
      }
      if (t != expected) {
        Problem("bad-directory", [&] {
          return "directory " + InodeLabel(n) + ": its " + Quote(wanted) + " entry names inode " + Num(t) +
                 ", not " + (k == 0 ? "itself" : "its parent, ") + (k == 0 ? "" : InodeLabel(expected));
        });
      }
      special = nameRight || t == expected;
    }

    if (t >= kInodeLimit || !readable_[t] || inodes_[t].links == 0) {
      Problem("bad-entry", [&] {
        std::string why = t >= kInodeLimit   ? "beyond the last inode (" + Num(kInodeLimit - 1) + ")"
                          : !readable_[t] ? "whose inode block does not exist"
                                          : "which is free";
        return "entry " + Quote(entry.name) + " of directory " + InodeLabel(n) + " names inode " + Num(t) +
               ", " + why;
      });
      return;
    }
    ++references_[t];
    if (special) return;
    if (!reached_[t]) {
      Reach(t, n, entry.name);
      return;
    }
    if (!IsDirectory(t)) return;  // another name of an object: only counted
    // A directory already reached: from the root there is one way to each.
    if (Full()) {
      Problem("directory-linked-twice", [] { return std::string(); });  // only counted
    } else if (Above(t, n)) {
      Problem("directory-cycle", [&] {
        return "entry " + Quote(entry.name) + " of directory " + InodeLabel(n) + " names directory " +
               InodeLabel(t) + ", which lies above it";
      });
    } else {
      Problem("directory-linked-twice", [&] {
        return "entry " + Quote(entry.name) + " of directory " + InodeLabel(n) + " names directory " +
               InodeLabel(t) + ", which already has its entry";
      });
    }
  }

  void CheckLinks() {
    for (uint32_t n = 0; n < kInodeLimit; ++n) {
      if (!readable_[n] || inodes_[n].links == 0) continue;
      const uint32_t links = inodes_[n].links & 0x7FFFu;
      if (!reached_[n]) {
        Problem("inode-orphaned", [&] {
          return "inode " + Num(n) + " is in use (links " + Num(links) + ") but no entry names it";
        });
      } else if (links != references_[n]) {
        Problem("link-count", [&] {
          return InodeLabel(n) + " has links " + Num(links) + " but " + Num(references_[n]) +
                 (references_[n] == 1 ? " entry names it" : " entries name it");
        });
      }
    }
  }

  // The chain has no end mark: it runs on into inode blocks not made yet,
  // whose inodes will be linked in order up to the next block's first inode.
  void WalkFreeInodeChain() {
    uint32_t n = header_.FreeInodeHead();
    while (n < kInodeLimit) {
      uint32_t block = n / kInodesPerBlock;
      if (!blockNamed_[block]) {
        uint32_t next = block + 1;
        while (next < storage::kInodeBlocksEnd && !blockNamed_[next]) ++next;
        if (next >= storage::kInodeBlocksEnd) return;
        n = next * kInodesPerBlock;
        continue;
      }
      if (!readable_[n]) return;  // its unit lies past the end of the file (reported)
      if (onChain_[n]) {
        Problem("free-inode-loop", [&] { return "the free-inode chain comes back to inode " + Num(n); });
        return;
      }
      onChain_[n] = 1;
      if (inodes_[n].links != 0) {
        Problem("free-inode-in-use", [&] {
          return "the free-inode chain reaches " + InodeLabel(n) + ", which is in use";
        });
        return;
      }
      n = inodes_[n].NextFree();
    }
  }

  void WalkFreeList() {
    uint32_t b = header_.freeBlockHead;
    for (uint32_t place = 0; b != 0; ++place) {
      if (b < blocks_ && owners_[b].role == Role::kFreeListBlock) {
        Problem("free-list-loop", [&] {
          return "the free-block list comes back to block " + Num(b) + " (" + Describe(owners_[b]) + ")";
        });
        return;
      }
      if (!Claim(b, Make(Role::kFreeListBlock, place))) return;  // not followed further
      ++report_.freeBlocks;
      uint8_t* buffer = storage_.GetBlock(static_cast<BlockNumber>(b));
      if (buffer == nullptr) {
        Problem("read-error", [&] { return "free-list block " + Num(b) + " cannot be read"; });
        return;
      }
      FreeListBlock list = FreeListBlock::Decode(buffer);
      storage_.ReleaseBlock(buffer);
      for (uint32_t k = 0; k < storage::kFreeListEntries; ++k)
        if (list.entries[k] != 0 && Claim(list.entries[k], Make(Role::kFreeListEntry, b, k)))
          ++report_.freeBlocks;
      b = list.next;
    }
  }

  void ReportLeakedBlocks() {
    for (uint32_t b = 1; b < blocks_;) {
      if (owners_[b].role != Role::kFree) {
        ++b;
        continue;
      }
      uint32_t last = b;
      while (last + 1 < blocks_ && owners_[last + 1].role == Role::kFree) ++last;
      Problem("block-leaked", [&] {
        return Range(b, last, "block", "blocks") + " " + (b == last ? "belongs" : "belong") +
               " to nothing: no object, inode unit or free-block list names " + (b == last ? "it" : "them");
      });
      b = last + 1;
    }
    for (uint32_t n = 0; n < kInodeLimit;) {
      if (!readable_[n] || inodes_[n].links != 0 || onChain_[n]) {
        ++n;
        continue;
      }
      uint32_t last = n;
      while (last + 1 < kInodeLimit && readable_[last + 1] && inodes_[last + 1].links == 0 && !onChain_[last + 1])
        ++last;
      Problem("inode-leaked", [&] {
        return Range(n, last, "inode", "inodes") + " " + (n == last ? "is" : "are") +
               " free but not on the free-inode chain";
      });
      n = last + 1;
    }
  }

  UI_STORAGE& storage_;
  const StorageHeader& header_;
  CheckReport& report_;
  const uint32_t blocks_;
  std::vector<Owner> owners_;            // per block
  std::vector<uint8_t> indexRead_;       // per block: read as an index block
  std::vector<uint8_t> directoryRead_;   // per block: read as directory content
  std::vector<Inode> inodes_;            // per inode
  std::vector<uint8_t> readable_;        // per inode: its bytes were read
  std::vector<uint8_t> blockNamed_;      // per inode block: named from the header's tables
  std::vector<uint8_t> reached_;         // per inode: named from the root
  std::vector<uint32_t> references_;     // per inode: entries naming it
  std::vector<uint32_t> parent_;         // per inode: directory that first named it
  std::vector<uint32_t> depth_;          // per inode: components below the root
  std::vector<std::string> names_;       // per inode: the name it was first reached by
  std::vector<uint8_t> onChain_;         // per inode: met on the free-inode chain
  std::deque<uint32_t> pending_;         // directories reached, not read yet
  std::vector<BlockNumber> content_;     // the directory being read: block per logical block
};

}  // namespace

namespace {

CheckReport CheckUnguarded(const std::string& path) {
  CheckReport report;
  // Only regular files: opening a FIFO or a device could block or never end.
  storage::SplitPathResult parts = storage::SplitPath(path);
  std::string hostPath = storage::MakePath(parts.hostDirectory, parts.hostFileName);
  struct stat info;
  if (storage::Host().Stat(hostPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    report.error = "not a regular file";
    report.errorCode = STORAGE_ERROR_INVALID;  // the library's code for what is no storage
    return report;
  }

  UI_STORAGE storage(path.c_str(), 0);
  if (storage.error != 0) {
    report.errorCode = storage.error;
    std::string reason = StorageErrorText(storage.error);
    report.error = storage.header ? "the root directory cannot be read: " + reason : reason;
    return report;
  }

  const StorageHeader& header = *storage.header;
  report.formatVersion = storage.FormatVersion();
  report.createdTime = header.createdTime;
  report.modifiedTime = header.modifiedTime;
  report.openCount = static_cast<uint16_t>(header.openCount - 1);  // the check's own open raised it

  off_t length = storage::Host().SeekEnd(storage.fileHandle);
  if (length < 0) {
    report.errorCode = storage::LastHostError();
    report.error = "the file's length cannot be found: " + StorageErrorText(report.errorCode);
    return report;
  }
  report.fileSize = static_cast<uint64_t>(length);
  uint64_t whole = report.fileSize / kBlockSize;
  report.blocks = static_cast<uint32_t>(std::min<uint64_t>(whole, storage::kMaxBlocks));
  if (report.fileSize % kBlockSize != 0) {
    report.problems.push_back({"file-size", "the file is " + Num(report.fileSize) +
                                                " bytes, not a whole number of 256-byte blocks"});
  }
  if (whole > storage::kMaxBlocks) {
    report.problems.push_back({"file-size", "the file holds " + Num(whole) +
                                                " blocks; only the first 65536 can be named"});
  }

  auto checker = std::make_unique<Checker>(storage, report, report.blocks);
  checker->Run();
  report.status = report.problems.empty() ? 0 : 1;
  return report;
}

}  // namespace

CheckReport CheckStorage(const std::string& path) {
  // Memory grows with the file's block and inode counts only; should even
  // that fail, the report says so instead of an exception leaving the library.
  try {
    return CheckUnguarded(path);
  } catch (const std::bad_alloc&) {
    CheckReport report;
    report.errorCode = ENOMEM;
    report.error = StorageErrorText(ENOMEM);
    return report;
  }
}

}  // namespace storage
