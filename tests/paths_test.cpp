// Path resolution and the current directory: walking '~' paths, splitting a
// path into its directory and leaf, finding names in a directory, changing
// the current directory, and releasing every handle a walk makes.
//
// The tree used here:  ~ (inode 0)
//                      ├── A (1)
//                      │   ├── B (2)
//                      │   └── OBJ (4, an object)
//                      └── UI_ICON (3)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::TempDir;

constexpr InodeNumber kRoot = 0, kA = 1, kB = 2, kIcon = 3, kObj = 4;
constexpr InodeNumber kNone = 0xFFFFFFFF;  // the walk must fail

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<UI_STORAGE>(dir_.File("s.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage_->error, 0);
    ASSERT_EQ(storage_->MakeDirectory("~A"), 0);
    ASSERT_EQ(storage_->MakeDirectory("~A~B"), 0);
    ASSERT_EQ(storage_->MakeDirectory("~UI_ICON"), 0);
    UI_STORAGE_ITEM obj(storage_.get(), "~A~OBJ", 0, ITEM_OPEN_OR_CREATE | ITEM_WRITE);
    ASSERT_EQ(obj.error, 0);
    ASSERT_EQ(Number(&obj), kObj);
    ASSERT_EQ(obj.WriteBytes("data", 4), 4);
  }

  InodeNumber Number(const UI_STORAGE_ITEM* item) const {
    return storage_->openObjects.at(item->slotIndex).inodeNumber;
  }
  InodeNumber Current() const { return Number(storage_->currentDirectory.get()); }

  // Where a walk ends, or kNone; the handle is released before returning.
  InodeNumber Walk(const char* path) {
    DirectoryRef ref = storage_->ResolveDirectory(path, 0);
    if (!ref) return kNone;
    EXPECT_EQ(ref.owned(), ref.get() != storage_->currentDirectory.get());
    EXPECT_TRUE(storage_->openObjects.at(ref->slotIndex).inode.IsDirectory());
    return Number(ref.get());
  }

  std::vector<int16_t> UseCounts() const {
    std::vector<int16_t> counts;
    for (const OpenObjectSlot& slot : storage_->openObjects) counts.push_back(slot.useCount);
    return counts;
  }
  // Slots in use, as inode numbers with their counts: what the table holds
  // whatever index each object landed in.
  std::vector<std::pair<InodeNumber, int16_t>> InUse() const {
    std::vector<std::pair<InodeNumber, int16_t>> used;
    for (const OpenObjectSlot& slot : storage_->openObjects)
      if (slot.useCount > 0) used.emplace_back(slot.inodeNumber, slot.useCount);
    return used;
  }

  // Appends raw bytes to directory `path`, making it damaged on purpose.
  void AppendToDirectory(const char* path, const std::vector<uint8_t>& bytes) {
    DirectoryRef dir = storage_->ResolveDirectory(path, 0);
    ASSERT_TRUE(dir);
    dir->position = static_cast<int32_t>(dir->Size());
    ASSERT_EQ(dir->WriteBytes(bytes.data(), static_cast<uint16_t>(bytes.size())),
              static_cast<int16_t>(bytes.size()));
  }

  TempDir dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

struct WalkCase {
  const char* path;
  InodeNumber expected;
};

TEST_F(PathsTest, WalksFromTheRoot) {
  const WalkCase cases[] = {
      {"~", kRoot},         {"~A", kA},          {"A", kA},           {"A~B", kB},
      {"~A~B", kB},         {"~A~", kA},         {"~A~B~", kB},       {"~A~~UI_ICON", kIcon},
      {"A~~", kRoot},       {"~~A", kA},         {"~A~B~..", kA},     {"~A~B~..~..", kRoot},
      {"..", kRoot},        {".", kRoot},        {"~A~.~B", kB},      {"UI_ICON", kIcon},
      {"", kNone},          {nullptr, kNone},    {"~NOPE", kNone},    {"~a", kNone},
      {"~UI_ICO", kNone},   {"~UI_ICONS", kNone}, {"~A~OBJ", kNone},  {"~A~OBJ~B", kNone},
      {"~A~OBJ~", kNone},   {"~B", kNone},       {"~A~NOPE~B", kNone},
  };
  const auto before = UseCounts();
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(Walk(c.path), c.expected);
    EXPECT_EQ(UseCounts(), before) << "a handle was left open";
  }
}

