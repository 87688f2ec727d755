// The cp verb: an object copied inside its storage, as a new object with the
// same bytes and object ID.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunCp(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address source = ObjectAddress(context, arguments.operands[0]);
  Address target;
  bool plain = false;
  TargetOf(context, source, arguments.operands[1], false, target, plain);
  const int backups = Backups(context);
  Found found;
  if (!OpenSourceAndTarget(context, source, target, true, found)) return kExitFailure;
  if (found.directory) {
    ReportCoded(context.verb, source.Display(), "is a directory; only objects can be copied", EISDIR);
    return kExitFailure;
  }
  std::vector<uint8_t> data;
  {
    Target from;
    std::string subject;
    int code = Resolve(*context.storage, source, 0, from, subject);
    if (code == 0)
      code = ReadObject(*from.handle, [&data](const uint8_t* bytes, size_t count) {
        data.insert(data.end(), bytes, bytes + count);
        return true;
      });
    if (code != 0) return Failed(context, subject, code);
  }
  Found none;
  if (!EnterAndLook(context, target, LeafMust::kNotExist, none)) return kExitFailure;
  if (!StoreObject(context, target, none, data, true, found.entry.objectId, true)) return kExitFailure;
  return Save(context, source.hostFile, backups);
}

Verb CpVerb() {
  return {{"cp", "cp [--backups N] FILE~PATH FILE~DIR[~NEW]", "Copy an object inside a storage.",
           Sections({"The copy is a new object with the same bytes and object ID; an existing\n"
                     "directory as the target takes the copy under the object's own name. An\n"
                     "existing object of the new name is an error.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
           {kBackups}, 2, 2},
          RunCp};
}

}  // namespace stowtool
