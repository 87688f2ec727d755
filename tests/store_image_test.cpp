// Storing the image: pixstow run from end to end on icons made here, its
// storage files checked byte for byte against the format; and StoreImage run
// in this process with host calls failed or cut short at every step.
//
// (Longer than 600 lines: the byte-exact expectations of a stored image and the fault loops share
// one set of helpers that build the expected file.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "image/icon_decode.hpp"
#include "tool/store_image.hpp"

namespace {

using test_support::EntryFields;
using test_support::IconPicture;
using test_support::ProgramResult;
using test_support::PutLe16;
using test_support::PutLe32;
using test_support::StorageReader;
using test_support::TempDir;

// An icon whose pixels follow `seed`, a few of them transparent.
IconPicture PatternIcon(int seed) {
  IconPicture picture;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      picture.pixels[y * 32 + x] = static_cast<uint8_t>((x + 2 * y + seed) % 16);
      picture.transparent[y * 32 + x] = (x * y + seed) % 7 == 0;
    }
  }
  return picture;
}

// The stored object for an icon: width and height as little-endian words,
// then pixel (x, y) at 4 + 32y + x. The test palette is the colour table in
// its own order, so an index stays itself; a transparent pixel becomes 15.
std::vector<uint8_t> StoredForm(const IconPicture& picture) {
  std::vector<uint8_t> bytes = {32, 0, 32, 0};
  for (int i = 0; i < 32 * 32; ++i) bytes.push_back(picture.transparent[i] ? 15 : picture.pixels[i]);
  return bytes;
}

// A directory entry, as the format lays it out: inode number, object ID and
// the two extra words (words), then the name as a counted string.
std::vector<uint8_t> EntryBytes(uint16_t inode, const std::string& name) {
  std::vector<uint8_t> bytes(10 + name.size(), 0);
  PutLe16(bytes, 0, inode);
  PutLe16(bytes, 8, static_cast<uint16_t>(name.size()));
  std::memcpy(bytes.data() + 10, name.data(), name.size());
  return bytes;
}

// The time stamps of a file made by one run: the header's createdTime and
// modifiedTime, and createdTime and modifiedTime of inodes 0 to 5.
std::vector<size_t> TimeStampOffsets() {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < 8; ++i) offsets.push_back(0x44 + i);
  for (size_t n = 0; n <= 5; ++n)
    for (size_t i = 0; i < 8; ++i) offsets.push_back(256 + 64 * n + 4 + i);
  return offsets;
}

// The file that pixstow makes for a missing output file, written out from
// the format:
//   block 0      header
//   blocks 1-4   inode block 0: inode 0 the root, 1 UIW_WINDOW, 2 UI_BITMAP,
//                3 UI_ICON, 4 UI_HELP, 5 the image; 6-15 free, each linked
//                to the next number
//   block 5      the root's entries, taken by its "." entry when it was made
//   blocks 6-9   the entries of the four directories, in the order made: each
//                new directory's "." entry takes a block before anything else
//   blocks 10-14 the image object's 1028 bytes
// The time stamps are left 0.
std::vector<uint8_t> ExpectedNewStorage(const std::string& imageName,
                                        const std::vector<uint8_t>& object) {
  std::vector<uint8_t> file(15 * 256, 0);
  const char signature[] = "Vorn Data File Version 3.1";
  std::memcpy(file.data(), signature, 26);
  file[26] = 0x1A;
  file[0x40] = 3;     // majorVersion
  file[0x41] = 1;     // minorVersion
  PutLe16(file, 0x42, 1455);
  PutLe16(file, 0x50, 0);  // freeInodeHigh
  PutLe16(file, 0x52, 1);  // openCount: opened once, when it was created
  PutLe16(file, 0x54, 6);  // freeInodeLow: inodes 0 to 5 are taken
  PutLe16(file, 0x56, 0);  // freeBlockHead: nothing was ever freed
  PutLe16(file, 0x58, 1);  // inodeTable[0]: inode block 0 starts at block 1

  struct InodeLayout {
    uint16_t n;
    uint32_t size;
    uint16_t links;
    std::vector<uint16_t> direct;
  };
  const std::vector<std::vector<uint8_t>> rootEntries = {
      EntryBytes(0, "."),         EntryBytes(0, ".."),      EntryBytes(1, "UIW_WINDOW"),
      EntryBytes(2, "UI_BITMAP"), EntryBytes(3, "UI_ICON"), EntryBytes(4, "UI_HELP")};
  const InodeLayout inodes[] = {
      {0, 11 + 12 + 20 + 19 + 17 + 17, 0x8006, {5}},  // ".", "..", the four directories
      {1, 23, 0x8002, {6}},
      {2, 23, 0x8002, {7}},
      {3, static_cast<uint32_t>(23 + 10 + imageName.size()), 0x8002, {8}},
      {4, 23, 0x8002, {9}},
      {5, 1028, 1, {10, 11, 12, 13, 14}},
  };
  for (const InodeLayout& inode : inodes) {
    size_t at = 256 + 64 * inode.n;
    PutLe32(file, at, inode.size);
    for (size_t i = 0; i < inode.direct.size(); ++i)
      PutLe16(file, at + 0x0C + 2 * i, inode.direct[i]);
    PutLe16(file, at + 0x3C, inode.links);
  }
  for (uint16_t n = 6; n < 16; ++n)
    PutLe16(file, 256 + 64 * n + 0x3E, static_cast<uint16_t>(n + 1));

  auto put = [&file](size_t block, const std::vector<std::vector<uint8_t>>& entries) {
    size_t at = block * 256;
    for (const auto& entry : entries) {
      std::memcpy(file.data() + at, entry.data(), entry.size());
      at += entry.size();
    }
  };
  put(5, rootEntries);
  for (uint16_t n = 1; n <= 4; ++n) {
    std::vector<std::vector<uint8_t>> entries = {EntryBytes(n, "."), EntryBytes(0, "..")};
    if (n == 3) entries.push_back(EntryBytes(5, imageName));
    put(5 + n, entries);
  }
  std::memcpy(file.data() + 10 * 256, object.data(), object.size());
  return file;
}

