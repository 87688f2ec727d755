// Icon validation and conversion into colour-table indices.
#include "image/icon_decode.hpp"
#include "tool/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/icon_writer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::IconColor;
using test_support::IconPicture;
using test_support::TempDir;

// These are the layout of a one-image icon: a 6-byte header and a 16-byte entry (22 bytes), a
// 40-byte bitmap header and 16 four-byte palette entries (126). Then come 32 × 32 four-bit pixels
// in 512 bytes (638), and a 32-row mask of 4 bytes per row in 128 bytes, for 766 in all.
constexpr size_t kFirstImageData = 6 + 16;  // one directory entry
constexpr size_t kColorBitmap = kFirstImageData + 40 + 64;
constexpr size_t kMask = kColorBitmap + 512;
constexpr size_t kFileSize = kMask + 128;  // 766

class IconTest : public ::testing::Test {
 protected:
  // image_ is reset before each decode, so pixels left from an earlier call cannot satisfy the
  // later "pixels empty" checks.
  IconResult DecodeBytes(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File("icon.ico");
    test_support::WriteFileBytes(path, bytes);
    image_ = ImageRecord{};
    return DecodeIcon(path, image_);
  }
  IconResult Decode(const IconPicture& picture) { return DecodeBytes(test_support::BuildIcon(picture)); }

  TempDir dir_;
  ImageRecord image_;
};

// Each palette entry is matched on blue, green and red only, so entry 1 matches despite its 0x7F
// fourth byte. Entry 2, a duplicate of entry 1, gets the same index. Entries that match nothing
// map to 0.
TEST_F(IconTest, ThePaletteMapsToTheFirstMatchingColourIgnoringItsFourthByte) {
  IconPicture picture;
  // {blue, green, red, reserved}
  picture.palette = {{
      {0x10, 0x20, 0x30, 0},     // matches nothing: 0
      {0x00, 0x00, 0xFF, 0x7F},  // red, reserved byte set
      {0x00, 0x00, 0xFF, 0},     // red again
      {0xC0, 0xC0, 0xC0, 0},     // light grey
      {0xFF, 0xFF, 0xFF, 0xFF},  // white
      {0x80, 0x80, 0x80, 0},     // dark grey
      {0x00, 0x00, 0x00, 0},     // black
      {0x00, 0x80, 0x80, 0},     // dark yellow
      {0xFF, 0x00, 0x00, 0},     // blue
      {0x00, 0x00, 0x80, 0},     // dark red
      {0x80, 0x00, 0x80, 0},     // dark magenta
      {0xFF, 0xFF, 0x00, 0},     // cyan
      {0xFF, 0x00, 0xFE, 0},     // nearly magenta: 0
      {0x80, 0x00, 0x00, 0},     // dark blue
      {0x00, 0xFF, 0x00, 0},     // green
      {0x80, 0x80, 0x00, 0},     // dark cyan
  }};
  // expected[i] is the index that palette entry i must map to. Entry 6 also maps to 0, like the
  // unmatched entries 0 and 12.
  const uint8_t expected[16] = {0, 9, 9, 7, 15, 8, 0, 3, 12, 1, 5, 14, 0, 4, 10, 6};
  // Pixel (x, y) uses palette entry (x + y) % 16, so every entry appears in each row and each
  // column.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) picture.pixels[y * 32 + x] = static_cast<uint8_t>((x + y) % 16);

  ASSERT_EQ(Decode(picture), IconResult::kDecoded);
  ASSERT_EQ(image_.pixels.size(), 1024u);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      ASSERT_EQ(image_.pixels[y * 32 + x], expected[(x + y) % 16]) << x << "," << y;

  // Flattens the palette in file byte order (blue, green, red, fourth byte). MapPalette on these
  // raw bytes must agree with the decoded pixels.
  std::vector<uint8_t> palette;
  for (const IconColor& c : picture.palette)
    palette.insert(palette.end(), {c.blue, c.green, c.red, c.reserved});
  std::array<uint8_t, 16> map = MapPalette(palette.data());
  EXPECT_TRUE(std::equal(map.begin(), map.end(), expected));
}

