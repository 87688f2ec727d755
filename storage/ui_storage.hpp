// The storage library: UI_STORAGE (one open storage file) and
// UI_STORAGE_ITEM (a handle on an open object or directory inside it).
//
// - No exceptions: operations return 0 / -1, a count, or a value / none, and
//   leave a numeric code in the `error` field of the object they ran on.
// - While a storage's `error` is non-zero, flushing, saving and most other
//   operations fail at once; a caller may set it back to 0 to go on.
// - A writable storage keeps its changes in memory; only SaveStorage /
//   SaveStorageAs change the real file, in place, through a rollback journal:
//   a crash leaves the old or the new storage (see storage/commit.cpp).
// - Processes share storages through locks on the file: one writer at a
//   time (a second one waits up to lockTimeoutMilliseconds, then fails with
//   STORAGE_ERROR_LOCKED; in the same process it fails at once). A read-only
//   storage holds a shared lock from construction to destruction: it always
//   reads the last saved storage, and a writer's save waits for it (bounded)
//   until it is destroyed.
// - Single-threaded: a storage and its handles belong to one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/records.hpp"

namespace storage {
// The library's own parts of a storage (pager.hpp, lock.hpp), held through
// pointers so that this header needs only their names.
class Pager;
class FileLock;
struct OpenFileKey;
struct PartDeleter {
  void operator()(Pager* part) const;
  void operator()(FileLock* part) const;
  void operator()(OpenFileKey* part) const;
};
template <class T>
using Part = std::unique_ptr<T, PartDeleter>;
Part<Pager> NewPager();
Part<FileLock> NewFileLock();
Part<OpenFileKey> NewOpenFileKey();
}  // namespace storage

// Open flags of a storage.
inline constexpr uint16_t STORAGE_WRITE = 2;           // open for change (changes held until a save)
inline constexpr uint16_t STORAGE_CREATE = 4;          // create a new, empty storage
inline constexpr uint16_t STORAGE_OPEN_OR_CREATE = 8;  // open if found, else create

// Access flags of a handle.
inline constexpr uint16_t ITEM_READ = 1;
inline constexpr uint16_t ITEM_WRITE = 2;
inline constexpr uint16_t ITEM_CREATE = 4;          // replace an existing object by a new one
inline constexpr uint16_t ITEM_OPEN_OR_CREATE = 8;  // create the object when it is missing

// Which words of an entry UI_STORAGE::SetEntryWords rewrites.
inline constexpr uint16_t ENTRY_OBJECT_ID = 1;
inline constexpr uint16_t ENTRY_EXTRA_WORD1 = 2;
inline constexpr uint16_t ENTRY_EXTRA_WORD2 = 4;

// Error codes. Any other non-zero value is a host error number (errno).
inline constexpr int16_t STORAGE_ERROR_NOT_FOUND = 2;     // name missing; handle unattached; no links
inline constexpr int16_t STORAGE_ERROR_DENIED = 5;        // not writable; exists; is a directory
inline constexpr int16_t STORAGE_ERROR_BAD_SLOT = 6;      // handle's slot index not valid
inline constexpr int16_t STORAGE_ERROR_NO_MEMORY = 8;
inline constexpr int16_t STORAGE_ERROR_INVALID = 22;      // not a storage; inode beyond table; no path
inline constexpr int16_t STORAGE_ERROR_BAD_BUFFER = 1003; // buffer outside the cache (fatal)
inline constexpr int16_t STORAGE_ERROR_FULL = 1004;       // the file already holds 65,536 blocks
inline constexpr int16_t STORAGE_ERROR_CACHE_HELD = 1005; // every cache slot is held
inline constexpr int16_t STORAGE_ERROR_NAME_TOO_LONG = 1006;  // entry name of 64 or more bytes
inline constexpr int16_t STORAGE_ERROR_NOT_EMPTY = 1007;  // directory still lists objects
inline constexpr int16_t STORAGE_ERROR_CORRUPT = 1008;    // a number read from the file is impossible
// Another writer holds the storage, or readers kept a save waiting past the
// timeout; nothing changed.
inline constexpr int16_t STORAGE_ERROR_LOCKED = 1009;
// An interrupted save left a journal that this process cannot roll back (it
// may not write the file); nothing was read.
inline constexpr int16_t STORAGE_ERROR_RECOVERY = 1010;
// The file runs on past 16 MiB with a journal that is not its own
// interrupted save (another file's, or damaged into another shape): nothing
// was read or changed; `stowtool recover` copies out what the file holds.
inline constexpr int16_t STORAGE_ERROR_FOREIGN_TAIL = 1011;

