// When a read-write mount's changes reach the storage file, and what a
// failure does to them (the rules are numbered in mount_fs.hpp).
//
// - The storage in memory changes only by library calls that succeeded or
//   that the library took back whole (it says so: PartialChangeCode() stays
//   0). So a failure is answered with its errno and nothing else happens: no
//   going back to the saved file, which would drop other programs' writes.
// - A save that fails keeps the changes (the library leaves them in place
//   and only `saveError` set); the next Sync, the next commit tick or the
//   unmount tries again. The one who asked for this save gets the error.
// - A change left in part (the library's partial-change state) can never be
//   saved: the session ends, every later request gets EIO, and the storage
//   file keeps its last save, which a remount serves.
// - Read-only mounts remember the paths they answered, so that the kernel's
//   cached sizes and pages of them can be dropped once the file changes.
//   Read-write mounts remember the names of objects with more than one link,
//   so that a change through one name drops what the kernel cached of the
//   others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string_view>
#include <unordered_set>
#include <cerrno>

#include "access/messages.hpp"
#include "mount/mount_fs.hpp"
#include "access/storage_io.hpp"

namespace stowtool {

void MountedStorage::NoteChange() {
  if (unsaved_) return;
  unsaved_ = true;
  unsavedSince_ = std::chrono::steady_clock::now();
  if (firstChange_) firstChange_();
}

int MountedStorage::Changed() {
  NoteChange();
  return syncEveryChange_ ? Save() : 0;
}

int MountedStorage::Save() {
  if (!writable_ || !storage_) return 0;
  if (broken_) return -EIO;
  storage_->error = 0;
  if (storage_->SaveStorage(0) == 0) {
    unsaved_ = false;
    for (auto& open : files_) open.second.unsaved = false;
    return 0;
  }
  const int code = FailureCode(*storage_);
  storage_->error = 0;
  const std::string reason = StorageErrorText(code) + " (error " + std::to_string(code) + ")";
  if (storage_->PartialChangeCode() != 0) {
    EndSession("saving failed: " + reason);
    return -EIO;
  }
  log_(Printable(hostFile_) + ": saving failed: " + reason + "; the changes are kept and saved again later");
  // The commit timer tries again a whole interval later, not at once.
  unsavedSince_ = std::chrono::steady_clock::now();
  const int number = ErrnoOf(code);
  return -(number == 0 ? EIO : number);
}

int MountedStorage::Sync() {
  if (!writable_) return 0;
  return Save();
}

// The last save, made after the kernel let go of the mount (unmounted, or a
// signal). It is never given up: while it fails it is tried again, and what
// cannot reach the file is written whole beside it.
int MountedStorage::Finish(const std::function<bool()>& hurry, const Logger& say) {
  if (!writable_ || !storage_) return 0;
  if (broken_) return -EIO;
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  for (;;) {
    if (!unsaved_) return 0;
    std::string reason;
    if (!StillTheFile()) {
      reason = "the file is gone or was replaced";
    } else {
      storage_->error = 0;
      if (storage_->SaveStorage(0) == 0) {
        unsaved_ = false;
        if (said) say(Printable(hostFile_) + ": the last changes are saved");
        return 0;
      }
      const int code = FailureCode(*storage_);
      storage_->error = 0;
      if (storage_->PartialChangeCode() != 0) {
        EndSession("saving failed: " + StorageErrorText(code) + " (error " + std::to_string(code) + ")");
        return -EIO;
      }
      // Readers holding the lock only delay the save; anything else (a full
      // disk, a host error) is waited out for kFinishBound.
      if (code == STORAGE_ERROR_LOCKED && !hurry()) {
        reason.clear();
      } else if (std::chrono::steady_clock::now() - start < kFinishBound && !hurry()) {
        reason.clear();
      } else {
        reason = StorageErrorText(code) + " (error " + std::to_string(code) + ")";
      }
      if (reason.empty() && !said) {
        say(Printable(hostFile_) + ": the last changes cannot be saved yet: " + StorageErrorText(code) + " (error " +
            std::to_string(code) + "); trying again until they are (a second SIGTERM writes them beside the file "
            "instead)");
        said = true;
      }
    }
    if (!reason.empty()) {
      std::string copy;
      if (WriteUnsaved(copy) == 0) {
        say(Printable(hostFile_) + ": the last changes could not be saved into it (" + reason +
            "); the storage with every change was written whole to " + Printable(copy));
        unsaved_ = false;
        return -EIO;
      }
      if (!said) {
        say(Printable(hostFile_) + ": the last changes could neither be saved (" + reason +
            ") nor written beside the file; trying both again until one succeeds");
        said = true;
      }
    }
    for (int i = 0; i < 10 && !hurry(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Whether the host file's name still names the file the storage works on.
bool MountedStorage::StillTheFile() const {
  struct stat named;
  struct stat held;
  if (::stat(hostFile_.c_str(), &named) != 0 || ::fstat(storage_->fileHandle, &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The storage in memory, unsaved changes included, written whole to a new
// file beside the host file (or, where that cannot be made, in the
// temporary folder): FILE.unsaved-PID, or FILE.unsaved-PID-N when that name
// is taken; never over an existing file. 0 with its name in `copy`, or -1.
int MountedStorage::WriteUnsaved(std::string& copy) {
  storage_->error = 0;
  if (storage_->FlushStorage() != 0) {
    storage_->error = 0;
    return -1;
  }
  const uint32_t length = storage_->Statistics()->size;
  const size_t slash = hostFile_.rfind('/');
  const std::string name = hostFile_.substr(slash + 1) + ".unsaved-" + std::to_string(getpid());
  const char* temporary = std::getenv("TMPDIR");
  const std::string folders[] = {hostFile_.substr(0, slash + 1),
                                 std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") + "/"};
  std::vector<uint8_t> buffer(65536);
  for (const std::string& folder : folders) {
    for (int n = 1; n <= 100; ++n) {
      copy = folder + name + (n == 1 ? "" : "-" + std::to_string(n));
      int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) break;
      bool written = true;
      for (uint32_t done = 0; written && done < length;) {
        const auto count = static_cast<uint32_t>(std::min<size_t>(buffer.size(), length - done));
        written = storage_->ReadContent(done, buffer.data(), count) == 0 && WriteAll(fd, buffer.data(), count);
        done += count;
      }
      written = written && ::fsync(fd) == 0;
      written = ::close(fd) == 0 && written;
      if (written) {
        int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
          (void)::fsync(directory);
          ::close(directory);
        }
        return 0;
      }
      ::unlink(copy.c_str());
      break;
    }
  }
  copy.clear();
  return -1;
}

int MountedStorage::Failed(const std::string& what, const std::string& path, int code) {
  // What was learnt of directories may not hold for what the call did before
  // it failed; it is read again.
  directories_.clear();
  if (storage_ && storage_->PartialChangeCode() != 0)
    EndSession(Printable(path) + ": " + what + " failed half way: " + StorageErrorText(code) + " (error " +
               std::to_string(code) + ")");
  if (broken_) return -EIO;
  return Failure(what, path, code);
}

void MountedStorage::EndSession(const std::string& why) {
  if (broken_) return;
  broken_ = true;
  directories_.clear();
  log_(Printable(hostFile_) + ": " + why +
       "; the storage in memory cannot be saved: every request now fails with EIO, and the file keeps its "
       "last save");
}

namespace {

// libfuse's name for a file unlinked while open: ".fuse_hidden" and sixteen
// hexadecimal digits (its node and a counter). Other names, however alike,
// are a user's.
bool HiddenByLibfuse(const std::string& name) {
  static constexpr std::string_view kPrefix = ".fuse_hidden";
  if (name.size() != kPrefix.size() + 16 || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The record of the names this mount's libfuse hid: FILE.mount-hidden beside
// the storage file, written (and made durable) before any save that holds
// such a name, removed once none is left. Each record is the object's inode
// number in decimal and its library path, each ended by a NUL byte.
std::string MountedStorage::HiddenRecordName() const { return hostFile_ + ".mount-hidden"; }

void MountedStorage::WriteHiddenRecord() {
  const std::string name = HiddenRecordName();
  if (hidden_.empty()) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
      log_(Printable(name) + ": cannot be removed: " + std::strerror(errno));
    return;
  }
  std::string text;
  for (const auto& [path, object] : hidden_) {
    text += std::to_string(object);
    text += '\0';
    text += path;
    text += '\0';
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0 && WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written)
    log_(Printable(name) + ": cannot be written (" + std::strerror(errno) +
         "): a file unlinked while open stays in the storage if this mount is killed");
}

// libfuse hides a file unlinked while open by renaming it to its hidden
// name; such a rename of an open file is recorded (any other rename is a
// user's, whatever the name).
void MountedStorage::NoteHidden(const std::string& leaf, const std::string& libraryPath, InodeNumber object) {
  if (!HiddenByLibfuse(leaf)) return;
  const bool open = std::any_of(files_.begin(), files_.end(),
                                [&](const auto& file) { return file.second.entry.inodeNumber == object; });
  if (!open) return;
  hidden_.emplace_back(libraryPath, object);
  WriteHiddenRecord();
}

void MountedStorage::HiddenGone(const std::string& libraryPath) {
  const size_t before = hidden_.size();
  std::erase_if(hidden_, [&](const auto& entry) { return entry.first == libraryPath; });
  if (hidden_.size() != before) WriteHiddenRecord();
}

// A mount killed before the last close of a file it hid leaves the hidden
// name in the storage, and the record names it with its object: only such
// names are removed (a user's object may carry a name of libfuse's form too).
int MountedStorage::RemoveLeftovers(int& removed) {
  std::string text;
  {
    int fd = ::open(HiddenRecordName().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
  }
  int result = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t numberEnd = text.find('\0', at);
    const size_t pathEnd = numberEnd == std::string::npos ? numberEnd : text.find('\0', numberEnd + 1);
    if (pathEnd == std::string::npos) break;  // cut off: the rest is not a record
    const std::string number = text.substr(at, numberEnd - at);
    const std::string libraryPath = text.substr(numberEnd + 1, pathEnd - numberEnd - 1);
    at = pathEnd + 1;
    char* end = nullptr;
    const unsigned long object = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || libraryPath.size() < 2 || libraryPath[0] != '~') continue;
    std::string hostPath = libraryPath;
    std::replace(hostPath.begin(), hostPath.end(), '~', '/');
    Node node;
    Inode stored;
    if (Lookup(hostPath.c_str(), node) != 0 || node.inode != object || InodeOf(node.inode, stored) != 0 ||
        stored.IsDirectory() || !HiddenByLibfuse(node.entry.name))
      continue;  // gone, or not the object that was hidden
    storage_->error = 0;
    if (result == 0 && storage_->EraseObject(libraryPath.c_str()) != 0) {
      result = FailureCode(*storage_);
      storage_->error = 0;
    }
    directories_.erase(node.parent);
    if (result != 0) {
      hidden_.emplace_back(libraryPath, node.inode);  // kept for the next mount
      continue;
    }
    ++removed;
    log_(Printable(hostFile_) + ": removed " + Printable(libraryPath) +
         ", a file that was unlinked while open when a mount ended without unmounting");
  }
  WriteHiddenRecord();
  return result;
}

// The kernel keeps each name of an object as a node of its own, with its own
// cached attributes and pages. A change through one name is known to the
// kernel for that name only; the other names the kernel was given are
// dropped from its caches before the change is answered. Only objects with
// more than one link have other names: a name given while the object had one
// link is recorded when the object gets its second (Link names it).
void MountedStorage::NameShown(InodeNumber object, uint16_t links, const std::string& path) {
  if (!writable_ || LinkCount(links) < 2) return;
  std::vector<std::string>& names = linkedNames_[object];
  if (std::find(names.begin(), names.end(), path) == names.end()) names.push_back(path);
}

void MountedStorage::ObjectChanged(InodeNumber object, const std::string& through) {
  auto known = linkedNames_.find(object);
  if (known == linkedNames_.end()) return;
  for (const std::string& name : known->second)
    if (name != through) staleNames_.push_back(name);
}

void MountedStorage::NameGone(InodeNumber object, const std::string& path) {
  auto known = linkedNames_.find(object);
  if (known == linkedNames_.end()) return;
  std::erase(known->second, path);
  if (known->second.empty()) linkedNames_.erase(known);
}

// A rename moves the names at and below `from` (a folder renamed moves every
// name inside it).
void MountedStorage::NamesMoved(const std::string& from, const std::string& to) {
  for (auto& [object, names] : linkedNames_) {
    for (std::string& name : names) {
      if (name == from)
        name = to;
      else if (name.size() > from.size() && name.compare(0, from.size(), from) == 0 && name[from.size()] == '/')
        name = to + name.substr(from.size());
    }
  }
}

void MountedStorage::TakeStaleNames(std::vector<std::string>& paths) {
  paths.clear();
  paths.swap(staleNames_);
}

void MountedStorage::Served(const std::string& path) {
  if (!writable_) served_.insert(path);
}

std::vector<std::string> MountedStorage::TakeChangedPaths() {
  CheckIdentity();
  std::vector<std::string> paths;
  paths.swap(changedPaths_);
  return paths;
}

}  // namespace stowtool
