// Consistency check of a storage file, through the storage library.
//
// - Opens the file read-only (UI_STORAGE with flags 0) and never writes it.
//   Inode blocks and inode index tables are read with storage::ReadAt, data,
//   index and free-list blocks through the block cache, directories with
//   UI_STORAGE_ITEM::ReadEntry; every record is decoded by the library.
// - Every block number, inode number, size and entry read from the file is
//   checked before use: any file, however damaged, gives a report, never a
//   crash or an endless loop. Memory grows with the file's block count (at
//   most 65,536) and the inode limit (17,696), not with its content.
// - A consistent file: every block is exactly one of the header, a block of
//   an inode block or inode index table named from the header, a data or
//   index block of one object reached from the root, a free-list block or a
//   free-list entry. Link counts equal the entries naming each inode; every
//   directory starts with "." (itself) and ".." (its parent; the root's names
//   the root), its entries fill its size exactly and no name appears twice; no directory is named by
//   two entries or lies below itself; the free-inode chain and the free-block
//   list do not loop and meet nothing in use; every free inode of an existing
//   inode block is on the chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace storage {

// One inconsistency. `kind` is a short stable word for scripts; `detail` a
// sentence for people naming the blocks, inodes and entries involved.
//   file-size          length not a multiple of 256, or beyond 65,536 blocks
//   block-out-of-range a block number at or beyond the end of the file
//   block-owned-twice  a block with two owners (both are named)
//   block-leaked       blocks that nothing owns (one problem per run)
//   inode-table        an inode index table entry that must be 0 is not
//   bad-inode          an inode whose size is beyond the largest object
//   bad-entry          an entry naming an inode that does not exist or is free
//   bad-directory      not starting with "." and "..", entries that do not
//                      parse to the size, content that cannot be read, a
//                      root that is not a directory
//   duplicate-name     a directory listing one name twice
//   directory-cycle    an entry naming a directory above its own directory
//   directory-linked-twice  a directory named by a second entry
//   link-count         links differ from the entries that name the inode
//   inode-orphaned     an inode in use that no entry names
//   inode-leaked       free inodes that are not on the free-inode chain
//   free-inode-in-use  the free-inode chain reaches an inode in use
//   free-inode-loop    the free-inode chain comes back to an inode
//   free-list-loop     the free-block list comes back to one of its blocks
//   read-error         the host failed to read a block inside the file
//   more-problems      the last entry when the list was cut (see below)
struct CheckProblem {
  std::string kind;
  std::string detail;
};

struct CheckReport {
  // 0: consistent; 1: problems listed; 2: the file could not be read as a
  // storage at all (missing, not a regular file, not a storage, root unreadable).
  int status = 2;
  // Status 2 only: why, in words, and the library's code (0 when the file was
  // refused before the library saw it).
  std::string error;
  int errorCode = 0;

  // At most kMaxListedProblems; when more were found, the last entry is a
  // "more-problems" one and unlistedProblems counts the ones left out.
  std::vector<CheckProblem> problems;
  uint32_t unlistedProblems = 0;

  // Figures, valid when status is 0 or 1.
  uint16_t formatVersion = 0;  // major * 100 + minor, as the library sees it
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  uint16_t openCount = 0;      // as stored in the file (the check's own open not counted)
  uint64_t fileSize = 0;       // bytes
  uint32_t blocks = 0;         // whole 256-byte blocks, at most 65,536
  uint32_t freeBlocks = 0;     // free-list blocks and their entries
  uint32_t inodeBlocks = 0;    // inode blocks that exist
  uint32_t inodesInUse = 0;    // inodes of existing blocks with links != 0
  uint32_t inodesFree = 0;     // inodes of existing blocks with links == 0
  uint32_t directories = 0;    // reached from the root, the root included
  uint32_t objects = 0;        // other objects reached from the root
};

inline constexpr size_t kMaxListedProblems = 1000;

// Checks the storage file at the host path `path`. Throws nothing: a
// failure of its own (out of memory) is a status 2 report.
CheckReport CheckStorage(const std::string& path);

}  // namespace storage
