// stowtool mount -o images on a real FUSE mount: each image object NAME also
// shows as a read-only NAME.png, its `stowtool png --transparent` rendering,
// and a picture copied to NAME.png on a read-write mount is stored as the
// image object NAME, as `stowtool import` stores it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/icon_writer.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/picture_writer.hpp"

namespace {

using namespace test_support::mount;
using test_support::ProgramResult;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// A 2 x 1 image object: width, height (little-endian words), indices.
const std::vector<uint8_t> kTiny = {2, 0, 1, 0, 15, 3};

// A w x h RGBA picture: a colour gradient with a transparent corner.
std::vector<uint8_t> Gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height), 90,
                               static_cast<uint8_t>(x + y < 8 ? 0 : 255)});
  return rgba;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class MountImagesTest : public MountFixture {
 protected:
  // `stowtool png --transparent` of an object, as bytes.
  std::vector<uint8_t> Rendered(const std::string& storagePath) {
    const std::string out = dir_.File("rendered.png");
    EXPECT_EQ(Stowtool({"png", "-f", "--transparent", file_ + "~" + storagePath, out}, dir_.path()).exitStatus, 0);
    return ReadFileBytes(out);
  }
  // What `stowtool import` stores for a picture file, as NAME in a storage of its own.
  std::vector<uint8_t> Imported(const std::string& picture) {
    const std::string other = dir_.File("reference.dat");
    fs::remove(other);
    EXPECT_EQ(Stowtool({"new", other}, dir_.path()).exitStatus, 0);
    EXPECT_EQ(Stowtool({"import", "--name", "REF", other + "~UI_ICON", picture}, dir_.path()).exitStatus, 0);
    auto stored = Find(other, "UI_ICON/REF");
    return stored ? stored->content : std::vector<uint8_t>{};
  }
  void MakeObjects() {
    WriteFileBytes(dir_.File("pic.png"), test_support::RgbaPng(48, 40, Gradient(48, 40)));
    ASSERT_EQ(Stowtool({"import", "--name", "PIC", file_ + "~UI_ICON", dir_.File("pic.png")}, dir_.path()).exitStatus, 0);
    PutObject(file_, "~UI_ICON~TINY", kTiny);
    PutObject(file_, "~UI_ICON~TEXT", AsBytes("not an image"));
    PutObject(file_, "~UI_ICON~BAD", {2, 0, 1, 0, 16, 0});  // an index above 15
    PutObject(file_, "~UI_ICON~SHOWN.png", kTiny);            // ends in .png: no SHOWN.png.png
    PutObject(file_, "~UI_ICON~REAL", kTiny);
    PutObject(file_, "~UI_ICON~REAL.png", AsBytes("a real file"));  // hides the view
    PutObject(file_, "~UI_ICON~" + std::string(60, 'L'), kTiny);   // 64 bytes with the suffix
  }
};

TEST_F(MountImagesTest, AReadOnlyMountShowsEachImageAsItsPngRendering) {
  MakeObjects();
  {
    auto mount = MountIt(false, "images");
    ASSERT_TRUE(mount->mounted());
    const std::vector<std::string> expected = {"BAD", std::string(60, 'L'), "PIC", "PIC.png", "REAL", "REAL.png",
                                               "SHOWN.png", "TEXT", "TINY", "TINY.png"};
    EXPECT_EQ(Names(In("UI_ICON")), expected);
    for (const char* name : {"PIC", "TINY"}) {
      SCOPED_TRACE(name);
      const std::vector<uint8_t> png = Rendered(std::string("UI_ICON~") + name);
      ASSERT_FALSE(png.empty());
      EXPECT_EQ(ReadFileBytes(In("UI_ICON/") + name + ".png"), png);
      ProgramResult cat = Shell("cat \"$0\"", dir_.path(), In("UI_ICON/") + name + ".png");
      EXPECT_EQ(AsBytes(cat.standardOutput), png);
      struct stat info{};
      ASSERT_EQ(stat((In("UI_ICON/") + name + ".png").c_str(), &info), 0);
      EXPECT_EQ(static_cast<size_t>(info.st_size), png.size());
      EXPECT_EQ(info.st_mode, S_IFREG | 0444);
    }
    EXPECT_EQ(ReadFileBytes(In("UI_ICON/REAL.png")), AsBytes("a real file"));
    struct stat info{};
    for (const char* absent : {"TEXT.png", "BAD.png", "SHOWN.png.png", "NONE.png"})
      EXPECT_NE(stat(In(std::string("UI_ICON/") + absent).c_str(), &info), 0) << absent;
    // Read-only: neither written nor removed.
    EXPECT_NE(Shell("echo x > \"$0\"", dir_.path(), In("UI_ICON/TINY.png")).exitStatus, 0);
    EXPECT_NE(Shell("rm -f \"$0\"", dir_.path(), In("UI_ICON/TINY.png")).exitStatus, 0);
    // Another program's save of the image shows in its view.
    const std::vector<uint8_t> before = ReadFileBytes(In("UI_ICON/TINY.png"));
    PutObject(file_, "~UI_ICON~TINY", {1, 0, 1, 0, 9});
    const std::vector<uint8_t> after = Rendered("UI_ICON~TINY");
    EXPECT_NE(after, before);
    EXPECT_TRUE(Eventually([&] { return ReadFileBytes(In("UI_ICON/TINY.png")) == after; }, 3000));
    EXPECT_EQ(mount->Unmount(), 0);
  }
  // Without the option the mount is as before.
  auto plain = MountIt(false);
  ASSERT_TRUE(plain->mounted());
  const std::vector<std::string> plainNames = {"BAD", std::string(60, 'L'), "PIC", "REAL", "REAL.png", "SHOWN.png",
                                               "TEXT", "TINY"};
  EXPECT_EQ(Names(In("UI_ICON")), plainNames);
  struct stat info{};
  EXPECT_NE(stat(In("UI_ICON/TINY.png").c_str(), &info), 0);
}

