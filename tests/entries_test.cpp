// Counted strings and directory entries at a handle's position.
//
// Expected bytes are written out by hand from the format:
//   CountedString:  word L, then L bytes, no terminator
//   DirectoryEntry: inode number (word; or FF FF and 32 bits from 0xFFFF on),
//                   objectId, extraWord1, extraWord2 (words), name (CountedString)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/storage_content.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::TempDir;

// "." naming inode 0, and ".." naming inode 0: a new root's whole content.
const Bytes kDot = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x2E};
// Twelve bytes from the format in the file's header: inode word 0, then objectId and the two extra
// words (all zero), then the counted name, whose length word is 2 followed by two '.' bytes.
const Bytes kDotDot = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x2E, 0x2E};

// Concatenates the parts in the order given. An empty list gives an empty vector, so the expected
// bytes of a case can be built from the format's pieces.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Builds an in-memory entry with every field set. The name is copied up to the size of the name
// field, and a terminator is added only when there is room. A name exactly as long as the field
// therefore arrives with no terminator, which is what the 64-byte refusal test needs.
DirectoryEntry Entry(InodeNumber inode, uint16_t id, const std::string& name, uint16_t extra1 = 0,
                     uint16_t extra2 = 0) {
  DirectoryEntry entry;
  entry.inodeNumber = inode;
  entry.objectId = id;
  entry.extraWord1 = extra1;
  entry.extraWord2 = extra2;
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name));
  if (name.size() < sizeof entry.name) entry.name[name.size()] = '\0';
  return entry;
}

// Each test gets a new storage holding one empty object X in the root, opened for writing, so
// entries and strings can be written at X's position and read back.
class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    object_ = std::make_unique<UI_STORAGE_ITEM>(storage_.get(), "~X", 0, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    ASSERT_EQ(object_->error, 0);
  }
  void TearDown() override { object_.reset(); }

  // The object's whole content; the position is kept.
  Bytes Content(UI_STORAGE_ITEM& item) {
    // Reads from position 0 through the handle itself, so the bytes come from the object's mapped
    // blocks. The caller's position is restored afterwards. The size is cast to a 16-bit count, so
    // the content must stay under 65,536 bytes.
    int32_t kept = item.position;
    Bytes bytes(item.Size());
    item.position = 0;
    EXPECT_EQ(item.ReadBytes(bytes.data(), static_cast<uint16_t>(bytes.size())),
              static_cast<int16_t>(bytes.size()));
    item.position = kept;
    return bytes;
  }
  // Makes the object empty again (its blocks stay mapped).
  void Empty() {
    // Only the open slot's inode size is reset, with no handle call. The blocks X already has stay
    // mapped, and the next write goes into them again.
    storage_->openObjects.at(object_->slotIndex).inode.size = 0;
    object_->position = 0;
  }
  // Puts raw bytes at the end of the object; the position goes back to 0.
  void Append(const Bytes& bytes) {
    // Moving the position to the current size makes the write append. A caller on an emptied
    // object therefore writes from 0.
    object_->position = static_cast<int32_t>(object_->Size());
    ASSERT_EQ(object_->WriteBytes(bytes.data(), static_cast<uint16_t>(bytes.size())),
              static_cast<int16_t>(bytes.size()));
    object_->position = 0;
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
  std::unique_ptr<UI_STORAGE_ITEM> object_;
};

