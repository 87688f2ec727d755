// Opening, creating, flushing and closing a storage.
//
// - The storage file is opened in place (symbolic links followed): for
//   change O_RDWR, else O_RDONLY. Before anything is read or written it must
//   be a regular file of at most 16,777,216 bytes, a multiple of 256 bytes
//   long; then its header must be a storage header. Else 22.
// - Locks (lock.hpp): a reader holds SHARED, a writer SHARED and RESERVED,
//   from construction to destruction. A writer waits for another one up to
//   lockTimeoutMilliseconds; one in the same process fails at once.
// - A journal left by an interrupted save (kept in the file past 16 MiB,
//   so every name and link of the file finds it) is rolled back first, under
//   EXCLUSIVE, by readers and writers alike (commit.cpp); a reader that may
//   not write the file fails with STORAGE_ERROR_RECOVERY and reads nothing.
//   Only a journal bound to the file is used; with any other tail every
//   opener fails (22 for no journal, STORAGE_ERROR_FOREIGN_TAIL for one
//   not its own) and the file stays as it is.
//   The files a commit with backups leaves beside the storage for a moment
//   are deleted by the next opener, reader or writer (it holds SHARED, so
//   no commit is running).
// - A new storage starts as an empty file (created with O_EXCL for
//   STORAGE_CREATE); an empty file is "not there yet" to a reader while a
//   writer holds it. A created file that is still empty at destruction is
//   removed, if its name still leads to it.
// - Changes go to memory (pager.hpp); nothing reaches the file before a save.
// - Flush order: dirty cache blocks, the header, the inode of every open slot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "storage/commit.hpp"
#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/lock.hpp"
#include "storage/pager.hpp"
#include "storage/ui_storage.hpp"

std::vector<std::string> UI_STORAGE::searchDirectories;
uint16_t UI_STORAGE::defaultCacheSlots = 32;
uint32_t UI_STORAGE::lockTimeoutMilliseconds = 5000;

namespace storage {

int CopyFileContents(int from, int to, off_t length) {
  // Disk space for the whole copy is given first where the file system
  // allows: the copy then leaves no space to find when the file is flushed
  // or renamed over another (which some file systems answer by writing it
  // out at once). Without it the copy just goes on.
  if (length > 0) Host().Allocate(to, 0, length);
  off_t offset = 0;
  bool kernelCopy = true;
  std::unique_ptr<uint8_t[]> chunk;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    if (kernelCopy) {
      errno = 0;
      if (offset >= length) return 0;
      ssize_t moved = Host().CopyRange(from, offset, to, offset, static_cast<size_t>(length - offset));
      if (moved > 0) {
        offset += moved;
        // The length the source had when the copy began: nothing more to ask.
        if (offset == length) return 0;
        continue;
      }
      // 0 should mean the end of the source, but some file systems say so
      // early: the plain reads below confirm it.
      if (moved == 0) {
        kernelCopy = false;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
        return LastHostError();
      kernelCopy = false;  // this file system cannot: copy through memory
    }
    if (!chunk) {
      chunk.reset(new (std::nothrow) uint8_t[kChunk]);
      if (!chunk) return ENOMEM;
    }
    errno = 0;
    if (offset >= length) break;
    ssize_t got = Host().PRead(from, chunk.get(), static_cast<size_t>(std::min<off_t>(kChunk, length - offset)), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LastHostError();
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      errno = 0;
      ssize_t wrote = Host().PWrite(to, chunk.get() + put, static_cast<size_t>(got - put), offset + put);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return LastHostError();
      put += wrote;
    }
    offset += got;
  }
  // A source that ended short of the length it had when the copy began would
  // leave allocated zeros behind the copy.
  if (length > offset && Host().Truncate(to, offset) != 0) return LastHostError();
  return 0;
}

}  // namespace storage

namespace {

constexpr off_t kLargestStorage = off_t{storage::kMaxBlocks} * storage::kBlockSize;

// Whether a file of this kind and length could be a storage.
bool PlausibleStorage(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_size <= kLargestStorage &&
         info.st_size % storage::kBlockSize == 0;
}

// Whether it could be a storage with a journal past it.
bool PlausibleJournal(const struct stat& info) {
  return S_ISREG(info.st_mode) && storage::JournalMayFollow(info.st_size);
}

mode_t NewFileMode() { return 0666; }  // less the umask, applied by the host

}  // namespace

