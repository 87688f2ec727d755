// The diff verb: what differs between two trees, as diff and sqldiff tell it.
//
// - Opens both storages read-only, one after the other, and changes no
//   storage file. Either operand may be FILE~DIR; entries are matched by
//   their path below it.
// - Two trees are the same when they hold the same names with the same
//   types, object IDs and objects' bytes; with --times also the same created
//   and modified times. Links, inode numbers, sizes of directories and the
//   order of entries are not compared.
// - Status 0 the same, 1 different, 2 trouble (a storage or entry that
//   could not be read, a usage error).
// - One line per difference, in tree order of B then A: "+ PATH" only in
//   B, "- PATH" only in A, "M PATH (WHAT, ...)" in both but different, where
//   WHAT is "bytes", "object ID 3 -> 4", "extra words 0 0 -> 5 0",
//   "type object -> directory" or
//   "created|modified T -> T". PATH is "~" and the names below the operand.
// - --script prints a batch script that changes A into B (objects' bytes in
//   files written into --data DIR, see script_writing.hpp); --stat one line
//   of counts; --json one document.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/messages.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/script_writing.hpp"
#include "stowtool/tree_snapshot.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

using Path = std::vector<std::string>;

struct Change {
  char kind = 'M';  // '+', '-' or 'M'
  Path path;
  const SnapshotEntry* from = nullptr;  // in A ('-' and 'M')
  const SnapshotEntry* to = nullptr;    // in B ('+' and 'M')
  std::vector<std::string> what;        // for 'M'
};

const char* TypeName(const SnapshotEntry& entry) { return entry.directory ? "directory" : "object"; }

// What differs between two entries of one path; empty when nothing does.
std::vector<std::string> Differences(const SnapshotEntry& a, const SnapshotEntry& b, bool times) {
  std::vector<std::string> what;
  if (a.directory != b.directory) {
    what.push_back(std::string("type ") + TypeName(a) + " -> " + TypeName(b));
  } else if (!a.directory && a.bytes != b.bytes) {
    what.push_back("bytes");
  }
  if (a.objectId != b.objectId)
    what.push_back("object ID " + std::to_string(a.objectId) + " -> " + std::to_string(b.objectId));
  if (a.extraWord1 != b.extraWord1 || a.extraWord2 != b.extraWord2)
    what.push_back("extra words " + std::to_string(a.extraWord1) + " " + std::to_string(a.extraWord2) + " -> " +
                   std::to_string(b.extraWord1) + " " + std::to_string(b.extraWord2));
  if (times && a.created != b.created) what.push_back("created " + IsoTime(a.created) + " -> " + IsoTime(b.created));
  if (times && a.modified != b.modified)
    what.push_back("modified " + IsoTime(a.modified) + " -> " + IsoTime(b.modified));
  return what;
}

// Every difference: A's entries removed first (in A's tree order), then
// B's added and changed ones (in B's tree order).
std::vector<Change> Compare(const Snapshot& a, const Snapshot& b, bool times) {
  std::map<Path, const SnapshotEntry*> inA, inB;
  for (const SnapshotEntry& entry : a.entries) inA.emplace(entry.path, &entry);
  for (const SnapshotEntry& entry : b.entries) inB.emplace(entry.path, &entry);
  std::vector<Change> changes;
  for (const SnapshotEntry& entry : a.entries)
    if (inB.count(entry.path) == 0) changes.push_back({'-', entry.path, &entry, nullptr, {}});
  for (const SnapshotEntry& entry : b.entries) {
    auto found = inA.find(entry.path);
    if (found == inA.end()) {
      changes.push_back({'+', entry.path, nullptr, &entry, {}});
      continue;
    }
    std::vector<std::string> what = Differences(*found->second, entry, times);
    if (!what.empty()) changes.push_back({'M', entry.path, found->second, &entry, what});
  }
  return changes;
}

