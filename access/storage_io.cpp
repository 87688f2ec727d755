// Reading and writing a storage's content: see storage_io.hpp.
#include "access/storage_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stowtool {

// Only EBADF on a storage opened without STORAGE_WRITE is turned into STORAGE_ERROR_CORRUPT. Every
// other code, and EBADF on a writable storage, passes through unchanged.
int ExplainCode(const UI_STORAGE& storage, int code) {
  if (code == EBADF && !(storage.openFlags & STORAGE_WRITE)) return STORAGE_ERROR_CORRUPT;
  return code;
}

ReadablePath::ReadablePath(const std::string& hostFile) : path(hostFile) {
  const size_t slash = hostFile.rfind('/');
  // The search starts at the last slash, so only a '~' in the file's own name counts. For
  // "a~/x.dat" nothing is opened and path stays the name.
  if (hostFile.find('~', slash == std::string::npos ? 0 : slash) == std::string::npos) return;
  fd_ = ::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC);
  // If the open fails, path stays the plain host name and fd_ stays -1, so the destructor closes
  // nothing.
  if (fd_ >= 0) path = "/proc/self/fd/" + std::to_string(fd_);
}

ReadablePath::~ReadablePath() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<UI_STORAGE> OpenStorage(const std::string& hostFile, uint16_t flags, int& code) {
  const size_t slash = hostFile.rfind('/');
  // For example, "a/b/c.dat" splits into folder "a/b/" and name "c.dat", while "c.dat" gives
  // folder "" and the same name.
  const std::string folder = slash == std::string::npos ? "" : hostFile.substr(0, slash + 1);
  const std::string name = hostFile.substr(folder.size());
  // The library reads a '~' in a name given whole as the start of a path
  // inside the storage; the folder and the file's own name are given apart.
  auto storage = std::make_unique<UI_STORAGE>(folder, name, flags);
  code = storage->error;
  // On failure the storage object is destroyed here and only its code goes back, through `code`.
  if (code != 0) return nullptr;
  return storage;
}

int FailureCode(const UI_STORAGE& storage, const UI_STORAGE_ITEM* item) {
  int code = 0;
  // The most specific code wins: the item's error, then the storage's, then the save error, then
  // the damage fallback.
  if (item != nullptr && item->error != 0)
    code = item->error;
  else if (storage.error != 0)
    code = storage.error;
  else if (storage.saveError != 0)
    code = storage.saveError;
  else
    code = STORAGE_ERROR_CORRUPT;  // the library refused without a code: what it read made no sense
  return ExplainCode(storage, code);
}

int VerifyBlockMap(UI_STORAGE_ITEM& item) {
  OpenObjectSlot* slot = item.AttachedSlot();
  if (slot == nullptr) return item.error;
  const Inode inode = slot->inode;
  // An oversized inode is rejected before the block count is worked out, which keeps that count
  // within the map's reach.
  if (inode.size > storage::kMaxObjectSize) return STORAGE_ERROR_CORRUPT;
  UI_STORAGE& owner = *item.storage;
  // Rounds up, so a size one byte past two whole blocks needs 3 mapped blocks, and a size of 0
  // needs none.
  const uint32_t blocks = (inode.size + storage::kBlockSize - 1) / storage::kBlockSize;
  // Entries 0..count-1 of index block `index` must all name blocks.
  auto indexFull = [&owner](BlockNumber index, uint32_t count, IndexBlock* out) -> int {
    if (index == 0) return STORAGE_ERROR_CORRUPT;
    uint8_t* buffer = owner.GetBlock(index);
    if (buffer == nullptr) {
      // Takes the storage's code, then clears it, so later calls on the shared storage do not see
      // a stale error.
      int code = ExplainCode(owner, owner.error != 0 ? owner.error : STORAGE_ERROR_CORRUPT);
      owner.error = 0;
      return code;
    }
    IndexBlock block = IndexBlock::Decode(buffer);
    // Decode copies the entries out, so the block buffer can go back to the library before they
    // are checked.
    owner.ReleaseBlock(buffer);
    for (uint32_t i = 0; i < count; ++i)
      if (block.entries[i] == 0) return STORAGE_ERROR_CORRUPT;
    if (out != nullptr) *out = block;
    return 0;
  };
  for (uint32_t logical = 0; logical < std::min(blocks, storage::kDirectBlocks); ++logical)
    if (inode.direct[logical] == 0) return STORAGE_ERROR_CORRUPT;
  if (blocks > storage::kDirectBlocks) {
    // The single indirect block must fill only the entries the size reaches. For example,
    // kDirectBlocks + 1 blocks need just its entry 0.
    uint32_t count = std::min(blocks, storage::kSingleIndirectEnd) - storage::kDirectBlocks;
    if (int code = indexFull(inode.singleIndirect, count, nullptr)) return code;
  }
  if (blocks > storage::kSingleIndirectEnd) {
    const uint32_t rest = blocks - storage::kSingleIndirectEnd;
    // The number of second-level index blocks, rounded up. A rest of kIndexEntries + 1 gives 2:
    // the first full, the second with one entry. The double indirect block must name that many.
    const uint32_t seconds = (rest + storage::kIndexEntries - 1) / storage::kIndexEntries;
    IndexBlock first;
    if (int code = indexFull(inode.doubleIndirect, seconds, &first)) return code;
    for (uint32_t i = 0; i < seconds; ++i) {
      // Every second-level block but the last is full; the last needs only what remains of `rest`.
      uint32_t count = std::min(storage::kIndexEntries, rest - i * storage::kIndexEntries);
      if (int code = indexFull(first.entries[i], count, nullptr)) return code;
    }
  }
  return 0;
}

