// The ls verb: a directory's entries in directory order (or one object).
//
// - Opens each operand's storage read-only (flags 0) and changes no file.
// - Several operands, or -R, list each directory under its address and a
//   blank line between, as ls does; -R guards against loops and depth.
// - Entries are read through the directory's handle, each inode by number:
//   an inode that cannot be read (with -l or --json) is reported, makes the
//   status 1, and the rest is still shown.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"
#include "stowtool/walk_depth.hpp"

namespace stowtool {
namespace {

// Writes one entry as a JSON object. An entry whose inode could not be read gets type "unknown"
// and its error text and code in place of size, links and times; objectId and inode are written
// either way.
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

// Builds one -l row: the type letter, the size right-aligned in 10 columns (HumanSize with -h),
// the object ID, inode, link count and modified time, then the printable name. An unreadable entry
// shows "?" in the type, size, links and time columns, with the time padded to 20 columns.
std::string LongLine(const EntryInfo& info, bool human) {
  char line[160];
  if (info.readable) {
    const std::string size = human ? HumanSize(info.size) : std::to_string(info.size);
    std::snprintf(line, sizeof line, "%c %10s %5u %6u %5u  %s  ", info.directory ? 'd' : '-', size.c_str(),
                  info.objectId, info.inode, info.links, IsoTime(info.modified).c_str());
  } else {
    std::snprintf(line, sizeof line, "? %10s %5u %6u %5s  %-20s  ", "?", info.objectId, info.inode,
                  "?", "?");
  }
  return line + Printable(info.name) + "\n";
}

// Printed once above the rows of each -l listing that has entries.
const char kLongHeader[] = "T       SIZE    ID  INODE LINKS  MODIFIED              NAME\n";

// Holds the options and the output for every operand of one run. List recurses for -R. Once status
// is set to kExitFailure it stays there, and later operands are still listed.
struct Lister {
  explicit Lister(VerbContext& verbContext) : context(verbContext) {}

  VerbContext& context;
  bool longForm = false;
  bool all = false;
  bool human = false;
  bool recursive = false;
  bool headers = false;  // several listings: each under "ADDRESS:"
  bool asJson = false;
  int status = kExitOk;
  // The current -R nesting level, which DepthGuard checks against kMaxDepth.
  int depth = 0;
  // RunLs clears this for each address, so loops are found only within one operand's walk.
  std::set<InodeNumber> visited;  // directories listed (-R), against loops
  std::string out;
  std::string json;  // --json: the one listing

  // Reports the error and fails the run without stopping the listing.
  void Fail(const std::string& subject, int code) {
    ReportError(context.verb, subject, code);
    status = kExitFailure;
  }