// With X erased, the root holds only "." (11 bytes) and ".." (12 bytes), 23 in all. An appended
// entry with a one-byte name adds 11 bytes, 23 + 11 = 34.
TEST_F(EntriesTest, RootEntriesAndAnAppendedEntryAreExactBytesOnDisk) {
  UI_STORAGE_ITEM& root = *storage_->currentDirectory;
  // X's handle is closed before the erase, because an object that is still held cannot be erased.
  object_.reset();  // leaves the root holding "." "..", and X's entry
  ASSERT_EQ(storage_->EraseObject("~X"), 0);
  ASSERT_EQ(root.Size(), 23u);

  // The position goes to the end so that WriteEntry appends after ".." instead of overwriting ".".
  root.position = static_cast<int32_t>(root.Size());
  EXPECT_EQ(root.WriteEntry(Entry(5, 7, "A")), 11);
  EXPECT_EQ(root.Size(), 34u);
  EXPECT_EQ(root.position, 34);

  // The flush puts the in-memory changes into the working copy read by StorageContent. The root's
  // content is block 5, which starts at byte 5 * 256 = 1280; the size check makes sure that block
  // is there.
  ASSERT_EQ(storage_->FlushStorage(), 0);
  Bytes file = test_support::StorageContent(*storage_);
  ASSERT_GE(file.size(), 6u * 256);
  // Inode 5, objectId 7, both extra words 0, then name length 1 and 'A' (0x41).
  const Bytes a = {0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x41};
  EXPECT_EQ(Bytes(file.begin() + 5 * 256, file.begin() + 5 * 256 + 34), Join({kDot, kDotDot, a}));
}

