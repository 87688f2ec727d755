// Saving: the changes held in memory are committed into the storage file in
// place (commit.cpp), keeping up to nine older generations as NAME.BK1
// (newest) to NAME.BK9 beside the file.
//
// - A save takes PENDING, then EXCLUSIVE (waiting up to the lock timeout for
//   readers to leave) and drops back to SHARED after. A save that cannot get
//   EXCLUSIVE fails with STORAGE_ERROR_LOCKED, nothing written.
// - Backups are rotated at the first save of a storage object that changes
//   the file (and at the first after each SaveStorageAs).
// - A storage holding a change made only in part (an inode write-back lost
//   at a close, an erase stopped half-way) is never saved; nor is one whose
//   file a failed commit could not put back.
// - A failed commit returns -1 with `error` left 0 (the code is in
//   `saveError`) and the changes kept, so that the save can be tried again.
// - SaveStorageAs commits the whole storage into the named file (made when
//   missing) under that file's locks, then works on that file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "storage/commit.hpp"
#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/lock.hpp"
#include "storage/pager.hpp"
#include "storage/ui_storage.hpp"

namespace {

// Takes PENDING and EXCLUSIVE on a file whose SHARED (and RESERVED) this
// storage holds: 0, STORAGE_ERROR_LOCKED, or a host error.
int TakeExclusive(storage::FileLock& lock, uint32_t timeout) {
  // PENDING's byte is also read-locked for a moment by every process that
  // takes SHARED: that wait is short, but it is a wait.
  const storage::Deadline deadline = storage::DeadlineAfter(timeout);
  int taken = storage::Wait([&lock] { return lock.TryPending(); }, deadline);
  if (taken == 0) taken = storage::Wait([&lock] { return lock.TryExclusive(); }, deadline);
  if (taken == 0) return 0;
  int code = taken == 1 ? STORAGE_ERROR_LOCKED : storage::LastHostError();
  lock.DropToShared();
  return code;
}

}  // namespace

int UI_STORAGE::Commit(int revisions, const uint8_t* fileCopy) {
  if (!pager_.HasChanges()) return 0;
  // This process reading the file through another storage would wait for itself.
  if (storage::OpenReaders(fileKey_) > 0) return STORAGE_ERROR_LOCKED;
  if (int taken = TakeExclusive(lock_, lockTimeoutMilliseconds); taken != 0) return taken;
  storage::CommitTarget target{fileHandle, realPath_, pager_.BaseLength(), fileCopy};
  bool changed = false;
  bool broken = false;
  int result = storage::CommitChanges(pager_, target, storage::Rotation{backupPending != 0, revisions},
                                      changed, broken, unwrittenJournal_);
  lock_.DropToShared();
  if (broken) partialChange_ = static_cast<int16_t>(result);
  if (result != 0) return result;
  if (changed && backupPending && revisions == 0) {
    // The revision-0 name is never a backup: it is simply deleted.
    storage::Host().Unlink(storage::BackupName(realPath_, 0).c_str());
  }
  if (changed) backupPending = 0;
  pager_.Attach(fileHandle, pager_.Length());
  return 0;
}

// Out of memory on the way (names, the journal's records) fails the save with
// 8 and changes nothing that the next open does not put back.
int UI_STORAGE::SaveStorage(int revisions) { return Save(revisions, nullptr); }

int UI_STORAGE::Save(int revisions, const uint8_t* fileCopy) try {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (partialChange_ != 0) {
    error = partialChange_;
    return -1;
  }
  revisions = std::clamp(revisions, 0, 9);
  if (stampPending) header->modifiedTime = storage::Now();
  if (FlushStorage() != 0) return -1;
  saveError = Commit(revisions, fileCopy);
  return saveError == 0 ? 0 : -1;
} catch (const std::bad_alloc&) {
  saveError = STORAGE_ERROR_NO_MEMORY;
  return -1;
}

