// The target of mv and cp: see move_target.hpp.
#include <cerrno>

#include "stowtool/move_target.hpp"

#include <sys/stat.h>

#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {

namespace {

bool LooksLikeHostPath(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return false;
  // Only text holding a '/' can qualify, so text is never empty and text[0] exists. An absolute
  // path, a trailing '/', or a leading ./ or ../ counts at once.
  if (text[0] == '/' || text.back() == '/' || text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0) return true;
  struct stat info;
  // Otherwise the part before the last '/' is looked up on the host: "out/x" counts when a host
  // folder named out exists.
  return ::stat(text.substr(0, slash).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void TargetOf(const VerbContext& context, const Address& source, const std::string& text, bool plainAllowed,
              Address& target, bool& plain) {
  plain = !HoldsSeparator(text);
  if (plain) {
    if (!plainAllowed) ThrowUsage(context.verb, "the target must be an address FILE~PATH");
    if (text.empty()) ThrowUsage(context.verb, "NEW is empty");
    // A name that reads as a host path ("./local", "/tmp/x", "out/", or one
    // whose folder exists on the host) is what a user means by it: stowtool
    // moves only inside a storage, and the name would be stored holding the
    // '/'. Such a name can still be given as an address (FILE~DIR~A/B).
    if (LooksLikeHostPath(text))
      ThrowUsage(context.verb, "'" + Printable(text) + "' is a host path; " + context.verb +
                                   " works inside a storage (get copies an entry to the host; write FILE~DIR~" +
                                   "NAME for a name holding '/')");
    // A plain name renames in place: the target is the source's address with only its last
    // component replaced by the unescaped name.
    target = source;
    target.components.back() = UnescapeName(text);
  } else {
    Address typed = ParseAddress(context.verb, text);
    if (!SameHostFile(source.hostFile, typed.hostFile))
      ThrowUsage(context.verb, "both paths must lie in the same storage file");
    target = typed;
    // The typed path is kept, but the host file takes the source's spelling once SameHostFile has
    // accepted both as one file.
    target.hostFile = source.hostFile;
  }
}

bool LookUpTarget(VerbContext& context, const Address& target, size_t count, bool& intoDirectory) {
  Found found;
  // The root needs no lookup; a failed lookup is passed on as false.
  if (!target.IsRoot() && !EnterAndLook(context, target, LeafMust::kAnything, found)) return false;
  intoDirectory = target.IsRoot() || (found.exists && found.directory);
  // With one object, a missing or non-directory target is taken as a new name. With several, the
  // report is ENOTDIR when the target exists and ENOENT when it does not.
  if (!intoDirectory && count > 1) {
    ReportCoded(context.verb, target.Display(),
                found.exists ? "not a directory (several objects go into a directory)" : "no such directory",
                found.exists ? ENOTDIR : ENOENT);
    return false;
  }
  return true;
}

bool UsableNewName(const VerbContext& context, const Address& target) {
  const std::string name = target.Leaf();
  // The checks run in order: empty, '~', a dot name, then a length above kMaxEntryName, each with
  // its own report.
  if (target.IsRoot() || name.empty()) {
    ReportCoded(context.verb, target.Display(), "the new name is empty", EINVAL);
    return false;
  }
  if (name.find('~') != std::string::npos) {
    ReportCoded(context.verb, target.Display(), "a name inside a storage cannot hold '~'", EINVAL);
    return false;
  }
  if (IsDotName(name)) {
    ReportCoded(context.verb, target.Display(), "\".\" and \"..\" are a directory's own entries", EINVAL);
    return false;
  }
  if (name.size() > storage::kMaxEntryName) {
    Failed(context, target.Display(), STORAGE_ERROR_NAME_TOO_LONG);
    return false;
  }
  return true;
}

bool OpenSourceAndTarget(VerbContext& context, const Address& source, Address& target, bool intoDirectory,
                         Found& sourceFound, bool targetMayExist) {
  if (!OpenAtLeaf(context, source, LeafMust::kExist, sourceFound)) return false;
  Found found;
  if (!target.IsRoot()) {
    std::string subject;
    if (EnterParent(*context.storage, target, subject) != 0) {
      Found unused;
      // EnterParent's code is not reported itself; EnterAndLook is run again only so that its
      // report names the parent.
      EnterAndLook(context, target, LeafMust::kAnything, unused);  // reports the parent
      return false;
    }
    found = Look(context, target.Leaf());
  }
  // The directory test is repeated in the storage now open for change. Moving a~x to a~d, where d
  // is a directory, makes the target a~d~x.
  if (intoDirectory && (target.IsRoot() || (found.exists && found.directory)))
    target.components.push_back(source.Leaf());
  // The name checks and the free-target lookup apply to the final target, which the caller gets
  // back through `target`.
  if (!UsableNewName(context, target)) return false;
  return EnterAndLook(context, target, targetMayExist ? LeafMust::kAnything : LeafMust::kNotExist, found);
}

}  // namespace stowtool
