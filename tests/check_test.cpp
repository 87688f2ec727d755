// The consistency check: consistent storages (made through the library and
// built byte by byte) pass; storages damaged on purpose give the expected
// problems; any file, however damaged, gives a report without harm.
//
// (Longer than 600 lines: one table of damaged storages per problem kind, with the builders they
// share.)
#include "storage/ui_storage_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using storage::CheckReport;
using storage::CheckStorage;
using test_support::EntryFields;
using test_support::InodeFields;
using test_support::Le16;
using test_support::PutLe16;
using test_support::PutLe32;
using test_support::StorageImage;
using test_support::StorageReader;

// Inodes of the pixstow-like storage below.
constexpr uint32_t kRoot = 0, kWindow = 1, kIcon = 3, kHelp = 4, kFolder = 5;  // UI_BITMAP is 2

std::vector<std::string> Kinds(const CheckReport& report) {
  std::vector<std::string> kinds;
  for (const auto& problem : report.problems) kinds.push_back(problem.kind);
  return kinds;
}

std::string Dump(const CheckReport& report) {
  std::string text = "status " + std::to_string(report.status) + " " + report.error + "\n";
  for (const auto& problem : report.problems) text += "  " + problem.kind + ": " + problem.detail + "\n";
  return text;
}

const storage::CheckProblem* Find(const CheckReport& report, const std::string& kind) {
  for (const auto& problem : report.problems)
    if (problem.kind == kind) return &problem;
  return nullptr;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 256) & 0xFF);
  return bytes;
}

void WriteObject(UI_STORAGE& storage, const char* path, size_t size, uint16_t id = 0) {
  UI_STORAGE_ITEM item(&storage, path, id, ITEM_WRITE | ITEM_CREATE);
  ASSERT_EQ(item.error, 0) << path;
  std::vector<uint8_t> bytes = Pattern(size, id);
  for (size_t at = 0; at < size;) {
    auto chunk = static_cast<uint16_t>(std::min<size_t>(size - at, 30000));
    ASSERT_EQ(item.WriteBytes(bytes.data() + at, chunk), chunk) << path;
    at += chunk;
  }
  ASSERT_EQ(item.Close(), 0) << path;
}

void MakeStandardDirectories(UI_STORAGE& storage) {
  for (const char* name : {"~UIW_WINDOW", "~UI_BITMAP", "~UI_ICON", "~UI_HELP"})
    ASSERT_EQ(storage.MakeDirectory(name), 0) << name;
}

// Creates a storage at path, lets `fill` change it, saves it.
void MakeStorage(const std::string& path, const std::function<void(UI_STORAGE&)>& fill) {
  ::unlink(path.c_str());  // creating never replaces a file
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  fill(storage);
  ASSERT_EQ(storage.error, 0);
  ASSERT_EQ(storage.SaveStorage(0), 0);
}

// What pixstow leaves: the four standard directories and one 1028-byte image
// object "FOLDER" in ~UI_ICON (inode 5).
void MakeIconStorage(const std::string& path) {
  MakeStorage(path, [](UI_STORAGE& storage) {
    MakeStandardDirectories(storage);
    WriteObject(storage, "~UI_ICON~FOLDER", 2 + 2 + 1024, 0);
  });
}

// Byte patching by the format, through the independent reader.
class Patcher {
 public:
  explicit Patcher(const std::string& path) : path_(path), bytes_(test_support::ReadFileBytes(path)) {}
  ~Patcher() { test_support::WriteFileBytes(path_, bytes_); }

  StorageReader Reader() const { return StorageReader(bytes_); }
  std::vector<uint8_t>& bytes() { return bytes_; }

  size_t InodeOffset(uint32_t n) const {
    auto block = Reader().InodeBlock(n);
    EXPECT_TRUE(block.has_value()) << n;
    return static_cast<size_t>(block.value_or(0)) * 256 + (n % 16) * 64;
  }
  InodeFields Inode(uint32_t n) const { return Reader().Inode(n).value(); }
  void SetInodeWord(uint32_t n, size_t field, uint16_t value) { PutLe16(bytes_, InodeOffset(n) + field, value); }