int UI_STORAGE::SaveStorageAs(const char* name, int revisions) try {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (name == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (partialChange_ != 0) {
    error = partialChange_;
    return -1;
  }
  revisions = std::clamp(revisions, 0, 9);
  if (stampPending) header->modifiedTime = storage::Now();
  if (FlushStorage() != 0) return -1;
  storage::SplitPathResult parts = storage::SplitPath(name);
  const std::string path = storage::MakePath(parts.hostDirectory, parts.hostFileName);
  storage::HostFileSystem& host = storage::Host();

  // The target, made empty when missing; it must be a regular file (its old
  // bytes go into the journal).
  bool created = true;
  int fd = host.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = host.Open(path.c_str(), O_RDWR, 0);
  }
  if (fd < 0) {
    saveError = storage::LastHostError();
    return -1;
  }
  storage::FileLock lock;
  lock.Attach(fd);
  std::string realPath;
  storage::OpenFileKey key;
  auto fail = [&](int code) {
    struct stat info;
    if (created && lock.reserved() && host.Fstat(fd, &info) == 0 && info.st_size == 0)
      host.Unlink(realPath.empty() ? path.c_str() : realPath.c_str());
    lock.ReleaseAll();
    host.Close(fd);
    saveError = code;
    return -1;
  };
  struct stat info;
  if (host.Fstat(fd, &info) != 0) return fail(storage::LastHostError());
  if (!S_ISREG(info.st_mode)) return fail(STORAGE_ERROR_INVALID);
  if (host.RealPath(path.c_str(), realPath) != 0) return fail(storage::LastHostError());
  key = storage::OpenFileKey{info.st_dev, info.st_ino};
  if (key == fileKey_) {
    // The file this storage works on already.
    host.Close(fd);
    hostDirectory = parts.hostDirectory;
    hostFileName = parts.hostFileName;
    backupPending = 1;
    saveError = Commit(revisions);
    return saveError == 0 ? 0 : -1;
  }
  if (storage::OpenWriters(key) > 0 || storage::OpenReaders(key) > 0) return fail(STORAGE_ERROR_LOCKED);

  // SHARED and RESERVED on the target, then its own left-over journal.
  int taken = storage::Wait(
      [&lock] {
        int result = lock.TryShared();
        if (result == 0) result = lock.TryReserved();
        if (result == 1) lock.ReleaseAll();
        return result;
      },
      storage::DeadlineAfter(lockTimeoutMilliseconds));
  if (taken != 0) return fail(taken == 1 ? STORAGE_ERROR_LOCKED : storage::LastHostError());
  // Past 16 MiB it is a journal to roll back, or no storage to replace.
  if (host.Fstat(fd, &info) != 0) return fail(storage::LastHostError());
  if (storage::JournalMayFollow(info.st_size)) {
    if (int exclusive = TakeExclusive(lock, lockTimeoutMilliseconds); exclusive != 0) return fail(exclusive);
    if (int recovered = storage::RecoverFile(fd, realPath); recovered != 0) return fail(recovered);
    lock.DropToShared();
    if (host.Fstat(fd, &info) != 0) return fail(storage::LastHostError());
  } else {
    storage::RemoveLeftovers(realPath);
  }

  if (int loaded = pager_.LoadAll(); loaded != 0) return fail(loaded);
  if (int exclusive = TakeExclusive(lock, lockTimeoutMilliseconds); exclusive != 0) return fail(exclusive);
  storage::CommitTarget target{fd, realPath, static_cast<uint32_t>(info.st_size)};
  bool changed = false;
  bool broken = false;
  std::vector<uint8_t> unwritten;  // the target is let go of at a failure
  int result =
      storage::CommitChanges(pager_, target, storage::Rotation{true, revisions}, changed, broken, unwritten);
  lock.DropToShared();
  if (result != 0) return fail(result);
  if (changed && revisions == 0) host.Unlink(storage::BackupName(realPath, 0).c_str());

  // From now on the storage is the target.
  if (registered_) storage::UnregisterOpen(fileKey_, true);
  registered_ = false;
  lock_.ReleaseAll();
  host.Close(fileHandle);
  fileHandle = fd;
  lock_ = lock;
  realPath_ = realPath;
  fileKey_ = key;
  createdFile_ = false;
  try {
    storage::RegisterOpen(fileKey_, true);
    registered_ = true;
  } catch (const std::bad_alloc&) {
  }
  hostDirectory = parts.hostDirectory;
  hostFileName = parts.hostFileName;
  backupPending = 0;
  pager_.Attach(fd, pager_.Length());
  saveError = 0;
  return 0;
} catch (const std::bad_alloc&) {
  saveError = STORAGE_ERROR_NO_MEMORY;
  return -1;
}
