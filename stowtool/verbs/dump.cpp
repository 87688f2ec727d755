// The dump verb: a whole tree as text, one line per entry, so that two
// storages can be compared with diff or git (as a text conversion), or a
// batch script that makes the tree again.
//
// - Opens the storage read-only and changes no storage file.
// - A line: PATH TYPE size=N id=N links=N created=T modified=T sha256=HEX
//   (times left out with --no-times, sha256 for objects only). PATH is the
//   full storage path as an address writes it; an image object (width and
//   height 32, 1,024 indices) is followed by its 32 rows, four spaces then
//   one character per pixel, '0'-'9' 'a'-'f'.
// - --script prints a batch script instead: applied to a storage, it empties
//   the dumped directory and makes every entry again with its name, object
//   ID, bytes and modified time (objects' bytes read from files written into
//   --data DIR, each with the object's modified time, stored with put
//   --preserve; a later name of an object is an ln). Directories' times and
//   created times are not reproduced: a batch cannot set them.
// - A name holding a line break cannot be written in a script (a batch line
//   does not continue): it is reported and the status is 1.
#include <string>
#include <vector>

#include "access/messages.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/script_writing.hpp"
#include "stowtool/tree_snapshot.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

std::string DumpText(const Snapshot& snapshot, bool times) {
  std::string text;
  for (const SnapshotEntry& entry : snapshot.entries) {
    std::vector<std::string> full = snapshot.top.components;
    full.insert(full.end(), entry.path.begin(), entry.path.end());
    text += SnapshotPath(full) + (entry.directory ? " directory" : " object");
    text += " size=" + std::to_string(entry.size) + " id=" + std::to_string(entry.objectId) +
            " links=" + std::to_string(entry.links);
    if (entry.extraWord1 != 0 || entry.extraWord2 != 0)
      text += " extra=" + std::to_string(entry.extraWord1) + "," + std::to_string(entry.extraWord2);
    if (times) text += " created=" + IsoTime(entry.created) + " modified=" + IsoTime(entry.modified);
    if (!entry.directory) text += " sha256=" + entry.sha256;
    text += "\n";
    if (!entry.directory) text += DrawImage(entry.bytes, "    ");
  }
  return text;
}

}  // namespace

int RunDump(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const Address address = ParseAddress(context.verb, arguments.operands[0]);
  const bool script = arguments.Has("script");
  if (arguments.Has("data") && !script) ThrowUsage(context.verb, "--data goes with --script");
  if (script && arguments.Has("no-times")) ThrowUsage(context.verb, "--no-times is for the text dump, not --script");
  Snapshot snapshot;
  if (!TakeSnapshot(context, address, snapshot)) return kExitFailure;
  int status = snapshot.complete ? kExitOk : kExitFailure;
  std::string text;
  if (script) {
    const std::string data =
        arguments.Has("data") ? arguments.Value("data") : DefaultDataFolder(address.hostFile);
    ScriptWriter writer(context.verb, data);
    if (!writer.Rebuild(snapshot, address)) status = kExitFailure;
    if (writer.OutputFailed()) return kExitOutput;
    text = writer.Text();
  } else {
    text = DumpText(snapshot, !arguments.Has("no-times"));
  }
  if (!context.Print(text)) return OutputFailed(context.verb);
  return status;
}

Verb DumpVerb() {
  return {{"dump", "dump [--no-times] [--script [--data DIR]] FILE[~DIR]",
           "Print a whole tree as text, or as a batch script that makes it again.",
           Sections({"One line per entry, the top first, each directory's entries in directory\n"
                     "order below it: PATH TYPE size=N id=N links=N created=T modified=T\n"
                     "sha256=HEX (sha256 of an object's bytes). An image object (32 x 32) is\n"
                     "followed by its 32 rows of pixels, one character per colour index (0-9, a-f).\n"
                     "As a git text conversion, git diff then shows which pixels changed:\n"
                     "  echo '*.dat diff=stow' >> .gitattributes\n"
                     "  git config diff.stow.textconv 'stowtool dump'\n"
                     "  --no-times     leave out the created and modified times.\n"
                     "  --script       print a batch script instead: run on any storage (stowtool\n"
                     "                 batch OTHER SCRIPT), it empties DIR and makes every entry\n"
                     "                 again with the same names, object IDs, extra words, bytes\n"
                     "                 and objects' modified times, so that stowtool diff finds\n"
                     "                 the two equal.\n"
                     "  --data DIR     where --script writes the objects' bytes, one file per object\n"
                     "                 (the script names them by absolute path); default\n"
                     "                 NAME.objects in the current folder, NAME being FILE's name.\n",
                     kAddressHelp, kNameHelp}),
           {{"no-times", 0, false}, {"script", 0, false}, {"data", 0, true}}, 1, 1},
          RunDump};
}

}  // namespace stowtool
