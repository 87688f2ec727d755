// The tree verb: the whole hierarchy below a directory.
//
// - Opens the storage read-only (flags 0) and changes no file.
// - An entry or inode that cannot be read is reported and makes the status
//   1; a directory reached twice (only in a damaged file) is shown once.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"
#include "stowtool/walk_depth.hpp"

namespace stowtool {
namespace {

// State shared across the recursive walk: text or json grows in visiting order, visited stops a
// directory being entered twice, status becomes failure on any reported problem and depth is the
// nesting level checked by DepthGuard.
struct TreeWalk {
  VerbContext& context;
  bool asJson;
  std::string text;
  JsonWriter json;
  std::set<InodeNumber> visited;  // directories shown
  int status = kExitOk;
  int depth = 0;

  // Lists the directory `handle` (display name `where`), its subdirectories
  // below each entry.
  void Directory(UI_STORAGE_ITEM& handle, const std::string& where, const std::string& indent) {
    // A directory nested beyond kMaxDepth is reported and not listed, instead of being recursed
    // into.
    DepthGuard guard(depth);
    if (guard.TooDeep()) {
      ReportCoded(context.verb, where, "more than " + std::to_string(kMaxDepth) + " directories deep; not shown", ELOOP);
      status = kExitFailure;
      return;
    }
    std::vector<Entry> entries;
    int code = ReadDirectory(handle, entries);
    // A read error is reported, yet whatever entries were read are still listed.
    if (code != 0) {
      ReportError(context.verb, where, code);
      status = kExitFailure;
    }
    std::vector<const Entry*> children;
    // "." and ".." are dropped before counting, so last marks the final real child and gets the
    // closing connector.
    for (const Entry& entry : entries)
      if (!IsDotName(entry.name)) children.push_back(&entry);
    for (size_t i = 0; i < children.size(); ++i) {
      const Entry& entry = *children[i];
      const bool last = i + 1 == children.size();
      const std::string path = where + "~" + Printable(entry.name);
      EntryInfo info = Describe(context, entry);
      // An unreadable entry is still shown: as type "unknown" in JSON, with a " (?)" suffix in
      // text.
      if (!info.readable) {
        ReportError(context.verb, path, info.code);
        status = kExitFailure;
      }
      // A directory whose inode is already in visited is listed but never descended into.
      bool again = info.directory && visited.count(info.inode) != 0;
      if (again) {
        ReportCoded(context.verb, path,
                      "directory inode " + std::to_string(info.inode) +
                          " is reached twice; shown once (run stowtool check)", ELOOP);
        status = kExitFailure;
      }
      std::unique_ptr<UI_STORAGE_ITEM> child;
      if (info.directory && !again) {
        // The inode is marked before descending, so a later entry leading back to it is caught at
        // the check above.
        visited.insert(info.inode);
        // If attaching fails the entry is still listed; it is descended into only when child was
        // set.
        code = AttachEntry(*context.storage, entry.raw, child);
        if (code != 0) {
          ReportError(context.verb, path, code);
          status = kExitFailure;
        }
      }
      if (asJson) {
        json.BeginObject().Key("name").String(entry.name);
        json.Key("type").String(!info.readable ? "unknown" : info.directory ? "directory" : "object");
        json.Key("inode").Number(info.inode).Key("objectId").Number(info.objectId);
        // Size appears only for readable objects, not for directories or unknown entries.
        if (info.readable && !info.directory) json.Key("size").Number(info.size);
        if (child) {
          json.Key("entries").BeginArray();
          Directory(*child, path, "");
          json.EndArray();
        }
        json.EndObject();
      } else {
        text += indent + (last ? "`-- " : "|-- ") + Printable(entry.name) +
                (info.directory ? "/" : info.readable ? "" : " (?)") + "\n";
        // The child prefix grows by four characters: "    " below a last entry, "|   " otherwise;
        // a grandchild under a non-last entry is printed as "|   `-- name".
        if (child) Directory(*child, path, indent + (last ? "    " : "|   "));
      }
    }
  }
};

}  // namespace

int RunTree(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  Target target;
  if (!OpenTarget(context, address, target)) return kExitFailure;
  UI_STORAGE_ITEM& top = *target.handle;
  // Aggregate fields are set in declaration order: context, asJson, text, json, visited, status,
  // depth.
  TreeWalk walk{context, arguments.Has("json"), "", JsonWriter(), {}, kExitOk, 0};
  const ObjectStatistics statistics = *top.Statistics();
  if (walk.asJson) {
    walk.json.BeginObject().Key("file").String(address.hostFile);
    walk.json.Key("path").String(address.StoragePath());
    // The target itself becomes the "tree" object inside the outer one; both are closed by the two
    // EndObject calls below.
    walk.json.Key("tree").BeginObject().Key("name").String(TargetName(address));
    walk.json.Key("type").String(target.directory ? "directory" : "object");
    walk.json.Key("inode").Number(statistics.inodeNumber).Key("objectId").Number(top.objectId);
  } else {
    // Only a directory other than the root gets the trailing '/'.
    walk.text = address.Display() + (target.directory && !address.IsRoot() ? "/" : "") + "\n";
  }
  if (target.directory) {
    // The top directory's inode is marked first, so an entry leading back to it is reported
    // instead of being walked again.
    walk.visited.insert(statistics.inodeNumber);
    if (walk.asJson) walk.json.Key("entries").BeginArray();
    walk.Directory(top, address.Display(), "");
    if (walk.asJson) walk.json.EndArray();
  } else if (walk.asJson) {
    walk.json.Key("size").Number(statistics.size);
  }
  if (walk.asJson) walk.json.EndObject().EndObject();
  if (!context.Print(walk.asJson ? walk.json.Text() : walk.text)) return OutputFailed(context.verb);
  // Any report made during the walk has already turned this into the failure status.
  return walk.status;
}

Verb TreeVerb() {
  // Exactly one operand: the trailing 1, 1 are the minimum and maximum.
  return {{"tree", "tree [--json] FILE[~DIR]", "Show the whole hierarchy below a directory.",
           Sections({"Directories are shown with a trailing '/'. A directory reached twice (only in\n"
                     "a damaged file) is shown once and reported; the status is then 1.\n"
                     "  --json   print one JSON document (nested \"entries\").\n",
                     kAddressHelp, kNameHelp}),
           {kJson}, 1, 1},
          RunTree};
}

}  // namespace stowtool
