// A whole tree of a storage read into memory, for the verbs that print or
// compare trees (dump, diff): every entry below an address with its inode's
// figures and, for an object, its bytes and their SHA-256.
//
// - Entries come in the order a depth-first walk meets them: the top first,
//   then each directory's entries in directory order, a subdirectory's
//   entries right after its own line. "." and ".." are left out.
// - An entry naming an inode that an earlier entry named (a hard link)
//   points at that entry (`firstName`); a directory reached twice (only in a
//   damaged file) is listed but not walked again.
// - Anything that cannot be read is reported on standard error; the
//   snapshot then holds what could be read and `complete` is false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

struct SnapshotEntry {
  std::vector<std::string> path;  // names below the top; empty for the top
  bool directory = false;
  uint16_t objectId = 0;
  uint16_t extraWord1 = 0;  // the entry's two extra words
  uint16_t extraWord2 = 0;
  uint32_t size = 0;
  uint16_t links = 0;  // the count, without the directory bit
  uint32_t inode = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  std::vector<uint8_t> bytes;  // an object's content
  std::string sha256;          // of `bytes`; empty for a directory
  size_t firstName = 0;        // index of the first entry naming this inode (its own when first)
};

struct Snapshot {
  Address top;
  std::vector<SnapshotEntry> entries;
  bool complete = true;
};

// Reads the tree below `address` (a directory, or a single object) from its
// storage, opened read-only into context.storage and closed again. False
// when it could not be opened or the top not reached (reported).
bool TakeSnapshot(VerbContext& context, const Address& address, Snapshot& snapshot);

// A path below the top as an address's storage part: "~A~B" ("~" for the
// top itself), each name written as it would be typed in an address.
std::string SnapshotPath(const std::vector<std::string>& path);

// The object's bytes drawn as an image, when they are one: width and height
// words of 32, then 1,024 indices. 32 lines of 32 characters, '0'-'9' and
// 'a'-'f' for indices 0 to 15 ('?' above), each line after `indent`; empty
// for any other bytes.
std::string DrawImage(const std::vector<uint8_t>& bytes, const std::string& indent);

}  // namespace stowtool
