// Repair in place: for every damage of the table, either everything a reader
// reached before comes back in a file the check finds consistent, or the
// file is left byte for byte as it was. A dry run changes nothing; a
// consistent storage has nothing to repair.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/damaged_storages.hpp"
#include "tests/support/storage_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::DamageFixture;
using test_support::ReadFileBytes;
using test_support::ReadTree;
using test_support::StorageTree;
using test_support::TreeDifference;

std::string Problems(const std::string& path) {
  storage::CheckReport report = storage::CheckStorage(path);
  std::string text = report.status == 0 ? "" : "status " + std::to_string(report.status) + " " + report.error;
  for (const auto& p : report.problems) text += "\n  " + p.kind + ": " + p.detail;
  return text;
}

// What repair must do with each damage: mend it so that the tree is the
// undamaged one (kWhole), mend it with the named entry gone (kEntryGone),
// refuse it (kLeft), or not even open the file (kUnopenable).
enum class Outcome { kWhole, kEntryGone, kLeft, kUnopenable };

const std::map<std::string, Outcome> kExpected = {
    {"free-list-lost", Outcome::kWhole},
    {"free-list-loop", Outcome::kWhole},
    {"free-list-names-block-in-use", Outcome::kWhole},
    {"leaked-block", Outcome::kWhole},
    {"link-counts", Outcome::kWhole},
    {"inode-chain-skips", Outcome::kWhole},
    {"inode-chain-in-use", Outcome::kWhole},
    {"directory-size-past-entries", Outcome::kWhole},
    {"entry-names-free-inode", Outcome::kEntryGone},
    {"directory-cycle", Outcome::kLeft},
    {"directory-linked-twice", Outcome::kLeft},
    {"shared-block", Outcome::kLeft},
    {"truncated-file", Outcome::kLeft},
    {"index-block-out-of-range", Outcome::kLeft},
    {"orphaned-object", Outcome::kLeft},
    {"root-not-a-directory", Outcome::kLeft},
    {"not-a-storage", Outcome::kUnopenable},
};

TEST(Repair, DamageTable) {
  const DamageFixture fixture = test_support::MakeDamageFixture();
  test_support::TempDir dir;
  const std::string path = dir.File("r.dat");
  test_support::WriteFileBytes(path, fixture.bytes);
  const StorageTree original = ReadTree(path);
  ASSERT_EQ(original.error, "");

  for (const test_support::Damage& damage : test_support::DamageTable()) {
    SCOPED_TRACE(damage.name);
    const Outcome outcome = kExpected.at(damage.name);
    std::vector<uint8_t> bytes = fixture.bytes;
    damage.apply(fixture, bytes);
    test_support::WriteFileBytes(path, bytes);
    ASSERT_NE(Problems(path), "") << "the damage is not seen by the check";

    RepairReport report;
    {
      UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
      if (outcome == Outcome::kUnopenable) {
        EXPECT_NE(storage.error, 0);
        continue;
      }
      ASSERT_EQ(storage.error, 0);
      ASSERT_EQ(storage.Repair(0, true, report), 0);  // a dry run first
      EXPECT_EQ(ReadFileBytes(path), bytes);
      ASSERT_EQ(storage.Repair(1, false, report), 0) << storage.error << " " << storage.saveError;
    }
    if (outcome == Outcome::kLeft) {
      EXPECT_EQ(report.status, 2);
      EXPECT_FALSE(report.left.empty());
      EXPECT_EQ(ReadFileBytes(path), bytes) << "a refused repair changed the file";
      continue;
    }
    EXPECT_EQ(report.status, 1);
    EXPECT_FALSE(report.repaired.empty());
    EXPECT_EQ(Problems(path), "");
    EXPECT_EQ(ReadFileBytes(dir.File("r.BK1")), bytes) << "the backup is not the damaged file";
    StorageTree expected = original;
    if (outcome == Outcome::kEntryGone) {
      std::erase_if(expected.items, [](const test_support::TreeItem& item) { return item.path == "~UI_HELP~ALIAS"; });
      for (test_support::TreeItem& item : expected.items) {
        if (item.path == "~UI_ICON~BIG") item.links = 1;
        if (item.sameAs == "~UI_HELP") item.size -= 10 + 5;  // the entry "ALIAS" is gone
      }
    }
    EXPECT_EQ(TreeDifference(expected, ReadTree(path)), "");
    ::unlink(dir.File("r.BK1").c_str());
  }
}

TEST(Repair, ConsistentStorageHasNothingToRepair) {
  const DamageFixture fixture = test_support::MakeDamageFixture();
  test_support::TempDir dir;
  const std::string path = dir.File("ok.dat");
  test_support::WriteFileBytes(path, fixture.bytes);
  RepairReport report;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.Repair(0, false, report), 0);
  }
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(ReadFileBytes(path), fixture.bytes);
}

// The rebuilt free-block list follows the format: every list block but the
// head is full, the entries' blocks are zeroed, allocation hands them out.
TEST(Repair, RebuiltFreeListServesLaterAllocations) {
  const DamageFixture fixture = test_support::MakeDamageFixture();
  test_support::TempDir dir;
  const std::string path = dir.File("f.dat");
  std::vector<uint8_t> bytes = fixture.bytes;
  bytes.resize(bytes.size() + 300 * 256, 0xAB);  // 300 leaked blocks of garbage
  test_support::WriteFileBytes(path, bytes);
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    RepairReport report;
    ASSERT_EQ(storage.Repair(0, false, report), 0);
    EXPECT_EQ(report.status, 1);
    // The storage object goes on working on the repaired content.
    std::vector<uint8_t> content(60000, 0x11);
    UI_STORAGE_ITEM item(&storage, "~NEW", 1, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(item.WriteBytes(content.data(), 30000), 30000);
    ASSERT_EQ(item.WriteBytes(content.data(), 30000), 30000);
    ASSERT_EQ(item.Close(), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  EXPECT_EQ(Problems(path), "");
  EXPECT_EQ(ReadFileBytes(path).size(), bytes.size()) << "the new object should have taken freed blocks";
}

}  // namespace
