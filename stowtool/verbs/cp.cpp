// The cp verb: objects copied inside their storage or into another, each as
// a new object with the same bytes and object ID; with -r directories with
// everything below them.
//
// - The sources are read first (their storages opened read-only, in turn);
//   then the target's storage is opened for change and saved once at the
//   end, all or nothing (storage_change.hpp).
// - With -r every entry copied keeps its object ID, its extra words and its
//   inode's created and modified times. The library makes entries with its
//   own (a directory's ID 0, no extra words, the time of the change), so
//   they are put right once every entry is made: first the entries'
//   fields, which closes the directories they lie in, then the inodes'
//   times, with nothing but the root open. Names of one inode inside a
//   copied tree become names of one new inode (AddObjectLink).
// - A tree merges into a directory that exists, as cp -r does; its objects
//   then follow -f and -n, and an object where a directory would go (or the
//   reverse) is an error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/tree_snapshot.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

namespace {

// An object read out of its storage, to be stored under `name`.
struct Copied {
  std::string name;
  std::string display;
  std::vector<uint8_t> data;
  uint16_t objectId = 0;
};

// Reads every object the sources name (patterns expanded), each storage
// opened read-only in turn. False after a report.
bool ReadSources(VerbContext& context, const std::vector<Address>& sources, std::vector<Copied>& out) {
  for (const Address& typed : sources) {
    std::vector<Address> matches;
    if (!OpenReporting(context, typed.hostFile, 0) || !ExpandReporting(context, typed, matches)) return false;
    for (const Address& source : matches) {
      if (IsDotName(source.Leaf())) {
        ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be copied", EINVAL);
        return false;
      }
      Target from;
      std::string subject;
      int code = Resolve(*context.storage, source, 0, from, subject);
      if (code == 0 && from.directory) {
        ReportCoded(context.verb, source.Display(), "is a directory (cp -r copies it with everything below)", EISDIR);
        return false;
      }
      Copied copied{source.Leaf(), source.Display(), {}, 0};
      if (code == 0) {
        copied.objectId = from.handle->objectId;
        code = ReadObject(*from.handle, [&copied](const uint8_t* bytes, size_t count) {
          copied.data.insert(copied.data.end(), bytes, bytes + count);
          return true;
        });
      }
      if (code != 0) return Failed(context, subject, code) == kExitOk;
      out.push_back(std::move(copied));
    }
  }
  context.storage.reset();
  return true;
}

// Every entry the sources name (patterns expanded), each a whole tree read
// into memory, the storages opened read-only in turn. False after a report.
bool ReadTrees(VerbContext& context, const std::vector<Address>& sources, std::vector<Snapshot>& out) {
  for (const Address& typed : sources) {
    std::vector<Address> matches;
    if (!OpenReporting(context, typed.hostFile, 0) || !ExpandReporting(context, typed, matches)) return false;
    context.storage.reset();
    for (const Address& source : matches) {
      if (IsDotName(source.Leaf())) {
        ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be copied", EINVAL);
        return false;
      }
      Snapshot snapshot;
      // What cannot be read has been reported: nothing is copied then.
      if (!TakeSnapshot(context, source, snapshot) || !snapshot.complete) return false;
      out.push_back(std::move(snapshot));
    }
  }
  return true;
}

// Copies trees into the storage open for change in the context.
struct TreeCopier {
  VerbContext& context;
  Clobber clobber = Clobber::kRefuse;

  // An entry made, with the fields it is to keep from its source.
  struct Made {
    Address address;
    const SnapshotEntry* source = nullptr;
    InodeNumber inode = 0;
  };
  std::vector<Made> made;

  static Address Below(const Address& top, const std::vector<std::string>& path) {
    Address address = top;
    address.components.insert(address.components.end(), path.begin(), path.end());
    address.leafPattern.clear();
    address.patternDepth = 0;
    return address;
  }

