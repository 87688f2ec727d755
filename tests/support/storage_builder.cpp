// Storage files built and read byte by byte for tests: see storage_builder.hpp.
// Deliberately free of the library's record code: every offset is written out
// here again.
//
// (Longer than 600 lines: it writes every record of the format out again, independently of the
// library, and those belong together.)
#include "tests/support/storage_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// With 82 two-byte entries starting at 0x58, the header's direct inode table ends at 0xFC, exactly
// where the indirect field begins.
constexpr uint32_t kDirectInodeBlocks = 82;
constexpr uint32_t kTableEntries = 512;
// Only entry 0 of the double-indirect table is ever followed, by AddInodeBlock and by both
// readers. That gives 82 + 512 + 512 = 1106 reachable inode blocks.
constexpr uint32_t kInodeBlockLimit = kDirectInodeBlocks + 2 * kTableEntries;  // 1106
// The 21 direct entries run from 0x0C to 0x36, where the single-indirect field starts.
constexpr uint32_t kDirect = 21;
constexpr uint32_t kIndex = 128;
// 21 direct + 128 single indirect + 128 × 128 double indirect = 16533 blocks.
constexpr uint32_t kLargestObjectBlocks = kDirect + kIndex + kIndex * kIndex;  // 16533

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "storage builder: %s\n", what);
  std::abort();
}

// Content that fits is zero-padded to exactly size bytes. Larger content aborts.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& content, size_t size) {
  if (content.size() > size) Broken("content larger than its block");
  std::vector<uint8_t> out(content);
  out.resize(size, 0);
  return out;
}

// count is the number of entries the block may hold. Entries not given are left zero.
std::vector<uint8_t> WordsBytes(const std::vector<uint16_t>& words, size_t count, size_t size) {
  if (words.size() > count) Broken("too many entries for the block");
  std::vector<uint8_t> out(size, 0);
  for (size_t i = 0; i < words.size(); ++i) PutLe16(out, 2 * i, words[i]);
  return out;
}

// Unlike Le16 and Le32, these read raw pointers, so callers must supply enough readable bytes.
uint16_t WordAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LongAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// True when a 1024-byte unit starting at block b lies wholly in `size` bytes.
bool UnitInside(uint32_t b, size_t size) {
  // Block 0 is the header and never starts a unit. Example: b = 10 needs (10 + 4) × kStorageBlock
  // bytes in the file.
  return b != 0 && (static_cast<size_t>(b) + 4) * kStorageBlock <= size;
}

}  // namespace

void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  // at() throws on an offset past the end instead of growing the vector.
  bytes.at(at) = static_cast<uint8_t>(value);
  bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(Le16(bytes, at)) | static_cast<uint32_t>(Le16(bytes, at + 2)) << 16;
}

std::array<uint8_t, 64> TemplateSignature() {
  // Copies the 26 characters of the text without the terminating null, puts 0x1A right after them,
  // and leaves the remaining bytes zero.
  static const char text[] = "Vorn Data File Version 3.1";
  std::array<uint8_t, 64> signature{};
  std::memcpy(signature.data(), text, 26);
  signature[26] = 0x1A;
  return signature;
}

std::vector<uint8_t> EncodeHeader(const HeaderFields& h) {
  std::vector<uint8_t> out(kStorageBlock, 0);
  std::copy(h.signature.begin(), h.signature.end(), out.begin());
  out[0x40] = h.majorVersion;
  out[0x41] = h.minorVersion;
  PutLe16(out, 0x42, h.magic);
  PutLe32(out, 0x44, h.createdTime);
  PutLe32(out, 0x48, h.modifiedTime);
  std::copy(h.reserved.begin(), h.reserved.end(), out.begin() + 0x4C);
  // freeInodeHead is split around openCount, with the high word at 0x50 and the low word at 0x54.
  // Example: 0x00012345 writes 0x0001 at 0x50 and 0x2345 at 0x54.
  PutLe16(out, 0x50, static_cast<uint16_t>(h.freeInodeHead >> 16));
  PutLe16(out, 0x52, h.openCount);
  PutLe16(out, 0x54, static_cast<uint16_t>(h.freeInodeHead & 0xFFFF));
  PutLe16(out, 0x56, h.freeBlockHead);
  for (size_t i = 0; i < h.inodeTable.size(); ++i) PutLe16(out, 0x58 + 2 * i, h.inodeTable[i]);
  PutLe16(out, 0xFC, h.inodeTableIndirect);
  PutLe16(out, 0xFE, h.inodeTableDoubleIndirect);
  return out;
}

