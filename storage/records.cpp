// Byte forms of the on-disk records: see records.hpp for the layouts.
#include "storage/records.hpp"

#include <cstring>

using storage::GetLong;
using storage::GetWord;
using storage::PutLong;
using storage::PutWord;

// Builds a header whose signature holds the text without its terminating NUL, followed by
// kSignatureEnd, and whose remaining signature bytes stay zero. Version and magic are then set,
// which fills the first 68 bytes; every other field stays 0.
StorageHeader StorageHeader::Template() {
  StorageHeader header;
  std::memcpy(header.signature.data(), storage::kSignatureText,
              sizeof(storage::kSignatureText) - 1);
  header.signature[sizeof(storage::kSignatureText) - 1] = storage::kSignatureEnd;
  header.majorVersion = storage::kMajorVersion;
  header.minorVersion = storage::kMinorVersion;
  header.magic = storage::kMagic;
  return header;
}

// Writes all 256 bytes, so `out` need not be cleared first. The 82 inodeTable words start at 0x58
// and end just before 0xFC (0x58 + 164 = 0xFC). The free-inode head is split into freeInodeHigh at
// 0x50 and freeInodeLow at 0x54, with openCount between them; for example, inode 70000 is stored
// as 1 and 4464.
void StorageHeader::Encode(uint8_t out[storage::kBlockSize]) const {
  std::memcpy(out, signature.data(), signature.size());
  out[0x40] = majorVersion;
  out[0x41] = minorVersion;
  PutWord(out + 0x42, magic);
  PutLong(out + 0x44, createdTime);
  PutLong(out + 0x48, modifiedTime);
  std::memcpy(out + 0x4C, reserved.data(), reserved.size());
  PutWord(out + 0x50, freeInodeHigh);
  PutWord(out + 0x52, openCount);
  PutWord(out + 0x54, freeInodeLow);
  PutWord(out + 0x56, freeBlockHead);
  for (size_t i = 0; i < inodeTable.size(); ++i) PutWord(out + 0x58 + 2 * i, inodeTable[i]);
  PutWord(out + 0xFC, inodeTableIndirect);
  PutWord(out + 0xFE, inodeTableDoubleIndirect);
}

// Accepts any bytes and validates nothing: callers judge the magic and version, as RecoverFrom
// does.
StorageHeader StorageHeader::Decode(const uint8_t in[storage::kBlockSize]) {
  StorageHeader header;
  std::memcpy(header.signature.data(), in, header.signature.size());
  header.majorVersion = in[0x40];
  header.minorVersion = in[0x41];
  header.magic = GetWord(in + 0x42);
  header.createdTime = GetLong(in + 0x44);
  header.modifiedTime = GetLong(in + 0x48);
  std::memcpy(header.reserved.data(), in + 0x4C, header.reserved.size());
  header.freeInodeHigh = GetWord(in + 0x50);
  header.openCount = GetWord(in + 0x52);
  header.freeInodeLow = GetWord(in + 0x54);
  header.freeBlockHead = GetWord(in + 0x56);
  for (size_t i = 0; i < header.inodeTable.size(); ++i)
    header.inodeTable[i] = GetWord(in + 0x58 + 2 * i);
  header.inodeTableIndirect = GetWord(in + 0xFC);
  header.inodeTableDoubleIndirect = GetWord(in + 0xFE);
  return header;
}

// Fills all 64 bytes. The 21 direct words run from 0x0C to 0x35, and the 32-bit next-free number
// is split across 0x3A (high) and 0x3E (low), with links between them.
void Inode::Encode(uint8_t out[storage::kInodeSize]) const {
  PutLong(out + 0x00, size);
  PutLong(out + 0x04, createdTime);
  PutLong(out + 0x08, modifiedTime);
  for (size_t i = 0; i < direct.size(); ++i) PutWord(out + 0x0C + 2 * i, direct[i]);
  PutWord(out + 0x36, singleIndirect);
  PutWord(out + 0x38, doubleIndirect);
  PutWord(out + 0x3A, nextFreeHigh);
  PutWord(out + 0x3C, links);
  PutWord(out + 0x3E, nextFreeLow);
}

Inode Inode::Decode(const uint8_t in[storage::kInodeSize]) {
  Inode inode;
  inode.size = GetLong(in + 0x00);
  inode.createdTime = GetLong(in + 0x04);
  inode.modifiedTime = GetLong(in + 0x08);
  for (size_t i = 0; i < inode.direct.size(); ++i) inode.direct[i] = GetWord(in + 0x0C + 2 * i);
  inode.singleIndirect = GetWord(in + 0x36);
  inode.doubleIndirect = GetWord(in + 0x38);
  inode.nextFreeHigh = GetWord(in + 0x3A);
  inode.links = GetWord(in + 0x3C);
  inode.nextFreeLow = GetWord(in + 0x3E);
  return inode;
}

// 128 words fill the 256-byte block exactly.
void IndexBlock::Encode(uint8_t out[storage::kBlockSize]) const {
  for (size_t i = 0; i < entries.size(); ++i) PutWord(out + 2 * i, entries[i]);
}

IndexBlock IndexBlock::Decode(const uint8_t in[storage::kBlockSize]) {
  IndexBlock block;
  for (size_t i = 0; i < block.entries.size(); ++i) block.entries[i] = GetWord(in + 2 * i);
  return block;
}

// 127 entries take bytes 0 to 253, and the next-block word takes the last two bytes, at 254.
void FreeListBlock::Encode(uint8_t out[storage::kBlockSize]) const {
  for (size_t i = 0; i < entries.size(); ++i) PutWord(out + 2 * i, entries[i]);
  PutWord(out + storage::kFreeListNextOffset, next);
}

FreeListBlock FreeListBlock::Decode(const uint8_t in[storage::kBlockSize]) {
  FreeListBlock block;
  for (size_t i = 0; i < block.entries.size(); ++i) block.entries[i] = GetWord(in + 2 * i);
  block.next = GetWord(in + storage::kFreeListNextOffset);
  return block;
}

// Each inode k points to first + k + 1, so the last one points past the block. With first = 32,
// inode 47 links to 48, the first inode of the next block. Links stay 0, which marks every inode
// free.
InodeBlock InodeBlock::Fresh(InodeNumber first) {
  InodeBlock block;
  for (uint32_t k = 0; k < storage::kInodesPerBlock; ++k)
    block.inodes[k].SetNextFree(first + k + 1);
  return block;
}

// 16 inodes of 64 bytes each fill the 1024-byte unit, inode k at byte k * 64.
void InodeBlock::Encode(uint8_t out[storage::kInodeUnitSize]) const {
  for (size_t k = 0; k < inodes.size(); ++k) inodes[k].Encode(out + k * storage::kInodeSize);
}

InodeBlock InodeBlock::Decode(const uint8_t in[storage::kInodeUnitSize]) {
  InodeBlock block;
  for (size_t k = 0; k < block.inodes.size(); ++k)
    block.inodes[k] = Inode::Decode(in + k * storage::kInodeSize);
  return block;
}

// 512 words fill the 1024-byte unit exactly, the same size as an inode block.
void InodeIndexTable::Encode(uint8_t out[storage::kInodeUnitSize]) const {
  for (size_t i = 0; i < entries.size(); ++i) PutWord(out + 2 * i, entries[i]);
}

InodeIndexTable InodeIndexTable::Decode(const uint8_t in[storage::kInodeUnitSize]) {
  InodeIndexTable table;
  for (size_t i = 0; i < table.entries.size(); ++i) table.entries[i] = GetWord(in + 2 * i);
  return table;
}