// The inode number takes one little-endian word below 0xFFFF. From 0xFFFF on, it is written as FF
// FF followed by the full 32-bit value. For example, 0x00123456 becomes FF FF 56 34 12 00, six
// bytes, so its entry is 6 + 10 = 16 bytes long.
TEST_F(EntriesTest, InodeNumberTakesTheShortFormBelow0xFFFFAndTheLongFormFromIt) {
  struct Case {
    InodeNumber inode;
    Bytes number;
  };
  const Case cases[] = {
      {0, {0x00, 0x00}},
      {0x1234, {0x34, 0x12}},
      {65534, {0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0x00123456, {0xFF, 0xFF, 0x56, 0x34, 0x12, 0x00}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // The same tail follows every number form: objectId 0x1234, extraWord1 0xBEEF and extraWord2
  // 0x0102 as little-endian words, then length 2 and "Nm".
  const Bytes rest = {0x34, 0x12, 0xEF, 0xBE, 0x02, 0x01, 0x02, 0x00, 'N', 'm'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    object_->position = 0;
    Empty();
    const DirectoryEntry written = Entry(c.inode, 0x1234, "Nm", 0xBEEF, 0x0102);
    const int16_t count = static_cast<int16_t>(c.number.size() + rest.size());
    EXPECT_EQ(object_->WriteEntry(written), count);
    EXPECT_EQ(object_->position, count);
    EXPECT_EQ(Content(*object_), Join({c.number, rest}));

    object_->position = 0;
    // The target is filled with other values first, so each field that is checked must really have
    // been overwritten by ReadEntry.
    DirectoryEntry read = Entry(1, 1, "junk", 1, 1);
    EXPECT_EQ(object_->ReadEntry(read), count);
    EXPECT_EQ(object_->position, count);
    EXPECT_EQ(read.inodeNumber, c.inode);
    EXPECT_EQ(read.objectId, 0x1234);
    EXPECT_EQ(read.extraWord1, 0xBEEF);
    EXPECT_EQ(read.extraWord2, 0x0102);
    EXPECT_STREQ(read.name, "Nm");
  }
}

// The entries are written back to back, and each one's count moves the position. The sizes are:
// "." gives 11; inode 70000 takes the long form, 6 + 6 + 2 + 3 = 17; an empty name gives 10; a
// 63-byte name gives 73. That is 111 bytes in all, which must equal the object's size.
TEST_F(EntriesTest, EntriesFollowOneAnotherWithNoGaps) {
  const DirectoryEntry entries[] = {Entry(0, 0, "."), Entry(70000, 3, "far"), Entry(12, 9, ""),
                                    Entry(13, 0, std::string(63, 'z'))};
  int32_t expected = 0;
  for (const DirectoryEntry& e : entries) {
    int16_t count = object_->WriteEntry(e);
    expected += count;
    EXPECT_EQ(object_->position, expected);
  }
  EXPECT_EQ(expected, 11 + (14 + 3) + 10 + (10 + 63));
  EXPECT_EQ(object_->Size(), static_cast<uint32_t>(expected));

  // Reading from 0 must give back the same entries in order and end exactly where the writes
  // ended.
  object_->position = 0;
  for (const DirectoryEntry& e : entries) {
    DirectoryEntry read;
    ASSERT_GT(object_->ReadEntry(read), 0);
    EXPECT_EQ(read.inodeNumber, e.inodeNumber);
    EXPECT_EQ(read.objectId, e.objectId);
    EXPECT_STREQ(read.name, e.name);
  }
  EXPECT_EQ(object_->position, expected);
}

// A name of 64 bytes is one more than a stored name may hold. The write returns -1, records
// NAME_TOO_LONG on the handle, and writes nothing: the size and position stay 0.
TEST_F(EntriesTest, NameOf64BytesIsRefusedAndNothingIsWritten) {
  DirectoryEntry entry = Entry(3, 0, std::string(64, 'L'));  // fills the field, no terminator
  EXPECT_EQ(object_->WriteEntry(entry), -1);
  EXPECT_EQ(object_->error, STORAGE_ERROR_NAME_TOO_LONG);
  EXPECT_EQ(object_->Size(), 0u);
  EXPECT_EQ(object_->position, 0);
}

TEST_F(EntriesTest, StoredNameOver63BytesCannotBeRead) {
  // Inode 5, objectId 7, extra words 0x11 and 0x22, then a length word of 0x40 (64) followed by 64
  // name bytes.
  Bytes bytes = {0x05, 0x00, 0x07, 0x00, 0x11, 0x00, 0x22, 0x00, 0x40, 0x00};
  bytes.resize(bytes.size() + 64, 'n');
  Append(bytes);
  DirectoryEntry read;
  // The four fields before the name are still filled in. The position is left at byte 8 (2 + 2 + 2
  // + 2), and no error code is kept on the handle.
  EXPECT_EQ(object_->ReadEntry(read), -1);
  EXPECT_EQ(object_->position, 8) << "the position stays on the name's length word";
  EXPECT_EQ(read.inodeNumber, 5u);
  EXPECT_EQ(read.objectId, 7);
  EXPECT_EQ(read.extraWord1, 0x11);
  EXPECT_EQ(read.extraWord2, 0x22);
  EXPECT_EQ(object_->error, 0);
}

// Each case stops partway through an entry, at every field boundary. The read must fail, and it
// must never leave the position beyond the object's size.
TEST_F(EntriesTest, EntryRunningPastTheEndFails) {
  const Bytes cases[] = {
      {0x05},                                                      // half an inode number
      {0xFF, 0xFF, 0x01, 0x00},                                    // long form cut short
      {0x05, 0x00, 0x07, 0x00, 0x00},                              // fields cut short
      {0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03},      // half a length word
      {0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 'a', 'b'},  // name cut short
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    // Emptying first puts the size at 0, so Append writes the case's bytes from the start.
    Empty();
    Append(bytes);
    DirectoryEntry read;
    EXPECT_EQ(object_->ReadEntry(read), -1);
    EXPECT_LE(static_cast<uint32_t>(object_->position), object_->Size());
  }
}

// A handle opened with ITEM_READ only refuses both writes with -1. It keeps no error code, and the
// object stays empty.
TEST_F(EntriesTest, WritesThroughAHandleWithoutWriteAccessAreRefusedWithoutCode) {
  object_.reset();
  UI_STORAGE_ITEM reader(storage_.get(), "~X", 0, ITEM_READ);
  ASSERT_EQ(reader.error, 0);
  EXPECT_EQ(reader.WriteString("abc"), -1);
  EXPECT_EQ(reader.WriteEntry(Entry(1, 1, "a")), -1);
  EXPECT_EQ(reader.error, 0);
  EXPECT_EQ(reader.Size(), 0u);
}

// With an error already on the handle, every string and entry call returns -1 at once. The output
// buffers keep their old contents, the 4 appended bytes and position 0 stay as they were, and the
// error is cleared before the fixture closes the handle.
TEST_F(EntriesTest, AHandleErrorStopsEveryOperationAndTouchesNothing) {
  Append({0x02, 0x00, 'h', 'i'});
  object_->error = STORAGE_ERROR_DENIED;
  char buffer[8] = "ZZZZZZZ";
  // A one-byte buffer holding 'Q' shows that a refused ReadNewString neither releases nor replaces
  // what the pointer holds.
  std::unique_ptr<char[]> text(new char[1]{'Q'});
  DirectoryEntry entry = Entry(9, 9, "keep");
  EXPECT_EQ(object_->WriteString("x"), -1);
  EXPECT_EQ(object_->ReadString(buffer, 7), -1);
  EXPECT_EQ(object_->ReadNewString(text), -1);
  EXPECT_EQ(object_->WriteEntry(entry), -1);
  EXPECT_EQ(object_->ReadEntry(entry), -1);
  EXPECT_STREQ(buffer, "ZZZZZZZ");
  ASSERT_TRUE(text);
  EXPECT_EQ(text[0], 'Q');
  EXPECT_STREQ(entry.name, "keep");
  EXPECT_EQ(object_->position, 0);
  EXPECT_EQ(object_->Size(), 4u);
  object_->error = 0;
}

// A null pointer is written like an empty string, as a bare length word of 0 (2 bytes). "abc"
// takes 2 + 3 = 5 bytes, so the position ends at 2 + 2 + 5 = 9.
TEST_F(EntriesTest, WriteStringWritesTheCountedForm) {
  EXPECT_EQ(object_->WriteString(nullptr), 2);
  EXPECT_EQ(object_->WriteString(""), 2);
  EXPECT_EQ(object_->WriteString("abc"), 5);
  EXPECT_EQ(object_->position, 9);
  EXPECT_EQ(Content(*object_), (Bytes{0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 'a', 'b', 'c'}));
}

// The stored string has 4 bytes, so a maximum of 3 is refused. The return is -1, the position goes
// back onto the length word, only the first buffer byte is set to '\0', and no error is recorded.
TEST_F(EntriesTest, ReadStringAcceptsItsMaximumAndRefusesOneMore) {
  Append({0x04, 0x00, 'a', 'b', 'c', 'd', 0x00, 0x00});
  char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(object_->ReadString(buffer, 3), -1);
  EXPECT_EQ(object_->position, 0) << "back on the length word";
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(object_->error, 0);

  // A maximum of 4 accepts the string. The return counts the length word and the text, 2 + 4 = 6,
  // and the buffer is terminated, so it needs max + 1 bytes.
  EXPECT_EQ(object_->ReadString(buffer, 4), 6);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(object_->position, 6);

  // An empty string, then the end of the object.
  std::memset(buffer, 'Z', sizeof buffer);
  // The trailing zero length word reads as an empty string of 2 bytes. The next call is at the
  // object's end, returns 0 and sets buffer[0] to '\0'.
  EXPECT_EQ(object_->ReadString(buffer, 0), 2);
  EXPECT_EQ(buffer[0], '\0');
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(object_->ReadString(buffer, 7), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(object_->position, 8);
}

// The length word promises 5 bytes but only "ab" follows. The call returns 2, the buffer gets the
// terminated "ab", and the position ends at the object's end, byte 4.
TEST_F(EntriesTest, ReadStringCutByTheEndOfTheObjectReturnsWhatArrived) {
  Append({0x05, 0x00, 'a', 'b'});
  char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(object_->ReadString(buffer, 7), 2);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(object_->position, 4);
}

// Each read replaces the buffer. An empty string returns 2 and leaves the pointer null; "hello"
// returns 2 + 5 = 7 and allocates a new buffer. A string cut short returns only the text bytes
// that arrived (1), and at the end of the object the return is 0 with a null pointer.
TEST_F(EntriesTest, ReadNewStringGivesABufferOnlyForText) {
  Append({0x00, 0x00, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o', 0x03, 0x00, 'x'});
  std::unique_ptr<char[]> text(new char[1]{'Q'});
  EXPECT_EQ(object_->ReadNewString(text), 2);
  EXPECT_FALSE(text);
  EXPECT_EQ(object_->ReadNewString(text), 7);
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "hello");
  EXPECT_EQ(object_->ReadNewString(text), 1);  // "x" of a promised 3
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "x");
  EXPECT_EQ(object_->ReadNewString(text), 0);
  EXPECT_FALSE(text);
}

}  // namespace

namespace {

// A refused entry write (a handle without ITEM_WRITE, a storage opened
// read-only) changes nothing, not even the library's memory of where each
// name of the directory lies: every name is still found afterwards, and an
// open-or-create of an existing name opens it instead of adding it again.
TEST(RefusedEntryWriteTest, LeavesEveryNameOfTheDirectoryFindable) {
  struct Case {
    const char* what;
    uint16_t storageFlags;
  };
  const Case cases[] = {{"handle opened for reading", STORAGE_WRITE}, {"read-only storage", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.dat");
    InodeNumber x = 0;
    {
      UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      ASSERT_EQ(s.MakeDirectory("SUB"), 0);
      UI_STORAGE_ITEM item(&s, "SUB~X", 0, ITEM_CREATE | ITEM_WRITE);
      ASSERT_EQ(item.WriteBytes("x", 1), 1);
      // X's inode number is kept, so that the later open can be shown to reach this object and not
      // a newly made one.
      x = s.openObjects[item.slotIndex].inodeNumber;
      ASSERT_EQ(item.Close(), 0);
      ASSERT_EQ(s.SaveStorage(0), 0);
    }
    UI_STORAGE s(path.c_str(), c.storageFlags);
    ASSERT_EQ(s.error, 0);
    {
      UI_STORAGE_ITEM sub(&s, "SUB", 0, ITEM_READ);
      ASSERT_EQ(sub.error, 0);
      // A successful lookup returns 1. The test comment treats the directory's names as indexed
      // from here on, so the refused write below must leave that index in step with the content.
      ASSERT_EQ(sub.LocateEntry("X"), 1);  // the directory's names are now known
      const uint32_t size = sub.Size();
      sub.position = static_cast<int32_t>(size);
      // The entry is appended at the end of SUB through a handle that cannot write, whether
      // because it was opened ITEM_READ or because the storage is read-only.
      EXPECT_EQ(sub.WriteEntry(Entry(x, 0, "Y")), -1);
      EXPECT_EQ(sub.error, 0);
      EXPECT_EQ(sub.Size(), size);
      EXPECT_EQ(sub.LocateEntry("X"), 1);
      EXPECT_EQ(sub.LocateEntry("Y"), 0);
    }
    // A read-only storage refuses ITEM_OPEN_OR_CREATE as denied even for an existing name, so that
    // case opens with flags 0.
    const uint16_t open = c.storageFlags ? ITEM_OPEN_OR_CREATE : 0;
    UI_STORAGE_ITEM item(&s, "SUB~X", 0, open);
    ASSERT_EQ(item.error, 0);
    EXPECT_EQ(s.openObjects[item.slotIndex].inodeNumber, x) << "the existing X, not a second one";
    char byte = 0;
    EXPECT_EQ(item.ReadBytes(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ASSERT_EQ(item.Close(), 0);
    EXPECT_EQ(s.ChangeCurrentDirectory("SUB"), 0);
    // 23 bytes for "." and "..", plus X's entry of 10 + 1 bytes: Y was never added, and X appears
    // once.
    EXPECT_EQ(s.currentDirectory->Size(), 23u + 10u + 1u) << "SUB holds \".\", \"..\" and X once";
  }
}

}  // namespace

namespace {

// SetEntryWords: the object ID and extra words of one entry rewritten in
// place. The storage: B, C, D, E directories (inodes 1 to 4), then the
// object A (inode 5, ID 7, bytes "abc") in the root, whose content is block 5.
class EntryWordsTest : public ::testing::Test {
 protected:
  // Every stamp made while the storage is built is 1000. After setup the time becomes 2000, so any
  // stamp a test makes would differ from the stored ones.
  void SetUp() override {
    UI_STORAGE::fixedTime = 1000;
    storage_ =
        std::make_unique<UI_STORAGE>(dir_.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    for (const char* name : {"B", "C", "D", "E"}) ASSERT_EQ(storage_->MakeDirectory(name), 0);
    UI_STORAGE_ITEM a(storage_.get(), "A", 7, ITEM_CREATE | ITEM_WRITE);
    ASSERT_EQ(a.WriteBytes("abc", 3), 3);
    ASSERT_EQ(storage_->openObjects[a.slotIndex].inodeNumber, 5u);
    ASSERT_EQ(a.Close(), 0);
    ASSERT_EQ(storage_->FlushStorage(), 0);
    UI_STORAGE::fixedTime = 2000;  // a stamp from here on would show
  }
  // The storage is closed while the fixed time is still set. The static time is then put back to
  // -1, because every later test shares it.
  void TearDown() override {
    storage_.reset();
    UI_STORAGE::fixedTime = -1;
  }
  Bytes Flushed() {
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return test_support::StorageContent(*storage_);
  }
  // One entry with a one-byte inode number, zero words and a one-character name, 11 bytes long;
  // only name[0] is used.
  static Bytes DirEntry(uint8_t inode, const char* name) {
    Bytes bytes = {inode, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    bytes.push_back(static_cast<uint8_t>(name[0]));
    return bytes;
  }
  // The root's content from the format, A's six words as given.
  static Bytes Root(const Bytes& aWords) {
    return Join({kDot,
                 kDotDot,
                 DirEntry(1, "B"),
                 DirEntry(2, "C"),
                 DirEntry(3, "D"),
                 DirEntry(4, "E"),
                 {0x05, 0x00},
                 aWords,
                 {0x01, 0x00, 0x41}});
  }
  // The root's content starts at block 5, byte 1280. It holds 23 + 4 * 11 + 11 = 78 bytes.
  static constexpr size_t kRoot = 5 * 256;
  static constexpr size_t kRootSize = 23 + 4 * 11 + 11;

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

TEST_F(EntryWordsTest, RewritesOnlyTheChosenWordsOfTheEntryInPlace) {
  Bytes before = Flushed();
  ASSERT_EQ(Bytes(before.begin() + kRoot, before.begin() + kRoot + kRootSize),
            Root({0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
  struct Step {
    uint16_t which;
    uint16_t id, extra1, extra2;
    Bytes words;  // A's object ID and extra words afterwards
  };
  // The mask chooses which arguments are stored; the other arguments, here 9, are ignored. The
  // fourth step sets the ID and extraWord2 while keeping extraWord1 at 0x1234. A mask of 0 still
  // succeeds and changes nothing.
  const Step steps[] = {
      {ENTRY_EXTRA_WORD1, 9, 0x1234, 9, {0x07, 0x00, 0x34, 0x12, 0x00, 0x00}},
      {ENTRY_EXTRA_WORD2, 9, 9, 0xBEEF, {0x07, 0x00, 0x34, 0x12, 0xEF, 0xBE}},
      {ENTRY_OBJECT_ID, 0xFFFF, 9, 9, {0xFF, 0xFF, 0x34, 0x12, 0xEF, 0xBE}},
      {ENTRY_OBJECT_ID | ENTRY_EXTRA_WORD2, 0x0102, 9, 0, {0x02, 0x01, 0x34, 0x12, 0x00, 0x00}},
      {0, 9, 9, 9, {0x02, 0x01, 0x34, 0x12, 0x00, 0x00}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.which);
    ASSERT_EQ(storage_->SetEntryWords("~A", step.which, step.id, step.extra1, step.extra2), 0);
    Bytes expected = before;
    const Bytes root = Root(step.words);
    std::copy(root.begin(), root.end(), expected.begin() + kRoot);
    // The whole file is compared, so no inode time, header field or other entry may change; only
    // A's chosen words do.
    EXPECT_EQ(Flushed(), expected) << "every other byte of the file as it was";
  }

  // The object: same bytes, same inode (times included); the root keeps its
  // modified time; a search by ID finds the new ID only.
  UI_STORAGE_ITEM a(storage_.get(), "A", 0, ITEM_READ);
  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(a.objectId, 0x0102);
  EXPECT_EQ(a.Statistics()->extraWord1, 0x1234);
  EXPECT_EQ(a.Statistics()->modifiedTime, 1000u);
  char bytes[3] = {};
  EXPECT_EQ(a.ReadBytes(bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  EXPECT_EQ(storage_->currentDirectory->Statistics()->modifiedTime, 1000u);
  const char* found = storage_->SearchFirstById(0x0102);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "A");
  EXPECT_EQ(storage_->SearchFirstById(7), nullptr);
}

// X is created in D (inode 3) at time 1000. The rewrite at 3000 leaves D's and X's modified times
// at 1000, and only the save stamps the header with 3000.
TEST_F(EntryWordsTest, EntryInASubdirectoryKeepsTheDirectoryTimesAndTheSaveStampsTheFile) {
  UI_STORAGE::fixedTime = 1000;
  {
    UI_STORAGE_ITEM x(storage_.get(), "~D~X", 3, ITEM_CREATE | ITEM_WRITE);
    ASSERT_EQ(x.error, 0);
  }
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  UI_STORAGE::fixedTime = 3000;
  ASSERT_EQ(storage_->SetEntryWords("~D~X", ENTRY_EXTRA_WORD2, 0, 0, 42), 0);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_EQ(storage_->header->modifiedTime, 3000u);
  Inode d;
  ASSERT_EQ(storage_->ReadInode(3, d), 0);
  EXPECT_EQ(d.modifiedTime, 1000u);
  UI_STORAGE_ITEM x(storage_.get(), "~D~X", 0, ITEM_READ);
  EXPECT_EQ(x.objectId, 3);
  EXPECT_EQ(x.Statistics()->extraWord2, 42);
  EXPECT_EQ(x.Statistics()->modifiedTime, 1000u);
}

TEST_F(EntryWordsTest, RefusalsChangeNothing) {
  const Bytes before = Flushed();
  struct Case {
    const char* path;
    int16_t code;
  };
  // "." and ".." are denied, missing names and a path through the object A are not found, and a
  // path ending in "~" has no leaf and is invalid.
  const Case cases[] = {
      {".", STORAGE_ERROR_DENIED},       {"~B~..", STORAGE_ERROR_DENIED},
      {"NOPE", STORAGE_ERROR_NOT_FOUND}, {"~NODIR~A", STORAGE_ERROR_NOT_FOUND},
      {"~A~X", STORAGE_ERROR_NOT_FOUND}, {"~", STORAGE_ERROR_INVALID},
      {"~B~", STORAGE_ERROR_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_->SetEntryWords(c.path, ENTRY_OBJECT_ID | ENTRY_EXTRA_WORD1, 1, 1, 1), -1);
    EXPECT_EQ(storage_->error, c.code);
    storage_->error = 0;
    EXPECT_EQ(Flushed(), before);
  }
  // Any nonzero error already on the storage refuses the call before anything is looked up.
  storage_->error = 5;  // a pending failure refuses at once
  EXPECT_EQ(storage_->SetEntryWords("A", ENTRY_OBJECT_ID, 1, 1, 1), -1);
  storage_->error = 0;
  EXPECT_EQ(Flushed(), before);

  ASSERT_EQ(storage_->SaveStorage(0), 0);
  storage_.reset();
  // A storage opened without STORAGE_WRITE refuses the rewrite with DENIED.
  UI_STORAGE reader(dir_.File("s.dat").c_str(), 0);
  ASSERT_EQ(reader.error, 0);
  EXPECT_EQ(reader.SetEntryWords("A", ENTRY_OBJECT_ID, 1, 1, 1), -1);
  EXPECT_EQ(reader.error, STORAGE_ERROR_DENIED);
}

TEST_F(EntryWordsTest, AnOpenObjectAndTheDirectoryIndexFollowTheChange) {
  UI_STORAGE_ITEM a(storage_.get(), "A", 0, ITEM_READ);
  ASSERT_EQ(a.error, 0);
  UI_STORAGE_ITEM& root = *storage_->currentDirectory;
  ASSERT_EQ(root.LocateEntry("E"), 1);
  // Two lookups come before the change, so the change is made while the root's names are indexed.
  // Every name must still be found afterwards, and open-or-create must reach inode 5.
  ASSERT_EQ(root.LocateEntry("A"), 1);  // the second lookup indexes the root
  ASSERT_EQ(storage_->SetEntryWords("A", ENTRY_EXTRA_WORD1 | ENTRY_EXTRA_WORD2, 0, 5, 6), 0);
  EXPECT_EQ(a.Statistics()->extraWord1, 5);
  EXPECT_EQ(a.Statistics()->extraWord2, 6);
  for (const char* name : {"B", "C", "D", "E", "A"}) EXPECT_EQ(root.LocateEntry(name), 1) << name;
  {
    UI_STORAGE_ITEM again(storage_.get(), "A", 0, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    EXPECT_EQ(storage_->openObjects[again.slotIndex].inodeNumber, 5u) << "A itself, not a new A";
  }
  EXPECT_EQ(root.Size(), kRootSize);
}

// An entry stored with its inode number in the long form (readers accept
// it): the words lie four bytes further on.
TEST_F(EntryWordsTest, LongFormEntryHasItsWordsRewrittenAfterTheLongNumber) {
  ASSERT_EQ(storage_->MakeDirectory("L"), 0);
  // A long-form entry for A: FF FF and the 32-bit inode 5, then objectId 7, two zero extra words,
  // and the name. Its words start at byte 6 instead of byte 2.
  const Bytes longA = {0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x41};
  uint32_t size = 0;
  {
    UI_STORAGE_ITEM l(storage_.get(), "L", 0, ITEM_WRITE);
    ASSERT_EQ(l.error, 0);
    l.position = static_cast<int32_t>(l.Size());
    ASSERT_EQ(l.WriteBytes(longA.data(), static_cast<uint16_t>(longA.size())), 15);
    size = l.Size();
  }
  ASSERT_EQ(storage_->SetEntryWords("~L~A", ENTRY_OBJECT_ID | ENTRY_EXTRA_WORD1, 0x0A0B, 0x0C0D, 0),
            0);
  UI_STORAGE_ITEM l(storage_.get(), "L", 0, ITEM_READ);
  ASSERT_EQ(l.Size(), size);
  Bytes tail(15);
  l.position = static_cast<int32_t>(size - 15);
  ASSERT_EQ(l.ReadBytes(tail.data(), 15), 15);
  // The ID becomes 0A0B and extraWord1 becomes 0C0D, both little-endian. extraWord2 is not in the
  // mask and stays 0, and the number and the name are unchanged.
  EXPECT_EQ(tail, (Bytes{0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x0B, 0x0A, 0x0D, 0x0C, 0x00, 0x00,
                         0x01, 0x00, 0x41}));
}

}  // namespace