// Text for an error code: the library's own meaning, or strerror for a host
// error number.
std::string StorageErrorText(int code);

// One block-cache descriptor; the list of them is ordered by recency.
struct CacheSlot {
  uint16_t bufferIndex = 0;  // which buffer of cacheBuffers it governs, fixed
  BlockNumber block = 0;     // 0 = holds no block
  uint8_t dirty = 0;
  uint8_t holdCount = 0;     // non-zero: held, never evicted
};

// One open object: the working copy of its inode, shared by every handle.
struct OpenObjectSlot {
  int16_t useCount = 0;  // > 0: in use
  uint16_t modified = 0;
  InodeNumber inodeNumber = 0;
  Inode inode;
  uint16_t extraWord1 = 0;
  uint16_t extraWord2 = 0;
};

// A directory entry in memory.
struct DirectoryEntry {
  InodeNumber inodeNumber = 0;
  uint16_t objectId = 0;
  uint16_t extraWord1 = 0;
  uint16_t extraWord2 = 0;
  char name[storage::kMaxEntryName + 1] = {};
};

// Returned by UI_STORAGE::Statistics: one record for the whole program.
struct StorageStatistics {
  uint32_t size;          // bytes of the file the storage works on
  uint32_t createdTime;
  uint32_t modifiedTime;
  uint16_t links;         // 1
  uint16_t openCount;
  uint16_t spare;         // 0
  uint32_t inodeNumber;   // 0
};

// Returned by UI_STORAGE_ITEM::Statistics: one record for the whole program.
struct ObjectStatistics {
  uint32_t size;
  uint32_t createdTime;
  uint32_t modifiedTime;
  uint16_t links;         // count in bits 0..14, 0x8000 = directory
  uint16_t extraWord1;
  uint16_t extraWord2;
  uint32_t inodeNumber;
};

class UI_STORAGE;
struct CompactReport;
struct RecoverReport;
struct RepairReport;

// Handle on an open object or directory.
class UI_STORAGE_ITEM {
 public:
  // A blank handle: attached to nothing; every operation fails with error 2.
  UI_STORAGE_ITEM();
  // Opens (or with ITEM_CREATE / ITEM_OPEN_OR_CREATE creates) the object at
  // path; objectId is used only for a new object. Test `error` afterwards.
  UI_STORAGE_ITEM(UI_STORAGE* storage, const char* path, uint16_t objectId, uint16_t flags);
  // The close: the last writable handle (or the last handle of a modified
  // object) writes the inode back.
  ~UI_STORAGE_ITEM();
  UI_STORAGE_ITEM(const UI_STORAGE_ITEM&) = delete;
  UI_STORAGE_ITEM& operator=(const UI_STORAGE_ITEM&) = delete;

  // Open-object table.
  void AttachToSlot(UI_STORAGE* storage, const DirectoryEntry& entry, const Inode& inode,
                    int truncate);
  OpenObjectSlot* AttachedSlot();

  // Byte stream at `position`; at most 32,767 bytes a call.
  int16_t ReadBytes(void* buffer, uint16_t count);
  int16_t WriteBytes(const void* buffer, uint16_t count);
  BlockNumber MapBlock(uint32_t logicalBlock);

  // Counted strings and directory entries at `position`.
  int16_t WriteString(const char* text);
  int16_t ReadString(char* buffer, uint16_t maximum);
  int16_t ReadNewString(std::unique_ptr<char[]>& result);
  int16_t WriteEntry(const DirectoryEntry& entry);
  int16_t ReadEntry(DirectoryEntry& entry);

  // On an open directory: 1 and position on the entry when name is found.
  int LocateEntry(const char* name);

  // Object information.
  void StampModified();
  // Gives the object the modified time `seconds` (since 1970), kept by the
  // close (which otherwise stamps the time of a write); a later write
  // through any handle stamps it again. Needs a writable storage (else error
  // 5). 0, or -1 with the code in `error`.
  int SetModifiedTime(uint32_t seconds);
  ObjectStatistics* Statistics();

  // Size of the object in the shared inode copy; 0 when not attached.
  uint32_t Size();

