// What the changing verbs (put, mkdir, rm, rmdir, mv, cp, ln, new) share:
// opening a storage for change, looking a leaf up before changing it, and
// the one save at the end.
//
// - The storage is opened for change into `context.storage` (its changes
//   stay in memory) and saved once with SaveStorage(--backups, default 0).
//   The save writes the file in place, all or nothing; after any failed step
//   nothing is saved, so the file stays exactly as it was.
// - Paths are checked before the library is asked to change anything: a
//   parent that cannot be walked, a name that exists or is missing, a
//   directory where an object is needed (and the reverse) are reported with
//   their own reason instead of the library's generic refusal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// --backups N (0 to 9), 0 when not given. Throws UsageError.
int Backups(const VerbContext& context);

// An address that must name an entry, not a storage's root. Throws UsageError.
Address ObjectAddress(const VerbContext& context, const std::string& text);

// Opens an existing storage for change into context.storage; false after a
// report.
bool OpenForChange(VerbContext& context, const std::string& hostFile);

// Saves context.storage; the status (a failure is reported). Inside a batch
// it only notes the change: the batch saves once, after its last line.
int Save(VerbContext& context, const std::string& hostFile, int backups);
// Goes back to the root, closing the folder a change was made in: a folder's
// modified time is stamped when its last handle closes, and the folder a
// verb entered would otherwise stay open past the save.
void LeaveFolder(VerbContext& context);

// Reports `code` for `subject`; kExitFailure.
int Failed(const VerbContext& context, const std::string& subject, int code);

// What the current directory holds under a name.
struct Found {
  bool exists = false;
  bool directory = false;
  DirectoryEntry entry;
  int code = 0;  // reading failed
};

Found Look(VerbContext& context, const std::string& name);

// What a changing verb needs its leaf to be before the change.
enum class LeafMust { kAnything, kExist, kNotExist };

// Makes the parent of `address` the current directory and looks the leaf up
// there. False after a failure, reported: a parent that cannot be walked, a
// leaf that is missing (STORAGE_ERROR_NOT_FOUND) or there (EEXIST) against
// `must`, or one that cannot be read.
bool EnterAndLook(VerbContext& context, const Address& address, LeafMust must, Found& found);

// The start every changing verb shares: the storage of `address` opened for
// change, at the leaf's parent, with the leaf looked up. False after a
// failure (reported; context.storage is then closed).
bool OpenAtLeaf(VerbContext& context, const Address& address, LeafMust must, Found& found);

// The addresses of every operand, patterns expanded, in one storage opened
// for change. Throws UsageError when the operands name different storage
// files; false after a report. With `missingOk` (rm -f) a pattern without a
// match, or whose directory is missing, stands for nothing.
bool OpenOperands(VerbContext& context, std::vector<Address>& addresses, bool missingOk = false);

// -v (put, rm): one line on standard output for each entry made or
// removed, once the change has been made in memory.
void Tell(const VerbContext& context, const std::string& line);

// The code of a library call that returned -1, or `fallback` when it set none.
int CodeOr(VerbContext& context, int fallback);

// True when both paths name one host file.
bool SameHostFile(const std::string& a, const std::string& b);

}  // namespace stowtool
