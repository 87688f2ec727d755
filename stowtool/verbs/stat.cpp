// The stat verb: an object's or directory's statistics.
//
// - Opens the storage read-only (flags 0) and changes no file.
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunStat(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  Target target;
  if (!OpenTarget(context, address, target)) return kExitFailure;
  UI_STORAGE_ITEM& item = *target.handle;
  const ObjectStatistics statistics = *item.Statistics();
  const bool directory = (statistics.links & storage::kDirectoryLink) != 0;
  const std::string name = TargetName(address);
  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    json.Key("name").String(name).Key("type").String(directory ? "directory" : "object");
    json.Key("size").Number(statistics.size).Key("objectId").Number(item.objectId);
    json.Key("inode").Number(statistics.inodeNumber).Key("links").Number(LinkCount(statistics.links));
    json.Key("created").String(IsoTime(statistics.createdTime));
    json.Key("modified").String(IsoTime(statistics.modifiedTime));
    json.Key("extraWord1").Number(statistics.extraWord1).Key("extraWord2").Number(statistics.extraWord2);
    json.EndObject();
    out = json.Text();
  } else {
    out = "path:        " + address.Display() + "\n" +
          "type:        " + (directory ? "directory" : "object") + "\n" +
          "size:        " + std::to_string(statistics.size) + " bytes\n" +
          "object ID:   " + std::to_string(item.objectId) + "\n" +
          "inode:       " + std::to_string(statistics.inodeNumber) + "\n" +
          "links:       " + std::to_string(LinkCount(statistics.links)) + "\n" +
          "created:     " + IsoTime(statistics.createdTime) + "\n" +
          "modified:    " + IsoTime(statistics.modifiedTime) + "\n" +
          "extra words: " + std::to_string(statistics.extraWord1) + " " +
          std::to_string(statistics.extraWord2) + "\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return kExitOk;
}

Verb StatVerb() {
  return {{"stat", "stat [--json] FILE~PATH", "Show an object's statistics.",
           Sections({"Prints type, size, object ID, inode, link count, created and modified times\n"
                     "and the two extra words of an object or directory.\n"
                     "  --json   print one JSON document.\n",
                     kAddressHelp}),
           {kJson}, 1, 1},
          RunStat};
}

}  // namespace stowtool
