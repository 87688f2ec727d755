// Recovery: what a damaged storage file still holds becomes the content of
// this storage (see upkeep.hpp).
//
// - The file is read through its descriptor and never written; at most the
//   65,536 blocks a storage can name are read.
// - The walk (image_walk.cpp) reaches what the root names, breadth first;
//   an object keeps its bytes up to the first block that cannot be read (0,
//   outside the file, or another's); a directory keeps its entries up to the
//   first that does not parse. Entries naming inodes not in use are lost; a
//   directory named a second time keeps its first place only.
// - Inodes in use that no entry reaches are placed under LOST_FOUND in the
//   root as "#N" (N: the old inode number), directories with everything
//   below them; names a directory holds twice get "#2", "#3", ... appended.
// - "." and ".." are written afresh; link counts follow the entries.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_set>

#include "storage/host_file.hpp"
#include "storage/image_walk.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"

namespace {

// "#k". (Not "#" + std::to_string(k): GCC 12 warns falsely on that at -O3.)
std::string HashNumber(unsigned long k) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "#%lu", k);
  return std::string(text, static_cast<size_t>(length));
}

// A name whose form as lookups compare it (up to a NUL byte) is not yet in
// `used`: `name` itself, else that form with "#k" appended (cut to leave room).
std::string UniqueName(const std::string& name, std::unordered_set<std::string>& used) {
  const std::string compared = name.substr(0, name.find('\0'));
  if (used.insert(compared).second) return name;
  for (unsigned long k = 2;; ++k) {
    const std::string suffix = HashNumber(k);
    std::string candidate = compared.substr(0, std::min(compared.size(), storage::kMaxEntryName - suffix.size())) + suffix;
    if (used.insert(candidate).second) return candidate;
  }
}

int ReadWholeFile(int fd, std::vector<uint8_t>& bytes) {
  struct stat info;
  if (storage::Host().Fstat(fd, &info) != 0) return storage::LastHostError();
  if (!S_ISREG(info.st_mode)) return STORAGE_ERROR_INVALID;
  const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(info.st_size),
                                             uint64_t{storage::kMaxBlocks} * storage::kBlockSize);
  bytes.assign(length / storage::kBlockSize * storage::kBlockSize, 0);
  for (size_t done = 0; done < bytes.size();) {
    auto part = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 32768));
    if (int result = storage::ReadAt(fd, static_cast<uint32_t>(done), bytes.data() + done, part); result != 0)
      return result;
    done += part;
  }
  return 0;
}

}  // namespace

