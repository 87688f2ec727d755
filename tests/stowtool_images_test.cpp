// stowtool's icon verbs: import stores icons exactly as pixstow does, many in
// one save; ico writes icon files, byte for byte as the icon format lays them
// out, that pixstow reads back to the same stored bytes.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/icon_writer.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ExpectedIndices;
using test_support::IconPicture;
using test_support::ImageObject;
using test_support::KnownIcon;
using test_support::ProgramResult;
using test_support::Text;
using ImportTest = test_support::StowtoolFixture;
using IcoTest = test_support::StowtoolFixture;

// A second picture, unlike KnownIcon: stripes of 9 and 12, no mask.
IconPicture StripedIcon() {
  IconPicture picture;
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = (i / 32) % 2 == 0 ? 9 : 12;
  return picture;
}

TEST_F(ImportTest, StoresEachIconAsPixstowDoesInANewStorage) {
  test_support::WriteIcon(dir_.File("face.ico"), KnownIcon());
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0755), 0);
  test_support::WriteIcon(dir_.File("sub/b.c.ico"), StripedIcon());
  ProgramResult result = Stow({"import", "new.dat", "face.ico", "sub/b.c.ico"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput + result.standardError, "");

  // A new storage gets the standard directories; the images land in UI_ICON
  // named as pixstow names them (file name up to its first '.', upper case).
  EXPECT_EQ(Ok({"ls", "new.dat"}), "UIW_WINDOW\nUI_BITMAP\nUI_ICON\nUI_HELP\n");
  EXPECT_EQ(Ok({"ls", "new.dat~UI_ICON"}), "FACE\nB\n");
  EXPECT_EQ(Ok({"cat", "new.dat~UI_ICON~FACE"}), Text(ImageObject(32, 32, ExpectedIndices(KnownIcon()))));
  EXPECT_EQ(Ok({"cat", "new.dat~UI_ICON~B"}), Text(ImageObject(32, 32, ExpectedIndices(StripedIcon()))));
  EXPECT_EQ(Ok({"find", "--id", "0", "new.dat~UI_ICON"}),
            "new.dat~UI_ICON~.\nnew.dat~UI_ICON~..\nnew.dat~UI_ICON~FACE\nnew.dat~UI_ICON~B\n");

  // pixstow, run once per icon, stores the same bytes under the same names.
  for (const char* icon : {"face.ico", "sub/b.c.ico"}) {
    ProgramResult run = test_support::RunProgram(PIXSTOW_BINARY, {icon, "p.dat"}, dir_.path());
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
  }
  EXPECT_EQ(Ok({"ls", "p.dat~UI_ICON"}), "FACE\nB\n");
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~FACE"}), Ok({"cat", "new.dat~UI_ICON~FACE"}));
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~B"}), Ok({"cat", "new.dat~UI_ICON~B"}));
  // Both files have the same layout: the same blocks in the same places.
  EXPECT_EQ(test_support::ReadFileBytes(dir_.File("p.dat")).size(),
            test_support::ReadFileBytes(dir_.File("new.dat")).size());
  ExpectConsistent("new.dat");
}