TEST_F(MountImagesTest, APictureCopiedToNamePngIsStoredAsImportStoresIt) {
  MakeObjects();
  WriteFileBytes(dir_.File("new.png"), test_support::RgbaPng(20, 30, Gradient(20, 30)));
  test_support::IconPicture icon;
  for (size_t i = 0; i < icon.pixels.size(); ++i) {
    icon.pixels[i] = static_cast<uint8_t>(i * 7 % 16);
    icon.transparent[i] = i % 11 == 0;
  }
  test_support::WriteIcon(dir_.File("exact.ico"), icon);  // pixstow's own icons: taken exactly
  WriteFileBytes(dir_.File("broken.png"), {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0});
  {
    auto mount = MountIt(true, "images");
    ASSERT_TRUE(mount->mounted());
    EXPECT_EQ(Shell("cp \"$0\" UI_ICON/NEW.png", point_, dir_.File("new.png")).exitStatus, 0);
    EXPECT_EQ(Shell("cp \"$0\" UI_ICON/PIC.png", point_, dir_.File("exact.ico")).exitStatus, 0);  // replaces PIC
    // A picture that cannot be read fails the close and stores nothing,
    // neither a new image nor over an old one.
    ProgramResult broken = Shell("cp \"$0\" UI_ICON/BROKEN.png", point_, dir_.File("broken.png"));
    EXPECT_NE(broken.exitStatus, 0);
    EXPECT_NE(broken.standardError.find("Invalid argument"), std::string::npos) << broken.standardError;
    EXPECT_NE(Shell("cp \"$0\" UI_ICON/TINY.png", point_, dir_.File("broken.png")).exitStatus, 0);
    EXPECT_EQ(ReadFileBytes(In("UI_ICON/TINY")), kTiny);
    // The view is not removed or renamed; its object is.
    EXPECT_NE(Shell("rm UI_ICON/NEW.png", point_).exitStatus, 0);
    EXPECT_NE(Shell("mv UI_ICON/NEW.png UI_ICON/OTHER.png", point_).exitStatus, 0);
    // The new image shows its rendering at once; its times are its object's.
    EXPECT_EQ(Shell("test -s UI_ICON/NEW.png && test ! -e UI_ICON/BROKEN.png && touch UI_ICON/NEW.png", point_)
                  .exitStatus,
              0);
    // An image rewritten as a plain file shows its new rendering at once.
    const std::vector<uint8_t> other = {1, 0, 2, 0, 4, 5};
    WriteFileBytes(dir_.File("other.raw"), other);
    ASSERT_EQ(Shell("cp \"$0\" UI_ICON/REAL", point_, dir_.File("other.raw")).exitStatus, 0);
    const std::vector<uint8_t> shown = ReadFileBytes(In("UI_ICON/TINY.png"));
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(Shell("cp UI_ICON/REAL UI_ICON/TINY", point_).exitStatus, 0);
    EXPECT_NE(ReadFileBytes(In("UI_ICON/TINY.png")), shown);
    EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  }
  ExpectConsistent();
  auto stored = Find(file_, "UI_ICON/NEW");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, Imported(dir_.File("new.png")));
  EXPECT_EQ(stored->content.size(), 4u + 32 * 32);
  auto replaced = Find(file_, "UI_ICON/PIC");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->content, Imported(dir_.File("exact.ico")));
  EXPECT_FALSE(Find(file_, "UI_ICON/BROKEN"));
  EXPECT_FALSE(Find(file_, "UI_ICON/OTHER"));
  auto tiny = Find(file_, "UI_ICON/TINY");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->content, std::vector<uint8_t>({1, 0, 2, 0, 4, 5}));
  // The mount's rendering of the stored pictures is png's.
  auto mount = MountIt(false, "images");
  ASSERT_TRUE(mount->mounted());
  EXPECT_EQ(ReadFileBytes(In("UI_ICON/NEW.png")), Rendered("UI_ICON~NEW"));
  EXPECT_EQ(ReadFileBytes(In("UI_ICON/TINY.png")), Rendered("UI_ICON~TINY"));
}