// The offsets at which two files differ, outside the given offsets, for a
// readable failure.
std::string Differences(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                        const std::vector<size_t>& ignored) {
  std::string text;
  if (actual.size() != expected.size())
    text += "size " + std::to_string(actual.size()) + " != " + std::to_string(expected.size()) + "; ";
  int shown = 0;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 12; ++i) {
    if (actual[i] == expected[i] || std::find(ignored.begin(), ignored.end(), i) != ignored.end())
      continue;
    char line[64];
    std::snprintf(line, sizeof line, "0x%zx: %02x != %02x; ", i, actual[i], expected[i]);
    text += line;
    ++shown;
  }
  return text;
}

std::vector<std::string> Names(const std::vector<EntryFields>& entries) {
  std::vector<std::string> names;
  for (const EntryFields& entry : entries) names.push_back(entry.name);
  return names;
}

// The entry of that name in a directory of the file, if there is one.
std::optional<EntryFields> FindEntry(const StorageReader& file, uint32_t directory,
                                     const std::string& name) {
  auto entries = file.Directory(directory);
  if (!entries) return std::nullopt;
  for (const EntryFields& entry : *entries)
    if (entry.name == name) return entry;
  return std::nullopt;
}

// The content of the object `name` in a directory of the file.
std::optional<std::vector<uint8_t>> ObjectContent(const StorageReader& file, uint32_t directory,
                                                  const std::string& name) {
  auto entry = FindEntry(file, directory, name);
  if (!entry) return std::nullopt;
  auto inode = file.Inode(entry->inodeNumber);
  if (!inode) return std::nullopt;
  return file.Content(*inode);
}

bool HasWorkingFiles(const TempDir& dir) {
  for (const std::string& name : dir.List())
    if (name.rfind(".stow-", 0) == 0) return true;
  return false;
}

class StoreImageTest : public ::testing::Test {
 protected:
  ProgramResult Run(const std::vector<std::string>& arguments) {
    return test_support::RunProgram(PIXSTOW_BINARY, arguments, dir_.path());
  }
  // Runs and expects success: no output, status 0, nothing else left.
  void RunOk(const std::vector<std::string>& arguments) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
    EXPECT_FALSE(HasWorkingFiles(dir_));
  }
  // Runs and expects a failure: the message, status 1, the folder exactly
  // as it was (no working copy, no backup) and the storage unchanged.
  void RunFails(const std::vector<std::string>& arguments, const std::string& message) {
    const std::vector<std::string> before = dir_.List();
    const std::vector<uint8_t> storage = test_support::ReadFileBytes(dir_.File("out.dat"));
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, message);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(dir_.List(), before);
    EXPECT_TRUE(test_support::ReadFileBytes(dir_.File("out.dat")) == storage) << "the storage changed";
  }
  StorageReader Storage() { return StorageReader::FromFile(dir_.File("out.dat")); }

  TempDir dir_;
};