  // File offset of byte `at` of an object's content.
  size_t ContentOffset(uint32_t n, size_t at) const {
    std::vector<uint16_t> map = Reader().BlockMap(Inode(n)).value();
    return static_cast<size_t>(map.at(at / 256)) * 256 + at % 256;
  }
  // Offset in directory n's content of the entry named `name`.
  size_t EntryAt(uint32_t n, const std::string& name) const {
    std::vector<EntryFields> entries = Reader().Directory(n).value();
    size_t at = 0;
    for (const EntryFields& e : entries) {
      if (e.name == name) return at;
      at += (e.longForm ? 14 : 10) + e.name.size();
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
  // Sets the (short-form) inode number of an entry.
  void SetEntryInode(uint32_t directory, const std::string& name, uint16_t inode) {
    PutLe16(bytes_, ContentOffset(directory, EntryAt(directory, name)), inode);
  }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
};

// Inode field offsets.
constexpr size_t kDirect = 0x0C, kLinks = 0x3C, kNextFreeLow = 0x3E;

class CheckTest : public ::testing::Test {
 protected:
  // Checks and verifies that the check changed nothing on disk.
  CheckReport Check(const std::string& path) {
    std::vector<uint8_t> before = test_support::FileExists(path) ? test_support::ReadFileBytes(path)
                                                                  : std::vector<uint8_t>{};
    std::vector<std::string> names = dir_.List();
    CheckReport report = CheckStorage(path);
    if (test_support::FileExists(path)) {
      EXPECT_EQ(test_support::ReadFileBytes(path), before) << "file changed";
    }
    EXPECT_EQ(dir_.List(), names) << "files appeared or went";
    EXPECT_LE(report.problems.size(), storage::kMaxListedProblems);
    EXPECT_EQ(report.status == 1, !report.problems.empty()) << Dump(report);
    return report;
  }

  void ExpectConsistent(const CheckReport& report) {
    EXPECT_EQ(report.status, 0) << Dump(report);
    EXPECT_TRUE(report.problems.empty()) << Dump(report);
  }

  test_support::TempDir dir_;
  std::string file_ = dir_.File("icons.dat");
};

// ---------------------------------------------------------------- consistent

TEST_F(CheckTest, NewStorageIsConsistentWithItsFigures) {
  MakeStorage(file_, [](UI_STORAGE&) {});
  CheckReport report = Check(file_);
  ExpectConsistent(report);
  // Header, inode block 0 (blocks 1-4), the root's content (block 5).
  EXPECT_EQ(report.fileSize, 1536u);
  EXPECT_EQ(report.blocks, 6u);
  EXPECT_EQ(report.freeBlocks, 0u);
  EXPECT_EQ(report.inodeBlocks, 1u);
  EXPECT_EQ(report.inodesInUse, 1u);
  EXPECT_EQ(report.inodesFree, 15u);
  EXPECT_EQ(report.directories, 1u);
  EXPECT_EQ(report.objects, 0u);
  EXPECT_EQ(report.formatVersion, 301);
  EXPECT_EQ(report.openCount, 1);  // the creation's open; the check's own is not counted
  EXPECT_EQ(report.createdTime, StorageReader::FromFile(file_).Header().createdTime);
}

TEST_F(CheckTest, LibraryMadeStoragesAreConsistent) {
  struct Case {
    const char* what;
    std::function<void(UI_STORAGE&)> fill;
    uint32_t directories, objects;
  };
  const std::vector<Case> cases = {
      {"pixstow's image object", [](UI_STORAGE& s) {
         MakeStandardDirectories(s);
         WriteObject(s, "~UI_ICON~FOLDER", 1028);
       }, 5, 1},
      {"objects of 0, 1, 5,377 (single indirect) and 40,000 bytes (double indirect)", [](UI_STORAGE& s) {
         MakeStandardDirectories(s);
         WriteObject(s, "~UI_BITMAP~EMPTY", 0, 1);
         WriteObject(s, "~UI_BITMAP~ONE", 1, 2);
         WriteObject(s, "~UI_BITMAP~SINGLE", 5377, 3);
         WriteObject(s, "~UI_BITMAP~DOUBLE", 40000, 4);
       }, 5, 4},
      {"the largest object the map can hold", [](UI_STORAGE& s) {
         WriteObject(s, "~BIG", 16533u * 256, 9);
       }, 1, 1},
      {"nested directories and 40 objects over three inode blocks", [](UI_STORAGE& s) {
         ASSERT_EQ(s.MakeDirectory("~A"), 0);
         ASSERT_EQ(s.MakeDirectory("~A~B"), 0);
         ASSERT_EQ(s.MakeDirectory("~A~B~C"), 0);
         for (int i = 0; i < 40; ++i) {
           std::string path = (i % 2 ? "~A~B~C~O" : "~A~O") + std::to_string(i);
           WriteObject(s, path.c_str(), static_cast<size_t>(i * 97), static_cast<uint16_t>(i));
         }
       }, 4, 40},
      {"erases that fill the free list over three free-list blocks, then reuse", [](UI_STORAGE& s) {
         MakeStandardDirectories(s);
         WriteObject(s, "~UI_ICON~KEEP", 3000, 1);
         WriteObject(s, "~UI_ICON~BIG", 200 * 256, 2);   // 200 data + 3 index blocks
         WriteObject(s, "~UI_ICON~MORE", 100 * 256, 3);  // 100 data + 1 index block
         ASSERT_EQ(s.EraseObject("~UI_ICON~BIG"), 0);
         ASSERT_EQ(s.EraseObject("~UI_ICON~MORE"), 0);
         WriteObject(s, "~UI_HELP~AGAIN", 10 * 256 + 3, 4);  // takes some back
       }, 5, 2},
      {"links in one and in two directories, one name erased", [](UI_STORAGE& s) {
         MakeStandardDirectories(s);
         WriteObject(s, "~UI_ICON~FOLDER", 1028, 7);
         ASSERT_EQ(s.AddObjectLink("~UI_ICON~FOLDER", "~UI_ICON~FOLDER2"), 0);
         ASSERT_EQ(s.AddObjectLink("~UI_ICON~FOLDER", "~UI_HELP~FOLDER"), 0);
         WriteObject(s, "~UI_ICON~GONE", 600, 8);
         ASSERT_EQ(s.AddObjectLink("~UI_ICON~GONE", "~UI_BITMAP~GONE"), 0);
         ASSERT_EQ(s.EraseObject("~UI_ICON~GONE"), 0);
       }, 5, 2},
      {"a directory erased and renamed entries", [](UI_STORAGE& s) {
         MakeStandardDirectories(s);
         ASSERT_EQ(s.MakeDirectory("~UI_HELP~OLD"), 0);
         ASSERT_EQ(s.EraseDirectory("~UI_HELP~OLD"), 0);
         ASSERT_EQ(s.ChangeCurrentDirectory("~UI_ICON"), 0);
         WriteObject(s, "X", 10, 1);
         ASSERT_EQ(s.RenameEntry("X", "Y"), 0);
       }, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    std::string path = dir.File("s.dat");
    MakeStorage(path, c.fill);
    CheckReport report = CheckStorage(path);
    ExpectConsistent(report);
    EXPECT_EQ(report.directories, c.directories);
    EXPECT_EQ(report.objects, c.objects);
    // Every block is counted somewhere: the figures must add up to the file.
    EXPECT_EQ(report.blocks, test_support::ReadFileBytes(path).size() / 256);
  }
}

TEST_F(CheckTest, FreeBlocksCountTheWholeFreeList) {
  MakeStorage(file_, [](UI_STORAGE& s) {
    WriteObject(s, "~BIG", 300 * 256, 1);  // 300 data, 1 single, 1 double, 2 second-level index blocks
    ASSERT_EQ(s.EraseObject("~BIG"), 0);
  });
  StorageReader reader = StorageReader::FromFile(file_);
  ASSERT_TRUE(reader.FreeBlocks().has_value());
  ASSERT_EQ(reader.FreeBlocks()->size(), 304u);
  CheckReport report = Check(file_);
  ExpectConsistent(report);
  EXPECT_EQ(report.freeBlocks, 304u);
  EXPECT_EQ(report.objects, 0u);
}

// Built byte by byte: inode blocks through the indirect and the
// double-indirect inode tables, a long-form entry, a free list.
TEST_F(CheckTest, BuiltStorageUsingEveryInodeTableIsConsistent) {
  StorageImage image = StorageImage::NewStorage(1000, 2000);
  // Objects at inode 1,312 (first inode of block 82) and 9,504 (block 594).
  InodeFields a = image.AppendContent(Pattern(300, 1));
  a.links = 1;
  image.SetInode(1312, a);
  InodeFields b = image.AppendContent(Pattern(6000, 2));
  b.links = 1;
  image.SetInode(9504, b);
  // The free-inode chain runs through every free inode: 1..15, 1313..1327,
  // 9505..9519, then on into inode block 595, not made yet.
  auto link = [&](uint32_t n, uint32_t next) {
    InodeFields inode = image.GetInode(n);
    inode.nextFree = next;
    image.SetInode(n, inode);
  };
  link(15, 1313);
  link(1327, 9505);
  // Root: ".", "..", A (long form), B.
  std::vector<EntryFields> entries = test_support::DotEntries(0, 0);
  EntryFields entryA;
  entryA.inodeNumber = 1312;
  entryA.name = "A";
  entryA.longForm = true;
  EntryFields entryB;
  entryB.inodeNumber = 9504;
  entryB.objectId = 3;
  entryB.name = "B";
  entries.push_back(entryA);
  entries.push_back(entryB);
  InodeFields root = image.GetInode(0);
  std::vector<uint8_t> content = test_support::EncodeEntries(entries);
  ASSERT_LE(content.size(), 256u);
  std::copy(content.begin(), content.end(), image.Block(root.direct[0]));
  root.size = static_cast<uint32_t>(content.size());
  image.SetInode(0, root);
  // Two free blocks: a free-list block naming one more.
  uint16_t spare = image.AppendBlock();
  image.header.freeBlockHead = image.AppendFreeListBlock({spare}, 0);
  image.WriteTo(file_);

  CheckReport report = Check(file_);
  ExpectConsistent(report);
  EXPECT_EQ(report.inodeBlocks, 3u);
  EXPECT_EQ(report.inodesInUse, 3u);
  EXPECT_EQ(report.inodesFree, 45u);
  EXPECT_EQ(report.objects, 2u);
  EXPECT_EQ(report.freeBlocks, 2u);
}

// ----------------------------------------------------------------- damaged

TEST_F(CheckTest, BlockOwnedTwiceNamesBothOwners) {
  MakeIconStorage(file_);
  uint16_t oldSecond;
  {
    Patcher p(file_);
    oldSecond = p.Inode(kFolder).direct[1];
    // FOLDER's second data block becomes UI_HELP's content block.
    p.SetInodeWord(kFolder, kDirect + 2, p.Inode(kHelp).direct[0]);
  }
  CheckReport report = Check(file_);
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"block-owned-twice", "block-leaked"})) << Dump(report);
  const auto* twice = Find(report, "block-owned-twice");
  ASSERT_NE(twice, nullptr);
  EXPECT_NE(twice->detail.find("~UI_ICON~FOLDER"), std::string::npos) << twice->detail;
  EXPECT_NE(twice->detail.find("~UI_HELP"), std::string::npos) << twice->detail;
  EXPECT_NE(Find(report, "block-leaked")->detail.find("block " + std::to_string(oldSecond)), std::string::npos)
      << Dump(report);
}

