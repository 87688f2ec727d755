// The damaged storages: see damaged_storages.hpp.
#include "tests/support/damaged_storages.hpp"

#include <stdexcept>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// Each byte is (i*13 + seed*29 + i/256) & 0xFF. The i/256 term shifts every 256-byte block by one:
// with seed 1, byte 0 is 29 but byte 256 is 30. Equal offsets in different blocks therefore
// differ, so a misplaced block shows up.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 13 + seed * 29 + i / 256) & 0xFF);
  return bytes;
}

// Writes in chunks of at most 30000 bytes because WriteBytes takes a 16-bit count, so 45000 bytes
// go as 30000 then 15000. A short write throws with the path, and the call returns the new
// object's inode number.
uint32_t Write(UI_STORAGE& storage, const char* path, const std::vector<uint8_t>& bytes, uint16_t id) {
  UI_STORAGE_ITEM item(&storage, path, id, ITEM_WRITE | ITEM_CREATE);
  for (size_t at = 0; at < bytes.size();) {
    auto part = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 30000));
    if (item.WriteBytes(bytes.data() + at, part) != part) throw std::runtime_error(path);
    at += part;
  }
  return item.Statistics()->inodeNumber;
}

uint32_t InodeOf(UI_STORAGE& storage, const char* path) {
  UI_STORAGE_ITEM item(&storage, path, 0, ITEM_READ);
  if (item.error != 0) throw std::runtime_error(path);
  return item.Statistics()->inodeNumber;
}

// Byte offsets inside a 64-byte inode record, added to InodeAt's result.
constexpr size_t kSize = 0x00, kDirect = 0x0C, kSingle = 0x36, kLinks = 0x3C;

}  // namespace

// Inodes are 64 bytes, 16 to a 256-byte block, so inode n starts (n % 16) * 64 bytes into the
// block InodeBlock reports; n = 18 starts 128 bytes in.
size_t InodeAt(const std::vector<uint8_t>& bytes, uint32_t n) {
  return size_t{StorageReader(bytes).InodeBlock(n).value()} * 256 + (n % 16) * 64;
}

// Maps logical offset at of object n through its block map: at = 30000 is byte 48 of map entry
// 117, since 117 * 256 = 29952. map.at throws if at lies past the mapped blocks.
size_t ContentAt(const std::vector<uint8_t>& bytes, uint32_t n, size_t at) {
  StorageReader reader(bytes);
  std::vector<uint16_t> map = reader.BlockMap(reader.Inode(n).value()).value();
  return size_t{map.at(at / 256)} * 256 + at % 256;
}

// Adds up each entry's length (10 bytes, 14 in long form, plus the name) to find the matching
// entry's logical offset, then maps it. A short entry named TEXT spans 14 bytes. An unreadable
// directory counts as empty and ends in the throw.
size_t EntryAt(const std::vector<uint8_t>& bytes, uint32_t directory, const std::string& name) {
  size_t at = 0;
  const std::vector<EntryFields> entries = StorageReader(bytes).Directory(directory).value_or(std::vector<EntryFields>{});
  for (const EntryFields& e : entries) {
    if (e.name == name) return ContentAt(bytes, directory, at);
    at += (e.longForm ? 14 : 10) + e.name.size();
  }
  throw std::runtime_error("no entry " + name);
}

// Builds the storage through the real storage code in a temporary directory, records the inode
// numbers the damages need, then reads the saved file back.
DamageFixture MakeDamageFixture() {
  TempDir dir;
  const std::string path = dir.File("fixture.dat");
  DamageFixture f;
  f.folderBytes = Pattern(1028, 1);
  f.bigBytes = Pattern(45000, 2);
  f.deepBytes = Pattern(300, 3);
  f.textBytes = Pattern(600, 4);
  {
    // Scoped so the storage is destroyed before its file is read back, while TempDir still exists.
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    for (const char* name : {"~UIW_WINDOW", "~UI_BITMAP", "~UI_ICON", "~UI_HELP", "~UI_ICON~SUB"})
      if (storage.MakeDirectory(name) != 0) throw std::runtime_error(name);
    Write(storage, "~JUNK", Pattern(3000, 9), 0);
    f.folder = Write(storage, "~UI_ICON~FOLDER", f.folderBytes, 3);
    f.big = Write(storage, "~UI_ICON~BIG", f.bigBytes, 4);
    f.deep = Write(storage, "~UI_ICON~SUB~DEEP", f.deepBytes, 0);
    f.text = Write(storage, "~UI_HELP~TEXT", f.textBytes, 0);
    // ALIAS becomes a second name for BIG, which entry-names-free-inode relies on when it breaks
    // ALIAS.
    if (storage.AddObjectLink("~UI_ICON~BIG", "~UI_HELP~ALIAS") != 0 || storage.EraseObject("~JUNK") != 0)
      throw std::runtime_error("fixture");
    f.icon = InodeOf(storage, "~UI_ICON");
    f.help = InodeOf(storage, "~UI_HELP");
    f.sub = InodeOf(storage, "~UI_ICON~SUB");
    if (storage.SaveStorage(0) != 0) throw std::runtime_error("save");
  }
  f.bytes = ReadFileBytes(path);
  return f;
}