HeaderFields DecodeHeader(const uint8_t* b) {
  HeaderFields h;
  std::copy(b, b + 64, h.signature.begin());
  h.majorVersion = b[0x40];
  h.minorVersion = b[0x41];
  h.magic = WordAt(b + 0x42);
  h.createdTime = LongAt(b + 0x44);
  h.modifiedTime = LongAt(b + 0x48);
  std::copy(b + 0x4C, b + 0x50, h.reserved.begin());
  // Puts back together the two halves that EncodeHeader splits.
  h.freeInodeHead = static_cast<uint32_t>(WordAt(b + 0x50)) << 16 | WordAt(b + 0x54);
  h.openCount = WordAt(b + 0x52);
  h.freeBlockHead = WordAt(b + 0x56);
  for (size_t i = 0; i < h.inodeTable.size(); ++i) h.inodeTable[i] = WordAt(b + 0x58 + 2 * i);
  h.inodeTableIndirect = WordAt(b + 0xFC);
  h.inodeTableDoubleIndirect = WordAt(b + 0xFE);
  return h;
}

std::vector<uint8_t> EncodeInode(const InodeFields& inode) {
  std::vector<uint8_t> out(64, 0);
  PutLe32(out, 0x00, inode.size);
  PutLe32(out, 0x04, inode.createdTime);
  PutLe32(out, 0x08, inode.modifiedTime);
  for (size_t i = 0; i < inode.direct.size(); ++i) PutLe16(out, 0x0C + 2 * i, inode.direct[i]);
  PutLe16(out, 0x36, inode.singleIndirect);
  PutLe16(out, 0x38, inode.doubleIndirect);
  // nextFree is split the same way: high word at 0x3A, links at 0x3C, low word at 0x3E.
  PutLe16(out, 0x3A, static_cast<uint16_t>(inode.nextFree >> 16));
  PutLe16(out, 0x3C, inode.links);
  PutLe16(out, 0x3E, static_cast<uint16_t>(inode.nextFree & 0xFFFF));
  return out;
}

InodeFields DecodeInode(const uint8_t* r) {
  InodeFields inode;
  inode.size = LongAt(r + 0x00);
  inode.createdTime = LongAt(r + 0x04);
  inode.modifiedTime = LongAt(r + 0x08);
  for (size_t i = 0; i < inode.direct.size(); ++i) inode.direct[i] = WordAt(r + 0x0C + 2 * i);
  inode.singleIndirect = WordAt(r + 0x36);
  inode.doubleIndirect = WordAt(r + 0x38);
  inode.nextFree = static_cast<uint32_t>(WordAt(r + 0x3A)) << 16 | WordAt(r + 0x3E);
  inode.links = WordAt(r + 0x3C);
  return inode;
}

std::vector<uint8_t> EncodeEntries(const std::vector<EntryFields>& entries) {
  std::vector<uint8_t> out;
  for (const EntryFields& e : entries) {
    size_t at = out.size();
    // 0xFFFF in the first word marks the long form, so an inode number of 0xFFFF or more forces
    // it. A short entry takes 10 bytes plus the name and a long one 14; "NOTE" takes 14 or 18.
    bool longForm = e.longForm || e.inodeNumber >= 0xFFFF;
    out.resize(at + (longForm ? 14 : 10) + e.name.size());
    if (longForm) {
      PutLe16(out, at, 0xFFFF);
      PutLe32(out, at + 2, e.inodeNumber);
      at += 6;
    } else {
      PutLe16(out, at, static_cast<uint16_t>(e.inodeNumber));
      at += 2;
    }
    PutLe16(out, at, e.objectId);
    PutLe16(out, at + 2, e.extraWord1);
    PutLe16(out, at + 4, e.extraWord2);
    PutLe16(out, at + 6, static_cast<uint16_t>(e.name.size()));
    // The name is stored without a terminator, after its length word.
    std::copy(e.name.begin(), e.name.end(), out.begin() + static_cast<ptrdiff_t>(at + 8));
  }
  return out;
}

