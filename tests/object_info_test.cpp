// Object information: touching an object (StampModified), setting its
// modified time (SetModifiedTime) and reading its bookkeeping (Statistics).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::TempDir;

// An old time, set on inodes and the header so that a new stamp shows.
constexpr uint32_t kLongAgo = 1000;

class ObjectInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = storage::Now();
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("info.dat").c_str(),
                                            STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    MakeObject("PICTURE", 100);
  }

  // Creates an object of `size` bytes and dates its stored inode back.
  void MakeObject(const char* name, uint16_t size) {
    InodeNumber n;
    {
      UI_STORAGE_ITEM item(storage_.get(), name, 9, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      std::vector<uint8_t> bytes(size, 0x5A);
      ASSERT_EQ(item.WriteBytes(bytes.data(), size), static_cast<int16_t>(size));
      n = item.AttachedSlot()->inodeNumber;
    }
    Inode inode = StoredInode(n);
    inode.createdTime = inode.modifiedTime = kLongAgo;
    ASSERT_EQ(storage_->WriteInode(n, inode), 0);
  }

  Inode StoredInode(InodeNumber n) {
    Inode inode;
    EXPECT_EQ(storage_->ReadInode(n, inode), 0);
    return inode;
  }

  TempDir dir_;
  uint32_t start_ = 0;
  std::unique_ptr<UI_STORAGE> storage_;
};

TEST_F(ObjectInfoTest, StatisticsReportTheSlotAndShareOneRecord) {
  ASSERT_EQ(storage_->MakeDirectory("FOLDER"), 0);
  MakeObject("SKETCH", 300);
  UI_STORAGE_ITEM picture(storage_.get(), "PICTURE", 0, ITEM_READ);
  UI_STORAGE_ITEM sketch(storage_.get(), "SKETCH", 0, ITEM_READ);
  ASSERT_EQ(picture.error, 0);
  ASSERT_EQ(sketch.error, 0);
  picture.AttachedSlot()->extraWord1 = 0x1111;
  picture.AttachedSlot()->extraWord2 = 0x2222;

  ObjectStatistics* first = picture.Statistics();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size, 100u);
  EXPECT_EQ(first->createdTime, kLongAgo);
  EXPECT_EQ(first->modifiedTime, kLongAgo);
  EXPECT_EQ(first->links, 1);
  EXPECT_EQ(first->extraWord1, 0x1111);
  EXPECT_EQ(first->extraWord2, 0x2222);
  EXPECT_EQ(first->inodeNumber, picture.AttachedSlot()->inodeNumber);

  // One record for the whole program: the second call overwrites the first.
  ObjectStatistics* second = sketch.Statistics();
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->size, 300u);
  EXPECT_EQ(first->inodeNumber, sketch.AttachedSlot()->inodeNumber);
  EXPECT_EQ(first->extraWord1, 0);

  // A handle with an error that is still attached gets its record.
  picture.error = STORAGE_ERROR_DENIED;
  ASSERT_NE(picture.Statistics(), nullptr);
  EXPECT_EQ(first->size, 100u);

  // Directories: bit 0x8000 and their link count. The root has "." and "..",
  // and a ".." in FOLDER; a new directory has its entry and its ".".
  ObjectStatistics* root = storage_->currentDirectory->Statistics();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->links, 0x8003);
  EXPECT_EQ(root->inodeNumber, 0u);
  UI_STORAGE_ITEM folder(storage_.get(), "FOLDER", 0, ITEM_READ);
  ASSERT_EQ(folder.error, 0);
  ASSERT_NE(folder.Statistics(), nullptr);
  EXPECT_EQ(first->links, 0x8002);
  EXPECT_EQ(first->size, 23u);
}

TEST_F(ObjectInfoTest, AHandleNeverAttachedGetsNothing) {
  UI_STORAGE_ITEM blank;
  EXPECT_EQ(blank.Statistics(), nullptr);
  EXPECT_EQ(blank.error, STORAGE_ERROR_NOT_FOUND);

  UI_STORAGE_ITEM missing(storage_.get(), "MISSING", 0, ITEM_READ);
  EXPECT_EQ(missing.error, STORAGE_ERROR_NOT_FOUND);
  missing.error = 0;
  EXPECT_EQ(missing.Statistics(), nullptr);
  EXPECT_EQ(missing.error, STORAGE_ERROR_NOT_FOUND);

  const uint32_t headerTime = storage_->header->modifiedTime = kLongAgo;
  blank.error = 0;
  blank.StampModified();
  EXPECT_EQ(blank.error, STORAGE_ERROR_NOT_FOUND);
  EXPECT_EQ(storage_->header->modifiedTime, headerTime);
}

