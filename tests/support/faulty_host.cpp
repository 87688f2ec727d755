// Fault-injecting host file system: see faulty_host.hpp.
#include "tests/support/faulty_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <cstdlib>

namespace test_support {

// Indexes the table by the enum's value, so the names must stay in the same order as HostCall's
// members and number kHostCallKinds.
const char* HostCallName(HostCall kind) {
  static const char* const names[kHostCallKinds] = {
      "Open", "Close", "PRead",  "PWrite", "SeekEnd", "Fsync", "Truncate", "Allocate", "Fstat",
      "Fchmod", "Stat", "Rename", "Unlink", "Link",   "CopyRange", "Lock", "TestLock", "RealPath", "Fchown"};
  return names[static_cast<size_t>(kind)];
}

// A newly armed fault starts with no calls seen, so its nth counts from the first watched call
// after this Add.
void FaultyHost::Add(const Fault& fault) { faults_.push_back(Armed{fault, 0}); }

void FaultyHost::ClearFaults() { faults_.clear(); }

// Sums the per-kind counters, so it is every call made since construction or the last ResetCounts,
// failed ones included.
int FaultyHost::Total() const { return std::accumulate(counts_.begin(), counts_.end(), 0); }

// Only counters and log are cleared; armed faults keep their seen counts and FiredCount is not
// reset.
void FaultyHost::ResetCounts() {
  counts_.fill(0);
  log.clear();
}

std::vector<HostCallRecord> FaultyHost::Calls(HostCall kind) const {
  std::vector<HostCallRecord> result;
  std::copy_if(log.begin(), log.end(), std::back_inserter(result),
               [kind](const HostCallRecord& r) { return r.kind == kind; });
  return result;
}

// Every armed fault that watches this kind advances its own count, even after an earlier one has
// already decided, so each keeps counting independently. The first fault in Add order that hits is
// returned. Example: nth 3 and sticky: the first two watched calls pass, the third and every later
// one fire.
const Fault* FaultyHost::Begin(HostCallRecord record) {
  ++counts_[static_cast<size_t>(record.kind)];
  const Fault* decided = nullptr;
  for (Armed& armed : faults_) {
    if (armed.fault.kind && *armed.fault.kind != record.kind) continue;
    ++armed.seen;
    bool hit = armed.seen == armed.fault.nth || (armed.fault.sticky && armed.seen > armed.fault.nth);
    if (hit && decided == nullptr) decided = &armed.fault;
  }
  if (decided != nullptr) ++fired_;
  // record is a copy, so failed is set here on the logged copy, before it is moved into the log.
  record.failed = decided != nullptr;
  if (recording) log.push_back(std::move(record));
  return decided;
}

namespace {

// Value-initialised so that flags, mode and count stay zero for calls that do not fill them in.
HostCallRecord Record(HostCall kind, std::string path = {}) {
  HostCallRecord record{};
  record.kind = kind;
  record.path = std::move(path);
  return record;
}

HostCallRecord OpenRecord(const char* path, int flags, mode_t mode) {
  HostCallRecord record = Record(HostCall::kOpen, path);
  record.flags = flags;
  record.mode = mode;
  return record;
}

// The failure of a call that a fault stops.
template <typename T>
T Fail(const Fault& fault) {
  // Sets errno and returns -1 in the caller's return type, which is the POSIX failure convention
  // for every call wrapped here.
  errno = fault.error;
  return static_cast<T>(-1);
}

}  // namespace

int FaultyHost::Open(const char* path, int flags, mode_t mode) {
  if (const Fault* f = Begin(OpenRecord(path, flags, mode))) return Fail<int>(*f);
  return ForwardingHost::Open(path, flags, mode);
}

int FaultyHost::Close(int fd) {
  const Fault* f = Begin(Record(HostCall::kClose));
  // The descriptor is closed before the fault is reported, so an injected close failure leaks
  // nothing.
  int result = ForwardingHost::Close(fd);
  return f ? Fail<int>(*f) : result;
}

ssize_t FaultyHost::PRead(int fd, void* buffer, size_t count, off_t offset) {
  HostCallRecord record = Record(HostCall::kPRead);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    // Without moveOnly the call fails outright; with it the read goes ahead but asks for at most
    // that many bytes. The record keeps the count originally asked for.
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::PRead(fd, buffer, count, offset);
}

ssize_t FaultyHost::PWrite(int fd, const void* buffer, size_t count, off_t offset) {
  HostCallRecord record = Record(HostCall::kPWrite);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::PWrite(fd, buffer, count, offset);
}

off_t FaultyHost::SeekEnd(int fd) {
  if (const Fault* f = Begin(Record(HostCall::kSeekEnd))) return Fail<off_t>(*f);
  return ForwardingHost::SeekEnd(fd);
}

int FaultyHost::Fsync(int fd) {
  if (const Fault* f = Begin(Record(HostCall::kFsync))) return Fail<int>(*f);
  return ForwardingHost::Fsync(fd);
}

int FaultyHost::Truncate(int fd, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kTruncate))) return Fail<int>(*f);
  return ForwardingHost::Truncate(fd, length);
}

