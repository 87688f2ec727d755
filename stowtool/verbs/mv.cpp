// The mv verb: an entry renamed in its directory, or moved to another
// directory of the same storage (a directory with everything in it), or
// objects moved into another storage file.
//
// - Inside one storage, changes are saved once at the end, all or nothing
//   (storage_change.hpp).
// - Between two storage files A and B (objects only), as mv between file
//   systems copies and then removes:
//   1. A is opened for change and every source read (bytes, object ID,
//      modified time); then B is opened for change, every target checked
//      free, the copies stored, and B saved. Both stay open for change, so
//      no other writer comes between.
//   2. The names are removed from A and A is saved.
//   A failure before B's save saves nothing: both files stay as they were.
//   When A cannot be changed or saved after B's save, the objects are in
//   both files (said in the message, status 1): an object is never lost,
//   it may be found twice.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/storage_io.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

bool SameParent(const Address& a, const Address& b) {
  return a.components.size() == b.components.size() &&
         std::equal(a.components.begin(), a.components.end() - 1, b.components.begin());
}

// Clears the way at `target` for an entry moved there (the target's parent
// is entered): true to go on, with `skip` set when -n keeps what is there.
// With -f an object in the way is removed first; a directory is never
// replaced, nor is anything by a directory. False after a report.
bool ClearTarget(VerbContext& context, const Address& source, const Address& target, bool sourceIsDirectory,
                 Clobber clobber, bool& skip) {
  skip = false;
  Found found;
  if (!EnterAndLook(context, target, LeafMust::kAnything, found)) return false;
  if (!found.exists) return true;
  if (clobber == Clobber::kSkip) {
    skip = true;
    return true;
  }
  if (clobber == Clobber::kRefuse) {
    ReportInTheWay(context.verb, target.Display());
    return false;
  }
  if (source.StoragePath() == target.StoragePath()) {
    ReportCoded(context.verb, target.Display(), "is the entry being moved", EINVAL);
    return false;
  }
  if (found.directory || sourceIsDirectory) {
    ReportCoded(context.verb, target.Display(),
                found.directory ? "is a directory; -f replaces objects only" : "exists; a directory replaces nothing",
                EEXIST);
    return false;
  }
  if (context.storage->EraseObject(target.Leaf().c_str()) == 0) return true;
  return Failed(context, target.Display(), CodeOr(context, STORAGE_ERROR_DENIED)) == kExitOk;
}

}  // namespace

