// Renaming and removing: entries move down over a removed one, a renamed
// entry goes last, objects give back their blocks and inode with their last
// link, and only empty directories are erased.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::DotEntries;
using test_support::EncodeEntries;
using test_support::Entry;
using test_support::EntryFields;
using test_support::InodeFields;
using test_support::StorageImage;
using test_support::StorageReader;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

std::vector<EntryFields> Root(const std::vector<EntryFields>& more) {
  std::vector<EntryFields> entries = DotEntries(0, 0);
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

class RenameRemoveTest : public ::testing::Test {
 protected:
  void Open(const std::string& name, uint16_t flags) {
    storage_ = std::make_unique<UI_STORAGE>(name.c_str(), flags);
    ASSERT_EQ(storage_->error, 0);
  }

  // A new storage holding the objects A, BB, CCC, DDDD (inodes 1 to 4, IDs 1
  // to 4); A holds 600 bytes (blocks 6, 7 and 8).
  void MakeFourObjects() {
    Open(dir_.File("DATA.DAT"), STORAGE_WRITE | STORAGE_CREATE);
    uint16_t id = 1;
    for (const char* name : {"A", "BB", "CCC", "DDDD"}) {
      UI_STORAGE_ITEM item(storage_.get(), name, id++, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      if (std::string(name) == "A") {
        Bytes bytes(600, 0x5A);
        ASSERT_EQ(item.WriteBytes(bytes.data(), 600), 600);
      }
    }
  }

  StorageReader Flushed() {
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return StorageReader(test_support::StorageContent(*storage_));
  }

  // The root's content bytes, by the format.
  Bytes RootContent() {
    StorageReader file = Flushed();
    auto root = file.Inode(0);
    EXPECT_TRUE(root);
    auto content = file.Content(*root);
    EXPECT_TRUE(content);
    return content ? *content : Bytes{};
  }

  uint32_t RootSize() { return storage_->currentDirectory->Size(); }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

const std::vector<EntryFields> kFour = {Entry(1, "A", 1), Entry(2, "BB", 2), Entry(3, "CCC", 3),
                                        Entry(4, "DDDD", 4)};

TEST_F(RenameRemoveTest, ARenamedEntryGoesLastAndTheOthersKeepTheirOrder) {
  MakeFourObjects();
  ASSERT_EQ(RootContent(), EncodeEntries(Root(kFour)));
  ASSERT_EQ(RootSize(), 73u);

  ASSERT_EQ(storage_->RenameEntry("BB", "XYZW"), 0);
  EXPECT_EQ(RootSize(), 75u);  // two bytes longer name
  EXPECT_EQ(RootContent(), EncodeEntries(Root({Entry(1, "A", 1), Entry(3, "CCC", 3),
                                               Entry(4, "DDDD", 4), Entry(2, "XYZW", 2)})));

  // The last entry stays last; the directory shrinks by three bytes.
  ASSERT_EQ(storage_->RenameEntry("XYZW", "Q"), 0);
  EXPECT_EQ(RootSize(), 72u);
  EXPECT_EQ(RootContent(), EncodeEntries(Root({Entry(1, "A", 1), Entry(3, "CCC", 3),
                                               Entry(4, "DDDD", 4), Entry(2, "Q", 2)})));
  EXPECT_EQ(storage_->error, 0);
  // The object is reached under its new name only.
  UI_STORAGE_ITEM renamed(storage_.get(), "Q", 0, 0);
  EXPECT_EQ(renamed.error, 0);
  UI_STORAGE_ITEM old(storage_.get(), "BB", 0, 0);
  EXPECT_EQ(old.error, STORAGE_ERROR_NOT_FOUND);
}

TEST_F(RenameRemoveTest, RefusedRenamesChangeNothing) {
  MakeFourObjects();
  ASSERT_EQ(storage_->MakeDirectory("SUB"), 0);
  ASSERT_EQ(storage_->ChangeCurrentDirectory("SUB"), 0);
  ASSERT_EQ(storage_->MakeDirectory("INNER"), 0);
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~"), 0);
  UI_STORAGE_ITEM held(storage_.get(), "CCC", 0, 0);
  ASSERT_EQ(held.error, 0);
  struct Case {
    std::string oldName;
    std::string newName;
    int16_t error;
  };
  const Case cases[] = {
      {"A", "A", STORAGE_ERROR_DENIED},         // the new name is looked up first
      {"A", "DDDD", STORAGE_ERROR_DENIED},
      {"NOPE", "Z", STORAGE_ERROR_NOT_FOUND},
      {"CCC", "Z", 0},                          // open
      {"..", "Z", STORAGE_ERROR_DENIED},        // "." and ".." stay first
      {".", "Z", STORAGE_ERROR_DENIED},
      {"A", "", STORAGE_ERROR_DENIED},
      {"A", std::string(64, 'z'), STORAGE_ERROR_NAME_TOO_LONG},
      {"SUB~INNER", "Z", STORAGE_ERROR_NOT_FOUND},  // names, not paths
  };
  const Bytes before = Flushed().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldName + " -> " + c.newName);
    EXPECT_EQ(storage_->RenameEntry(c.oldName.c_str(), c.newName.c_str()), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
    EXPECT_EQ(Flushed().bytes(), before);
  }
  // 63 bytes is a valid name; a directory is renamed like an object.
  ASSERT_EQ(storage_->RenameEntry("A", std::string(63, 'a').c_str()), 0);
  ASSERT_EQ(storage_->RenameEntry("SUB", "DIR"), 0);
  UI_STORAGE_ITEM inner(storage_.get(), "DIR~INNER", 0, 0);
  EXPECT_EQ(inner.error, 0);
}

TEST_F(RenameRemoveTest, ErasingMovesLaterEntriesDownAndFreesTheLastLink) {
  MakeFourObjects();
  const InodeNumber headBefore = storage_->header->FreeInodeHead();
  ASSERT_EQ(headBefore, 5u);
  ASSERT_EQ(storage_->EraseObject("A"), 0);
  EXPECT_EQ(RootSize(), 62u);
  StorageReader file = Flushed();
  EXPECT_EQ(*file.Content(*file.Inode(0)),
            EncodeEntries(Root({Entry(2, "BB", 2), Entry(3, "CCC", 3), Entry(4, "DDDD", 4)})));
  // The inode leads the free-inode chain, linking to the old head; its map is
  // empty and its blocks head the free-block list.
  EXPECT_EQ(file.Header().freeInodeHead, 1u);
  InodeFields a = *file.Inode(1);
  EXPECT_EQ(a.links, 0);
  EXPECT_EQ(a.nextFree, 5u);
  EXPECT_EQ(a.direct, (std::array<uint16_t, 21>{}));
  EXPECT_EQ(file.FreeBlocks(), (std::vector<uint16_t>{7, 8, 6}));

  // Erasing the last entry only shortens the directory.
  ASSERT_EQ(storage_->EraseObject("DDDD"), 0);
  EXPECT_EQ(RootSize(), 48u);
  EXPECT_EQ(RootContent(), EncodeEntries(Root({Entry(2, "BB", 2), Entry(3, "CCC", 3)})));
  EXPECT_EQ(storage_->header->FreeInodeHead(), 4u);
  // The freed inodes are handed out again, newest first.
  UI_STORAGE_ITEM again(storage_.get(), "NEW", 0, ITEM_CREATE);
  ASSERT_EQ(again.error, 0);
  EXPECT_EQ(storage_->openObjects[again.slotIndex].inodeNumber, 4u);
}

TEST_F(RenameRemoveTest, MovedEntriesKeepTheirExtraWords) {
  // A storage built by the format, whose entries carry extra words.
  StorageImage image = StorageImage::NewStorage(1000, 1000);
  InodeFields object;
  object.links = 1;
  image.SetInode(1, object);
  image.SetInode(2, object);
  image.SetInode(3, object);
  image.header.freeInodeHead = 4;
  const std::vector<EntryFields> entries =
      Root({Entry(1, "ONE", 7, 0x1111, 0x2222), Entry(2, "TWO", 8, 0x3333, 0x4444),
            Entry(3, "THREE", 9, 0x5555, 0x6666)});
  Bytes content = EncodeEntries(entries);
  std::copy(content.begin(), content.end(), image.Block(5));
  InodeFields root = image.GetInode(0);
  root.size = static_cast<uint32_t>(content.size());
  image.SetInode(0, root);
  image.WriteTo(dir_.File("BUILT.DAT"));

  Open(dir_.File("BUILT.DAT"), STORAGE_WRITE);
  ASSERT_EQ(storage_->RenameEntry("ONE", "UNO"), 0);
  ASSERT_EQ(storage_->EraseObject("TWO"), 0);
  EXPECT_EQ(RootContent(), EncodeEntries(Root({Entry(3, "THREE", 9, 0x5555, 0x6666),
                                               Entry(1, "UNO", 7, 0x1111, 0x2222)})));
}

TEST_F(RenameRemoveTest, RefusedErasesKeepTheirCodeAndChangeNothing) {
  MakeFourObjects();
  ASSERT_EQ(storage_->MakeDirectory("DIR"), 0);
  ASSERT_EQ(storage_->MakeDirectory("DIR~SUB"), 0);
  {
    UI_STORAGE_ITEM inDir(storage_.get(), "DIR~OBJ", 0, ITEM_CREATE);
    ASSERT_EQ(inDir.error, 0);
  }
  UI_STORAGE_ITEM held(storage_.get(), "CCC", 0, 0);
  ASSERT_EQ(held.error, 0);
  struct Case {
    const char* path;
    int16_t error;
  };
  // Paths with a directory part: the walked directory is released after the
  // code is set, and the code must survive that.
  const Case cases[] = {
      {"NOPE", STORAGE_ERROR_NOT_FOUND},     {"DIR~NOPE", STORAGE_ERROR_NOT_FOUND},
      {"DIR", STORAGE_ERROR_DENIED},         {"DIR~SUB", STORAGE_ERROR_DENIED},
      {"~DIR~SUB", STORAGE_ERROR_DENIED},    {".", 0},  // the root is open
      {"CCC", 0},                            {"", STORAGE_ERROR_NOT_FOUND},
  };
  const Bytes before = Flushed().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_->EraseObject(c.path), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
    EXPECT_EQ(Flushed().bytes(), before);
  }
  // A directory part that cannot be walked leaves the leaf in the current
  // directory.
  ASSERT_EQ(storage_->EraseObject("NOPE~BB"), 0);
  EXPECT_EQ(storage_->EraseObject("BB"), -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_NOT_FOUND);
  storage_->error = 0;
  ASSERT_EQ(storage_->EraseObject("~DIR~OBJ"), 0);
}

// A read-only storage refuses renames and erases with 5, so that a caller
// can tell why, and the file stays as it was.
TEST_F(RenameRemoveTest, AReadOnlyStorageRefusesWithACode) {
  MakeFourObjects();
  ASSERT_EQ(storage_->MakeDirectory("EMPTY"), 0);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  storage_.reset();
  const Bytes before = test_support::ReadFileBytes(dir_.File("DATA.DAT"));
  Open(dir_.File("DATA.DAT"), 0);
  const std::function<int()> refused[] = {
      [&] { return storage_->RenameEntry("A", "Z"); },
      [&] { return storage_->EraseObject("BB"); },
      [&] { return storage_->EraseDirectory("EMPTY"); },
  };
  for (const auto& change : refused) {
    EXPECT_EQ(change(), -1);
    EXPECT_EQ(storage_->error, STORAGE_ERROR_DENIED);
    storage_->error = 0;
  }
  storage_.reset();
  EXPECT_EQ(test_support::ReadFileBytes(dir_.File("DATA.DAT")), before);
}

TEST_F(RenameRemoveTest, ErasingOneOfTwoLinksFreesNothing) {
  MakeFourObjects();
  ASSERT_EQ(storage_->AddObjectLink("A", "ALSO"), 0);
  const test_support::HeaderFields before = Flushed().Header();
  ASSERT_EQ(storage_->EraseObject("A"), 0);
  StorageReader file = Flushed();
  EXPECT_EQ(*file.Content(*file.Inode(0)),
            EncodeEntries(Root({Entry(2, "BB", 2), Entry(3, "CCC", 3), Entry(4, "DDDD", 4),
                                Entry(1, "ALSO", 1)})));
  InodeFields a = *file.Inode(1);
  EXPECT_EQ(a.links, 1);
  EXPECT_EQ(a.size, 600u);
  EXPECT_EQ(a.direct[0], 6);
  EXPECT_EQ(file.Header().freeInodeHead, before.freeInodeHead);
  EXPECT_EQ(file.Header().freeBlockHead, 0);
  UI_STORAGE_ITEM also(storage_.get(), "ALSO", 0, 0);
  ASSERT_EQ(also.error, 0);
  EXPECT_EQ(also.Size(), 600u);
}

TEST_F(RenameRemoveTest, OnlyAnEmptyDirectoryIsErased) {
  Open(dir_.File("DATA.DAT"), STORAGE_WRITE | STORAGE_CREATE);
  // inode: HASDIR 1, HASDIR~SUB 2, HASDIR~FULL 3 (holding OBJ, 4), HASOBJ 5
  // (holding OBJ, 6), EMPTY 7 (block 10), PLAIN 8.
  for (const char* d : {"HASDIR", "HASDIR~SUB", "HASDIR~FULL"}) ASSERT_EQ(storage_->MakeDirectory(d), 0);
  {
    UI_STORAGE_ITEM object(storage_.get(), "HASDIR~FULL~OBJ", 0, ITEM_CREATE);
    ASSERT_EQ(object.error, 0);
  }
  ASSERT_EQ(storage_->MakeDirectory("HASOBJ"), 0);
  {
    UI_STORAGE_ITEM object(storage_.get(), "HASOBJ~OBJ", 0, ITEM_CREATE);
    ASSERT_EQ(object.error, 0);
  }
  ASSERT_EQ(storage_->MakeDirectory("EMPTY"), 0);
  {
    UI_STORAGE_ITEM plain(storage_.get(), "PLAIN", 0, ITEM_CREATE);
    ASSERT_EQ(plain.error, 0);
  }
  ASSERT_EQ(storage_->currentDirectory->AttachedSlot()->inode.links, 0x8005);

  struct Case {
    const char* path;
    int16_t error;
  };
  const Case cases[] = {
      {"HASDIR", 0},                             // holds subdirectories
      {"HASOBJ", STORAGE_ERROR_NOT_EMPTY},       // holds an object
      {"HASDIR~FULL", STORAGE_ERROR_NOT_EMPTY},  // the same, below a walked directory
      {"NOPE", 0},
      {"HASDIR~NOPE", 0},
      {"PLAIN", 0},                              // not a directory
      {".", 0},                                  // the current directory is open
      {"~", 0},
  };
  const Bytes before = Flushed().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_->EraseDirectory(c.path), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
    EXPECT_EQ(Flushed().bytes(), before);
  }

  ASSERT_EQ(storage_->EraseDirectory("EMPTY"), 0);
  EXPECT_EQ(storage_->currentDirectory->AttachedSlot()->inode.links, 0x8004);
  StorageReader file = Flushed();
  EXPECT_EQ(file.Directory(0), Root({Entry(1, "HASDIR"), Entry(5, "HASOBJ"), Entry(8, "PLAIN")}));
  EXPECT_EQ(file.Header().freeInodeHead, 7u);
  EXPECT_EQ(file.Inode(7)->links, 0);
  EXPECT_EQ(file.Inode(7)->nextFree, 9u);
  EXPECT_EQ(file.FreeBlocks(), std::vector<uint16_t>{10});

  // Emptied, the others go too; a nested one lowers its parent's links.
  ASSERT_EQ(storage_->EraseDirectory("~HASDIR~SUB"), 0);
  EXPECT_EQ(Flushed().Inode(1)->links, 0x8003);
  ASSERT_EQ(storage_->EraseObject("HASDIR~FULL~OBJ"), 0);
  ASSERT_EQ(storage_->EraseDirectory("HASDIR~FULL"), 0);
  ASSERT_EQ(storage_->EraseObject("HASOBJ~OBJ"), 0);
  ASSERT_EQ(storage_->EraseDirectory("HASOBJ"), 0);
  file = Flushed();
  EXPECT_EQ(file.Inode(1)->links, 0x8002);
  EXPECT_EQ(file.Directory(1), DotEntries(1, 0));
  ASSERT_EQ(storage_->EraseDirectory("HASDIR"), 0);
  file = Flushed();
  EXPECT_EQ(file.Directory(0), Root({Entry(8, "PLAIN")}));
  EXPECT_EQ(storage_->currentDirectory->AttachedSlot()->inode.links, 0x8002);
  EXPECT_EQ(file.Header().freeInodeHead, 1u);
}

}  // namespace