  // The close, as the destructor does it, for callers that want its outcome:
  // 0, or -1 with the code in `error` (the inode could not be written back).
  // A closed handle is detached: later calls (and the destructor) change
  // nothing and just leave error 6 on it, as for any detached handle.
  int Close();

  // Sets the object's size (object_resize.cpp): growing fills with zero
  // bytes; cutting frees the blocks past the new end (refused with error 5
  // while another handle shares the slot). Needs ITEM_WRITE; at most
  // 4,232,448 bytes (else error 22). 0, or -1 with the code in `error` (or
  // in the storage's).
  int Resize(uint32_t newSize);

  int16_t error = 0;
  uint16_t objectId = 0;
  char name[32] = {};
  UI_STORAGE* storage = nullptr;
  int16_t slotIndex = -1;
  int32_t position = 0;
  uint16_t accessFlags = 0;
  std::array<uint16_t, 5> recentLogical{};
  std::array<uint16_t, 5> recentPhysical{};

 private:
  friend class UI_STORAGE;
  int16_t Transfer(void* buffer, uint16_t count, bool write);
  bool InodeDiffers(const OpenObjectSlot& slot);
  int Grow(uint32_t oldSize, uint32_t newSize);
  int Shrink(uint32_t newSize);
  void Remember(uint32_t logical, BlockNumber block);
  void SetName(const char* text);
};

// A directory handle given by a path walk: either the storage's current
// directory (borrowed) or a handle of its own, released with the reference.
class DirectoryRef {
 public:
  DirectoryRef() = default;
  static DirectoryRef Borrow(UI_STORAGE_ITEM* item);
  static DirectoryRef Own(std::unique_ptr<UI_STORAGE_ITEM> item);
  UI_STORAGE_ITEM* get() const { return item_; }
  UI_STORAGE_ITEM* operator->() const { return item_; }
  explicit operator bool() const { return item_ != nullptr; }
  bool owned() const { return owned_ != nullptr; }
  // Gives up the handle of its own (none for a borrowed one).
  std::unique_ptr<UI_STORAGE_ITEM> take();
  void reset();

 private:
  UI_STORAGE_ITEM* item_ = nullptr;
  std::unique_ptr<UI_STORAGE_ITEM> owned_;
};

class UI_STORAGE {
 public:
  // Class-wide settings, read at construction.
  static std::vector<std::string> searchDirectories;  // further places to look, in order
  static uint16_t defaultCacheSlots;                   // 32; values outside 1..255 are clamped
  // How long opening for change waits for another writer, and a save for
  // readers to finish (default 5000; 0: no waiting).
  static uint32_t lockTimeoutMilliseconds;
  // The time every stamp takes (the header's created and modified times,
  // each object's and directory's), in seconds since 1970, instead of the
  // clock's: -1 (default) the clock; a value past the format's range is
  // taken as 4,294,967,295. With it set, the same changes give the same
  // bytes, whenever and by whoever they are made.
  static int64_t fixedTime;
  // The time the library stamps now (clock.cpp).
  static uint32_t CurrentTime();
  // Sets fixedTime from the environment variable SOURCE_DATE_EPOCH (the
  // reproducible-builds convention): unset or empty leaves it alone; a whole
  // number of seconds (as `date +%s` prints it) is clamped into 0 to
  // 4,294,967,295. 0, or -1 when it holds anything else (fixedTime kept).
  static int UseSourceDateEpoch();
  // Parses such a number: 0 and `seconds` (clamped), or EINVAL.
  static int ParseStampTime(const char* text, int64_t& seconds);

  // Opens (flags 0: read-only; STORAGE_WRITE: for change), creates
  // (STORAGE_WRITE | STORAGE_CREATE) or opens-or-creates (STORAGE_OPEN_OR_CREATE)
  // a storage. `error` 0 means it is open. A failed storage must still be destroyed.
  UI_STORAGE(const char* name, uint16_t flags);
  // The same for the host file `hostFileName` in `hostDirectory` (empty: the
  // current one), taken as they are: a '~' in them is part of the host name,
  // not the start of a path inside the storage.
  UI_STORAGE(const std::string& hostDirectory, const std::string& hostFileName, uint16_t flags);
  // Closes the current directory and the file, dropping its locks; unsaved
  // changes are gone (a new file never saved is removed). Every handle but
  // the current directory must be closed first.
  ~UI_STORAGE();
  UI_STORAGE(const UI_STORAGE&) = delete;
  UI_STORAGE& operator=(const UI_STORAGE&) = delete;

