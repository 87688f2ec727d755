// stowtool import with pictures as people have them: every real icon of the
// fixture set goes in; an exact 32 x 32 16-colour image gives pixstow's bytes
// wherever it sits in an icon; small pictures give the results the scaling
// and mapping rules predict; broken and hostile pictures are refused by
// name while the rest are stored.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY)

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/color_table.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/picture_writer.hpp"
#include "tests/support/stowtool_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ImageObject;
using test_support::ProgramResult;
using test_support::Text;
using PictureImportTest = test_support::StowtoolFixture;
using ByteVector = std::vector<uint8_t>;

const std::string kFixtures = std::string(PIXSTOW_SOURCE_DIR) + "/tests/data/pictures";

std::vector<std::string> FixtureFiles() {
  std::vector<std::string> files;
  DIR* directory = opendir(kFixtures.c_str());
  if (directory == nullptr) return files;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    for (const char* suffix : {".png", ".ico", ".bmp", ".gif"})
      if (name.size() > 4 && name.compare(name.size() - 4, 4, suffix) == 0) files.push_back(name);
  }
  closedir(directory);
  std::sort(files.begin(), files.end());
  return files;
}

std::string UpperStem(const std::string& file) {
  std::string stem = file.substr(0, file.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return stem;
}

ByteVector Solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> colour) {
  ByteVector rgba;
  for (uint32_t i = 0; i < width * height; ++i) rgba.insert(rgba.end(), colour.begin(), colour.end());
  return rgba;
}

TEST_F(PictureImportTest, EveryRealIconOfTheFixtureSetImports) {
  const std::vector<std::string> files = FixtureFiles();
  ASSERT_GE(files.size(), 30u);
  std::vector<std::string> arguments = {"import", "icons.dat"};
  for (const std::string& file : files) arguments.push_back(kFixtures + "/" + file);
  ProgramResult result = Stow(arguments);
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  std::string names;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    names += UpperStem(file) + "\n";
    const std::string object = Ok({"cat", "icons.dat~UI_ICON~" + UpperStem(file)});
    ASSERT_EQ(object.size(), 4u + 1024);
    EXPECT_EQ(object.substr(0, 4), std::string("\x20\x00\x20\x00", 4));
    EXPECT_TRUE(std::all_of(object.begin() + 4, object.end(), [](char c) { return uint8_t(c) <= 15; }));
    // Not blank: every one of these pictures has opaque pixels.
    EXPECT_TRUE(std::any_of(object.begin() + 4, object.end(), [](char c) { return c != 15; }));
  }
  EXPECT_EQ(Ok({"ls", "icons.dat~UI_ICON"}), names);
  ExpectConsistent("icons.dat");
}

TEST_F(PictureImportTest, AnExactImageGivesPixstowsBytesWhereverItSitsInTheIcon) {
  // The table as the palette, so palette index p is table index p.
  std::vector<std::array<uint8_t, 4>> palette;
  for (const ColorEntry& c : ColorTable) palette.push_back({c.blue, c.green, c.red, 0});
  const test_support::IconPicture known = test_support::KnownIcon();
  const ByteVector indices(known.pixels.begin(), known.pixels.end());
  const std::vector<bool> transparent(known.transparent.begin(), known.transparent.end());
  const ByteVector exact = test_support::IconBitmap(32, 32, 4, palette, indices, transparent);
  const ByteVector big = test_support::RgbaPng(48, 48, Solid(48, 48, {0, 0, 255, 255}));
  const ByteVector deep = test_support::IconBitmap(32, 32, 32, {}, Solid(32, 32, {0, 255, 0, 255}), {});
  test_support::WriteFileBytes(dir_.File("later.ico"),
                               test_support::BuildIconFile({{48, 48, 0, 32, big}, {32, 32, 0, 32, deep},
                                                            {32, 32, 16, 4, exact}}));
  test_support::WriteFileBytes(dir_.File("first.ico"),
                               test_support::BuildIconFile({{32, 32, 16, 4, exact}, {48, 48, 0, 32, big}}));
  Ok({"import", "s.dat", "later.ico", "first.ico"});
  const std::string expected = Text(ImageObject(32, 32, test_support::ExpectedIndices(known)));
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~LATER"}), expected);
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~FIRST"}), expected);
  // pixstow reads only the first image: the same bytes from first.ico, and
  // a refusal of later.ico.
  ProgramResult run = test_support::RunProgram(PIXSTOW_BINARY, {"first.ico", "p.dat"}, dir_.path());
  ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~FIRST"}), expected);
  EXPECT_NE(test_support::RunProgram(PIXSTOW_BINARY, {"later.ico", "p.dat"}, dir_.path()).exitStatus, 0);
}