int FaultyHost::Allocate(int fd, off_t offset, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kAllocate))) return Fail<int>(*f);
  return ForwardingHost::Allocate(fd, offset, length);
}

int FaultyHost::Fstat(int fd, struct stat* info) {
  if (const Fault* f = Begin(Record(HostCall::kFstat))) return Fail<int>(*f);
  return ForwardingHost::Fstat(fd, info);
}

int FaultyHost::Fchmod(int fd, mode_t mode) {
  HostCallRecord record = Record(HostCall::kFchmod);
  record.mode = mode;
  if (const Fault* f = Begin(record)) return Fail<int>(*f);
  return ForwardingHost::Fchmod(fd, mode);
}

int FaultyHost::Fchown(int fd, uid_t owner, gid_t group) {
  if (const Fault* f = Begin(Record(HostCall::kFchown))) return Fail<int>(*f);
  return ForwardingHost::Fchown(fd, owner, group);
}

int FaultyHost::Stat(const char* path, struct stat* info) {
  if (const Fault* f = Begin(Record(HostCall::kStat, path))) return Fail<int>(*f);
  return ForwardingHost::Stat(path, info);
}

int FaultyHost::Rename(const char* from, const char* to) {
  // Rename and Link log both paths in one string as "from -> to".
  if (const Fault* f = Begin(Record(HostCall::kRename, std::string(from) + " -> " + to)))
    return Fail<int>(*f);
  return ForwardingHost::Rename(from, to);
}

int FaultyHost::Unlink(const char* path) {
  if (const Fault* f = Begin(Record(HostCall::kUnlink, path))) return Fail<int>(*f);
  return ForwardingHost::Unlink(path);
}

int FaultyHost::Link(const char* existing, const char* created) {
  if (const Fault* f = Begin(Record(HostCall::kLink, std::string(existing) + " -> " + created)))
    return Fail<int>(*f);
  return ForwardingHost::Link(existing, created);
}

ssize_t FaultyHost::CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) {
  HostCallRecord record = Record(HostCall::kCopyRange);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::CopyRange(from, fromOffset, to, toOffset, count);
}

int FaultyHost::Lock(int fd, short type, off_t start, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kLock))) return Fail<int>(*f);
  return ForwardingHost::Lock(fd, type, start, length);
}

int FaultyHost::TestLock(int fd, short type, off_t start, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kTestLock))) return Fail<int>(*f);
  return ForwardingHost::TestLock(fd, type, start, length);
}

int FaultyHost::RealPath(const char* path, std::string& resolved) {
  if (const Fault* f = Begin(Record(HostCall::kRealPath, path))) return Fail<int>(*f);
  return ForwardingHost::RealPath(path, resolved);
}

// One unsynced change: a write of bytes at offset, or, when truncate is set, a length change to
// offset.
struct PowerCutHost::Pending {
  bool truncate = false;
  off_t offset = 0;  // or the new length
  std::vector<uint8_t> bytes;
};

struct PowerCutHost::FileState {
  std::string path;
  std::vector<uint8_t> durable;  // the content as of the last completed fsync
  std::vector<Pending> pending;  // changes since, in order
};

// A change of a folder's entries, and what undoing it needs.
struct PowerCutHost::FolderChange {
  enum Kind { kMade, kRenamed, kDeleted } kind;
  std::string folder;
  std::string path;        // made, deleted: the name; renamed: the new name
  std::string from;        // renamed: the old name
  bool replaced = false;   // renamed over a file, or deleted: its bytes and mode follow
  std::vector<uint8_t> bytes;
  mode_t mode = 0;
};