  // Open, flush, save.
  int FlushStorage();
  uint16_t FormatVersion() const;
  StorageStatistics* Statistics();
  int SaveStorage(int revisions);
  int SaveStorageAs(const char* name, int revisions);
  // The storage's bytes as this storage sees them, unsaved changes included:
  // 0, or a code (EIO past the end).
  int ReadContent(uint32_t offset, void* buffer, uint32_t count);

  // Block cache and block allocation.
  uint8_t* GetBlock(BlockNumber block);
  void ReleaseBlock(uint8_t* buffer);
  BlockNumber AllocateBlock();
  void FreeBlock(BlockNumber block);
  int FreeObjectBlocks(Inode& inode);

  // Inode table.
  int ReadInode(InodeNumber n, Inode& inode);
  int WriteInode(InodeNumber n, const Inode& inode);
  InodeNumber AllocateInode();
  BlockNumber MakeInodeBlock(InodeNumber first);
  BlockNumber MakeInodeIndexTable();

  // Open-object table.
  int16_t FindOpenSlot(InodeNumber n);
  int16_t ClaimOpenSlot();

  // Paths and the current directory.
  DirectoryRef ResolveDirectory(const char* path, int dropLast);
  void SplitParentAndLeaf(const char* path, DirectoryRef& directory, const char*& leaf);
  int ChangeCurrentDirectory(const char* path);

  // Creating, renaming and removing.
  int MakeDirectory(const char* path);
  int RenameEntry(const char* oldName, const char* newName);
  int EraseObject(const char* path);
  int EraseDirectory(const char* path);

  // Searching the current directory.
  const char* SearchFirstByName(const char* pattern);
  const char* SearchNextByName();
  const char* SearchFirstById(uint16_t objectId);
  const char* SearchNextById();

  // Another name for an object.
  int AddObjectLink(const char* existingPath, const char* newPath);

  // Moves an entry to the end of another directory (or of its own) under the
  // leaf of newPath (move_entry.cpp). Unlike the other named operations, a
  // directory part that cannot be walked fails (error 2) instead of falling
  // back to the current directory. A moved directory's ".." names its new
  // parent and the two parents' link counts follow. Fails with 5 when the new
  // name exists, 22 when a directory would move into itself or below, -1 and
  // no code when the object is open.
  int MoveEntry(const char* oldPath, const char* newPath);

  // Rewrites in place the words of the entry at `path` that `which` names
  // (ENTRY_OBJECT_ID, ENTRY_EXTRA_WORD1, ENTRY_EXTRA_WORD2) with the values
  // given for them (entries.cpp). The entry keeps its place, length, name
  // and inode; the object, its inode and times are untouched, and so is the
  // directory's modified time (its names did not change); the save stamps
  // the storage's. An open slot of the object takes the new extra words.
  // The directory part must walk (else error 2). Fails with 2 for a missing
  // name, 5 for "." or ".." (or a read-only storage), 22 for no leaf.
  int SetEntryWords(const char* path, uint16_t which, uint16_t objectId, uint16_t extraWord1,
                    uint16_t extraWord2);

  // Upkeep (storage/upkeep.hpp). Each needs a writable storage with no
  // handle open but the current directory, which is back at the root after.
  // Compact and Repair save (revisions as for SaveStorage) unless `dryRun`;
  // RecoverFrom replaces the content with what the file `fd` holds and
  // leaves the save to the caller. 0, or -1 with a code in `error` (1008:
  // Compact met damage; use Repair or RecoverFrom) or, for a failed save,
  // in `saveError`.
  int Compact(int revisions, bool dryRun, CompactReport& report);
  int Repair(int revisions, bool dryRun, RepairReport& report);
  int RecoverFrom(int fd, RecoverReport& report);

  int16_t error = 0;
  uint16_t openObjectCount = 0;
  std::vector<OpenObjectSlot> openObjects;
  std::unique_ptr<UI_STORAGE_ITEM> currentDirectory;
  int fileHandle = -1;
  std::string hostDirectory;
  std::string hostFileName;
  uint16_t backupPending = 1;
  uint16_t openFlags = 0;
  uint16_t stampPending = 0;
  std::unique_ptr<StorageHeader> header;
  uint16_t cacheSlotCount = 0;
  std::vector<CacheSlot> cacheSlots;
  std::unique_ptr<uint8_t[]> cacheBuffers;
  // Code of the last SaveStorage that failed while committing (a host error
  // number, or STORAGE_ERROR_LOCKED); such failures leave `error` 0 and the
  // changes in place so that the save can be retried.
  int saveError = 0;
  // Non-zero (its code) once a failed operation left a change made only in
  // part: no save commits anything from then on. Any other failure left the
  // storage as it was before the call.
  int PartialChangeCode() const { return partialChange_; }

