// Storage files built and read byte by byte for tests.
//
// - This is a second, independent implementation of the storage file format:
//   it never calls the library's record code, so a file the library writes can
//   be checked against it, and a file built here can be fed to the library.
// - Everything is plain data and little-endian byte vectors; nothing here
//   checks that a file makes sense, so tests can build damaged ones on purpose.
// - StorageReader is bounded: a number that points outside the file, a chain
//   that loops, or an entry that runs past its directory gives nullopt, never a
//   crash or an endless walk.
// - TransferSpy is a host file system for storage tests: it records every
//   positioned read and write with its offset and fails the ones a test
//   chooses by offset (FaultyHost in faulty_host.hpp picks calls by count).
//
// Layout reminders (all offsets in bytes):
//   header (block 0): signature 0x00 (64), majorVersion 0x40, minorVersion 0x41,
//     magic 0x42, createdTime 0x44, modifiedTime 0x48, reserved 0x4C (4),
//     freeInodeHigh 0x50, openCount 0x52, freeInodeLow 0x54, freeBlockHead 0x56,
//     inodeTable 0x58 (82 words), inodeTableIndirect 0xFC,
//     inodeTableDoubleIndirect 0xFE
//   inode (64): size 0x00, createdTime 0x04, modifiedTime 0x08, direct 0x0C (21
//     words), singleIndirect 0x36, doubleIndirect 0x38, nextFreeHigh 0x3A,
//     links 0x3C, nextFreeLow 0x3E
//   free-list block: 127 entries, next at 254; index block: 128 entries;
//   inode block and inode index table: 1024-byte units (4 blocks).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/host_file.hpp"

namespace test_support {

inline constexpr size_t kStorageBlock = 256;
inline constexpr size_t kStorageUnit = 1024;

// Little-endian access to a byte vector (the vector must already be long
// enough).
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at);
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at);

// The 64-byte signature of a new file: "Vorn Data File Version 3.1", 0x1A,
// then zeros.
std::array<uint8_t, 64> TemplateSignature();

// Every field of a header. The free-inode head is kept whole here and split
// into its two halves (0x50 high, 0x54 low) by the encoder.
struct HeaderFields {
  std::array<uint8_t, 64> signature = TemplateSignature();
  uint8_t majorVersion = 3;
  uint8_t minorVersion = 1;
  uint16_t magic = 1455;
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  std::array<uint8_t, 4> reserved{};
  uint32_t freeInodeHead = 0;
  uint16_t openCount = 0;
  uint16_t freeBlockHead = 0;
  std::array<uint16_t, 82> inodeTable{};
  uint16_t inodeTableIndirect = 0;
  uint16_t inodeTableDoubleIndirect = 0;
  bool operator==(const HeaderFields&) const = default;
};
std::vector<uint8_t> EncodeHeader(const HeaderFields& header);  // 256 bytes
HeaderFields DecodeHeader(const uint8_t* block);                // reads 256 bytes

// Every field of an inode; nextFree is split into nextFreeHigh (0x3A) and
// nextFreeLow (0x3E) by the encoder.
struct InodeFields {
  uint32_t size = 0;
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  std::array<uint16_t, 21> direct{};
  uint16_t singleIndirect = 0;
  uint16_t doubleIndirect = 0;
  uint16_t links = 0;
  uint32_t nextFree = 0;
  bool operator==(const InodeFields&) const = default;
};
std::vector<uint8_t> EncodeInode(const InodeFields& inode);  // 64 bytes
InodeFields DecodeInode(const uint8_t* record);              // reads 64 bytes

// A directory entry; longForm writes the inode number as 0xFFFF and 32 bits
// even when it would fit the short form (readers must accept both).
struct EntryFields {
  uint32_t inodeNumber = 0;
  uint16_t objectId = 0;
  uint16_t extraWord1 = 0;
  uint16_t extraWord2 = 0;
  std::string name;
  bool longForm = false;
  bool operator==(const EntryFields&) const = default;
};
// A directory's content: the entries packed one after another. The long form
// is used when asked for or when the number is 0xFFFF or more.
std::vector<uint8_t> EncodeEntries(const std::vector<EntryFields>& entries);
// nullopt when an entry runs past the end of the content.
std::optional<std::vector<EntryFields>> DecodeEntries(const std::vector<uint8_t>& content);
// A short-form entry with these fields.
EntryFields Entry(uint32_t inode, const std::string& name, uint16_t objectId = 0,
                  uint16_t extra1 = 0, uint16_t extra2 = 0);
