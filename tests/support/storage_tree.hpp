// Everything a program can observe of a storage through the library, as one
// comparable value: for tests of operations that must keep it (compaction,
// recovery, repair).
//
// - The tree is walked from the root breadth first, each directory's entries
//   in order ("." and ".." included, with their fields), every object read
//   whole. Inode numbers are not part of it: an object named twice is known
//   by the path under which the walk first met it.
// - Errors end the walk with a message in `error`, so that a damaged file
//   gives a failed comparison rather than a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class UI_STORAGE;

namespace test_support {

struct TreeItem {
  std::string path;        // "~A~B"; "." and ".." entries: "~A~." and "~A~.."
  bool directory = false;
  uint16_t objectId = 0, extraWord1 = 0, extraWord2 = 0;
  uint32_t size = 0, createdTime = 0, modifiedTime = 0;
  uint16_t links = 0;
  std::string sameAs;      // the first path of the inode this entry names
  std::vector<uint8_t> bytes;  // objects only
  bool operator==(const TreeItem&) const = default;
};

struct StorageTree {
  std::vector<TreeItem> items;
  std::string error;
  bool operator==(const StorageTree&) const = default;
};

StorageTree ReadTree(UI_STORAGE& storage);
// Opens the file read-only and reads its tree.
StorageTree ReadTree(const std::string& path);
// The first difference between two trees, or "" when they are equal.
std::string TreeDifference(const StorageTree& expected, const StorageTree& actual);

}  // namespace test_support
