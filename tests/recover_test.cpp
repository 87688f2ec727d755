// Recovery: for every damage of the table, the new storage passes the check
// and holds what the table says must come back; the damaged file is never
// changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
using test_support::TreeItem;

// Returns an empty string only when the check reports status 0 and lists no problems. Otherwise
// each problem goes on its own indented line, so a failed EXPECT_EQ against "" prints every
// finding.
std::string Problems(const std::string& path) {
  storage::CheckReport report = storage::CheckStorage(path);
  std::string text = report.status == 0 ? "" : "status " + std::to_string(report.status) + " " + report.error;
  for (const auto& p : report.problems) text += "\n  " + p.kind + ": " + p.detail;
  return text;
}

// Deletes any earlier output first, so each recovery writes into a newly created storage. The
// input is opened read-only and is only read through the descriptor. EXPECT is used rather than
// ASSERT, so a failed step still returns the report and the case's own checks still run.
RecoverReport Recover(const std::string& in, const std::string& out) {
  ::unlink(out.c_str());
  RecoverReport report;
  int fd = ::open(in.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  UI_STORAGE storage(out.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  EXPECT_EQ(storage.error, 0);
  EXPECT_EQ(storage.RecoverFrom(fd, report), 0) << storage.error;
  EXPECT_EQ(storage.SaveStorage(0), 0);
  ::close(fd);
  return report;
}

// Linear search by full path that returns nullptr when the path is absent. Callers ASSERT_NE
// before dereferencing the result.
const TreeItem* Item(const StorageTree& tree, const std::string& path) {
  for (const TreeItem& item : tree.items)
    if (item.path == path) return &item;
  return nullptr;
}

// Pairs a damage name from the shared table with the checks its recovery must pass.
struct Case {
  std::string damage;
  // Checks the report and the recovered tree against the undamaged one.
  std::function<void(const DamageFixture&, const RecoverReport&, const StorageTree& original, const StorageTree& out)>
      expect;
};

// Used where nothing may be lost: the report must be complete and the recovered tree must match
// the undamaged one exactly.
void Identical(const DamageFixture&, const RecoverReport& r, const StorageTree& original, const StorageTree& out) {
  EXPECT_TRUE(r.Complete());
  EXPECT_EQ(TreeDifference(original, out), "");
}

// Builds the lost-and-found path of an inode. For example, inode 7 gives "~LOST_FOUND~#7". The
// fixture argument is not used.
std::string Lost(const DamageFixture& f, uint32_t inode) {
  (void)f;
  return "~LOST_FOUND~#" + std::to_string(inode);
}

const std::vector<Case> kCases = {
    {"free-list-lost", Identical},
    {"free-list-loop", Identical},
    {"free-list-names-block-in-use", Identical},
    {"leaked-block", Identical},
    {"link-counts", Identical},
    {"inode-chain-skips", Identical},
    {"inode-chain-in-use", Identical},
    {"not-a-storage",
     [](const DamageFixture&, const RecoverReport& r, const StorageTree& original, const StorageTree& out) {
       EXPECT_FALSE(r.headerReadable);
       EXPECT_EQ(TreeDifference(original, out), "");
     }},
    {"directory-size-past-entries",
     [](const DamageFixture&, const RecoverReport& r, const StorageTree& original, const StorageTree& out) {
       EXPECT_EQ(r.damagedDirectories, std::vector<std::string>{"~UI_HELP"});
       EXPECT_EQ(TreeDifference(original, out), "");
     }},
    {"entry-names-free-inode",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.lost, std::vector<std::string>{"~UI_HELP~ALIAS"});
       EXPECT_EQ(Item(out, "~UI_HELP~ALIAS"), nullptr);
       ASSERT_NE(Item(out, "~UI_ICON~BIG"), nullptr);
       EXPECT_EQ(Item(out, "~UI_ICON~BIG")->bytes, f.bigBytes);
       EXPECT_EQ(Item(out, "~UI_ICON~BIG")->links, 1);
     }},
    {"directory-cycle",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.lostAndFound, 1u);
       ASSERT_NE(Item(out, Lost(f, f.deep)), nullptr);
       EXPECT_EQ(Item(out, Lost(f, f.deep))->bytes, f.deepBytes);
       EXPECT_EQ(Item(out, "~UI_ICON~SUB~DEEP"), nullptr);
     }},
    {"directory-linked-twice",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.lostAndFound, 1u);
       ASSERT_NE(Item(out, Lost(f, f.text)), nullptr);
       EXPECT_EQ(Item(out, Lost(f, f.text))->bytes, f.textBytes);
       ASSERT_NE(Item(out, "~UI_ICON~SUB~DEEP"), nullptr);  // SUB stays in its first place
     }},
    {"shared-block",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       // The 600-byte text's block is also used by FOLDER. FOLDER keeps its bytes, and TEXT comes
       // back empty.
       EXPECT_EQ(r.partial, std::vector<std::string>{"~UI_HELP~TEXT: 0 of 600 bytes"});
       EXPECT_EQ(Item(out, "~UI_ICON~FOLDER")->bytes, f.folderBytes);
       EXPECT_EQ(Item(out, "~UI_HELP~TEXT")->size, 0u);
     }},
    {"truncated-file",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.objectsPartial, 3u);  // BIG cut; DEEP and TEXT lay past the end
       // Integer division rounds down to whole 256-byte blocks: 30000 / 256 = 117, and 117 * 256 =
       // 29952 bytes kept.
       std::vector<uint8_t> kept(f.bigBytes.begin(), f.bigBytes.begin() + 30000 / 256 * 256);
       EXPECT_EQ(Item(out, "~UI_ICON~BIG")->bytes, kept);
       EXPECT_EQ(Item(out, "~UI_ICON~FOLDER")->bytes, f.folderBytes);
     }},
    {"index-block-out-of-range",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       // 5376 is 21 whole blocks of 256 bytes.
       EXPECT_EQ(r.partial, std::vector<std::string>{"~UI_ICON~BIG: 5376 of 45000 bytes"});
       std::vector<uint8_t> kept(f.bigBytes.begin(), f.bigBytes.begin() + 5376);
       EXPECT_EQ(Item(out, "~UI_ICON~BIG")->bytes, kept);
       // The alias must still refer to BIG even though BIG lost most of its bytes.
       EXPECT_EQ(Item(out, "~UI_HELP~ALIAS")->sameAs, "~UI_ICON~BIG");
     }},
    {"orphaned-object",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.placed, std::vector<std::string>{Lost(f, f.text)});
       EXPECT_EQ(Item(out, Lost(f, f.text))->bytes, f.textBytes);
       EXPECT_EQ(Item(out, "~UI_ICON~BIG")->bytes, f.bigBytes);
     }},
    {"root-not-a-directory",
     [](const DamageFixture& f, const RecoverReport& r, const StorageTree&, const StorageTree& out) {
       EXPECT_EQ(r.lostAndFound, 5u);  // the root's inode and its four directories
       // A directory placed in lost-and-found keeps its own entries below it, so FOLDER and
       // SUB~DEEP are reached through the icon directory's lost name.
       const TreeItem* folder = Item(out, Lost(f, f.icon) + "~FOLDER");
       ASSERT_NE(folder, nullptr);
       EXPECT_EQ(folder->bytes, f.folderBytes);
       ASSERT_NE(Item(out, Lost(f, f.icon) + "~SUB~DEEP"), nullptr);
     }},
};

