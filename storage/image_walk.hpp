// Reading a storage's bytes without the library's state, however damaged:
// the walk behind compaction, recovery and repair. Not part of the
// interface.
//
// - The image is the whole storage in memory (at most 65,536 blocks). Every
//   number read from it is checked before use; the work is bounded by the
//   image's size (each block is claimed once, each index block and each
//   directory read once), whatever the bytes.
// - Blocks are claimed in this order: the header, the inode units the
//   header names, the blocks of every object reached from the root
//   (directories breadth first, entries in order), the free-block list. A
//   block is given to its first claimant only.
// - A finding is damage in words, with a kind and whether repair in place
//   can mend it (see repair.cpp). A walk with no finding is a consistent
//   storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/records.hpp"
#include "storage/ui_storage.hpp"

namespace storage {

struct WalkFinding {
  std::string kind;    // short word: "block-leaked", "link-count", ...
  std::string detail;  // for people
  bool repairable = false;
};

// One entry of a directory as found in its bytes.
struct WalkEntry {
  DirectoryEntry entry;
  std::string name;     // the exact bytes of the name
  uint32_t offset = 0;  // where it starts in the directory
  uint32_t length = 0;  // its bytes
  bool valid = false;   // names an inode in use (and, past "." and "..", was followed or counted)
};

struct WalkInode {
  bool exists = false;      // its inode unit lies inside the image
  Inode inode;
  bool reached = false;     // named from the root (or, for recovery, adopted)
  InodeNumber parent = 0;   // the directory that first named it
  uint32_t references = 0;  // valid entries naming it
  // Physical block of each logical block below the size, up to the first
  // that cannot be read (0, outside the image, or another's block).
  std::vector<BlockNumber> blocks;
  uint32_t readable = 0;    // bytes readable from the start, at most the size
  // Directories: the entries that parsed, in order, and where parsing stopped.
  std::vector<WalkEntry> entries;
  uint32_t parsedEnd = 0;
  bool read = false;        // directory content read
};

class ImageWalk {
 public:
  // Walks `length` bytes (the tail past the last whole block is ignored).
  ImageWalk(const uint8_t* bytes, uint32_t length);

  // The root and everything below it. Then, for recovery, AdoptOrphans
  // walks what only the inode table reaches; Finish claims the free-block
  // list and reports leaks and the free-inode chain.
  void WalkFromRoot();
  // Inodes in use that no entry reached, in the order they should be placed
  // under a folder of lost objects: directories no other lost directory
  // names first, then the rest; each is walked (directories with everything
  // below them) as it is adopted.
  std::vector<InodeNumber> AdoptOrphans();
  void Finish();

  const StorageHeader& header() const { return header_; }
  uint32_t blocks() const { return blocks_; }
  const uint8_t* Block(BlockNumber b) const { return bytes_ + size_t{b} * kBlockSize; }
  WalkInode& Node(InodeNumber n) { return inodes_[n]; }
  const WalkInode& Node(InodeNumber n) const { return inodes_[n]; }
  // Byte offset of inode n in the image, or 0 when its unit does not exist.
  uint32_t InodeOffset(InodeNumber n) const;
  // Inode blocks that exist, by index; the highest index + 1 (0: none).
  uint32_t InodeBlockEnd() const { return inodeBlockEnd_; }
  // Who owns each block after Finish: 0 nobody, 1 header/units, 2 an
  // object, 3 the free-block list.
  uint8_t OwnerOf(BlockNumber b) const { return owners_[b].role; }
  bool HasUnrepairable() const;
  std::vector<WalkFinding> findings;

  // Copies of an object's readable bytes (up to `readable`).
  std::vector<uint8_t> Content(InodeNumber n) const;

 private:
  struct Owner {
    uint8_t role = 0;
    uint32_t who = 0;  // inode for objects
  };
  void Find(const char* kind, std::string detail, bool repairable);
  bool Claim(uint32_t b, uint8_t role, uint32_t who, const char* what);
  void ReadUnits();
  void ReadInodeBlock(uint32_t index, uint32_t first);
  bool ReadTable(uint32_t first, InodeIndexTable& table);
  void ClaimMap(InodeNumber n);
  void Reach(InodeNumber n, InodeNumber parent);
  void ReadDirectory(InodeNumber n);
  void Drain();
  bool Above(InodeNumber ancestor, InodeNumber n) const;

  const uint8_t* bytes_;
  uint32_t blocks_;
  StorageHeader header_;
  std::vector<Owner> owners_;
  std::vector<uint8_t> indexRead_;
  std::vector<WalkInode> inodes_;
  std::vector<uint8_t> unitNamed_;  // per inode block index
  uint32_t inodeBlockEnd_ = 0;
  std::vector<InodeNumber> pending_;
  size_t pendingAt_ = 0;
  std::vector<uint32_t> depth_;
};

// A storage laid out afresh: no free block, no inode unit more than the
// objects need. Directories' entries give their targets by index into
// `nodes`; node 0 is the root.
struct FreshNode {
  bool directory = false;
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  std::vector<uint8_t> bytes;  // objects: the content, unless `from` is set
  // Objects: the readable bytes of inode `inode` in the image `from` walked
  // (which must outlive BuildFreshImage), copied from there straight into
  // the new image.
  const ImageWalk* from = nullptr;
  InodeNumber inode = 0;
  struct Entry {
    uint32_t target = 0;  // index into nodes
    uint16_t objectId = 0, extraWord1 = 0, extraWord2 = 0;
    std::string name;
  };
  std::vector<Entry> entries;  // directories: every entry, "." and ".." first
};

// The bytes of the storage; `header` gives the fields kept (times, open
// count, reserved bytes); its tables and free heads are set here. 0, or
// STORAGE_ERROR_FULL when it would not fit in 65,536 blocks.
int BuildFreshImage(const std::vector<FreshNode>& nodes, const StorageHeader& header,
                    std::vector<uint8_t>& image);

}  // namespace storage