TEST_F(PathsTest, WalksFromASubdirectory) {
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~A"), 0);
  const WalkCase cases[] = {
      {"~UI_ICON", kIcon}, {"UI_ICON", kNone}, {"B", kB},       {"~A~B", kB},   {"..", kRoot},
      {"~", kRoot},        {"B~~A", kA},       {"OBJ", kNone},  {".", kA},      {"~~", kRoot},
      {"B~", kB},
  };
  const auto before = UseCounts();
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Walk(c.path), c.expected);
    EXPECT_EQ(UseCounts(), before) << "a handle was left open";
  }
}

TEST_F(PathsTest, LongPathsAndComponents) {
  const auto before = UseCounts();
  std::string deep = "~A";
  for (int i = 0; i < 1000; ++i) deep += "~.~B~..";
  EXPECT_EQ(Walk((deep + "~B").c_str()), kB);
  EXPECT_EQ(Walk(std::string(1, '~').append(100000, 'x').c_str()), kNone);
  EXPECT_EQ(Walk(("~A~" + std::string(100000, '~') + "UI_ICON").c_str()), kIcon);
  EXPECT_EQ(UseCounts(), before);
}

TEST_F(PathsTest, TildeGivesTheCurrentDirectoryHandleItselfOnlyWhenItIsTheRoot) {
  DirectoryRef root = storage_->ResolveDirectory("~", 0);
  EXPECT_EQ(root.get(), storage_->currentDirectory.get());
  EXPECT_FALSE(root.owned());
  root.reset();

  ASSERT_EQ(storage_->ChangeCurrentDirectory("~A"), 0);
  root = storage_->ResolveDirectory("~", 0);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root.owned());
  EXPECT_EQ(Number(root.get()), kRoot);
  EXPECT_EQ(root->objectId, 0);
  EXPECT_STREQ(root->name, "");
  // The step to the root copies the current directory's access flags.
  EXPECT_EQ(root->accessFlags, storage_->currentDirectory->accessFlags);
}

TEST_F(PathsTest, DotIsANewHandleSharingTheCurrentDirectorysSlot) {
  DirectoryRef dot = storage_->ResolveDirectory(".", 0);
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot.owned());
  EXPECT_NE(dot.get(), storage_->currentDirectory.get());
  EXPECT_EQ(dot->slotIndex, storage_->currentDirectory->slotIndex);
  EXPECT_EQ(storage_->openObjects[dot->slotIndex].useCount, 2);
  EXPECT_STREQ(dot->name, ".");
}

TEST_F(PathsTest, ChangeCurrentDirectory) {
  UI_STORAGE_ITEM* root = storage_->currentDirectory.get();
  EXPECT_EQ(storage_->ChangeCurrentDirectory(""), -1);
  EXPECT_EQ(storage_->ChangeCurrentDirectory(nullptr), -1);
  EXPECT_EQ(storage_->ChangeCurrentDirectory("~A~OBJ"), -1);
  EXPECT_EQ(storage_->ChangeCurrentDirectory("~NOPE"), -1);
  EXPECT_EQ(storage_->currentDirectory.get(), root);
  EXPECT_EQ(storage_->ChangeCurrentDirectory("~"), 0);
  EXPECT_EQ(storage_->currentDirectory.get(), root) << "the root stays the same handle";
  EXPECT_EQ(storage_->error, 0);

  ASSERT_EQ(storage_->ChangeCurrentDirectory("~A"), 0);
  EXPECT_EQ(Current(), kA);
  EXPECT_STREQ(storage_->currentDirectory->name, "A");
  ASSERT_EQ(storage_->ChangeCurrentDirectory("B"), 0);
  EXPECT_EQ(Current(), kB);
  // Only the current directory is open: the old ones were released.
  EXPECT_EQ(InUse(), (std::vector<std::pair<InodeNumber, int16_t>>{{kB, 1}}));
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~~UI_ICON"), 0);
  EXPECT_EQ(Current(), kIcon);
  EXPECT_EQ(InUse(), (std::vector<std::pair<InodeNumber, int16_t>>{{kIcon, 1}}));

  storage_->error = STORAGE_ERROR_DENIED;
  EXPECT_EQ(storage_->ChangeCurrentDirectory("~"), -1);
  EXPECT_EQ(Current(), kIcon);
  storage_->error = 0;

  // Objects created after the moves land where the paths say.
  UI_STORAGE_ITEM made(storage_.get(), "NEW", 0, ITEM_OPEN_OR_CREATE);
  ASSERT_EQ(made.error, 0);
  EXPECT_EQ(storage_->currentDirectory->LocateEntry("NEW"), 1);
}

