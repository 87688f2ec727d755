// Committing a storage in place, with a rollback journal kept inside the
// storage file itself. (Longer than 600 lines: the protocol, its format and
// its recovery are read and changed together, and its note is long.)
//
// A change lives in memory (pager.cpp) until a save. The save writes it into
// the real file in place, so that the file keeps its inode, links, owner,
// mode and attributes. The original bytes of every block it overwrites go
// first into a journal written into the same file, at kJournalOffset (16 MiB,
// where no storage reaches; the bytes between are a hole that takes no disk
// space where the file system has holes). So whichever name, link or copy of
// the folder opens the file next finds the journal, under the file's own
// mode and owner; no other file exists that someone could plant, link or
// keep. A file longer than 16 MiB is never a storage: that length alone says
// "a save was interrupted", and no stored content can forge it. Nothing is
// written between the storage's end and kJournalOffset before the journal
// is flushed, so a torn append leaves the file at its old length or past
// 16 MiB, never with extra blocks that could pass for the storage's.
// (Where the file system has no holes, a save writes up to 16 MiB of zeros:
// the price of that certainty.)
//
// Journal: 256-byte frames from kJournalOffset to the end of the file. Each
//   0   224 bytes of the journal's stream
//   224 "STOWJNL3"   232 nonce (u64, random per commit)
//   240 the storage's length before the commit (u32)
//   244 checksum of the old storage's first block (its bytes below that length)
//   248 checksum of the old storage's last block (likewise)
//   252 checksum (u32) of the frame's index and bytes 0..251
// Stream, little-endian:
//   0 old length (u32)  4 new length (u32)  8 record count r (u32)
//   12 generations n (u32)  16 flags (u32, 1: NAME-backup is made)
//   20 name length m (u32)
//   24 NAME-backup's identity, then n identities (NAME.BK1 .. BKn before the
//      rotation); identity: present (u32), length (u32), checksum of its
//      first 256 bytes (u32)
//   then the writer's name of the file (m bytes, absolute; the backups lie
//   beside it), then r records: block number (u32), the 256 original bytes;
//   then r checksums (u32) of the bytes the commit puts in each record's
//   block (256 zeros for a block it cuts off); then one checksum (u32) per
//   block it appends, from the old length's block count to the new one's.
// A journal is complete when the file ends right after its last frame and
// every frame holds with one nonce, length and pair of block checksums; a
// torn one still tells, in any frame that holds, the length to cut the file
// back to. A frame's checksum covers its position, so a frame moved or
// altered does not hold.
// A journal is this file's own when the file is what that commit could have
// left (Bound): the old storage's first and last blocks as a rollback would
// leave them match the frames; each record's block holds its original or
// the bytes the commit writes there (a complete journal); each appended
// block holds zeros or its bytes (complete); and every byte below 16 MiB
// past both lengths (torn: past the old one) is zero. Any other journal is
// left alone, the file with it, and no opener uses the file.
// Beside the file, for the span of a commit with backups only:
//   NAME-backup  the old file's copy that becomes NAME.BK1
//   NAME-oldest  the oldest generation, set aside until the commit point
//
// Order of a commit (the caller holds EXCLUSIVE: no reader, no other writer):
//   1. write the journal at kJournalOffset: the originals of the blocks
//      below both the old and the new length that step 4 overwrites, read
//      from the file a run at a time, or taken from the writer's copy of
//      the file when it holds one (compaction and repair read the whole
//      storage anyway); backups: their names checked, the copy to come
//      known by the old file's length and first block;
//      fdatasync the file (and, for a file saved for the first time, fsync
//      the folder that holds its name)
//   2. backups: copy the old file to NAME-backup (0600, then the file's
//      owner, group and mode), fsync it
//   3. backups: BKn -> NAME-oldest, BKk -> BKk+1, NAME-backup -> BK1; fsync
//      the folder
//   4. write the changed blocks in place; fdatasync the file
//   5. cut the file to its new length, taking the journal with it (the commit
//      point); fdatasync the file (when that fails, the journal is written
//      and flushed again, now with the blocks cut off, and the commit
//      rolled back)
//   6. backups: delete NAME-oldest
// Without backups that is three file flushes and no folder flush. The file
// and the folder are flushed with fdatasync: their bytes, length and entries
// must survive a crash, their times need not.
// Recovery (at every open that finds the file longer than 16 MiB, under
// EXCLUSIVE): a complete journal is rolled back (originals written,
// fdatasync; generations put back and the copy deleted, folder fsynced;
// file cut to its old length, fdatasync); a torn one is cut away (fdatasync).
// With no journal, NAME-backup and NAME-oldest are leftovers, deleted by the
// next open (reader or writer: it holds SHARED, so no commit runs). A commit
// killed between its cut and step 6 leaves NAME-oldest beside the writer's
// name, where only a name in that folder finds it.
//
// Invariants (and the test that breaks when one does not hold):
//   1. No byte of the storage is overwritten before the journal holding its
//      original is flushed. (commit_test PowerCutAtEveryFsyncLeavesOldOrNew)
//   2. Without a flush between them, a length change and overwrites reach
//      the disk in any order: the blocks are flushed before the cut that
//      commits them, the originals before the cut that ends a rollback.
//      (commit_test PowerCutAtEveryFsyncLeavesOldOrNew, torn and kept writes;
//      commit_test PowerCutDuringARollbackLeavesTheOldStorage)
//   3. The cut to the new length is the commit point: before it every next
//      open, through any name, sees the old storage; after it the new one.
//      (interrupted_save_test PixstowKilledAtEveryHostCall,
//      commit_test AnInterruptedSaveIsRolledBackThroughEveryName)
//   4. A torn journal was being written before the storage was touched:
//      cutting it away loses nothing, and its bytes never count as blocks.
//      (commit_test TornJournalIsCutAwayUnused)
//   5. A journal whose frames do not all hold is torn: nothing is written
//      back from it; a tail with no frame that holds is no journal, and the
//      file is left alone. Every frame that holds must carry one nonce: a
//      frame of another commit makes the journal torn. (commit_test
//      TornJournalIsCutAwayUnused, the altered cases)
//   6. Generations are known by length and first block, recorded in the
//      journal before the copy and the first rename, never by inode, so a
//      copied folder rolls back too; renames are undone from the furthest
//      point whose placement the names show, so every generation goes back
//      under its own name. The backups lie beside the writer's name while it
//      leads to the file, else beside the opener's.
//      (commit_test ACopiedFolderRollsBackItsGenerations,
//      commit_test RecoveryRestoresOriginalsAndLength,
//      interrupted_save_test LibrarySequenceAndSaveKilledAtEveryHostCall)
//   7. A commit that changes no byte and no length writes nothing.
//      (commit_test UnchangedStorageWritesNothing)
//   8. Only a holder of EXCLUSIVE writes or rolls back a journal, and a
//      writer holds RESERVED from its open: a journal while nobody holds
//      RESERVED is left over from a dead writer. A reader that rolled one
//      back keeps no RESERVED. (commit_test RecoveryRestoresOriginalsAndLength)
//   9. Nothing a commit writes is reached through a name someone else can
//      plant: the journal is in the file; the copy is made with O_EXCL and
//      O_NOFOLLOW, private, then given the file's owner and mode.
//      (commit_test PlantedNamesBesideTheFileAreNeverWritten,
//      commit_test WhatHoldsOldBlocksIsAsPrivateAsTheFile)
//  10. The journal written at step 1 holds no block at or past the new
//      length: nothing writes there before the cut (step 4 writes only
//      below it, the journal lies past 16 MiB, flushed before step 4), so
//      until the cut those blocks are the originals, and the cut is the
//      commit point. Only when the flush after the cut fails is the journal
//      written again with them, read before the cut (or kept in the
//      writer's copy): the cut may have taken them.
//      (compact_test ShrinkingSaveJournalsNoBlockItCutsOff)
//  11. A writer's copy of the file is the file's bytes: read under RESERVED,
//      which it has held since (no other writer commits, no reader rolls
//      back), with every block it had changed in memory read again from
//      the file; so the journal holds the same originals as one read from
//      the file. (compact_test OverUnsavedChangesRollsBackToTheFileAsSaved)
//  12. A journal is rolled back or cut away only when it is bound to the
//      file (the checks above); a foreign or crafted one, however well its
//      frames hold, changes nothing, and every opener, reader or writer,
//      fails with STORAGE_ERROR_FOREIGN_TAIL. (commit_test
//      AJournalNotBoundToTheFileChangesNothing)
#include "storage/commit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

