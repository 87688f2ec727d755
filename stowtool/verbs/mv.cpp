// The mv verb: an entry renamed in its directory, or moved to another
// directory of the same storage (a directory with everything in it).
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <algorithm>
#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

bool SameParent(const Address& a, const Address& b) {
  return a.components.size() == b.components.size() &&
         std::equal(a.components.begin(), a.components.end() - 1, b.components.begin());
}

}  // namespace

int RunMv(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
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
  return {{"mv", "mv [--backups N] FILE~PATH NEW | FILE~PATH FILE~DIR[~NEW]", "Rename or move an entry.",
           Sections({"NEW without '~' is a new name in the same directory (1 to 63 bytes); the\n"
                     "entry moves to the end of its directory, as the storage library renames. An\n"
                     "address moves the entry to another directory of the same storage (into DIR\n"
                     "under its own name when DIR is an existing directory); a directory moves\n"
                     "with everything in it, never below itself.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
           {kBackups}, 2, 2},
          RunMv};
}

}  // namespace stowtool
