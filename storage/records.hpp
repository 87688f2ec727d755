// On-disk records of a storage file and their byte forms.
//
// All integers are little-endian; a word is 16 bits. Every record is encoded
// and decoded field by field, never by copying a struct's memory.
//
//   block 0      header (StorageHeader, 256 bytes)
//   blocks 1..   in creation order: inode blocks and inode index tables
//                (1024-byte units, 4 blocks each), data blocks, object index
//                blocks and free-list blocks (256 bytes each)
//
//   inode n  ->  inode block n/16, record n%16 (64 bytes each)
//     block n/16 <  82 : header.inodeTable[i]
//     block n/16 < 594 : entry i-82 of the table at inodeTableIndirect
//     block n/16 <1106 : entry i-594 of the table named by entry 0 of the
//                        table at inodeTableDoubleIndirect
//
//   object byte p -> logical block L = p/256
//     L <    21 : inode.direct[L]
//     L <   149 : entry L-21 of the index block at singleIndirect
//     L < 16533 : entry M%128 of the index block named by entry M/128 of the
//                 index block at doubleIndirect (M = L-149)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using BlockNumber = uint16_t;  // byte offset = number * 256; 0 = none
using InodeNumber = uint32_t;  // 0 = the root directory

namespace storage {

inline constexpr uint32_t kBlockSize = 256;
inline constexpr uint32_t kInodeSize = 64;
inline constexpr uint32_t kInodesPerBlock = 16;
inline constexpr uint32_t kInodeUnitSize = 1024;     // inode block or inode index table
inline constexpr uint32_t kDirectInodeBlocks = 82;   // header.inodeTable
inline constexpr uint32_t kInodeTableEntries = 512;  // entries of an inode index table
inline constexpr uint32_t kIndirectInodeBlocksEnd = kDirectInodeBlocks + kInodeTableEntries;  // 594
inline constexpr uint32_t kInodeBlocksEnd = kIndirectInodeBlocksEnd + kInodeTableEntries;     // 1106
inline constexpr uint32_t kInodeLimit = kInodeBlocksEnd * kInodesPerBlock;                    // 17696
inline constexpr uint32_t kDirectBlocks = 21;
inline constexpr uint32_t kIndexEntries = 128;
inline constexpr uint32_t kSingleIndirectEnd = kDirectBlocks + kIndexEntries;                  // 149
inline constexpr uint32_t kDoubleIndirectEnd = kSingleIndirectEnd + kIndexEntries * kIndexEntries;  // 16533
inline constexpr uint32_t kMaxObjectSize = kDoubleIndirectEnd * kBlockSize;                    // 4232448
inline constexpr uint32_t kFreeListEntries = 127;
inline constexpr uint32_t kFreeListNextOffset = 254;
inline constexpr uint32_t kMaxBlocks = 65536;  // a BlockNumber names at most this many
inline constexpr uint8_t kMajorVersion = 3;
inline constexpr uint8_t kMinorVersion = 1;
inline constexpr uint16_t kMagic = 1455;
inline constexpr size_t kSignatureSize = 64;
inline constexpr char kSignatureText[] = "Vorn Data File Version 3.1";
inline constexpr uint8_t kSignatureEnd = 0x1A;
inline constexpr size_t kHeaderTemplateSize = 68;
inline constexpr uint16_t kDirectoryLink = 0x8000;   // links bit: the inode is a directory
inline constexpr uint16_t kNewDirectoryLinks = 0x8002;
inline constexpr uint16_t kLongInodeMark = 0xFFFF;   // entry inode number in the long form
inline constexpr size_t kMaxEntryName = 63;
inline constexpr size_t kMaxEntrySize = 14 + kMaxEntryName;  // long inode form, longest name

// Little-endian access to a byte buffer.
inline uint16_t GetWord(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLong(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLong(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace storage

// Block 0.
//   0x00 signature[64]  0x40 majorVersion  0x41 minorVersion  0x42 magic
//   0x44 createdTime    0x48 modifiedTime  0x4C reserved[4]   0x50 freeInodeHigh
//   0x52 openCount      0x54 freeInodeLow  0x56 freeBlockHead 0x58 inodeTable[82]
//   0xFC inodeTableIndirect                0xFE inodeTableDoubleIndirect
struct StorageHeader {
  std::array<uint8_t, storage::kSignatureSize> signature{};
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint16_t magic = 0;
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  std::array<uint8_t, 4> reserved{};
  uint16_t freeInodeHigh = 0;
  uint16_t openCount = 0;
  uint16_t freeInodeLow = 0;
  uint16_t freeBlockHead = 0;
  std::array<BlockNumber, storage::kDirectInodeBlocks> inodeTable{};
  BlockNumber inodeTableIndirect = 0;
  BlockNumber inodeTableDoubleIndirect = 0;

  // A new header: the 68-byte template (signature, 3.1, magic), all else 0.
  static StorageHeader Template();
  void Encode(uint8_t out[storage::kBlockSize]) const;
  static StorageHeader Decode(const uint8_t in[storage::kBlockSize]);

  InodeNumber FreeInodeHead() const {
    return (static_cast<InodeNumber>(freeInodeHigh) << 16) | freeInodeLow;
  }
  void SetFreeInodeHead(InodeNumber n) {
    freeInodeHigh = static_cast<uint16_t>(n >> 16);
    freeInodeLow = static_cast<uint16_t>(n);
  }
};

// One inode, 64 bytes.
//   0x00 size  0x04 createdTime  0x08 modifiedTime  0x0C direct[21]
//   0x36 singleIndirect  0x38 doubleIndirect  0x3A nextFreeHigh
//   0x3C links (bit 15: directory)  0x3E nextFreeLow
struct Inode {
  uint32_t size = 0;
  uint32_t createdTime = 0;
  uint32_t modifiedTime = 0;
  std::array<BlockNumber, storage::kDirectBlocks> direct{};
  BlockNumber singleIndirect = 0;
  BlockNumber doubleIndirect = 0;
  uint16_t nextFreeHigh = 0;
  uint16_t links = 0;
  uint16_t nextFreeLow = 0;

  void Encode(uint8_t out[storage::kInodeSize]) const;
  static Inode Decode(const uint8_t in[storage::kInodeSize]);

  InodeNumber NextFree() const {
    return (static_cast<InodeNumber>(nextFreeHigh) << 16) | nextFreeLow;
  }
  void SetNextFree(InodeNumber n) {
    nextFreeHigh = static_cast<uint16_t>(n >> 16);
    nextFreeLow = static_cast<uint16_t>(n);
  }
  bool IsDirectory() const { return (links & storage::kDirectoryLink) != 0; }
  bool operator==(const Inode&) const = default;
};

// A block of 128 BlockNumbers of an object's map.
struct IndexBlock {
  std::array<BlockNumber, storage::kIndexEntries> entries{};
  void Encode(uint8_t out[storage::kBlockSize]) const;
  static IndexBlock Decode(const uint8_t in[storage::kBlockSize]);
};

// A block of the free-block list: 127 entries (0 = empty), then the next block.
struct FreeListBlock {
  std::array<BlockNumber, storage::kFreeListEntries> entries{};
  BlockNumber next = 0;
  void Encode(uint8_t out[storage::kBlockSize]) const;
  static FreeListBlock Decode(const uint8_t in[storage::kBlockSize]);
};

// 16 inodes, 1024 bytes.
struct InodeBlock {
  std::array<Inode, storage::kInodesPerBlock> inodes{};
  // A new inode block for inodes first..first+15: all zero but the free chain,
  // which links each inode to the next number.
  static InodeBlock Fresh(InodeNumber first);
  void Encode(uint8_t out[storage::kInodeUnitSize]) const;
  static InodeBlock Decode(const uint8_t in[storage::kInodeUnitSize]);
};

// 512 BlockNumbers naming inode blocks (or, in the double-indirect table,
// entry 0 naming another table), 1024 bytes.
struct InodeIndexTable {
  std::array<BlockNumber, storage::kInodeTableEntries> entries{};
  void Encode(uint8_t out[storage::kInodeUnitSize]) const;
  static InodeIndexTable Decode(const uint8_t in[storage::kInodeUnitSize]);
};

namespace storage {

// Byte form of a directory entry:
//   inode number: one word, or 0xFFFF and 32 bits when the number >= 0xFFFF
//   objectId, extraWord1, extraWord2: one word each
//   name: CountedString (word length L, then L bytes, no terminator)
// So an entry is 10 + L bytes (short form) or 14 + L (long form).
inline size_t EntryInodeFieldSize(InodeNumber n) { return n < kLongInodeMark ? 2 : 6; }
inline size_t EntryByteSize(InodeNumber n, size_t nameLength) {
  return EntryInodeFieldSize(n) + 6 + 2 + nameLength;
}

}  // namespace storage