UI_STORAGE::UI_STORAGE(const char* name, uint16_t flags) : openFlags(flags) {
  if (name == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return;
  }
  try {
    storage::SplitPathResult parts = storage::SplitPath(name);
    hostDirectory = parts.hostDirectory;
    hostFileName = parts.hostFileName;
  } catch (const std::bad_alloc&) {
    error = STORAGE_ERROR_NO_MEMORY;
    return;
  }
  Construct();
}

UI_STORAGE::UI_STORAGE(const std::string& directory, const std::string& fileName, uint16_t flags)
    : openFlags(flags) {
  try {
    hostDirectory = directory;
    hostFileName = fileName;
  } catch (const std::bad_alloc&) {
    error = STORAGE_ERROR_NO_MEMORY;
    return;
  }
  Construct();
}

void UI_STORAGE::Construct() {
  // Out of memory anywhere in the open leaves a storage that failed with 8.
  try {
    OpenFile();
  } catch (const std::bad_alloc&) {
    error = STORAGE_ERROR_NO_MEMORY;
    CloseFile();
    header.reset();
  }
}

void UI_STORAGE::OpenFile() {
  bool mayCreate = false;
  if (openFlags & STORAGE_CREATE) {
    openFlags |= STORAGE_WRITE;
  } else {
    // The name as given first, then each search directory in order.
    bool found = false;
    for (size_t i = 0; i <= searchDirectories.size() && !found; ++i) {
      std::string directory =
          i == 0 ? hostDirectory : storage::MakePath(searchDirectories[i - 1], hostDirectory);
      if (storage::HostFileExists(storage::MakePath(directory, hostFileName))) {
        found = true;
        hostDirectory = directory;
      }
    }
    if (openFlags & STORAGE_OPEN_OR_CREATE) {
      openFlags |= STORAGE_WRITE;
      mayCreate = true;
    }
  }

  if (int opened = OpenStorageFile(storage::MakePath(hostDirectory, hostFileName), mayCreate);
      opened != 0) {
    error = static_cast<int16_t>(opened);
    CloseFile();
    return;
  }
  header = storage::TryNew<StorageHeader>();
  if (!header) {
    error = STORAGE_ERROR_NO_MEMORY;
    CloseFile();
    return;
  }
  if (openFlags & STORAGE_CREATE) {
    *header = StorageHeader::Template();
    header->createdTime = storage::Now();
    if (FlushStorage() != 0) return;
  }

  uint8_t block[storage::kBlockSize];
  error = static_cast<int16_t>(ReadFromFile(0, block, sizeof block));
  if (error == 0) {
    *header = StorageHeader::Decode(block);
    if (header->majorVersion == 3 && header->minorVersion == 0) {
      header->freeInodeHigh = 0;
      header->minorVersion = 1;
    }
  }
  if (error != 0 || header->magic != storage::kMagic || header->majorVersion < 3) {
    error = STORAGE_ERROR_INVALID;
    CloseFile();
    header.reset();
    return;
  }
  ++header->openCount;

  SetUpCache();
  if (error != 0) {
    CloseFile();
    header.reset();
    return;
  }
  openObjects.resize(5);
  openObjectCount = 5;

  if (openFlags & STORAGE_CREATE) {
    if (MakeDirectory("~") != 0 && error == 0) error = STORAGE_ERROR_NO_MEMORY;
    if (error != 0) return;
  } else {
    if (ReadRoot() != 0) return;
  }
  error = 0;
}

