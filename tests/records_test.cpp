// On-disk records: every field at its offset, little-endian, checked against
// bytes written out by hand and against the independent test encoder.
#include "storage/records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::EntryFields;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

// Sets `bytes` at `at` to the listed values.
void Put(Bytes& out, size_t at, std::initializer_list<uint8_t> values) {
  // `at()` throws std::out_of_range on a position past the end, so a wrong offset in a test fails
  // loudly instead of writing outside the buffer. `at` advances once per value.
  for (uint8_t v : values) out.at(at++) = v;
}

Bytes Encoded(const StorageHeader& header) {
  // The 0xEE fill stays wherever Encode writes nothing, so any header byte Encode skips mismatches
  // the zeros expected in its 256 bytes.
  Bytes out(256, 0xEE);
  header.Encode(out.data());
  return out;
}

Bytes Encoded(const Inode& inode) {
  // The same 0xEE check for the 64 bytes of one inode.
  Bytes out(64, 0xEE);
  inode.Encode(out.data());
  return out;
}

TEST(StorageHeaderTest, TemplateIsTheSignatureVersionAndMagicThenZeros) {
  Bytes expected(256, 0);
  const char text[] = "Vorn Data File Version 3.1";
  // Only the 26 text characters are copied, without the terminating zero, and 0x1A follows at
  // offset 26. Offset 0x40 holds the four version and magic bytes, and everything else is zero.
  std::memcpy(expected.data(), text, 26);
  expected[26] = 0x1A;
  Put(expected, 0x40, {0x03, 0x01, 0xAF, 0x05});

  EXPECT_EQ(Encoded(StorageHeader::Template()), expected);
  // The test encoder agrees, so files built with it start the same way.
  EXPECT_EQ(test_support::EncodeHeader(test_support::HeaderFields{}), expected);
}

TEST(StorageHeaderTest, EveryFieldHasItsOffsetAndTheFreeInodeHeadIsSplit) {
  StorageHeader header = StorageHeader::Template();
  header.createdTime = 0x11223344;
  header.modifiedTime = 0x55667788;
  header.reserved = {1, 2, 3, 4};
  // 0x00ABCDEF splits into a high word 0x00AB at 0x50 and a low word 0xCDEF at 0x54, so the two
  // halves are not adjacent.
  header.SetFreeInodeHead(0x00ABCDEF);
  header.openCount = 0x1357;
  header.freeBlockHead = 0x2468;
  for (size_t i = 0; i < header.inodeTable.size(); ++i)
    header.inodeTable[i] = static_cast<BlockNumber>(0x0100 + i);
  header.inodeTableIndirect = 0xA1B2;
  header.inodeTableDoubleIndirect = 0xC3D4;

  Bytes expected = Encoded(StorageHeader::Template());
  Put(expected, 0x44, {0x44, 0x33, 0x22, 0x11});
  Put(expected, 0x48, {0x88, 0x77, 0x66, 0x55});
  Put(expected, 0x4C, {1, 2, 3, 4});
  Put(expected, 0x50, {0xAB, 0x00});  // freeInodeHigh
  Put(expected, 0x52, {0x57, 0x13});  // openCount sits between the two halves
  Put(expected, 0x54, {0xEF, 0xCD});  // freeInodeLow
  Put(expected, 0x56, {0x68, 0x24});
  // Entry i holds 0x0100 + i, so its little-endian bytes are {i, 0x01}. The 82 words run from 0x58
  // to 0xFB, leaving 0xFC and 0xFE for the indirect and double-indirect block numbers.
  for (size_t i = 0; i < 82; ++i) Put(expected, 0x58 + 2 * i, {static_cast<uint8_t>(i), 0x01});
  Put(expected, 0xFC, {0xB2, 0xA1, 0xD4, 0xC3});

  const Bytes bytes = Encoded(header);
  ASSERT_EQ(bytes, expected);
  EXPECT_EQ(header.freeInodeHigh, 0x00AB);
  EXPECT_EQ(header.freeInodeLow, 0xCDEF);
  EXPECT_EQ(header.FreeInodeHead(), 0x00ABCDEFu);

  StorageHeader decoded = StorageHeader::Decode(bytes.data());
  // Re-encoding the decoded header must reproduce every byte, including the split head and the
  // reserved bytes.
  EXPECT_EQ(Encoded(decoded), bytes);
  EXPECT_EQ(decoded.FreeInodeHead(), 0x00ABCDEFu);

  // The independent decoder reads the same fields from the library's bytes.
  test_support::HeaderFields fields = test_support::DecodeHeader(bytes.data());
  EXPECT_EQ(fields.freeInodeHead, 0x00ABCDEFu);
  EXPECT_EQ(fields.openCount, 0x1357);
  EXPECT_EQ(fields.inodeTable[81], 0x0100 + 81);
  EXPECT_EQ(test_support::EncodeHeader(fields), bytes);
}

