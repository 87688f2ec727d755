// The rm verb: entries removed (an object goes with its last link), with -r
// directories and everything below them.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <cstring>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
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
  if (depth > 1000) {
    ReportMessage(context.verb, address.Display(), "more than 1000 directories deep");
    return false;
  }
  std::string subject;
  Target target;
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
    if (entry.name.find('~') != std::string::npos || entry.name.size() != std::strlen(entry.raw.name)) {
      ReportMessage(context.verb, child.Display(), "this name cannot be removed through the storage library");
      return false;
    }
    Found found;
    if (!EnterAndLook(context, child, LeafMust::kExist, found)) return false;
    if (found.directory) {
      if (!RemoveTree(context, child, depth + 1)) return false;
    } else if (storage.EraseObject(entry.name.c_str()) != 0) {
      Failed(context, child.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
      return false;
    }
  }
  Found found;
  if (!EnterAndLook(context, address, LeafMust::kExist, found)) return false;
  if (storage.EraseDirectory(address.Leaf().c_str()) != 0) {
    Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_NOT_EMPTY));
    return false;
  }
  return true;
}

}  // namespace

int RunRm(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  const bool recursive = arguments.Has("recursive");
  std::vector<Address> addresses;
  if (!OpenOperands(context, addresses)) return kExitFailure;
  for (const Address& address : addresses) {
    if (IsDotName(address.Leaf())) {
      ReportMessage(context.verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed");
      return kExitFailure;
    }
    Found found;
    if (!EnterAndLook(context, address, LeafMust::kExist, found)) return kExitFailure;
    if (found.directory) {
      if (!recursive) {
        ReportMessage(context.verb, address.Display(), "is a directory (use rmdir, or rm -r)");
        return kExitFailure;
      }
      if (!RemoveTree(context, address, 0)) return kExitFailure;
      continue;
    }
    if (context.storage->EraseObject(address.Leaf().c_str()) != 0)
      return Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  }
  return Save(context, addresses.front().hostFile, backups);
}

Verb RmVerb() {
  return {{"rm", "rm [-r] [--backups N] FILE~PATH...", "Remove objects' entries (an object goes with its last link).",
           Sections({"  -r, --recursive   remove directories and everything below them.\n", kChangeHelp,
                     kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {{"recursive", 'r', false}, kBackups}, 1, SIZE_MAX},
          RunRm};
}

}  // namespace stowtool