namespace storage {
namespace {

constexpr char kFrameMagic[8] = {'S', 'T', 'O', 'W', 'J', 'N', 'L', '3'};
constexpr size_t kFrameSize = 256;
constexpr size_t kPayload = 224;
constexpr size_t kStreamHeader = 24;
constexpr size_t kLongestName = 4096;
constexpr size_t kIdentitySize = 12;
constexpr size_t kRecordSize = 4 + kBlockSize;
// The longest journal: every block's original and checksum, nine
// generations (a record's block is never an appended one).
constexpr size_t kLongestStream =
    kStreamHeader + 10 * kIdentitySize + kLongestName + size_t{kMaxBlocks} * (kRecordSize + 4);
constexpr off_t kLongestJournal = off_t{(kLongestStream + kPayload - 1) / kPayload} * kFrameSize;

uint32_t Checksum(const uint8_t* bytes, size_t count, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const uint8_t* in) {
  return in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
uint64_t Get64(const uint8_t* in) { return Get32(in) | uint64_t{Get32(in + 4)} << 32; }

uint32_t FrameChecksum(const uint8_t* frame, uint32_t index) {
  uint8_t position[4];
  Put32(position, index);
  return Checksum(frame, kFrameSize - 4, Checksum(position, 4));
}

// What a name held when the journal was written: known by content, so that
// a copy of the folder (new inodes) is still recognised.
struct FileId {
  bool present = false;
  uint32_t length = 0;
  uint32_t head = 0;  // checksum of its first 256 bytes
  bool operator==(const FileId&) const = default;
};

struct Journal {
  uint32_t originalLength = 0;
  uint32_t newLength = 0;
  FileId copy;
  std::vector<FileId> generations;  // [k-1]: NAME.BKk
  std::string name;                 // the committing writer's name of the file
  std::vector<uint32_t> blocks;
  std::vector<uint8_t> originals;   // 256 bytes per block, in order
  std::vector<uint32_t> written;    // per record: checksum of what the commit puts there
  std::vector<uint32_t> appended;   // per block from the old block count on: likewise
  uint32_t head = 0;                // checksums of the old storage's first and last blocks
  uint32_t last = 0;
  // Set when the committing writer holds a copy of the whole file: the
  // originals are then read there, and `originals` stays empty.
  const uint8_t* fileCopy = nullptr;

  const uint8_t* Original(size_t i) const {
    return fileCopy != nullptr ? fileCopy + size_t{blocks[i]} * kBlockSize : &originals[i * kBlockSize];
  }
};

FileId GetId(const uint8_t* in) { return FileId{Get32(in) != 0, Get32(in + 4), Get32(in + 8)}; }

uint64_t NewNonce() {
  uint64_t nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (uint64_t{static_cast<uint32_t>(getpid())} << 32);
  try {
    std::random_device device;
    nonce ^= uint64_t{device()} << 32 | device();
  } catch (...) {
  }
  return nonce;
}

size_t StreamSize(const Journal& journal, size_t records) {
  return kStreamHeader + (journal.generations.size() + 1) * kIdentitySize + journal.name.size() +
         records * (kRecordSize + 4) + journal.appended.size() * 4;
}

// Blocks a storage of this length covers (a last block in part counts).
uint32_t BlocksOf(uint32_t length) { return (length + kBlockSize - 1) / kBlockSize; }

// The checksum of a block's bytes below `length` (a storage's last block may
// end inside it).
uint32_t BlockChecksum(const uint8_t* block, uint32_t number, uint32_t length) {
  const uint32_t at = number * kBlockSize;
  return Checksum(block, length <= at ? 0 : std::min(kBlockSize, length - at));
}
size_t FramesSize(size_t streamSize) { return (streamSize + kPayload - 1) / kPayload * kFrameSize; }

// Lays a stream out across frames: 232 bytes into each.
class FrameFiller {
 public:
  explicit FrameFiller(uint8_t* frames) : frames_(frames) {}
  void Put(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      const size_t part = std::min(kPayload - within_, count);
      std::memcpy(frames_ + within_, bytes, part);
      bytes += part;
      count -= part;
      within_ += part;
      if (within_ == kPayload) {
        frames_ += kFrameSize;
        within_ = 0;
      }
    }
  }
  void Put(uint32_t value) {
    uint8_t bytes[4];
    Put32(bytes, value);
    Put(bytes, 4);
  }

 private:
  uint8_t* frames_;
  size_t within_ = 0;
};

// Fills in every frame's trailer. The checksum is a byte-serial chain, so
// eight frames are hashed side by side: their chains overlap in the CPU.
void SealFrames(uint8_t* frames, size_t count, uint64_t nonce, const Journal& journal) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t* frame = frames + i * kFrameSize;
    std::memcpy(frame + kPayload, kFrameMagic, 8);
    Put32(frame + 232, static_cast<uint32_t>(nonce));
    Put32(frame + 236, static_cast<uint32_t>(nonce >> 32));
    Put32(frame + 240, journal.originalLength);
    Put32(frame + 244, journal.head);
    Put32(frame + 248, journal.last);
  }
  constexpr size_t kLanes = 8;
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    uint32_t hash[kLanes];
    for (size_t k = 0; k < kLanes; ++k) {
      uint8_t position[4];
      Put32(position, static_cast<uint32_t>(i + k));
      hash[k] = Checksum(position, 4);
    }
    const uint8_t* first = frames + i * kFrameSize;
    for (size_t at = 0; at < kFrameSize - 4; ++at)
      for (size_t k = 0; k < kLanes; ++k) hash[k] = (hash[k] ^ first[k * kFrameSize + at]) * 16777619u;
    for (size_t k = 0; k < kLanes; ++k) Put32(frames + (i + k) * kFrameSize + 252, hash[k]);
  }
  for (; i < count; ++i) {
    uint8_t* frame = frames + i * kFrameSize;
    Put32(frame + 252, FrameChecksum(frame, static_cast<uint32_t>(i)));
  }
}