TEST(StorageHeaderTest, ANewStorageIsTheSixBlockFileOfAFreshRoot) {
  TempDir dir;
  const std::string name = dir.File("new.dat");
  // The clock is read before and after creation so the stored times can be checked against a
  // window instead of an exact value.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  UI_STORAGE storage(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  // The flush must succeed before the content is read, so that the bytes compared are the ones
  // written out.
  ASSERT_EQ(storage.FlushStorage(), 0);
  const auto after = static_cast<uint32_t>(std::time(nullptr));

  StorageReader file = StorageReader(test_support::StorageContent(storage));
  test_support::HeaderFields header = file.Header();
  std::optional<test_support::InodeFields> root = file.Inode(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_GE(header.createdTime, before);
  EXPECT_LE(header.createdTime, after);
  EXPECT_GE(root->createdTime, header.createdTime);
  EXPECT_LE(root->createdTime, after);

  // Only the two clock readings are free; every other byte is fixed.
  Bytes expected = StorageImage::NewStorage(header.createdTime, root->createdTime).Bytes();
  // 1536 bytes is six blocks of 256.
  ASSERT_EQ(expected.size(), 1536u);
  EXPECT_EQ(file.bytes(), expected);
  EXPECT_EQ(header.openCount, 1);
  // The root takes inode 0, so the free-inode chain starts at 1, and the root's inode block is
  // block 1.
  EXPECT_EQ(header.freeInodeHead, 1u);
  EXPECT_EQ(header.inodeTable[0], 1);
  EXPECT_EQ(header.modifiedTime, root->createdTime);
  // FormatVersion reports 301 for a storage built from the template.
  EXPECT_EQ(storage.FormatVersion(), 301);
}

TEST(InodeTest, EveryFieldHasItsOffsetAndTheFreeChainLinkIsSplit) {
  Inode inode;
  inode.size = 0x01020304;
  inode.createdTime = 0x05060708;
  inode.modifiedTime = 0x090A0B0C;
  for (size_t i = 0; i < inode.direct.size(); ++i) inode.direct[i] = static_cast<BlockNumber>(0x1000 + i);
  inode.singleIndirect = 0x2222;
  inode.doubleIndirect = 0x3344;
  inode.links = 0x8003;
  // 0x00045678 splits into nextFreeHigh 0x0004 at 0x3A and nextFreeLow 0x5678 at 0x3E, with the
  // links word between them.
  inode.SetNextFree(0x00045678);

  Bytes expected(64, 0);
  Put(expected, 0x00, {0x04, 0x03, 0x02, 0x01});
  Put(expected, 0x04, {0x08, 0x07, 0x06, 0x05});
  Put(expected, 0x08, {0x0C, 0x0B, 0x0A, 0x09});
  // Direct entry i holds 0x1000 + i, giving bytes {i, 0x10}. The 21 words fill 0x0C through 0x35.
  for (size_t i = 0; i < 21; ++i) Put(expected, 0x0C + 2 * i, {static_cast<uint8_t>(i), 0x10});
  Put(expected, 0x36, {0x22, 0x22, 0x44, 0x33});
  Put(expected, 0x3A, {0x04, 0x00});  // nextFreeHigh
  Put(expected, 0x3C, {0x03, 0x80});  // links: 3, directory bit
  Put(expected, 0x3E, {0x78, 0x56});  // nextFreeLow

  const Bytes bytes = Encoded(inode);
  ASSERT_EQ(bytes, expected);
  EXPECT_EQ(inode.nextFreeHigh, 0x0004);
  EXPECT_EQ(inode.nextFreeLow, 0x5678);
  EXPECT_TRUE(inode.IsDirectory());
  // The whole decoded inode must compare equal to the original, not just the fields checked above.
  EXPECT_EQ(Inode::Decode(bytes.data()), inode);
  EXPECT_EQ(Inode::Decode(bytes.data()).NextFree(), 0x00045678u);

  test_support::InodeFields fields = test_support::DecodeInode(bytes.data());
  EXPECT_EQ(fields.nextFree, 0x00045678u);
  EXPECT_EQ(fields.links, 0x8003);
  EXPECT_EQ(test_support::EncodeInode(fields), bytes);
}

TEST(InodeBlockTest, AFreshBlockLinksEachInodeToTheNextNumber) {
  struct Case {
    InodeNumber first;
  } cases[] = {{0}, {16}, {17680}, {0xFFF0}};  // the last one carries into nextFreeHigh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // A block of 1024 bytes holds 16 inodes of 64 bytes each, and 0xEE again exposes any byte
    // Encode skips.
    Bytes bytes(1024, 0xEE);
    InodeBlock::Fresh(c.first).Encode(bytes.data());
    Bytes expected(1024, 0);
    for (uint32_t k = 0; k < 16; ++k) {
      uint32_t link = c.first + k + 1;
      // The high half goes at 0x3A and the low half at 0x3E. For first 0xFFF0 and k = 15 the link
      // is 0x10000, so 0x3A gets {0x01, 0x00} and 0x3E gets {0x00, 0x00}.
      Put(expected, k * 64 + 0x3A, {static_cast<uint8_t>(link >> 16), static_cast<uint8_t>(link >> 24)});
      Put(expected, k * 64 + 0x3E, {static_cast<uint8_t>(link), static_cast<uint8_t>(link >> 8)});
    }
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(test_support::FreshInodeBlockBytes(c.first), expected);
    InodeBlock decoded = InodeBlock::Decode(bytes.data());
    // The last inode links to first + 16, the first inode of the following block, so fresh blocks
    // chain together.
    EXPECT_EQ(decoded.inodes[15].NextFree(), c.first + 16);
    // Links of zero in every fresh inode is checked through the first one.
    EXPECT_EQ(decoded.inodes[0].links, 0);
  }
}

