// Opening, looking up and saving for the changing verbs: see storage_change.hpp.
#include "stowtool/storage_change.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "stowtool/cli.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {

// Without --backups the count is 0; a given value outside 0 to 9 is refused by ParseNumber as a
// usage error.
int Backups(const VerbContext& context) {
  if (!context.arguments.Has("backups")) return 0;
  return static_cast<int>(ParseNumber(context.verb, "--backups", context.arguments.Value("backups"), 0, 9));
}

Address ObjectAddress(const VerbContext& context, const std::string& text) {
  Address address = ParseAddress(context.verb, text);
  // An address with no path inside the storage is refused here, before any file is opened.
  if (address.IsRoot())
    ThrowUsage(context.verb, "'" + Printable(text) + "' is a storage's root; give FILE~PATH");
  return address;
}

bool OpenForChange(VerbContext& context, const std::string& hostFile) {
  // A missing file or a folder is named as such before the library is asked.
  struct stat info;
  // This check runs only outside a batch: inside one, OpenReporting lends the batch's open storage
  // and refuses any other file, so no stat is needed.
  if (context.batch == nullptr && ::stat(hostFile.c_str(), &info) != 0) {
    // Only new (and import, as pixstow does) make a storage: say how.
    if (errno == ENOENT)
      ReportCoded(context.verb, Printable(hostFile),
                  "no such storage file (make one with: stowtool new " + Printable(hostFile) + ")", ENOENT);
    else
      ReportError(context.verb, Printable(hostFile), errno);
    return false;
  }
  return OpenReporting(context, hostFile, STORAGE_WRITE) != nullptr;
}

int Save(VerbContext& context, const std::string& hostFile, int backups) {
  if (context.batch != nullptr) {
    context.batch->changed = true;  // the batch saves after its last line
    return kExitOk;
  }
  if (context.storage->SaveStorage(backups) == 0) return kExitOk;
  ReportError(context.verb, Printable(hostFile), FailureCode(*context.storage));
  return kExitFailure;
}

void LeaveFolder(VerbContext& context) {
  UI_STORAGE& storage = *context.storage;
  // Only the side effect of leaving the folder is wanted: the code held from the verb's earlier
  // call is put back, so this move neither clears nor replaces it.
  const int16_t held = storage.error;
  storage.ChangeCurrentDirectory("~");
  storage.error = held;
}

int Failed(const VerbContext& context, const std::string& subject, int code) {
  ReportError(context.verb, subject, code);
  return kExitFailure;
}

Found Look(VerbContext& context, const std::string& name) {
  UI_STORAGE& storage = *context.storage;
  Found found;
  UI_STORAGE_ITEM& directory = *storage.currentDirectory;
  // A missing name is no error here: exists stays false and code stays 0.
  if (!directory.LocateEntry(name.c_str())) return found;
  found.exists = true;
  if (directory.ReadEntry(found.entry) < 0) {
    found.code = FailureCode(storage, &directory);
    return found;
  }
  Inode inode;
  found.code = ReadInodeOf(storage, found.entry.inodeNumber, inode);
  // directory is true only when the inode was read; otherwise code carries the failure.
  found.directory = found.code == 0 && inode.IsDirectory();
  return found;
}

bool EnterAndLook(VerbContext& context, const Address& address, LeafMust must, Found& found) {
  std::string subject;
  int code = EnterParent(*context.storage, address, subject);
  if (code == 0) {
    // From here on, reports name the whole address. The must checks outrank the read code, so
    // kNotExist reports EEXIST for an existing leaf even when reading that leaf failed.
    subject = address.Display();
    found = Look(context, address.Leaf());
    if (must == LeafMust::kExist && !found.exists)
      code = STORAGE_ERROR_NOT_FOUND;
    else if (must == LeafMust::kNotExist && found.exists)
      code = EEXIST;
    else
      code = found.code;
  }
  if (code == 0) return true;
  ReportError(context.verb, subject, code);
  return false;
}

bool OpenAtLeaf(VerbContext& context, const Address& address, LeafMust must, Found& found) {
  if (!OpenForChange(context, address.hostFile)) return false;
  if (EnterAndLook(context, address, must, found)) return true;
  // The storage is closed unsaved, so the file is untouched; a storage lent by a batch is only let
  // go.
  context.storage.reset();
  return false;
}

bool OpenOperands(VerbContext& context, std::vector<Address>& addresses, bool missingOk) {
  std::vector<Address> typed;
  // All operands are parsed and matched against the first one's host file before anything is
  // opened, so mixing files touches no storage.
  for (const std::string& operand : context.arguments.operands) {
    typed.push_back(ObjectAddress(context, operand));
    if (!SameHostFile(typed.front().hostFile, typed.back().hostFile))
      ThrowUsage(context.verb, "every operand must lie in the same storage file");
  }
  if (!OpenForChange(context, typed.front().hostFile)) return false;
  addresses.clear();
  for (const Address& address : typed) {
    std::vector<Address> matches;
    if (missingOk) {
      std::string subject;
      const int code = Expand(*context.storage, address, matches, subject);
      // Under missingOk a not-found address adds nothing. Failed always returns kExitFailure, so
      // any other code is reported and the call returns false.
      if (code == STORAGE_ERROR_NOT_FOUND) continue;
      if (code != 0) return Failed(context, subject, code) == kExitOk;
    } else if (!ExpandReporting(context, address, matches)) {
      return false;
    }
    addresses.insert(addresses.end(), matches.begin(), matches.end());
  }
  return true;
}

void Tell(const VerbContext& context, const std::string& line) {
  if (context.arguments.Has("verbose")) context.Print(line + "\n");
}

int CodeOr(VerbContext& context, int fallback) {
  UI_STORAGE& storage = *context.storage;
  // The library's code outranks the fallback and is cleared for the next call; for example, error
  // 0 with fallback EIO yields EIO.
  int code = storage.error != 0 ? storage.error : fallback;
  storage.error = 0;
  return code;
}

bool SameHostFile(const std::string& a, const std::string& b) {
  // Equal strings match without a stat. Otherwise both paths must stat and share device and inode,
  // so two spellings of one file match.
  if (a == b) return true;
  struct stat first;
  struct stat second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace stowtool
