// Opening, creating, flushing and closing a storage.
//
// - A writable storage works on a working copy: a new file with a unique
//   name in the storage's host directory, created exclusively, owner-only.
//   Opening copies the real file into it; a copy that fails makes the
//   construction fail. Only a save changes the real file.
// - A read-only storage works on the real file itself.
// - A save renames the working copy over the real file. The storage then
//   reads the saved file, and makes a new working copy (a copy of it) at the
//   first write that would change a byte there.
// - Every write into the storage file goes through WriteToFile.
// - A storage whose construction failed holds nothing but, possibly, its
//   open working copy, which destruction deletes.
// - Flush order: dirty cache blocks, the header, the inode of every open slot.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "storage/host_file.hpp"
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

std::vector<std::string> UI_STORAGE::searchDirectories;
uint16_t UI_STORAGE::defaultCacheSlots = 32;

namespace storage {

int CreateUniqueFile(const std::string& directory, const char* suffix, std::string& name) {
  static std::minstd_rand generator(static_cast<unsigned>(std::random_device{}()) ^
                                    static_cast<unsigned>(getpid()));
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string leaf = ".stow-";
    for (int i = 0; i < 8; ++i) leaf += digits[generator() % (sizeof digits - 1)];
    leaf += suffix;
    name = MakePath(directory, leaf);
    int fd = Host().Open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int CopyFileContents(int from, int to) {
  // Disk space for the whole copy is given first where the file system
  // allows: the copy then leaves no space to find when the file is flushed
  // or renamed over another (which some file systems answer by writing it
  // out at once). Without it the copy just goes on.
  struct stat source;
  const off_t length = Host().Fstat(from, &source) == 0 ? source.st_size : -1;
  if (length > 0) Host().Allocate(to, 0, length);
  off_t offset = 0;
  bool kernelCopy = true;
  std::unique_ptr<uint8_t[]> chunk;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    if (kernelCopy) {
      errno = 0;
      ssize_t moved = Host().CopyRange(from, offset, to, offset, size_t{1} << 30);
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
    ssize_t got = Host().PRead(from, chunk.get(), kChunk, offset);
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

UI_STORAGE::UI_STORAGE(const char* name, uint16_t flags) : openFlags(flags) {
  if (name == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return;
  }
  storage::SplitPathResult parts = storage::SplitPath(name);
  hostDirectory = parts.hostDirectory;
  hostFileName = parts.hostFileName;

  if (!(openFlags & STORAGE_CREATE)) {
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
      if (!found) openFlags |= STORAGE_CREATE;
    }
  }

  if (OpenWorkingFile() != 0) return;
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
  } else if (openFlags & STORAGE_WRITE) {
    int copied = CopyRealFileIn();
    if (copied != 0) {
      error = static_cast<int16_t>(copied);
      CloseFile();
      header.reset();
      return;
    }
  }

  uint8_t block[storage::kBlockSize];
  error = static_cast<int16_t>(storage::ReadAt(fileHandle, 0, block, sizeof block));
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

int UI_STORAGE::OpenWorkingFile() {
  if (openFlags & STORAGE_WRITE) {
    fileHandle = storage::CreateUniqueFile(hostDirectory, ".tmp", workingCopyName);
    if (fileHandle < 0) workingCopyName.clear();
    workingCopyDirectory_ = hostDirectory;
  } else {
    workingCopyName.clear();
    fileHandle = storage::Host().Open(storage::MakePath(hostDirectory, hostFileName).c_str(),
                                      O_RDONLY | O_NONBLOCK, 0);
  }
  if (fileHandle < 0) {
    error = static_cast<int16_t>(storage::LastHostError());
    fileHandle = -1;
    return -1;
  }
  return 0;
}

// Copies the real file into the working copy; 0 or a host error number. A
// real file that cannot be opened leaves the working copy empty.
int UI_STORAGE::CopyRealFileIn() {
  int real = storage::Host().Open(storage::MakePath(hostDirectory, hostFileName).c_str(),
                                  O_RDONLY | O_NONBLOCK, 0);
  if (real < 0) return 0;
  int result = storage::CopyFileContents(real, fileHandle);
  storage::Host().Close(real);
  return result;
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

int UI_STORAGE::WriteToFile(uint32_t offset, const void* bytes, uint16_t count) {
  if (discardWrites_) return 0;
  if (savedInPlace_) {
    if (FileHolds(offset, bytes, count)) return 0;
    if (int made = MakeWorkingCopy(); made != 0) return made;
  }
  return storage::WriteAt(fileHandle, offset, bytes, count);
}

// Whether the file already holds exactly these bytes at `offset`.
bool UI_STORAGE::FileHolds(uint32_t offset, const void* bytes, uint16_t count) {
  uint8_t held[4096];
  const auto* wanted = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    auto part = static_cast<uint16_t>(std::min<uint32_t>(count - done, sizeof held));
    if (storage::ReadAt(fileHandle, offset + done, held, part) != 0 ||
        std::memcmp(held, wanted + done, part) != 0)
      return false;
    done += part;
  }
  return true;
}

// Copies the saved file into a new working copy beside it and works on that
// from now on. 0, or a host error number with nothing changed.
int UI_STORAGE::MakeWorkingCopy() {
  std::string name;
  int copy = storage::CreateUniqueFile(hostDirectory, ".tmp", name);
  if (copy < 0) return storage::LastHostError();
  int result = storage::CopyFileContents(fileHandle, copy);
  if (result != 0) {
    storage::Host().Close(copy);
    storage::Host().Unlink(name.c_str());
    return result;
  }
  storage::Host().Close(fileHandle);
  fileHandle = copy;
  workingCopyName = name;
  workingCopyDirectory_ = hostDirectory;
  savedInPlace_ = false;
  return 0;
}

// Closes the file and deletes the working copy; for failed constructions.
void UI_STORAGE::CloseFile() {
  if (fileHandle >= 0) storage::Host().Close(fileHandle);
  if (!workingCopyName.empty()) storage::Host().Unlink(workingCopyName.c_str());
  fileHandle = -1;
}

UI_STORAGE::~UI_STORAGE() {
  if (fileHandle == -1) return;
  // What a flush and the current directory's close would write now could
  // never be read: the working copy is deleted below, and a file this
  // storage saved is no longer its own to change.
  discardWrites_ = true;
  currentDirectory.reset();
  storage::Host().Close(fileHandle);
  if (!workingCopyName.empty()) storage::Host().Unlink(workingCopyName.c_str());
  fileHandle = -1;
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
  error = static_cast<int16_t>(DropReserve());
  if (error != 0) return -1;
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
  off_t length = fileHandle < 0 ? 0 : reserveBlocks_ != 0 ? knownLength_ : storage::Host().SeekEnd(fileHandle);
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
    default: return std::strerror(code);
  }
}
