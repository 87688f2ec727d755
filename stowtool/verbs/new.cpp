// The new verb: a new storage file with the four standard directories, as
// pixstow makes it. An existing file is never replaced; an empty one is a
// storage not made yet (as pixstow takes it) and is made.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const char* const kStandardDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};

}  // namespace

int RunNew(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage(context.verb, "give a storage FILE, not a path inside it");
  // An empty regular file is a storage not made yet (as pixstow takes it);
  // anything else that exists is never replaced.
  struct stat info;
  const bool empty = ::lstat(address.hostFile.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
  if (!empty && ::lstat(address.hostFile.c_str(), &info) == 0)
    return Failed(context, Printable(address.hostFile), EEXIST);
  if (!OpenReporting(context, address.hostFile,
                     empty ? STORAGE_WRITE | STORAGE_OPEN_OR_CREATE : STORAGE_WRITE | STORAGE_CREATE))
    return kExitFailure;
  for (const char* directory : kStandardDirectories) {
    if (context.storage->MakeDirectory(directory) != 0)
      return Failed(context, Printable(address.hostFile) + "~" + directory,
                    CodeOr(context, STORAGE_ERROR_DENIED));
  }
  return Save(context, address.hostFile, 0);
}

Verb NewVerb() {
  return {{"new", "new FILE", "Make a new, empty storage file.",
           "Makes FILE with the four standard directories UIW_WINDOW, UI_BITMAP, UI_ICON\n"
           "and UI_HELP, as pixstow does. An existing FILE is never replaced; an empty\n"
           "one is a storage not made yet and is made.\n",
           {}, 1, 1},
          RunNew};
}

}  // namespace stowtool