  // Refuses, before anything changes, a copy of a directory onto itself or
  // below itself in its own storage: the copy's parent (entered) and the
  // entry it would merge into are compared by inode with the tree's
  // directories, so that no spelling of the path gets past.
  bool Refused(const Snapshot& snapshot, const Address& to, const Found& found) {
    if (!SameHostFile(snapshot.top.hostFile, to.hostFile)) return false;
    const SnapshotEntry& top = snapshot.entries.front();
    if (found.exists && found.entry.inodeNumber == top.inode) {
      ReportCoded(context.verb, to.Display(), "is the entry being copied", EINVAL);
      return true;
    }
    if (!top.directory) return false;
    std::set<uint32_t> directories;
    for (const SnapshotEntry& entry : snapshot.entries)
      if (entry.directory) directories.insert(entry.inode);
    const OpenObjectSlot* parent = context.storage->currentDirectory->AttachedSlot();
    if (parent != nullptr && directories.count(parent->inodeNumber) != 0) {
      ReportCoded(context.verb, to.Display(), "is inside the directory being copied", EINVAL);
      return true;
    }
    return false;
  }

  // Copies the tree of `snapshot` to `to`. False after a report.
  bool Copy(const Snapshot& snapshot, const Address& to) {
    std::map<size_t, Address> copies;  // the first name of an inode -> its copy made here
    for (size_t i = 0; i < snapshot.entries.size(); ++i) {
      const SnapshotEntry& entry = snapshot.entries[i];
      const Address at = Below(to, entry.path);
      const std::string shown = Below(snapshot.top, entry.path).Display() + " -> " + at.Display();
      Found found;
      if (!UsableNewName(context, at) || !EnterAndLook(context, at, LeafMust::kAnything, found)) return false;
      if (entry.directory) {
        if (found.exists && !found.directory) {
          ReportCoded(context.verb, at.Display(), "is an object; a directory cannot replace it", ENOTDIR);
          return false;
        }
        if (found.exists) continue;  // merged into
        if (context.storage->MakeDirectory(at.Leaf().c_str()) != 0)
          return Failed(context, at.Display(), CodeOr(context, STORAGE_ERROR_DENIED)) == kExitOk;
      } else {
        if (found.directory) {
          ReportCoded(context.verb, at.Display(), "is a directory; an object cannot replace it", EISDIR);
          return false;
        }
        if (found.exists && clobber == Clobber::kSkip) continue;  // -n: kept quietly
        if (found.exists && clobber == Clobber::kRefuse) {
          ReportInTheWay(context.verb, at.Display());
          return false;
        }
        auto first = copies.find(entry.firstName);
        if (first != copies.end()) {
          // Another name of an object copied here: a name of the copy.
          if (found.exists && context.storage->EraseObject(at.Leaf().c_str()) != 0)
            return Failed(context, at.Display(), CodeOr(context, STORAGE_ERROR_DENIED)) == kExitOk;
          context.storage->ChangeCurrentDirectory("~");
          if (context.storage->AddObjectLink(first->second.StoragePath().c_str(), at.StoragePath().c_str()) != 0)
            return Failed(context, at.Display(), CodeOr(context, STORAGE_ERROR_DENIED)) == kExitOk;
        } else {
          if (!StoreObject(context, at, found, entry.bytes, true, entry.objectId, true)) return false;
          copies.emplace(entry.firstName, at);
        }
      }
      made.push_back({at, &entry, 0});
      Tell(context, shown);
    }
    return true;
  }

  // Gives every entry made the fields of its source. False after a report.
  bool Finish() {
    for (Made& entry : made)
      if (!KeepEntryFields(context, entry.address, entry.source->objectId, entry.source->extraWord1,
                           entry.source->extraWord2, entry.inode))
        return false;
    LeaveFolder(context);
    std::set<InodeNumber> timed;
    for (const Made& entry : made)
      if (timed.insert(entry.inode).second &&
          !KeepInodeTimes(context, entry.address, entry.inode, entry.source->created, entry.source->modified))
        return false;
    return true;
  }
};

// cp -r: see the top.
int CopyTrees(VerbContext& context, const std::vector<Address>& sources, const Address& target, int backups,
              Clobber clobber) {
  std::vector<Snapshot> trees;
  if (!ReadTrees(context, sources, trees)) return kExitFailure;
  if (!OpenForChange(context, target.hostFile)) return kExitFailure;
  bool intoDirectory = false;
  if (!LookUpTarget(context, target, trees.size(), intoDirectory)) return kExitFailure;
  std::vector<Address> tops;
  for (const Snapshot& tree : trees) {
    Address to = target;
    if (intoDirectory) to.components.push_back(tree.top.Leaf());
    to.leafPattern.clear();
    to.patternDepth = 0;
    tops.push_back(to);
  }
  TreeCopier copier{context, clobber, {}};
  // Every copy is checked before the first one is made.
  for (size_t i = 0; i < trees.size(); ++i) {
    Found found;
    if (!UsableNewName(context, tops[i]) || !EnterAndLook(context, tops[i], LeafMust::kAnything, found) ||
        copier.Refused(trees[i], tops[i], found))
      return kExitFailure;
  }
  for (size_t i = 0; i < trees.size(); ++i)
    if (!copier.Copy(trees[i], tops[i])) return kExitFailure;
  if (copier.made.empty()) return kExitOk;  // everything kept (-n): the file is left alone
  if (!copier.Finish()) return kExitFailure;
  return Save(context, target.hostFile, backups);
}

}  // namespace