std::string Line(const Change& change) {
  std::string text = std::string(1, change.kind) + " " + SnapshotPath(change.path);
  if (change.kind == 'M') {
    text += " (";
    for (size_t i = 0; i < change.what.size(); ++i) text += (i > 0 ? ", " : "") + change.what[i];
    text += ")";
  }
  return text + "\n";
}

void DescribeJson(JsonWriter& json, const SnapshotEntry& entry) {
  json.BeginObject().Key("type").String(TypeName(entry)).Key("objectId").Number(entry.objectId);
  if (!entry.directory) json.Key("size").Number(entry.size).Key("sha256").String(entry.sha256);
  json.Key("created").String(IsoTime(entry.created)).Key("modified").String(IsoTime(entry.modified));
  json.Key("extraWord1").Number(entry.extraWord1).Key("extraWord2").Number(entry.extraWord2);
  json.EndObject();
}

// The batch script that changes A into B. False when a line could not be
// written (reported).
bool ChangeScript(const Snapshot& a, const Snapshot& b, const std::vector<Change>& changes, ScriptWriter& writer) {
  const Path& base = a.top.components;
  auto full = [&](const Path& path) {
    Path whole = base;
    whole.insert(whole.end(), path.begin(), path.end());
    return whole;
  };
  auto below = [](const Path& path, const std::vector<Path>& tops) {
    for (const Path& top : tops)
      if (path.size() > top.size() && std::equal(top.begin(), top.end(), path.begin())) return true;
    return false;
  };
  writer.Comment("changes " + Printable(a.top.Display()) + " into " + Printable(b.top.Display()) +
                 " (stowtool diff --script); run it with stowtool batch FILE SCRIPT");
  bool ok = true;
  std::vector<Path> removed;
  for (const Change& change : changes) {
    const bool retyped = change.kind == 'M' && change.from->directory != change.to->directory;
    if ((change.kind != '-' && !retyped) || below(change.path, removed)) continue;
    if (change.path.empty()) {
      ReportCoded(writer.Verb(), Printable(a.top.Display()), "the top itself changes type; a script cannot do that",
                  EINVAL);
      return false;
    }
    if (!writer.Remove(full(change.path), change.from->directory)) ok = false;
    removed.push_back(change.path);
  }
  std::vector<Path> leftOut;
  for (const Change& change : changes) {
    if (change.kind == '-' || below(change.path, leftOut)) continue;
    const SnapshotEntry& entry = *change.to;
    const bool create = change.kind == '+' || change.from->directory != entry.directory;
    bool done = true;
    // The words the entry has once the lines above have run: A's where it
    // is kept, else what the line that makes it gives.
    SnapshotEntry made = create ? SnapshotEntry{} : *change.from;
    if (entry.directory) {
      if (create) done = writer.MakeDirectory(full(change.path));
      // A directory's times and object ID cannot be set by a batch line.
    } else if (create || change.from->bytes != entry.bytes || change.from->objectId != entry.objectId ||
               change.from->modified != entry.modified) {
      const size_t index = static_cast<size_t>(&entry - b.entries.data());
      made = SnapshotEntry{};
      if (entry.firstName == index) {
        done = writer.Put(full(change.path), entry);
        made.objectId = entry.objectId;
      } else {
        // Another name of an object B holds: the name is made anew, a copy
        // of the first name's entry.
        if (!create) done = writer.Remove(full(change.path), false);
        done = done && writer.Link(full(b.entries[entry.firstName].path), full(change.path));
        made = b.entries[entry.firstName];
      }
    }
    if (done) writer.Words(full(change.path), entry, made);
    if (!done) {
      ok = false;
      leftOut.push_back(change.path);
      if (writer.OutputFailed()) return false;
    }
  }
  return ok;
}

}  // namespace