// Opens the file, takes the locks, rolls back a left-over journal, and
// checks what the file is. 0, or a code with no lock held (the descriptor,
// if any, is closed by CloseFile).
int UI_STORAGE::OpenStorageFile(const std::string& path, bool mayCreate) {
  storage::HostFileSystem& host = storage::Host();
  const bool writer = (openFlags & STORAGE_WRITE) != 0;
  const bool mustCreate = (openFlags & STORAGE_CREATE) != 0;
  const storage::Deadline deadline = storage::DeadlineAfter(lockTimeoutMilliseconds);
  const auto late = [&deadline] { return std::chrono::steady_clock::now() >= deadline; };
  bool readWrite = writer;
  bool recovering = false;  // a reader reopened for writing to roll a journal back

  for (int round = 0;; ++round) {
    CloseFile();
    if (round > 0) {
      if (late()) return STORAGE_ERROR_LOCKED;
      storage::Pause(round);
    }
    // 1. The file, created empty when that is asked for.
    bool created = false;
    int fd;
    if (mustCreate || mayCreate) {
      fd = host.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, NewFileMode());
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST && !mustCreate) {
        fd = host.Open(path.c_str(), O_RDWR, 0);
        if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: try again
      }
    } else {
      fd = host.Open(path.c_str(), readWrite ? O_RDWR : O_RDONLY | O_NONBLOCK, 0);
    }
    if (fd < 0) {
      if (recovering) return STORAGE_ERROR_RECOVERY;
      return errno == EISDIR ? STORAGE_ERROR_INVALID : storage::LastHostError();
    }
    fileHandle = fd;
    if (created) {
      createdFile_ = true;
      createdPath_ = path;
    }

    // 2. Look before anything else: a regular file that could be a storage.
    struct stat info;
    if (host.Fstat(fd, &info) != 0) return storage::LastHostError();
    if (!PlausibleStorage(info) && !PlausibleJournal(info)) return STORAGE_ERROR_INVALID;
    if (host.RealPath(path.c_str(), realPath_) != 0) return storage::LastHostError();
    fileKey_ = storage::OpenFileKey{info.st_dev, info.st_ino};
    if (writer && storage::OpenWriters(fileKey_) > 0) return STORAGE_ERROR_LOCKED;

    // 3. The locks; a busy one starts over after a pause.
    lock_.Attach(fd);
    int taken = lock_.TryShared();
    if (taken == 0 && writer) taken = lock_.TryReserved();
    if (taken < 0) return storage::LastHostError();
    if (taken == 1) continue;
    // The name must still lead to this file (an empty one may have been
    // removed by the writer that made it).
    struct stat named;
    if (host.Stat(realPath_.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
        named.st_ino != info.st_ino) {
      if (!mustCreate && !mayCreate && errno == ENOENT) return ENOENT;
      continue;
    }

    // 4. A journal left by a writer that did not finish: the file runs on
    // past any storage. (The file as it is under SHARED: no commit runs.)
    if (host.Fstat(fd, &info) != 0) return storage::LastHostError();
    bool hot = PlausibleJournal(info);
    if (hot && !readWrite) {
      // Only this file's own journal makes a reader write: a long file of
      // another kind is simply no storage, and one whose journal is not its
      // own is left for `stowtool recover`.
      if (int verdict = storage::ExamineTail(fd); verdict != 0) return verdict;
    }
    if (hot && !writer) {
      int other = lock_.ReservedByOther();
      if (other < 0) return storage::LastHostError();
      // A live writer whose failed save could not put the file back rolls
      // it back itself: wait for it.
      if (other == 1) continue;
      if (!readWrite) {
        readWrite = recovering = true;
        continue;
      }
      taken = lock_.TryReserved();
      if (taken < 0) return storage::LastHostError();
      if (taken == 1) continue;
    }
    if (hot) {
      taken = storage::Wait([this] { return lock_.TryPending(); }, deadline);
      if (taken == 0) taken = storage::Wait([this] { return lock_.TryExclusive(); }, deadline);
      if (taken < 0) return storage::LastHostError();
      if (taken == 1) return STORAGE_ERROR_LOCKED;
      // A reader that cannot finish the rollback reads nothing.
      int recovered = storage::RecoverFile(fd, realPath_);
      if (recovered != 0)
        return writer || recovered == STORAGE_ERROR_INVALID || recovered == STORAGE_ERROR_FOREIGN_TAIL
                   ? recovered
                   : STORAGE_ERROR_RECOVERY;
      if (lock_.DropToShared() != 0) return storage::LastHostError();
      if (!writer && lock_.ReleaseReserved() != 0) return storage::LastHostError();
    } else if (storage::LeftoversPresent(realPath_)) {
      // Every commit runs under EXCLUSIVE, which the SHARED held here
      // excludes: what lies beside the file now was left by one that died.
      storage::RemoveLeftovers(realPath_);
    }
    // The file as it is under the locks: a writer may have saved, and grown
    // it, between the first look and the locks (or the rollback shrank it).
    if (host.Fstat(fd, &info) != 0) return storage::LastHostError();
    if (!PlausibleStorage(info)) return STORAGE_ERROR_INVALID;

    // 5. An empty file is a new storage to a writer that may create one.
    if (info.st_size == 0) {
      if (writer && (mustCreate || mayCreate)) {
        openFlags |= STORAGE_CREATE;
      } else if (!writer && lock_.ReservedByOther() == 1) {
        return ENOENT;  // being made by a writer: not there yet
      } else {
        return STORAGE_ERROR_INVALID;
      }
    } else {
      openFlags &= static_cast<uint16_t>(~STORAGE_CREATE);
      createdFile_ = false;
    }
    pager_.Attach(fd, static_cast<uint32_t>(info.st_size));
    try {
      storage::RegisterOpen(fileKey_, writer);
      registered_ = true;
    } catch (const std::bad_alloc&) {
      return STORAGE_ERROR_NO_MEMORY;
    }
    return 0;
  }
}

