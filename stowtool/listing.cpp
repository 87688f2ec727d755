// What ls and tree show of a directory entry: see listing.hpp.
#include "stowtool/listing.hpp"

#include <cmath>
#include <cstdio>

namespace stowtool {

EntryInfo Describe(VerbContext& context, const Entry& entry) {
  EntryInfo info;
  info.name = entry.name;
  info.objectId = entry.raw.objectId;
  info.inode = entry.raw.inodeNumber;
  Inode inode;
  info.code = ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode);
  // On a failed read only the name, object id, inode number and code are set, and readable stays
  // false, so a listing can still show the entry.
  if (info.code != 0) return info;
  info.readable = true;
  info.directory = inode.IsDirectory();
  info.size = inode.size;
  info.links = LinkCount(inode.links);
  info.created = inode.createdTime;
  info.modified = inode.modifiedTime;
  return info;
}

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static const char kUnits[] = "KMGT";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1024;
  // Divides once more per unit, stopping at kUnits' last letter.
  while (value >= 1024 && unit + 1 < sizeof kUnits - 1) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (value < 10) {
    // Tenths are rounded up first. 1536 bytes give 1.5K. 10239 bytes give 9.999K, which is 100
    // tenths, so the value falls through and prints as 10K.
    const double tenths = std::ceil(value * 10);
    if (tenths < 100) {
      std::snprintf(text, sizeof text, "%.1f%c", tenths / 10, kUnits[unit]);
      return text;
    }
  }
  std::snprintf(text, sizeof text, "%.0f%c", std::ceil(value), kUnits[unit]);
  return text;
}

}  // namespace stowtool