TEST_F(PictureImportTest, AnExactIconWithColoursOutsideTheTableIsMappedNotBlackened) {
  // Palette entry 3 is {blue 0xF0, green 0x20, red 0x20}: pixstow finds no
  // such table colour and stores 0 (black). Nearest in CIELAB is blue (12):
  // L*a*b* (33.2, 68.7, -97.9) lies 14.5 from blue's (32.3, 79.2, -107.9),
  // 44.3 from dark blue's (13.0, 47.5, -64.7), farther from the rest.
  test_support::IconPicture picture;
  picture.palette[3] = {0xF0, 0x20, 0x20, 0};
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = i < 512 ? 3 : 9;
  test_support::WriteIcon(dir_.File("bluish.ico"), picture);
  Ok({"import", "s.dat", "bluish.ico"});
  ByteVector expected(1024, 9);
  std::fill(expected.begin(), expected.begin() + 512, 12);
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~BLUISH"}), Text(ImageObject(32, 32, expected)));
  ProgramResult run = test_support::RunProgram(PIXSTOW_BINARY, {"bluish.ico", "p.dat"}, dir_.path());
  ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
  std::fill(expected.begin(), expected.begin() + 512, 0);
  EXPECT_EQ(Ok({"cat", "p.dat~UI_ICON~BLUISH"}), Text(ImageObject(32, 32, expected)));
}

TEST_F(PictureImportTest, SmallPicturesGiveTheResultsTheRulesPredict) {
  // Black and white checkerboard, 64 x 64: each output pixel is linear 0.5,
  // L* 76.07 (116 x cbrt(0.5) - 16); light grey 0xC0 is L* 77.70, 1.63 away,
  // white 23.9 and dark grey 22.5: all light grey (7).
  ByteVector checker;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      checker.insert(checker.end(), {v, v, v, 255});
    }
  test_support::WriteFileBytes(dir_.File("checker.png"), test_support::RgbaPng(64, 64, checker));
  // Red beside blue, 2 x 1: 32 x 16 in rows 8 to 23, the rest transparent.
  test_support::WriteFileBytes(dir_.File("pair.png"),
                               test_support::RgbaPng(2, 1, {255, 0, 0, 255, 0, 0, 255, 255}));
  // Alpha 127 of 255 is below half: all 15; 128 is not: the colour.
  test_support::WriteFileBytes(dir_.File("faint.png"), test_support::RgbaPng(4, 4, Solid(4, 4, {0, 128, 0, 127})));
  test_support::WriteFileBytes(dir_.File("half.png"), test_support::RgbaPng(4, 4, Solid(4, 4, {0, 128, 0, 128})));
  ProgramResult result = Stow({"import", "--report", "s.dat", "checker.png", "pair.png", "faint.png", "half.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;

  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~CHECKER"}), Text(ImageObject(32, 32, ByteVector(1024, 7))));
  ByteVector pair(1024, kTransparentIndex);
  for (int y = 8; y < 24; ++y)
    for (int x = 0; x < 32; ++x) pair[y * 32 + x] = x < 16 ? 9 : 12;
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~PAIR"}), Text(ImageObject(32, 32, pair)));
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~FAINT"}), Text(ImageObject(32, 32, ByteVector(1024, 15))));
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~HALF"}), Text(ImageObject(32, 32, ByteVector(1024, 2))));

  // The report: the checkerboard's error is light grey's CIEDE2000 from
  // L* 76.07 (about 1.1; only lightness differs), the others' are 0.
  EXPECT_EQ(result.standardOutput.substr(0, result.standardOutput.find('\n')).substr(0, 45),
            "checker.png: CHECKER: 64 x 64 PNG, mean colou");
  // Red and blue keep their hue; a picture without coloured pixels has no
  // hue figure.
  EXPECT_NE(result.standardOutput.find("pair.png: PAIR: 2 x 1 PNG, mean colour error 0.00, hue kept 1.00\n"),
            std::string::npos);
  EXPECT_NE(result.standardOutput.find("faint.png: FAINT: 4 x 4 PNG, mean colour error 0.00\n"), std::string::npos);
}

TEST_F(PictureImportTest, DitheringIsAsked) {
  // A grey ramp: mapped alone it turns into bands; dithered it mixes
  // neighbouring colours, so more distinct rows of pixels appear.
  ByteVector ramp;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const uint8_t v = static_cast<uint8_t>(x * 8);
      ramp.insert(ramp.end(), {v, v, v, 255});
    }
  test_support::WriteFileBytes(dir_.File("ramp.png"), test_support::RgbaPng(32, 32, ramp));
  Ok({"import", "plain.dat", "ramp.png"});
  Ok({"import", "--dither", "dithered.dat", "ramp.png"});
  const std::string plain = Ok({"cat", "plain.dat~UI_ICON~RAMP"});
  const std::string dithered = Ok({"cat", "dithered.dat~UI_ICON~RAMP"});
  Ok({"import", "--dither=diffuse", "diffused.dat", "ramp.png"});
  Ok({"import", "--dither=ordered", "ordered.dat", "ramp.png"});
  const std::string ordered = Ok({"cat", "ordered.dat~UI_ICON~RAMP"});
  // Without dithering every row is the same; with it, rows differ. The
  // ordered pattern repeats every 4 rows.
  for (int y = 1; y < 32; ++y) EXPECT_EQ(plain.substr(4 + y * 32, 32), plain.substr(4, 32));
  EXPECT_NE(dithered.substr(4 + 32, 32), dithered.substr(4, 32));
  EXPECT_EQ(Ok({"cat", "diffused.dat~UI_ICON~RAMP"}), dithered);
  EXPECT_NE(ordered.substr(4 + 32, 32), ordered.substr(4, 32));
  for (int y = 4; y < 32; ++y) EXPECT_EQ(ordered.substr(4 + y * 32, 32), ordered.substr(4 + (y % 4) * 32, 32));

  const ProgramResult wrong = Stow({"import", "--dither=bayer", "other.dat", "ramp.png"});
  EXPECT_EQ(wrong.exitStatus, 2);
  EXPECT_NE(wrong.standardError.find("--dither is 'ordered' or 'diffuse', not 'bayer'"), std::string::npos);
}