TEST_F(PathsTest, ChangingAwayFromADirectoryWritesItsInodeAtTheLastClose) {
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~A"), 0);
  UI_STORAGE_ITEM made(storage_.get(), "NEW", 0, ITEM_OPEN_OR_CREATE);
  ASSERT_EQ(made.error, 0);
  const uint32_t size = storage_->currentDirectory->Size();
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~"), 0);
  Inode a;
  ASSERT_EQ(storage_->ReadInode(kA, a), 0);
  EXPECT_EQ(a.size, size);
}

struct SplitCase {
  const char* path;
  InodeNumber directory;  // kNone: the current directory handle itself
  size_t leaf;            // offset of the leaf in the path
};

TEST_F(PathsTest, SplitParentAndLeaf) {
  ASSERT_EQ(storage_->ChangeCurrentDirectory("~A~B"), 0);
  const SplitCase cases[] = {
      {"X", kNone, 0},         {"~X", kRoot, 1},       {"~A~X", kA, 3},       {"~A~B~X", kB, 5},
      {"~NOPE~X", kNone, 6},   {"~A~OBJ~X", kNone, 7}, {"~A~", kA, 3},        {"..~X", kA, 3},
      {"~", kRoot, 1},         {"", kNone, 0},
  };
  const auto before = UseCounts();
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    DirectoryRef directory;
    const char* leaf = nullptr;
    storage_->SplitParentAndLeaf(c.path, directory, leaf);
    ASSERT_TRUE(directory);
    if (c.directory == kNone) {
      EXPECT_EQ(directory.get(), storage_->currentDirectory.get());
    } else {
      EXPECT_EQ(Number(directory.get()), c.directory);
    }
    EXPECT_EQ(leaf, c.path + c.leaf) << "the leaf points into the caller's path";
    directory.reset();
    EXPECT_EQ(UseCounts(), before);
  }
}