// The pictures use a fixed seed, so every run decodes the same pixels. Pixel values stay below 15
// because transparent pixels decode as 15, and roughly one pixel in three is marked transparent.
// The comparison runs in picture order, with row 0 at the top.
TEST_F(IconTest, RowsComeFromTheTopAndTheMaskMakesPixelsTransparent) {
  IconPicture picture;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  for (size_t i = 0; i < 1024; ++i) {
    picture.pixels[i] = static_cast<uint8_t>(next() % 15);  // 15 would hide the mask's effect
    picture.transparent[i] = next() % 3 == 0;
  }
  ASSERT_EQ(Decode(picture), IconResult::kDecoded);
  EXPECT_EQ(image_.width, 32);
  EXPECT_EQ(image_.height, 32);
  ASSERT_EQ(image_.pixels.size(), 1024u);
  for (size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(image_.pixels[i], picture.transparent[i] ? 15 : picture.pixels[i]) << "pixel " << i;
}

TEST_F(IconTest, ColourBytesAndMaskBitsMapToPixelsAsLaidOutInTheFile) {
  // Edited by hand from the layout: palette equal to the colour table, empty
  // mask, first file row (the bottom) all index 9, last file row (the top)
  // all index 12.
  std::vector<uint8_t> bytes = test_support::BuildIcon(IconPicture{});
  // Each file colour row is 16 bytes (32 pixels at 4 bits). The first row in the file is the
  // bottom of the picture and row 31 is the top, so 0x99 and 0xCC fill whole rows with 9 and 12.
  ASSERT_EQ(bytes.size(), kFileSize);
  for (size_t k = 0; k < 16; ++k) {
    bytes[kColorBitmap + k] = 0x99;
    bytes[kColorBitmap + 31 * 16 + k] = 0xCC;
  }
  // File row 1, byte 0: left pixel 1, right pixel 2 -> picture row 30, x 0 and 1.
  bytes[kColorBitmap + 16] = 0x12;
  ASSERT_EQ(DecodeBytes(bytes), IconResult::kDecoded);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(image_.pixels[i], 12) << i;
  for (size_t i = 992; i < 1024; ++i) EXPECT_EQ(image_.pixels[i], 9) << i;
  EXPECT_EQ(image_.pixels[30 * 32 + 0], 1);
  EXPECT_EQ(image_.pixels[30 * 32 + 1], 2);
  for (size_t i = 32; i < 992; ++i) {
    if (i != 960 && i != 961) {
      ASSERT_EQ(image_.pixels[i], 0) << i;
    }
  }

  // Mask: file row 0 (the bottom), byte 0, top bit = x 0 and low bit = x 7;
  // file row 31 (the top), byte 3, low bit = x 31; file row 1 byte 0 bit 6 = x 1.
  bytes[kMask + 0] = 0x81;
  bytes[kMask + 31 * 4 + 3] = 0x01;
  bytes[kMask + 4] = 0x40;
  ASSERT_EQ(DecodeBytes(bytes), IconResult::kDecoded);
  std::vector<size_t> transparent = {31, 30 * 32 + 1, 992, 999};
  for (size_t i = 0; i < 1024; ++i) {
    bool isTransparent = std::find(transparent.begin(), transparent.end(), i) != transparent.end();
    if (isTransparent) {
      EXPECT_EQ(image_.pixels[i], 15) << i;
    } else if (i < 32) {
      EXPECT_EQ(image_.pixels[i], 12) << i;
    } else if (i >= 992) {
      EXPECT_EQ(image_.pixels[i], 9) << i;
    }
  }
  // Bit 0x80 of that byte is clear, so pixel 960 keeps its colour index.
  EXPECT_EQ(image_.pixels[960], 1);  // the left pixel of that byte stays
}

// An empty mask leaves every colour index as stored, while a full mask turns all 1024 pixels into
// 15.
TEST_F(IconTest, FullAndEmptyMasks) {
  IconPicture picture;
  for (size_t i = 0; i < 1024; ++i) picture.pixels[i] = static_cast<uint8_t>(i % 16);
  ASSERT_EQ(Decode(picture), IconResult::kDecoded);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(image_.pixels[i], i % 16) << i;

  picture.transparent.fill(true);
  ASSERT_EQ(Decode(picture), IconResult::kDecoded);
  EXPECT_EQ(image_.pixels, std::vector<uint8_t>(1024, 15));
}

// An icon with zero images still counts as decoded. Otherwise only the first entry is checked: it
// must be 32 × 32 with 16 colours. A colour count of 0 and mismatched width or height are refused
// as well.
TEST_F(IconTest, OnlyTheFirstDirectoryEntryIsJudged) {
  IconPicture none;
  none.imageCount = 0;
  EXPECT_EQ(Decode(none), IconResult::kDecoded);

  IconPicture three;
  three.extraEntries = {test_support::IconEntry(16, 16, 16, 296, 4000),
                        test_support::IconEntry(48, 48, 16, 1384, 5000)};
  // Byte 4 is the low byte of the header's image count, which here counts the first entry plus the
  // two extras.
  ASSERT_EQ(test_support::BuildIcon(three)[4], 3);
  EXPECT_EQ(Decode(three), IconResult::kDecoded);

  struct Case {
    uint8_t width, height, colors;
  } refused[] = {{16, 16, 16}, {48, 48, 16}, {32, 32, 0}, {32, 32, 8},
                 {32, 16, 16}, {16, 32, 16}, {0, 0, 16},  {32, 32, 255}};
  for (const Case& c : refused) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " colours " +
                 std::to_string(c.colors));
    IconPicture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.colorCount = c.colors;
    // A fitting image later in the file does not help.
    picture.extraEntries = {test_support::IconEntry(32, 32, 16, 744, 38)};
    EXPECT_EQ(Decode(picture), IconResult::kIncompatible);
    EXPECT_TRUE(image_.pixels.empty());
  }
}

