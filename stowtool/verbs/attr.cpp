// The attr verb: the object ID and the two extra words that an entry holds
// beside its name, shown, or set on entries that exist.
//
// - Without --id, --extra1 or --extra2 it reads: the storage is opened
//   read-only and one line (or JSON record) is printed per entry.
// - With them every operand is expanded and looked up first, then each
//   entry's words are rewritten in place (UI_STORAGE::SetEntryWords): the
//   object's bytes, inode and times and the directory's modified time stay
//   as they were. Saved once at the end, all or nothing (storage_change.hpp).
// - A directory's object ID is 0 in the format: a non-zero --id on one is
//   refused. "." and ".." (and the root, which has no entry) are refused.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// A word from an option: decimal, or hexadecimal after 0x. Throws UsageError.
uint16_t ParseWord(const std::string& verb, const std::string& option, const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  unsigned long value = 0;
  bool ok = !digits.empty() && digits.size() <= 8;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && digit < 0 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && digit < 0 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      ok = false;
      break;
    }
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
  }
  if (!ok || value > 65535)
    ThrowUsage(verb, "--" + option +
                         " must be a whole number from 0 to 65535 (or 0x0 to 0xFFFF), not '" +
                         Printable(text) + "'");
  return static_cast<uint16_t>(value);
}

// "id=7 extra1=0 extra2=0 FILE~PATH": the line shown for an entry, and by -v.
std::string Line(const Address& address, const DirectoryEntry& entry) {
  return "id=" + std::to_string(entry.objectId) + " extra1=" + std::to_string(entry.extraWord1) +
         " extra2=" + std::to_string(entry.extraWord2) + " " + address.Display();
}

// A name the library's paths cannot carry ('~', a NUL byte).
bool Unreachable(const std::string& leaf) {
  return leaf.find('~') != std::string::npos || leaf.find('\0') != std::string::npos;
}

struct Shown {
  Address address;
  Found found;
};

