// Walking an open storage the way a reader would, within fixed bounds, for
// the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class UI_STORAGE;

namespace fuzz {

struct WalkLimits {
  int depth = 8;            // directory levels below the root
  int entries = 400;        // directory entries looked at, in all
  uint32_t bytes = 1 << 20; // object bytes read, in all
  // A directory larger than this (a damaged size whose blocks are shared,
  // say) is listed but not searched or entered: every lookup in it would
  // read it all, which is slow but not wrong.
  uint32_t directorySize = 64 * 1024;
};

struct WalkedObject {
  std::string path;   // "~A~B"
  bool directory = false;
  bool readWhole = false;       // every byte of the object was read
  std::vector<uint8_t> content; // when readWhole
};

// Walks the tree from the root: every directory listed, searched by name and
// by ID, every other object opened read-only and read. Errors are cleared
// and the walk goes on. The storage's current directory ends at the root.
// `huge`, when given, is set when a directory was over limits.directorySize.
std::vector<WalkedObject> WalkStorage(UI_STORAGE& storage, const WalkLimits& limits = {},
                                      bool* huge = nullptr);

// The path of name in the directory at path ("~" is the root).
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace fuzz
