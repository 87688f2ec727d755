// The stat verb: an object's or directory's statistics.
//
// - Opens the storage read-only (flags 0) and changes no file.
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

// Output is gathered into one string and printed only after every address has been tried, so an
// operand that cannot be opened sets the failure status without hiding the others.
int RunStat(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const bool asJson = arguments.Has("json");
  const bool human = arguments.Has("human-readable");
  std::vector<Address> typed;
  for (const std::string& operand : arguments.operands) typed.push_back(ParseAddress(context.verb, operand));
  std::vector<Address> addresses;
  // A failed expansion only sets the status; the loop still shows whatever addresses it returned.
  int status = ExpandEachReading(context, typed, addresses) ? kExitOk : kExitFailure;
  // Several is true for more than one typed operand or for one pattern matching two or more
  // addresses; then JSON becomes an array and text entries get a blank line between them.
  const bool several = arguments.operands.size() > 1 || addresses.size() > 1;
  std::string out;
  JsonWriter list;
  if (several && asJson) list.BeginArray();
  for (const Address& address : addresses) {
    // Each operand in turn; one that fails is reported and the rest shown.
    Target target;
    if (!OpenTarget(context, address, target)) {
      status = kExitFailure;
      continue;
    }
    UI_STORAGE_ITEM& item = *target.handle;
    const ObjectStatistics statistics = *item.Statistics();
    // Whether the item is a directory is read from the kDirectoryLink bit of the links field.
    const bool directory = (statistics.links & storage::kDirectoryLink) != 0;
    const std::string name = TargetName(address);
    if (asJson) {
      JsonWriter single;
      // With several targets each object is appended to the shared array; a lone target is written
      // to its own writer and its text copied into out just below.
      JsonWriter& json = several ? list : single;
      json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
      json.Key("name").String(name).Key("type").String(directory ? "directory" : "object");
      json.Key("size").Number(statistics.size).Key("objectId").Number(item.objectId);
      json.Key("inode").Number(statistics.inodeNumber).Key("links").Number(LinkCount(statistics.links));
      json.Key("created").String(IsoTime(statistics.createdTime));
      json.Key("modified").String(IsoTime(statistics.modifiedTime));
      json.Key("extraWord1").Number(statistics.extraWord1).Key("extraWord2").Number(statistics.extraWord2);
      json.EndObject();
      if (!several) out = single.Text();
    } else {
      // The separator is added only once out already holds an entry, giving exactly one blank line
      // between entries.
      out += std::string(out.empty() ? "" : "\n") + "path:        " + address.Display() + "\n" +
             "type:        " + (directory ? "directory" : "object") + "\n" +
             "size:        " + (human ? HumanSize(statistics.size) : std::to_string(statistics.size) + " bytes") +
             "\n" +
             "object ID:   " + std::to_string(item.objectId) + "\n" +
             "inode:       " + std::to_string(statistics.inodeNumber) + "\n" +
             "links:       " + std::to_string(LinkCount(statistics.links)) + "\n" +
             "created:     " + IsoTime(statistics.createdTime) + "\n" +
             "modified:    " + IsoTime(statistics.modifiedTime) + "\n" +
             "extra words: " + std::to_string(statistics.extraWord1) + " " +
             std::to_string(statistics.extraWord2) + "\n";
    }
  }
  // The array is closed even if every operand failed, so JSON output is then an empty array.
  if (several && asJson) out = list.EndArray().Text();
  // The storage is released before printing, so it is closed whether or not the output succeeds.
  context.storage.reset();
  // A failed write to standard output replaces whatever status the operands produced.
  if (!context.Print(out)) return OutputFailed(context.verb);
  return status;
}

Verb StatVerb() {
  // Here -h means human-readable sizes, not help.
  return {{"stat", "stat [-h] [--json] FILE~PATH...", "Show an object's statistics.",
           Sections({"Prints type, size, object ID, inode, link count, created and modified times\n"
                     "and the two extra words of an object or directory; several operands one\n"
                     "after another, a blank line between.\n"
                     "  -h, --human-readable  the size as 1.5K, 12M (powers of 1024).\n"
                     "  --json   print one JSON document (an array of them for several operands).\n",
                     kAddressHelp, kPatternHelp}),
           {kHuman, kJson}, 1, SIZE_MAX},
          RunStat};
}

}  // namespace stowtool
