// Linking objects: more names for one inode, counted in its links word, and
// erased one name at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using test_support::TempDir;

// A new storage with the directories DOCS and DOCS~OLD and the object
// DOCS~NOTE (object ID 42, 600 bytes: three data blocks); DOCS is current.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("links.dat").c_str(),
                                            STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    ASSERT_EQ(storage_->MakeDirectory("DOCS"), 0);
    ASSERT_EQ(storage_->MakeDirectory("DOCS~OLD"), 0);
    ASSERT_EQ(storage_->ChangeCurrentDirectory("~DOCS"), 0);
    content_.resize(600);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(i * 7);
    UI_STORAGE_ITEM note(storage_.get(), "NOTE", 42, ITEM_WRITE | ITEM_CREATE);
    ASSERT_EQ(note.error, 0);
    ASSERT_EQ(note.WriteBytes(content_.data(), 600), 600);
    noteInode_ = note.AttachedSlot()->inodeNumber;
    noteBlocks_ = {note.AttachedSlot()->inode.direct[0], note.AttachedSlot()->inode.direct[1],
                   note.AttachedSlot()->inode.direct[2]};
  }

  Inode StoredInode(InodeNumber n) {
    Inode inode;
    EXPECT_EQ(storage_->ReadInode(n, inode), 0);
    return inode;
  }

  // The entries of a directory, read through a handle of its own.
  std::vector<DirectoryEntry> Entries(const char* path) {
    std::vector<DirectoryEntry> entries;
    UI_STORAGE_ITEM directory(storage_.get(), path, 0, ITEM_READ);
    EXPECT_EQ(directory.error, 0) << path;
    DirectoryEntry entry;
    while (static_cast<uint32_t>(directory.position) < directory.Size() &&
           directory.ReadEntry(entry) > 0)
      entries.push_back(entry);
    return entries;
  }

  // The whole content of an object by path, or nothing when it cannot be opened.
  std::vector<uint8_t> Content(const char* path) {
    UI_STORAGE_ITEM item(storage_.get(), path, 0, ITEM_READ);
    if (item.error != 0) return {};
    std::vector<uint8_t> bytes(item.Size());
    EXPECT_EQ(item.ReadBytes(bytes.data(), static_cast<uint16_t>(bytes.size())),
              static_cast<int16_t>(bytes.size()));
    return bytes;
  }

  // The working copy's bytes after a flush, to show that nothing was written.
  std::vector<uint8_t> Snapshot() {
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return test_support::StorageContent(*storage_);
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
  std::vector<uint8_t> content_;
  InodeNumber noteInode_ = 0;
  std::vector<BlockNumber> noteBlocks_;
};

TEST_F(LinksTest, TheNewEntryCopiesTheOldOneAtTheEndOfItsDirectory) {
  // A path without '~' names an entry of the current directory.
  ASSERT_EQ(storage_->AddObjectLink("NOTE", "MEMO"), 0);
  ASSERT_EQ(storage_->AddObjectLink("~DOCS~NOTE", "~DOCS~OLD~ARCHIVED"), 0);
  EXPECT_EQ(storage_->error, 0);

  std::vector<DirectoryEntry> docs = Entries("~DOCS");
  ASSERT_EQ(docs.size(), 5u);  // ".", "..", OLD, NOTE, MEMO
  EXPECT_STREQ(docs[3].name, "NOTE");
  EXPECT_STREQ(docs[4].name, "MEMO");
  EXPECT_EQ(docs[4].inodeNumber, noteInode_);
  EXPECT_EQ(docs[4].objectId, 42);
  std::vector<DirectoryEntry> old = Entries("~DOCS~OLD");
  ASSERT_EQ(old.size(), 3u);
  EXPECT_STREQ(old[2].name, "ARCHIVED");
  EXPECT_EQ(old[2].inodeNumber, noteInode_);
  EXPECT_EQ(old[2].objectId, 42);

  EXPECT_EQ(StoredInode(noteInode_).links, 3);
  EXPECT_EQ(Content("~DOCS~OLD~ARCHIVED"), content_);

  // The ID search of a directory finds the linked entry.
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~DOCS~OLD"), 0);
  const char* found = storage_->SearchFirstById(42);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "ARCHIVED");
}

