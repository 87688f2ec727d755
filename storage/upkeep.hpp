// Upkeep of a storage over the years: compaction, recovery of what a damaged
// storage still holds, and repair in place. The operations are members of
// UI_STORAGE (compact.cpp, recover.cpp, repair.cpp); their reports are here.
//
// - Compact rebuilds the storage with no free block and no more inode blocks
//   than its objects need, and saves it (one journaled save, backups as any
//   save keeps them). Everything a program reads through the library stays:
//   every directory and object with its name, entry order, object ID, extra
//   words, size, bytes and times, hard links, the header's times and open
//   count. Inode numbers change: objects are numbered afresh, breadth first
//   from the root in entry order.
// - RecoverFrom reads a storage file's bytes, however damaged, and makes
//   everything it can reach the content of this (new) storage, unsaved.
//   Inodes in use that no entry names go into a directory LOST_FOUND in the
//   root, named '#' and their old inode number.
// - Repair mends in place, keeping inode numbers, what can be mended without
//   losing anything a reader can reach: blocks and inodes that nothing owns
//   go back to their lists, a damaged free-block list or free-inode chain is
//   built anew, link counts are set to the entries naming each inode, entries
//   naming inodes not in use are removed, a directory's size is cut to its
//   last entry that parses. Anything else is left and the file not changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CompactReport {
  uint32_t oldLength = 0;  // bytes, before
  uint32_t newLength = 0;  // bytes, after (or, for a dry run, it would be)
  uint32_t directories = 0;
  uint32_t objects = 0;
};

struct RecoverReport {
  bool headerReadable = false;  // the header's magic and version were right
  uint32_t directories = 0;     // the root included
  uint32_t objectsWhole = 0;
  uint32_t objectsPartial = 0;
  uint32_t entriesLost = 0;     // entries naming inodes that cannot be read
  uint32_t lostAndFound = 0;    // inodes placed under LOST_FOUND
  // One line per object kept in part ("~PATH: 300 of 1000 bytes"), per lost
  // entry ("~PATH"), per directory whose content could be read only in part,
  // and per inode placed under LOST_FOUND.
  std::vector<std::string> partial;
  std::vector<std::string> lost;
  std::vector<std::string> damagedDirectories;
  std::vector<std::string> placed;
  // True when everything was recovered whole and in its place.
  bool Complete() const {
    return objectsPartial == 0 && entriesLost == 0 && lostAndFound == 0 && damagedDirectories.empty();
  }
};

struct RepairProblem {
  std::string kind;    // as the consistency check names it, where it names one
  std::string detail;
};

struct RepairReport {
  // 0: nothing to repair; 1: repaired (or, in a dry run, would be);
  // 2: damage that cannot be repaired in place: nothing was changed.
  int status = 0;
  std::vector<RepairProblem> repaired;  // status 1: what was found and mended
  std::vector<RepairProblem> left;      // status 2: what stands in the way
};
