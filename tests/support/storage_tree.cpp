// The observable tree of a storage: see storage_tree.hpp.
#include "tests/support/storage_tree.hpp"

#include <deque>
#include <map>
#include <memory>

#include "storage/ui_storage.hpp"

namespace test_support {

StorageTree ReadTree(UI_STORAGE& storage) {
  StorageTree tree;
  // Maps each inode to the path under which the walk first met it. Seeding it with the root means
  // any entry naming inode 0 refers to "~" and never queues the root again.
  std::map<InodeNumber, std::string> firstPath{{0, "~"}};
  struct Pending {
    InodeNumber inode;
    std::string path;
  };
  std::deque<Pending> pending{{0, "~"}};
  while (!pending.empty() && tree.error.empty()) {
    Pending at = pending.front();
    pending.pop_front();
    Inode inode;
    if (storage.ReadInode(at.inode, inode) != 0) {
      tree.error = "inode of " + at.path + " unreadable";
      break;
    }
    DirectoryEntry self;
    self.inodeNumber = at.inode;
    UI_STORAGE_ITEM directory;
    // An entry carrying only the directory's inode number lets the directory's content be read as
    // an item.
    directory.AttachToSlot(&storage, self, inode, 0);
    directory.accessFlags = ITEM_READ;
    const uint32_t size = directory.Size();
    while (static_cast<uint32_t>(directory.position) < size) {
      DirectoryEntry entry;
      const int32_t start = directory.position;
      // A NUL inside a name ends `entry.name`: read the length word again.
      if (directory.ReadEntry(entry) < 0) {
        tree.error = "entry of " + at.path + " unreadable";
        break;
      }
      const int32_t end = directory.position;
      // The name length is what the entry took beyond its fixed part: 10 bytes in the short form,
      // 14 in the long form. "." takes 11 bytes and ".." 12, which gives names of 1 and 2 bytes.
      // The name is then read again from its own bytes, so a NUL inside it is kept.
      const size_t nameLength = static_cast<size_t>(end - start) - (entry.inodeNumber < 0xFFFF ? 10 : 14);
      std::string name(nameLength, '\0');
      directory.position = end - static_cast<int32_t>(nameLength);
      if (nameLength > 0) directory.ReadBytes(name.data(), static_cast<uint16_t>(nameLength));
      TreeItem item;
      item.path = (at.path == "~" ? "" : at.path) + "~" + name;
      Inode target;
      if (storage.ReadInode(entry.inodeNumber, target) != 0) {
        tree.error = "inode of " + item.path + " unreadable";
        break;
      }
      item.directory = target.IsDirectory();
      item.objectId = entry.objectId;
      item.extraWord1 = entry.extraWord1;
      item.extraWord2 = entry.extraWord2;
      item.size = target.size;
      item.createdTime = target.createdTime;
      item.modifiedTime = target.modifiedTime;
      item.links = target.links;
      // fresh is true only for an inode's first name; sameAs is then the item's own path, and
      // otherwise the earlier one.
      auto [known, fresh] = firstPath.try_emplace(entry.inodeNumber, item.path);
      item.sameAs = known->second;
      const bool dot = name == "." || name == "..";
      // Only a directory's first name is queued, and never through "." or "..", so each directory
      // is walked once.
      if (fresh && item.directory && !dot) pending.push_back({entry.inodeNumber, item.path});
      // Bytes are read only under an object's first name; later names keep empty bytes and point
      // to it through sameAs.
      if (fresh && !item.directory) {
        UI_STORAGE_ITEM object;
        object.AttachToSlot(&storage, entry, target, 0);
        object.accessFlags = ITEM_READ;
        item.bytes.resize(target.size);
        for (uint32_t done = 0; done < target.size;) {
          // Parts of at most 32,000 bytes fit ReadBytes' 16-bit count.
          auto part = static_cast<uint16_t>(std::min<uint32_t>(target.size - done, 32000));
          if (object.ReadBytes(item.bytes.data() + done, part) != part) {
            tree.error = "bytes of " + item.path + " unreadable";
            break;
          }
          done += part;
        }
      }
      tree.items.push_back(std::move(item));
    }
  }
  storage.error = 0;
  return tree;
}

StorageTree ReadTree(const std::string& path) {
  UI_STORAGE storage(path.c_str(), 0);
  // A file that cannot be opened gives a tree holding only this message.
  if (storage.error != 0) return StorageTree{{}, "cannot open " + path};
  return ReadTree(storage);
}

std::string TreeDifference(const StorageTree& expected, const StorageTree& actual) {
  // Errors are compared first, then items pairwise up to the shorter list, then the counts: 5
  // matching items against 6 gives "5 items vs 6".
  if (expected.error != actual.error) return "error '" + expected.error + "' vs '" + actual.error + "'";
  for (size_t i = 0; i < std::min(expected.items.size(), actual.items.size()); ++i) {
    const TreeItem& a = expected.items[i];
    const TreeItem& b = actual.items[i];
    if (a == b) continue;
    // The differing field is named in a fixed order, path first. "entry fields" is left for the
    // directory flag, object ID and extra words.
    std::string what = a.path != b.path ? "path " + b.path
                       : a.bytes != b.bytes ? "bytes"
                       : a.size != b.size ? "size"
                       : a.links != b.links ? "links " + std::to_string(a.links) + " vs " + std::to_string(b.links)
                       : a.sameAs != b.sameAs ? "link group " + b.sameAs
                       : a.createdTime != b.createdTime || a.modifiedTime != b.modifiedTime ? "times"
                                                                                               : "entry fields";
    return "item " + std::to_string(i) + " (" + a.path + "): " + what;
  }
  if (expected.items.size() != actual.items.size())
    return std::to_string(expected.items.size()) + " items vs " + std::to_string(actual.items.size());
  return "";
}

}  // namespace test_support