void UI_STORAGE::SetUpCache() {
  cacheSlotCount = std::clamp<uint16_t>(defaultCacheSlots, 1, 255);
  cacheBuffers.reset(new (std::nothrow) uint8_t[size_t{cacheSlotCount} * storage::kBlockSize]);
  fileBytes_.reset(new (std::nothrow) uint8_t[size_t{cacheSlotCount} * storage::kBlockSize]);
  if (!fileBytes_) cacheBuffers.reset();
  if (cacheBuffers) {
    try {
      cacheSlots.resize(cacheSlotCount);
    } catch (const std::bad_alloc&) {
      cacheBuffers.reset();
    }
  }
  if (!cacheBuffers) {
    cacheSlotCount = 0;
    error = STORAGE_ERROR_NO_MEMORY;
    return;
  }
  for (uint16_t i = 0; i < cacheSlotCount; ++i) cacheSlots[i] = CacheSlot{i, 0, 0, 0};
}

int UI_STORAGE::ReadRoot() {
  auto root = storage::TryNew<UI_STORAGE_ITEM>();
  if (!root) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  root->storage = this;
  root->slotIndex = 0;
  root->position = 0;
  root->accessFlags = openFlags;
  OpenObjectSlot& slot = openObjects[0];
  slot = OpenObjectSlot{};
  slot.useCount = 1;
  currentDirectory = std::move(root);
  return ReadInode(0, openObjects[0].inode);
}

