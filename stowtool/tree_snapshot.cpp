// Reading a whole tree into memory: see tree_snapshot.hpp.
#include "stowtool/tree_snapshot.hpp"

#include <cerrno>
#include <map>
#include <memory>

#include "access/storage_io.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/sha256.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/walk_depth.hpp"

namespace stowtool {
namespace {

// The state one snapshot's walk shares across its recursive Directory calls: the snapshot being
// filled, the index of the first entry for each inode seen so far, and the depth that DepthGuard
// counts.
struct Walk {
  VerbContext& context;
  Snapshot& snapshot;
  std::map<uint32_t, size_t> named;  // inode -> first entry naming it
  int depth = 0;

  std::string Where(const std::vector<std::string>& path) const {
    Address address = snapshot.top;
    address.components.insert(address.components.end(), path.begin(), path.end());
    return address.Display();
  }

  // A failure is reported and marks the snapshot incomplete; the walk goes on with the next entry.
  void Fail(const std::vector<std::string>& path, int code) {
    ReportError(context.verb, Where(path), code);
    snapshot.complete = false;
  }

  // Reads an object's bytes into the entry.
  void ReadBytes(UI_STORAGE_ITEM& item, SnapshotEntry& entry) {
    entry.bytes.reserve(item.Size());
    int code = ReadObject(item, [&](const uint8_t* bytes, size_t count) {
      entry.bytes.insert(entry.bytes.end(), bytes, bytes + count);
      return true;
    });
    if (code != 0) Fail(entry.path, code);
    // The hash is taken even after a failed read, over whatever bytes arrived; by then the
    // snapshot is already marked incomplete.
    entry.sha256 = Sha256Hex(entry.bytes.data(), entry.bytes.size());
  }

  // Adds the entry, linked to the first one naming its inode; true when it
  // is that first one.
  bool Add(SnapshotEntry entry) {
    const size_t index = snapshot.entries.size();
    // emplace inserts only an unseen inode, so at->second is the first index either way: inode 7
    // first added at index 2 gives a later entry at index 5 a firstName of 2.
    auto [at, first] = named.emplace(entry.inode, index);
    entry.firstName = at->second;
    snapshot.entries.push_back(std::move(entry));
    return first;
  }

  void Directory(UI_STORAGE_ITEM& handle, const std::vector<std::string>& path) {
    DepthGuard guard(depth);
    // Past kMaxDepth this branch is reported with ELOOP and not read; the caller's loop goes on
    // with the next sibling.
    if (guard.TooDeep()) {
      ReportCoded(context.verb, Where(path), "more than " + std::to_string(kMaxDepth) + " directories deep", ELOOP);
      snapshot.complete = false;
      return;
    }
    std::vector<Entry> entries;
    // A failed read is reported, but the loop still walks whatever entries holds.
    if (int code = ReadDirectory(handle, entries)) Fail(path, code);
    for (const Entry& raw : entries) {
      if (IsDotName(raw.name)) continue;
      SnapshotEntry entry;
      entry.path = path;
      entry.path.push_back(raw.name);
      EntryInfo info = Describe(context, raw);
      if (!info.readable) {
        Fail(entry.path, info.code);
        continue;
      }
      entry.directory = info.directory;
      entry.objectId = info.objectId;
      entry.extraWord1 = raw.raw.extraWord1;
      entry.extraWord2 = raw.raw.extraWord2;
      entry.size = info.size;
      entry.links = info.links;
      entry.inode = info.inode;
      entry.created = info.created;
      entry.modified = info.modified;
      // These are copied before entry is moved into Add, because the recursion and the report
      // below still need them.
      const std::vector<std::string> below = entry.path;
      const bool directory = entry.directory;
      // This is tested before Add records the inode; only the first name gets a handle and reads
      // bytes.
      const bool first = named.count(entry.inode) == 0;
      std::unique_ptr<UI_STORAGE_ITEM> child;
      if (first) {
        if (int code = AttachEntry(*context.storage, raw.raw, child)) {
          Fail(entry.path, code);
          continue;
        }
        if (!directory) ReadBytes(*child, entry);
      } else if (!directory) {
        // A later name of the same inode shares the first entry's bytes and hash instead of
        // reading them again.
        const SnapshotEntry& earlier = snapshot.entries[named[entry.inode]];
        entry.bytes = earlier.bytes;
        entry.sha256 = earlier.sha256;
      }
      Add(std::move(entry));
      // Recursing after Add puts the subdirectory's own line before its entries; child, opened
      // only for a first name, lives until this iteration ends.
      if (directory && first) Directory(*child, below);
      if (directory && !first) {
        ReportCoded(context.verb, Where(below), "directory reached twice; walked once (run stowtool check)", ELOOP);
        snapshot.complete = false;
      }
    }
  }
};

}  // namespace

bool TakeSnapshot(VerbContext& context, const Address& address, Snapshot& snapshot) {
  snapshot.top = address;
  snapshot.entries.clear();
  snapshot.complete = true;
  bool ok = false;
  {
    Target target;
    if (OpenTarget(context, address, target)) {
      ok = true;
      UI_STORAGE_ITEM& top = *target.handle;
      const ObjectStatistics statistics = *top.Statistics();
      SnapshotEntry entry;
      entry.directory = target.directory;
      entry.objectId = top.objectId;
      entry.extraWord1 = statistics.extraWord1;
      entry.extraWord2 = statistics.extraWord2;
      entry.size = statistics.size;
      entry.links = LinkCount(statistics.links);
      entry.inode = statistics.inodeNumber;
      entry.created = statistics.createdTime;
      entry.modified = statistics.modifiedTime;
      Walk walk{context, snapshot, {}, 0};
      if (!entry.directory) walk.ReadBytes(top, entry);
      // The top goes in first, at index 0 with an empty path, and so links to itself.
      walk.Add(std::move(entry));
      if (target.directory) walk.Directory(top, {});
    }
  }
  context.storage.reset();
  return ok;
}

std::string SnapshotPath(const std::vector<std::string>& path) {
  if (path.empty()) return "~";
  std::string text;
  // For example, {"A", "B"} gives "~A~B", with each name passed through DisplayName.
  for (const std::string& name : path) text += "~" + DisplayName(name);
  return text;
}

std::string DrawImage(const std::vector<uint8_t>& bytes, const std::string& indent) {
  // The bytes must number exactly 1,028: four header bytes read as two low-byte-first words of 32,
  // then 32 rows of 32 one-byte indices, with byte 4 + row * 32 + column holding each.
  if (bytes.size() != 4 + 32 * 32 || bytes[0] != 32 || bytes[1] != 0 || bytes[2] != 32 || bytes[3] != 0) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t row = 0; row < 32; ++row) {
    text += indent;
    for (size_t column = 0; column < 32; ++column) {
      const uint8_t index = bytes[4 + row * 32 + column];
      // For example, index 10 draws 'a' and index 20 draws '?'.
      text += index < 16 ? kDigits[index] : '?';
    }
    text += '\n';
  }
  return text;
}

}  // namespace stowtool