// Built once on the first call and returned by reference; each entry edits the bytes in place and
// locates its target through the fixture's inode numbers.
const std::vector<Damage>& DamageTable() {
  static const std::vector<Damage> table = {
      {"free-list-lost", [](const DamageFixture&, std::vector<uint8_t>& b) { PutLe16(b, 0x56, 0); }},
      {"free-list-loop",
       [](const DamageFixture&, std::vector<uint8_t>& b) {
         const uint16_t head = Le16(b, 0x56);
         // Writes the head block's own number into its last two bytes, so the free chain leads
         // back to where it started.
         PutLe16(b, size_t{head} * 256 + 254, head);
       }},
      {"free-list-names-block-in-use",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         const uint16_t head = Le16(b, 0x56);
         // Offset 2 * 126 = 252 of the head block gets the number of the block holding BIG's first
         // byte (file offset / 256), a block in use.
         PutLe16(b, size_t{head} * 256 + 2 * 126, static_cast<uint16_t>(ContentAt(b, f.big, 0) / 256));
       }},
      {"leaked-block", [](const DamageFixture&, std::vector<uint8_t>& b) { b.resize(b.size() + 512, 0xEE); }},
      {"link-counts",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         PutLe16(b, InodeAt(b, f.folder) + kLinks, 5);
         PutLe16(b, InodeAt(b, f.icon) + kLinks, 0x8007);
       }},
      {"inode-chain-skips",
       [](const DamageFixture&, std::vector<uint8_t>& b) {
         PutLe16(b, 0x50, 0);
         PutLe16(b, 0x54, 16);  // past every free inode of block 0
       }},
      {"inode-chain-in-use",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         PutLe16(b, 0x50, 0);
         PutLe16(b, 0x54, static_cast<uint16_t>(f.text));
       }},
      {"entry-names-free-inode",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         PutLe16(b, EntryAt(b, f.help, "ALIAS"), 15);  // BIG keeps its other name
       }},
      {"directory-size-past-entries",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         // UI_HELP's size grows by 7 and the 7 new bytes become 0xFF; ContentAt throws unless they
         // still fall inside blocks UI_HELP already owns.
         const size_t at = InodeAt(b, f.help) + kSize;
         const uint32_t size = Le32(b, at);
         PutLe32(b, at, size + 7);
         for (size_t k = 0; k < 7; ++k) b[ContentAt(b, f.help, size + k)] = 0xFF;
       }},
      {"directory-cycle",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         PutLe16(b, EntryAt(b, f.sub, "DEEP"), static_cast<uint16_t>(f.icon));  // DEEP is lost
       }},
      {"directory-linked-twice",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         PutLe16(b, EntryAt(b, f.help, "TEXT"), static_cast<uint16_t>(f.sub));  // TEXT is lost
       }},
      {"shared-block",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         // TEXT's value at kDirect is copied from FOLDER's, so both inodes claim the same block.
         PutLe16(b, InodeAt(b, f.text) + kDirect, Le16(b, InodeAt(b, f.folder) + kDirect));
       }},
      {"truncated-file",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         // Cuts the file at the start of the 256-byte block holding BIG's byte 30000, dropping
         // that block and everything after it.
         b.resize(ContentAt(b, f.big, 30000) / 256 * 256);
       }},
      {"index-block-out-of-range",
       [](const DamageFixture& f, std::vector<uint8_t>& b) { PutLe16(b, InodeAt(b, f.big) + kSingle, 60000); }},
      {"orphaned-object",
       [](const DamageFixture& f, std::vector<uint8_t>& b) {
         // UI_HELP ends before TEXT and ALIAS: TEXT is named by nothing.
         PutLe32(b, InodeAt(b, f.help) + kSize, 23);
       }},
      {"root-not-a-directory",
       [](const DamageFixture& f, std::vector<uint8_t>& b) { PutLe16(b, InodeAt(b, f.root) + kLinks, 1); }},
      {"not-a-storage", [](const DamageFixture&, std::vector<uint8_t>& b) { PutLe16(b, 0x42, 1454); }},
  };
  return table;
}

}  // namespace test_support
