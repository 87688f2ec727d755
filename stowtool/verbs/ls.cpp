// The ls verb: a directory's entries in directory order (or one object).
//
// - Opens the storage read-only (flags 0) and changes no file.
// - Entries are read through the directory's handle, each inode by number:
//   an inode that cannot be read (with -l or --json) is reported, makes the
//   status 1, and the rest is still shown.
#include <cstdio>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

void JsonEntry(JsonWriter& json, const EntryInfo& info) {
  json.BeginObject().Key("name").String(info.name);
  json.Key("type").String(!info.readable ? "unknown" : info.directory ? "directory" : "object");
  json.Key("objectId").Number(info.objectId).Key("inode").Number(info.inode);
  if (info.readable) {
    json.Key("size").Number(info.size).Key("links").Number(info.links);
    json.Key("created").String(IsoTime(info.created)).Key("modified").String(IsoTime(info.modified));
  } else {
    json.Key("error").String(StorageErrorText(info.code)).Key("errorCode").Number(info.code);
  }
  json.EndObject();
}

std::string LongLine(const EntryInfo& info) {
  char line[160];
  if (info.readable) {
    std::snprintf(line, sizeof line, "%c %10u %5u %6u %5u  %s  ", info.directory ? 'd' : '-',
                  info.size, info.objectId, info.inode, info.links, IsoTime(info.modified).c_str());
  } else {
    std::snprintf(line, sizeof line, "? %10s %5u %6u %5s  %-20s  ", "?", info.objectId, info.inode,
                  "?", "?");
  }
  return line + Printable(info.name) + "\n";
}

const char kLongHeader[] = "T       SIZE    ID  INODE LINKS  MODIFIED              NAME\n";

}  // namespace

int RunLs(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  const bool longForm = arguments.Has("l");
  const bool all = arguments.Has("all");
  const bool asJson = arguments.Has("json");
  Target target;
  if (!OpenTarget(context, address, target)) return kExitFailure;

  std::vector<EntryInfo> shown;
  int status = kExitOk;
  if (target.directory) {
    std::vector<Entry> entries;
    int code = ReadDirectory(*target.handle, entries);
    for (const Entry& entry : entries) {
      if (!all && IsDotName(entry.name)) continue;
      shown.push_back(longForm || asJson ? Describe(context, entry) : EntryInfo{entry.name});
      if (!shown.back().readable && (longForm || asJson)) {
        ReportError(context.verb, address.Display() + "~" + Printable(entry.name), shown.back().code);
        status = kExitFailure;
      }
    }
    if (code != 0) {
      ReportError(context.verb, address.Display(), code);
      status = kExitFailure;
    }
  } else {
    const ObjectStatistics statistics = *target.handle->Statistics();
    EntryInfo info;
    info.name = TargetName(address);
    info.readable = true;
    info.size = statistics.size;
    info.objectId = target.handle->objectId;
    info.inode = statistics.inodeNumber;
    info.links = LinkCount(statistics.links);
    info.created = statistics.createdTime;
    info.modified = statistics.modifiedTime;
    shown.push_back(info);
  }

  std::string out;
  if (asJson) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile);
    json.Key("path").String(address.StoragePath());
    json.Key("type").String(target.directory ? "directory" : "object");
    json.Key("entries").BeginArray();
    for (const EntryInfo& info : shown) JsonEntry(json, info);
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    if (longForm && !shown.empty()) out = kLongHeader;
    for (const EntryInfo& info : shown) out += longForm ? LongLine(info) : Printable(info.name) + "\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return status;
}

Verb LsVerb() {
  return {{"ls", "ls [-l] [-a] [--json] FILE[~DIR]", "List a directory's entries in directory order.",
           Sections({"  -l       add type (d directory, - object), size, object ID, inode, link\n"
                     "           count and modified time.\n"
                     "  -a       also list the entries \".\" and \"..\".\n"
                     "  --json   print one JSON document with every field.\n"
                     "Given an object, ls lists that object alone.\n",
                     kAddressHelp, kNameHelp}),
           {{"", 'l', false}, {"all", 'a', false}, kJson}, 1, 1},
          RunLs};
}

}  // namespace stowtool