TEST_F(PictureImportTest, BrokenAndHostilePicturesAreRefusedByNameAndTheRestStored) {
  const ByteVector good = test_support::RgbaPng(8, 8, Solid(8, 8, {255, 0, 0, 255}));
  test_support::WriteFileBytes(dir_.File("good.png"), good);
  test_support::WriteFileBytes(dir_.File("cut.png"), ByteVector(good.begin(), good.end() - 30));
  ByteVector wide = good;  // IHDR width 20000, its CRC made right again
  wide[16] = 0, wide[17] = 0, wide[18] = 0x4E, wide[19] = 0x20;
  const uint32_t crc = test_support::Crc32(wide.data() + 12, 17);
  for (int i = 0; i < 4; ++i) wide[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  test_support::WriteFileBytes(dir_.File("wide.png"), wide);
  test_support::WriteFileText(dir_.File("notes.txt"), "just text");
  test_support::WriteFileBytes(dir_.File("empty.ico"), {0, 0, 1, 0, 0, 0});
  ProgramResult result = Stow({"import", "s.dat", "cut.png", "wide.png", "good.png", "notes.txt", "empty.ico"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "stowtool import: cut.png: not a readable PNG: the file ends too soon\n"
            "stowtool import: wide.png: claims 20,000 x 8 pixels, over 16,384 on a side\n"
            "stowtool import: notes.txt: not a picture this tool reads (icon, PNG, BMP, GIF, SVG, WebP, JPEG, ICNS or XPM)\n"
            "stowtool import: empty.ico: an icon of no images\n");
  EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), "GOOD\n");
  EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~GOOD"}), Text(ImageObject(32, 32, ByteVector(1024, 9))));
}