TEST_F(ObjectInfoTest, ATouchOnAHandleWithAnErrorChangesNothing) {
  UI_STORAGE_ITEM picture(storage_.get(), "PICTURE", 0, ITEM_WRITE);
  ASSERT_EQ(picture.error, 0);
  ASSERT_EQ(picture.WriteBytes("A", 1), 1);
  storage_->header->modifiedTime = kLongAgo;
  picture.AttachedSlot()->inode.modifiedTime = kLongAgo;
  picture.error = STORAGE_ERROR_DENIED;
  picture.StampModified();
  EXPECT_EQ(picture.AttachedSlot()->inode.modifiedTime, kLongAgo);
  EXPECT_EQ(picture.AttachedSlot()->modified, 1);
  EXPECT_EQ(storage_->header->modifiedTime, kLongAgo);
  EXPECT_EQ(storage_->stampPending, 1);
  picture.error = 0;
}

TEST_F(ObjectInfoTest, TheLastCloseWritesTheTouchedTime) {
  InodeNumber n;
  uint32_t touched;
  {
    // A touch needs no ITEM_WRITE, but only a writable close writes it back.
    UI_STORAGE_ITEM reader(storage_.get(), "PICTURE", 0, ITEM_READ);
    UI_STORAGE_ITEM writer(storage_.get(), "PICTURE", 0, ITEM_WRITE);
    ASSERT_EQ(reader.error, 0);
    ASSERT_EQ(writer.error, 0);
    n = reader.AttachedSlot()->inodeNumber;
    reader.StampModified();
    touched = reader.Statistics()->modifiedTime;
    EXPECT_GE(touched, start_);
    EXPECT_EQ(storage_->header->modifiedTime, touched);
    EXPECT_EQ(StoredInode(n).modifiedTime, kLongAgo);  // still in the slot only
    reader.Close();
  }
  EXPECT_EQ(StoredInode(n).modifiedTime, touched);
  EXPECT_EQ(StoredInode(n).size, 100u);
}

TEST_F(ObjectInfoTest, ATouchAfterAWriteIsNotStampedAgainButTheWriteIsKept) {
  UI_STORAGE_ITEM writer(storage_.get(), "PICTURE", 0, ITEM_WRITE);
  ASSERT_EQ(writer.error, 0);
  std::vector<uint8_t> more(400, 0x33);
  ASSERT_EQ(writer.WriteBytes(more.data(), 400), 400);
  ASSERT_EQ(writer.AttachedSlot()->modified, 1);
  ASSERT_EQ(storage_->stampPending, 1);

  writer.StampModified();
  OpenObjectSlot* slot = writer.AttachedSlot();
  EXPECT_EQ(slot->modified, 0);  // the close does not stamp again
  EXPECT_EQ(storage_->stampPending, 0);
  EXPECT_EQ(storage_->header->modifiedTime, slot->inode.modifiedTime);
  EXPECT_GE(slot->inode.modifiedTime, start_);
  // So a later close can only keep this time, whatever the clock says then.
  slot->inode.modifiedTime = kLongAgo + 1;
  const InodeNumber n = slot->inodeNumber;
  writer.Close();
  EXPECT_EQ(StoredInode(n).modifiedTime, kLongAgo + 1);
  EXPECT_EQ(StoredInode(n).size, 400u);
}

// The last close writes a modified slot back even when its own handle may
// not write. A touch clears the modified flag, so it must not lose that
// write: here the writer closes first and the toucher, a reader, last.
TEST_F(ObjectInfoTest, ATouchByAReaderDoesNotLoseAnotherHandlesWrite) {
  InodeNumber n;
  uint32_t touched;
  {
    UI_STORAGE_ITEM reader(storage_.get(), "PICTURE", 0, ITEM_READ);
    ASSERT_EQ(reader.error, 0);
    n = reader.AttachedSlot()->inodeNumber;
    {
      UI_STORAGE_ITEM writer(storage_.get(), "PICTURE", 0, ITEM_WRITE);
      ASSERT_EQ(writer.error, 0);
      writer.position = 100;
      std::vector<uint8_t> more(500, 0x44);
      ASSERT_EQ(writer.WriteBytes(more.data(), 500), 500);
      reader.StampModified();
      touched = reader.Statistics()->modifiedTime;
    }
  }
  Inode stored = StoredInode(n);
  EXPECT_EQ(stored.size, 600u);
  EXPECT_EQ(stored.modifiedTime, touched);
  EXPECT_NE(stored.direct[2], 0);  // the third block the write added

  // And the bytes are there for the next reader.
  UI_STORAGE_ITEM again(storage_.get(), "PICTURE", 0, ITEM_READ);
  std::vector<uint8_t> bytes(600);
  ASSERT_EQ(again.ReadBytes(bytes.data(), 600), 600);
  EXPECT_EQ(bytes[99], 0x5A);
  EXPECT_EQ(bytes[100], 0x44);
  EXPECT_EQ(bytes[599], 0x44);
}

TEST_F(ObjectInfoTest, ASaveAfterATouchStampsTheHeaderOnlyAfterANewWrite) {
  const std::string real = dir_.File("info.dat");
  UI_STORAGE_ITEM picture(storage_.get(), "PICTURE", 0, ITEM_WRITE);
  ASSERT_EQ(picture.error, 0);
  ASSERT_EQ(picture.WriteBytes("B", 1), 1);
  picture.StampModified();
  // Mark the header so that any new stamp would show.
  storage_->header->modifiedTime = kLongAgo;
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_EQ(storage_->header->modifiedTime, kLongAgo);
  EXPECT_EQ(storage::GetLong(test_support::ReadFileBytes(real).data() + 0x48), kLongAgo);

  ASSERT_EQ(picture.WriteBytes("C", 1), 1);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_GE(storage_->header->modifiedTime, start_);
  EXPECT_EQ(storage::GetLong(test_support::ReadFileBytes(real).data() + 0x48),
            storage_->header->modifiedTime);
}

