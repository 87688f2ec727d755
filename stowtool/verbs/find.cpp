// The find verb: the entries of one directory that match a wildcard
// pattern or bear an object ID, in directory order (not recursive).
//
// - Opens the storage read-only (flags 0) and changes no file.
#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunFind(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const bool byId = arguments.Has("id");
  if (arguments.operands.size() != (byId ? 1u : 2u))
    ThrowUsage(context.verb, byId ? "with --id N give only FILE[~DIR]" : "give FILE[~DIR] and PATTERN");
  const long id = byId ? ParseNumber(context.verb, "--id", arguments.Value("id"), 0, 65535) : 0;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  const std::string pattern = byId ? "" : arguments.operands[1];
  Target target;
  if (!OpenTarget(context, address, target)) return kExitFailure;
  if (!target.directory) {
    ReportError(context.verb, address.Display(), ENOTDIR);
    return kExitFailure;
  }
  std::vector<Entry> entries;
  int code = ReadDirectory(*target.handle, entries);
  int status = kExitOk;
  if (code != 0) {
    ReportError(context.verb, address.Display(), code);
    status = kExitFailure;
  }
  std::vector<const Entry*> matches;
  for (const Entry& entry : entries) {
    bool match = byId ? entry.raw.objectId == id : MatchWildcard(pattern.c_str(), entry.raw.name) != 0;
    if (match) matches.push_back(&entry);
  }

  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    if (byId)
      json.Key("id").Number(id);
    else
      json.Key("pattern").String(pattern);
    json.Key("matches").BeginArray();
    for (const Entry* entry : matches) {
      json.BeginObject().Key("name").String(entry->name).Key("objectId").Number(entry->raw.objectId);
      json.Key("inode").Number(entry->raw.inodeNumber).EndObject();
    }
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    for (const Entry* entry : matches) out += Printable(entry->name) + "\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return status;
}

Verb FindVerb() {
  return {{"find", "find [--json] FILE[~DIR] PATTERN | find [--json] --id N FILE[~DIR]",
           "Search a directory by wildcard pattern or by object ID.",
           Sections({"Lists, in directory order, the entries of DIR whose names match PATTERN ('*'\n"
                     "any run of bytes, '?' one byte; case matters) or whose object ID is N, as the\n"
                     "storage library's searches do (\".\" and \"..\" included). Not recursive.\n"
                     "  --id N   search by object ID (0 to 65535).\n"
                     "  --json   print one JSON document.\n",
                     kAddressHelp}),
           {{"id", 0, true}, kJson}, 1, 2},
          RunFind};
}

}  // namespace stowtool
