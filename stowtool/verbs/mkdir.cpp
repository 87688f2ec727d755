// The mkdir verb: directories made, with -p their missing parents too.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

// Every operand is parsed and checked to lie in the first operand's storage file before anything
// is opened. Any failure returns at once without reaching Save, so directories made for earlier
// operands are not saved.
int RunMkdir(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  const bool parents = arguments.Has("parents");
  std::vector<Address> addresses;
  for (const std::string& operand : arguments.operands) {
    addresses.push_back(ObjectAddress(context, operand));
    if (!SameHostFile(addresses.front().hostFile, addresses.back().hostFile))
      ThrowUsage(context.verb, "every operand must lie in the same storage file");
  }
  if (!OpenForChange(context, addresses.front().hostFile)) return kExitFailure;
  for (const Address& address : addresses) {
    if (parents) {
      // Each prefix is ensured, from the first component up to the whole path. For example, f~a~b
      // gives f~a, then f~a~b. Only directories actually created set made, so existing ones print
      // nothing.
      for (size_t k = 1; k <= address.components.size(); ++k) {
        Address prefix = address;
        prefix.components.resize(k);
        bool made = false;
        if (!EnsureDirectory(context, prefix, &made)) return kExitFailure;
        if (made) Tell(context, "made " + prefix.Display());
      }
      continue;
    }
    Found found;
    if (!EnterAndLook(context, address, LeafMust::kNotExist, found)) return kExitFailure;
    // Only the leaf name is passed, made in the parent that EnterAndLook entered after checking
    // that the leaf does not exist yet.
    if (context.storage->MakeDirectory(address.Leaf().c_str()) != 0)
      return Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
    Tell(context, "made " + address.Display());
  }
  return Save(context, addresses.front().hostFile, backups);
}

Verb MkdirVerb() {
  return {{"mkdir", "mkdir [-pv] [--backups N] FILE~PATH...", "Make directories.",
           Sections({"The parent directory must exist, unless -p is given.\n"
                     "  -p, --parents   make missing parents too; an existing directory is fine.\n"
                     "  -v, --verbose   one line \"made FILE~PATH\" per directory made.\n",
                     kChangeHelp, kAllOrNothingHelp}),
           {{"parents", 'p', false}, {"verbose", 'v', false}, kBackups}, 1, SIZE_MAX},
          RunMkdir};
}

}  // namespace stowtool