std::optional<std::vector<EntryFields>> DecodeEntries(const std::vector<uint8_t>& content) {
  std::vector<EntryFields> entries;
  size_t at = 0;
  // Empty content gives an empty list. Any entry cut short gives nullopt instead of a partial
  // list.
  while (at < content.size()) {
    EntryFields e;
    if (content.size() - at < 2) return std::nullopt;
    uint16_t first = Le16(content, at);
    at += 2;
    if (first == 0xFFFF) {
      if (content.size() - at < 4) return std::nullopt;
      e.inodeNumber = Le32(content, at);
      // longForm is kept so that re-encoding reproduces the long form even for a number below
      // 0xFFFF.
      e.longForm = true;
      at += 4;
    } else {
      e.inodeNumber = first;
    }
    if (content.size() - at < 8) return std::nullopt;
    e.objectId = Le16(content, at);
    e.extraWord1 = Le16(content, at + 2);
    e.extraWord2 = Le16(content, at + 4);
    uint16_t length = Le16(content, at + 6);
    at += 8;
    if (content.size() - at < length) return std::nullopt;
    e.name.assign(content.begin() + static_cast<ptrdiff_t>(at),
                  content.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
    entries.push_back(std::move(e));
  }
  return entries;
}

EntryFields Entry(uint32_t inode, const std::string& name, uint16_t objectId, uint16_t extra1,
                  uint16_t extra2) {
  EntryFields e;
  e.inodeNumber = inode;
  e.objectId = objectId;
  e.extraWord1 = extra1;
  e.extraWord2 = extra2;
  e.name = name;
  return e;
}

std::vector<EntryFields> DotEntries(uint32_t self, uint32_t parent) {
  return {Entry(self, "."), Entry(parent, "..")};
}

std::vector<uint8_t> FreeListBlockBytes(const std::vector<uint16_t>& entries, uint16_t next) {
  // Up to 127 entries fill bytes 0 to 253. The next free-list block sits in the last word, at byte
  // 254.
  std::vector<uint8_t> out = WordsBytes(entries, 127, kStorageBlock);
  PutLe16(out, 254, next);
  return out;
}

std::vector<uint8_t> IndexBlockBytes(const std::vector<uint16_t>& entries) {
  return WordsBytes(entries, kIndex, kStorageBlock);
}

std::vector<uint8_t> InodeTableBytes(const std::vector<uint16_t>& entries) {
  return WordsBytes(entries, kTableEntries, kStorageUnit);
}

// Each inode's nextFree names the following inode, so the 16 inodes form a chain. With first = 16
// they point to 17 through 32, the last one pointing into the next block. Every other field is
// zero.
std::vector<uint8_t> FreshInodeBlockBytes(uint32_t first) {
  std::vector<uint8_t> out;
  for (uint32_t k = 0; k < 16; ++k) {
    InodeFields inode;
    inode.nextFree = first + k + 1;
    std::vector<uint8_t> record = EncodeInode(inode);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// A zero value, any 16-bit value and a value below within come with odds 1/4, 1/4 and 1/2. within
// must not be 0.
uint16_t RandomBlockNumber(std::mt19937& random, uint16_t within) {
  switch (random() % 4) {
    case 0: return 0;
    case 1: return static_cast<uint16_t>(random());
    default: return static_cast<uint16_t>(random() % within);
  }
}

// Block 0 is reserved as zeros for the header, which Bytes() overlays from the header field.
StorageImage::StorageImage() : bytes_(kStorageBlock, 0) {}

StorageImage StorageImage::NewStorage(uint32_t createdTime, uint32_t rootTime) {
  StorageImage image;
  image.header.createdTime = createdTime;
  image.header.modifiedTime = rootTime;
  image.header.openCount = 1;
  // Inode 0 is the root, and inodes 1 to 15 are free and chained by FreshInodeBlockBytes.
  image.header.freeInodeHead = 1;
  // The inode block is appended before the root's content, so it is the first unit after the
  // header.
  image.AddInodeBlock(0);
  InodeFields root = image.AppendContent(EncodeEntries(DotEntries(0, 0)));
  root.createdTime = rootTime;
  root.modifiedTime = rootTime;
  root.links = 0x8002;
  image.SetInode(0, root);
  return image;
}

StorageImage StorageImage::PixstowStorage(
    uint32_t time, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& images) {
  // Only inode block 0 is made. Directories take inodes 0 to 4 and images take 5 onward, so ten
  // images reach inode 14.
  if (images.size() > 10) Broken("more images than inode block 0 holds");
  static const char* const kDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};
  constexpr uint32_t kIconDirectory = 3;
  StorageImage image;
  image.header.createdTime = time;
  image.header.modifiedTime = time;
  image.header.openCount = 1;
  // The first inode left unused. Example: two images take inodes 5 and 6, so the head is 7.
  image.header.freeInodeHead = static_cast<uint32_t>(5 + images.size());
  image.AddInodeBlock(0);
  auto directory = [&](uint32_t n, const std::vector<EntryFields>& entries, uint16_t links) {
    InodeFields inode = image.AppendContent(EncodeEntries(entries));
    inode.createdTime = time;
    inode.modifiedTime = time;
    inode.links = links;
    image.SetInode(n, inode);
  };
  std::vector<EntryFields> root = DotEntries(0, 0);
  // The root lists inodes 1 to 4, each of which has 0 as its parent.
  for (uint32_t d = 1; d <= 4; ++d) root.push_back(Entry(d, kDirectories[d - 1]));
  directory(0, root, 0x8006);
  for (uint32_t d = 1; d <= 4; ++d) {
    std::vector<EntryFields> entries = DotEntries(d, 0);
    // Only the fourth directory, inode 3, lists the images.
    if (d == kIconDirectory)
      for (size_t i = 0; i < images.size(); ++i)
        entries.push_back(Entry(static_cast<uint32_t>(5 + i), images[i].first));
    directory(d, entries, 0x8002);
  }
  for (size_t i = 0; i < images.size(); ++i) {
    InodeFields inode = image.AppendContent(images[i].second);
    inode.createdTime = time;
    inode.modifiedTime = time;
    inode.links = 1;
    image.SetInode(static_cast<uint32_t>(5 + i), inode);
  }
  return image;
}

uint32_t StorageImage::BlockCount() const {
  return static_cast<uint32_t>(bytes_.size() / kStorageBlock);
}

uint16_t StorageImage::AppendBlock(const std::vector<uint8_t>& content) {
  // Rounds the current length up to a block boundary; resize zero-fills any gap.
  size_t at = (bytes_.size() + kStorageBlock - 1) / kStorageBlock * kStorageBlock;
  if (at / kStorageBlock > 0xFFFF) Broken("file already holds 65,536 blocks");
  std::vector<uint8_t> block = Padded(content, kStorageBlock);
  bytes_.resize(at);
  bytes_.insert(bytes_.end(), block.begin(), block.end());
  return static_cast<uint16_t>(at / kStorageBlock);
}

uint16_t StorageImage::AppendUnit(const std::vector<uint8_t>& content) {
  size_t at = (bytes_.size() + kStorageBlock - 1) / kStorageBlock * kStorageBlock;
  // A unit takes four block numbers, and the last of them must still fit in 16 bits.
  if (at / kStorageBlock + 4 > 0x10000) Broken("no room for a unit");
  std::vector<uint8_t> unit = Padded(content, kStorageUnit);
  bytes_.resize(at);
  bytes_.insert(bytes_.end(), unit.begin(), unit.end());
  return static_cast<uint16_t>(at / kStorageBlock);
}

uint16_t StorageImage::AppendFreeListBlock(const std::vector<uint16_t>& entries, uint16_t next) {
  return AppendBlock(FreeListBlockBytes(entries, next));
}

uint16_t StorageImage::AppendIndexBlock(const std::vector<uint16_t>& entries) {
  return AppendBlock(IndexBlockBytes(entries));
}

uint16_t StorageImage::AddInodeBlock(uint32_t index) {
  auto setTableEntry = [this](uint16_t table, uint32_t entry, uint16_t value) {
    size_t at = static_cast<size_t>(table) * kStorageBlock + 2 * entry;
    PutLe16(bytes_, at, value);
  };
  auto tableEntry = [this](uint16_t table, uint32_t entry) {
    return Le16(bytes_, static_cast<size_t>(table) * kStorageBlock + 2 * entry);
  };
  // There are three tiers. Below 82 the block goes into the header's table. Below 594 it goes into
  // the indirect table unit, which is made on first need. Below 1106 it goes through entry 0 of
  // the double-indirect table, so index 600 lands in entry 6. An entry already set is overwritten
  // without a check.
  if (index < kDirectInodeBlocks) {
    uint16_t block = AppendUnit(FreshInodeBlockBytes(16 * index));
    header.inodeTable[index] = block;
    return block;
  }
  if (index < kDirectInodeBlocks + kTableEntries) {
    // Table units are appended before the inode block they name, so they get lower block numbers.
    if (header.inodeTableIndirect == 0) header.inodeTableIndirect = AppendUnit();
    uint16_t block = AppendUnit(FreshInodeBlockBytes(16 * index));
    setTableEntry(header.inodeTableIndirect, index - kDirectInodeBlocks, block);
    return block;
  }
  if (index < kInodeBlockLimit) {
    if (header.inodeTableDoubleIndirect == 0) header.inodeTableDoubleIndirect = AppendUnit();
    uint16_t table = tableEntry(header.inodeTableDoubleIndirect, 0);
    if (table == 0) {
      table = AppendUnit();
      setTableEntry(header.inodeTableDoubleIndirect, 0, table);
    }
    uint16_t block = AppendUnit(FreshInodeBlockBytes(16 * index));
    setTableEntry(table, index - kDirectInodeBlocks - kTableEntries, block);
    return block;
  }
  Broken("inode block index beyond the table");
}

uint16_t StorageImage::InodeBlockNumber(uint32_t index) const {
  auto entry = [this](uint16_t table, uint32_t i) -> uint16_t {
    // A table that is missing or lies outside the file reads as 0, meaning the block was not made.
    if (!UnitInside(table, bytes_.size())) return 0;
    return Le16(bytes_, static_cast<size_t>(table) * kStorageBlock + 2 * i);
  };
  if (index < kDirectInodeBlocks) return header.inodeTable[index];
  if (index < kDirectInodeBlocks + kTableEntries)
    return entry(header.inodeTableIndirect, index - kDirectInodeBlocks);
  if (index < kInodeBlockLimit)
    return entry(entry(header.inodeTableDoubleIndirect, 0),
                 index - kDirectInodeBlocks - kTableEntries);
  return 0;
}

void StorageImage::SetInode(uint32_t n, const InodeFields& inode) {
  // Example: inode 37 is in inode block 2, at offset 5 × 64 = 320. A missing block is made on
  // demand.
  uint16_t block = InodeBlockNumber(n / 16);
  if (block == 0) block = AddInodeBlock(n / 16);
  std::vector<uint8_t> record = EncodeInode(inode);
  std::copy(record.begin(), record.end(),
            bytes_.begin() + static_cast<ptrdiff_t>(block * kStorageBlock + (n % 16) * 64));
}

InodeFields StorageImage::GetInode(uint32_t n) const {
  uint16_t block = InodeBlockNumber(n / 16);
  // Unlike SetInode, reading an inode whose block was never made aborts.
  if (block == 0) Broken("inode block not made");
  return DecodeInode(bytes_.data() + block * kStorageBlock + (n % 16) * 64);
}

// Returns the fields without storing them, so the caller must pass them to SetInode. Empty content
// appends nothing. Example: 40,000 bytes in 256-byte blocks is 157 blocks: 21 direct, 128 through
// the single index and 8 through one second-level index.
InodeFields StorageImage::AppendContent(const std::vector<uint8_t>& content) {
  InodeFields inode;
  inode.size = static_cast<uint32_t>(content.size());
  size_t blocks = (content.size() + kStorageBlock - 1) / kStorageBlock;
  if (blocks > kLargestObjectBlocks) Broken("content larger than the largest object");
  uint16_t second = 0;
  for (size_t logical = 0; logical < blocks; ++logical) {
    size_t from = logical * kStorageBlock;
    size_t to = std::min(content.size(), from + kStorageBlock);
    std::vector<uint8_t> piece(content.begin() + static_cast<ptrdiff_t>(from),
                               content.begin() + static_cast<ptrdiff_t>(to));
    if (logical < kDirect) {
      inode.direct[logical] = AppendBlock(piece);
    } else if (logical < kDirect + kIndex) {
      if (inode.singleIndirect == 0) inode.singleIndirect = AppendIndexBlock({});
      uint16_t data = AppendBlock(piece);
      PutLe16(bytes_, inode.singleIndirect * kStorageBlock + 2 * (logical - kDirect), data);
    } else {
      size_t m = logical - kDirect - kIndex;
      if (inode.doubleIndirect == 0) inode.doubleIndirect = AppendIndexBlock({});
      // A new second-level index is made at every 128th double-indirect block. second carries it
      // across the later iterations.
      if (m % kIndex == 0) {
        second = AppendIndexBlock({});
        PutLe16(bytes_, inode.doubleIndirect * kStorageBlock + 2 * (m / kIndex), second);
      }
      uint16_t data = AppendBlock(piece);
      PutLe16(bytes_, second * kStorageBlock + 2 * (m % kIndex), data);
    }
  }
  return inode;
}

uint8_t* StorageImage::Block(uint16_t n) {
  // The whole block must lie inside the file.
  if ((static_cast<size_t>(n) + 1) * kStorageBlock > bytes_.size()) Broken("block outside the file");
  return bytes_.data() + static_cast<size_t>(n) * kStorageBlock;
}

// The header is written over a copy. Changes made through Block(0) to the header area are
// therefore replaced by the header field.
std::vector<uint8_t> StorageImage::Bytes() const {
  std::vector<uint8_t> out = bytes_;
  std::vector<uint8_t> head = EncodeHeader(header);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

void StorageImage::WriteTo(const std::string& path) const { WriteFileBytes(path, Bytes()); }

StorageReader::StorageReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

StorageReader StorageReader::FromFile(const std::string& path) {
  return StorageReader(ReadFileBytes(path));
}

// A file shorter than a block decodes with the missing bytes taken as zero.
HeaderFields StorageReader::Header() const {
  std::vector<uint8_t> block(bytes_.begin(),
                             bytes_.begin() + static_cast<ptrdiff_t>(std::min(bytes_.size(), kStorageBlock)));
  block.resize(kStorageBlock, 0);
  return DecodeHeader(block.data());
}

std::optional<std::vector<uint8_t>> StorageReader::Block(uint32_t n) const {
  // Block 0 is the header and is never returned as a data block.
  if (n == 0 || (static_cast<size_t>(n) + 1) * kStorageBlock > bytes_.size()) return std::nullopt;
  auto from = bytes_.begin() + static_cast<ptrdiff_t>(n * kStorageBlock);
  return std::vector<uint8_t>(from, from + kStorageBlock);
}

// n is an inode number, not a block index. The result is nullopt past the table limit, for an
// unnamed block, or when the unit does not lie wholly in the file.
std::optional<uint16_t> StorageReader::InodeBlock(uint32_t n) const {
  uint32_t index = n / 16;
  if (index >= kInodeBlockLimit) return std::nullopt;
  HeaderFields h = Header();
  auto entry = [this](uint16_t table, uint32_t i) -> std::optional<uint16_t> {
    if (!UnitInside(table, bytes_.size())) return std::nullopt;
    return Le16(bytes_, static_cast<size_t>(table) * kStorageBlock + 2 * i);
  };
  std::optional<uint16_t> block;
  if (index < kDirectInodeBlocks) {
    block = h.inodeTable[index];
  } else if (index < kDirectInodeBlocks + kTableEntries) {
    block = entry(h.inodeTableIndirect, index - kDirectInodeBlocks);
  } else {
    std::optional<uint16_t> table = entry(h.inodeTableDoubleIndirect, 0);
    if (table) block = entry(*table, index - kDirectInodeBlocks - kTableEntries);
  }
  if (!block || !UnitInside(*block, bytes_.size())) return std::nullopt;
  return block;
}

std::optional<InodeFields> StorageReader::Inode(uint32_t n) const {
  std::optional<uint16_t> block = InodeBlock(n);
  if (!block) return std::nullopt;
  return DecodeInode(bytes_.data() + static_cast<size_t>(*block) * kStorageBlock + (n % 16) * 64);
}

// A zero index pointer gives zero entries, which are holes, rather than failure. An index block
// outside the file gives nullopt. Direct entries are taken as stored.
std::optional<std::vector<uint16_t>> StorageReader::BlockMap(const InodeFields& inode) const {
  size_t blocks = (static_cast<size_t>(inode.size) + kStorageBlock - 1) / kStorageBlock;
  if (blocks > kLargestObjectBlocks) return std::nullopt;
  // Entry i of index block b; 0 for a missing index block, nullopt outside.
  auto entry = [this](uint16_t b, size_t i) -> std::optional<uint16_t> {
    if (b == 0) return uint16_t{0};
    std::optional<std::vector<uint8_t>> block = Block(b);
    if (!block) return std::nullopt;
    return Le16(*block, 2 * i);
  };
  std::vector<uint16_t> map;
  for (size_t logical = 0; logical < blocks; ++logical) {
    std::optional<uint16_t> physical;
    if (logical < kDirect) {
      physical = inode.direct[logical];
    } else if (logical < kDirect + kIndex) {
      physical = entry(inode.singleIndirect, logical - kDirect);
    } else {
      size_t m = logical - kDirect - kIndex;
      std::optional<uint16_t> second = entry(inode.doubleIndirect, m / kIndex);
      if (second) physical = entry(*second, m % kIndex);
    }
    if (!physical) return std::nullopt;
    map.push_back(*physical);
  }
  return map;
}

// Unlike BlockMap, this ignores size and lists the index blocks themselves. Order is direct, then
// single, then double, and duplicates are kept.
std::optional<std::vector<uint16_t>> StorageReader::MapBlocks(const InodeFields& inode) const {
  std::vector<uint16_t> used;
  for (uint16_t b : inode.direct)
    if (b != 0) used.push_back(b);
  // Appends index block b and the non-zero entries it names (recursing `depth`
  // more levels); false when a block lies outside the file.
  auto walk = [this, &used](auto& self, uint16_t b, int depth) -> bool {
    std::optional<std::vector<uint8_t>> block = Block(b);
    if (!block) return false;
    used.push_back(b);
    for (size_t i = 0; i < kIndex; ++i) {
      uint16_t named = Le16(*block, 2 * i);
      if (named == 0) continue;
      if (depth == 0) {
        used.push_back(named);
      } else if (!self(self, named, depth - 1)) {
        return false;
      }
    }
    return true;
  };
  if (inode.singleIndirect != 0 && !walk(walk, inode.singleIndirect, 0)) return std::nullopt;
  if (inode.doubleIndirect != 0 && !walk(walk, inode.doubleIndirect, 1)) return std::nullopt;
  return used;
}

// Block() rejects 0, so a hole that BlockMap allowed fails here. The resize drops the padding of
// the last block.
std::optional<std::vector<uint8_t>> StorageReader::Content(const InodeFields& inode) const {
  std::optional<std::vector<uint16_t>> map = BlockMap(inode);
  if (!map) return std::nullopt;
  std::vector<uint8_t> content;
  for (uint16_t b : *map) {
    std::optional<std::vector<uint8_t>> block = Block(b);
    if (!block) return std::nullopt;
    content.insert(content.end(), block->begin(), block->end());
  }
  content.resize(inode.size);
  return content;
}

std::optional<std::vector<EntryFields>> StorageReader::Directory(uint32_t n) const {
  std::optional<InodeFields> inode = Inode(n);
  if (!inode) return std::nullopt;
  std::optional<std::vector<uint8_t>> content = Content(*inode);
  if (!content) return std::nullopt;
  return DecodeEntries(*content);
}

std::optional<std::vector<uint16_t>> StorageReader::FreeBlocks() const {
  std::vector<uint16_t> order;
  std::set<uint16_t> seen;
  // Revisiting a block makes the chain a loop, which gives nullopt. Each block's entries come
  // before the block itself, and entries are not checked.
  for (uint16_t b = Header().freeBlockHead; b != 0;) {
    if (!seen.insert(b).second) return std::nullopt;
    std::optional<std::vector<uint8_t>> block = Block(b);
    if (!block) return std::nullopt;
    for (size_t i = 0; i < 127; ++i) {
      uint16_t entry = Le16(*block, 2 * i);
      if (entry != 0) order.push_back(entry);
    }
    order.push_back(b);
    b = Le16(*block, 254);
  }
  return order;
}

// Installs itself as the host while it lives and puts back the previous one when destroyed. Nested
// spies must end in reverse order.
TransferSpy::TransferSpy() : previous_(storage::SetHost(this)) {}

TransferSpy::~TransferSpy() { storage::SetHost(previous_); }

// Failures match an exact offset. One that is not always applies only once.
void TransferSpy::FailRead(off_t offset, int error, bool always) {
  failures_.push_back({false, offset, error, always});
}

void TransferSpy::FailWrite(off_t offset, int error, bool always) {
  failures_.push_back({true, offset, error, always});
}

std::vector<off_t> TransferSpy::Reads() const {
  std::vector<off_t> out;
  for (const Transfer& t : transfers)
    if (!t.write) out.push_back(t.offset);
  return out;
}

std::vector<off_t> TransferSpy::Writes() const {
  std::vector<off_t> out;
  for (const Transfer& t : transfers)
    if (t.write) out.push_back(t.offset);
  return out;
}

bool TransferSpy::WritesStayedInTheFile() const {
  for (const Transfer& t : transfers) {
    if (!t.write) continue;
    // The file's length rounded up to a block. Example: with length 1000 that is 1024, so a write
    // at 1024 passes, while a write at 1000, or at 900 of 200 bytes, fails.
    off_t end = (t.lengthBefore + static_cast<off_t>(kStorageBlock) - 1) /
                static_cast<off_t>(kStorageBlock) * static_cast<off_t>(kStorageBlock);
    if (t.offset + static_cast<off_t>(t.count) > t.lengthBefore && t.offset != end) return false;
  }
  return true;
}

// The first matching failure wins and sets errno for the caller. A one-shot failure is erased
// before returning.
bool TransferSpy::Fails(bool write, off_t offset) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->write != write || it->offset != offset) continue;
    errno = it->error;
    if (!it->always) failures_.erase(it);
    return true;
  }
  return false;
}

