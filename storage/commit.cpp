// Committing a storage in place, with a rollback journal.
//
// A change lives in memory (pager.cpp) until a save. The save writes it into
// the real file in place, so that the file keeps its inode, links, owner,
// mode and attributes. Beside the file NAME lie, for the span of a commit:
//   NAME-journal  the original bytes of every block the commit overwrites
//   NAME-backup   the old file's copy that becomes NAME.BK1 (backups only)
//   NAME-oldest   the oldest backup generation, set aside until the commit
//                 point (backups only)
//
// Journal: header, then records. Little-endian.
//   0  "STOWJNL1"          8  original length (u32)   12 record count (u32)
//   16 generations n (u32) 20 flags (u32, 1: NAME-backup was made)
//   24 NAME-backup device (u64), 32 its inode (u64)
//   40 n x { present (u32), device (u64), inode (u64) }: NAME.BK1 .. BKn
//      as they were before the rotation
//   then a checksum (u32) of every byte before it.
//   record: block number (u32), the block's 256 original bytes, checksum (u32)
//   of both. A journal is complete when its length is exactly the header's
//   plus its records' and every checksum holds.
//
// Order of a commit (the caller holds EXCLUSIVE: no reader, no other writer):
//   1. check the backup names; copy the old file to NAME-backup, fsync
//   2. write the journal, fsync it, fsync the folder
//   3. rotate: BKn -> NAME-oldest, BKk -> BKk+1, NAME-backup -> BK1; fsync folder
//   4. write the changed blocks in place, set the length, fsync the file
//   5. delete the journal (the commit point), fsync the folder
//   6. delete NAME-oldest
// The journal, the file and the folder are flushed with fdatasync: their
// bytes, length and entries must survive a crash, their times need not. The
// copy gets a full fsync, since its mode must survive too.
// Recovery (at every open, under EXCLUSIVE): a complete journal is rolled
// back (originals written, length restored, fsync, generations put back by
// inode, NAME-backup deleted), then deleted; an incomplete one is deleted.
// With no journal, NAME-backup and NAME-oldest are leftovers and deleted.
//
// Invariants (and the test that breaks when one does not hold):
//   1. No byte of the file below its old length is overwritten before its
//      original is in a journal that is synced and whose name is synced.
//      (commit_test PowerCutAtEveryFsyncLeavesOldOrNew)
//   2. Blocks at or past the old length get no record: recovery cuts the
//      file back to the old length. (commit_test RecoveryRestoresOriginalsAndLength)
//   3. Deleting the journal is the commit point: before it, every next open
//      sees the old storage; after it, the new one.
//      (interrupted_save_test PixstowKilledAtEveryHostCall)
//   4. A journal that is not complete was being written before the file was
//      touched; deleting it loses nothing. (commit_test TornJournalIsRemovedUnused)
//   5. Every generation's device and inode are in the journal before the
//      first rename of a rotation, so recovery can put each back under its
//      own name. (interrupted_save_test LibrarySequenceAndSaveKilledAtEveryHostCall)
//   6. A commit that changes no byte and no length writes nothing, not even
//      a journal. (commit_test UnchangedStorageWritesNothing)
//   7. Only a holder of RESERVED writes a journal, so a journal while nobody
//      holds RESERVED is left over from a dead writer.
//      (commit_test RecoveryRestoresOriginalsAndLength, where a reader rolls back)
#include "storage/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/internal.hpp"

