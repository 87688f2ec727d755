// Setting an object's size: growing fills with zeros, cutting frees the blocks
// (data and index) past the new end, and the file stays consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::StorageReader;
using test_support::TempDir;

// Blocks an object of `size` bytes needs by the block map: data blocks, the
// single-indirect block past 21 data blocks, the double-indirect block and
// one second-level block per 128 data blocks past 149.
size_t MapBlocksFor(uint32_t size) {
  const size_t data = (size + 255) / 256;
  size_t index = data > 21 ? 1 : 0;
  if (data > 149) index += 1 + (data - 149 + 127) / 128;
  return data + index;
}

std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  return bytes;
}

// Writes the object OBJ of `from` bytes (pattern), resizes it to `to` through
// one handle and saves; the saved file is then returned for reading.
struct Resized {
  int result = -1;
  StorageReader file{{}};
  uint32_t inode = 0;
};

Resized WriteThenResize(const TempDir& dir, uint32_t from, uint32_t to) {
  const std::string name = dir.File("resize.dat");
  UI_STORAGE storage(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  EXPECT_EQ(storage.error, 0);
  Resized out;
  {
    UI_STORAGE_ITEM item(&storage, "OBJ", 7, ITEM_WRITE | ITEM_CREATE);
    std::vector<uint8_t> bytes = Pattern(from);
    for (uint32_t done = 0; done < from;) {
      auto count = static_cast<uint16_t>(std::min<uint32_t>(30000, from - done));
      EXPECT_EQ(item.WriteBytes(bytes.data() + done, count), count);
      done += count;
    }
    item.position = 123;
    out.result = item.Resize(to);
    EXPECT_EQ(item.position, 123) << "the position stays";
    out.inode = item.AttachedSlot()->inodeNumber;
  }
  EXPECT_EQ(storage.SaveStorage(0), 0);
  out.file = StorageReader::FromFile(name);
  return out;
}

TEST(ObjectResizeTest, KeepsTheBytesBeforeTheNewEndZerosAfterAndOnlyTheBlocksItNeeds) {
  struct Case {
    uint32_t from;
    uint32_t to;
  };
  const Case cases[] = {
      {600, 0},          {600, 300},        {600, 512},  // inside the direct blocks
      {5377, 5376},      {5376, 5377},                   // the single-indirect block goes / comes
      {38145, 38144},    {38144, 38145},                 // the double-indirect blocks go / come
      {40000, 6000},     {70000, 38400},    {70000, 0},  // cut across both index levels
      {0, 300},          {100, 40000},                   // grown with zeros
      {4232448, 4232447},                                // the largest object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    TempDir dir;
    Resized r = WriteThenResize(dir, c.from, c.to);
    ASSERT_EQ(r.result, 0);
    auto inode = r.file.Inode(r.inode);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->size, c.to);
    auto content = r.file.Content(*inode);
    ASSERT_TRUE(content);
    std::vector<uint8_t> expected = Pattern(std::min(c.from, c.to));
    expected.resize(c.to, 0);
    EXPECT_TRUE(*content == expected);
    auto map = r.file.MapBlocks(*inode);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), MapBlocksFor(c.to));
    // Every block the object had and no longer needs is on the free list.
    auto free = r.file.FreeBlocks();
    ASSERT_TRUE(free);
    if (c.to < c.from) {
      EXPECT_EQ(free->size(), MapBlocksFor(c.from) - MapBlocksFor(c.to));
    }
    std::set<uint16_t> mapped(map->begin(), map->end());
    for (uint16_t block : *free) EXPECT_EQ(mapped.count(block), 0u) << block;
    storage::CheckReport report = storage::CheckStorage(dir.File("resize.dat"));
    EXPECT_EQ(report.status, 0) << (report.problems.empty() ? "" : report.problems[0].detail);
  }
}

TEST(ObjectResizeTest, RefusesWhatItCannotDoAndChangesNothing) {
  TempDir dir;
  UI_STORAGE storage(dir.File("refuse.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  UI_STORAGE_ITEM item(&storage, "OBJ", 0, ITEM_WRITE | ITEM_CREATE);
  std::vector<uint8_t> bytes = Pattern(1000);
  ASSERT_EQ(item.WriteBytes(bytes.data(), 1000), 1000);

  // Past the largest object.
  EXPECT_EQ(item.Resize(4232449), -1);
  EXPECT_EQ(item.error, STORAGE_ERROR_INVALID);
  item.error = 0;

  // Cutting while a second handle shares the slot.
  {
    UI_STORAGE_ITEM second(&storage, "OBJ", 0, ITEM_READ);
    ASSERT_EQ(second.error, 0);
    EXPECT_EQ(item.Resize(10), -1);
    EXPECT_EQ(item.error, STORAGE_ERROR_DENIED);
    item.error = 0;
    EXPECT_EQ(item.Size(), 1000u);
  }
  // A handle without ITEM_WRITE.
  UI_STORAGE_ITEM reader;
  reader.accessFlags = ITEM_READ;
  DirectoryEntry entry;
  entry.inodeNumber = item.AttachedSlot()->inodeNumber;
  reader.AttachToSlot(&storage, entry, item.AttachedSlot()->inode, 0);
  EXPECT_EQ(reader.Resize(10), -1);
  EXPECT_EQ(reader.error, STORAGE_ERROR_DENIED);
  EXPECT_EQ(item.Size(), 1000u);
}

TEST(ObjectResizeTest, GrowingAFullStorageFailsAndKeepsTheOldSize) {
  TempDir dir;
  const std::string name = dir.File("full.dat");
  UI_STORAGE storage(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  // Fill the storage with objects of the largest size until no block is left.
  int made = 0;
  for (; made < 8; ++made) {
    std::string objectName = "BIG" + std::to_string(made);
    UI_STORAGE_ITEM item(&storage, objectName.c_str(), 0, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.error, 0);
    if (item.Resize(storage::kMaxObjectSize) != 0) {
      EXPECT_EQ(item.Size(), 0u) << "a failed growth leaves the old size";
      break;
    }
  }
  EXPECT_LT(made, 8) << "65,536 blocks cannot hold 8 objects of 16,533 blocks";
  EXPECT_EQ(storage.error == STORAGE_ERROR_FULL || storage.error == 0, true);
  storage.error = 0;
  ASSERT_EQ(storage.SaveStorage(0), 0);
  EXPECT_EQ(storage::CheckStorage(name).status, 0);
}

}  // namespace