// The journal as frames into `out`, ready to be written at kJournalOffset.
// Does not allocate when out's capacity is already FramesSize(StreamSize).
void EncodeInto(const Journal& journal, uint64_t nonce, std::vector<uint8_t>& out) {
  const size_t frames = FramesSize(StreamSize(journal, journal.blocks.size())) / kFrameSize;
  out.assign(frames * kFrameSize, 0);
  FrameFiller stream(out.data());
  stream.Put(journal.originalLength);
  stream.Put(journal.newLength);
  stream.Put(static_cast<uint32_t>(journal.blocks.size()));
  stream.Put(static_cast<uint32_t>(journal.generations.size()));
  stream.Put(journal.copy.present ? 1 : 0);
  stream.Put(static_cast<uint32_t>(journal.name.size()));
  auto putId = [&](const FileId& id) {
    stream.Put(id.present ? 1 : 0);
    stream.Put(id.length);
    stream.Put(id.head);
  };
  putId(journal.copy);
  for (const FileId& id : journal.generations) putId(id);
  stream.Put(reinterpret_cast<const uint8_t*>(journal.name.data()), journal.name.size());
  for (size_t i = 0; i < journal.blocks.size(); ++i) {
    stream.Put(journal.blocks[i]);
    stream.Put(journal.Original(i), kBlockSize);
  }
  for (uint32_t sum : journal.written) stream.Put(sum);
  for (uint32_t sum : journal.appended) stream.Put(sum);
  SealFrames(out.data(), frames, nonce, journal);
}

bool FrameHolds(const uint8_t* frame, uint32_t index) {
  return std::memcmp(frame + kPayload, kFrameMagic, 8) == 0 &&
         Get32(frame + 252) == FrameChecksum(frame, index);
}

// What the bytes from kJournalOffset to the end are: a complete journal
// (decoded), a torn one (only its original length known), or nothing of ours.
enum class Found { kNothing, kTorn, kComplete };