// The header's reserved field must be 0 and its type 1, so type 2 and type 0 are both refused. A
// file shorter than the 6-byte header is not an icon either; the five bytes given are one short.
TEST_F(IconTest, AWrongHeaderIsNotAnIcon) {
  IconPicture reserved;
  reserved.reserved = 1;
  EXPECT_EQ(Decode(reserved), IconResult::kNotIcon);
  IconPicture cursor;
  cursor.type = 2;
  EXPECT_EQ(Decode(cursor), IconResult::kNotIcon);
  IconPicture bitmap;
  bitmap.type = 0;
  EXPECT_EQ(Decode(bitmap), IconResult::kNotIcon);
  // Too short to hold the header at all.
  EXPECT_EQ(DecodeBytes({}), IconResult::kNotIcon);
  EXPECT_EQ(DecodeBytes({0, 0, 1, 0, 1}), IconResult::kNotIcon);
  // The header is judged before the entry.
  IconPicture both;
  both.type = 2;
  both.width = 16;
  // This picture has both a wrong type and a wrong width. Getting kNotIcon rather than
  // kIncompatible shows the header is checked first.
  EXPECT_EQ(Decode(both), IconResult::kNotIcon);
  EXPECT_TRUE(image_.pixels.empty());
}

TEST_F(IconTest, AFileThatEndsEarlyIsRefusedAsIncompatible) {
  const std::vector<uint8_t> whole = test_support::BuildIcon(IconPicture{});
  ASSERT_EQ(whole.size(), kFileSize);
  ASSERT_EQ(DecodeBytes(whole), IconResult::kDecoded);
  // Every size from a complete 6-byte header up to one byte short of the whole file is refused as
  // incompatible, not as "not an icon".
  for (size_t size : {size_t{6}, size_t{21}, kFirstImageData, kColorBitmap, kMask, kFileSize - 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(DecodeBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + size)),
              IconResult::kIncompatible);
    EXPECT_TRUE(image_.pixels.empty());
  }
}

// An offset past the end is refused. The large offsets would wrap in 32 bits once the 40-byte
// bitmap header is added: 0xFFFFFFE8 + 40 wraps to 16, 0xFFFFFFD8 + 40 to 0, and 0xFFFFFFFF + 40
// to 39.
TEST_F(IconTest, AnImageOffsetPastTheEndIsRefused) {
  IconPicture past;
  past.recordedOffset = 5000;
  EXPECT_EQ(Decode(past), IconResult::kIncompatible);
  // Near 4 GiB: offset + 40 must not wrap round to the start of the file.
  for (uint32_t offset : {0xFFFFFFFFu, 0xFFFFFFE8u, 0xFFFFFFD8u}) {
    IconPicture wrap;
    wrap.recordedOffset = offset;
    EXPECT_EQ(Decode(wrap), IconResult::kIncompatible) << offset;
  }
  // Image data further on in the file, after a gap, is found.
  IconPicture later;
  later.dataOffset = 3000;
  later.pixels.fill(4);
  ASSERT_EQ(Decode(later), IconResult::kDecoded);
  EXPECT_EQ(image_.pixels, std::vector<uint8_t>(1024, 4));
}