namespace {

// Returns the part before the last slash: "a/b/c" gives "a/b", "/x" gives "/", and a bare "x"
// gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A regular file's bytes and mode (not following a link); false if none.
bool Snapshot(const std::string& path, std::vector<uint8_t>& bytes, mode_t& mode) {
  struct stat info;
  // lstat plus O_NOFOLLOW means a symbolic link is never read through, and only regular files
  // count.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bytes.resize(static_cast<size_t>(info.st_size));
  bool whole = ::pread(fd, bytes.data(), bytes.size(), 0) == info.st_size;
  ::close(fd);
  // Keeps only the permission and special bits, which is what PutBack reapplies.
  mode = info.st_mode & 07777;
  return whole;
}

// The mode passed to open only applies when the file is created and is subject to the umask, so
// the explicit fchmod is what sets the exact saved mode. A short write aborts the test run rather
// than leaving half a file.
void PutBack(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

PowerCutHost::PowerCutHost(int cutAt, Loss loss, unsigned seed) : cutAt_(cutAt), loss_(loss), seed_(seed) {}

// files_ and folderChanges_ hold owned raw pointers, which is why copying is deleted.
PowerCutHost::~PowerCutHost() {
  for (FileState* file : files_) delete file;
  for (FolderChange* change : folderChanges_) delete change;
}

void PowerCutHost::NoteFolderChange(FolderChange change) {
  folderChanges_.push_back(new FolderChange(std::move(change)));
}

// Once cut, each call reports failure with errno EIO without reaching the host.
bool PowerCutHost::Dead() {
  if (cut_) errno = EIO;
  return cut_;
}

// Returns null for a descriptor PowerCutHost did not open. A new state reads the file's current
// content as durable; callers call this before forwarding a change, so that content predates it. A
// failed read leaves durable empty.
PowerCutHost::FileState* PowerCutHost::Track(int fd) {
  std::string path;
  for (const auto& [known, name] : paths_)
    if (known == fd) path = name;
  if (path.empty()) return nullptr;
  for (FileState* file : files_)
    if (file->path == path) return file;
  auto* file = new FileState;
  file->path = path;
  struct stat info;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    file->durable.resize(static_cast<size_t>(info.st_size));
    if (::pread(fd, file->durable.data(), file->durable.size(), 0) != info.st_size) file->durable.clear();
  }
  files_.push_back(file);
  return file;
}

int PowerCutHost::Open(const char* path, int flags, mode_t mode) {
  if (Dead()) return -1;
  struct stat info;
  // The file's existence is checked before the open, so only a file that this O_CREAT actually
  // made is recorded as made.
  const bool existed = ::lstat(path, &info) == 0;
  int fd = ForwardingHost::Open(path, flags, mode);
  if (fd >= 0 && !existed && (flags & O_CREAT)) {
    FolderChange made{FolderChange::kMade, FolderOf(path), path, {}, false, {}, 0};
    NoteFolderChange(std::move(made));
  }
  if (fd >= 0) {
    // Descriptor numbers are reused, so any older mapping for fd is dropped before the new path is
    // recorded.
    std::erase_if(paths_, [fd](const auto& entry) { return entry.first == fd; });
    paths_.emplace_back(fd, path);
  }
  return fd;
}

int PowerCutHost::Close(int fd) {
  std::erase_if(paths_, [fd](const auto& entry) { return entry.first == fd; });
  return ForwardingHost::Close(fd);  // descriptors go even after the cut
}

ssize_t PowerCutHost::PRead(int fd, void* buffer, size_t count, off_t offset) {
  return Dead() ? -1 : ForwardingHost::PRead(fd, buffer, count, offset);
}

ssize_t PowerCutHost::PWrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (Dead()) return -1;
  // Track must run before the write so the durable snapshot does not already include it.
  FileState* file = Track(fd);
  ssize_t wrote = ForwardingHost::PWrite(fd, buffer, count, offset);
  // Only the bytes the host reports written are kept as pending.
  if (file != nullptr && wrote > 0) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    file->pending.push_back(Pending{false, offset, std::vector<uint8_t>(bytes, bytes + wrote)});
  }
  return wrote;
}