namespace {

// mv SOURCE... FILE~DIR: every source into the existing directory DIR,
// under its own name, in one open and one save.
int MoveSeveral(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const Address directory = ParseAddress(context.verb, arguments.operands.back());
  std::vector<Address> sources;
  for (size_t i = 0; i + 1 < arguments.operands.size(); ++i) {
    sources.push_back(ObjectAddress(context, arguments.operands[i]));
    if (!SameHostFile(sources.back().hostFile, directory.hostFile))
      ThrowUsage(context.verb, "every operand must lie in the same storage file");
  }
  const int backups = Backups(context);
  const Clobber clobber = ClobberRule(context.verb, arguments);
  size_t changed = 0;
  if (!OpenForChange(context, directory.hostFile)) return kExitFailure;
  Found found;
  if (!directory.IsRoot()) {
    if (!EnterAndLook(context, directory, LeafMust::kExist, found)) return kExitFailure;
    if (!found.directory) return Failed(context, directory.Display(), ENOTDIR);
  }
  // Every pattern is expanded before the first entry moves.
  std::vector<Address> expanded;
  for (Address typed : sources) {
    typed.hostFile = directory.hostFile;
    std::vector<Address> matches;
    if (!ExpandReporting(context, typed, matches)) return kExitFailure;
    expanded.insert(expanded.end(), matches.begin(), matches.end());
  }
  for (const Address& source : expanded) {
    if (IsDotName(source.Leaf())) {
      ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be renamed", EINVAL);
      return kExitFailure;
    }
    Found moved;
    if (!EnterAndLook(context, source, LeafMust::kExist, moved)) return kExitFailure;
    Address target = directory;
    target.components.push_back(source.Leaf());
    bool skip = false;
    if (!ClearTarget(context, source, target, moved.directory, clobber, skip)) return kExitFailure;
    if (skip) continue;
    ++changed;
    context.storage->ChangeCurrentDirectory("~");
    if (moved.directory && target.StoragePath().rfind(source.StoragePath() + "~", 0) == 0) {
      ReportCoded(context.verb, target.Display(), "is inside the directory being moved", EINVAL);
      return kExitFailure;
    }
    if (context.storage->MoveEntry(source.StoragePath().c_str(), target.StoragePath().c_str()) != 0)
      return Failed(context, source.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
    Tell(context, source.Display() + " -> " + target.Display());
  }
  if (changed == 0) return kExitOk;  // everything kept (-n): the file is left alone
  return Save(context, directory.hostFile, backups);
}

// An object read out of the storage it moves from.
struct Moving {
  Address source;
  std::vector<uint8_t> data;
  uint16_t objectId = 0;
  uint32_t modified = 0;
};

// Reads every object the sources name (patterns expanded) from the storage
// open for change in the context. False after a report.
bool ReadMoving(VerbContext& context, const std::vector<Address>& sources, std::vector<Moving>& out) {
  std::set<std::string> seen;
  for (const Address& typed : sources) {
    std::vector<Address> matches;
    if (!ExpandReporting(context, typed, matches)) return false;
    for (const Address& source : matches) {
      if (IsDotName(source.Leaf())) {
        ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be moved", EINVAL);
        return false;
      }
      if (!seen.insert(source.StoragePath()).second) {
        ReportCoded(context.verb, source.Display(), "is named twice", EINVAL);
        return false;
      }
      Target from;
      std::string subject;
      int code = Resolve(*context.storage, source, 0, from, subject);
      if (code == 0 && from.directory) {
        ReportCoded(context.verb, source.Display(),
                    "is a directory; only objects move between storage files (cp -r copies trees)", EISDIR);
        return false;
      }
      Moving moving{source, {}, 0, 0};
      if (code == 0) {
        moving.objectId = from.handle->objectId;
        moving.modified = from.handle->AttachedSlot()->inode.modifiedTime;
        code = ReadObject(*from.handle, [&moving](const uint8_t* bytes, size_t count) {
          moving.data.insert(moving.data.end(), bytes, bytes + count);
          return true;
        });
      }
      if (code != 0) return Failed(context, subject, code) == kExitOk;
      out.push_back(std::move(moving));
    }
  }
  return true;
}

// mv A~PATH... B~DIR[~NEW] where B is another storage file: see the top.
int MoveBetween(VerbContext& context, const std::vector<Address>& sources, const Address& target) {
  const int backups = Backups(context);
  const Clobber clobber = ClobberRule(context.verb, context.arguments);
  const std::string from = sources.front().hostFile;
  if (!OpenForChange(context, from)) return kExitFailure;
  std::vector<Moving> moving;
  if (!ReadMoving(context, sources, moving)) return kExitFailure;
  std::unique_ptr<UI_STORAGE> source = context.storage.Release();

  if (!OpenForChange(context, target.hostFile)) return kExitFailure;
  bool intoDirectory = false;
  if (!LookUpTarget(context, target, moving.size(), intoDirectory)) return kExitFailure;
  // -n: an object whose name B holds stays in A.
  std::vector<Moving> moved;
  for (Moving& object : moving) {
    Address to = target;
    if (intoDirectory) to.components.push_back(object.source.Leaf());
    Found found;
    if (!UsableNewName(context, to) || !EnterAndLook(context, to, LeafMust::kAnything, found)) return kExitFailure;
    if (found.exists && !found.directory && clobber == Clobber::kSkip) continue;
    if (!StoreObject(context, to, found, object.data, true, object.objectId, clobber == Clobber::kReplace,
                     object.modified))
      return kExitFailure;
    moved.push_back(std::move(object));
  }
  if (moved.empty()) return kExitOk;  // everything kept (-n): neither file changes
  moving.swap(moved);
  if (Save(context, target.hostFile, backups) != kExitOk) return kExitFailure;  // neither file changed
  for (const Moving& object : moving) {
    Address to = target;
    if (intoDirectory) to.components.push_back(object.source.Leaf());
    Tell(context, object.source.Display() + " -> " + to.Display());
  }

  // B holds the copies; now the names leave A.
  context.storage.reset();
  context.storage = std::move(source);
  UI_STORAGE& storage = *context.storage;
  const std::string both = "; the objects were saved into " + Printable(target.hostFile) + " and are still in " +
                           Printable(from) + " (nothing is lost: remove them there)";
  for (const Moving& object : moving) {
    std::string subject;
    int code = EnterParent(storage, object.source, subject);
    if (code == 0 && storage.EraseObject(object.source.Leaf().c_str()) != 0) {
      subject = object.source.Display();
      code = CodeOr(context, STORAGE_ERROR_DENIED);
    }
    if (code != 0) {
      ReportCoded(context.verb, subject, "could not be removed: " + ReasonText(code) + both, code);
      return kExitFailure;
    }
  }
  if (storage.SaveStorage(backups) != 0) {
    const int code = FailureCode(storage);
    ReportCoded(context.verb, Printable(from), "could not be saved: " + ReasonText(code) + both, code);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int RunMv(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  // Sources in one storage file and a target address in another.
  const std::string& last = arguments.operands.back();
  if (HoldsSeparator(last)) {
    const Address target = ParseAddress(context.verb, last);
    std::vector<Address> sources;
    for (size_t i = 0; i + 1 < arguments.operands.size(); ++i) sources.push_back(ObjectAddress(context, arguments.operands[i]));
    if (!SameHostFile(sources.front().hostFile, target.hostFile)) {
      struct stat info;
      if (::stat(target.hostFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        ThrowUsage(context.verb, "'" + target.Display() + "' names no existing storage file; mv moves inside a storage "
                                 "or into another existing one");
      for (const Address& source : sources)
        if (!SameHostFile(source.hostFile, sources.front().hostFile))
          ThrowUsage(context.verb, "every source must lie in one storage file");
      return MoveBetween(context, sources, target);
    }
  }
  if (arguments.operands.size() > 2) return MoveSeveral(context);
  Address source = ObjectAddress(context, arguments.operands[0]);
  if (source.IsPattern()) {
    // A pattern with one match is that entry (which may be renamed); several
    // matches go into the directory the target names.
    std::vector<Address> matches;
    if (!OpenReporting(context, source.hostFile, 0) || !ExpandReporting(context, source, matches))
      return kExitFailure;
    context.storage.reset();
    if (matches.size() > 1) {
      if (!HoldsSeparator(arguments.operands[1]))
        ThrowUsage(context.verb, "'" + source.Display() + "' matches several entries: give a directory FILE~DIR");
      return MoveSeveral(context);
    }
    source = matches.front();
  }
  Address target;
  bool plain = false;
  TargetOf(context, source, arguments.operands[1], true, target, plain);
  const int backups = Backups(context);
  if (IsDotName(source.Leaf())) {
    ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be renamed", EINVAL);
    return kExitFailure;
  }
  if (plain && !UsableNewName(context, target)) return kExitFailure;
  const Clobber clobber = ClobberRule(context.verb, arguments);
  Found found;
  if (!OpenSourceAndTarget(context, source, target, !plain, found, true)) return kExitFailure;
  bool skip = false;
  if (!ClearTarget(context, source, target, found.directory, clobber, skip)) return kExitFailure;
  if (skip) return kExitOk;  // -n: both stay as they are
  if (SameParent(source, target)) {
    context.storage->ChangeCurrentDirectory(source.ParentPath().c_str());
    if (context.storage->RenameEntry(source.Leaf().c_str(), target.Leaf().c_str()) != 0)
      return Failed(context, source.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  } else {
    // The entry moves to the end of the other directory; a directory's ".."
    // follows it. A directory never moves below itself.
    context.storage->ChangeCurrentDirectory("~");
    if (found.directory && target.StoragePath().rfind(source.StoragePath() + "~", 0) == 0) {
      ReportCoded(context.verb, target.Display(), "is inside the directory being moved", EINVAL);
      return kExitFailure;
    }
    if (context.storage->MoveEntry(source.StoragePath().c_str(), target.StoragePath().c_str()) != 0)
      return Failed(context, source.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  }
  Tell(context, source.Display() + " -> " + target.Display());
  return Save(context, source.hostFile, backups);
}

Verb MvVerb() {
  return {{"mv", "mv [-fnv] [--backups N] FILE~PATH NEW | FILE~PATH FILE~DIR[~NEW] | FILE~PATH... FILE~DIR\n"
                 "       stowtool mv [-fnv] [--backups N] A~PATH... B~DIR[~NEW]",
           "Rename or move entries, inside a storage or into another.",
           Sections({"NEW without '~' is a new name in the same directory (1 to 63 bytes); the\n"
                     "entry moves to the end of its directory, as the storage library renames. An\n"
                     "address moves the entry to another directory of the same storage (into DIR\n"
                     "under its own name when DIR is an existing directory); a directory moves\n"
                     "with everything in it, never below itself. Several entries move into the\n"
                     "existing directory DIR under their own names.\n",
                     "A target in another storage file B (B~DIR, or B~ for its root) takes\n"
                     "objects, not directories, as mv between file systems does: each is copied\n"
                     "into B (same bytes, object ID and modified time) and B is saved; then the\n"
                     "names are removed from A and A is saved. Before B's save a failure changes\n"
                     "neither file. Should A then fail to be changed or saved, the message says\n"
                     "so and the objects are in both files: nothing is lost.\n",
                     "An entry that exists under the new name is kept and reported (error 17):\n"
                     "  -f, --force        replace an object by the entry moved (an object; a\n"
                     "                     directory is never replaced).\n"
                     "  -n, --no-clobber   keep it, leave the entry where it is, go on quietly.\n"
                     "  -v, --verbose      one line \"SOURCE -> TARGET\" per entry moved.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {kForce, kNoClobber, {"verbose", 'v', false}, kBackups}, 2, SIZE_MAX},
          RunMv};
}

}  // namespace stowtool
