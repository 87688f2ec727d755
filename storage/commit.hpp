// Writing a storage's changes into its file in place, and putting back what
// an interrupted commit left behind. The protocol, the journal's format and
// the invariants are in commit.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/pager.hpp"

namespace storage {

// The file a commit writes into.
struct CommitTarget {
  int fd = -1;
  std::string realPath;     // absolute, links resolved: the backups' names derive from it
  uint32_t baseLength = 0;  // what the file holds now
  // An exact copy of the file's baseLength bytes, when the writer holds one
  // (read under the locks it still holds, so no other writer has changed
  // the file since): the originals the journal keeps are taken from it, not
  // read again. Used only when baseLength is whole blocks.
  const uint8_t* fileCopy = nullptr;
};

// What a save asks for besides the blocks: rotate the backup generations
// (NAME.BK1 newest .. NAME.BKn) with the old file as the newest.
struct Rotation {
  bool rotate = false;
  int revisions = 0;
};

// Where a commit keeps its journal: inside the storage file, from this
// offset on, past the largest storage there can be. A file longer than
// this holds a journal (or is no storage at all).
inline constexpr off_t kJournalOffset = off_t{16} << 20;

// Whether a file of this length may hold a journal past its storage.
inline bool JournalMayFollow(off_t length) { return length > kJournalOffset; }

// Commits the pager's blocks and length into the target (the caller holds
// EXCLUSIVE). 0, or an error code with the file and every backup as they
// were; `changed` tells whether anything was written; `broken` is set when a
// failure left the file changed and it could not be put back (the journal
// stays in the file for the next open, or, when it could not be written
// again after the cut, in `unwrittenJournal`).
int CommitChanges(Pager& pager, const CommitTarget& target, const Rotation& rotation, bool& changed,
                  bool& broken, std::vector<uint8_t>& unwrittenJournal);
// Writes such a journal (`unwrittenJournal`, left by a commit that failed
// after its cut) back into the file and rolls it back (RecoverFile); the
// caller holds EXCLUSIVE. 0 or a host error.
int RollBackUnwritten(int fd, const std::string& realPath, const std::vector<uint8_t>& journal);

// Rolls back the journal the file holds past its storage (complete: the
// original blocks, the length and the backup generations are put back;
// torn: the file is cut back to its storage), and removes the files a commit
// leaves for a moment. The caller holds EXCLUSIVE on `fd` (open for writing).
// 0; STORAGE_ERROR_INVALID when the file's tail is no journal of ours, or
// STORAGE_ERROR_FOREIGN_TAIL when it is not this file's own (the file is
// then left untouched); or a host error.
int RecoverFile(int fd, const std::string& realPath);
// What the file holds past its storage, read-only: 0 for a journal (complete
// or torn) of this file's own interrupted save; STORAGE_ERROR_INVALID for no
// journal of ours; STORAGE_ERROR_FOREIGN_TAIL for a journal the file is not
// bound to (another file's, or crafted); or a host error.
int ExamineTail(int fd);
// Whether a commit's passing files (the old file's copy, the oldest
// generation set aside) lie beside the file.
bool LeftoversPresent(const std::string& realPath);
// Removes them (no journal present; the caller holds SHARED, so no commit runs).
void RemoveLeftovers(const std::string& realPath);

std::string BackupName(const std::string& realPath, int revision);

}  // namespace storage