// "." and ".." naming `self` and `parent`: 23 bytes.
std::vector<EntryFields> DotEntries(uint32_t self, uint32_t parent);

// Block images: entries beyond those given are 0.
std::vector<uint8_t> FreeListBlockBytes(const std::vector<uint16_t>& entries, uint16_t next);
std::vector<uint8_t> IndexBlockBytes(const std::vector<uint16_t>& entries);
std::vector<uint8_t> InodeTableBytes(const std::vector<uint16_t>& entries);  // 1024 bytes
// A new inode block for inodes first..first+15: all zero but each inode's
// free-chain link, first + k + 1.
std::vector<uint8_t> FreshInodeBlockBytes(uint32_t first);                    // 1024 bytes

// A block number for random damage: 0 one time in four, any 16-bit value one
// time in four, else below `within` (a test's file and a few blocks beyond).
uint16_t RandomBlockNumber(std::mt19937& random, uint16_t within);

// A storage file under construction. It starts as a header block alone; blocks
// and units are appended in the order the test asks for, and the header is
// encoded into block 0 whenever the bytes are taken.
class StorageImage {
 public:
  StorageImage();

  // The file that creating a storage and flushing it at once leaves: openCount
  // 1; inode block 0 at blocks 1-4 with the root (inode 0: directory, links
  // 0x8002, size 23, direct[0] 5, times rootTime) and inodes 1-15 free and
  // linked to 2-16; free-inode head 1; block 5 holding "." and ".." (both 0).
  // The header's createdTime is createdTime, its modifiedTime rootTime.
  static StorageImage NewStorage(uint32_t createdTime, uint32_t rootTime);

  // A storage as pixstow makes it: the root (inode 0) listing the directories
  // UIW_WINDOW, UI_BITMAP, UI_ICON and UI_HELP (inodes 1-4, links 0x8002,
  // content blocks 6-9; the root's content is block 5, its links 0x8006),
  // and in UI_ICON one object per image, in order, as inodes 5, 6, ... with
  // their blocks after the directories'. openCount 1, every time `time`,
  // free-inode head the next inode after the images (their count stays
  // below 11, within inode block 0).
  static StorageImage PixstowStorage(
      uint32_t time, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& images = {});

  HeaderFields header;

  // Number of whole blocks in the file.
  uint32_t BlockCount() const;
  // Appends one block (content up to 256 bytes, zero-filled); its number.
  uint16_t AppendBlock(const std::vector<uint8_t>& content = {});
  // Appends a 1024-byte unit on a block boundary; the number of its first block.
  uint16_t AppendUnit(const std::vector<uint8_t>& content = {});
  uint16_t AppendFreeListBlock(const std::vector<uint16_t>& entries, uint16_t next);
  uint16_t AppendIndexBlock(const std::vector<uint16_t>& entries);

  // Appends a fresh inode block for inode block index i (inodes 16i..16i+15)
  // and records it: in header.inodeTable, or in the indirect table, or in the
  // table named by entry 0 of the double-indirect table. Missing tables are
  // appended first, before the block, as the format grows. Its block number.
  uint16_t AddInodeBlock(uint32_t index);
  // Block number of inode block i as the tables record it (0: not made).
  uint16_t InodeBlockNumber(uint32_t index) const;
  // Writes inode n into its inode block, adding the block when missing.
  void SetInode(uint32_t n, const InodeFields& inode);
  InodeFields GetInode(uint32_t n) const;  // the block must exist

  // Appends content as an object's blocks, as writing it from the start would
  // allocate them at the end of the file: data blocks in logical order, each
  // index block just before the first data block that needs it. Returns an
  // inode with size and block map set; times, links and link fields are 0.
  InodeFields AppendContent(const std::vector<uint8_t>& content);