TEST_F(CheckTest, LeakedBlockAtTheEnd) {
  MakeIconStorage(file_);
  size_t blocks;
  {
    Patcher p(file_);
    blocks = p.bytes().size() / 256;
    p.bytes().resize(p.bytes().size() + 3 * 256, 0);
  }
  CheckReport report = Check(file_);
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"block-leaked"}) << Dump(report);
  EXPECT_NE(report.problems[0].detail.find("blocks " + std::to_string(blocks) + " to " + std::to_string(blocks + 2)),
            std::string::npos)
      << Dump(report);
}

TEST_F(CheckTest, WrongLinkCounts) {
  struct Case {
    uint32_t inode;
    uint16_t links;
  };
  // FOLDER has one name; UI_ICON its entry, ".", and no subdirectory; the
  // root its "." and ".." and the ".." of four subdirectories.
  for (Case c : {Case{kFolder, 2}, Case{kFolder, 0x8001}, Case{kIcon, 0x8003}, Case{kIcon, 0x8001},
                 Case{kRoot, 0x8002}, Case{kRoot, 0x8007}}) {
    SCOPED_TRACE(std::to_string(c.inode) + " links " + std::to_string(c.links));
    MakeIconStorage(file_);
    Patcher(file_).SetInodeWord(c.inode, kLinks, c.links);
    CheckReport report = Check(file_);
    bool typeChanged = c.inode == kFolder && (c.links & 0x8000);
    if (typeChanged) {
      // An object that claims to be a directory is read as one: its content
      // is not a directory.
      EXPECT_NE(Find(report, "bad-directory"), nullptr) << Dump(report);
    } else {
      EXPECT_EQ(Kinds(report), std::vector<std::string>{"link-count"}) << Dump(report);
    }
  }
}