int RunCp(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  std::vector<Address> sources;
  for (size_t i = 0; i + 1 < arguments.operands.size(); ++i)
    sources.push_back(ObjectAddress(context, arguments.operands[i]));
  const std::string& last = arguments.operands.back();
  // A bare FILE is that storage's root when the file exists; a plain name is
  // no target (cp does not rename: write FILE~DIR~NEW).
  struct stat info;
  if (!HoldsSeparator(last) && (::stat(UnescapeName(last).c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
    ThrowUsage(context.verb, "the target must be an address FILE~PATH (or an existing storage FILE)");
  const Address target = ParseAddress(context.verb, last);
  const int backups = Backups(context);
  const Clobber clobber = ClobberRule(context.verb, arguments);
  if (arguments.Has("recursive")) return CopyTrees(context, sources, target, backups, clobber);

  // The objects are read first, then the target's storage (the same file
  // or another) is opened for change and saved once.
  std::vector<Copied> copies;
  if (!ReadSources(context, sources, copies)) return kExitFailure;
  if (!OpenForChange(context, target.hostFile)) return kExitFailure;
  bool intoDirectory = false;
  if (!LookUpTarget(context, target, copies.size(), intoDirectory)) return kExitFailure;
  size_t stored = 0;
  for (const Copied& copied : copies) {
    Address to = target;
    if (intoDirectory) to.components.push_back(copied.name);
    if (!UsableNewName(context, to)) return kExitFailure;
    Found found;
    if (!EnterAndLook(context, to, LeafMust::kAnything, found)) return kExitFailure;
    if (found.exists && !found.directory && clobber == Clobber::kSkip) continue;  // -n: kept quietly
    if (!StoreObject(context, to, found, copied.data, true, copied.objectId, clobber == Clobber::kReplace))
      return kExitFailure;
    Tell(context, copied.display + " -> " + to.Display());
    ++stored;
  }
  if (stored == 0) return kExitOk;  // everything kept (-n): the file is left alone
  return Save(context, target.hostFile, backups);
}

Verb CpVerb() {
  return {{"cp", "cp [-fnv] [--backups N] FILE~PATH... FILE~DIR[~NEW]\n"
                 "       stowtool cp -r [-fnv] [--backups N] FILE~PATH... FILE~DIR[~NEW]",
           "Copy objects (or directories, with -r), inside a storage or between two.",
           Sections({"Each copy is a new object with the same bytes and object ID; an existing\n"
                     "directory as the target (or a storage's root, FILE) takes each copy under the\n"
                     "object's own name, and several objects need one. The target may lie in\n"
                     "another storage file.\n",
                     "With -r a directory is copied with everything below it, as cp -r copies: to\n"
                     "FILE~DIR~NEW when NEW does not exist, else into the directory under its own\n"
                     "name, merging into a directory of that name that exists (its objects then\n"
                     "follow -f and -n; an object where a directory would go, or the reverse, is\n"
                     "an error). Every entry copied keeps its object ID, its two extra words and\n"
                     "its created and modified times; names of one object inside the tree stay\n"
                     "names of one object (a link to an object outside the tree is copied as an\n"
                     "object of its own). A directory is never copied into itself or below itself.\n"
                     "  -r, -R, --recursive   copy directories with everything below them.\n"
                     "  -v, --verbose         one line \"SOURCE -> TARGET\" per object (with -r, per\n"
                     "                        entry) copied.\n",
                     kReplaceInsideHelp, kChangeHelp, kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {kForce, kNoClobber, {"recursive", 'r', false}, {"recursive", 'R', false}, {"verbose", 'v', false},
            kBackups},
           2, SIZE_MAX},
          RunCp};
}

}  // namespace stowtool
