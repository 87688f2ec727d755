// Saving: the working copy replaces the real storage file, keeping up to
// nine older generations as NAME.BK1 (newest) to NAME.BK9.
//
// - The new content is the working copy itself (or, when it lives in
//   another folder, a fresh copy of it beside the target), flushed to disk
//   before anything else changes; a failure up to there leaves the real file
//   and every backup as they were.
// - Backups are rotated once per storage object (and once after each
//   SaveStorageAs): NAME.BKn is set aside (a ".stow-*.old" file), BKk becomes
//   BKk+1, and the real file becomes BK1 through a hard link (a copy where
//   the file system has no links), so the target name never goes missing.
// - The new file is then renamed over the target (atomic) and the directory
//   is flushed; only then is the old BKn deleted. When that rename fails, the
//   rotation is undone: every backup is back under its old name.
// - The target keeps the permission bits of the file it replaces.
// - A storage whose working copy holds a change made only in part (an inode
//   write-back lost at a close, an erase stopped half-way) is never saved.
// - A copy failure returns -1 with `error` left 0 (the code is in
//   `saveError`), so that the save can simply be tried again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

namespace {

std::string BackupName(const std::string& directory, const std::string& file, int revision) {
  std::string name = storage::MakePath(directory, file, ".BK?");
  name.back() = static_cast<char>('0' + revision);
  return name;
}

mode_t CreationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The directory in which the target's name lives, for fsync.
std::string DirectoryToSync(const std::string& hostDirectory) {
  return hostDirectory.empty() ? std::string(".") : hostDirectory;
}

// The permission bits the new target gets: those of the file it replaces,
// else those of a new file.
mode_t TargetMode(const std::string& target) {
  struct stat old;
  return storage::Host().Stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : CreationMode();
}

// Writes the whole content of `source` into a new file (".stow-*" + suffix)
// in `directory`, with the target's permission bits, on disk. 0 and the new
// file's name, or an errno with no new file left.
int WriteNewFile(int source, const std::string& directory, const std::string& target,
                 const char* suffix, std::string& newName) {
  storage::HostFileSystem& host = storage::Host();
  mode_t mode = TargetMode(target);
  int fd = storage::CreateUniqueFile(directory, suffix, newName);
  if (fd < 0) return storage::LastHostError();
  int result = storage::CopyFileContents(source, fd);
  if (result == 0 && host.Fchmod(fd, mode) != 0) result = storage::LastHostError();
  if (result == 0 && host.Fsync(fd) != 0) result = storage::LastHostError();
  if (host.Close(fd) != 0 && result == 0) result = storage::LastHostError();
  if (result != 0) host.Unlink(newName.c_str());
  return result;
}

// Readies the working copy to become the target: the target's permission
// bits, content on disk. 0, or an errno with the copy owner-only again.
int PrepareWorkingCopy(int workingCopy, const std::string& target) {
  storage::HostFileSystem& host = storage::Host();
  if (host.Fchmod(workingCopy, TargetMode(target)) != 0) return storage::LastHostError();
  if (host.Fsync(workingCopy) == 0) return 0;
  int result = storage::LastHostError();
  host.Fchmod(workingCopy, 0600);
  return result;
}

// Makes `backup` a copy of `target` through a fresh file beside it, on disk
// before it takes the backup's name. Failures leave no backup and no stray file.
bool CopyAsBackup(const std::string& directory, const std::string& target,
                  const std::string& backup) {
  storage::HostFileSystem& host = storage::Host();
  int source = host.Open(target.c_str(), O_RDONLY, 0);
  if (source < 0) return false;
  std::string copyName;
  bool done = WriteNewFile(source, directory, target, ".bak", copyName) == 0;
  host.Close(source);
  if (!done) return false;
  if (host.Rename(copyName.c_str(), backup.c_str()) == 0) return true;
  host.Unlink(copyName.c_str());
  return false;
}

// Keeps the current target as revision 1 without ever removing the target
// name: a hard link where the file system has them, a copy where not. True
// when the backup now holds the target.
bool KeepAsNewestBackup(const std::string& directory, const std::string& target,
                        const std::string& backup) {
  storage::HostFileSystem& host = storage::Host();
  if (host.Link(target.c_str(), backup.c_str()) == 0) return true;
  if (errno == EEXIST) {
    host.Unlink(backup.c_str());
    if (host.Link(target.c_str(), backup.c_str()) == 0) return true;
  }
  if (errno == ENOENT) return false;  // no real file yet
  return CopyAsBackup(directory, target, backup);
}

// Moves the oldest kept revision to a new unique name beside it, from where
// a failed save can put it back; that name, or empty when there was nothing
// to move (or it could not be moved and was deleted, as a rotation does).
std::string SetAside(const std::string& directory, const std::string& backup) {
  storage::HostFileSystem& host = storage::Host();
  std::string aside;
  int fd = storage::CreateUniqueFile(directory, ".old", aside);
  if (fd >= 0) {
    host.Close(fd);
    if (host.Rename(backup.c_str(), aside.c_str()) == 0) return aside;
    host.Unlink(aside.c_str());
  }
  host.Unlink(backup.c_str());
  return {};
}

}  // namespace