TEST_F(CheckTest, LoopingFreeList) {
  uint16_t first, second;
  MakeStorage(file_, [](UI_STORAGE& s) {
    WriteObject(s, "~KEEP", 300, 1);
    WriteObject(s, "~BIG", 140 * 256, 2);  // 140 data + 1 index: two free-list blocks once erased
    ASSERT_EQ(s.EraseObject("~BIG"), 0);
  });
  {
    Patcher p(file_);
    first = p.Reader().Header().freeBlockHead;
    second = Le16(p.bytes(), first * 256u + 254);
    ASSERT_NE(second, 0);
    ASSERT_EQ(Le16(p.bytes(), second * 256u + 254), 0);
    PutLe16(p.bytes(), second * 256u + 254, first);  // the last block leads back to the head
  }
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"free-list-loop"}) << Dump(report);

  // A head block that names itself.
  MakeStorage(file_, [](UI_STORAGE& s) {
    WriteObject(s, "~X", 3 * 256, 1);
    ASSERT_EQ(s.EraseObject("~X"), 0);
  });
  {
    Patcher p(file_);
    first = p.Reader().Header().freeBlockHead;
    PutLe16(p.bytes(), first * 256u + 254, first);
  }
  report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"free-list-loop"}) << Dump(report);
}

TEST_F(CheckTest, FreeListEntryNamingABlockInUse) {
  MakeStorage(file_, [](UI_STORAGE& s) {
    MakeStandardDirectories(s);
    WriteObject(s, "~UI_ICON~FOLDER", 1028, 1);
    WriteObject(s, "~UI_ICON~X", 2 * 256, 2);
    ASSERT_EQ(s.EraseObject("~UI_ICON~X"), 0);  // head with one entry
  });
  {
    Patcher p(file_);
    uint16_t head = p.Reader().Header().freeBlockHead;
    ASSERT_NE(Le16(p.bytes(), head * 256u), 0);
    ASSERT_EQ(Le16(p.bytes(), head * 256u + 2), 0);
    PutLe16(p.bytes(), head * 256u + 2, p.Inode(5).direct[0]);  // FOLDER's first block "free"
  }
  CheckReport report = Check(file_);
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"block-owned-twice"}) << Dump(report);
  EXPECT_NE(report.problems[0].detail.find("free-list"), std::string::npos) << Dump(report);
}

