// What ls and tree show of a directory entry: see listing.hpp.
#include "stowtool/listing.hpp"

namespace stowtool {

EntryInfo Describe(VerbContext& context, const Entry& entry) {
  EntryInfo info;
  info.name = entry.name;
  info.objectId = entry.raw.objectId;
  info.inode = entry.raw.inodeNumber;
  Inode inode;
  info.code = ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode);
  if (info.code != 0) return info;
  info.readable = true;
  info.directory = inode.IsDirectory();
  info.size = inode.size;
  info.links = LinkCount(inode.links);
  info.created = inode.createdTime;
  info.modified = inode.modifiedTime;
  return info;
}

}  // namespace stowtool