  // Direct access to a block's 256 bytes (block 0 is re-encoded from `header`
  // by Bytes(), so change the header through `header`).
  uint8_t* Block(uint16_t n);
  // The file's bytes, with the header encoded into block 0.
  std::vector<uint8_t> Bytes() const;
  void WriteTo(const std::string& path) const;
  // Grows (or cuts) the file to exactly `length` bytes; new bytes are zero.
  void Resize(size_t length) { bytes_.resize(length); }
  size_t Length() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a storage file's bytes by the format, independently of the library.
class StorageReader {
 public:
  explicit StorageReader(std::vector<uint8_t> bytes);
  static StorageReader FromFile(const std::string& path);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t BlockCount() const { return static_cast<uint32_t>(bytes_.size() / kStorageBlock); }
  HeaderFields Header() const;  // a file shorter than a block reads as zeros
  // A block's 256 bytes; nullopt when it is 0 or not wholly in the file.
  std::optional<std::vector<uint8_t>> Block(uint32_t n) const;
  // Block number of the inode block that holds inode n, by the header's
  // tables; nullopt when not made yet, beyond 17,695, or outside the file.
  std::optional<uint16_t> InodeBlock(uint32_t n) const;
  std::optional<InodeFields> Inode(uint32_t n) const;
  // Physical block of each logical block covering the object's size (0 for
  // a hole); nullopt when an index block lies outside the file or the size is
  // beyond the largest object.
  std::optional<std::vector<uint16_t>> BlockMap(const InodeFields& inode) const;
  // Every block the map uses, data and index blocks alike, in map order
  // (index blocks before the blocks they name), whatever the size says.
  std::optional<std::vector<uint16_t>> MapBlocks(const InodeFields& inode) const;
  // The object's bytes 0..size-1; nullopt when a block is missing or outside.
  std::optional<std::vector<uint8_t>> Content(const InodeFields& inode) const;
  std::optional<std::vector<EntryFields>> Directory(uint32_t n) const;
  // The free-block list in the order allocation hands it out: the head's
  // non-zero entries from the lowest, then the head block itself, then the
  // same for each next block. nullopt on a loop or a block outside the file.
  std::optional<std::vector<uint16_t>> FreeBlocks() const;

 private:
  std::vector<uint8_t> bytes_;
};

// A host file system that forwards to the POSIX one, records every positioned
// transfer, and fails chosen ones. Constructing it installs it with
// storage::SetHost; destroying it puts the previous host back.
class TransferSpy final : public storage::ForwardingHost {
 public:
  struct Transfer {
    bool write;
    int fd;
    off_t offset;
    size_t count;
    off_t lengthBefore;  // the file's length just before the transfer
  };

  TransferSpy();
  ~TransferSpy() override;
  TransferSpy(const TransferSpy&) = delete;
  TransferSpy& operator=(const TransferSpy&) = delete;

  // The next read (or write) whose offset is `offset` fails with errno
  // `error`; every such transfer when `always`.
  void FailRead(off_t offset, int error, bool always = false);
  void FailWrite(off_t offset, int error, bool always = false);
  // Every SeekEnd fails with `error` (0: stop failing).
  void FailSeekEnd(int error) { seekEndError_ = error; }
  // Every Allocate fails with `error` (EOPNOTSUPP: a file system that cannot
  // allocate; 0: stop failing).
  void RefuseAllocation(int error) { allocateError_ = error; }

  // Recorded transfers and the offsets of space allocations, in order; Clear
  // forgets them.
  std::vector<Transfer> transfers;
  std::vector<off_t> allocations;
  void Clear() {
    transfers.clear();
    allocations.clear();
  }
  // Offsets of the recorded reads or writes.
  std::vector<off_t> Reads() const;
  std::vector<off_t> Writes() const;
  // True when every recorded write either lay inside the file as it was or
  // started at its end rounded up to a block: nothing was written past the
  // end of the file at a place a damaged number chose.
  bool WritesStayedInTheFile() const;

  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override;
  // Recorded in `allocations`; a write failure set for its offset fails it
  // too (a full disk refuses both).
  int Allocate(int fd, off_t offset, off_t length) override;
  off_t SeekEnd(int fd) override;

 private:
  struct Failure {
    bool write;
    off_t offset;
    int error;
    bool always;
  };
  bool Fails(bool write, off_t offset);
  std::vector<Failure> failures_;
  int seekEndError_ = 0;
  int allocateError_ = 0;
  storage::HostFileSystem* previous_;
};

}  // namespace test_support
