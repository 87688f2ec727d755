// The rmdir verb: empty directories removed.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

// Operands are handled in order and the first failure returns at once, so Save runs only after
// every directory was removed and a failed call changes nothing on disk.
int RunRmdir(VerbContext& context) {
  const int backups = Backups(context);
  std::vector<Address> addresses;
  if (!OpenOperands(context, addresses)) return kExitFailure;
  for (const Address& address : addresses) {
    const std::string leaf = address.Leaf();
    if (IsDotName(leaf)) {
      ReportCoded(context.verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed", EINVAL);
      return kExitFailure;
    }
    Found found;
    // EnterAndLook makes the leaf's parent the current directory, which is why EraseDirectory
    // below is given only the leaf name.
    if (!EnterAndLook(context, address, LeafMust::kExist, found)) return kExitFailure;
    if (!found.directory) return Failed(context, address.Display(), ENOTDIR);
    if (context.storage->EraseDirectory(leaf.c_str()) != 0)
      return Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_NOT_EMPTY));
    Tell(context, "removed " + address.Display());
    LeaveFolder(context);
  }
  // One save for the whole call, written to the first address's host file.
  return Save(context, addresses.front().hostFile, backups);
}

Verb RmdirVerb() {
  // The trailing 1 and SIZE_MAX bound the operand count: at least one, with no fixed maximum.
  return {{"rmdir", "rmdir [-v] [--backups N] FILE~PATH...", "Remove empty directories.",
           Sections({"A directory must hold nothing but \".\" and \"..\".\n"
                     "  -v, --verbose   one line \"removed FILE~PATH\" per directory removed.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {{"verbose", 'v', false}, kBackups}, 1, SIZE_MAX},
          RunRmdir};
}

}  // namespace stowtool