// Anything but a regular file is refused at once, without waiting on it:
// the run goes on and stores the rest. `timeout` bounds the test's wait
// should an open block (a named pipe without a writer).
TEST_F(PictureImportTest, AnythingButARegularFileIsRefusedAtOnceAndTheRestStored) {
  test_support::WriteFileBytes(dir_.File("good.png"), test_support::RgbaPng(8, 8, Solid(8, 8, {255, 0, 0, 255})));
  ASSERT_EQ(::mkfifo(dir_.File("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.File("folder.png").c_str(), 0700), 0);
  const struct {
    std::string picture;
    std::string refusal;
  } cases[] = {
      {"pipe.png", "pipe.png: a named pipe, not a regular file"},
      {"folder.png", "folder.png: a folder, not a regular file"},
      {"/dev/null", "/dev/null: a device, not a regular file"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.picture);
    ::unlink(dir_.File("s.dat").c_str());
    ProgramResult result = test_support::RunProgram(
        "/usr/bin/timeout", {"30", STOWTOOL_BINARY, "import", "s.dat", row.picture, "good.png"}, dir_.path());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "stowtool import: " + row.refusal + "\n");
    EXPECT_EQ(Ok({"cat", "s.dat~UI_ICON~GOOD"}), Text(ImageObject(32, 32, ByteVector(1024, 9))));
  }
}

// Image names: one per picture of a run (the first keeps it), long ones
// shortened the same way every time, and -n leaves what was there alone.
TEST_F(PictureImportTest, NoPictureOfARunIsLostForItsName) {
  const ByteVector red = test_support::RgbaPng(8, 8, Solid(8, 8, {255, 0, 0, 255}));
  const ByteVector white = test_support::RgbaPng(8, 8, Solid(8, 8, {255, 255, 255, 255}));
  const std::string kLong = "application-x-executable-symbolic";
  for (const char* file : {"folder.png", "keep.png"}) test_support::WriteFileBytes(dir_.File(file), red);
  for (const std::string& file : {std::string("folder.symbolic.png"), std::string("Folder.ico.png"),
                                  kLong + ".png", kLong + "-rtl.png", std::string("old.png")})
    test_support::WriteFileBytes(dir_.File(file), white);
  const std::string redImage = Text(ImageObject(32, 32, ByteVector(1024, 9)));
  // The image names the shortening rule gives (first 22 bytes, '_', FNV-1a).
  const std::string kShort = "APPLICATION-X-EXECUTAB_907630FA";
  const std::string kShortRtl = "APPLICATION-X-EXECUTAB_AC0720BD";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string error;
    std::string listing;
  } cases[] = {
      {{"import", "s.dat", "folder.png", "folder.symbolic.png", "Folder.ico.png"},
       1,
       "",
       "stowtool import: folder.symbolic.png: image name FOLDER is taken by folder.png in this run; skipped\n"
       "stowtool import: Folder.ico.png: image name FOLDER is taken by folder.png in this run; skipped\n",
       "KEEP\nOLD\nFOLDER\n"},
      {{"import", "s.dat", kLong + ".png", kLong + "-rtl.png"},
       0,
       kLong + ".png: stored as " + kShort + " (name shortened)\n" + kLong + "-rtl.png: stored as " + kShortRtl +
           " (name shortened)\n",
       "",
       "KEEP\nOLD\n" + kShort + "\n" + kShortRtl + "\n"},
      // --name is taken as given: too long is refused, not shortened.
      {{"import", "--name", kLong, "s.dat", "keep.png"},
       1,
       "",
       "stowtool import: keep.png: Image name \"APPLICATION-X-EXECUTABLE-SYMBOLIC\" is longer than 31 characters.\n"
       "stowtool import: s.dat~UI_ICON: no icon could be stored; the storage is unchanged (error 22)\n",
       "KEEP\nOLD\n"},
      // An image that was there is kept and reported; -n keeps it quietly.
      {{"import", "s.dat", "old.png", "folder.png"},
       1,
       "",
       "stowtool import: s.dat~UI_ICON~OLD: exists (-f replaces it, -n keeps it) (error 17)\n",
       "KEEP\nOLD\nFOLDER\n"},
      {{"import", "-n", "s.dat", "old.png", "folder.png"}, 0, "", "", "KEEP\nOLD\nFOLDER\n"},
      {{"import", "--no-clobber", "s.dat", "old.png", "keep.png"}, 0, "", "", "KEEP\nOLD\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(Join(row.arguments));
    // On a storage holding KEEP and OLD; a shortening run twice: the same names each time.
    for (int run = 0; run < (row.output.empty() ? 1 : 2); ++run) {
      ::unlink(dir_.File("s.dat").c_str());
      Ok({"import", "s.dat", "keep.png"});
      Ok({"import", "--name", "OLD", "s.dat", "keep.png"});  // red, as KEEP
      ProgramResult result = Stow(row.arguments);
      EXPECT_EQ(result.exitStatus, row.status);
      EXPECT_EQ(result.standardOutput, row.output);
      EXPECT_EQ(result.standardError, row.error);
      EXPECT_EQ(Ok({"ls", "s.dat~UI_ICON"}), row.listing);
      // The first of a run keeps its name; -n keeps the old OLD.
      for (const char* kept : {"FOLDER", "OLD", "KEEP"}) {
        if (row.listing.find(std::string(kept) + "\n") != std::string::npos) {
          EXPECT_EQ(Ok({"cat", std::string("s.dat~UI_ICON~") + kept}), redImage) << kept;
        }
      }
    }
  }
}

}  // namespace

#endif