off_t PowerCutHost::SeekEnd(int fd) { return Dead() ? -1 : ForwardingHost::SeekEnd(fd); }

int PowerCutHost::Fsync(int fd) {
  if (Dead()) return -1;
  // fsyncs_ counts only calls made while alive, starting at 1, so a cutAt_ of zero or less never
  // cuts. The cutting fsync itself never reaches the host.
  if (++fsyncs_ == cutAt_) {
    cut_ = true;
    errno = EIO;
    return -1;
  }
  int result = ForwardingHost::Fsync(fd);
  // After a successful flush, the descriptor's path is looked up. If it is a folder, its recorded
  // entry changes become permanent. If it is a file, its state is dropped, so its next change
  // re-reads fresh durable bytes.
  if (result == 0) {
    std::string path;
    for (const auto& [known, name] : paths_)
      if (known == fd) path = name;
    // A folder's flush makes its changes so far lasting.
    std::erase_if(folderChanges_, [&path](FolderChange* change) {
      if (change->folder != path) return false;
      delete change;
      return true;
    });
    std::erase_if(files_, [&path](FileState* file) {
      if (file->path != path) return false;
      delete file;
      return true;
    });
  }
  return result;
}

int PowerCutHost::Truncate(int fd, off_t length) {
  if (Dead()) return -1;
  FileState* file = Track(fd);
  int result = ForwardingHost::Truncate(fd, length);
  if (file != nullptr && result == 0) file->pending.push_back(Pending{true, length, {}});
  return result;
}

int PowerCutHost::Allocate(int fd, off_t offset, off_t length) {
  return Dead() ? -1 : ForwardingHost::Allocate(fd, offset, length);
}
int PowerCutHost::Fstat(int fd, struct stat* info) { return Dead() ? -1 : ForwardingHost::Fstat(fd, info); }
int PowerCutHost::Fchmod(int fd, mode_t mode) { return Dead() ? -1 : ForwardingHost::Fchmod(fd, mode); }
int PowerCutHost::Fchown(int fd, uid_t owner, gid_t group) {
  return Dead() ? -1 : ForwardingHost::Fchown(fd, owner, group);
}
int PowerCutHost::Stat(const char* path, struct stat* info) {
  return Dead() ? -1 : ForwardingHost::Stat(path, info);
}
int PowerCutHost::Rename(const char* from, const char* to) {
  if (Dead()) return -1;
  // Snapshot is taken before the rename, because afterwards the overwritten file at `to` is gone
  // and undoing the rename could not restore it.
  FolderChange renamed{FolderChange::kRenamed, FolderOf(to), to, from, false, {}, 0};
  renamed.replaced = Snapshot(to, renamed.bytes, renamed.mode);
  int result = ForwardingHost::Rename(from, to);
  if (result == 0) {
    // Tracked state follows the rename, so ApplyCut rewrites the file under its new name.
    for (FileState* file : files_)
      if (file->path == from) file->path = to;
    NoteFolderChange(std::move(renamed));
  }
  return result;
}
int PowerCutHost::Unlink(const char* path) {
  if (Dead()) return -1;
  // An unlink is recorded only when the old content could be saved, since undoing it means writing
  // those bytes back. Dropping its file state keeps ApplyCut from recreating the file from pending
  // writes.
  FolderChange deleted{FolderChange::kDeleted, FolderOf(path), path, {}, false, {}, 0};
  deleted.replaced = Snapshot(path, deleted.bytes, deleted.mode);
  int result = ForwardingHost::Unlink(path);
  if (result == 0 && deleted.replaced) NoteFolderChange(std::move(deleted));
  if (result == 0)
    std::erase_if(files_, [path](FileState* file) {
      if (file->path != path) return false;
      delete file;
      return true;
    });
  return result;
}
int PowerCutHost::Link(const char* existing, const char* created) {
  return Dead() ? -1 : ForwardingHost::Link(existing, created);
}

ssize_t PowerCutHost::CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) {
  if (Dead()) return -1;
  FileState* file = Track(to);
  ssize_t moved = ForwardingHost::CopyRange(from, fromOffset, to, toOffset, count);
  if (file != nullptr && moved > 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(moved));
    // The destination is read back to learn which bytes the copy placed. The change is recorded
    // only if that read returns all of them.
    if (::pread(to, bytes.data(), bytes.size(), toOffset) == moved)
      file->pending.push_back(Pending{false, toOffset, std::move(bytes)});
  }
  return moved;
}