TEST_F(CheckTest, FreeInodeChainDamage) {
  // After the icon storage the chain is 6, 7, ..., 15, then inode block 1,
  // not made yet.
  MakeIconStorage(file_);
  Patcher(file_).SetInodeWord(15, kNextFreeLow, 6);
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"free-inode-loop"}) << Dump(report);

  MakeIconStorage(file_);
  {
    Patcher p(file_);
    PutLe16(p.bytes(), 0x54, kFolder);  // the head names FOLDER, which is in use
  }
  report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"free-inode-in-use", "inode-leaked"})) << Dump(report);
  EXPECT_NE(Find(report, "inode-leaked")->detail.find("inodes 6 to 15"), std::string::npos) << Dump(report);

  // A free inode that the chain skips.
  MakeIconStorage(file_);
  Patcher(file_).SetInodeWord(8, kNextFreeLow, 10);
  report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"inode-leaked"}) << Dump(report);
  EXPECT_NE(report.problems[0].detail.find("inode 9 "), std::string::npos) << Dump(report);
}

// The chain runs on into inode blocks not made yet, whose inodes link in
// order to the next block: an existing block beyond such a gap is on it.
TEST_F(CheckTest, FreeInodeChainRunsOnPastAMissingInodeBlock) {
  StorageImage image = StorageImage::NewStorage(1, 2);
  image.AddInodeBlock(2);  // inodes 32..47; block 1 not made
  InodeFields object;
  object.links = 1;
  image.SetInode(32, object);
  std::vector<EntryFields> entries = test_support::DotEntries(0, 0);
  EntryFields entry;
  entry.inodeNumber = 32;
  entry.name = "X";
  entries.push_back(entry);
  InodeFields root = image.GetInode(0);
  std::vector<uint8_t> content = test_support::EncodeEntries(entries);
  std::copy(content.begin(), content.end(), image.Block(root.direct[0]));
  root.size = static_cast<uint32_t>(content.size());
  image.SetInode(0, root);
  image.WriteTo(file_);
  // 1..15, then 16..31 once block 1 is made, then 32: in use.
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"free-inode-in-use", "inode-leaked"})) << Dump(report);

  // With inode 32 free too, and the chain reaching 33.., it is consistent.
  image.SetInode(32, InodeFields{.nextFree = 33});
  entries.pop_back();
  content = test_support::EncodeEntries(entries);
  std::copy(content.begin(), content.end(), image.Block(root.direct[0]));
  root.size = static_cast<uint32_t>(content.size());
  image.SetInode(0, root);
  image.WriteTo(file_);
  ExpectConsistent(Check(file_));
}

TEST_F(CheckTest, EntryNamingAnInodeThatIsNotThere) {
  struct Case {
    uint16_t inode;
    const char* why;
  };
  for (Case c : {Case{20000, "beyond the last inode"}, Case{17696, "beyond the last inode"},
                 Case{100, "does not exist"}, Case{9, "free"}}) {
    SCOPED_TRACE(c.inode);
    MakeIconStorage(file_);
    Patcher(file_).SetEntryInode(kIcon, "FOLDER", c.inode);
    CheckReport report = Check(file_);
    // FOLDER is then named by nothing, and so are its blocks.
    EXPECT_EQ(Kinds(report), (std::vector<std::string>{"bad-entry", "inode-orphaned", "block-leaked"}))
        << Dump(report);
    EXPECT_NE(report.problems[0].detail.find(c.why), std::string::npos) << Dump(report);
  }
}