TEST_F(StoreImageTest, AMissingStorageIsCreatedWithTheStandardDirectoriesAndTheImage) {
  const IconPicture icon = PatternIcon(0);
  test_support::WriteIcon(dir_.File("face.ico"), icon);
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  RunOk({"face.ico", "out.dat"});
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "out.dat"}));  // no backup

  const std::vector<uint8_t> actual = test_support::ReadFileBytes(dir_.File("out.dat"));
  const std::vector<uint8_t> expected = ExpectedNewStorage("FACE", StoredForm(icon));
  const std::vector<size_t> stamps = TimeStampOffsets();
  EXPECT_EQ(Differences(actual, expected, stamps), "");
  ASSERT_EQ(actual.size(), 3840u);
  for (size_t at = 0; at < stamps.size(); at += 4) {
    uint32_t stamp = test_support::Le32(actual, stamps[at]);
    EXPECT_GE(stamp, before) << "time stamp at 0x" << std::hex << stamps[at];
    EXPECT_LE(stamp, after) << "time stamp at 0x" << std::hex << stamps[at];
  }

  // Read back through the format: width, height and each pixel in place.
  std::optional<std::vector<uint8_t>> object = ObjectContent(Storage(), 3, "FACE");
  ASSERT_TRUE(object.has_value());
  ASSERT_EQ(object->size(), 1028u);
  EXPECT_EQ(test_support::Le16(*object, 0), 32);
  EXPECT_EQ(test_support::Le16(*object, 2), 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ((*object)[4 + 32 * y + x], icon.transparent[y * 32 + x] ? 15 : icon.pixels[y * 32 + x])
          << "pixel " << x << ", " << y;
    }
  }
}

TEST_F(StoreImageTest, RunsOnAnExistingStorageReplaceOrAddImages) {
  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  RunOk({"face.ico", "out.dat"});

  // The same name: the old entry goes, the new one takes its inode (the head
  // of the free-inode chain) and its blocks (from the free-block list: the
  // entries of the first freed block in order, then that block itself).
  const IconPicture second = PatternIcon(5);
  test_support::WriteIcon(dir_.File("face.ico"), second);
  RunOk({"face.ico", "out.dat", "face"});
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "out.dat"}));
  {
    StorageReader file = Storage();
    EXPECT_EQ(file.bytes().size(), 3840u);
    EXPECT_EQ(file.Header().openCount, 2);
    EXPECT_EQ(file.Header().freeInodeHead, 6u);
    EXPECT_EQ(file.Header().freeBlockHead, 0);
    auto icons = file.Directory(3);
    ASSERT_TRUE(icons.has_value());
    EXPECT_EQ(Names(*icons), (std::vector<std::string>{".", "..", "FACE"}));
    EXPECT_EQ((*icons)[2].inodeNumber, 5u);
    EXPECT_EQ((*icons)[2].objectId, 0);
    auto inode = file.Inode(5);
    ASSERT_TRUE(inode.has_value());
    EXPECT_EQ(inode->links, 1);
    EXPECT_EQ(inode->nextFree, 0u);
    EXPECT_EQ(std::vector<uint16_t>(inode->direct.begin(), inode->direct.begin() + 6),
              (std::vector<uint16_t>{11, 12, 13, 14, 10, 0}));
    EXPECT_EQ(file.Content(*inode), StoredForm(second));
    auto root = file.Directory(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(Names(*root),
              (std::vector<std::string>{".", "..", "UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"}));
  }

  // Another name: a second image beside the first, in new blocks at the end.
  const IconPicture third = PatternIcon(9);
  test_support::WriteIcon(dir_.File("other.ico"), third);
  RunOk({"other.ico", "out.dat"});
  StorageReader file = Storage();
  EXPECT_EQ(file.bytes().size(), 20u * 256);
  EXPECT_EQ(file.Header().openCount, 3);
  EXPECT_EQ(file.Header().freeInodeHead, 7u);
  auto icons = file.Directory(3);
  ASSERT_TRUE(icons.has_value());
  EXPECT_EQ(Names(*icons), (std::vector<std::string>{".", "..", "FACE", "OTHER"}));
  EXPECT_EQ((*icons)[3].inodeNumber, 6u);
  auto inode = file.Inode(6);
  ASSERT_TRUE(inode.has_value());
  EXPECT_EQ(std::vector<uint16_t>(inode->direct.begin(), inode->direct.begin() + 5),
            (std::vector<uint16_t>{15, 16, 17, 18, 19}));
  EXPECT_EQ(ObjectContent(file, 3, "OTHER"), StoredForm(third));
  EXPECT_EQ(ObjectContent(file, 3, "FACE"), StoredForm(second));
}

