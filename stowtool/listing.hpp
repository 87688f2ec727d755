// What ls and tree show of a directory entry: its inode read by number, so a
// listing can go on past an entry whose inode cannot be read.
#pragma once

#include <cstdint>
#include <string>

#include "access/storage_io.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

struct EntryInfo {
  std::string name;
  bool readable = false;  // the inode could be read
  int code = 0;           // why not
  bool directory = false;
  uint32_t size = 0;
  uint16_t objectId = 0;
  InodeNumber inode = 0;
  uint16_t links = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
};

// The entry with its inode read from context.storage.
EntryInfo Describe(VerbContext& context, const Entry& entry);

// A byte count as ls -h and du -h show it: bytes below 1024, else K, M or G
// (powers of 1024) with one decimal below 10, rounded up as ls rounds.
std::string HumanSize(uint64_t bytes);

}  // namespace stowtool