int ReadDirectory(UI_STORAGE_ITEM& directory, std::vector<Entry>& entries) {
  entries.clear();
  if (directory.AttachedSlot() == nullptr) return directory.error;
  if (int code = VerifyBlockMap(directory)) return code;
  // Reading always starts at the first entry, whatever the handle's position was.
  directory.position = 0;
  const uint32_t size = directory.Size();
  while (static_cast<uint32_t>(directory.position) < size) {
    Entry entry;
    entry.offset = static_cast<uint32_t>(directory.position);
    int16_t count = directory.ReadEntry(entry.raw);
    if (count < 0) {
      int code = FailureCode(*directory.storage, &directory);
      // Both errors are cleared after the code is taken, so the directory handle and the storage
      // stay usable.
      directory.error = 0;
      directory.storage->error = 0;
      return code;
    }
    // The name's length is what the entry took less its fixed fields; a
    // name holding a NUL byte is longer than strlen says.
    size_t length = std::strlen(entry.raw.name);
    size_t fixed = 10;
    // An inode number at or above the mark means the entry has the 14-byte fixed part.
    if (entry.raw.inodeNumber >= storage::kLongInodeMark) {
      fixed = 14;
    } else if (length + 10 != static_cast<size_t>(count)) {
      // When the count doesn't match a 10-byte fixed part plus strlen, the entry's first word is
      // read again at its offset to tell the long form from a name with a NUL. The position is
      // then put back.
      int32_t after = directory.position;
      uint8_t word[2] = {0, 0};
      directory.position = static_cast<int32_t>(entry.offset);
      if (directory.ReadBytes(word, 2) == 2 && storage::GetWord(word) == storage::kLongInodeMark)
        fixed = 14;
      directory.position = after;
    }
    // A count shorter than the fixed part gives an empty name rather than an unsigned wrap.
    size_t nameLength = static_cast<size_t>(count) >= fixed ? static_cast<size_t>(count) - fixed : 0;
    entry.name.assign(entry.raw.name, std::min(nameLength, storage::kMaxEntryName));
    entries.push_back(entry);
  }
  return 0;
}

int ReadInodeOf(UI_STORAGE& storage, InodeNumber number, Inode& inode) {
  // An object that is already open is taken from its slot's inode. The error FindOpenSlot may
  // leave is cleared whether or not it found one.
  int16_t open = storage.FindOpenSlot(number);
  storage.error = 0;
  if (open >= 0) {
    inode = storage.openObjects[open].inode;
    return 0;
  }
  if (storage.ReadInode(number, inode) == 0) return 0;
  int code = ExplainCode(storage, storage.error != 0 ? storage.error : STORAGE_ERROR_CORRUPT);
  storage.error = 0;
  return code;
}

int AttachEntry(UI_STORAGE& storage, const DirectoryEntry& entry,
                std::unique_ptr<UI_STORAGE_ITEM>& item) {
  Inode inode;
  int code = ReadInodeOf(storage, entry.inodeNumber, inode);
  if (code != 0) return code;
  if (inode.links == 0) return STORAGE_ERROR_CORRUPT;  // an entry naming a free inode
  item = std::make_unique<UI_STORAGE_ITEM>();
  item->accessFlags = ITEM_READ;
  item->objectId = entry.objectId;
  // The handle's name field holds 31 characters; longer names are cut.
  size_t length = strnlen(entry.name, sizeof item->name - 1);
  std::memcpy(item->name, entry.name, length);
  item->name[length] = '\0';
  item->AttachToSlot(&storage, entry, inode, 0);
  if (item->error != 0) {
    code = item->error;
    item.reset();
    // On failure the handle is freed, so `item` comes back null, and the storage error is cleared.
    storage.error = 0;
    return code;
  }
  return 0;
}

int ReadObject(UI_STORAGE_ITEM& item, const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (int code = VerifyBlockMap(item)) return code;
  std::vector<uint8_t> buffer(kChunk);
  item.position = 0;
  const uint32_t size = item.Size();
  uint32_t done = 0;
  while (done < size) {
    // want is at most kChunk (32,512), so it fits both uint16_t and ReadBytes' int16_t result.
    auto want = static_cast<uint16_t>(std::min<uint32_t>(kChunk, size - done));
    int16_t got = item.ReadBytes(buffer.data(), want);
    // A read of zero bytes before `size` is reached also counts as failure, so the loop cannot
    // spin.
    if (got <= 0) return FailureCode(*item.storage, &item);
    // kSinkFailed (-1) differs from every storage code, so callers can tell a failed sink from
    // damage.
    if (!sink(buffer.data(), static_cast<size_t>(got))) return kSinkFailed;
    done += static_cast<uint32_t>(got);
  }
  return 0;
}

int WriteObject(UI_STORAGE_ITEM& item, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto count = static_cast<uint16_t>(std::min<size_t>(kChunk, bytes.size() - done));
    // Any short write is a failure; count never exceeds kChunk, so the comparison as int16_t
    // holds.
    if (item.WriteBytes(bytes.data() + done, count) != static_cast<int16_t>(count))
      return FailureCode(*item.storage, &item);
    done += count;
  }
  return 0;
}

}  // namespace stowtool
