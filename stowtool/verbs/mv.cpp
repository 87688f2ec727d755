// The mv verb: an entry renamed in its directory, or moved to another
// directory of the same storage (a directory with everything in it).
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

bool SameParent(const Address& a, const Address& b) {
  return a.components.size() == b.components.size() &&
         std::equal(a.components.begin(), a.components.end() - 1, b.components.begin());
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
  if (!OpenForChange(context, directory.hostFile)) return kExitFailure;
  Found found;
  if (!directory.IsRoot()) {
    if (!EnterAndLook(context, directory, LeafMust::kExist, found)) return kExitFailure;
    if (!found.directory) return Failed(context, directory.Display(), ENOTDIR);
  }
  for (Address source : sources) {
    source.hostFile = directory.hostFile;
    if (IsDotName(source.Leaf())) {
      ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be renamed", EINVAL);
      return kExitFailure;
    }
    Found moved;
    if (!EnterAndLook(context, source, LeafMust::kExist, moved)) return kExitFailure;
    Address target = directory;
    target.components.push_back(source.Leaf());
    Found none;
    if (!EnterAndLook(context, target, LeafMust::kNotExist, none)) return kExitFailure;
    context.storage->ChangeCurrentDirectory("~");
    if (moved.directory && target.StoragePath().rfind(source.StoragePath() + "~", 0) == 0) {
      ReportCoded(context.verb, target.Display(), "is inside the directory being moved", EINVAL);
      return kExitFailure;
    }
    if (context.storage->MoveEntry(source.StoragePath().c_str(), target.StoragePath().c_str()) != 0)
      return Failed(context, source.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  }
  return Save(context, directory.hostFile, backups);
}

}  // namespace

int RunMv(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  if (arguments.operands.size() > 2) return MoveSeveral(context);
  Address source = ObjectAddress(context, arguments.operands[0]);
  Address target;
  bool plain = false;
  TargetOf(context, source, arguments.operands[1], true, target, plain);
  const int backups = Backups(context);
  if (IsDotName(source.Leaf())) {
    ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be renamed", EINVAL);
    return kExitFailure;
  }
  if (plain && !UsableNewName(context, target)) return kExitFailure;
  Found found;
  if (!OpenSourceAndTarget(context, source, target, !plain, found)) return kExitFailure;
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
  return Save(context, source.hostFile, backups);
}

Verb MvVerb() {
  return {{"mv", "mv [--backups N] FILE~PATH NEW | FILE~PATH FILE~DIR[~NEW] | FILE~PATH... FILE~DIR",
           "Rename or move entries.",
           Sections({"NEW without '~' is a new name in the same directory (1 to 63 bytes); the\n"
                     "entry moves to the end of its directory, as the storage library renames. An\n"
                     "address moves the entry to another directory of the same storage (into DIR\n"
                     "under its own name when DIR is an existing directory); a directory moves\n"
                     "with everything in it, never below itself. Several entries move into the\n"
                     "existing directory DIR under their own names.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
           {kBackups}, 2, SIZE_MAX},
          RunMv};
}

}  // namespace stowtool