int RunDiff(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int modes = arguments.Has("stat") + arguments.Has("script") + arguments.Has("json");
  if (modes > 1) ThrowUsage(context.verb, "give one of --stat, --script and --json");
  if (arguments.Has("data") && !arguments.Has("script")) ThrowUsage(context.verb, "--data goes with --script");
  const Address addressA = ParseAddress(context.verb, arguments.operands[0]);
  const Address addressB = ParseAddress(context.verb, arguments.operands[1]);
  Snapshot a, b;
  if (!TakeSnapshot(context, addressA, a) || !TakeSnapshot(context, addressB, b)) return kExitUsage;
  if (!a.complete || !b.complete) return kExitUsage;
  const bool times = arguments.Has("times");
  const std::vector<Change> changes = Compare(a, b, times);
  const int status = changes.empty() ? kExitOk : kExitFailure;

  std::string text;
  if (arguments.Has("script")) {
    const std::string data =
        arguments.Has("data") ? arguments.Value("data") : DefaultDataFolder(addressB.hostFile);
    ScriptWriter writer(context.verb, data);
    const bool ok = ChangeScript(a, b, changes, writer);
    if (writer.OutputFailed()) return kExitOutput;
    if (!ok) return kExitUsage;
    text = writer.Text();
  } else if (arguments.Has("stat")) {
    size_t added = 0, removedCount = 0, modified = 0;
    for (const Change& change : changes)
      (change.kind == '+' ? added : change.kind == '-' ? removedCount : modified) += 1;
    text = std::to_string(added) + " added, " + std::to_string(removedCount) + " removed, " +
           std::to_string(modified) + " modified\n";
  } else if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("a").String(addressA.Display()).Key("b").String(addressB.Display());
    json.Key("equal").Bool(changes.empty()).Key("changes").BeginArray();
    for (const Change& change : changes) {
      json.BeginObject().Key("change").String(std::string(1, change.kind));
      json.Key("path").String(SnapshotPath(change.path));
      if (change.kind == 'M') {
        json.Key("what").BeginArray();
        for (const std::string& what : change.what) json.String(what);
        json.EndArray();
      }
      if (change.from != nullptr) DescribeJson(json.Key("from"), *change.from);
      if (change.to != nullptr) DescribeJson(json.Key("to"), *change.to);
      json.EndObject();
    }
    json.EndArray().EndObject();
    text = json.Text();
  } else {
    for (const Change& change : changes) text += Line(change);
  }
  if (!context.Print(text)) return OutputFailed(context.verb);
  return status;
}

Verb DiffVerb() {
  return {{"diff", "diff [--times] [--stat|--script [--data DIR]|--json] A B",
           "Tell what differs between two storages (or directories in them).",
           Sections({"A and B are storage files or directories inside them (FILE~DIR); entries are\n"
                     "matched by their path below each. They are the same when they hold the same\n"
                     "names with the same types, object IDs, extra words and objects' bytes. One\n"
                     "line per "
                     "difference: '+ PATH' only in B, '- PATH' only in A, 'M PATH (bytes)',\n"
                     "'M PATH (object ID 3 -> 4)', 'M PATH (type object -> directory)'.\n"
                     "  --times        compare created and modified times too.\n"
                     "  --stat         print one line of counts instead.\n"
                     "  --script       print a batch script that changes A into B (stowtool batch\n"
                     "                 A SCRIPT); objects' bytes are written into files in DIR.\n"
                     "  --data DIR     that folder (default NAME.objects in the current folder,\n"
                     "                 NAME being B's file name).\n"
                     "  --json         print one JSON document: {\"a\", \"b\", \"equal\", \"changes\":\n"
                     "                 [{\"change\", \"path\", \"what\"?, \"from\"?, \"to\"?}...]}.\n"
                     "Exit status: 0 the same, 1 different, 2 trouble.\n",
                     kAddressHelp, kNameHelp}),
           {{"times", 0, false}, {"stat", 0, false}, {"script", 0, false}, {"data", 0, true}, kJson}, 2, 2},
          RunDiff};
}

}  // namespace stowtool
