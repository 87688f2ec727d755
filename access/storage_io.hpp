// Reading and writing a storage's content from a command, through the
// library's public interface (shared by stowtool's verbs and the mount).
//
// - Reading verbs open a storage read-only (flags 0): every transfer then
//   goes to a descriptor opened O_RDONLY, so no file can change. A host
//   write the library attempts on such a storage (to make a missing inode
//   block or index block of a damaged file) fails with EBADF; it is reported
//   as damage (STORAGE_ERROR_CORRUPT), which is what it means there.
// - The library reads a '~' in a host file's own name as the start of a path
//   inside the storage. Such a file is opened read-only through its
//   descriptor's /proc path, and for change through a symbolic link beside it
//   (removed once the storage is open) with the real name put back for the
//   save, so that the save and its backups use the file's own name.
// - Before an object or directory is read, its block map is checked for
//   holes inside its size (only a damaged file has them).
// - Objects move in chunks of at most 32,512 bytes (127 blocks), below the
//   32,767 bytes a single ReadBytes / WriteBytes can move.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"

namespace stowtool {

inline constexpr uint16_t kChunk = 127 * 256;

// Opens a storage; on failure returns null with the code in `code`.
std::unique_ptr<UI_STORAGE> OpenStorage(const std::string& hostFile, uint16_t flags, int& code);
// A path by which the library can read `hostFile`: the name itself, or for
// a name holding '~' (which the library reads as the start of a path inside
// the storage) the descriptor's /proc path while `holder` lives.
struct ReadablePath {
  explicit ReadablePath(const std::string& hostFile);
  ~ReadablePath();
  ReadablePath(const ReadablePath&) = delete;
  ReadablePath& operator=(const ReadablePath&) = delete;
  std::string path;

 private:
  int fd_ = -1;
};

// The code to report for a failure `code` of `storage`: on a storage opened
// read-only, a refused host write means the library tried to make something
// the file should already hold, which is damage.
int ExplainCode(const UI_STORAGE& storage, int code);

// The code that explains a failure of `item` (or of the storage).
int FailureCode(const UI_STORAGE& storage, const UI_STORAGE_ITEM* item = nullptr);

// One directory entry with its name's exact bytes (NUL bytes included).
struct Entry {
  DirectoryEntry raw;
  std::string name;
  uint32_t offset = 0;  // where it starts in the directory
};

// Checks that every block inside the object's size is mapped: the library
// would give a read of a hole a block taken from the free-block list, and so
// hand out some other content. 0, or STORAGE_ERROR_CORRUPT (or a read code).
int VerifyBlockMap(UI_STORAGE_ITEM& item);

// Reads every entry of an open directory from its start. 0, or a code.
int ReadDirectory(UI_STORAGE_ITEM& directory, std::vector<Entry>& entries);

// Reads an inode by number; 0 or a code (the storage's error is cleared).
int ReadInodeOf(UI_STORAGE& storage, InodeNumber number, Inode& inode);

// Attaches a new read handle to the object an entry names.
int AttachEntry(UI_STORAGE& storage, const DirectoryEntry& entry,
                std::unique_ptr<UI_STORAGE_ITEM>& item);

// Reads the whole object from position 0 into `sink`, chunk by chunk. 0, or a
// storage code; when the sink fails, kSinkFailed (its errno is the sink's).
inline constexpr int kSinkFailed = -1;
int ReadObject(UI_STORAGE_ITEM& item, const std::function<bool(const uint8_t*, size_t)>& sink);

// Writes bytes at the handle's position, chunk by chunk. 0, or a code.
int WriteObject(UI_STORAGE_ITEM& item, const std::vector<uint8_t>& bytes);

// Link count and directory bit of an inode's links word.
inline uint16_t LinkCount(uint16_t links) { return links & 0x7FFF; }

// A host time as a storage keeps it: unsigned 32-bit seconds since 1970,
// one outside that range clamped to its nearer end (as the host's own file
// systems do with their ranges).
inline uint32_t StoredTime(int64_t seconds) {
  return static_cast<uint32_t>(seconds < 0 ? 0 : seconds > int64_t{UINT32_MAX} ? int64_t{UINT32_MAX} : seconds);
}

}  // namespace stowtool