// Drops the locks and closes the file; a file this storage created and
// never saved is removed while it is still empty and locked.
void UI_STORAGE::CloseFile() {
  storage::HostFileSystem& host = storage::Host();
  if (registered_) storage::UnregisterOpen(fileKey_, (openFlags & STORAGE_WRITE) != 0);
  registered_ = false;
  if (fileHandle >= 0) {
    // A save of this writer that stopped half-way and could not put the file
    // back left its journal (only RESERVED writes one): put it back now.
    struct stat held;
    if (partialChange_ != 0 && lock_.reserved() && !realPath_.empty() && host.Fstat(fileHandle, &held) == 0 &&
        (PlausibleJournal(held) || !unwrittenJournal_.empty()) && lock_.TryPending() == 0 &&
        lock_.TryExclusive() == 0) {
      if (!unwrittenJournal_.empty() && !PlausibleJournal(held))
        storage::RollBackUnwritten(fileHandle, realPath_, unwrittenJournal_);
      else
        storage::RecoverFile(fileHandle, realPath_);
    }
    unwrittenJournal_.clear();
    // Only under RESERVED: another writer may have opened the file and work on it.
    struct stat info;
    if (createdFile_ && !lock_.reserved()) {
      lock_.Attach(fileHandle);
      if (lock_.TryShared() == 0) lock_.TryReserved();
    }
    if (createdFile_ && lock_.reserved() && host.Fstat(fileHandle, &info) == 0 && info.st_size == 0 &&
        pager_.BaseLength() == 0) {
      // Only while the name still leads to this very file: whatever else
      // was put at the name since stays.
      std::string name = realPath_;
      if (name.empty() && host.RealPath(createdPath_.c_str(), name) != 0) name.clear();
      struct stat named;
      if (!name.empty() && host.Stat(name.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
          named.st_dev == info.st_dev && named.st_ino == info.st_ino)
        host.Unlink(name.c_str());
    }
    lock_.ReleaseAll();
    host.Close(fileHandle);
  }
  fileHandle = -1;
  createdFile_ = false;
  pager_.Attach(-1, 0);
}

UI_STORAGE::~UI_STORAGE() {
  // The current directory's close only changes memory, which goes with it.
  currentDirectory.reset();
  CloseFile();
}

int UI_STORAGE::FlushStorage() {
  if (error != 0) return -1;
  if (!header) {  // construction failed; the caller cleared `error` anyway
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  for (CacheSlot& slot : cacheSlots) {
    if (!slot.dirty) continue;
    error = static_cast<int16_t>(WriteBack(slot));
    if (error != 0) return -1;
    slot.dirty = 0;
  }
  uint8_t block[storage::kBlockSize];
  header->Encode(block);
  error = static_cast<int16_t>(WriteToFile(0, block, sizeof block));
  if (error != 0) return -1;
  for (const OpenObjectSlot& slot : openObjects)
    if (slot.useCount > 0 && WriteInode(slot.inodeNumber, slot.inode) != 0) return -1;
  return 0;
}

uint16_t UI_STORAGE::FormatVersion() const {
  if (!header) return 0;
  return static_cast<uint16_t>(header->majorVersion * 100 + header->minorVersion);
}

StorageStatistics* UI_STORAGE::Statistics() {
  static StorageStatistics statistics;
  off_t length = fileHandle < 0 ? 0 : off_t{pager_.Length()};
  statistics.size = length > 0 ? static_cast<uint32_t>(length) : 0;
  statistics.createdTime = header ? header->createdTime : 0;
  statistics.modifiedTime = header ? header->modifiedTime : 0;
  statistics.links = 1;
  statistics.openCount = header ? header->openCount : 0;
  statistics.spare = 0;
  statistics.inodeNumber = 0;
  return &statistics;
}

std::string StorageErrorText(int code) {
  switch (code) {
    case 0: return "no error";
    case STORAGE_ERROR_NOT_FOUND: return "not found";
    case STORAGE_ERROR_DENIED: return "not allowed (read-only, exists, open, or a directory)";
    case STORAGE_ERROR_BAD_SLOT: return "handle not valid";
    case STORAGE_ERROR_NO_MEMORY: return "out of memory";
    case STORAGE_ERROR_INVALID: return "not a storage file, or an invalid argument";
    case STORAGE_ERROR_BAD_BUFFER: return "internal cache error";
    case STORAGE_ERROR_FULL: return "storage file is full";
    case STORAGE_ERROR_CACHE_HELD: return "every cache block is in use";
    case STORAGE_ERROR_NAME_TOO_LONG: return "name longer than 63 characters";
    case STORAGE_ERROR_NOT_EMPTY: return "directory is not empty";
    case STORAGE_ERROR_CORRUPT: return "storage file is damaged";
    case STORAGE_ERROR_LOCKED: return "storage file is in use by another writer (or its readers kept the save waiting)";
    case STORAGE_ERROR_RECOVERY:
      return "an interrupted save must be rolled back first by a user who may write the storage file";
    case STORAGE_ERROR_FOREIGN_TAIL:
      return "storage file ends in a journal that is not its own interrupted save; nothing was changed "
             "(stowtool recover copies out what it holds)";
    default: return std::strerror(code);
  }
}