TEST_F(CheckTest, DirectoryThatDoesNotStartWithDotAndDotDot) {
  {
    MakeIconStorage(file_);
    Patcher p(file_);
    p.bytes()[p.ContentOffset(kIcon, 10)] = 'X';  // the name of the first entry
  }
  CheckReport report = Check(file_);
  ASSERT_EQ(Kinds(report), std::vector<std::string>{"bad-directory"}) << Dump(report);
  EXPECT_NE(report.problems[0].detail.find("\"X\", not \".\""), std::string::npos) << Dump(report);

  // "." naming another directory: that one gains a name, this one loses one.
  MakeIconStorage(file_);
  {
    Patcher p(file_);
    PutLe16(p.bytes(), p.ContentOffset(kIcon, 0), kWindow);
  }
  report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"bad-directory", "link-count", "link-count"})) << Dump(report);

  // ".." naming the directory itself.
  MakeIconStorage(file_);
  {
    Patcher p(file_);
    PutLe16(p.bytes(), p.ContentOffset(kHelp, 11), kHelp);
  }
  report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"bad-directory", "link-count", "link-count"})) << Dump(report);

  // An empty directory: no entries at all.
  MakeIconStorage(file_);
  Patcher(file_).SetInodeWord(kHelp, 0, 0);  // size 0
  report = Check(file_);
  // Its content block stays mapped (beyond the size); its links lose the
  // "." and the root's the "..".
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"bad-directory", "link-count", "link-count"})) << Dump(report);
}

// A directory whose content cannot be read: its entries (and the ".." that
// counts for the root) are missing from the counts.
TEST_F(CheckTest, DirectoryContentThatCannotBeRead) {
  MakeIconStorage(file_);
  Patcher(file_).SetInodeWord(kHelp, kDirect, 0);  // a hole where its first block was
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"bad-directory", "link-count", "link-count", "block-leaked"}))
      << Dump(report);

  // Its block is UI_ICON's, already read as a directory: read once only.
  MakeIconStorage(file_);
  {
    Patcher p(file_);
    p.SetInodeWord(kHelp, kDirect, p.Inode(kIcon).direct[0]);
  }
  report = Check(file_);
  EXPECT_EQ(Kinds(report), (std::vector<std::string>{"block-owned-twice", "bad-directory", "link-count",
                                                     "link-count", "block-leaked"}))
      << Dump(report);
}

TEST_F(CheckTest, EntriesThatDoNotFillTheSize) {
  struct Case {
    const char* what;
    int sizeChange;
  };
  for (Case c : {Case{"size one byte short of the last entry", -1}, Case{"size one byte past it", 1}}) {
    SCOPED_TRACE(c.what);
    MakeIconStorage(file_);
    {
      Patcher p(file_);
      uint32_t size = p.Inode(kIcon).size;
      PutLe32(p.bytes(), p.InodeOffset(kIcon), static_cast<uint32_t>(static_cast<int>(size) + c.sizeChange));
    }
    CheckReport report = Check(file_);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems[0].kind, "bad-directory") << Dump(report);
    EXPECT_NE(report.problems[0].detail.find("does not parse"), std::string::npos) << Dump(report);
  }
  // A name length over 63.
  MakeIconStorage(file_);
  {
    Patcher p(file_);
    PutLe16(p.bytes(), p.ContentOffset(kIcon, p.EntryAt(kIcon, "FOLDER") + 8), 64);
  }
  CheckReport report = Check(file_);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_EQ(report.problems[0].kind, "bad-directory") << Dump(report);
}

TEST_F(CheckTest, DirectoryGraphCycles) {
  // FOLDER's entry names the root: a directory above its own.
  MakeIconStorage(file_);
  Patcher(file_).SetEntryInode(kIcon, "FOLDER", kRoot);
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report),
            (std::vector<std::string>{"directory-cycle", "link-count", "inode-orphaned", "block-leaked"}))
      << Dump(report);

  // The root's UI_HELP entry names UI_ICON: a directory with two entries.
  MakeIconStorage(file_);
  Patcher(file_).SetEntryInode(kRoot, "UI_HELP", kIcon);
  report = Check(file_);
  EXPECT_EQ(Kinds(report),
            (std::vector<std::string>{"directory-linked-twice", "link-count", "link-count", "inode-orphaned",
                                      "block-leaked"}))
      << Dump(report);
}