TEST_F(LinksTest, NamesAreErasedOneAtATimeAndTheLastFreesTheObject) {
  ASSERT_EQ(storage_->AddObjectLink("NOTE", "~DOCS~OLD~COPY"), 0);
  ASSERT_EQ(StoredInode(noteInode_).links, 2);
  const uint16_t freeBlocks = storage_->header->freeBlockHead;
  const InodeNumber freeInodes = storage_->header->FreeInodeHead();

  // Either name first: the other stays whole and nothing is freed.
  ASSERT_EQ(storage_->EraseObject("NOTE"), 0);
  EXPECT_EQ(StoredInode(noteInode_).links, 1);
  EXPECT_EQ(storage_->header->freeBlockHead, freeBlocks);
  EXPECT_EQ(storage_->header->FreeInodeHead(), freeInodes);
  EXPECT_EQ(Content("~DOCS~OLD~COPY"), content_);
  EXPECT_TRUE(Content("NOTE").empty());

  // The second name frees blocks and inode: the first freed block heads the
  // free-block list with the other two as its entries, and the inode heads
  // the free-inode chain, linked to the old head.
  ASSERT_EQ(storage_->EraseObject("~DOCS~OLD~COPY"), 0);
  EXPECT_EQ(storage_->header->FreeInodeHead(), noteInode_);
  Inode freed = StoredInode(noteInode_);
  EXPECT_EQ(freed.links, 0);
  EXPECT_EQ(freed.NextFree(), freeInodes);
  ASSERT_EQ(freeBlocks, 0);
  EXPECT_EQ(storage_->header->freeBlockHead, noteBlocks_[0]);
  uint8_t* head = storage_->GetBlock(noteBlocks_[0]);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(storage::GetWord(head), noteBlocks_[1]);
  EXPECT_EQ(storage::GetWord(head + 2), noteBlocks_[2]);
  EXPECT_EQ(storage::GetWord(head + 4), 0);
  EXPECT_EQ(storage::GetWord(head + 254), 0);
  storage_->ReleaseBlock(head);
  EXPECT_EQ(Entries("~DOCS~OLD").size(), 2u);
}

TEST_F(LinksTest, RefusalsWriteNothing) {
  const std::vector<uint8_t> before = Snapshot();
  const std::string tooLong(64, 'N');
  const std::string tooLongElsewhere = "~DOCS~OLD~" + tooLong;
  struct Case {
    const char* existing;
    const char* newPath;
    int16_t error;
  };
  // OLD is open only through the walk of a path that names it; releasing
  // that handle writes its inode, and the code set before must survive it.
  const Case cases[] = {
      {"OLD", "OLDER", STORAGE_ERROR_DENIED},  // a directory
      {"~DOCS", "~ALSO_DOCS", STORAGE_ERROR_DENIED},
      {".", "HERE", STORAGE_ERROR_DENIED},
      {"~DOCS~OLD~..", "UP", STORAGE_ERROR_DENIED},
      {"NOTE", "OLD", STORAGE_ERROR_DENIED},  // the new name exists
      {"NOTE", "NOTE", STORAGE_ERROR_DENIED},
      {"NOTE", "~DOCS~OLD~..", STORAGE_ERROR_DENIED},
      {"NOTE", "~DOCS~", STORAGE_ERROR_DENIED},  // an empty name
      {"NOTE", tooLong.c_str(), STORAGE_ERROR_NAME_TOO_LONG},
      {"NOTE", tooLongElsewhere.c_str(), STORAGE_ERROR_NAME_TOO_LONG},
      {"MISSING", "OTHER", STORAGE_ERROR_NOT_FOUND},
      {"~DOCS~OLD~MISSING", "OTHER", STORAGE_ERROR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " -> " + c.newPath);
    EXPECT_EQ(storage_->AddObjectLink(c.existing, c.newPath), -1);
    EXPECT_EQ(storage_->error, c.error);
    storage_->error = 0;
  }
  // A storage with an error set refuses and keeps its code.
  storage_->error = STORAGE_ERROR_INVALID;
  EXPECT_EQ(storage_->AddObjectLink("NOTE", "FRESH"), -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_INVALID);
  storage_->error = 0;

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StoredInode(noteInode_).links, 1);
}

// The link count of an open object lives in its slot too; raising only the
// stored inode would let the slot's copy overwrite it at the close.
TEST_F(LinksTest, LinkingAnOpenObjectKeepsTheCountThroughTheClose) {
  for (uint16_t flags : {uint16_t{ITEM_WRITE}, uint16_t{ITEM_READ}}) {
    SCOPED_TRACE(flags);
    const std::string name = flags == ITEM_WRITE ? "BY_WRITER" : "BY_READER";
    const uint16_t linksBefore = StoredInode(noteInode_).links;
    {
      UI_STORAGE_ITEM open(storage_.get(), "NOTE", 0, flags);
      ASSERT_EQ(open.error, 0);
      if (flags == ITEM_WRITE) {
        ASSERT_EQ(open.WriteBytes("changed", 7), 7);  // slot modified
      }
      ASSERT_EQ(storage_->AddObjectLink("NOTE", name.c_str()), 0);
      ObjectStatistics* statistics = open.Statistics();
      ASSERT_NE(statistics, nullptr);
      EXPECT_EQ(statistics->links, linksBefore + 1);
    }
    EXPECT_EQ(StoredInode(noteInode_).links, linksBefore + 1);
    EXPECT_EQ(StoredInode(noteInode_).size, 600u);
  }
  // Both new names reach the same, changed content.
  std::vector<uint8_t> expected = content_;
  std::memcpy(expected.data(), "changed", 7);
  EXPECT_EQ(Content("BY_READER"), expected);
  EXPECT_EQ(Content("NOTE"), expected);
}

}  // namespace