// The decoy's 744 bytes of image data (766 − 22) are copied to offset & 0xFFFF: offset 22 for
// 0x10016, and 3392 for 200000. In both cases they end before the real data. The real image is all
// 4 with a transparent first pixel and the decoy is all 9, so reading at the cut offset would
// show.
TEST_F(IconTest, ImageDataPastSixtyFourKiBIsReadFromItsOwnOffset) {
  // The image lies at 65,536 + 22; at offset 22 itself (the offset cut to 16
  // bits) lies a decoy image of another colour.
  for (uint32_t offset : {uint32_t{0x10000 + kFirstImageData}, uint32_t{200000}}) {
    SCOPED_TRACE(offset);
    IconPicture far;
    far.dataOffset = offset;
    far.pixels.fill(4);
    far.transparent[0] = true;
    std::vector<uint8_t> bytes = test_support::BuildIcon(far);
    IconPicture decoy;
    decoy.pixels.fill(9);
    const std::vector<uint8_t> decoyBytes = test_support::BuildIcon(decoy);
    const size_t at = offset & 0xFFFF;
    ASSERT_LE(at + (decoyBytes.size() - kFirstImageData), offset);
    std::copy(decoyBytes.begin() + kFirstImageData, decoyBytes.end(), bytes.begin() + at);
    ASSERT_EQ(DecodeBytes(bytes), IconResult::kDecoded);
    std::vector<uint8_t> expected(1024, 4);
    expected[0] = 15;
    EXPECT_EQ(image_.pixels, expected);
  }
}

// A missing file and a folder both give kCannotOpen and leave the record untouched.
TEST_F(IconTest, AFileThatCannotBeOpenedOrRead) {
  ImageRecord image;
  EXPECT_EQ(DecodeIcon(dir_.File("missing.ico"), image), IconResult::kCannotOpen);
  EXPECT_EQ(DecodeIcon(dir_.path(), image), IconResult::kCannotOpen);  // a folder
  EXPECT_TRUE(image.pixels.empty());
}

// The texts are compared exactly; only the kCannotOpen message ends with a newline.
TEST(IconMessageTest, EachFailureHasItsMessage) {
  EXPECT_EQ(IconFailureMessage(IconResult::kCannotOpen, "a.ico"),
            "Error opening source file: a.ico\n");
  EXPECT_EQ(IconFailureMessage(IconResult::kNotIcon, "a.ico"),
            "\"a.ico\" is not a Windows icon file.");
  EXPECT_EQ(IconFailureMessage(IconResult::kIncompatible, "a.ico"),
            "File \"a.ico\" is not of a compatible format.");
}

#ifdef PIXSTOW_SAMPLE_GENERATOR
// Built only when a generator path is configured. The generator's output must match the shipped
// sample byte for byte. The sample must then decode with a transparent top-left pixel, more than
// 50 transparent pixels, and more than four distinct indices in use.
TEST(SampleIconTest, TheShippedSampleIsWhatItsGeneratorMakesAndDecodes) {
  TempDir dir;
  const std::string made = dir.File("made.ico");
  test_support::ProgramResult run =
      test_support::RunProgram(PIXSTOW_SAMPLE_GENERATOR, {made}, dir.path());
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string shipped = std::string(PIXSTOW_SOURCE_DIR) + "/examples/sample.ico";
  EXPECT_EQ(test_support::ReadFileBytes(made), test_support::ReadFileBytes(shipped))
      << "regenerate with: make_sample_icon examples/sample.ico";

  ImageRecord image;
  ASSERT_EQ(DecodeIcon(shipped, image), IconResult::kDecoded);
  std::array<int, 16> counts{};
  for (uint8_t p : image.pixels) ++counts[p];
  EXPECT_GT(counts[15], 50);  // transparent corners
  EXPECT_EQ(image.pixels[0], 15);
  EXPECT_GT(std::count_if(counts.begin(), counts.end(), [](int n) { return n > 0; }), 4);
}
#endif

}  // namespace
