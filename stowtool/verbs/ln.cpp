// The ln verb: another name for an object, in the same storage file.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunLn(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address existing = ObjectAddress(context, arguments.operands[0]);
  Address created = ParseAddress(context.verb, arguments.operands[1]);
  if (!SameHostFile(existing.hostFile, created.hostFile))
    ThrowUsage(context.verb, "both paths must lie in the same storage file");
  const int backups = Backups(context);
  Found found;
  if (!OpenAtLeaf(context, existing, LeafMust::kExist, found)) return kExitFailure;
  if (found.directory) {
    ReportCoded(context.verb, existing.Display(), "is a directory; directories cannot be linked", EISDIR);
    return kExitFailure;
  }
  // NEW an existing directory (or the root): the link goes into it under
  // the object's own name, as cp and mv do.
  if (created.IsRoot()) {
    created.components.push_back(existing.Leaf());
  } else {
    Found into;
    if (!EnterAndLook(context, created, LeafMust::kAnything, into)) return kExitFailure;
    if (into.exists && into.directory) created.components.push_back(existing.Leaf());
  }
  if (!EnterAndLook(context, created, LeafMust::kNotExist, found)) return kExitFailure;
  // Both parents exist, so the library walks exactly these paths.
  context.storage->ChangeCurrentDirectory("~");
  if (context.storage->AddObjectLink(existing.StoragePath().c_str(), created.StoragePath().c_str()) != 0)
    return Failed(context, created.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  Tell(context, existing.Display() + " -> " + created.Display());
  return Save(context, existing.hostFile, backups);
}

Verb LnVerb() {
  return {{"ln", "ln [-v] [--backups N] FILE~EXISTING FILE~NEW | FILE~EXISTING FILE~DIR", "Give an object another name.",
           Sections({"Both paths lie in the same storage file; NEW may be in another directory. An\n"
                     "existing DIR (or the root, FILE) takes the link under the object's own name.\n"
                     "Directories cannot be linked.\n"
                     "  -v, --verbose   one line \"EXISTING -> NEW\" for the link made.\n",
                     kChangeHelp, kAllOrNothingHelp}),
           {{"verbose", 'v', false}, kBackups}, 2, 2},
          RunLn};
}

}  // namespace stowtool