int ShowWords(VerbContext& context) {
  std::vector<Address> typed;
  for (const std::string& operand : context.arguments.operands)
    typed.push_back(ObjectAddress(context, operand));
  int status = kExitOk;
  std::vector<Shown> shown;
  for (const Address& operand : typed) {
    // Each operand in turn; one that fails is reported and the rest shown.
    std::vector<Address> matches;
    if (!OpenReporting(context, operand.hostFile, 0) ||
        !ExpandReporting(context, operand, matches)) {
      status = kExitFailure;
      continue;
    }
    for (const Address& address : matches) {
      std::string subject;
      int code = EnterParent(*context.storage, address, subject);
      Found found;
      if (code == 0) {
        subject = address.Display();
        found = Look(context, address.Leaf());
        code = !found.exists ? STORAGE_ERROR_NOT_FOUND : found.code;
      }
      if (code != 0) {
        Failed(context, subject, code);
        status = kExitFailure;
        continue;
      }
      shown.push_back({address, found});
    }
  }
  context.storage.reset();
  std::string out;
  if (context.arguments.Has("json")) {
    const bool several = typed.size() > 1 || shown.size() != 1;
    JsonWriter json;
    if (several) json.BeginArray();
    for (const Shown& one : shown) {
      const DirectoryEntry& entry = one.found.entry;
      json.BeginObject()
          .Key("file")
          .String(one.address.hostFile)
          .Key("path")
          .String(one.address.StoragePath());
      json.Key("name")
          .String(one.address.Leaf())
          .Key("type")
          .String(one.found.directory ? "directory" : "object");
      json.Key("objectId").Number(entry.objectId).Key("extraWord1").Number(entry.extraWord1);
      json.Key("extraWord2").Number(entry.extraWord2).EndObject();
    }
    if (several) json.EndArray();
    out = json.Text();
  } else {
    for (const Shown& one : shown) out += Line(one.address, one.found.entry) + "\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return status;
}

struct Change {
  Address address;
  DirectoryEntry entry;  // as it will be
};

int SetWords(VerbContext& context, uint16_t which, uint16_t id, uint16_t extra1, uint16_t extra2) {
  if (context.arguments.Has("json"))
    ThrowUsage(context.verb, "--json only shows; give it without --id, --extra1 and --extra2");
  const int backups = Backups(context);
  std::vector<Address> addresses;
  if (!OpenOperands(context, addresses)) return kExitFailure;
  // Every entry is looked up and checked before the first is changed.
  std::vector<Change> changes;
  std::set<std::string> seen;
  for (const Address& address : addresses) {
    if (IsDotName(address.Leaf())) {
      ReportCoded(context.verb, address.Display(),
                  "a directory's \".\" and \"..\" keep their words", EINVAL);
      return kExitFailure;
    }
    if (Unreachable(address.Leaf())) {
      ReportCoded(context.verb, address.Display(),
                  "this name cannot be changed through the storage library", EINVAL);
      return kExitFailure;
    }
    Found found;
    if (addresses.size() > 1) {
      // All or nothing: say that the other entries were kept.
      std::string subject;
      if (EnterParent(*context.storage, address, subject) == 0 &&
          !Look(context, address.Leaf()).exists) {
        ReportCoded(context.verb, address.Display(), "not found; nothing was changed",
                    STORAGE_ERROR_NOT_FOUND);
        return kExitFailure;
      }
    }
    if (!EnterAndLook(context, address, LeafMust::kExist, found)) return kExitFailure;
    if (found.directory && (which & ENTRY_OBJECT_ID) && id != 0) {
      ReportCoded(context.verb, address.Display(),
                  "is a directory; a directory's object ID stays 0", EISDIR);
      return kExitFailure;
    }
    if (!seen.insert(address.StoragePath()).second) continue;  // named twice: changed once
    Change change{address, found.entry};
    if (which & ENTRY_OBJECT_ID) change.entry.objectId = id;
    if (which & ENTRY_EXTRA_WORD1) change.entry.extraWord1 = extra1;
    if (which & ENTRY_EXTRA_WORD2) change.entry.extraWord2 = extra2;
    changes.push_back(change);
  }
  UI_STORAGE& storage = *context.storage;
  for (const Change& change : changes) {
    std::string subject;
    if (int code = EnterParent(storage, change.address, subject))
      return Failed(context, subject, code);
    if (storage.SetEntryWords(change.address.Leaf().c_str(), which, id, extra1, extra2) != 0)
      return Failed(context, change.address.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
    Tell(context, Line(change.address, change.entry));
  }
  LeaveFolder(context);
  return Save(context, addresses.front().hostFile, backups);
}

}  // namespace

int RunAttr(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  uint16_t which = 0;
  uint16_t words[3] = {0, 0, 0};
  const char* options[3] = {"id", "extra1", "extra2"};
  const uint16_t flags[3] = {ENTRY_OBJECT_ID, ENTRY_EXTRA_WORD1, ENTRY_EXTRA_WORD2};
  for (int k = 0; k < 3; ++k) {
    if (!arguments.Has(options[k])) continue;
    words[k] = ParseWord(context.verb, options[k], arguments.Value(options[k]));
    which |= flags[k];
  }
  if (which == 0) {
    if (arguments.Has("verbose") || arguments.Has("backups"))
      ThrowUsage(context.verb, "-v and --backups need --id, --extra1 or --extra2");
    return ShowWords(context);
  }
  return SetWords(context, which, words[0], words[1], words[2]);
}

Verb AttrVerb() {
  return {
      {"attr",
       "attr [--id N] [--extra1 N] [--extra2 N] [-v] [--backups N] [--json] FILE~PATH...",
       "Show or set entries' object IDs and extra words.",
       Sections({"Every entry holds, beside its name, an object ID and two extra words (16 bits\n"
                 "each). Without a setting option, one line per entry:\n"
                 "  id=7 extra1=0 extra2=0 FILE~PATH\n"
                 "  --json         print one JSON document (an array for several entries).\n"
                 "With one, those words of each named entry are rewritten in place; the\n"
                 "object's bytes, inode and times and the directory's modified time are kept.\n"
                 "  --id N         the object ID (a directory's stays 0).\n"
                 "  --extra1 N     the first extra word.\n"
                 "  --extra2 N     the second extra word.\n"
                 "  -v, --verbose  one line per entry changed, as shown above.\n"
                 "N is 0 to 65535, decimal or hexadecimal after 0x (0x1234). The root has no\n"
                 "entry, and \".\" and \"..\" keep their words. Every entry is looked up before\n"
                 "the first is changed.\n",
                 kChangeHelp, kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
       {{"id", 0, true},
        {"extra1", 0, true},
        {"extra2", 0, true},
        {"verbose", 'v', false},
        kBackups,
        kJson},
       1,
       SIZE_MAX},
      RunAttr};
}

}  // namespace stowtool