TEST_F(CheckTest, ADirectoryListingAnAncestorBelowTheRootIsACycle) {
  // ~A~B~C (inodes 1, 2, 3) whose object UP (inode 4) is made to name A.
  MakeStorage(file_, [](UI_STORAGE& storage) {
    for (const char* name : {"~A", "~A~B", "~A~B~C"}) ASSERT_EQ(storage.MakeDirectory(name), 0) << name;
    WriteObject(storage, "~A~B~C~UP", 10);
  });
  Patcher(file_).SetEntryInode(3, "UP", 1);
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report),
            (std::vector<std::string>{"directory-cycle", "link-count", "inode-orphaned", "block-leaked"}))
      << Dump(report);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_NE(report.problems[0].detail.find("\"UP\""), std::string::npos) << Dump(report);
}

TEST_F(CheckTest, ADirectoryListingANameTwice) {
  // The root lists X and Y (inodes 1 and 2); Y's name becomes X: both objects
  // stay reachable through their entries, but a lookup finds only the first.
  MakeStorage(file_, [](UI_STORAGE& storage) {
    WriteObject(storage, "X", 10);
    WriteObject(storage, "Y", 10);
  });
  {
    Patcher p(file_);
    p.bytes()[p.ContentOffset(kRoot, p.EntryAt(kRoot, "Y") + 10)] = 'X';
  }
  CheckReport report = Check(file_);
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"duplicate-name"}) << Dump(report);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_NE(report.problems[0].detail.find("entries 3 and 4"), std::string::npos) << Dump(report);
}

TEST_F(CheckTest, TruncatedFiles) {
  MakeIconStorage(file_);
  std::vector<uint8_t> whole = test_support::ReadFileBytes(file_);
  size_t blocks = whole.size() / 256;

  // The last data block is gone.
  test_support::WriteFileBytes(file_, std::vector<uint8_t>(whole.begin(), whole.end() - 256));
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"block-out-of-range"}) << Dump(report);
  EXPECT_NE(report.problems[0].detail.find("block " + std::to_string(blocks - 1)), std::string::npos)
      << Dump(report);

  // Cut in the middle of a block: not a storage's length, refused before
  // anything is read.
  test_support::WriteFileBytes(file_, std::vector<uint8_t>(whole.begin(), whole.end() - 100));
  report = Check(file_);
  EXPECT_EQ(report.status, 2) << Dump(report);

  // Cut inside inode block 0 (blocks 1-4): the library cannot read the root.
  test_support::WriteFileBytes(file_, std::vector<uint8_t>(whole.begin(), whole.begin() + 3 * 256));
  report = Check(file_);
  EXPECT_EQ(report.status, 2);
  EXPECT_NE(report.error.find("root"), std::string::npos) << report.error;

  // Shorter than a header: not a storage.
  test_support::WriteFileBytes(file_, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
  report = Check(file_);
  EXPECT_EQ(report.status, 2);
  EXPECT_FALSE(report.error.empty());
}

// Inode block 1 is the last unit of the file; cut in its middle, inodes 16
// to 23 remain, and the chain ends where the cut begins.
TEST_F(CheckTest, TruncatedInsideALaterInodeBlock) {
  MakeStorage(file_, [](UI_STORAGE& s) {
    for (int i = 1; i <= 16; ++i) WriteObject(s, ("~O" + std::to_string(i)).c_str(), 0, 1);
  });
  std::vector<uint8_t> whole = test_support::ReadFileBytes(file_);
  ASSERT_EQ(StorageReader(whole).Header().inodeTable[1], whole.size() / 256 - 4);
  test_support::WriteFileBytes(file_, std::vector<uint8_t>(whole.begin(), whole.end() - 2 * 256));
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"block-out-of-range"}) << Dump(report);
  EXPECT_EQ(report.inodesInUse, 17u);
  EXPECT_EQ(report.inodesFree, 7u);
}

TEST_F(CheckTest, DoubleIndirectInodeTableEntriesBeyondTheFirst) {
  StorageImage image = StorageImage::NewStorage(1, 2);
  image.AddInodeBlock(600);
  // The chain: 1..15, then into the missing blocks, then block 600's inodes in
  // order: consistent so far.
  image.WriteTo(file_);
  ExpectConsistent(Check(file_));

  uint16_t table = image.header.inodeTableDoubleIndirect;
  std::vector<uint8_t> bytes = image.Bytes();
  PutLe16(bytes, table * 256u + 2 * 5, 1);  // entry 5, never used
  test_support::WriteFileBytes(file_, bytes);
  CheckReport report = Check(file_);
  EXPECT_EQ(Kinds(report), std::vector<std::string>{"inode-table"}) << Dump(report);
}

