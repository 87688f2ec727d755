// How stowtool reaches into a storage, through the library's public interface.
//
// - Reading verbs open a storage read-only (flags 0): every transfer then
//   goes to a descriptor opened O_RDONLY, so no file can change. A host
//   write the library attempts on such a storage (to make a missing inode
//   block or index block of a damaged file) fails with EBADF; it is reported
//   as damage (STORAGE_ERROR_CORRUPT), which is what it means there.
// - Changing verbs open for change (STORAGE_WRITE) and save once at the end.
// - The library reads a '~' in a host file's own name as the start of a path
//   inside the storage. Such a file is opened read-only through its
//   descriptor's /proc path, and for change through a symbolic link beside it
//   (removed once the storage is open) with the real name put back for the
//   save, so that the save and its backups use the file's own name.
// - Paths are walked with ChangeCurrentDirectory to the parent, then the leaf
//   is opened there: a parent that cannot be walked is an error, never a
//   quiet fall-back to another directory.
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
#include "stowtool/address.hpp"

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

// The same, reporting a failure for `verb` on standard error.
std::unique_ptr<UI_STORAGE> OpenReporting(const std::string& verb, const std::string& hostFile,
                                          uint16_t flags);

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

// A handle on the object or directory an address names.
struct Target {
  std::unique_ptr<UI_STORAGE_ITEM> owned;  // null when `handle` is the current directory
  UI_STORAGE_ITEM* handle = nullptr;
  bool directory = false;
};

// Walks to the parent (it becomes the current directory) and opens the leaf
// with `flags`. 0, or a code with `subject` naming the part that failed.
int Resolve(UI_STORAGE& storage, const Address& address, uint16_t flags, Target& target,
            std::string& subject);

// Makes the address's parent the current directory. 0, or a code and subject.
int EnterParent(UI_STORAGE& storage, const Address& address, std::string& subject);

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

}  // namespace stowtool