TEST_F(PathsTest, LocateEntryMatchesWholeNamesAndLeavesThePositionOnTheEntry) {
  UI_STORAGE_ITEM& root = *storage_->currentDirectory;
  EXPECT_EQ(root.LocateEntry("."), 1);
  EXPECT_EQ(root.position, 0);
  EXPECT_EQ(root.LocateEntry(".."), 1);
  EXPECT_EQ(root.position, 11);
  EXPECT_EQ(root.LocateEntry("A"), 1);
  EXPECT_EQ(root.position, 23);
  DirectoryEntry entry;
  ASSERT_EQ(root.ReadEntry(entry), 11);
  EXPECT_STREQ(entry.name, "A");
  EXPECT_EQ(entry.inodeNumber, kA);

  for (const char* missing : {"UI_ICO", "UI_ICONX", "ui_icon", "", "a"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(root.LocateEntry(missing), 0);
    EXPECT_EQ(static_cast<uint32_t>(root.position), root.Size());
  }
}

TEST_F(PathsTest, NamesOf32To63CharactersWorkAndAreCutTo31InTheHandle) {
  const std::string dir40(40, 'd');
  const std::string obj63 = std::string(31, 'o') + std::string(32, '1');
  const std::string twin63 = std::string(31, 'o') + std::string(32, '2');  // same first 31
  ASSERT_EQ(storage_->MakeDirectory(("~" + dir40).c_str()), 0);
  ASSERT_EQ(storage_->ChangeCurrentDirectory(("~" + dir40).c_str()), 0);
  EXPECT_EQ(std::string(storage_->currentDirectory->name), dir40.substr(0, 31));

  InodeNumber first, second;
  {
    UI_STORAGE_ITEM a(storage_.get(), obj63.c_str(), 1, ITEM_OPEN_OR_CREATE);
    UI_STORAGE_ITEM b(storage_.get(), ("~" + dir40 + "~" + twin63).c_str(), 2, ITEM_OPEN_OR_CREATE);
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0);
    EXPECT_EQ(std::string(a.name), obj63.substr(0, 31));
    EXPECT_EQ(std::string(b.name), obj63.substr(0, 31));
    first = Number(&a);
    second = Number(&b);
    EXPECT_NE(first, second);
    ASSERT_EQ(a.WriteBytes("one", 3), 3);
  }
  UI_STORAGE_ITEM again(storage_.get(), ("~" + dir40 + "~" + obj63).c_str(), 0, 0);
  ASSERT_EQ(again.error, 0);
  EXPECT_EQ(Number(&again), first);
  EXPECT_EQ(again.objectId, 1);
  EXPECT_EQ(again.Size(), 3u);
  EXPECT_EQ(Walk(("~" + dir40 + "~..~" + dir40).c_str()), Current());
}

TEST_F(PathsTest, NamesOf64CharactersAreRefused) {
  const std::string long64(64, 'x');
  EXPECT_EQ(storage_->MakeDirectory(("~" + long64).c_str()), -1);
  EXPECT_EQ(storage_->error, STORAGE_ERROR_NAME_TOO_LONG);
  storage_->error = 0;
  UI_STORAGE_ITEM item(storage_.get(), ("~A~" + long64).c_str(), 0, ITEM_OPEN_OR_CREATE);
  EXPECT_EQ(item.error, STORAGE_ERROR_NAME_TOO_LONG);
  EXPECT_EQ(storage_->currentDirectory->error, 0);
  EXPECT_EQ(Walk(("~" + long64).c_str()), kNone);
  EXPECT_EQ(storage_->currentDirectory->LocateEntry("A"), 1) << "the root still reads";
}