// The undamaged fixture's tree is the reference. It is recovered once unchanged as a baseline
// before any damage is applied.
TEST(Recover, DamageTable) {
  const DamageFixture fixture = test_support::MakeDamageFixture();
  test_support::TempDir dir;
  const std::string in = dir.File("in.dat"), out = dir.File("out.dat");
  test_support::WriteFileBytes(in, fixture.bytes);
  const StorageTree original = ReadTree(in);
  ASSERT_EQ(original.error, "");
  {
    SCOPED_TRACE("undamaged");
    const RecoverReport report = Recover(in, out);
    EXPECT_EQ(Problems(out), "");
    Identical(fixture, report, original, ReadTree(out));
  }
  ASSERT_EQ(kCases.size(), test_support::DamageTable().size());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.damage);
    auto damage = std::find_if(test_support::DamageTable().begin(), test_support::DamageTable().end(),
                               [&](const test_support::Damage& d) { return d.name == c.damage; });
    ASSERT_NE(damage, test_support::DamageTable().end());
    // Starts from a fresh copy of the undamaged bytes, so no damage builds on an earlier one.
    std::vector<uint8_t> bytes = fixture.bytes;
    damage->apply(fixture, bytes);
    test_support::WriteFileBytes(in, bytes);
    const RecoverReport report = Recover(in, out);
    // The input must be byte for byte the damaged image after recovery.
    EXPECT_EQ(ReadFileBytes(in), bytes) << "recovery changed its input";
    EXPECT_EQ(Problems(out), "");
    const StorageTree recovered = ReadTree(out);
    EXPECT_EQ(recovered.error, "");
    c.expect(fixture, report, original, recovered);
  }
}