// The file's length for the record comes from the POSIX host, never from a
// SeekEnd failure this spy was told to inject.
ssize_t TransferSpy::PRead(int fd, void* buffer, size_t count, off_t offset) {
  // The transfer is recorded even when it is then made to fail.
  transfers.push_back({false, fd, offset, count, ForwardingHost::SeekEnd(fd)});
  if (Fails(false, offset)) return -1;
  return ForwardingHost::PRead(fd, buffer, count, offset);
}

ssize_t TransferSpy::PWrite(int fd, const void* buffer, size_t count, off_t offset) {
  transfers.push_back({true, fd, offset, count, ForwardingHost::SeekEnd(fd)});
  if (Fails(true, offset)) return -1;
  return ForwardingHost::PWrite(fd, buffer, count, offset);
}

// allocateError_ takes precedence over offset failures. Write failures registered at the same
// offset also fail an allocation.
int TransferSpy::Allocate(int fd, off_t offset, off_t length) {
  allocations.push_back(offset);
  if (allocateError_ != 0) {
    errno = allocateError_;
    return -1;
  }
  if (Fails(true, offset)) return -1;
  return ForwardingHost::Allocate(fd, offset, length);
}

// Only direct SeekEnd calls see the injected error.
off_t TransferSpy::SeekEnd(int fd) {
  if (seekEndError_ != 0) {
    errno = seekEndError_;
    return -1;
  }
  return ForwardingHost::SeekEnd(fd);
}

}  // namespace test_support