namespace storage {
namespace {

constexpr char kJournalMagic[8] = {'S', 'T', 'O', 'W', 'J', 'N', 'L', '1'};
constexpr size_t kFixedHeader = 40;
constexpr size_t kGenerationSize = 20;
constexpr size_t kRecordSize = 4 + kBlockSize + 4;

uint32_t Checksum(const uint8_t* bytes, size_t count) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
uint32_t Get32(const uint8_t* in) {
  return in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
uint64_t Get64(const uint8_t* in) { return Get32(in) | uint64_t{Get32(in + 4)} << 32; }

struct FileId {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct Journal {
  uint32_t originalLength = 0;
  bool copyMade = false;
  FileId copy;
  std::vector<FileId> generations;  // [k-1]: NAME.BKk
  std::vector<uint32_t> blocks;
  std::vector<uint8_t> originals;   // 256 bytes per block, in order
};

std::vector<uint8_t> Encode(const Journal& journal) {
  std::vector<uint8_t> out(kJournalMagic, kJournalMagic + 8);
  Put32(out, journal.originalLength);
  Put32(out, static_cast<uint32_t>(journal.blocks.size()));
  Put32(out, static_cast<uint32_t>(journal.generations.size()));
  Put32(out, journal.copyMade ? 1 : 0);
  Put64(out, journal.copy.device);
  Put64(out, journal.copy.inode);
  for (const FileId& id : journal.generations) {
    Put32(out, id.present ? 1 : 0);
    Put64(out, id.device);
    Put64(out, id.inode);
  }
  Put32(out, Checksum(out.data(), out.size()));
  for (size_t i = 0; i < journal.blocks.size(); ++i) {
    size_t start = out.size();
    Put32(out, journal.blocks[i]);
    out.insert(out.end(), journal.originals.begin() + i * kBlockSize,
               journal.originals.begin() + (i + 1) * kBlockSize);
    Put32(out, Checksum(out.data() + start, 4 + kBlockSize));
  }
  return out;
}

// False when the bytes are not a complete journal.
bool Decode(const std::vector<uint8_t>& in, Journal& journal) {
  if (in.size() < kFixedHeader + 4 || std::memcmp(in.data(), kJournalMagic, 8) != 0) return false;
  journal.originalLength = Get32(&in[8]);
  uint32_t records = Get32(&in[12]);
  uint32_t generations = Get32(&in[16]);
  if (generations > 9 || records > kMaxBlocks) return false;
  size_t header = kFixedHeader + generations * kGenerationSize;
  if (in.size() != header + 4 + size_t{records} * kRecordSize) return false;
  if (Checksum(in.data(), header) != Get32(&in[header])) return false;
  journal.copyMade = Get32(&in[20]) != 0;
  journal.copy = FileId{journal.copyMade, Get64(&in[24]), Get64(&in[32])};
  for (uint32_t k = 0; k < generations; ++k) {
    const uint8_t* at = &in[kFixedHeader + k * kGenerationSize];
    journal.generations.push_back(FileId{Get32(at) != 0, Get64(at + 4), Get64(at + 12)});
  }
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t* at = &in[header + 4 + i * kRecordSize];
    if (Checksum(at, 4 + kBlockSize) != Get32(at + 4 + kBlockSize)) return false;
    journal.blocks.push_back(Get32(at));
    journal.originals.insert(journal.originals.end(), at + 4, at + 4 + kBlockSize);
  }
  return true;
}

std::string Folder(const std::string& realPath) {
  size_t slash = realPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : realPath.substr(0, slash);
}

std::string CopyName(const std::string& realPath) { return realPath + "-backup"; }
std::string AsideName(const std::string& realPath) { return realPath + "-oldest"; }

// Flushes the folder's entries (fdatasync: its times need not survive); 0
// or a host error.
int SyncFolder(const std::string& realPath) {
  int fd = Host().Open(Folder(realPath).c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return LastHostError();
  int result = Host().SyncData(fd) == 0 ? 0 : LastHostError();
  Host().Close(fd);
  return result;
}

// What a name is: absent (ENOENT), a regular file (id), else an error.
int Identify(const std::string& name, FileId& id) {
  struct stat info;
  id = FileId{};
  if (Host().Stat(name.c_str(), &info) != 0) return errno == ENOENT ? 0 : LastHostError();
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  id = FileId{true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return 0;
}

bool Names(const std::string& name, const FileId& id) {
  FileId now;
  return id.present && Identify(name, now) == 0 && now.present && now.device == id.device &&
         now.inode == id.inode;
}

int WriteAll(int fd, uint32_t offset, const uint8_t* bytes, size_t count) {
  for (size_t done = 0; done < count;) {
    auto part = static_cast<uint16_t>(std::min<size_t>(count - done, 32768));
    if (int result = WriteAt(fd, static_cast<uint32_t>(offset + done), bytes + done, part); result != 0)
      return result;
    done += part;
  }
  return 0;
}

int ReadAll(int fd, uint32_t offset, uint8_t* bytes, size_t count) {
  for (size_t done = 0; done < count;) {
    auto part = static_cast<uint16_t>(std::min<size_t>(count - done, 32768));
    if (int result = ReadAt(fd, static_cast<uint32_t>(offset + done), bytes + done, part); result != 0)
      return result;
    done += part;
  }
  return 0;
}

// Puts every generation back under its own name, newest first, undoing the
// renames of a rotation in reverse, and deletes the old file's copy.
void UndoRotation(const std::string& realPath, const Journal& journal) {
  HostFileSystem& host = Host();
  const auto n = static_cast<int>(journal.generations.size());
  if (journal.copyMade && Names(BackupName(realPath, 1), journal.copy))
    host.Unlink(BackupName(realPath, 1).c_str());
  for (int k = 1; k < n; ++k) {
    FileId here;
    if (Names(BackupName(realPath, k + 1), journal.generations[k - 1]) &&
        Identify(BackupName(realPath, k), here) == 0 && !here.present)
      host.Rename(BackupName(realPath, k + 1).c_str(), BackupName(realPath, k).c_str());
  }
  if (n > 0 && Names(AsideName(realPath), journal.generations[n - 1]))
    host.Rename(AsideName(realPath).c_str(), BackupName(realPath, n).c_str());
  host.Unlink(CopyName(realPath).c_str());
}

// Writes the originals back and restores the length; 0 or a host error.
int RestoreFile(int fd, const Journal& journal) {
  for (size_t i = 0; i < journal.blocks.size(); ++i) {
    uint64_t at = uint64_t{journal.blocks[i]} * kBlockSize;
    if (at + kBlockSize > uint64_t{kMaxBlocks} * kBlockSize) continue;
    if (int result = WriteAll(fd, static_cast<uint32_t>(at), &journal.originals[i * kBlockSize], kBlockSize);
        result != 0)
      return result;
  }
  if (Host().Truncate(fd, journal.originalLength) != 0) return LastHostError();
  if (Host().SyncData(fd) != 0) return LastHostError();
  return 0;
}

// Undoes a commit that stopped before its commit point: the file, the
// generations, the journal. 0, or the error that left the journal in place.
int RollBack(int fd, const std::string& realPath, const Journal& journal, bool fileTouched) {
  if (fileTouched) {
    if (int result = RestoreFile(fd, journal); result != 0) return result;
  }
  UndoRotation(realPath, journal);
  if (Host().Unlink(JournalName(realPath).c_str()) != 0 && errno != ENOENT) return LastHostError();
  SyncFolder(realPath);
  return 0;
}

// Whether a file that is no complete journal was begun as one: it starts
// with the magic, or with what a write cut short leaves (nothing, zeros).
bool MaybeOurs(const std::vector<uint8_t>& bytes) {
  size_t n = std::min<size_t>(bytes.size(), sizeof kJournalMagic);
  if (n == 0) return true;
  return std::memcmp(bytes.data(), kJournalMagic, n) == 0 ||
         std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

// A block of the target as it is now; bytes past its end read as zeros.
int ReadOriginal(const CommitTarget& target, uint32_t block, uint8_t* out) {
  uint32_t at = block * kBlockSize;
  uint32_t present = std::min<uint32_t>(kBlockSize, target.baseLength - at);
  std::memset(out + present, 0, kBlockSize - present);
  return ReadAll(target.fd, at, out, present);
}

}  // namespace

std::string JournalName(const std::string& realPath) { return realPath + "-journal"; }

std::string BackupName(const std::string& realPath, int revision) {
  std::string name = realPath;
  ReplaceExtension(name, ".BK?");
  name.back() = static_cast<char>('0' + revision);
  return name;
}

int JournalPresent(const std::string& realPath) {
  struct stat info;
  if (Host().Stat(JournalName(realPath).c_str(), &info) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

void RemoveLeftovers(const std::string& realPath) {
  for (const std::string& name : {CopyName(realPath), AsideName(realPath)}) {
    FileId id;
    if (Identify(name, id) == 0 && id.present) Host().Unlink(name.c_str());
  }
}

int RecoverFile(int fd, const std::string& realPath) {
  const std::string name = JournalName(realPath);
  int journalFd = Host().Open(name.c_str(), O_RDONLY, 0);
  if (journalFd < 0) {
    if (errno != ENOENT) return LastHostError();
    RemoveLeftovers(realPath);
    return 0;
  }
  struct stat info;
  int result = Host().Fstat(journalFd, &info) == 0 ? 0 : LastHostError();
  std::vector<uint8_t> bytes;
  Journal journal;
  bool complete = false;
  if (result == 0 && info.st_size <= off_t{64} << 20) {
    try {
      bytes.resize(static_cast<size_t>(info.st_size));
      result = ReadAll(journalFd, 0, bytes.data(), bytes.size());
      complete = result == 0 && Decode(bytes, journal);
    } catch (const std::bad_alloc&) {
      result = ENOMEM;
    }
  }
  Host().Close(journalFd);
  if (result != 0) return result;
  if (!complete && !MaybeOurs(bytes)) return 0;  // someone else's file of that name: left alone
  if (!complete) {
    // Never finished, so the file was never touched.
    if (Host().Unlink(name.c_str()) != 0 && errno != ENOENT) return LastHostError();
    RemoveLeftovers(realPath);
    SyncFolder(realPath);
    return 0;
  }
  return RollBack(fd, realPath, journal, true);
}

int CommitChanges(Pager& pager, const CommitTarget& target, const Rotation& rotation, bool& changed,
                  bool& broken) {
  changed = false;
  broken = false;
  HostFileSystem& host = Host();
  const uint32_t newLength = pager.Length();
  // A file given to SaveStorageAs may end inside a block: that block counts.
  const uint32_t oldBlocks = (target.baseLength + kBlockSize - 1) / kBlockSize;
  Journal journal;
  journal.originalLength = target.baseLength;
  std::vector<uint32_t> toWrite;
  try {
    // The original of every held block below the old end; blocks that did
    // not change are left out.
    uint8_t original[kBlockSize];
    for (uint32_t block : pager.HeldBlocks()) {
      if (uint64_t{block} * kBlockSize >= newLength) continue;
      if (block < oldBlocks) {
        if (int result = ReadOriginal(target, block, original); result != 0) return result;
        if (std::memcmp(original, pager.HeldBytes(block), kBlockSize) == 0) continue;
        journal.blocks.push_back(block);
        journal.originals.insert(journal.originals.end(), original, original + kBlockSize);
      }
      toWrite.push_back(block);
    }
    // A shorter storage cuts blocks off: their originals are kept too.
    for (uint32_t block = newLength / kBlockSize; block < oldBlocks; ++block) {
      if (int result = ReadOriginal(target, block, original); result != 0) return result;
      journal.blocks.push_back(block);
      journal.originals.insert(journal.originals.end(), original, original + kBlockSize);
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (toWrite.empty() && newLength == target.baseLength) return 0;

  // 1. Backup names that cannot be rotated fail the save before anything
  // changes; the old file is copied for BK1.
  const int revisions = rotation.rotate ? rotation.revisions : 0;
  for (int k = 1; k <= revisions; ++k) {
    FileId id;
    if (int result = Identify(BackupName(target.realPath, k), id); result != 0) return result;
    journal.generations.push_back(id);
  }
  const std::string copyName = CopyName(target.realPath);
  if (revisions > 0 && target.baseLength > 0) {
    struct stat info;
    mode_t mode = host.Fstat(target.fd, &info) == 0 ? (info.st_mode & 07777) : 0600;
    host.Unlink(copyName.c_str());
    int copy = host.Open(copyName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (copy < 0) return LastHostError();
    int result = CopyFileContents(target.fd, copy);
    if (result == 0 && host.Fchmod(copy, mode) != 0) result = LastHostError();
    if (result == 0 && host.Fsync(copy) != 0) result = LastHostError();
    if (result == 0 && host.Fstat(copy, &info) != 0) result = LastHostError();
    if (host.Close(copy) != 0 && result == 0) result = LastHostError();
    if (result != 0) {
      host.Unlink(copyName.c_str());
      return result;
    }
    journal.copyMade = true;
    journal.copy = FileId{true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  }

  // 2. The journal, on disk under its name before the file is touched.
  const std::string journalName = JournalName(target.realPath);
  int result = 0;
  {
    std::vector<uint8_t> bytes;
    try {
      bytes = Encode(journal);
    } catch (const std::bad_alloc&) {
      result = ENOMEM;
    }
    int fd = result == 0 ? host.Open(journalName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (result == 0 && fd < 0) result = LastHostError();
    if (result == 0) result = WriteAll(fd, 0, bytes.data(), bytes.size());
    if (result == 0 && host.SyncData(fd) != 0) result = LastHostError();
    if (fd >= 0 && host.Close(fd) != 0 && result == 0) result = LastHostError();
    if (result == 0) result = SyncFolder(target.realPath);
  }
  // A failure before the commit point puts everything back at once; what
  // cannot be put back is left to the journal and the next open.
  auto fail = [&](int code, bool fileTouched) {
    if (fileTouched && RestoreFile(target.fd, journal) != 0) {
      broken = true;
      return code;
    }
    RollBack(target.fd, target.realPath, journal, false);
    return code;
  };
  if (result != 0) return fail(result, false);

  // 3. The rotation: every name keeps a file at every step.
  if (revisions > 0) {
    const int n = revisions;
    if (journal.generations[n - 1].present &&
        host.Rename(BackupName(target.realPath, n).c_str(), AsideName(target.realPath).c_str()) != 0)
      return fail(LastHostError(), false);
    for (int k = n - 1; k >= 1; --k)
      if (journal.generations[k - 1].present &&
          host.Rename(BackupName(target.realPath, k).c_str(), BackupName(target.realPath, k + 1).c_str()) != 0)
        return fail(LastHostError(), false);
    if (journal.copyMade && host.Rename(copyName.c_str(), BackupName(target.realPath, 1).c_str()) != 0)
      return fail(LastHostError(), false);
    if ((result = SyncFolder(target.realPath)) != 0) return fail(result, false);
  }

  // 4. The blocks in place, in runs of consecutive blocks: straight from the
  // pager's memory where the run lies in one piece there, else gathered.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < toWrite.size();) {
    size_t j = i + 1;
    bool inOnePiece = true;
    while (j < toWrite.size() && toWrite[j] == toWrite[j - 1] + 1 && j - i < 128) {
      inOnePiece = inOnePiece && pager.HeldBytes(toWrite[j]) == pager.HeldBytes(toWrite[j - 1]) + kBlockSize;
      ++j;
    }
    const uint8_t* bytes = pager.HeldBytes(toWrite[i]);
    if (!inOnePiece) {
      run.resize((j - i) * kBlockSize);
      for (size_t k = i; k < j; ++k)
        std::memcpy(&run[(k - i) * kBlockSize], pager.HeldBytes(toWrite[k]), kBlockSize);
      bytes = run.data();
    }
    if ((result = WriteAll(target.fd, toWrite[i] * kBlockSize, bytes, (j - i) * kBlockSize)) != 0)
      return fail(result, true);
    i = j;
  }
  if (newLength != target.baseLength && host.Truncate(target.fd, newLength) != 0)
    return fail(LastHostError(), true);
  if (host.SyncData(target.fd) != 0) return fail(LastHostError(), true);

  // 5. The commit point.
  if (host.Unlink(journalName.c_str()) != 0) return fail(LastHostError(), true);
  changed = true;
  SyncFolder(target.realPath);
  // 6. The generation that dropped out.
  if (revisions > 0 && journal.generations[revisions - 1].present)
    host.Unlink(AsideName(target.realPath).c_str());
  return 0;
}

}  // namespace storage