 private:
  friend class UI_STORAGE_ITEM;
  int OpenStorageFile(const std::string& path, bool mayCreate);
  void Construct();  // the construction once the host names are known
  void OpenFile();
  void SetUpCache();
  int ReadRoot();
  void CloseFile();
  uint8_t* HeldBuffer(size_t index) { return cacheBuffers.get() + index * storage::kBlockSize; }
  // What the file holds for the block in each buffer, as last read or
  // written: a dirty block whose buffer still matches needs no write-back
  // (a block is dirty once released, changed or not).
  std::unique_ptr<uint8_t[]> fileBytes_;
  uint8_t* FileBytesOf(size_t index) { return fileBytes_.get() + index * storage::kBlockSize; }
  int WriteBack(CacheSlot& slot);
  int InodeBlockFor(uint32_t blockIndex, BlockNumber& result);
  BlockNumber AppendUnit(const uint8_t* unit);
  int RemoveEntry(UI_STORAGE_ITEM& directory, int32_t start);
  const char* SearchNext(bool byName);
  // Set by a failed walk when a name of the path does not exist (its
  // directory was read to the end without it, or it names an object).
  bool walkMissing_ = false;
  // The file, its locks and the changes not yet saved.
  storage::Part<storage::Pager> pagerHolder_ = storage::NewPager();
  storage::Pager& pager_ = *pagerHolder_;
  storage::Part<storage::FileLock> lockHolder_ = storage::NewFileLock();
  storage::FileLock& lock_ = *lockHolder_;
  std::string realPath_;          // the file's absolute name, links resolved
  storage::Part<storage::OpenFileKey> fileKeyHolder_ = storage::NewOpenFileKey();
  storage::OpenFileKey& fileKey_ = *fileKeyHolder_;
  bool registered_ = false;
  bool createdFile_ = false;      // this storage made the (empty) file
  std::string createdPath_;
  // `fileCopy`: see CommitTarget.
  int Commit(int revisions, const uint8_t* fileCopy = nullptr);
  int Save(int revisions, const uint8_t* fileCopy);
  // Upkeep: whether no handle but the current directory is open; the whole
  // storage as bytes; replacing it (whose bytes are `old`) by `image`
  // (unsaved), the state the library keeps about the old content dropped and
  // the current directory back at the root.
  bool OnlyRootOpen() const;
  // 0 when upkeep may begin: no failure pending, writable, only the current
  // directory open, no change left in part; else -1 with the code.
  int StartUpkeep();
  // The storage's bytes, each read once (never zeroed first), and the
  // blocks the pager held when they were read.
  struct ImageCopy {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    std::vector<uint32_t> held;
    uint8_t* data() const { return bytes.get(); }
  };
  int ReadImage(ImageCopy& image);
  int AdoptImage(std::vector<uint8_t>&& image, const ImageCopy& old);
  // Saves what AdoptImage left, `old` being the image it replaced: the
  // blocks held when it was read are read again from the file, which makes
  // it the file's own bytes, and the commit takes the originals it journals
  // from there instead of reading them.
  int SaveAdopted(int revisions, ImageCopy& old);
  int ReadFromFile(uint32_t offset, void* buffer, uint16_t count);
  // The code of a failure that left a change made only in part: an inode
  // write-back lost at a close (of any handle, the library's own included),
  // an erase or rename stopped after its entry moved, or a save whose file
  // could not be put back. No save commits such changes into the real file,
  // and named operations fail with that code, whatever a caller does with
  // `error`.
  int16_t partialChange_ = 0;
  // The journal of a save that failed after its commit point could not be
  // flushed nor written again: the close tries once more to put it back.
  std::vector<uint8_t> unwrittenJournal_;
  // Records such a failure (its code in `error`); returns -1.
  int PartialChange() {
    if (partialChange_ == 0) partialChange_ = error != 0 ? error : STORAGE_ERROR_CORRUPT;
    return -1;
  }

