// Writing a storage's changes into its file in place, and putting back what
// an interrupted commit left behind. The protocol and its invariants are in
// commit.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "storage/pager.hpp"

namespace storage {

// The file a commit writes into.
struct CommitTarget {
  int fd = -1;
  std::string realPath;     // absolute, links resolved: every name below derives from it
  uint32_t baseLength = 0;  // what the file holds now
};

// What a save asks for besides the blocks: rotate the backup generations
// (NAME.BK1 newest .. NAME.BKn) with the old file as the newest.
struct Rotation {
  bool rotate = false;
  int revisions = 0;
};

// Commits the pager's blocks and length into the target (the caller holds
// EXCLUSIVE). 0, or an error code with the file and every backup as they
// were; `changed` tells whether anything was written; `broken` is set when a
// failure left the file changed and it could not be put back (the journal
// stays for the next open).
int CommitChanges(Pager& pager, const CommitTarget& target, const Rotation& rotation, bool& changed,
                  bool& broken);

// Whether a journal lies beside the file: 1, 0, or -1 (errno).
int JournalPresent(const std::string& realPath);
// Rolls back what the journal beside the file records, or removes it when it
// is incomplete, and removes the files a commit leaves for a moment. The
// caller holds EXCLUSIVE on `fd` (open for writing). 0 or a host error.
int RecoverFile(int fd, const std::string& realPath);
// Removes what a finished or never-started commit may have left beside the
// file (no journal present; the caller holds RESERVED).
void RemoveLeftovers(const std::string& realPath);

std::string JournalName(const std::string& realPath);
std::string BackupName(const std::string& realPath, int revision);

}  // namespace storage