TEST_F(ImportTest, UnusableIconsAreReportedAndSkipped) {
  Ok({"new", "s.dat"});
  test_support::WriteIcon(dir_.File("good.ico"), KnownIcon());
  test_support::WriteFileText(dir_.File("junk.ico"), "not an icon at all");
  // Cut inside its mask: pixstow refuses it, and so does the picture reader.
  IconPicture small = KnownIcon();
  small.truncateTo = 6 + 16 + 700;
  test_support::WriteIcon(dir_.File("small.ico"), small);
  const std::string longName(32, 'L');
  test_support::WriteIcon(dir_.File(longName + ".ico"), KnownIcon());
  const std::string before = Bytes("s.dat");

  ProgramResult result =
      Stow({"import", "--backups", "2", "s.dat", "junk.ico", "good.ico", "missing.ico", "small.ico", longName + ".ico"});
  EXPECT_EQ(result.exitStatus, 1);
  // A long name is shortened: its first 22 bytes, '_', the FNV-1a hash of it.
  const std::string shortened = std::string(22, 'L') + "_958AFBC5";
  EXPECT_EQ(result.standardOutput, longName + ".ico: stored as " + shortened + " (name shortened)\n");
  EXPECT_EQ(result.standardError,
            "stowtool import: junk.ico: not a picture this tool reads (icon, PNG, BMP, GIF, SVG, WebP, JPEG, ICNS or XPM)\n"
            "stowtool import: missing.ico: Error opening source file: missing.ico\n"
            "stowtool import: small.ico: no usable image in the icon: an icon image lies past the end of the file\n");
  // The usable icons went in, with one save: one backup, the file as it was.
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "GOOD\n" + shortened + "\n");
  EXPECT_EQ(Bytes("s.BK1"), before);
  EXPECT_FALSE(test_support::FileExists(dir_.File("s.BK2")));

  // Nothing usable: nothing is written, not even a new storage.
  ProgramResult none = Stow({"import", "other.dat", "junk.ico"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_FALSE(test_support::FileExists(dir_.File("other.dat")));
}

TEST_F(ImportTest, NamesDirectoriesAndRefusals) {
  Ok({"new", "s.dat"});
  test_support::WriteIcon(dir_.File("face.ico"), KnownIcon());
  test_support::WriteIcon(dir_.File("stripes.ico"), StripedIcon());

  // --name for a single icon, upper-cased as pixstow does; DIR given.
  Ok({"import", "--name", "Mine", "s.dat~UI_BITMAP", "face.ico"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_BITMAP"}), "MINE\n");
  // The same name again replaces the image with -f, and keeps one entry.
  Ok({"import", "-f", "--name", "mine", "s.dat~UI_BITMAP", "stripes.ico"});
  EXPECT_EQ(Ok({"ls", "s.dat~UI_BITMAP"}), "MINE\n");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_BITMAP~MINE"}), Text(ImageObject(32, 32, ExpectedIndices(StripedIcon()))));

  const std::string before = Bytes("s.dat");
  ProgramResult two = Stow({"import", "--name", "X", "s.dat", "face.ico", "stripes.ico"});
  EXPECT_EQ(two.exitStatus, 2);
  EXPECT_EQ(two.standardError, "stowtool import: --name is for a single PICTURE (see 'stowtool import --help')\n");
  ProgramResult missingDir = Stow({"import", "s.dat~NOPE", "face.ico"});
  EXPECT_EQ(missingDir.exitStatus, 1);
  EXPECT_EQ(missingDir.standardError, "stowtool import: s.dat~NOPE: not found (error 2)\n");
  Ok({"mkdir", "s.dat~UI_ICON~FACE"});
  const std::string withDirectory = Bytes("s.dat");
  ProgramResult onDirectory = Stow({"import", "s.dat", "face.ico"});
  EXPECT_EQ(onDirectory.exitStatus, 1);
  EXPECT_EQ(onDirectory.standardError, "stowtool import: s.dat~UI_ICON~FACE: is a directory; the image is skipped (error 21)\n");
  EXPECT_EQ(Bytes("s.dat"), withDirectory);  // nothing stored, nothing saved
  EXPECT_NE(before, withDirectory);
}

// The icon file of 32 x 32 indices, written from the icon format.
std::vector<uint8_t> ExpectedIconFile(const std::vector<uint8_t>& indices, bool maskFifteen) {
  std::vector<uint8_t> file = {0, 0, 1, 0, 1, 0,                   // reserved, type 1, one image
                               32, 32, 16, 0, 1, 0, 4, 0,          // 32 x 32, 16 colours, 1 plane, 4 bits
                               0xE8, 0x02, 0, 0, 22, 0, 0, 0,      // 744 bytes at offset 22
                               40, 0, 0, 0, 32, 0, 0, 0, 64, 0, 0, 0,  // header size, width, 2 x height
                               1, 0, 4, 0, 0, 0, 0, 0,             // planes, bits, no compression
                               0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 640 bytes of bitmaps, no resolution
                               16, 0, 0, 0, 0, 0, 0, 0};           // 16 colours used
  const uint8_t palette[16][3] = {{0, 0, 0},       {0, 0, 0x80},    {0, 0x80, 0},    {0, 0x80, 0x80},
                                  {0x80, 0, 0},    {0x80, 0, 0x80}, {0x80, 0x80, 0}, {0xC0, 0xC0, 0xC0},
                                  {0x80, 0x80, 0x80}, {0, 0, 0xFF}, {0, 0xFF, 0},    {0, 0xFF, 0xFF},
                                  {0xFF, 0, 0},    {0xFF, 0, 0xFF}, {0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF}};
  for (const auto& colour : palette) file.insert(file.end(), {colour[0], colour[1], colour[2], 0});
  for (int row = 31; row >= 0; --row)
    for (int x = 0; x < 32; x += 2)
      file.push_back(static_cast<uint8_t>(indices[row * 32 + x] * 16 + indices[row * 32 + x + 1]));
  for (int row = 31; row >= 0; --row)
    for (int x = 0; x < 32; x += 8) {
      uint8_t bits = 0;
      for (int k = 0; k < 8; ++k)
        if (maskFifteen && indices[row * 32 + x + k] == 15) bits |= static_cast<uint8_t>(0x80 >> k);
      file.push_back(bits);
    }
  return file;
}

TEST_F(IcoTest, WritesTheIconFormatByteForByteAndPixstowReadsItBack) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  const std::vector<uint8_t> indices = ExpectedIndices(KnownIcon());

  Ok({"ico", "s.dat~UI_ICON~FOLDER", "plain.ico"});
  const std::vector<uint8_t> plain = test_support::ReadFileBytes(dir_.File("plain.ico"));
  EXPECT_EQ(plain.size(), 766u);
  EXPECT_EQ(plain, ExpectedIconFile(indices, false));
  Ok({"ico", "--transparent", "s.dat~UI_ICON~FOLDER", "masked.ico"});
  EXPECT_EQ(test_support::ReadFileBytes(dir_.File("masked.ico")), ExpectedIconFile(indices, true));
  EXPECT_EQ(Ok({"ico", "s.dat~UI_ICON~FOLDER", "-"}), Text(plain));

  // Either icon gives pixstow the stored bytes back.
  for (const char* icon : {"plain.ico", "masked.ico"}) {
    SCOPED_TRACE(icon);
    ProgramResult run = test_support::RunProgram(PIXSTOW_BINARY, {icon, "back.dat", "BACK"}, dir_.path());
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
    EXPECT_EQ(Ok({"cat", "back.dat~UI_ICON~BACK"}), Ok({"cat", "s.dat~UI_ICON~FOLDER"}));
  }
}

TEST_F(IcoTest, AFolderGetsOneIconPerImageAndOtherSizesAreRefused) {
  PixstowStorage("s.dat", "FOLDER", KnownIcon());
  PutBytes("s.dat~UI_ICON~TINY", ImageObject(2, 1, {1, 2}));
  PutBytes("s.dat~UI_ICON~TEXT", {'t'});
  ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0755), 0);
  ProgramResult result = Stow({"ico", "s.dat~UI_ICON", "out"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "stowtool ico: s.dat~UI_ICON~TINY: 2 x 1 pixels; an icon holds 32 x 32 (error 22)\n");
  EXPECT_EQ(test_support::ReadFileBytes(dir_.File("out/FOLDER.ico")),
            ExpectedIconFile(ExpectedIndices(KnownIcon()), false));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"out", "s.dat"}));

  ProgramResult tiny = Stow({"ico", "s.dat~UI_ICON~TINY", "tiny.ico"});
  EXPECT_EQ(tiny.exitStatus, 1);
  EXPECT_FALSE(test_support::FileExists(dir_.File("tiny.ico")));
  ProgramResult notFolder = Stow({"ico", "s.dat~UI_ICON", "nofolder"});
  EXPECT_EQ(notFolder.exitStatus, 1);
  EXPECT_EQ(notFolder.standardError,
            "stowtool ico: nofolder: no such folder (several images are written into a folder) (error 2)\n");
  EXPECT_FALSE(test_support::FileExists(dir_.File("nofolder")));
}

}  // namespace

#else

TEST(StowtoolImagesTest, SkippedWithoutStowtool) { GTEST_SKIP() << "stowtool is not part of this build"; }

#endif
