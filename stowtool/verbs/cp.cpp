// The cp verb: objects copied inside their storage or into another, each as
// a new object with the same bytes and object ID.
//
// - The sources are read first (their storages opened read-only, in turn);
//   then the target's storage is opened for change and saved once at the
//   end, all or nothing (storage_change.hpp).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/move_target.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

namespace {

// An object read out of its storage, to be stored under `name`.
struct Copied {
  std::string name;
  std::string display;
  std::vector<uint8_t> data;
  uint16_t objectId = 0;
};

// Reads every object the sources name (patterns expanded), each storage
// opened read-only in turn. False after a report.
bool ReadSources(VerbContext& context, const std::vector<Address>& sources, std::vector<Copied>& out) {
  for (const Address& typed : sources) {
    std::vector<Address> matches;
    if (!OpenReporting(context, typed.hostFile, 0) || !ExpandReporting(context, typed, matches)) return false;
    for (const Address& source : matches) {
      if (IsDotName(source.Leaf())) {
        ReportCoded(context.verb, source.Display(), "a directory's \".\" and \"..\" cannot be copied", EINVAL);
        return false;
      }
      Target from;
      std::string subject;
      int code = Resolve(*context.storage, source, 0, from, subject);
      if (code == 0 && from.directory) {
        ReportCoded(context.verb, source.Display(), "is a directory; only objects can be copied", EISDIR);
        return false;
      }
      Copied copied{source.Leaf(), source.Display(), {}, 0};
      if (code == 0) {
        copied.objectId = from.handle->objectId;
        code = ReadObject(*from.handle, [&copied](const uint8_t* bytes, size_t count) {
          copied.data.insert(copied.data.end(), bytes, bytes + count);
          return true;
        });
      }
      if (code != 0) return Failed(context, subject, code) == kExitOk;
      out.push_back(std::move(copied));
    }
  }
  context.storage.reset();
  return true;
}

}  // namespace

int RunCp(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  std::vector<Address> sources;
  for (size_t i = 0; i + 1 < arguments.operands.size(); ++i)
    sources.push_back(ObjectAddress(context, arguments.operands[i]));
  const std::string& last = arguments.operands.back();
  // A bare FILE is that storage's root when the file exists; a plain name is
  // no target (cp does not rename: write FILE~DIR~NEW).
  struct stat info;
  if (!HoldsSeparator(last) && (::stat(UnescapeName(last).c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
    ThrowUsage(context.verb, "the target must be an address FILE~PATH (or an existing storage FILE)");
  const Address target = ParseAddress(context.verb, last);
  const int backups = Backups(context);
  const Clobber clobber = ClobberRule(context.verb, arguments);

  // The objects are read first, then the target's storage (the same file
  // or another) is opened for change and saved once.
  std::vector<Copied> copies;
  if (!ReadSources(context, sources, copies)) return kExitFailure;
  if (!OpenForChange(context, target.hostFile)) return kExitFailure;
  bool intoDirectory = false;
  if (!LookUpTarget(context, target, copies.size(), intoDirectory)) return kExitFailure;
  size_t stored = 0;
  for (const Copied& copied : copies) {
    Address to = target;
    if (intoDirectory) to.components.push_back(copied.name);
    if (!UsableNewName(context, to)) return kExitFailure;
    Found found;
    if (!EnterAndLook(context, to, LeafMust::kAnything, found)) return kExitFailure;
    if (found.exists && !found.directory && clobber == Clobber::kSkip) continue;  // -n: kept quietly
    if (!StoreObject(context, to, found, copied.data, true, copied.objectId, clobber == Clobber::kReplace))
      return kExitFailure;
    Tell(context, copied.display + " -> " + to.Display());
    ++stored;
  }
  if (stored == 0) return kExitOk;  // everything kept (-n): the file is left alone
  return Save(context, target.hostFile, backups);
}

Verb CpVerb() {
  return {{"cp", "cp [-fnv] [--backups N] FILE~PATH... FILE~DIR[~NEW]", "Copy objects, inside a storage or between two.",
           Sections({"Each copy is a new object with the same bytes and object ID; an existing\n"
                     "directory as the target (or a storage's root, FILE) takes each copy under the\n"
                     "object's own name, and several objects need one. The target may lie in\n"
                     "another storage file.\n"
                     "  -v, --verbose   one line \"SOURCE -> TARGET\" per object copied.\n",
                     kReplaceInsideHelp, kChangeHelp, kAllOrNothingHelp, kAddressHelp, kPatternHelp}),
           {kForce, kNoClobber, {"verbose", 'v', false}, kBackups}, 2, SIZE_MAX},
          RunCp};
}

}  // namespace stowtool