TEST(BlockRecordTest, FreeListIndexAndInodeTableEntriesAreWordsInOrder) {
  FreeListBlock list;
  list.entries[0] = 0x0107;
  // Entries 0 to 126 take 254 bytes, and the next-block word fills the last two bytes.
  list.entries[126] = 0xFEDC;
  list.next = 0x1234;
  Bytes bytes(256, 0xEE);
  list.Encode(bytes.data());
  Bytes expected(256, 0);
  Put(expected, 0, {0x07, 0x01});
  Put(expected, 252, {0xDC, 0xFE});  // entry 126
  Put(expected, 254, {0x34, 0x12});  // next
  EXPECT_EQ(bytes, expected);
  FreeListBlock back = FreeListBlock::Decode(bytes.data());
  EXPECT_EQ(back.entries, list.entries);
  EXPECT_EQ(back.next, 0x1234);

  IndexBlock index;
  index.entries[0] = 0x0201;
  index.entries[127] = 0xABCD;
  // `bytes` still holds the free-list encoding, including the words at 252 and 254, so the zero
  // expectation also shows the index overwrites all 256 bytes.
  index.Encode(bytes.data());
  expected.assign(256, 0);
  Put(expected, 0, {0x01, 0x02});
  // 128 index entries fill the 256-byte block with no trailing word.
  Put(expected, 254, {0xCD, 0xAB});  // entry 127 fills the block
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(IndexBlock::Decode(bytes.data()).entries, index.entries);

  InodeIndexTable table;
  table.entries[0] = 0x0A0B;
  table.entries[511] = 0x0C0D;
  Bytes unit(1024, 0xEE);
  table.Encode(unit.data());
  Bytes expectedUnit(1024, 0);
  Put(expectedUnit, 0, {0x0B, 0x0A});
  // 512 entries fill the 1024-byte unit, the last at offset 1022.
  Put(expectedUnit, 1022, {0x0D, 0x0C});
  EXPECT_EQ(unit, expectedUnit);
  EXPECT_EQ(InodeIndexTable::Decode(unit.data()).entries, table.entries);
}

