// A host file system for tests that forwards every call to the plain POSIX
// host, counts the calls by kind, and fails (or shortens) chosen calls.
//
// - Install it with ScopedHost for the span of a test; the library then makes
//   every host call through it (storage::SetHost).
// - A Fault picks the nth call (1-based) among the calls it watches: all
//   calls, or only those of one kind. Counting starts when the fault is added.
//   That call fails with the fault's errno and does nothing; or, with
//   `moveOnly`, a read, write or copy moves at most that many bytes and
//   reports the count, as a host does when a disk fills up part way.
//   `sticky` makes every watched call from the nth on behave that way.
//   Several faults may be armed at once; the first one that fires decides.
// - A Close that is made to fail still closes the descriptor, as POSIX
//   close does when it reports an error, so a test leaks no descriptor.
// - The log (when `recording`) keeps every call with its path and flags, so
//   that a test can look at what the library asked for, or count the calls of
//   one operation and then fail each of them in turn.
//
// Typical exhaustive run:
//   FaultyHost probe; { ScopedHost s(probe); operation(); }   // count: probe.Total()
//   for (int n = 1; n <= total; ++n) {
//     FaultyHost host; host.Add(FailAnyCall(n, EIO));
//     { ScopedHost s(host); operation(); }  ... check the files ...
//   }
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "storage/host_file.hpp"

namespace test_support {

enum class HostCall {
  kOpen,
  kClose,
  kPRead,
  kPWrite,
  kSeekEnd,
  kFsync,
  kTruncate,
  kAllocate,
  kFstat,
  kFchmod,
  kStat,
  kRename,
  kUnlink,
  kLink,
  kCopyRange,
  kLock,
  kTestLock,
  kRealPath,
  kFchown,
};
inline constexpr size_t kHostCallKinds = 19;
const char* HostCallName(HostCall kind);

struct Fault {
  std::optional<HostCall> kind;      // watched calls: this kind only, or every call
  int nth = 1;                       // which watched call, from 1
  int error = EIO;                   // errno of the failure
  std::optional<size_t> moveOnly;    // PRead/PWrite/CopyRange: move this many bytes instead
  bool sticky = false;               // every watched call from the nth on
};

// Shorthands for the usual faults (designated initializers would have to name
// every field under -Wextra).
// The nth call of `kind` fails with `error`; `sticky`: and every later one.
inline Fault FailCall(HostCall kind, int nth, int error, bool sticky = false) {
  Fault f;
  f.kind = kind;
  f.nth = nth;
  f.error = error;
  f.sticky = sticky;
  return f;
}
// The nth host call of any kind fails with `error`; `sticky`: and every later one.
inline Fault FailAnyCall(int nth, int error, bool sticky = false) {
  Fault f;
  f.nth = nth;
  f.error = error;
  f.sticky = sticky;
  return f;
}
// The nth host call of any kind, a transfer, moves at most `bytes`.
inline Fault ShortAnyCall(int nth, size_t bytes) {
  Fault f;
  f.nth = nth;
  f.moveOnly = bytes;
  return f;
}
// The nth call of `kind` (PRead, PWrite or CopyRange) moves at most `bytes`.
inline Fault ShortCall(HostCall kind, int nth, size_t bytes, bool sticky = false) {
  Fault f;
  f.kind = kind;
  f.nth = nth;
  f.moveOnly = bytes;
  f.sticky = sticky;
  return f;
}

struct HostCallRecord {
  HostCall kind;
  std::string path;    // Open, Stat, Unlink: the path; Rename, Link: "from -> to"
  int flags = 0;       // Open only
  mode_t mode = 0;     // Open, Fchmod
  size_t count = 0;    // PRead, PWrite, CopyRange: bytes asked for
  bool failed = false; // this call was made to fail or moved fewer bytes
};

class FaultyHost final : public storage::ForwardingHost {
 public:
  FaultyHost() = default;