TEST_F(MountImagesTest, APictureForAFullStorageFailsTheCloseAndStoresNothing) {
  WriteFileBytes(dir_.File("new.png"), test_support::RgbaPng(20, 30, Gradient(20, 30)));
  PutObject(file_, "~TINY", kTiny);  // 6 bytes: the 32 x 32 picture needs more
  auto mount = MountIt(true, "images");
  ASSERT_TRUE(mount->mounted());
  // Files of falling sizes, each written until the storage is full: fewer
  // than 256 bytes are left, and an image takes 1,028.
  ProgramResult fill = Shell(
      "for size in 4000000 400000 40000 4000 400 100; do for i in 1 2 3 4 5 6 7 8 9 10 11; do "
      "head -c $size /dev/zero > fill$size.$i 2>/dev/null || break; done; done; exit 0",
      point_);
  ASSERT_EQ(fill.exitStatus, 0);
  // A new image is taken away again; an existing one keeps its bytes.
  for (const char* target : {"NEW.png", "TINY.png"}) {
    SCOPED_TRACE(target);
    ProgramResult copy = Shell("cp \"$0\" " + std::string(target), point_, dir_.File("new.png"));
    EXPECT_NE(copy.exitStatus, 0);
    EXPECT_NE(copy.standardError.find("No space left on device"), std::string::npos) << copy.standardError;
  }
  EXPECT_EQ(Shell("test ! -e NEW && test ! -e NEW.png", point_).exitStatus, 0);
  ASSERT_TRUE(fs::exists(In("TINY")));
  EXPECT_EQ(ReadFileBytes(In("TINY")), kTiny);
  EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  ExpectConsistent();
  EXPECT_FALSE(Find(file_, "NEW"));
  auto tiny = Find(file_, "TINY");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->content, kTiny);
}

// What ordinary writers do to a NAME.png (rsync's temporary file renamed to
// it, cp -p setting its times) makes an image, named as `import` names the
// file; a second rsync run also succeeds.
TEST_F(MountImagesTest, OrdinaryWritersMakeImagesNamedAsImportNamesThem) {
  const std::string kLong = "application-x-executable-symbolic";
  fs::create_directories(dir_.File("sync"));
  WriteFileBytes(dir_.File("calc32.png"), test_support::RgbaPng(20, 30, Gradient(20, 30)));
  WriteFileBytes(dir_.File("kept.png"), test_support::RgbaPng(40, 24, Gradient(40, 24)));
  WriteFileBytes(dir_.File("sync/folder.symbolic.png"), test_support::RgbaPng(16, 16, Gradient(16, 16)));
  WriteFileBytes(dir_.File("sync/" + kLong + ".png"), test_support::RgbaPng(36, 36, Gradient(36, 36)));
  const struct {
    std::string command;  // run in the mount point, $0 the host folder
    struct Made {
      std::string file;     // on the host
      std::string written;  // in UI_ICON
      std::string image;
    };
    std::vector<Made> made;
  } cases[] = {
      {"cp \"$0/calc32.png\" UI_ICON/", {{"calc32.png", "calc32.png", "CALC32"}}},
      {"cp -p \"$0/kept.png\" UI_ICON/ && touch -d @1000000000 UI_ICON/kept.png", {{"kept.png", "kept.png", "KEPT"}}},
      {"rsync -a \"$0/sync/\" UI_ICON/ && rsync -a \"$0/sync/\" UI_ICON/",
       {{"sync/folder.symbolic.png", "folder.symbolic.png", "FOLDER"},
        {"sync/" + kLong + ".png", kLong + ".png", "APPLICATION-X-EXECUTAB_907630FA"}}},
      // An entry renamed to its own NAME.png becomes that image in place.
      {"cp \"$0/calc32.png\" UI_ICON/logo && mv UI_ICON/logo UI_ICON/logo.png", {{"calc32.png", "logo.png", "logo"}}},
  };
  {
    auto mount = MountIt(true, "images");
    ASSERT_TRUE(mount->mounted());
    for (const auto& row : cases) {
      SCOPED_TRACE(row.command);
      ProgramResult result = Shell(row.command, point_, dir_.path());
      EXPECT_EQ(result.exitStatus, 0) << result.standardError << mount->Log();
      // The name written reads back as the image's view.
      for (const auto& made : row.made) {
        const std::string written = In("UI_ICON/" + made.written);
        const std::string view = In("UI_ICON/" + made.image + ".png");
        ASSERT_TRUE(fs::exists(view)) << view;
        EXPECT_EQ(ReadFileBytes(written), ReadFileBytes(view));
      }
    }
    EXPECT_EQ(mount->Unmount(), 0) << mount->Log();
  }
  ExpectConsistent();
  std::vector<std::string> names;
  for (const auto& row : cases)
    for (const auto& made : row.made) {
      SCOPED_TRACE(made.written);
      names.push_back(made.image);
      auto stored = Find(file_, "UI_ICON/" + made.image);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->content, Imported(dir_.File(made.file)));
    }
  // Nothing else: no raw PNG, no temporary file left.
  std::sort(names.begin(), names.end());
  ProgramResult listing = Stowtool({"ls", file_ + "~UI_ICON"}, dir_.path());
  std::vector<std::string> listed;
  std::istringstream lines(listing.standardOutput);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);
}

}  // namespace