Found Decode(const std::vector<uint8_t>& tail, Journal& journal) {
  const size_t frames = tail.size() / kFrameSize;
  bool allHold = frames > 0 && tail.size() % kFrameSize == 0;
  bool any = false;
  uint64_t nonce = 0;
  for (size_t i = frames; i-- > 0;) {
    const uint8_t* frame = &tail[i * kFrameSize];
    if (!FrameHolds(frame, static_cast<uint32_t>(i))) {
      allHold = false;
      continue;
    }
    if (!any) {
      nonce = Get64(frame + 232);
      journal.originalLength = Get32(frame + 240);
      journal.head = Get32(frame + 244);
      journal.last = Get32(frame + 248);
      any = true;
    } else if (Get64(frame + 232) != nonce || Get32(frame + 240) != journal.originalLength ||
               Get32(frame + 244) != journal.head || Get32(frame + 248) != journal.last) {
      allHold = false;
    }
  }
  if (!any || journal.originalLength > kJournalOffset) return Found::kNothing;
  if (!allHold) return Found::kTorn;
  std::vector<uint8_t> stream(frames * kPayload);
  for (size_t i = 0; i < frames; ++i) std::memcpy(&stream[i * kPayload], &tail[i * kFrameSize], kPayload);
  if (stream.size() < kStreamHeader + kIdentitySize) return Found::kTorn;
  const uint8_t* in = stream.data();
  const uint32_t records = Get32(in + 8);
  const uint32_t generations = Get32(in + 12);
  const uint32_t nameLength = Get32(in + 20);
  if (Get32(in) != journal.originalLength || records > kMaxBlocks || generations > 9 || nameLength > kLongestName)
    return Found::kTorn;
  const uint32_t newLength = Get32(in + 4);
  if (newLength > kJournalOffset) return Found::kTorn;
  const uint32_t appended =
      BlocksOf(newLength) > BlocksOf(journal.originalLength) ? BlocksOf(newLength) - BlocksOf(journal.originalLength) : 0;
  const size_t named = kStreamHeader + (generations + 1) * kIdentitySize;
  const size_t identities = named + nameLength;
  const size_t sums = identities + size_t{records} * kRecordSize;
  const size_t length = sums + (size_t{records} + appended) * 4;
  if ((length + kPayload - 1) / kPayload != frames) return Found::kTorn;
  journal.newLength = newLength;
  journal.copy = GetId(in + kStreamHeader);
  journal.copy.present = journal.copy.present && (Get32(in + 16) & 1) != 0;
  for (uint32_t k = 0; k < generations; ++k)
    journal.generations.push_back(GetId(in + kStreamHeader + (k + 1) * kIdentitySize));
  journal.name.assign(reinterpret_cast<const char*>(in + named), nameLength);
  journal.originals.reserve(size_t{records} * kBlockSize);
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t* at = in + identities + size_t{i} * kRecordSize;
    journal.blocks.push_back(Get32(at));
    journal.originals.insert(journal.originals.end(), at + 4, at + 4 + kBlockSize);
  }
  for (uint32_t i = 0; i < records; ++i) journal.written.push_back(Get32(in + sums + size_t{i} * 4));
  for (uint32_t i = 0; i < appended; ++i)
    journal.appended.push_back(Get32(in + sums + (size_t{records} + i) * 4));
  return Found::kComplete;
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
  int fd = Host().Open(Folder(realPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return LastHostError();
  int result = Host().SyncData(fd) == 0 ? 0 : LastHostError();
  Host().Close(fd);
  return result;
}

// Moves `count` bytes at `offset` with as few host calls as the host allows
// (a run of blocks, a whole journal: one call), retrying interrupted and
// partial transfers; 0 or a host error.
template <typename Transfer>
int TransferAll(uint32_t offset, size_t count, Transfer transfer) {
  for (size_t done = 0; done < count;) {
    errno = 0;
    ssize_t moved = transfer(done, static_cast<off_t>(offset) + static_cast<off_t>(done), count - done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return moved < 0 ? LastHostError() : (errno != 0 ? errno : EIO);
    done += static_cast<size_t>(moved);
  }
  return 0;
}

int WriteAll(int fd, uint32_t offset, const uint8_t* bytes, size_t count) {
  return TransferAll(offset, count, [&](size_t done, off_t at, size_t left) {
    return Host().PWrite(fd, bytes + done, left, at);
  });
}

int ReadAll(int fd, uint32_t offset, uint8_t* bytes, size_t count) {
  return TransferAll(offset, count, [&](size_t done, off_t at, size_t left) {
    return Host().PRead(fd, bytes + done, left, at);
  });
}

// The identity of an open file: its length and first block.
int IdentifyOpen(int fd, const struct stat& info, FileId& id) {
  uint8_t head[kBlockSize];
  auto count = static_cast<uint16_t>(std::min<off_t>(info.st_size, kBlockSize));
  if (int result = ReadAt(fd, 0, head, count); result != 0) return result;
  id = FileId{true, static_cast<uint32_t>(std::min<off_t>(info.st_size, UINT32_MAX)), Checksum(head, count)};
  return 0;
}

// What a name holds: nothing (ENOENT), a regular file (its identity), else
// an error. A symbolic link is never followed.
int Identify(const std::string& name, FileId& id) {
  id = FileId{};
  int fd = Host().Open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return errno == ELOOP ? EINVAL : LastHostError();
  }
  struct stat info;
  int result = Host().Fstat(fd, &info) == 0 ? 0 : LastHostError();
  if (result == 0 && S_ISDIR(info.st_mode)) result = EISDIR;
  if (result == 0 && !S_ISREG(info.st_mode)) result = EINVAL;
  if (result == 0) result = IdentifyOpen(fd, info, id);
  Host().Close(fd);
  return result;
}

// Puts every generation back under its own name and deletes the old file's
// copy. The renames of a rotation are made in one order and a crash keeps a
// first part of them: the names present now, and what they hold, tell how
// far it got. Names that fit no point of the rotation are left alone.
void UndoRotation(const std::string& realPath, const Journal& journal) {
  const auto n = static_cast<int>(journal.generations.size());
  // Names: BK1..BKn at [0, n), NAME-oldest at n, NAME-backup at n + 1.
  std::vector<std::string> names;
  for (int k = 1; k <= n; ++k) names.push_back(BackupName(realPath, k));
  names.push_back(AsideName(realPath));
  names.push_back(CopyName(realPath));
  std::vector<FileId> now(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    if (Identify(names[i], now[i]) != 0) return;
  // The placement before the rotation and its renames, in order.
  std::vector<FileId> placed(names.size());
  for (int k = 0; k < n; ++k) placed[k] = journal.generations[k];
  placed[n + 1] = journal.copy;
  std::vector<std::pair<int, int>> renames;
  for (int k = n - 1; k >= 0; --k)
    if (journal.generations[k].present) renames.emplace_back(k, k == n - 1 ? n : k + 1);
  if (journal.copy.present) renames.emplace_back(n + 1, 0);
  // The furthest point whose placement is what the names hold now.
  int done = -1;
  std::vector<FileId> at = placed;
  for (size_t step = 0;; ++step) {
    // Until the copy is renamed, its name may hold a copy begun or nothing.
    std::vector<FileId> seen = now;
    if (journal.copy.present && step + 1 <= renames.size() && at[n + 1] == journal.copy) seen[n + 1] = at[n + 1];
    if (at == seen) done = static_cast<int>(step);
    if (step == renames.size()) break;
    at[renames[step].second] = at[renames[step].first];
    at[renames[step].first] = FileId{};
  }
  if (done < 0) return;
  for (int step = done; step-- > 0;)
    if (Host().Rename(names[renames[step].second].c_str(), names[renames[step].first].c_str()) != 0) return;
  const bool copyGone = journal.copy.present && Host().Unlink(names[n + 1].c_str()) == 0;
  if (done > 0 || copyGone) SyncFolder(realPath);
}

// Writes the originals back, then restores the length; 0 or a host error.
// The flush between keeps the cut from reaching the disk before them.
int RestoreFile(int fd, const Journal& journal) {
  for (size_t i = 0; i < journal.blocks.size(); ++i) {
    uint64_t at = uint64_t{journal.blocks[i]} * kBlockSize;
    if (at + kBlockSize > uint64_t{kJournalOffset}) continue;
    if (int result = WriteAll(fd, static_cast<uint32_t>(at), journal.Original(i), kBlockSize);
        result != 0)
      return result;
  }
  if (!journal.blocks.empty() && Host().SyncData(fd) != 0) return LastHostError();
  if (Host().Truncate(fd, journal.originalLength) != 0) return LastHostError();
  if (Host().SyncData(fd) != 0) return LastHostError();
  return 0;
}

// Blocks [first, first + count) of the target as they are now, in one read;
// bytes past its end read as zeros.
int ReadOriginals(const CommitTarget& target, uint32_t first, uint32_t count, uint8_t* out) {
  const uint32_t at = first * kBlockSize;
  const uint32_t present = std::min<uint32_t>(count * kBlockSize, target.baseLength - at);
  std::memset(out + present, 0, size_t{count} * kBlockSize - present);
  return ReadAll(target.fd, at, out, present);
}

}  // namespace

std::string BackupName(const std::string& realPath, int revision) {
  std::string name = realPath;
  ReplaceExtension(name, ".BK?");
  name.back() = static_cast<char>('0' + revision);
  return name;
}

bool LeftoversPresent(const std::string& realPath) {
  struct stat info;
  return Host().Stat(CopyName(realPath).c_str(), &info) == 0 || errno != ENOENT ||
         Host().Stat(AsideName(realPath).c_str(), &info) == 0 || errno != ENOENT;
}

void RemoveLeftovers(const std::string& realPath) {
  for (const std::string& name : {CopyName(realPath), AsideName(realPath)}) {
    FileId id;
    if (Identify(name, id) == 0 && id.present) Host().Unlink(name.c_str());
  }
}

namespace {

// Reads and decodes what lies past kJournalOffset: 0 with `found` set, or an
// error.
int ReadJournal(int fd, off_t length, Journal& journal, Found& found) {
  found = Found::kNothing;
  if (!JournalMayFollow(length) || length > kJournalOffset + kLongestJournal) return 0;
  try {
    std::vector<uint8_t> tail(static_cast<size_t>(length - kJournalOffset));
    if (int result = ReadAll(fd, static_cast<uint32_t>(kJournalOffset), tail.data(), tail.size()); result != 0)
      return result;
    found = Decode(tail, journal);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

bool AllZero(const uint8_t* bytes, size_t count) {
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Whether the file below kJournalOffset is what the commit that wrote this
// journal could have left (see the note on top): 0, STORAGE_ERROR_FOREIGN_TAIL,
// or a host error. Reads the 16 MiB a megabyte at a time (mostly a hole).
int Bound(int fd, const Journal& journal, bool complete) {
  const uint32_t oldLength = journal.originalLength;
  const uint32_t oldBlocks = BlocksOf(oldLength);
  const uint32_t newBlocks = complete ? BlocksOf(journal.newLength) : 0;
  const uint32_t end = complete ? std::max(oldLength, journal.newLength) : oldLength;
  const uint32_t lastBlock = oldLength == 0 ? 0 : (oldLength - 1) / kBlockSize;
  constexpr uint32_t kChunk = uint32_t{1} << 20;
  try {
    std::vector<int32_t> recordOf;  // block -> its record, -1 for none
    if (complete) {
      recordOf.assign(kMaxBlocks, -1);
      for (size_t i = 0; i < journal.blocks.size(); ++i) {
        if (journal.blocks[i] >= kMaxBlocks) return STORAGE_ERROR_FOREIGN_TAIL;
        recordOf[journal.blocks[i]] = static_cast<int32_t>(i);
      }
    }
    std::vector<uint8_t> chunk(kChunk);
    for (uint32_t at = 0; at < uint32_t{kJournalOffset}; at += kChunk) {
      if (int result = ReadAll(fd, at, chunk.data(), kChunk); result != 0) return result;
      for (uint32_t b = at / kBlockSize; b < (at + kChunk) / kBlockSize; ++b) {
        const uint8_t* now = &chunk[b * kBlockSize - at];
        const int32_t record = complete ? recordOf[b] : -1;
        // The block as a rollback leaves it.
        const uint8_t* old = record >= 0 ? journal.Original(static_cast<size_t>(record)) : now;
        if ((b == 0 && BlockChecksum(old, 0, oldLength) != journal.head) ||
            (b == lastBlock && BlockChecksum(old, b, oldLength) != journal.last))
          return STORAGE_ERROR_FOREIGN_TAIL;
        if (record >= 0) {
          if (std::memcmp(now, old, kBlockSize) != 0 &&
              Checksum(now, kBlockSize) != journal.written[static_cast<size_t>(record)])
            return STORAGE_ERROR_FOREIGN_TAIL;
          continue;
        }
        if (b >= oldBlocks && b < newBlocks) {
          if (!AllZero(now, kBlockSize) && Checksum(now, kBlockSize) != journal.appended[b - oldBlocks])
            return STORAGE_ERROR_FOREIGN_TAIL;
          continue;
        }
        // Past both lengths nothing was ever written.
        const uint32_t from = std::max(end, b * kBlockSize);
        if (from < (b + 1) * kBlockSize && !AllZero(now + (from - b * kBlockSize), (b + 1) * kBlockSize - from))
          return STORAGE_ERROR_FOREIGN_TAIL;
      }
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

}  // namespace

int ExamineTail(int fd) {
  struct stat info;
  if (Host().Fstat(fd, &info) != 0) return LastHostError();
  Journal journal;
  Found found;
  if (int result = ReadJournal(fd, info.st_size, journal, found); result != 0) return result;
  if (found == Found::kNothing) return STORAGE_ERROR_INVALID;
  return Bound(fd, journal, found == Found::kComplete);
}

int RecoverFile(int fd, const std::string& realPath) {
  struct stat info;
  if (Host().Fstat(fd, &info) != 0) return LastHostError();
  if (!JournalMayFollow(info.st_size)) {
    RemoveLeftovers(realPath);
    return 0;
  }
  Journal journal;
  Found found;
  if (int result = ReadJournal(fd, info.st_size, journal, found); result != 0) return result;
  if (found == Found::kNothing) return STORAGE_ERROR_INVALID;
  if (int bound = Bound(fd, journal, found == Found::kComplete); bound != 0) return bound;
  // The backups lie beside the name the writer saved through, while that
  // name still leads to this file (another link of it, in another folder
  // maybe); else beside this name (the folder was copied, say).
  std::string base = realPath;
  struct stat named;
  if (!journal.name.empty() && Host().Stat(journal.name.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
      named.st_ino == info.st_ino)
    base = journal.name;
  if (found == Found::kComplete) {
    UndoRotation(base, journal);
    return RestoreFile(fd, journal);
  }
  // Torn: the storage below was never touched; only the tail goes.
  if (Host().Truncate(fd, journal.originalLength) != 0) return LastHostError();
  if (Host().SyncData(fd) != 0) return LastHostError();
  RemoveLeftovers(base);
  return 0;
}

int RollBackUnwritten(int fd, const std::string& realPath, const std::vector<uint8_t>& journal) {
  if (int result = WriteAll(fd, static_cast<uint32_t>(kJournalOffset), journal.data(), journal.size()); result != 0)
    return result;
  if (Host().SyncData(fd) != 0) return LastHostError();
  return RecoverFile(fd, realPath);
}

int CommitChanges(Pager& pager, const CommitTarget& target, const Rotation& rotation, bool& changed,
                  bool& broken, std::vector<uint8_t>& unwrittenJournal) {
  changed = false;
  broken = false;
  HostFileSystem& host = Host();
  const uint32_t newLength = pager.Length();
  // A file given to SaveStorageAs may end inside a block: that block counts.
  const uint32_t oldBlocks = (target.baseLength + kBlockSize - 1) / kBlockSize;
  Journal journal;
  journal.originalLength = target.baseLength;
  journal.newLength = newLength;
  journal.name = target.realPath.size() <= kLongestName ? target.realPath : std::string();
  std::vector<uint32_t> toWrite;
  const uint32_t keptBlocks = (newLength + kBlockSize - 1) / kBlockSize;
  // The first block cut off, wholly or in part (a block the cut splits
  // counts when the journal does not hold it already).
  uint32_t cutFrom = newLength / kBlockSize;
  // The caller's copy of the file, taken when it covers whole blocks.
  if (target.fileCopy != nullptr && target.baseLength % kBlockSize == 0) journal.fileCopy = target.fileCopy;
  // The originals of the blocks a shorter storage cuts off: kept out of the
  // journal written at step 1, needed only when the flush after the cut
  // fails (the journal is then written again, with them). Read now, unless
  // the caller's copy holds them.
  std::vector<uint8_t> cutOff;
  const uint8_t zeros[kBlockSize] = {};
  const uint32_t zerosSum = Checksum(zeros, kBlockSize);
  try {
    // Blocks appended and not held stay zeros (the cut to the new length
    // makes them).
    if (keptBlocks > oldBlocks) journal.appended.assign(keptBlocks - oldBlocks, zerosSum);
    // The original of every held block below both ends, read one run of
    // consecutive blocks at a time straight into the journal's records;
    // blocks that did not change are left out.
    const std::vector<uint32_t> held = pager.HeldBlocks();
    const uint32_t bothEnds = std::min(oldBlocks, keptBlocks);
    if (journal.fileCopy == nullptr) {
      // Room for every record, those of a failed cut's journal included:
      // reserved, not touched, so it costs no copying as records are added.
      const size_t below = std::lower_bound(held.begin(), held.end(), bothEnds) - held.begin();
      journal.originals.reserve((below + (oldBlocks > cutFrom ? oldBlocks - cutFrom : 0)) * kBlockSize);
    }
    for (size_t i = 0; i < held.size() && held[i] < keptBlocks;) {
      if (held[i] >= oldBlocks) {  // appended: there is no original
        journal.appended[held[i] - oldBlocks] = Checksum(pager.HeldBytes(held[i]), kBlockSize);
        toWrite.push_back(held[i++]);
        continue;
      }
      size_t j = i + 1;
      while (j < held.size() && held[j] == held[j - 1] + 1 && held[j] < bothEnds) ++j;
      const size_t first = journal.originals.size();
      const uint8_t* run = nullptr;
      if (journal.fileCopy != nullptr) {
        run = journal.fileCopy + size_t{held[i]} * kBlockSize;
      } else {
        journal.originals.resize(first + (j - i) * kBlockSize);
        if (int result = ReadOriginals(target, held[i], static_cast<uint32_t>(j - i), &journal.originals[first]);
            result != 0)
          return result;
        run = &journal.originals[first];
      }
      size_t kept = first;
      for (size_t k = i; k < j; ++k) {
        const uint8_t* original = run + (k - i) * kBlockSize;
        if (std::memcmp(original, pager.HeldBytes(held[k]), kBlockSize) == 0) continue;
        if (journal.fileCopy == nullptr) {
          if (&journal.originals[kept] != original) std::memmove(&journal.originals[kept], original, kBlockSize);
          kept += kBlockSize;
        }
        journal.blocks.push_back(held[k]);
        journal.written.push_back(Checksum(pager.HeldBytes(held[k]), kBlockSize));
        toWrite.push_back(held[k]);
      }
      if (journal.fileCopy == nullptr) journal.originals.resize(kept);
      i = j;
    }
    // Nothing writes at or past the new length before the cut, and a rollback
    // before the cut finds those blocks as they were: the journal keeps no
    // record of them (invariant 10).
    if (!journal.blocks.empty() && journal.blocks.back() >= cutFrom) cutFrom = journal.blocks.back() + 1;
    if (cutFrom < oldBlocks && journal.fileCopy == nullptr) {
      cutOff.resize(size_t{oldBlocks - cutFrom} * kBlockSize);
      if (int result = ReadOriginals(target, cutFrom, oldBlocks - cutFrom, cutOff.data()); result != 0)
        return result;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (toWrite.empty() && newLength == target.baseLength) return 0;

  // The old storage's first and last blocks bind the journal to this file.
  if (target.baseLength > 0) {
    uint8_t block[kBlockSize];
    auto oldBlock = [&](uint32_t number) {
      if (journal.fileCopy != nullptr) {
        std::memcpy(block, journal.fileCopy + size_t{number} * kBlockSize, kBlockSize);
        return 0;
      }
      auto found = std::lower_bound(journal.blocks.begin(), journal.blocks.end(), number);
      if (found != journal.blocks.end() && *found == number) {
        std::memcpy(block, &journal.originals[size_t(found - journal.blocks.begin()) * kBlockSize], kBlockSize);
        return 0;
      }
      return ReadOriginals(target, number, 1, block);
    };
    const uint32_t lastBlock = (target.baseLength - 1) / kBlockSize;
    if (int result = oldBlock(0); result != 0) return result;
    journal.head = BlockChecksum(block, 0, target.baseLength);
    if (int result = oldBlock(lastBlock); result != 0) return result;
    journal.last = BlockChecksum(block, lastBlock, target.baseLength);
  } else {
    journal.head = journal.last = Checksum(nullptr, 0);
  }

  // Backup names that cannot be rotated fail the save before anything
  // changes. The old file's copy for BK1 is known before it is made: it
  // holds what the file holds now.
  const int revisions = rotation.rotate ? rotation.revisions : 0;
  for (int k = 1; k <= revisions; ++k) {
    FileId id;
    if (int result = Identify(BackupName(target.realPath, k), id); result != 0) return result;
    journal.generations.push_back(id);
  }
  if (revisions > 0 && target.baseLength > 0) {
    struct stat info;
    if (host.Fstat(target.fd, &info) != 0) return LastHostError();
    info.st_size = target.baseLength;
    if (int result = IdentifyOpen(target.fd, info, journal.copy); result != 0) return result;
  }

  // 1. The journal, in the file past any storage, flushed before anything
  // else: from here every opener, by any name, can undo the commit.
  int result = 0;
  std::vector<uint8_t> journalBytes;
  auto writeJournal = [&] {
    int written = WriteAll(target.fd, static_cast<uint32_t>(kJournalOffset), journalBytes.data(), journalBytes.size());
    if (written == 0 && host.SyncData(target.fd) != 0) written = LastHostError();
    return written;
  };
  // Room for the journal written again after a failed cut (with the blocks
  // cut off), made now: nothing may need memory after the cut.
  std::vector<uint8_t> spare;
  const uint64_t againNonce = NewNonce();
  try {
    EncodeInto(journal, NewNonce(), journalBytes);
    if (cutFrom < oldBlocks) {
      const size_t records = journal.blocks.size() + (oldBlocks - cutFrom);
      journal.blocks.reserve(records);
      journal.written.reserve(records);
      spare.reserve(FramesSize(StreamSize(journal, records)));
    }
    // A file-size limit (ulimit -f) below the journal's end fails the save
    // here, before anything is written: a write past it would raise
    // SIGXFSZ, which ends the process unless the caller ignores it.
    const uint64_t journalEnd = uint64_t{kJournalOffset} + std::max(journalBytes.size(), spare.capacity());
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && journalEnd > limit.rlim_cur)
      return EFBIG;
    result = writeJournal();
  } catch (const std::bad_alloc&) {
    result = ENOMEM;
  }
  // A file saved for the first time was made empty by a writer that did not
  // flush its folder: its name must outlast a crash too.
  if (result == 0 && target.baseLength == 0) result = SyncFolder(target.realPath);
  // A failure before the commit point puts everything back at once; what
  // cannot be put back is left to the journal and the next open.
  auto fail = [&](int code) {
    UndoRotation(target.realPath, journal);
    if (RestoreFile(target.fd, journal) != 0) broken = true;
    return code;
  };
  if (result != 0) return fail(result);

  // 2. The copy: made private, then given the file's owner, group and mode,
  // so that it is never more readable than the file.
  const std::string copyName = CopyName(target.realPath);
  if (journal.copy.present) {
    struct stat info;
    if (host.Fstat(target.fd, &info) != 0) return fail(LastHostError());
    host.Unlink(copyName.c_str());
    int copy = host.Open(copyName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) return fail(LastHostError());
    if (host.Fchown(copy, info.st_uid, info.st_gid) != 0) host.Fchown(copy, static_cast<uid_t>(-1), info.st_gid);
    result = CopyFileContents(target.fd, copy, target.baseLength);
    if (result == 0 && host.Fchmod(copy, info.st_mode & 07777) != 0) result = LastHostError();
    if (result == 0 && host.Fsync(copy) != 0) result = LastHostError();
    if (host.Close(copy) != 0 && result == 0) result = LastHostError();
    if (result != 0) return fail(result);
  }

  // 3. The rotation: every name keeps a file at every step.
  if (revisions > 0) {
    const int n = revisions;
    if (journal.generations[n - 1].present &&
        host.Rename(BackupName(target.realPath, n).c_str(), AsideName(target.realPath).c_str()) != 0)
      return fail(LastHostError());
    for (int k = n - 1; k >= 1; --k)
      if (journal.generations[k - 1].present &&
          host.Rename(BackupName(target.realPath, k).c_str(), BackupName(target.realPath, k + 1).c_str()) != 0)
        return fail(LastHostError());
    if (journal.copy.present && host.Rename(copyName.c_str(), BackupName(target.realPath, 1).c_str()) != 0)
      return fail(LastHostError());
    if ((result = SyncFolder(target.realPath)) != 0) return fail(result);
  }

  // 4. The blocks in place, in runs of consecutive blocks: straight from the
  // pager's memory where the run lies in one piece there, else gathered.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < toWrite.size();) {
    size_t j = i + 1;
    bool inOnePiece = true;
    while (j < toWrite.size() && toWrite[j] == toWrite[j - 1] + 1 && j - i < 4096) {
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
      return fail(result);
    i = j;
  }
  if (host.SyncData(target.fd) != 0) return fail(LastHostError());

  // 5. The commit point: the journal goes with the cut to the new length.
  if (host.Truncate(target.fd, newLength) != 0) return fail(LastHostError());
  if (host.SyncData(target.fd) != 0) {
    // Whether the cut reached the disk is unknown: the journal is written
    // again, and only then is the file put back, as before the cut.
    // The blocks cut off are gone from the file now: this journal holds
    // their originals too, so that the rollback puts them back.
    result = LastHostError();
    if (cutFrom < oldBlocks) {
      for (uint32_t block = cutFrom; block < oldBlocks; ++block) {
        journal.blocks.push_back(block);
        journal.written.push_back(zerosSum);
      }
      journal.originals.insert(journal.originals.end(), cutOff.begin(), cutOff.end());
      EncodeInto(journal, againNonce, spare);
      journalBytes.swap(spare);
    }
    if (writeJournal() == 0) return fail(result);
    broken = true;
    unwrittenJournal = std::move(journalBytes);
    return result;
  }
  changed = true;
  // 6. The generation that dropped out.
  if (revisions > 0 && journal.generations[revisions - 1].present)
    host.Unlink(AsideName(target.realPath).c_str());
  return 0;
}

}  // namespace storage