// Damage made through the library on a storage of its own: a directory
// naming one name twice, for two objects; a lost directory holding a lost
// directory with a lower inode number than its own.
TEST(Recover, TwiceNamedEntriesAndLostDirectoriesInsideLostOnes) {
  test_support::TempDir dir;
  const std::string in = dir.File("in.dat"), out = dir.File("out.dat");
  const std::vector<uint8_t> first(700, 0x11), second(300, 0x22), inner(500, 0x33);
  // Found as the root's growth while "~P" is made, so it is exactly the length of P's entry.
  uint32_t entryOfP = 0;  // the length of P's entry in the root
  {
    UI_STORAGE storage(in.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.error, 0);
    auto put = [&](const char* path, const std::vector<uint8_t>& bytes) {
      UI_STORAGE_ITEM item(&storage, path, 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      ASSERT_EQ(item.WriteBytes(bytes.data(), static_cast<uint16_t>(bytes.size())), static_cast<int16_t>(bytes.size()));
    };
    // Inodes: D 1, D~AAAAAAAA 2, D~BBBBBBBB 3, C 4, P 5, C~OBJ 6.
    ASSERT_EQ(storage.MakeDirectory("~D"), 0);
    put("~D~AAAAAAAA", first);
    put("~D~BBBBBBBB", second);
    ASSERT_EQ(storage.MakeDirectory("~C"), 0);
    // The current directory is the root here, so this is its size before P's entry is added.
    const uint32_t before = storage.currentDirectory->AttachedSlot()->inode.size;
    ASSERT_EQ(storage.MakeDirectory("~P"), 0);
    entryOfP = storage.currentDirectory->AttachedSlot()->inode.size - before;
    put("~C~OBJ", inner);
    // After the move the root holds only ., .., D and P, so P's entry is the last one.
    ASSERT_EQ(storage.MoveEntry("~C", "~P~C"), 0);  // C (4) inside P (5); the root: ., .., D, P
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  {
    // P is lost: the root's size cut before its entry.
    UI_STORAGE storage(in.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    // Because P's entry is last, shortening the root by its length drops only that entry. P (5)
    // and C (4) inside it become unreachable, with C's inode number lower than its holder's.
    storage.currentDirectory->AttachedSlot()->inode.size -= entryOfP;
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  std::vector<uint8_t> bytes = ReadFileBytes(in);
  const std::string b = "BBBBBBBB";
  // The name must occur exactly once, so the overwrite changes only D's second entry name.
  auto at = std::search(bytes.begin(), bytes.end(), b.begin(), b.end());
  ASSERT_NE(at, bytes.end());
  ASSERT_EQ(std::search(at + 1, bytes.end(), b.begin(), b.end()), bytes.end());
  // Turns BBBBBBBB into AAAAAAAA, giving D two entries with the same name for different objects.
  std::fill_n(at, b.size(), 'A');  // D names AAAAAAAA twice
  test_support::WriteFileBytes(in, bytes);

  const RecoverReport report = Recover(in, out);
  EXPECT_EQ(Problems(out), "");
  const StorageTree tree = ReadTree(out);
  ASSERT_EQ(tree.error, "");
  ASSERT_NE(Item(tree, "~D~AAAAAAAA"), nullptr);
  EXPECT_EQ(Item(tree, "~D~AAAAAAAA")->bytes, first);
  // The second object under the repeated name is kept with a "#2" suffix rather than being
  // dropped.
  ASSERT_NE(Item(tree, "~D~AAAAAAAA#2"), nullptr);
  EXPECT_EQ(Item(tree, "~D~AAAAAAAA#2")->bytes, second);
  EXPECT_EQ(report.placed, std::vector<std::string>{"~LOST_FOUND~#5"});
  ASSERT_NE(Item(tree, "~LOST_FOUND~#5~C~OBJ"), nullptr);
  EXPECT_EQ(Item(tree, "~LOST_FOUND~#5~C~OBJ")->bytes, inner);
  EXPECT_EQ(Item(tree, "~LOST_FOUND~#4"), nullptr);
}

// Files that hold no storage at all still give a consistent, empty one.
TEST(Recover, NothingToRecover) {
  test_support::TempDir dir;
  // Covers an empty file and files shorter than, equal to and longer than 256 bytes, all filled
  // with the same byte value.
  for (size_t size : {0, 100, 256, 5000}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size, 0x5C);
    test_support::WriteFileBytes(dir.File("junk"), bytes);
    const RecoverReport report = Recover(dir.File("junk"), dir.File("out.dat"));
    EXPECT_FALSE(report.headerReadable);
    // Even with an unreadable header, the new storage must pass the check.
    EXPECT_EQ(Problems(dir.File("out.dat")), "");
  }
}

}  // namespace
