// The rm verb: entries removed (an object goes with its last link), with -r
// directories and everything below them.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// Removes the directory at `address` and everything below it. False after a
// report.
bool RemoveTree(VerbContext& context, const Address& address, int depth) {
  UI_STORAGE& storage = *context.storage;
  // Recursion stops at 1000 levels; a deeper tree is reported with ELOOP and the whole rm fails,
  // so nothing is saved.
  if (depth > 1000) {
    ReportCoded(context.verb, address.Display(), "more than 1000 directories deep", ELOOP);
    return false;
  }
  std::string subject;
  Target target;
  // All entries are read into `entries` first, and the target handle is dropped before the loop
  // below starts erasing entries of this same directory.
  int code = Resolve(*context.storage, address, 0, target, subject);
  std::vector<Entry> entries;
  if (code == 0) code = ReadDirectory(*target.handle, entries);
  target = Target{};
  if (code != 0) {
    Failed(context, subject, code);
    return false;
  }
  for (const Entry& entry : entries) {
    if (IsDotName(entry.name)) continue;
    Address child = address;
    child.components.push_back(entry.name);
    // A '~' is the address separator. A name longer in `name` than in the raw C string holds a NUL
    // byte, so erasing by its C string could reach another entry. Either case stops the whole
    // removal rather than skipping the name.
    if (entry.name.find('~') != std::string::npos || entry.name.size() != std::strlen(entry.raw.name)) {
      ReportCoded(context.verb, child.Display(), "this name cannot be removed through the storage library", EINVAL);
      return false;
    }
    Found found;
    // EraseObject below is given only the bare name, so it acts in the directory that this call
    // has just entered.
    if (!EnterAndLook(context, child, LeafMust::kExist, found)) return false;
    if (found.directory) {
      if (!RemoveTree(context, child, depth + 1)) return false;
    } else if (storage.EraseObject(entry.name.c_str()) != 0) {
      Failed(context, child.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
      return false;
    } else {
      Tell(context, "removed " + child.Display());
    }
  }
  // The recursion and the erases have moved the current directory, so the parent is entered again
  // before the now-empty directory itself is erased.
  Found found;
  if (!EnterAndLook(context, address, LeafMust::kExist, found)) return false;
  if (storage.EraseDirectory(address.Leaf().c_str()) != 0) {
    Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_NOT_EMPTY));
    return false;
  }
  LeaveFolder(context);
  Tell(context, "removed " + address.Display());
  return true;
}

}  // namespace

int RunRm(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  const bool recursive = arguments.Has("recursive");
  const bool force = arguments.Has("force");
  std::vector<Address> addresses;
  if (!OpenOperands(context, addresses, force)) return kExitFailure;
  size_t removed = 0;
  for (const Address& address : addresses) {
    if (IsDotName(address.Leaf())) {
      ReportCoded(context.verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed", EINVAL);
      return kExitFailure;
    }
    Found found;
    // With -f, a missing directory on the way or a missing leaf is passed over without counting
    // toward `removed`.
    if (force) {
      // A missing name, or a missing directory on its way, is no error.
      std::string subject;
      const int code = EnterParent(*context.storage, address, subject);
      if (code == STORAGE_ERROR_NOT_FOUND) continue;
      if (code == 0 && !Look(context, address.Leaf()).exists) continue;
    }
    // Earlier names may already be erased in memory, but returning here before Save leaves the
    // file as it was.
    if (!force && addresses.size() > 1) {
      // All or nothing: say that the other names were kept, and how to go on.
      std::string subject;
      if (EnterParent(*context.storage, address, subject) == 0 && !Look(context, address.Leaf()).exists) {
        ReportCoded(context.verb, address.Display(),
                    "not found; nothing was removed (rm -f skips missing names)", STORAGE_ERROR_NOT_FOUND);
        return kExitFailure;
      }
    }
    if (!EnterAndLook(context, address, LeafMust::kExist, found)) return kExitFailure;
    // `removed` counts the names that were found. Zero happens only when -f skipped every operand.
    ++removed;
    if (found.directory) {
      if (!recursive) {
        ReportCoded(context.verb, address.Display(), "is a directory (use rmdir, or rm -r)", EISDIR);
        return kExitFailure;
      }
      if (!RemoveTree(context, address, 0)) return kExitFailure;
      continue;
    }
    if (context.storage->EraseObject(address.Leaf().c_str()) != 0)
      return Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
    LeaveFolder(context);
    Tell(context, "removed " + address.Display());
  }
  if (removed == 0) return kExitOk;  // rm -f with nothing there: the file is left alone
  // Save runs once, only after every operand was removed; every failure above returns before
  // reaching it.
  return Save(context, addresses.front().hostFile, backups);
}

// Takes one or more addresses. -r, -f and -v are read in RunRm, and the backups option is read
// through Backups.
Verb RmVerb() {
  return {{"rm", "rm [-rfv] [--backups N] FILE~PATH...", "Remove objects' entries (an object goes with its last link).",
           Sections({"  -r, --recursive   remove directories and everything below them.\n"
                     "  -f, --force       a name that does not exist (or a pattern without a match)\n"
                     "                    is no error; nothing there to remove leaves the file alone.\n"
                     "  -v, --verbose     one line \"removed FILE~PATH\" per entry removed.\n",
                     kChangeHelp,
                     kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {{"recursive", 'r', false}, {"force", 'f', false}, {"verbose", 'v', false}, kBackups}, 1, SIZE_MAX},
          RunRm};
}

}  // namespace stowtool