  // Lists what `address` names; with -R then each directory below it.
  void List(const Address& address) {
    Target target;
    std::string subject;
    // On failure, subject names the part of the address that could not be resolved.
    int code = Resolve(*context.storage, address, 0, target, subject);
    if (code != 0) {
      Fail(subject, code);
      return;
    }
    std::vector<EntryInfo> shown;
    std::vector<Address> below;
    if (target.directory) {
      // The directory's own inode is recorded before its entries, so an entry leading back to it
      // (other than "." and "..") is caught as a loop.
      visited.insert(target.handle->Statistics()->inodeNumber);
      std::vector<Entry> entries;
      code = ReadDirectory(*target.handle, entries);
      // -R needs each entry's inode to tell directories apart and to detect loops, so entries are
      // described even without -l or --json. A plain listing uses the name alone.
      const bool describe = longForm || asJson || recursive;
      for (const Entry& entry : entries) {
        if (!all && IsDotName(entry.name)) continue;
        shown.push_back(describe ? Describe(context, entry) : EntryInfo{entry.name});
        const EntryInfo& info = shown.back();
        // The unreadable entry stays in shown, so it is still printed with "?" columns or type
        // "unknown".
        if (describe && !info.readable) Fail(address.Display() + "~" + DisplayName(entry.name), info.code);
        // "." and ".." are never descended into, even when -a lists them.
        if (recursive && info.readable && info.directory && !IsDotName(entry.name)) {
          Address child = address;
          child.components.push_back(entry.name);
          if (child.HasTildeName()) continue;
          // insert returns false for an inode already listed. For example, a directory reached by
          // two entries is listed once; the second entry is reported with ELOOP.
          if (!visited.insert(info.inode).second) {
            ReportCoded(context.verb, child.Display(), "directory reached twice (run stowtool check); listed once",
                        ELOOP);
            status = kExitFailure;
            continue;
          }
          below.push_back(child);
        }
      }
      // A read error is reported after the entries that were read have been kept.
      if (code != 0) Fail(address.Display(), code);
    } else {
      // Given an object, the listing is that one entry, built from its handle's statistics.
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
    const bool isDirectory = target.directory;
    // isDirectory is copied first because resetting target clears it. The reset also drops the
    // handle before the children below are listed.
    target = Target{};

    // The JSON listing returns before any children, since RunLs refuses --json with -R.
    if (asJson) {
      JsonWriter writer;
      writer.BeginObject().Key("file").String(address.hostFile);
      writer.Key("path").String(address.StoragePath());
      writer.Key("type").String(isDirectory ? "directory" : "object");
      writer.Key("entries").BeginArray();
      for (const EntryInfo& info : shown) JsonEntry(writer, info);
      writer.EndArray().EndObject();
      json = writer.Text();
      return;
    }
    // A blank line goes before every heading but the first. For example, listing f~a and then f~b
    // gives "f~a:\n…\n\nf~b:\n…".
    if (headers) out += (out.empty() ? "" : "\n") + address.Display() + ":\n";
    if (longForm && !shown.empty()) out += kLongHeader;
    for (const EntryInfo& info : shown) out += longForm ? LongLine(info, human) : Printable(info.name) + "\n";
    // Children are listed after the parent's whole listing, depth-first, in directory order.
    for (const Address& child : below) {
      DepthGuard guard(depth);
      // Past kMaxDepth, the remaining children of this directory are skipped and the status
      // becomes 1.
      if (guard.TooDeep()) {
        ReportCoded(context.verb, child.Display(), "more than " + std::to_string(kMaxDepth) +
                                                       " directories deep; not listed", ELOOP);
        status = kExitFailure;
        break;
      }
      List(child);
    }
  }
};

}  // namespace

// All output is collected and printed once at the end, so a failing operand only adds an error
// report. The return value is the collected status.
int RunLs(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Lister lister{context};
  lister.longForm = arguments.Has("l");
  lister.all = arguments.Has("all");
  lister.human = arguments.Has("human-readable");
  lister.recursive = arguments.Has("recursive");
  lister.asJson = arguments.Has("json");
  const std::vector<std::string>& operands = arguments.operands;
  if (lister.asJson && (operands.size() > 1 || lister.recursive))
    ThrowUsage(context.verb, "--json lists one operand, without -R");
  std::vector<Address> typed;
  for (const std::string& operand : operands) typed.push_back(ParseAddress(context.verb, operand));
  // An operand that cannot be opened or matches nothing is reported and the
  // others are still listed.
  std::vector<Address> addresses;
  if (!ExpandEachReading(context, typed, addresses)) lister.status = kExitFailure;
  if (lister.asJson && addresses.size() > 1) ThrowUsage(context.verb, "--json lists one entry; the pattern matched several");
  // Headings appear for several operands, several matches, or -R. A single `ls f~d` gets none,
  // while `ls -R f~d` puts one even above f~d.
  lister.headers = operands.size() > 1 || addresses.size() > 1 || lister.recursive;
  for (const Address& address : addresses) {
    if (!OpenReporting(context, address.hostFile, 0)) {
      lister.status = kExitFailure;
      continue;
    }
    // Cleared for each address, so every operand gets its own loop check.
    lister.visited.clear();
    lister.List(address);
  }
  // The last storage opened is released before the output is written.
  context.storage.reset();
  if (!context.Print(lister.asJson ? lister.json : lister.out)) return OutputFailed(context.verb);
  return lister.status;
}

// -l has only a short name, while -a, -R and -h also answer to --all, --recursive and
// --human-readable, the long names RunLs looks up with Has.
Verb LsVerb() {
  return {{"ls", "ls [-laRh] [--json] FILE[~DIR]...", "List a directory's entries in directory order.",
           Sections({"  -l       add type (d directory, - object), size, object ID, inode, link\n"
                     "           count and modified time.\n"
                     "  -a       also list the entries \".\" and \"..\".\n"
                     "  -R, --recursive  list every directory below too, each under its address.\n"
                     "  -h, --human-readable  sizes with -l as 1.5K, 12M (powers of 1024).\n"
                     "  --json   print one JSON document with every field (one operand).\n"
                     "Given an object, ls lists that object alone. Several operands are listed\n"
                     "in turn, each under its address.\n",
                     kAddressHelp, kPatternHelp, kNameHelp}),
           {{"", 'l', false}, {"all", 'a', false}, {"recursive", 'R', false}, {"human-readable", 'h', false}, kJson},
           1, SIZE_MAX},
          RunLs};
}

}  // namespace stowtool