  void Add(const Fault& fault);
  void ClearFaults();
  // How many calls were made to fail or shortened so far.
  int FiredCount() const { return fired_; }

  int Count(HostCall kind) const { return counts_[static_cast<size_t>(kind)]; }
  int Total() const;
  void ResetCounts();

  bool recording = true;
  std::vector<HostCallRecord> log;
  // Records of one kind, in call order.
  std::vector<HostCallRecord> Calls(HostCall kind) const;

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t SeekEnd(int fd) override;
  int Fsync(int fd) override;
  int Truncate(int fd, off_t length) override;
  int Allocate(int fd, off_t offset, off_t length) override;
  int Fstat(int fd, struct stat* info) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int Stat(const char* path, struct stat* info) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Link(const char* existing, const char* created) override;
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override;
  int Lock(int fd, short type, off_t start, off_t length) override;
  int TestLock(int fd, short type, off_t start, off_t length) override;
  int RealPath(const char* path, std::string& resolved) override;

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  // Counts the call and logs it; returns the fault that applies to it, if any.
  const Fault* Begin(HostCallRecord record);

  std::array<int, kHostCallKinds> counts_{};
  std::vector<Armed> faults_;
  int fired_ = 0;
};

// A power cut during a run, as a crash test of a database does it: every
// call is forwarded until the `cutAt`-th Fsync, which (and every call after
// it) fails with EIO, as if the machine had stopped. ApplyCut then puts each
// file written since its last completed fsync into a state the disk may be
// left in: the writes since that fsync all lost, all kept, or (kTorn) each
// kept or lost at random, in any order, and torn at 256-byte boundaries.
// Folder changes (a file made, renamed or deleted) since the folder's last
// fsync are kept in order up to a point and lost after it (kAll: all lost,
// kNone: all kept, kTorn: a random point), as a journaling file system
// replays its log. Without an fsync between them, a file's length change and
// its overwrites reach the disk in no fixed order (kTorn shuffles them).
class PowerCutHost final : public storage::ForwardingHost {
 public:
  enum class Loss { kAll, kNone, kTorn };
  PowerCutHost(int cutAt, Loss loss, unsigned seed);
  ~PowerCutHost() override;
  PowerCutHost(const PowerCutHost&) = delete;
  PowerCutHost& operator=(const PowerCutHost&) = delete;

  bool cut() const { return cut_; }
  int fsyncs() const { return fsyncs_; }
  // Rewrites the files as the cut leaves them; call once the run is over.
  void ApplyCut();

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t SeekEnd(int fd) override;
  int Fsync(int fd) override;
  int Truncate(int fd, off_t length) override;
  int Allocate(int fd, off_t offset, off_t length) override;
  int Fstat(int fd, struct stat* info) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int Stat(const char* path, struct stat* info) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Link(const char* existing, const char* created) override;
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override;
  int Lock(int fd, short type, off_t start, off_t length) override;
  int TestLock(int fd, short type, off_t start, off_t length) override;
  int RealPath(const char* path, std::string& resolved) override;

 private:
  struct Pending;
  struct FileState;
  struct FolderChange;
  // Records a change of `path`'s folder (made, renamed, deleted).
  void NoteFolderChange(FolderChange change);
  // The file behind a descriptor, its durable bytes taken before its first
  // unsynced change.
  FileState* Track(int fd);
  bool Dead();
  int cutAt_;
  Loss loss_;
  unsigned seed_;
  bool cut_ = false;
  int fsyncs_ = 0;
  std::vector<std::pair<int, std::string>> paths_;  // descriptor -> path
  std::vector<FileState*> files_;
  std::vector<FolderChange*> folderChanges_;  // in call order, all folders
};

// Installs a host for the life of the object and puts the previous one back.
class ScopedHost {
 public:
  explicit ScopedHost(storage::HostFileSystem& host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  storage::HostFileSystem* previous_;
};

}  // namespace test_support