TEST_F(StoreImageTest, AStorageWithoutUiIconGetsTheImageInItsRoot) {
  {
    UI_STORAGE storage(dir_.File("out.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.error, 0);
    ASSERT_EQ(storage.MakeDirectory("ART"), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  const IconPicture icon = PatternIcon(3);
  test_support::WriteIcon(dir_.File("face.ico"), icon);
  RunOk({"face.ico", "out.dat"});
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"face.ico", "out.dat"}));
  StorageReader file = Storage();
  auto root = file.Directory(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(Names(*root), (std::vector<std::string>{".", "..", "ART", "FACE"}));
  EXPECT_EQ(ObjectContent(file, 0, "FACE"), StoredForm(icon));
  auto art = FindEntry(file, 0, "ART");
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(Names(*file.Directory(art->inodeNumber)), (std::vector<std::string>{".", ".."}));
}

TEST_F(StoreImageTest, AFileThatIsNotAStorageIsLeftAsItWas) {
  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  const std::vector<std::vector<uint8_t>> contents = {
      std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'},      // shorter than a header
      test_support::BuildIcon(PatternIcon(1)),            // an icon named out.dat
      std::vector<uint8_t>(4096, 0),                      // zeros: magic 0
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content.size());
    test_support::WriteFileBytes(dir_.File("out.dat"), content);
    RunFails({"face.ico", "out.dat"}, "\nError (22) opening output file: out.dat");
  }
  // An empty file is a storage not made yet (as a run that was stopped
  // before its first save leaves it): the run makes it.
  test_support::WriteFileBytes(dir_.File("out.dat"), {});
  EXPECT_EQ(Run({"face.ico", "out.dat"}).exitStatus, 0);
  EXPECT_GT(test_support::ReadFileBytes(dir_.File("out.dat")).size(), 0u);
}

TEST_F(StoreImageTest, AnImageThatCannotBeCreatedFailsAndChangesNothing) {
  // A directory in UI_ICON that bears the image's name cannot be replaced.
  {
    UI_STORAGE storage(dir_.File("out.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.error, 0);
    for (const char* name : {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP", "UI_ICON~FACE"})
      ASSERT_EQ(storage.MakeDirectory(name), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  RunFails({"face.ico", "out.dat"}, "\nError (5) writing output file: out.dat");
}

// Only a storage without UI_ICON gets the image in its root; one whose
// UI_ICON cannot be read (here its entry names inode 20,000, beyond the
// inode table) is a failure.
TEST_F(StoreImageTest, AnUnreadableUiIconDirectoryFailsTheRun) {
  test_support::StorageImage image = test_support::StorageImage::NewStorage(1000, 1000);
  std::vector<EntryFields> root = test_support::DotEntries(0, 0);
  EntryFields icons;
  icons.inodeNumber = 20000;
  icons.name = "UI_ICON";
  root.push_back(icons);
  test_support::InodeFields rootInode = image.GetInode(0);
  const std::vector<uint8_t> content = test_support::EncodeEntries(root);
  std::memcpy(image.Block(rootInode.direct[0]), content.data(), content.size());
  rootInode.size = static_cast<uint32_t>(content.size());
  rootInode.links = 0x8003;
  image.SetInode(0, rootInode);
  image.WriteTo(dir_.File("out.dat"));

  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  RunFails({"face.ico", "out.dat"}, "\nError (22) writing output file: out.dat");
}

TEST_F(StoreImageTest, ImageNamesUpTo31CharactersAreStored) {
  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  const std::string longest(31, 'L');
  RunOk({"face.ico", "out.dat", longest});
  EXPECT_EQ(Names(*Storage().Directory(3)), (std::vector<std::string>{".", "..", longest}));
  RunFails({"face.ico", "out.dat", longest + "X"},
           "Image name \"" + longest + "X\" is longer than 31 characters.\n");
  RunFails({"face.ico", "out.dat", "UI_ICON~FACE"},
           "Image name \"UI_ICON~FACE\" contains '~', which separates names in a storage.\n");
}

TEST_F(StoreImageTest, AStorageInAnotherFolderKeepsItsWorkingFilesThere) {
  ASSERT_EQ(::mkdir(dir_.File("data").c_str(), 0755), 0);
  test_support::WriteIcon(dir_.File("face.ico"), PatternIcon(0));
  RunOk({"face.ico", "data/out"});  // ".dat" is added
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"data", "face.ico"}));
  std::vector<std::string> inData;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("data")))
    inData.push_back(entry.path().filename().string());
  EXPECT_EQ(inData, (std::vector<std::string>{"out.dat"}));
  EXPECT_EQ(ObjectContent(StorageReader::FromFile(dir_.File("data/out.dat")), 3, "FACE"),
            StoredForm(PatternIcon(0)));
}

// Forwards every call to the POSIX host and ends the process, as a crash or
// a kill would, just before the nth.
class DyingHost final : public storage::ForwardingHost {
 public:
  explicit DyingHost(int nth) : nth_(nth) {}

  static constexpr int kDied = 86;

 private:
  storage::HostFileSystem& Target() override {
    if (++calls_ == nth_) ::_exit(kDied);
    return ForwardingHost::Target();
  }
  int nth_;
  int calls_ = 0;
};

// StoreImage in this process, on a host that fails calls, on a new storage
// and on one whose image is replaced. Every outcome must be one of two:
// status 0 with the storage just as a run without faults leaves it, or
// status 1 with a message naming the file and a code, and the real file as
// it was before the run. No working copy is left, except when the failed call
// was the one that deletes it.
class StoreImageFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ImageRecord first = Image(7);
      ASSERT_EQ(StoreImage(out_, "FACE", first), 0);
      before_ = test_support::ReadFileBytes(out_);
    }
    std::string output;
    ASSERT_EQ(Store(probe_, output), 0) << output;
    reference_ = test_support::ReadFileBytes(out_);
    total_ = probe_.Total();
    ASSERT_GT(total_, 10);
  }

  static ImageRecord Image(int seed) {
    ImageRecord image;
    image.width = image.height = 32;
    const std::vector<uint8_t> stored = StoredForm(PatternIcon(seed));
    image.pixels.assign(stored.begin() + 4, stored.end());
    return image;
  }

  // Runs StoreImage on the host; the status, and what it printed in `output`.
  int Store(storage::HostFileSystem& host, std::string& output) {
    ImageRecord image = Image(2);
    ::testing::internal::CaptureStdout();
    int status;
    {
      test_support::ScopedHost installed(host);
      status = StoreImage(out_, "FACE", image);
    }
    output = ::testing::internal::GetCapturedStdout();
    return status;
  }

  // Puts the storage back as it was before the run.
  void Restore() {
    for (const std::string& name : dir_.List())
      if (name.rfind(".stow-", 0) == 0) std::filesystem::remove(dir_.File(name));
    if (before_)
      test_support::WriteFileBytes(out_, *before_);
    else
      std::filesystem::remove(out_);
  }

  // The next run's open rolls back what a save stopped half-way left.
  void OpenAsTheNextRunWould() {
    if (test_support::FileExists(out_)) UI_STORAGE next(out_.c_str(), STORAGE_WRITE);
  }

  // Checks one run's outcome.
  void Check(int status, const std::string& output, const test_support::FaultyHost& host) {
    bool unlinkFailed = false;
    // Every call failing from the flush after the commit point (the cut) on:
    // the cut stands and cannot be undone, so the file is the new storage.
    bool fromTheCutsFlush = false, cut = false;
    std::string failed;
    for (const auto& call : host.log) {
      if (call.failed && failed.empty()) fromTheCutsFlush = cut && call.kind == test_support::HostCall::kFsync;
      cut |= call.kind == test_support::HostCall::kTruncate && !call.failed;
      if (!call.failed) continue;
      failed += std::string(test_support::HostCallName(call.kind)) + " " + call.path + "; ";
      unlinkFailed |= call.kind == test_support::HostCall::kUnlink;
    }
    SCOPED_TRACE("failed calls: " + failed);
    if (!unlinkFailed) {
      EXPECT_FALSE(HasWorkingFiles(dir_));
    }
    if (status == 0) {
      EXPECT_EQ(output, "");
      ASSERT_TRUE(test_support::FileExists(out_));
      EXPECT_EQ(Differences(test_support::ReadFileBytes(out_), reference_, TimeStampOffsets()), "");
    } else {
      EXPECT_EQ(status, 1);
      OpenAsTheNextRunWould();
      static const std::regex message(
          "\nError \\(([1-9][0-9]*)\\) (writing|opening) output file: .*/out\\.dat");
      EXPECT_TRUE(std::regex_match(output, message)) << output;
      if (fromTheCutsFlush && test_support::FileExists(out_) &&
          Differences(test_support::ReadFileBytes(out_), reference_, TimeStampOffsets()).empty()) {
        // the new storage, whole
      } else if (before_) {
        ASSERT_TRUE(test_support::FileExists(out_));
        EXPECT_TRUE(test_support::ReadFileBytes(out_) == *before_) << "the storage changed";
      } else {
        // No storage: no file, or (when even its removal failed) an empty
        // one, which the next run takes as not made yet.
        EXPECT_TRUE(!test_support::FileExists(out_) || test_support::ReadFileBytes(out_).empty());
      }
    }
  }

  // Runs with the fault armed and checks the outcome.
  void RunWith(const test_support::Fault& fault) {
    Restore();
    test_support::FaultyHost host;
    host.Add(fault);
    std::string output;
    int status = Store(host, output);
    ASSERT_GT(host.FiredCount(), 0);
    Check(status, output, host);
  }

  TempDir dir_;
  std::string out_ = dir_.File("out.dat");
  std::optional<std::vector<uint8_t>> before_;
  test_support::FaultyHost probe_;
  std::vector<uint8_t> reference_;
  int total_ = 0;
};