TEST_F(CheckTest, ManyProblemsAreCutWithACount) {
  StorageImage image = StorageImage::NewStorage(1, 2);
  std::vector<EntryFields> entries = test_support::DotEntries(0, 0);
  for (int i = 0; i < 1100; ++i) {
    EntryFields e;
    e.inodeNumber = 30000;
    e.name = std::string("E").append(std::to_string(i));
    entries.push_back(e);
  }
  InodeFields root = image.AppendContent(test_support::EncodeEntries(entries));
  root.links = 0x8002;
  image.SetInode(0, root);  // its old content block is leaked: one more problem
  image.WriteTo(file_);
  CheckReport report = Check(file_);
  ASSERT_EQ(report.problems.size(), storage::kMaxListedProblems);
  EXPECT_EQ(report.problems.back().kind, "more-problems");
  EXPECT_EQ(report.unlistedProblems, 1100u + 1 - (storage::kMaxListedProblems - 1));
  EXPECT_NE(report.problems.back().detail.find(std::to_string(report.unlistedProblems)), std::string::npos);
}

// ------------------------------------------------------------ any file at all

TEST_F(CheckTest, FilesThatAreNotStorages) {
  CheckReport report = Check(dir_.File("missing.dat"));
  EXPECT_EQ(report.status, 2);
  EXPECT_EQ(report.errorCode, ENOENT);

  report = CheckStorage(dir_.path());
  EXPECT_EQ(report.status, 2);

  // A FIFO would block an open for reading: refused before.
  std::string fifo = dir_.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  report = CheckStorage(fifo);
  EXPECT_EQ(report.status, 2);

  for (size_t size : {0, 1, 255, 256, 4096}) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    test_support::WriteFileBytes(file_, bytes);
    report = Check(file_);
    EXPECT_EQ(report.status, 2) << size;
  }

  // A header whose magic is wrong by one.
  MakeIconStorage(file_);
  {
    Patcher p(file_);
    PutLe16(p.bytes(), 0x42, 1454);
  }
  EXPECT_EQ(Check(file_).status, 2);
}

// Random headers that pass the open, random blocks, and random changes to a
// consistent storage: a report every time, never a crash or a hang.
TEST_F(CheckTest, RandomDamageNeverHarms) {
  std::mt19937 random(7);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    size_t blocks = 1 + random() % 40;
    std::vector<uint8_t> bytes(blocks * 256 + (round % 5 == 0 ? random() % 256 : 0));
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    // Small numbers make the tables name blocks inside the file.
    for (size_t at = 0; at + 1 < bytes.size(); at += 2)
      if (random() % 2) PutLe16(bytes, at, static_cast<uint16_t>(random() % (blocks + 4)));
    bytes[0x40] = 3;
    PutLe16(bytes, 0x42, 1455);
    test_support::WriteFileBytes(file_, bytes);
    CheckReport report = CheckStorage(file_);
    EXPECT_NE(report.status, 0) << Dump(report);
    EXPECT_LE(report.problems.size(), storage::kMaxListedProblems);
    if (round % 10 == 0) {
      EXPECT_EQ(test_support::ReadFileBytes(file_), bytes);
    }
  }

  MakeStorage(file_, [](UI_STORAGE& s) {
    MakeStandardDirectories(s);
    WriteObject(s, "~UI_ICON~A", 1028, 1);
    WriteObject(s, "~UI_ICON~B", 40000, 2);
    WriteObject(s, "~UI_HELP~C", 300 * 256, 3);
    ASSERT_EQ(s.EraseObject("~UI_HELP~C"), 0);
    ASSERT_EQ(s.MakeDirectory("~UI_HELP~D"), 0);
    WriteObject(s, "~UI_HELP~D~E", 5377, 4);
  });
  const std::vector<uint8_t> good = test_support::ReadFileBytes(file_);
  // Half the changes hit the first 16 blocks: the header, inode block 0 and
  // the directories.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = good;
    int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      size_t at = random() % 2 ? random() % (16 * 256) : random() % bytes.size();
      bytes[at] = static_cast<uint8_t>(random() % 3 == 0 ? random() : bytes[at] ^ (1u << (random() % 8)));
    }
    test_support::WriteFileBytes(file_, bytes);
    CheckReport report = CheckStorage(file_);
    EXPECT_EQ(report.status == 1, !report.problems.empty()) << Dump(report);
    EXPECT_LE(report.problems.size(), storage::kMaxListedProblems);
    if (round % 10 == 0) {
      EXPECT_EQ(test_support::ReadFileBytes(file_), bytes);
    }
  }
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"icons.dat"});  // no working copies left behind
}

}  // namespace