namespace {

// An erase shrinks a directory (and erasing a subdirectory lowers its
// links) in the directory's shared slot. When the handle that closes the
// slot last is one opened for reading, the change must still reach the file:
// after the save the directory is back to "." and ".." alone.
TEST(EraseUnderAReaderTest, TheShrunkDirectoryReachesTheFileWhenAReaderClosesLast) {
  struct Case {
    const char* what;
    bool directory;
  };
  for (const Case& c : {Case{"object", false}, Case{"directory", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.dat");
    InodeNumber d = 0;
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      ASSERT_EQ(s.MakeDirectory("D"), 0);
      if (c.directory) {
        ASSERT_EQ(s.MakeDirectory("D~E"), 0);
      } else {
        UI_STORAGE_ITEM x(&s, "D~X", 0, ITEM_CREATE | ITEM_WRITE);
        ASSERT_EQ(x.WriteBytes("x", 1), 1);
      }
      auto reader = std::make_unique<UI_STORAGE_ITEM>(&s, "D", 0, ITEM_READ);
      ASSERT_EQ(reader->error, 0);
      d = s.openObjects[reader->slotIndex].inodeNumber;
      ASSERT_EQ(c.directory ? s.EraseDirectory("D~E") : s.EraseObject("D~X"), 0);
      EXPECT_EQ(reader->Size(), 23u);
      ASSERT_EQ(reader->Close(), 0);
      ASSERT_EQ(s.SaveStorage(0), 0);
    }
    StorageReader file = StorageReader::FromFile(path);
    auto inode = file.Inode(d);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->size, 23u);
    EXPECT_EQ(inode->links, 0x8002);
    auto content = file.Content(*inode);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, EncodeEntries(DotEntries(d, 0)));
  }
}