// Damaged directories: every walk through them fails, ends, leaves no handle
// open and names the damage; a path below one is not resolved elsewhere. The
// storage goes on working once its code is cleared.
TEST_F(PathsTest, DamagedDirectoriesFailCleanly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* walk;
    int16_t code;  // left in the storage's error by the failed walk
  };
  std::vector<uint8_t> longName = {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00};
  longName.resize(longName.size() + 64, 'N');
  const Case cases[] = {
      {"entry past the end", {0x02, 0x00, 0x00, 0x00, 0x00}, "~D~X", STORAGE_ERROR_CORRUPT},
      {"name past the end", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 'X'}, "~D~X",
       STORAGE_ERROR_CORRUPT},
      {"name over 63", longName, "~D~X", STORAGE_ERROR_CORRUPT},
      {"inode beyond the table", {0x20, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 'X'},
       "~D~X", STORAGE_ERROR_INVALID},
      {"long-form inode beyond the table",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 'X'},
       "~D~X~Y", STORAGE_ERROR_INVALID},
      {"a free inode", {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 'X'}, "~D~X",
       STORAGE_ERROR_CORRUPT},
      {"an inode whose block is not made yet",
       {0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 'X'}, "~D~X", STORAGE_ERROR_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(storage_->MakeDirectory("~D"), 0);
    AppendToDirectory("~D", c.bytes);
    const auto before = UseCounts();

    EXPECT_EQ(Walk(c.walk), kNone);
    EXPECT_EQ(UseCounts(), before);
    EXPECT_EQ(storage_->error, c.code) << "the code must survive the release of the walk's handles";
    storage_->error = 0;
    EXPECT_EQ(storage_->ChangeCurrentDirectory(c.walk), -1);
    EXPECT_EQ(storage_->error, c.code);
    EXPECT_EQ(Current(), kRoot);
    storage_->error = 0;
    UI_STORAGE_ITEM item(storage_.get(), c.walk, 0, 0);
    EXPECT_NE(item.error, 0);
    EXPECT_EQ(item.slotIndex, -1);
    EXPECT_EQ(UseCounts(), before);
    EXPECT_EQ(storage_->error, 0);
    // Splitting gives no directory (never the current one) and the code.
    const std::string below = std::string(c.walk) + "~LEAF";
    DirectoryRef parent;
    const char* leaf = nullptr;
    storage_->SplitParentAndLeaf(below.c_str(), parent, leaf);
    EXPECT_FALSE(parent);
    EXPECT_STREQ(leaf, "LEAF");
    EXPECT_EQ(storage_->error, c.code);
    parent.reset();
    storage_->error = 0;

    EXPECT_NE(Walk("~D"), kNone);
    EXPECT_EQ(UseCounts(), before);
    storage_->error = 0;

    // Put the directory out of the way: shrink it back to "." and "..".
    {
      DirectoryRef d = storage_->ResolveDirectory("~D", 0);
      ASSERT_TRUE(d);
      storage_->openObjects[d->slotIndex].inode.size = 23;
    }
    ASSERT_EQ(storage_->RenameEntry("D", (std::string("D-") + std::to_string(&c - cases)).c_str()), 0);
    EXPECT_EQ(storage_->FlushStorage(), 0);
  }
}

}  // namespace