// Each host call in turn fails once. Among them: the inode write when a new
// directory's handle closes, the inode write when ChangeCurrentDirectory
// closes the old current directory, a directory block that cannot be read
// while looking for a name, and a block that cannot be read while an
// object's blocks are freed: each must fail the run, never end it with
// status 0 and a damaged storage.
TEST_P(StoreImageFaultTest, OneCallFails) {
  for (int n = 1; n <= total_; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total_));
    RunWith({.kind = std::nullopt, .nth = n, .error = EIO, .moveOnly = std::nullopt, .sticky = false});
  }
}

// The host fails every call from each call in turn on, as when a disk goes.
TEST_P(StoreImageFaultTest, EveryCallFailsFromOneOn) {
  for (int n = 1; n <= total_; ++n) {
    SCOPED_TRACE("from call " + std::to_string(n) + " of " + std::to_string(total_));
    RunWith({.kind = std::nullopt, .nth = n, .error = ENOSPC, .moveOnly = std::nullopt, .sticky = true});
  }
}

// Transfers that move only part of what was asked, as a host may: the library
// asks again for the rest, and the run ends as it does without faults.
TEST_P(StoreImageFaultTest, TransfersMovePartOfTheBytes) {
  for (test_support::HostCall kind : {test_support::HostCall::kPWrite, test_support::HostCall::kPRead,
                                      test_support::HostCall::kCopyRange}) {
    for (int n = 1; n <= probe_.Count(kind); ++n) {
      SCOPED_TRACE(std::string("short ") + test_support::HostCallName(kind) + " " + std::to_string(n));
      Restore();
      test_support::FaultyHost host;
      host.Add({.kind = kind, .nth = n, .error = 0, .moveOnly = 1, .sticky = false});
      std::string output;
      EXPECT_EQ(Store(host, output), 0) << output;
      Check(0, output, host);
    }
  }
}

// The process ends before each call in turn: the real file is then the old
// one or the new one, never a mixture. (A working copy may be left behind:
// nothing runs after the end to delete it.)
TEST_P(StoreImageFaultTest, TheRunEndsBeforeAnyCall) {
  for (int n = 1; n <= total_; ++n) {
    SCOPED_TRACE("ended before call " + std::to_string(n) + " of " + std::to_string(total_));
    Restore();
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(2);
      DyingHost host(n);
      test_support::ScopedHost installed(host);
      ImageRecord image = Image(2);
      ::_exit(StoreImage(out_, "FACE", image));
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), DyingHost::kDied);
    OpenAsTheNextRunWould();
    if (!test_support::FileExists(out_) || (!before_ && test_support::ReadFileBytes(out_).empty())) {
      EXPECT_FALSE(before_.has_value());
      continue;
    }
    std::vector<uint8_t> bytes = test_support::ReadFileBytes(out_);
    if (before_ && bytes == *before_) continue;
    EXPECT_EQ(Differences(bytes, reference_, TimeStampOffsets()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Storages, StoreImageFaultTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ReplacingAnImage" : "NewStorage");
                         });

}  // namespace