  // Where each name of a directory first appears, so that a lookup need not
  // read the whole directory. Valid while the directory's size is `size`; any
  // write into the directory drops it, except an entry appended at its end,
  // which WriteEntry records. Never written to the file.
  struct DirectoryIndex {
    uint32_t size = 0;
    std::unordered_map<std::string, int32_t> first;
  };
  std::unordered_map<InodeNumber, DirectoryIndex> directoryIndexes_;
  // Directories looked up once without an index: the first lookup scans (a
  // program that looks up one name, as pixstow does, builds no index), the
  // second builds the index.
  std::unordered_set<InodeNumber> scannedOnce_;
  // The index of the directory `directory` is open on, built when missing;
  // none when the directory cannot be read to its end.
  DirectoryIndex* IndexOf(UI_STORAGE_ITEM& directory);
  // Whether a block is in the cache (held or not).
  bool IsCached(BlockNumber block) const;
  // How many cache slots hold a block with each low byte: most blocks are
  // not cached, and IsCached says so without looking at the slots.
  std::array<uint8_t, 256> cachedByLowByte_{};
  void SetSlotBlock(CacheSlot& slot, BlockNumber block);
  // Copies of the inode blocks and inode index tables made or read whole
  // lately, kept in step with every write into them, so that reading an
  // inode or a table entry needs no host read. Never written from here.
  struct UnitCopy {
    BlockNumber block = 0;
    std::array<uint8_t, storage::kInodeUnitSize> bytes;
  };
  std::array<UnitCopy, 4> unitCopies_{};
  uint32_t nextUnitCopy_ = 0;
  UnitCopy* CopyOfUnit(BlockNumber block);
  void RememberUnit(BlockNumber block, const uint8_t* bytes);
  // The storage's length (it only grows while the storage is open).
  off_t LengthCovering(uint64_t);
  BlockNumber AppendBlock();
  // Every write into the storage goes through here: 0 or a host error.
  // A read-only storage writes nothing (EBADF, as its read-only file would say).
  int WriteToFile(uint32_t offset, const void* bytes, uint16_t count);
  // The block AllocateBlock appended last, known to be zeros in the file
  // until something else is written there: its first GetBlock need not read.
  BlockNumber freshBlock_ = 0;
  void ForgetFreshBlocks(BlockNumber first, uint32_t count) {
    if (freshBlock_ >= first && uint32_t{freshBlock_} - first < count) freshBlock_ = 0;
  }
  void ForgetIndex(InodeNumber n) {
    if (!directoryIndexes_.empty()) directoryIndexes_.erase(n);
  }

  // Blocks that may not be handed out again (block_owners.cpp): one bit per
  // block number, set for a block in use or past the storage's end. Built at
  // the first block taken from the free list in a session, then kept in step;
  // none until then. ForgetBlockOwners drops it (the next take builds it
  // again), for when the storage's state is replaced by the file's.
  std::unique_ptr<std::array<uint64_t, storage::kMaxBlocks / 64>> blockOwners_;
  int BuildBlockOwners();  // 0, or -1 with `error` (1008: the walk met damage)
  bool BlockInUse(BlockNumber block) const;
  // Whether taking `taken` (an entry when `fromEntry`, else the head block
  // itself, the list then moving on to `next`) would hand out or go on using
  // a block in use.
  bool TakeHitsBlockInUse(BlockNumber taken, bool fromEntry, BlockNumber next) const;
  BlockNumber MarkBlockInUse(BlockNumber block);  // returns `block`
  void MarkBlockFree(BlockNumber block);
  void ForgetBlockOwners() { blockOwners_.reset(); }
};

// The entry through which a handle is attached to the root, which has no
// entry of its own: every field zero, empty name.
extern const DirectoryEntry EmptyRootEntry;

// Matches a name against a pattern with '*' and '?'; 1 or 0.
int MatchWildcard(const char* pattern, const char* name);

namespace storage {
// Handle-independent form of an entry, as WriteEntry writes it.
size_t EncodeEntry(const DirectoryEntry& entry, uint8_t* out);  // out: 14 + 63 bytes at most
// Decodes the entry at the start of `bytes` (`available` of them): its length
// in bytes; 0 when the bytes end first; -1 when its name is longer than 63
// bytes (`lengthAt`: the offset of the name's length word).
int DecodeEntry(const uint8_t* bytes, size_t available, DirectoryEntry& entry, size_t& lengthAt);
}  // namespace storage