namespace {

// Reads the whole object at `path`, or "(error N)".
std::string ReadObject(UI_STORAGE& s, const char* path) {
  UI_STORAGE_ITEM item(&s, path, 0, 0);
  if (item.error != 0) return "(error " + std::to_string(item.error) + ")";
  std::string text(item.Size(), '\0');
  if (item.ReadBytes(text.data(), static_cast<uint16_t>(text.size())) != static_cast<int16_t>(text.size()))
    return "(read failed)";
  return text;
}

// A storage holding X ("root") and A ("a") in the root, SUB~X ("sub"), and
// the empty directory E.
void MakeTwoXs(const std::string& path) {
  UI_STORAGE s(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(s.MakeDirectory("SUB"), 0);
  ASSERT_EQ(s.MakeDirectory("E"), 0);
  for (auto [name, text] : {std::pair{"X", "root"}, {"A", "a"}, {"SUB~X", "sub"}}) {
    UI_STORAGE_ITEM item(&s, name, 0, ITEM_CREATE | ITEM_WRITE);
    ASSERT_EQ(item.WriteBytes(text, static_cast<uint16_t>(std::strlen(text))),
              static_cast<int16_t>(std::strlen(text)));
  }
  ASSERT_EQ(s.SaveStorage(0), 0);
}

// On a storage opened read-only every change is refused before it begins:
// nothing is reported as damage, and every later operation works as before.
TEST(ReadOnlyRefusalTest, RefusedChangesLeaveLaterOperationsWorking) {
  TempDir dir;
  const std::string path = dir.File("s.dat");
  MakeTwoXs(path);
  const std::vector<uint8_t> before = test_support::ReadFileBytes(path);
  struct Case {
    const char* what;
    int (*change)(UI_STORAGE&);
  };
  const Case cases[] = {
      {"erase", [](UI_STORAGE& s) { return s.EraseObject("A"); }},
      {"erase below", [](UI_STORAGE& s) { return s.EraseObject("SUB~X"); }},
      {"rename", [](UI_STORAGE& s) { return s.RenameEntry("A", "B"); }},
      {"link", [](UI_STORAGE& s) { return s.AddObjectLink("A", "B"); }},
      {"link below", [](UI_STORAGE& s) { return s.AddObjectLink("SUB~X", "SUB~Y"); }},
      {"erase directory", [](UI_STORAGE& s) { return s.EraseDirectory("E"); }},
      {"make directory", [](UI_STORAGE& s) { return s.MakeDirectory("N"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI_STORAGE s(path.c_str(), 0);
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(ReadObject(s, "A"), "a");  // names are known before the refusal
    EXPECT_EQ(c.change(s), -1);
    // Erases and renames tell the caller why (links and new directories
    // are refused without a code, as they always were).
    const bool coded = std::string(c.what).rfind("erase", 0) == 0 || std::string(c.what) == "rename";
    EXPECT_EQ(s.error, coded ? STORAGE_ERROR_DENIED : 0);
    s.error = 0;
    EXPECT_EQ(ReadObject(s, "A"), "a");
    EXPECT_EQ(ReadObject(s, "X"), "root");
    EXPECT_EQ(ReadObject(s, "SUB~X"), "sub");
    EXPECT_EQ(ReadObject(s, "B"), "(error 2)");
    EXPECT_EQ(s.ChangeCurrentDirectory("SUB"), 0);
    EXPECT_EQ(ReadObject(s, "X"), "sub");
    EXPECT_EQ(s.ChangeCurrentDirectory("~E"), 0);
  }
  EXPECT_EQ(test_support::ReadFileBytes(path), before);
}

// Only a directory part that does not exist falls back to the current
// directory. Behind a damaged directory a path names nothing: the root's X
// is neither read nor erased in its place.
TEST(DamagedPathTest, APathBehindADamagedDirectoryIsNotResolvedInTheCurrentOne) {
  TempDir dir;
  const std::string path = dir.File("s.dat");
  MakeTwoXs(path);
  UI_STORAGE s(path.c_str(), STORAGE_WRITE);
  ASSERT_EQ(s.error, 0);
  ASSERT_EQ(s.MakeDirectory("~SUB~D"), 0);
  {
    // D's last entry runs past its end.
    DirectoryRef d = s.ResolveDirectory("~SUB~D", 0);
    ASSERT_TRUE(d);
    d->position = static_cast<int32_t>(d->Size());
    const uint8_t cut[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 'Q'};
    ASSERT_EQ(d->WriteBytes(cut, sizeof cut), static_cast<int16_t>(sizeof cut));
  }
  ASSERT_EQ(s.ChangeCurrentDirectory("~SUB"), 0);
  // "D~NOPE~X": D is damaged, so the walk cannot tell whether NOPE exists.
  EXPECT_EQ(ReadObject(s, "D~NOPE~X"), "(error 1008)");
  EXPECT_EQ(s.error, 0);
  EXPECT_EQ(s.EraseObject("D~NOPE~X"), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  s.error = 0;
  EXPECT_EQ(s.AddObjectLink("D~NOPE~X", "Y"), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  s.error = 0;
  EXPECT_EQ(s.MakeDirectory("D~NOPE~N"), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  s.error = 0;
  // Inside the damaged directory, a name cannot be shown new or missing.
  ASSERT_EQ(s.ChangeCurrentDirectory("D"), 0);
  EXPECT_EQ(s.RenameEntry("NOPE", "NEW"), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  s.error = 0;
  EXPECT_EQ(s.MakeDirectory("NEW"), -1);
  EXPECT_EQ(s.error, STORAGE_ERROR_CORRUPT);
  s.error = 0;
  ASSERT_EQ(s.ChangeCurrentDirectory("~SUB"), 0);
  // A name missing from an intact directory still falls back.
  EXPECT_EQ(ReadObject(s, "NOPE~X"), "sub");
  EXPECT_EQ(ReadObject(s, "X"), "sub");
  EXPECT_EQ(s.EraseObject("NOPE~X"), 0);
  EXPECT_EQ(ReadObject(s, "X"), "(error 2)");
}

}  // namespace