int UI_STORAGE::RecoverFrom(int fd, RecoverReport& report) try {
  using storage::FreshNode;
  report = RecoverReport{};
  if (StartUpkeep() != 0) return -1;
  std::vector<uint8_t> old;
  if (int result = ReadWholeFile(fd, old); result != 0) {
    error = static_cast<int16_t>(result);
    return -1;
  }
  const auto length = static_cast<uint32_t>(old.size());
  auto walk = std::make_unique<storage::ImageWalk>(old.data(), length);
  const StorageHeader oldHeader = walk->header();
  report.headerReadable = length > 0 && oldHeader.magic == storage::kMagic && oldHeader.majorVersion >= 3;
  walk->WalkFromRoot();
  const bool rootUsable = walk->Node(0).reached;
  const std::vector<InodeNumber> adopted = walk->AdoptOrphans();

  std::vector<FreshNode> nodes;
  std::vector<std::string> paths;  // per node: directories' paths, objects' first path
  std::vector<uint32_t> number(storage::kInodeLimit, UINT32_MAX);
  std::vector<std::unordered_set<std::string>> names;  // per node: names used
  std::vector<InodeNumber> queue;
  auto addNode = [&](bool directory, uint32_t created, uint32_t modified, const std::string& path) {
    FreshNode node;
    node.directory = directory;
    node.createdTime = created;
    node.modifiedTime = modified;
    nodes.push_back(std::move(node));
    paths.push_back(path);
    names.emplace_back();
    if (directory) ++report.directories;
    return static_cast<uint32_t>(nodes.size() - 1);
  };
  auto dots = [&](uint32_t self, uint32_t parent) {
    nodes[self].entries.push_back(FreshNode::Entry{self, 0, 0, 0, "."});
    nodes[self].entries.push_back(FreshNode::Entry{parent, 0, 0, 0, ".."});
    names[self] = {".", ".."};
  };
  // Places old inode t under node `into` as `name`; new directories are
  // queued for their entries.
  auto place = [&](uint32_t into, InodeNumber t, const std::string& name, uint16_t objectId, uint16_t extra1,
                   uint16_t extra2) {
    const std::string unique = UniqueName(name, names[into]);
    const std::string path = (into == 0 ? "" : paths[into]) + "~" + unique;
    if (number[t] == UINT32_MAX) {
      const storage::WalkInode& node = walk->Node(t);
      const bool directory = node.inode.IsDirectory();
      number[t] = addNode(directory, node.inode.createdTime, node.inode.modifiedTime, path);
      if (directory) {
        dots(number[t], into);
        queue.push_back(t);
        const uint32_t size = std::min(node.inode.size, storage::kMaxObjectSize);
        if (node.readable < size || node.parsedEnd < node.readable) report.damagedDirectories.push_back(path);
      } else {
        nodes[number[t]].from = walk.get();
        nodes[number[t]].inode = t;
        const uint32_t size = std::min(node.inode.size, storage::kMaxObjectSize);
        if (node.readable == node.inode.size) {
          ++report.objectsWhole;
        } else {
          ++report.objectsPartial;
          report.partial.push_back(path + ": " + std::to_string(node.readable) + " of " + std::to_string(size) +
                                   " bytes");
        }
      }
    }
    nodes[into].entries.push_back(FreshNode::Entry{number[t], objectId, extra1, extra2, unique});
  };

  const storage::WalkInode& root = walk->Node(0);
  addNode(true, rootUsable ? root.inode.createdTime : storage::Now(),
          rootUsable ? root.inode.modifiedTime : storage::Now(), "~");
  dots(0, 0);
  if (rootUsable) {
    number[0] = 0;
    queue.push_back(0);
    const uint32_t size = std::min(root.inode.size, storage::kMaxObjectSize);
    if (root.readable < size || root.parsedEnd < root.readable) report.damagedDirectories.push_back("~");
  } else {
    report.damagedDirectories.push_back("~");
  }
  uint32_t lostFound = UINT32_MAX;
  size_t nextAdopted = 0;
  for (size_t q = 0;; ++q) {
    if (q == queue.size()) {
      // The root's tree is done: then each adopted inode with its own.
      if (nextAdopted == adopted.size()) break;
      if (lostFound == UINT32_MAX) {
        const std::string name = UniqueName("LOST_FOUND", names[0]);
        names[0].erase(name);
        const uint32_t now = storage::Now();
        lostFound = addNode(true, now, now, "~" + name);
        dots(lostFound, 0);
        nodes[0].entries.push_back(FreshNode::Entry{lostFound, 0, 0, 0, name});
        names[0].insert(name);
      }
      const InodeNumber t = adopted[nextAdopted++];
      ++report.lostAndFound;
      place(lostFound, t, HashNumber(t), 0, 0, 0);
      report.placed.push_back(paths[number[t]]);
      --q;
      continue;
    }
    const InodeNumber n = queue[q];
    const uint32_t into = number[n];
    const std::vector<storage::WalkEntry>& entries = walk->Node(n).entries;
    for (size_t k = 0; k < entries.size(); ++k) {
      const storage::WalkEntry& item = entries[k];
      const InodeNumber t = item.entry.inodeNumber;
      const bool dot = k < 2 && (item.name == (k == 0 ? "." : "..") || t == (k == 0 ? n : walk->Node(n).parent));
      if (dot) continue;
      if (!item.valid) {
        const bool usable = t < storage::kInodeLimit && walk->Node(t).exists && walk->Node(t).inode.links != 0;
        if (!usable) {
          ++report.entriesLost;
          report.lost.push_back((into == 0 ? "" : paths[into]) + "~" + item.name);
        }
        continue;  // a directory's second place: it is kept at its first
      }
      place(into, t, item.name, item.entry.objectId, item.entry.extraWord1, item.entry.extraWord2);
    }
  }
  StorageHeader kept = *header;
  if (report.headerReadable) {
    kept.createdTime = oldHeader.createdTime;
    kept.modifiedTime = oldHeader.modifiedTime;
  }
  std::vector<uint8_t> image;
  if (int built = storage::BuildFreshImage(nodes, kept, image); built != 0) {
    error = static_cast<int16_t>(built);
    return -1;
  }
  nodes.clear();
  walk.reset();
  old.clear();
  old.shrink_to_fit();
  // What this storage holds now: the blocks that stay the same are not held.
  ImageCopy current;
  if (ReadImage(current) != 0) return -1;
  return AdoptImage(std::move(image), current);
} catch (const std::bad_alloc&) {
  error = STORAGE_ERROR_NO_MEMORY;
  return -1;
}
