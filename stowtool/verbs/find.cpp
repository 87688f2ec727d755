// The find verb: the entries of one directory (with -r, of the tree below
// it) that match a wildcard pattern or bear an object ID, in directory
// order.
//
// - Opens the storage read-only (flags 0) and changes no file.
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"
#include "stowtool/walk_depth.hpp"

namespace stowtool {
namespace {

struct Match {
  Entry entry;
  std::string path;   // -r: the storage path below DIR ("A~B"), for JSON
  std::string shown;  // -r: that path as an address would spell it
};

// The entries that match in one directory and, with -r, every directory
// below it (depth-first, in directory order; "." and ".." are not searched
// there, and a directory reached twice is reported once).
struct FindWalk {
  VerbContext& context;
  bool byId;
  uint16_t id;
  std::string pattern;
  bool recursive;
  int status = kExitOk;
  int depth = 0;
  std::set<InodeNumber> visited;
  std::vector<Match> matches;

  // `path` and `shown`: the directory below DIR ("" for DIR itself) as a
  // storage path and as an address spells it; `display` its whole address.
  void Directory(UI_STORAGE_ITEM& directory, const std::string& path, const std::string& shown,
                 const std::string& display) {
    DepthGuard guard(depth);
    if (guard.TooDeep()) {
      ReportCoded(context.verb, display, "more than " + std::to_string(kMaxDepth) + " directories deep; not searched",
                  ELOOP);
      status = kExitFailure;
      return;
    }
    std::vector<Entry> entries;
    int code = ReadDirectory(directory, entries);
    if (code != 0) {
      ReportError(context.verb, display, code);
      status = kExitFailure;
    }
    for (const Entry& entry : entries) {
      if (recursive && IsDotName(entry.name)) continue;
      const bool match = byId ? entry.raw.objectId == id : MatchWildcard(pattern.c_str(), entry.raw.name) != 0;
      const std::string childPath = path.empty() ? entry.name : path + "~" + entry.name;
      const std::string childShown = shown.empty() ? DisplayName(entry.name) : shown + "~" + DisplayName(entry.name);
      if (match) matches.push_back({entry, childPath, childShown});
      if (!recursive) continue;
      Inode inode;
      std::unique_ptr<UI_STORAGE_ITEM> item;
      const std::string childDisplay = display + "~" + DisplayName(entry.name);
      if ((code = ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode)) != 0) {
        ReportError(context.verb, childDisplay, code);
        status = kExitFailure;
        continue;
      }
      if (!inode.IsDirectory()) continue;
      if (!visited.insert(entry.raw.inodeNumber).second) {
        ReportCoded(context.verb, childDisplay, "directory reached twice (run stowtool check); searched once", ELOOP);
        status = kExitFailure;
        continue;
      }
      if ((code = AttachEntry(*context.storage, entry.raw, item)) != 0) {
        ReportError(context.verb, childDisplay, code);
        status = kExitFailure;
        continue;
      }
      Directory(*item, childPath, childShown, childDisplay);
    }
  }
};

}  // namespace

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
  FindWalk walk{context, byId, static_cast<uint16_t>(id), pattern, arguments.Has("recursive"), kExitOk, 0, {}, {}};
  walk.visited.insert(target.handle->Statistics()->inodeNumber);
  walk.Directory(*target.handle, "", "", address.Display());
  const int status = walk.status;
  const std::vector<Match>& matches = walk.matches;
  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    if (byId)
      json.Key("id").Number(id);
    else
      json.Key("pattern").String(pattern);
    json.Key("matches").BeginArray();
    for (const Match& match : matches) {
      json.BeginObject().Key("name").String(match.entry.name);
      if (walk.recursive) json.Key("path").String(match.path);
      json.Key("objectId").Number(match.entry.raw.objectId);
      json.Key("inode").Number(match.entry.raw.inodeNumber).EndObject();
    }
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    // Each match as its address, so that it can be pasted into another verb.
    for (const Match& match : matches)
      out += address.Display() + "~" + (walk.recursive ? match.shown : DisplayName(match.entry.name)) + "\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return status;
}

Verb FindVerb() {
  return {{"find", "find [-r] [--json] FILE[~DIR] PATTERN | find [-r] [--json] --id N FILE[~DIR]",
           "Search a directory (or, with -r, a tree) by wildcard pattern or by object ID.",
           Sections({"Lists, in directory order, the entries of DIR whose names match PATTERN ('*'\n"
                     "any run of bytes, '?' one byte; case matters) or whose object ID is N, as the\n"
                     "storage library's searches do (\".\" and \"..\" included), each as its\n"
                     "address (FILE~DIR~NAME), ready to be given to another verb.\n"
                     "  -r, --recursive   search every directory below DIR too, depth first\n"
                     "                    (FILE~DIR~A~B~NAME); \".\" and \"..\" are not searched.\n"
                     "  --id N            search by object ID (0 to 65535).\n"
                     "  --json            print one JSON document (paths below DIR).\n",
                     kAddressHelp}),
           {{"recursive", 'r', false}, {"id", 0, true}, kJson}, 1, 2},
          RunFind};
}

}  // namespace stowtool