int UI_STORAGE::SaveStorage(int revisions) {
  std::string target = storage::MakePath(hostDirectory, hostFileName);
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

  // The working copy itself becomes the target when it lies beside it; else
  // (another folder, or no working copy since the last save) a new file is
  // written from it.
  const bool moveWorkingCopy =
      !savedInPlace_ && !workingCopyName.empty() && workingCopyDirectory_ == hostDirectory;
  std::string newName;
  if (moveWorkingCopy) {
    newName = workingCopyName;
    saveError = PrepareWorkingCopy(fileHandle, target);
  } else {
    saveError = WriteNewFile(fileHandle, hostDirectory, target, ".new", newName);
  }
  if (saveError != 0) return -1;

  storage::HostFileSystem& host = storage::Host();
  // What this rotation did, so that a save failing before the new file has
  // its name can put every backup back under its old name.
  bool rotatedNow = false;
  std::string aside;
  bool moved[10] = {};
  bool kept = false;
  if (backupPending && !rotated_) {
    // Failures here (missing revisions, no real file yet) change nothing.
    // The revision-0 name is never a backup: it is simply deleted.
    std::string oldest = BackupName(hostDirectory, hostFileName, revisions);
    if (revisions == 0)
      host.Unlink(oldest.c_str());
    else
      aside = SetAside(hostDirectory, oldest);
    for (int k = revisions - 1; k >= 1; --k)
      moved[k] = host.Rename(BackupName(hostDirectory, hostFileName, k).c_str(),
                             BackupName(hostDirectory, hostFileName, k + 1).c_str()) == 0;
    if (revisions != 0)
      kept = KeepAsNewestBackup(hostDirectory, target, BackupName(hostDirectory, hostFileName, 1));
    rotated_ = true;
    rotatedNow = true;
  }

  if (host.Rename(newName.c_str(), target.c_str()) != 0) {
    saveError = storage::LastHostError();
    if (moveWorkingCopy)
      host.Fchmod(fileHandle, 0600);
    else
      host.Unlink(newName.c_str());
    if (rotatedNow) {
      // The target is still the old file: undo the rotation, newest first.
      if (kept) host.Unlink(BackupName(hostDirectory, hostFileName, 1).c_str());
      for (int k = 1; k < revisions; ++k)
        if (moved[k])
          host.Rename(BackupName(hostDirectory, hostFileName, k + 1).c_str(),
                      BackupName(hostDirectory, hostFileName, k).c_str());
      if (!aside.empty())
        host.Rename(aside.c_str(), BackupName(hostDirectory, hostFileName, revisions).c_str());
      rotated_ = false;
    }
    return -1;
  }
  if (!aside.empty()) host.Unlink(aside.c_str());
  if (moveWorkingCopy) {
    workingCopyName.clear();
    savedInPlace_ = true;
  }
  // The rename is done and cannot be taken back; a directory that cannot be
  // flushed still holds the new file.
  int directory = host.Open(DirectoryToSync(hostDirectory).c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (directory >= 0) {
    host.Fsync(directory);
    host.Close(directory);
  }
  backupPending = 0;
  rotated_ = false;
  saveError = 0;
  return 0;
}

int UI_STORAGE::SaveStorageAs(const char* name, int revisions) {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (name == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (stampPending) header->modifiedTime = storage::Now();
  if (FlushStorage() != 0) return -1;
  storage::SplitPathResult parts = storage::SplitPath(name);
  hostDirectory = parts.hostDirectory;
  hostFileName = parts.hostFileName;
  backupPending = 1;
  rotated_ = false;
  return SaveStorage(revisions);
}