// SetModifiedTime: the time given survives the close that would stamp a
// write, reaches the saved file, and a later write stamps the time again; a
// storage opened read-only refuses it.
TEST_F(ObjectInfoTest, ASetModifiedTimeSurvivesTheCloseUntilTheNextWrite) {
  InodeNumber n;
  {
    UI_STORAGE_ITEM writer(storage_.get(), "PICTURE", 0, ITEM_WRITE);
    ASSERT_EQ(writer.error, 0);
    n = writer.AttachedSlot()->inodeNumber;
    ASSERT_EQ(writer.WriteBytes("abc", 3), 3);
    ASSERT_EQ(writer.SetModifiedTime(kLongAgo + 7), 0);
    EXPECT_EQ(writer.Statistics()->modifiedTime, kLongAgo + 7);
    EXPECT_EQ(writer.Close(), 0);
  }
  EXPECT_EQ(StoredInode(n).modifiedTime, kLongAgo + 7);
  EXPECT_EQ(StoredInode(n).size, 100u);

  // A handle that only reads carries the time to the file too.
  {
    UI_STORAGE_ITEM reader(storage_.get(), "PICTURE", 0, ITEM_READ);
    ASSERT_EQ(reader.SetModifiedTime(0xFFFFFFFFu), 0);
  }
  EXPECT_EQ(StoredInode(n).modifiedTime, 0xFFFFFFFFu);
  ASSERT_EQ(storage_->SaveStorage(0), 0);

  {
    UI_STORAGE_ITEM writer(storage_.get(), "PICTURE", 0, ITEM_WRITE);
    ASSERT_EQ(writer.SetModifiedTime(kLongAgo), 0);
    ASSERT_EQ(writer.WriteBytes("d", 1), 1);
  }
  EXPECT_GE(StoredInode(n).modifiedTime, start_);
  EXPECT_LT(StoredInode(n).modifiedTime, 0xFFFFFFFFu);

  // The saved file holds the time set; a read-only storage refuses a change.
  storage_.reset();
  UI_STORAGE reading(dir_.File("info.dat").c_str(), 0);
  ASSERT_EQ(reading.error, 0);
  UI_STORAGE_ITEM item(&reading, "PICTURE", 0, ITEM_READ);
  ASSERT_EQ(item.error, 0);
  EXPECT_EQ(item.Statistics()->modifiedTime, 0xFFFFFFFFu);
  EXPECT_EQ(item.SetModifiedTime(5), -1);
  EXPECT_EQ(item.error, STORAGE_ERROR_DENIED);
  EXPECT_EQ(item.Statistics()->modifiedTime, 0xFFFFFFFFu);
}

}  // namespace

namespace {

// A file whose header and object carry an old time: touching the object
// (through a handle that may only read) stamps both the object and the
// storage with the same new time, and both reach the saved file.
TEST(TouchTest, TouchingAnObjectStampsTheStoragesModifiedTime) {
  constexpr uint32_t kOld = 1000;
  test_support::TempDir dir;
  const std::string path = dir.File("old.dat");
  test_support::StorageImage image = test_support::StorageImage::NewStorage(kOld, kOld);
  test_support::InodeFields object = image.AppendContent({'o', 'l', 'd'});
  object.links = 1;
  object.createdTime = object.modifiedTime = kOld;
  image.SetInode(1, object);
  std::vector<uint8_t> root =
      test_support::EncodeEntries({test_support::Entry(0, "."), test_support::Entry(0, ".."),
                                   test_support::Entry(1, "OBJ", 3)});
  test_support::InodeFields rootInode = image.GetInode(0);
  std::memcpy(image.Block(rootInode.direct[0]), root.data(), root.size());
  rootInode.size = static_cast<uint32_t>(root.size());
  image.SetInode(0, rootInode);
  image.header.freeInodeHead = 2;
  image.WriteTo(path);

  const uint32_t start = storage::Now();
  {
    UI_STORAGE s(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(s.error, 0);
    UI_STORAGE_ITEM item(&s, "OBJ", 0, ITEM_READ);
    ASSERT_EQ(item.error, 0);
    item.StampModified();
    EXPECT_EQ(item.error, 0);
    ASSERT_EQ(item.Close(), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  test_support::StorageReader file = test_support::StorageReader::FromFile(path);
  const uint32_t stamped = file.Header().modifiedTime;
  EXPECT_GE(stamped, start);
  EXPECT_LE(stamped, storage::Now());
  ASSERT_TRUE(file.Inode(1));
  EXPECT_EQ(file.Inode(1)->modifiedTime, stamped);
  EXPECT_EQ(file.Inode(1)->createdTime, kOld);
  EXPECT_EQ(file.Header().createdTime, kOld);
}

}  // namespace