// A directory whose entries change is modified: its time is stamped when
// any entry goes, the last one too (which moves no entry and only shortens
// it), by an erase, a directory's erase or a move to another directory. The
// time, set long ago through the library, moves forward to the save.
TEST_F(RenameRemoveTest, RemovingAnyEntryStampsTheDirectory) {
  constexpr uint32_t kLongAgo = 1000000000;
  struct Case {
    const char* what;
    bool directories;  // D holds directories, else objects
    std::function<int(UI_STORAGE&, const char*)> remove;
  };
  const Case cases[] = {
      {"erase", false, [](UI_STORAGE& s, const char* path) { return s.EraseObject(path); }},
      {"erase a directory", true, [](UI_STORAGE& s, const char* path) { return s.EraseDirectory(path); }},
      {"move to another directory", false,
       [](UI_STORAGE& s, const char* path) { return s.MoveEntry(path, "~E~MOVED"); }},
  };
  for (const Case& c : cases) {
    for (const char* leaf : {"LAST", "FIRST"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + leaf);
      const std::string name = dir_.File("STAMP.DAT");
      ::unlink(name.c_str());
      Open(name, STORAGE_WRITE | STORAGE_CREATE);
      ASSERT_EQ(storage_->MakeDirectory("D"), 0);
      ASSERT_EQ(storage_->MakeDirectory("E"), 0);
      for (const char* entry : {"~D~FIRST", "~D~LAST"}) {
        if (c.directories) {
          ASSERT_EQ(storage_->MakeDirectory(entry), 0);
        } else {
          UI_STORAGE_ITEM object(storage_.get(), entry, 0, ITEM_WRITE | ITEM_CREATE);
          ASSERT_EQ(object.error, 0);
        }
      }
      {
        UI_STORAGE_ITEM d(storage_.get(), "~D", 0, ITEM_WRITE);
        ASSERT_EQ(d.error, 0);
        ASSERT_EQ(d.SetModifiedTime(kLongAgo), 0);
      }
      ASSERT_EQ(storage_->SaveStorage(0), 0);
      storage_.reset();

      Open(name, STORAGE_WRITE);
      const uint32_t before = static_cast<uint32_t>(::time(nullptr));
      ASSERT_EQ(c.remove(*storage_, (std::string("~D~") + leaf).c_str()), 0);
      ASSERT_EQ(storage_->SaveStorage(0), 0);
      storage_.reset();

      Open(name, 0);
      UI_STORAGE_ITEM d(storage_.get(), "~D", 0, ITEM_READ);
      ASSERT_EQ(d.error, 0);
      ObjectStatistics* statistics = d.Statistics();
      ASSERT_NE(statistics, nullptr);
      EXPECT_GE(statistics->modifiedTime, before);
    }
  }
}

}  // namespace
