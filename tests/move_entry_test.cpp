// Moving entries between directories: the entry's fields travel, a moved
// directory's ".." and both parents' link counts follow, and every refusal
// leaves the storage byte for byte as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::Entry;
using test_support::EntryFields;
using test_support::StorageReader;
using test_support::TempDir;

// A new storage holding A (with A~SUB, A~SUB~DEEP and the object A~NOTE, ID
// 42, 300 bytes) and B (empty).
class MoveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(Name().c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    for (const char* path : {"A", "B", "~A~SUB", "~A~SUB~DEEP"}) ASSERT_EQ(storage_->MakeDirectory(path), 0) << path;
    UI_STORAGE_ITEM note(storage_.get(), "~A~NOTE", 42, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(note.error, 0);
    std::vector<uint8_t> bytes(300, 0x5A);
    ASSERT_EQ(note.WriteBytes(bytes.data(), 300), 300);
  }

  std::string Name() const { return dir_.File("move.dat"); }

  StorageReader Saved() {
    EXPECT_EQ(storage_->SaveStorage(0), 0);
    return StorageReader::FromFile(Name());
  }

  // Inode numbers by path, walked in the saved file.
  static uint32_t Walk(const StorageReader& file, const std::vector<std::string>& path) {
    uint32_t at = 0;
    for (const std::string& name : path) {
      auto entries = file.Directory(at);
      EXPECT_TRUE(entries);
      bool found = false;
      for (const EntryFields& e : *entries)
        if (e.name == name) {
          at = e.inodeNumber;
          found = true;
          break;
        }
      EXPECT_TRUE(found) << name;
    }
    return at;
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

TEST_F(MoveEntryTest, AnObjectMovesWithItsIdAndExtraWordsToTheEndOfTheNewDirectory) {
  StorageReader before = Saved();
  const uint32_t a = Walk(before, {"A"});
  const uint32_t b = Walk(before, {"B"});
  const uint32_t note = Walk(before, {"A", "NOTE"});
  const uint32_t sub = Walk(before, {"A", "SUB"});

  ASSERT_EQ(storage_->MoveEntry("~A~NOTE", "~B~LETTER"), 0);
  StorageReader after = Saved();
  EXPECT_EQ(*after.Directory(a), (std::vector<EntryFields>{Entry(a, "."), Entry(0, ".."), Entry(sub, "SUB")}));
  EXPECT_EQ(*after.Directory(b), (std::vector<EntryFields>{Entry(b, "."), Entry(0, ".."), Entry(note, "LETTER", 42)}));
  EXPECT_EQ(after.Inode(note)->links, 1);
  EXPECT_EQ(after.Inode(a)->links, before.Inode(a)->links);
  EXPECT_EQ(storage::CheckStorage(Name()).status, 0);
}

TEST_F(MoveEntryTest, ADirectoryGetsItsNewParentInDotDotAndTheParentsTheLink) {
  StorageReader before = Saved();
  const uint32_t a = Walk(before, {"A"});
  const uint32_t b = Walk(before, {"B"});
  const uint32_t sub = Walk(before, {"A", "SUB"});
  const uint32_t deep = Walk(before, {"A", "SUB", "DEEP"});

  ASSERT_EQ(storage_->MoveEntry("~A~SUB", "~B~MOVED"), 0);
  StorageReader after = Saved();
  EXPECT_EQ((*after.Directory(sub))[1], Entry(b, ".."));
  EXPECT_EQ((*after.Directory(deep))[1], Entry(sub, "..")) << "below the moved directory nothing changes";
  EXPECT_EQ(after.Inode(a)->links, before.Inode(a)->links - 1);
  EXPECT_EQ(after.Inode(b)->links, before.Inode(b)->links + 1);
  EXPECT_EQ(after.Inode(sub)->links, 0x8003);
  EXPECT_EQ(Walk(after, {"B", "MOVED", "DEEP"}), deep);
  EXPECT_EQ(storage::CheckStorage(Name()).status, 0);

  // And back into the root, within one directory (a rename), and to the root.
  ASSERT_EQ(storage_->MoveEntry("~B~MOVED", "~TOP"), 0);
  ASSERT_EQ(storage_->MoveEntry("~TOP", "~TOP2"), 0);
  StorageReader last = Saved();
  EXPECT_EQ((*last.Directory(sub))[1], Entry(0, ".."));
  EXPECT_EQ(Walk(last, {"TOP2", "DEEP"}), deep);
  EXPECT_EQ(last.Inode(b)->links, 0x8002);
  EXPECT_EQ(storage::CheckStorage(Name()).status, 0);
}

TEST_F(MoveEntryTest, RefusalsChangeNothing) {
  struct Case {
    std::string from;
    std::string to;
    int error;
  };
  const Case cases[] = {
      {"~A~SUB", "~A~SUB~INSIDE", STORAGE_ERROR_INVALID},       // into itself
      {"~A~SUB", "~A~SUB~DEEP~INSIDE", STORAGE_ERROR_INVALID},  // below itself
      {"~A", "~A~SUB~DEEP~X", STORAGE_ERROR_INVALID},
      {"~A~NOTE", "~A~SUB", STORAGE_ERROR_DENIED},              // the name exists
      {"~A~NOTE", "~B~.", STORAGE_ERROR_DENIED},
      {"~A~NOTE", "~B~", STORAGE_ERROR_DENIED},                 // empty leaf
      {"~A~NOTE", "~NOWHERE~NOTE", STORAGE_ERROR_NOT_FOUND},    // no fall-back to another directory
      {"~NOWHERE~NOTE", "~B~NOTE", STORAGE_ERROR_NOT_FOUND},
      {"~A~MISSING", "~B~NOTE", STORAGE_ERROR_NOT_FOUND},
      {"~A~..", "~B~UP", STORAGE_ERROR_NOT_FOUND},
      {"~A~NOTE~X", "~B~X", STORAGE_ERROR_NOT_FOUND},           // an object is no directory
      {"~A~NOTE", "~B~" + std::string(64, 'N'), STORAGE_ERROR_NAME_TOO_LONG},
  };
  const std::vector<uint8_t> before = Saved().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(storage_->MoveEntry(c.from.c_str(), c.to.c_str()), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
  }
  EXPECT_TRUE(Saved().bytes() == before);

  // An open object is not moved, and no code is set.
  UI_STORAGE_ITEM open(storage_.get(), "~A~NOTE", 0, ITEM_READ);
  ASSERT_EQ(open.error, 0);
  EXPECT_EQ(storage_->MoveEntry("~A~NOTE", "~B~NOTE"), -1);
  EXPECT_EQ(storage_->error, 0);
}

}  // namespace