TEST(DirectoryEntryBytesTest, ShortAndLongFormsAndCountedNames) {
  struct Case {
    const char* what;
    InodeNumber inode;
    uint16_t objectId, extra1, extra2;
    std::string name;
    Bytes expected;
  } cases[] = {
      {"object A in the root", 5, 7, 0, 0, "A", {0x05, 0x00, 0x07, 0x00, 0, 0, 0, 0, 0x01, 0x00, 'A'}},
      {"dot", 0, 0, 0, 0, ".", {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, '.'}},
      {"extra words kept", 0x1234, 0xBEEF, 0x0102, 0x0304, "xy",
       {0x34, 0x12, 0xEF, 0xBE, 0x02, 0x01, 0x04, 0x03, 0x02, 0x00, 'x', 'y'}},
      {"65,534 is still short", 65534, 0, 0, 0, "n", {0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 'n'}},
      {"65,535 is long", 65535, 1, 0, 0, "n",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x01, 0x00, 'n'}},
      {"a 32-bit number", 0x12345678, 0, 0, 0, "",
       {0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryEntry entry;
    entry.inodeNumber = c.inode;
    entry.objectId = c.objectId;
    entry.extraWord1 = c.extra1;
    entry.extraWord2 = c.extra2;
    std::memcpy(entry.name, c.name.data(), c.name.size());
    // 14 + 63 bytes holds the longest long-form entry.
    uint8_t out[14 + 63];
    size_t length = storage::EncodeEntry(entry, out);
    EXPECT_EQ(Bytes(out, out + length), c.expected);
    EXPECT_EQ(storage::EntryByteSize(c.inode, c.name.size()), c.expected.size());
    // The last field tells the test encoder to use the long form, with the same 0xFFFF threshold.
    EntryFields fields{c.inode, c.objectId, c.extra1, c.extra2, c.name, c.inode >= 0xFFFF};
    EXPECT_EQ(test_support::EncodeEntries({fields}), c.expected);
  }

  // A 63-byte name, the longest: 10 + 63 bytes, the length word 63.
  DirectoryEntry longest;
  longest.inodeNumber = 3;
  std::memset(longest.name, 'n', 63);
  uint8_t out[14 + 63];
  // 73 bytes is the 10-byte short header plus a 63-byte name.
  ASSERT_EQ(storage::EncodeEntry(longest, out), 73u);
  EXPECT_EQ(out[8], 63);
  EXPECT_EQ(out[9], 0);
  EXPECT_EQ(out[72], 'n');

  // "." and ".." of a directory take 11 + 12 = 23 bytes.
  EXPECT_EQ(test_support::EncodeEntries(test_support::DotEntries(0, 0)),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, '.', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, '.', '.'}));
}

TEST(FormatLimitsTest, NumbersThatFollowFromTheLayout) {
  // 17,696 is (594 + 512) × 16 inodes per block.
  EXPECT_EQ(storage::kInodeLimit, 17696u);                  // inodes 0..17,695
  // 82 header table entries plus 512 in an index table give 594.
  EXPECT_EQ(storage::kIndirectInodeBlocksEnd, 594u);
  // 21 direct blocks plus 128 entries of one index block give 149.
  EXPECT_EQ(storage::kSingleIndirectEnd, 149u);
  // 149 plus 128 × 128 double-indirect blocks gives 16,533.
  EXPECT_EQ(storage::kDoubleIndirectEnd, 16533u);
  // 16,533 blocks × 256 bytes is 4,232,448.
  EXPECT_EQ(storage::kMaxObjectSize, 4232448u);
  // 65,536 is every value of a 16-bit block number.
  EXPECT_EQ(storage::kMaxBlocks, 65536u);
}

}  // namespace