int PowerCutHost::Lock(int fd, short type, off_t start, off_t length) {
  return Dead() ? -1 : ForwardingHost::Lock(fd, type, start, length);
}
int PowerCutHost::TestLock(int fd, short type, off_t start, off_t length) {
  return Dead() ? -1 : ForwardingHost::TestLock(fd, type, start, length);
}
int PowerCutHost::RealPath(const char* path, std::string& resolved) {
  return Dead() ? -1 : ForwardingHost::RealPath(path, resolved);
}

void PowerCutHost::ApplyCut() {
  // One generator seeded from seed_ drives every choice, so the same seed and the same sequence of
  // calls give the same result.
  std::mt19937 random(seed_);
  for (FileState* file : files_) {
    if (loss_ == Loss::kNone) continue;  // every write reached the disk
    // For kAll this is the whole result: the file returns to its durable bytes, and every pending
    // change is dropped.
    std::vector<uint8_t> bytes = file->durable;
    if (loss_ == Loss::kTorn) {
      // Each change kept or lost on its own, in a shuffled order; a kept
      // write keeps a random part of its 256-byte pieces.
      std::vector<Pending> order = file->pending;
      std::shuffle(order.begin(), order.end(), random);
      for (const Pending& change : order) {
        // Each change survives with odds of one in two. Within a kept write, each 256-byte piece
        // survives with odds of two in three. Example: 600 bytes at offset 100 split into pieces
        // of 256, 256 and 88 bytes at offsets 100, 356 and 612.
        if (random() % 2 == 0) continue;
        if (change.truncate) {
          bytes.resize(static_cast<size_t>(change.offset), 0);
          continue;
        }
        for (size_t at = 0; at < change.bytes.size(); at += 256) {
          if (random() % 3 == 0) continue;
          size_t part = std::min<size_t>(256, change.bytes.size() - at);
          size_t to = static_cast<size_t>(change.offset) + at;
          // A kept piece past the current end extends the file, with zeros filling any gap.
          if (bytes.size() < to + part) bytes.resize(to + part, 0);
          std::copy(change.bytes.begin() + at, change.bytes.begin() + at + part, bytes.begin() + to);
        }
      }
    }
    // No O_CREAT here, so a file deleted after its writes is not brought back by this step.
    int fd = ::open(file->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;  // the file is gone: nothing of it remains
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::close(fd);
  }
  // Each folder keeps its changes up to a point; the rest are undone, last
  // first.
  std::vector<std::string> folders;
  // Distinct folders are collected in order of first appearance, and each folder is then handled
  // on its own.
  for (const FolderChange* change : folderChanges_)
    if (std::find(folders.begin(), folders.end(), change->folder) == folders.end())
      folders.push_back(change->folder);
  for (const std::string& folder : folders) {
    std::vector<FolderChange*> changes;
    for (FolderChange* change : folderChanges_)
      if (change->folder == folder) changes.push_back(change);
    // kept is how many of this folder's changes, in call order, survive. kTorn picks it uniformly
    // from 0 to the count inclusive.
    size_t kept = loss_ == Loss::kNone ? changes.size()
                  : loss_ == Loss::kAll ? 0
                                        : random() % (changes.size() + 1);
    // Undone from the last change back to index kept. Example: three changes with kept 1 undoes
    // changes[2] and then changes[1].
    for (size_t i = changes.size(); i-- > kept;) {
      const FolderChange& change = *changes[i];
      switch (change.kind) {
        case FolderChange::kMade:
          ::unlink(change.path.c_str());
          break;
        case FolderChange::kRenamed:
          ::rename(change.path.c_str(), change.from.c_str());
          if (change.replaced) PutBack(change.path, change.bytes, change.mode);
          break;
        case FolderChange::kDeleted:
          PutBack(change.path, change.bytes, change.mode);
          break;
      }
    }
  }
}

// SetHost returns the host it replaced, which the destructor reinstates, so nested scopes unwind
// in reverse order.
ScopedHost::ScopedHost(storage::HostFileSystem& host) : previous_(storage::SetHost(&host)) {}

ScopedHost::~ScopedHost() { storage::SetHost(previous_); }

}  // namespace test_support
